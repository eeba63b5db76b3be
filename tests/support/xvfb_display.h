// An X display for tests: the one in DISPLAY when set (xvfb-run gives one),
// otherwise a private Xvfb started here and stopped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace test {

// Polls `done` every few milliseconds until it is true or `limit` passed.
template <class Pred>
bool poll_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Stops a child: SIGTERM, then SIGKILL when it has not gone within 5 s.
inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    if (!poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// Reads one line (without its newline) from `fd`, waiting at most `limit`
// in all; what was read so far when the time is up or the pipe closes.
inline std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

class xvfb_display_t {
public:
    xvfb_display_t() {
        const char* d = getenv("DISPLAY");
        if (d != nullptr && *d != '\0') {
            display_ = d;
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd_text = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1920x1080x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            pid_ = 0;
            close(fds[0]);
            return;
        }
        // Xvfb writes the display number once it accepts connections.
        const std::string number = read_line(fds[0]);
        close(fds[0]);
        if (number.empty()) {
            stop_child(pid_);
            pid_ = 0;
            return;
        }
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
    }
    ~xvfb_display_t() {
        if (pid_ > 0) {
            stop_child(pid_);
            unsetenv("DISPLAY");
        }
    }
    xvfb_display_t(const xvfb_display_t&) = delete;
    xvfb_display_t& operator=(const xvfb_display_t&) = delete;

    // ":N"; empty when no display could be had.
    const std::string& name() const { return display_; }
    bool started_here() const { return pid_ > 0; }

private:
    std::string display_;
    pid_t pid_ = 0;
};

}  // namespace test
