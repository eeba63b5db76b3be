// A dummy-backend JACK server under a name of its own (48 kHz, 256 frames,
// `ports` capture and playback ports, 2 unless given), started by the
// constructor and stopped on destruction whatever happened.
// Point a client at it with JACK_DEFAULT_SERVER = name(). `stop` and `start`
// end and bring back a server under the same name, as a user restarting it
// would; `set_buffer_size` changes its size from outside, with jack_bufsize.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace test {

class jack_server_t {
public:
    explicit jack_server_t(const std::string& prefix = "veltrano-jack", int ports = 2) : ports_(ports) {
        static std::atomic<int> counter{0};
        name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        start();
    }
    ~jack_server_t() {
        stop();
        remove_semaphores();
    }
    jack_server_t(const jack_server_t&) = delete;
    jack_server_t& operator=(const jack_server_t&) = delete;

    // Starts the server unless it runs; true when it was started. Its output
    // goes on in the same log.
    bool start() {
        if (running()) return true;
        // What the clients of an earlier run left behind must not meet the
        // new server.
        remove_semaphores();
        // "-r" before "-d" means no real-time scheduling; after "-d dummy" it
        // is the rate. Sanitized clients on a busy test machine answer slowly:
        // a 2 s client timeout (the default is 0.5 s) keeps them connected.
        child_spec_t spec;
        spec.argv = {"jackd", "--no-realtime", "-t", "2000", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256",
                     "-C", std::to_string(ports_), "-P", std::to_string(ports_)};
        spec.stdout_path = spec.stderr_path = dir_.file("jackd.log");
        server_ = std::make_unique<child_process_t>(spec);
        return running();
    }

    // Asks the server to end; kills it when it has not within 10 s.
    void stop() {
        if (server_) server_->stop(std::chrono::seconds(10));
    }

    // Sets the server's buffer size the way a user does (jack_bufsize); the
    // tool's exit code, -1 when it did not end within 10 s.
    int set_buffer_size(int frames) {
        child_spec_t spec;
        spec.argv = {"jack_bufsize", std::to_string(frames)};
        return run_tool(spec);
    }

    // True when the server takes clients (jack_lsp reaches it); asks no
    // device layer, so nothing there learns of a server not up yet.
    bool accepts_clients() {
        child_spec_t spec;
        spec.argv = {"jack_lsp"};
        return run_tool(spec) == 0;
    }

    // Runs a JACK tool (jack_connect, jack_lsp -c ...) on this server in a
    // process of its own: its exit code, -1 when it did not end within 10 s;
    // what it printed in `out` when given. A test that only needs a server's
    // answers asks through these, so that no client of its own stays behind
    // in the test's process when the server goes away.
    int tool(const std::vector<std::string>& argv, std::string* out = nullptr) {
        child_spec_t spec;
        spec.argv = argv;
        if (out == nullptr) return run_tool(spec);
        const std::string path = dir_.file("tool-output.txt");
        std::error_code ec;
        std::filesystem::remove(path, ec);
        const int code = run_tool(spec, path);
        *out = read_file(path);
        return code;
    }

    // Starts a JACK client program (jack_evmon, ...) on this server in a
    // process of its own and leaves it running: it ends when the returned
    // object goes (or with the test).
    std::unique_ptr<child_process_t> client(const std::vector<std::string>& argv) {
        child_spec_t spec;
        spec.argv = argv;
        spec.env["JACK_DEFAULT_SERVER"] = name_;
        spec.env["JACK_NO_START_SERVER"] = "1";
        spec.stdout_path = spec.stderr_path = dir_.file("clients.log");
        return std::make_unique<child_process_t>(spec);
    }

    bool running() const { return server_ && server_->started(); }
    const std::string& name() const { return name_; }
    std::string log() const { return read_file(dir_.file("jackd.log")); }

private:
    // Runs a JACK tool on this server (never one it would start itself),
    // its output in `stdout_path` when given, else in the tools' log.
    int run_tool(child_spec_t spec, const std::string& stdout_path = "") {
        spec.env["JACK_DEFAULT_SERVER"] = name_;
        spec.env["JACK_NO_START_SERVER"] = "1";
        spec.stdout_path = spec.stderr_path = dir_.file("tools.log");
        if (!stdout_path.empty()) spec.stdout_path = stdout_path;
        child_process_t tool(spec);
        return tool.wait(std::chrono::seconds(10));
    }

    // Clients of a server that went away leave their semaphores behind; the
    // name is ours alone, so is what carries it.
    void remove_semaphores() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string f = e.path().filename().string();
            if (f.rfind("jack_sem.", 0) == 0 && f.find("_" + name_ + "_") != std::string::npos)
                std::filesystem::remove(e.path(), ec);
        }
    }

    temp_dir_t dir_;
    int ports_ = 2;
    std::string name_;
    std::unique_ptr<child_process_t> server_;
};

}  // namespace test
