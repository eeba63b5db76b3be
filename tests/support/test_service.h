// The local test service (tests/service/test_service.py) for one test or one
// suite: started by the constructor on a free loopback port with a
// throw-away CA, stopped by the destructor whatever happened.
//
// While it lives, SSL_CERT_FILE names the CA that signed the service's
// certificate, so the program's TLS clients trust the service and nothing
// else. Starting the service takes a Python start-up (about a second on a
// loaded machine): a suite shares one instance and calls `reset` in SetUp.
//
//   test::test_service_t service;                 // or test_service_t({.tls = "off"})
//   ASSERT_TRUE(service.running()) << service.error_text();
//   service.reset({{"accounts", {{"alice", "secret"}}}});
//   service.add_rule({{"match", {{"endpoint", "login"}}}, {"reply", {{"status", 500}}}});
//   ... run the client against service.base_url() ...
//   for (const auto& record : service.log()) ...
//
// Commands, rules and replies are described in tests/service/service_core.py.
// Not thread-safe: one test thread drives it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_line_child.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace test {

// Whether this process may listen on `port` of a loopback address: the
// talkback server's control leg sits on port 443, which needs root or
// CAP_NET_BIND_SERVICE. Suites that serve talkback skip without it.
inline bool can_bind_loopback_port(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(0x7f5a0001);  // 127.90.0.1: an address no test listens on
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno == EADDRINUSE;
    close(fd);
    return ok;
}

struct test_service_options_t {
    // "good", "foreign_ca" (a certificate from a CA the client does not
    // trust), "wrong_name" (from the trusted CA, for another host), "off"
    // (plain HTTP and WebSocket).
    std::string tls = "good";
    // Loaded at start: state keys and "rules" (see service_core.py).
    nlohmann::json scenario = nlohmann::json::object();
    // How long the start may take before the service counts as failed: a
    // guard against one that hangs, since the start ends at the service's
    // ready line or its exit. Beside other test suites at nice 10 the start
    // took up to 20 s (15 s failed whole suites now and then).
    std::chrono::milliseconds start_limit = std::chrono::seconds(120);
    // Also serve talkback: the control WebSocket on port `talkback_port` of
    // a loopback address of the service's own and the HTTP/3 peer
    // (tb_h3_peer, built with the tests) on the same address
    // (tests/service/endpoints/talkback_ws.py).
    bool talkback = false;
    int talkback_port = 443;
    // The peer program; empty: the one the test build makes.
    std::string talkback_peer;
};

class test_service_t {
public:
    explicit test_service_t(const test_service_options_t& options = {}) : tls_(options.tls) {
        // A write to a service that has died must fail, not end the test run.
        signal(SIGPIPE, SIG_IGN);
        if (!options.scenario.empty()) write_file(dir_.file("scenario.json"), options.scenario.dump());
        start(options);
        if (running() && tls_ != "off") ssl_cert_file_.emplace("SSL_CERT_FILE", ca_file());
    }
    ~test_service_t() { stop(); }
    test_service_t(const test_service_t&) = delete;
    test_service_t& operator=(const test_service_t&) = delete;

    bool running() const { return child_.started() && port_ > 0; }
    int port() const { return port_; }
    // "127.0.0.1": the address the service listens on.
    std::string host() const { return "127.0.0.1"; }
    // "https://127.0.0.1:<port>" ("http://" with TLS off).
    std::string base_url() const { return std::string(tls_ == "off" ? "http" : "https") + "://" + host_port(); }
    std::string host_port() const { return host() + ":" + std::to_string(port_); }
    std::string ca_file() const { return dir_.file("ca.pem"); }
    // With talkback: the service's own loopback address and the peer's UDP port.
    std::string talkback_host() const { return talkback_host_; }
    int tb_h3_port() const { return tb_h3_port_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    // What went wrong at start, with the service's standard error.
    std::string error_text() const { return child_.error() + "\n" + read_file(dir_.file("service.stderr")); }

    // Sends one command and waits for its answer (at most `limit`). Returns
    // the answer's "result"; a failed or missing answer is null and leaves
    // its text in error_text().
    nlohmann::json command(nlohmann::json message, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!running()) return nullptr;
        return child_.command(std::move(message), limit);
    }

    // Drops every rule, the state and the tokens, then loads `scenario`.
    bool reset(const nlohmann::json& scenario = nlohmann::json::object()) {
        return command({{"cmd", "reset"}, {"scenario", scenario}}) == true;
    }
    bool add_rule(const nlohmann::json& rule) { return command({{"cmd", "rule"}, {"rule", rule}}).is_number(); }
    bool set(const std::string& key, const nlohmann::json& value) {
        return command({{"cmd", "set"}, {"key", key}, {"value", value}}) == true;
    }
    bool clear_log() {
        log_records_.clear();
        log_offset_ = 0;
        return command({{"cmd", "log_clear"}}) == true;
    }

    // Every record logged so far, in order. Only the lines added since the
    // last call are parsed: a streaming test polls a log that grows by
    // hundreds of records a second, and parsing it whole on every poll made
    // one poll outlast the test's own time limit.
    std::vector<nlohmann::json> log() const { return read_log(); }
    // The records of one endpoint ("login", "find_agent", ...). Only those
    // are copied: a streaming test polls this while the log holds thousands
    // of records with their data.
    std::vector<nlohmann::json> log_of(const std::string& endpoint) const {
        std::vector<nlohmann::json> records;
        for (const auto& r : read_log()) {
            const auto it = r.find("endpoint");
            if (it != r.end() && it->is_string() && it->get_ref<const std::string&>() == endpoint) records.push_back(r);
        }
        return records;
    }

private:
    // The records so far, the new lines parsed.
    const std::vector<nlohmann::json>& read_log() const {
        std::ifstream in(dir_.file("service_log.jsonl"), std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        if (size < log_offset_) {  // cleared behind our back
            log_records_.clear();
            log_offset_ = 0;
        }
        if (size > log_offset_) {
            std::string text(static_cast<size_t>(size - log_offset_), '\0');
            in.seekg(log_offset_);
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(in.gcount()));
            size_t begin = 0;
            // A line still being written (no newline yet) waits for the next call.
            for (size_t eol = text.find('\n'); eol != std::string::npos; eol = text.find('\n', begin)) {
                nlohmann::json value = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                                             text.begin() + static_cast<std::ptrdiff_t>(eol), nullptr,
                                                             false);
                if (!value.is_discarded()) log_records_.push_back(std::move(value));
                begin = eol + 1;
            }
            log_offset_ += static_cast<std::streamoff>(begin);
        }
        return log_records_;
    }

public:
    // Ends the service: its standard input closes and SIGTERM follows; it
    // is killed when it has not ended within 5 s.
    void stop() {
        ssl_cert_file_.reset();
        child_.stop();
    }

    // A restart of the service, in two steps: `pause` ends the process (its
    // connections drop, its state and tokens go); `resume` starts it again
    // on the same port with the same certificates and `scenario` loaded.
    // SSL_CERT_FILE stays set throughout, so clients on other threads may
    // connect meanwhile. `resume` returns false when the service did not
    // come back (the port taken meanwhile, say), with error_text() set.
    void pause() { child_.stop(); }
    bool resume(const nlohmann::json& scenario = nlohmann::json::object()) {
        if (child_.started() || port_ <= 0) return false;
        test_service_options_t again = options_;
        again.scenario = scenario;
        if (!scenario.empty()) write_file(dir_.file("scenario.json"), scenario.dump());
        const int port = port_;
        port_ = 0;
        start(again, port);
        if (port_ != port) {
            child_.set_error("the test service did not come back on port " + std::to_string(port));
            return false;
        }
        return true;
    }

private:
    void start(const test_service_options_t& options, int port = 0) {
        options_ = options;
        const std::string script = std::string(test::source_dir()) + "/tests/service/test_service.py";
        const std::string folder = dir_.path().string();
        const std::string err = dir_.file("service.stderr");
        const std::string scenario = dir_.file("scenario.json");
        std::vector<std::string> argv = {"/usr/bin/python3", script, "--dir", folder, "--tls", tls_};
        if (!options.scenario.empty()) argv.insert(argv.end(), {"--scenario", scenario});
        const std::string peer = !options.talkback_peer.empty()
                                     ? options.talkback_peer
                                     : std::string(test::binary_dir()) + "/tests/service/tb_h3_peer/tb_h3_peer";
        if (options.talkback)
            argv.insert(argv.end(), {"--talkback-peer", peer, "--talkback-port", std::to_string(options.talkback_port)});
        if (port > 0) argv.insert(argv.end(), {"--port", std::to_string(port), "--keep-certificates"});
        const nlohmann::json ready = child_.start(argv, err, options.start_limit, "the test service");
        if (ready.is_null()) return;
        port_ = ready.value("port", 0);
        talkback_host_ = ready.value("talkback_host", std::string());
        tb_h3_port_ = ready.value("tb_h3_port", 0);
    }

    temp_dir_t dir_;
    test_service_options_t options_;
    mutable std::vector<nlohmann::json> log_records_;
    mutable std::streamoff log_offset_ = 0;
    std::string tls_;
    json_line_child_t child_;
    int port_ = 0;
    std::string talkback_host_;
    int tb_h3_port_ = 0;
    std::optional<scoped_env_t> ssl_cert_file_;
};

}  // namespace test
