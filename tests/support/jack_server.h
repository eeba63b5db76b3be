// A dummy-backend JACK server under a name of its own (48 kHz, 256 frames),
// started by the constructor and stopped on destruction whatever happened.
// Point a client at it with JACK_DEFAULT_SERVER = name().
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace test {

class jack_server_t {
public:
    explicit jack_server_t(const std::string& prefix = "veltrano-jack") {
        static std::atomic<int> counter{0};
        name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const std::string log = dir_.file("jackd.log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // "-r" before "-d" means no real-time scheduling; after "-d dummy" it
        // is the rate. A loaded test machine answers clients slowly: a 5 s
        // client timeout keeps opening a client from failing there.
        const char* argv[] = {"jackd", "--no-realtime", "-t", "5000", "-n", name_.c_str(), "-d", "dummy",
                              "-r", "48000", "-p", "256", nullptr};
        if (posix_spawnp(&pid_, "jackd", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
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
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    bool running() const { return pid_ > 0; }
    const std::string& name() const { return name_; }
    std::string log() const { return read_file(dir_.file("jackd.log")); }

private:
    temp_dir_t dir_;
    std::string name_;
    pid_t pid_ = -1;
};

}  // namespace test
