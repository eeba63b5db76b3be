// A helper server the tests talk to over its standard input and output (the
// local test service, the HTTP/3 peer): started with both on pipes and its
// standard error in a file, ended by closing its input, then SIGTERM, then
// SIGKILL when it has not ended within 5 s.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test {

struct piped_child_t {
    pid_t pid = -1;      // -1 when it could not be started
    int stdin_fd = -1;   // the write end of its standard input
    int stdout_fd = -1;  // the read end of its standard output
};

// Starts `argv` (argv[0] a full path) with its standard error in `stderr_path`.
inline piped_child_t spawn_piped_child(const std::vector<std::string>& argv, const std::string& stderr_path) {
    piped_child_t c;
    int in_pipe[2];
    int out_pipe[2];
    if (argv.empty() || pipe2(in_pipe, O_CLOEXEC) != 0) return c;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return c;
    }
    std::vector<const char*> args;
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&c.pid, args[0], &actions, nullptr, const_cast<char**>(args.data()), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    c.stdin_fd = in_pipe[1];
    c.stdout_fd = out_pipe[0];
    return c;
}

// Ends the child and closes its input; its output stays open for the
// caller to read to the end and close.
inline void end_piped_child(piped_child_t& c) {
    if (c.stdin_fd >= 0) close(c.stdin_fd);
    c.stdin_fd = -1;
    if (c.pid > 0) {
        kill(c.pid, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(c.pid, nullptr, WNOHANG) == c.pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, nullptr, 0);
        }
    }
    c.pid = -1;
}

// One line of the child's standard output (without its newline), read
// through `buffer`, which keeps what came after it; nothing at the deadline
// or when the output has ended.
inline std::optional<std::string> read_piped_line(const piped_child_t& c, std::string& buffer,
                                                  std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const size_t eol = buffer.find('\n');
        if (eol != std::string::npos) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || c.stdout_fd < 0) return std::nullopt;
        pollfd p{c.stdout_fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[65536];
        const ssize_t n = read(c.stdout_fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace test
