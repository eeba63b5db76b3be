// A dummy-backend JACK server under a name of its own (48 kHz, 256 frames),
// started by the constructor and stopped on destruction whatever happened.
// Point a client at it with JACK_DEFAULT_SERVER = name().
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace test {

class jack_server_t {
public:
    explicit jack_server_t(const std::string& prefix = "veltrano-jack") {
        static std::atomic<int> counter{0};
        name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        // "-r" before "-d" means no real-time scheduling; after "-d dummy" it
        // is the rate. A loaded test machine answers clients slowly: a 5 s
        // client timeout keeps opening a client from failing there.
        child_spec_t spec;
        spec.argv = {"jackd", "--no-realtime", "-t", "5000", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"};
        spec.stdout_path = spec.stderr_path = dir_.file("jackd.log");
        server_ = std::make_unique<child_process_t>(spec);
    }
    ~jack_server_t() {
        stop();
        // Clients of a server that went away leave their semaphores behind;
        // the name is ours alone, so is what carries it.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string f = e.path().filename().string();
            if (f.rfind("jack_sem.", 0) == 0 && f.find("_" + name_ + "_") != std::string::npos)
                std::filesystem::remove(e.path(), ec);
        }
    }
    jack_server_t(const jack_server_t&) = delete;
    jack_server_t& operator=(const jack_server_t&) = delete;

    // Asks the server to end; kills it when it has not within 10 s.
    void stop() {
        if (server_) server_->stop(std::chrono::seconds(10));
    }

    bool running() const { return server_ && server_->started(); }
    const std::string& name() const { return name_; }
    std::string log() const { return read_file(dir_.file("jackd.log")); }

private:
    temp_dir_t dir_;
    std::string name_;
    std::unique_ptr<child_process_t> server_;
};

}  // namespace test
