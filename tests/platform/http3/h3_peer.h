// The HTTP/3 test peer (tests/service/tb_h3_peer) for one test or one suite:
// started on a free loopback UDP port with a throw-away CA (made with the same
// `openssl` recipe as the local test service), stopped by the destructor.
//
// While it lives, SSL_CERT_FILE names the CA, so the client trusts the peer
// and nothing else.
//
//   test::h3_peer_t peer;                       // or h3_peer_t({.tls = "wrong_name"})
//   ASSERT_TRUE(peer.running()) << peer.error_text();
//   peer.command({{"cmd", "set"}, {"status", 404}});
//   auto request = peer.wait_event("request");
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/piped_child.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

extern char** environ;

namespace test {

struct h3_peer_options_t {
    // "good", "foreign_ca" (another CA signed it), "wrong_name" (the CA signed
    // it for another host).
    std::string tls = "good";
    uint64_t seed = 1;
    std::string host = "127.0.0.1";  // an IPv4 loopback address
    int port = 0;                    // 0: a free one
};

class h3_peer_t {
public:
    explicit h3_peer_t(const h3_peer_options_t& options = {}) {
        signal(SIGPIPE, SIG_IGN);
        if (!make_certificates(options.tls)) return;
        start(options);
        if (running()) ssl_cert_file_.emplace("SSL_CERT_FILE", ca_file());
    }
    ~h3_peer_t() { stop(); }
    h3_peer_t(const h3_peer_t&) = delete;
    h3_peer_t& operator=(const h3_peer_t&) = delete;

    bool running() const { return child_.pid > 0 && port_ > 0; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    std::string ca_file() const { return dir_.file("ca.pem"); }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::string error_text() const { return error_ + "\n" + read_file(dir_.file("peer.stderr")); }

    // Sends one command and waits for its answer; its "result", or null.
    nlohmann::json command(nlohmann::json message, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!running()) return nullptr;
        const int id = ++command_id_;
        message["id"] = id;
        const std::string line = message.dump() + "\n";
        if (write(child_.stdin_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::optional<nlohmann::json> value = next(deadline);
            if (!value) {
                error_ = "no answer to " + message.dump();
                return nullptr;
            }
            if (value->contains("event")) {
                events_.push_back(*value);
                continue;
            }
            if (value->value("id", -1) != id) continue;
            if (!value->value("ok", false)) {
                error_ = value->value("error", std::string("failed"));
                return nullptr;
            }
            return value->value("result", nlohmann::json());
        }
    }
    bool set(const nlohmann::json& options) {
        nlohmann::json c = options;
        c["cmd"] = "set";
        return command(c) == true;
    }

    // The next event named `name` (earlier events of other names stay
    // queued); null when none came within `limit`.
    nlohmann::json wait_event(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        for (auto it = events_.begin(); it != events_.end(); ++it)
            if (it->value("event", "") == name) {
                nlohmann::json e = *it;
                events_.erase(it);
                return e;
            }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::optional<nlohmann::json> value = next(deadline);
            if (!value) return nullptr;
            if (value->value("event", "") == name) return *value;
            if (value->contains("event")) events_.push_back(*value);
        }
    }
    // Every queued event named `name`, taken out of the queue (after reading
    // what the peer has written so far).
    std::vector<nlohmann::json> take_events(const std::string& name) {
        command({{"cmd", "stats"}});  // everything logged before this answer is read
        std::vector<nlohmann::json> out;
        for (auto it = events_.begin(); it != events_.end();) {
            if (it->value("event", "") == name) {
                out.push_back(*it);
                it = events_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    void stop() {
        ssl_cert_file_.reset();
        end_piped_child(child_);
        if (reader_.joinable()) reader_.join();  // the output ended with the peer
        if (child_.stdout_fd >= 0) close(child_.stdout_fd);
        child_.stdout_fd = -1;
    }

private:
    bool make_certificates(const std::string& mode) {
        const std::string d = dir_.path().string();
        auto ca = [&](const std::string& name) {
            return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                   ".key -out " + name + ".pem -days 2 -subj '/CN=Veltrano test " + name +
                   "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
        };
        const std::string signer = mode == "foreign_ca" ? "other_ca" : "ca";
        const std::string names = mode == "wrong_name" ? "DNS:elsewhere.invalid" : "DNS:localhost,IP:127.0.0.1,IP:::1";
        std::string script = "set -e; cd '" + d + "'; " + ca("ca") + "; ";
        if (signer != "ca") script += ca(signer) + "; ";
        script += "printf 'subjectAltName=" + names +
                  "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > server.ext; "
                  "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
                  "-out server.csr -subj '/CN=test peer'; "
                  "openssl x509 -req -in server.csr -CA " + signer + ".pem -CAkey " + signer +
                  ".key -CAcreateserial -out server.pem -days 2 -extfile server.ext";
        script = "(" + script + ") >/dev/null 2>'" + d + "/openssl.stderr'";
        if (std::system(script.c_str()) != 0) {
            error_ = "openssl failed: " + read_file(dir_.file("openssl.stderr"));
            return false;
        }
        return true;
    }

    void start(const h3_peer_options_t& options) {
#ifdef TB_H3_PEER_PATH
        const std::string program = TB_H3_PEER_PATH;
#else
        const std::string program = std::string(test::binary_dir()) + "/tests/service/tb_h3_peer/tb_h3_peer";
#endif
        const std::string cert = dir_.file("server.pem");
        const std::string key = dir_.file("server.key");
        const std::string err = dir_.file("peer.stderr");
        const std::string seed = std::to_string(options.seed);
        child_ = spawn_piped_child({program, "--cert", cert, "--key", key, "--seed", seed, "--host", options.host,
                                    "--port", std::to_string(options.port)},
                                   err);
        if (child_.pid <= 0) {
            error_ = "cannot start " + program;
            return;
        }
        reader_ = std::thread([this] { read_output(); });
        nlohmann::json ready = wait_event("ready", std::chrono::seconds(15));
        if (ready.is_null()) {
            error_ = "the peer did not start";
            stop();
            return;
        }
        port_ = ready.value("port", 0);
    }

    // The peer's output is read all the time by a thread of its own: a
    // peer that logs many datagrams must never block on a full pipe.
    void read_output() {
        std::string buffer;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(child_.stdout_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(lines_mutex_);
            for (size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
                lines_.push_back(buffer.substr(0, eol));
                buffer.erase(0, eol + 1);
            }
            lines_cv_.notify_all();
        }
        std::lock_guard<std::mutex> lock(lines_mutex_);
        output_ended_ = true;
        lines_cv_.notify_all();
    }

    std::optional<nlohmann::json> next(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(lines_mutex_);
        for (;;) {
            if (!lines_cv_.wait_until(lock, deadline, [&] { return !lines_.empty() || output_ended_; })) return std::nullopt;
            if (lines_.empty()) return std::nullopt;
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object()) return value;
        }
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    temp_dir_t dir_;
    piped_child_t child_;
    int port_ = 0;
    int command_id_ = 0;
    std::thread reader_;
    std::mutex lines_mutex_;
    std::condition_variable lines_cv_;
    std::deque<std::string> lines_;
    bool output_ended_ = false;
    std::string error_;
    std::deque<nlohmann::json> events_;
    std::optional<scoped_env_t> ssl_cert_file_;
};

}  // namespace test
