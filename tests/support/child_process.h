// Child processes for tests (JACK, Xvfb, dbus-daemon, PipeWire, the program
// itself): started by the constructor, stopped on destruction whatever
// happened, and asked by the kernel to end when the test process dies first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test {

// Polls `done` every `every` until it is true or `limit` passed.
template <class Pred>
bool poll_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(every);
    }
}

// How long a test waits for a server of its own (Xvfb, dbus-daemon,
// PipeWire, a relay) to come up. A sanitized start on a two-core machine
// that other work keeps busy has taken over 40 s; a server that is up
// answers at once, so the long limit costs nothing when all goes well.
inline constexpr std::chrono::milliseconds server_start_limit = std::chrono::seconds(120);

// How a read_line ended.
enum class line_end_e { newline, closed, timed_out };

// Reads one line (without its newline) from `fd`, waiting at most `limit`
// in all; what was read so far when the time is up or the pipe closes, and
// which of the three it was in `how` when given.
inline std::string read_line(int fd, std::chrono::milliseconds limit = server_start_limit,
                             line_end_e* how = nullptr) {
    std::string line;
    line_end_e end_kind = line_end_e::timed_out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (read(fd, &c, 1) != 1) {
            end_kind = line_end_e::closed;
            break;
        }
        if (c == '\n') {
            end_kind = line_end_e::newline;
            break;
        }
        line.push_back(c);
    }
    if (how != nullptr) *how = end_kind;
    return line;
}

struct child_spec_t {
    std::vector<std::string> argv;                 // argv[0] is looked up in PATH
    std::map<std::string, std::string> env;        // added to (or replacing) the test's environment
    bool only_given_env = false;                   // true: the child sees `env` alone
    std::string stdout_path;                       // empty: /dev/null; appended to
    std::string stderr_path;                       // empty: /dev/null; may equal stdout_path
    bool pipe_stdout = false;                      // stdout goes to a pipe read through stdout_fd()
};

class child_process_t {
public:
    explicit child_process_t(const child_spec_t& spec) {
        // Everything the child needs is made before fork: after it, only
        // async-signal-safe calls.
        std::map<std::string, std::string> all;
        if (!spec.only_given_env) {
            for (char** e = environ; *e != nullptr; ++e) {
                const std::string kv = *e;
                const auto eq = kv.find('=');
                if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        }
        for (const auto& [k, v] : spec.env) all[k] = v;
        std::vector<std::string> env_text, args_text = spec.argv;
        for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : args_text) args.push_back(s.data());
        args.push_back(nullptr);
        if (args.size() < 2) return;
        const std::string out = spec.stdout_path.empty() ? "/dev/null" : spec.stdout_path;
        const std::string err = spec.stderr_path.empty() ? "/dev/null" : spec.stderr_path;
        const bool same = out == err;

        int fds[2] = {-1, -1};
        if (spec.pipe_stdout && pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            const int in = open("/dev/null", O_RDONLY);
            const int o = spec.pipe_stdout ? fds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int e = same && !spec.pipe_stdout ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in < 0 || o < 0 || e < 0) _exit(127);
            dup2(in, STDIN_FILENO);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (spec.pipe_stdout) {
            close(fds[1]);
            if (pid_ > 0)
                stdout_fd_ = fds[0];
            else
                close(fds[0]);
        }
    }
    ~child_process_t() {
        stop();
        if (stdout_fd_ >= 0) close(stdout_fd_);
    }
    child_process_t(const child_process_t&) = delete;
    child_process_t& operator=(const child_process_t&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The read end of the child's stdout when piped; -1 otherwise.
    int stdout_fd() const { return stdout_fd_; }

    // True once the child has ended (or never started); its exit code (128 +
    // signal when killed) is then in exit_code().
    bool ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    int exit_code() const { return exit_code_; }

    // Waits up to `limit` for the child to end by itself; its exit code, or
    // -1 when it did not end (it is then stopped) or did not start.
    int wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return -1;
        if (poll_until([&] { return ended(); }, limit)) return exit_code_;
        stop();
        return -1;
    }

    bool signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

    // Asks the child to end (SIGTERM), and kills it when it has not within `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (poll_until([&] { return ended(); }, grace)) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_code_ = 128 + SIGKILL;
    }

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int exit_code_ = -1;
};

}  // namespace test
