// A private PipeWire session for a test: its own runtime folder, a session
// D-Bus, pipewire and wireplumber, all stopped when the object ends (also
// when the test fails). Commands such as pw-cli run against it with a time
// limit. Nothing listens beyond the private runtime folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace wasapi_test {

// One child process with a set environment, its output in a file.
class child_process_t {
public:
    child_process_t(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& output_path) {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (auto& [k, v] : env) all[k] = v;
        std::vector<std::string> env_text;
        for (auto& [k, v] : all) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& s : argv_copy) args.push_back(s.data());
        args.push_back(nullptr);

        // fork and exec rather than posix_spawn, so that the child can ask
        // to be ended when the test process dies before it could stop it.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in < 0 || out < 0) _exit(127);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~child_process_t() { stop(); }
    child_process_t(const child_process_t&) = delete;
    child_process_t& operator=(const child_process_t&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits up to `limit` for the process to end by itself; its exit code,
    // or -1 when it did not end (it is then killed) or did not start.
    int wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop();
        return -1;
    }

    // Asks the process to end, and kills it when it has not within 5 s.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

inline bool wait_for_path(const std::string& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class pipewire_session_t {
public:
    pipewire_session_t() {
        runtime_ = dir_.file("run");
        std::filesystem::create_directories(runtime_);
        chmod(runtime_.c_str(), 0700);
        env_ = {
            {"XDG_RUNTIME_DIR", runtime_},
            {"PIPEWIRE_RUNTIME_DIR", runtime_},
            {"PIPEWIRE_REMOTE", "pipewire-0"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_ + "/bus"},
            {"XDG_CONFIG_HOME", dir_.file("config")},
            {"XDG_STATE_HOME", dir_.file("state")},
            {"HOME", dir_.file("home")},
        };
        dbus_ = std::make_unique<child_process_t>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + runtime_ + "/bus"},
            env_, log_path());
        if (!dbus_->started() || !wait_for_path(runtime_ + "/bus", std::chrono::seconds(10))) {
            error_ = "dbus-daemon did not start";
            return;
        }
        pipewire_ = std::make_unique<child_process_t>(std::vector<std::string>{"pipewire"}, env_, log_path());
        if (!pipewire_->started() || !wait_for_path(runtime_ + "/pipewire-0", std::chrono::seconds(10))) {
            error_ = "pipewire did not start";
            return;
        }
        wireplumber_ = std::make_unique<child_process_t>(std::vector<std::string>{"wireplumber"}, env_, log_path());
        if (!wireplumber_->started()) error_ = "wireplumber did not start";
    }

    ~pipewire_session_t() {
        // The session manager first, the bus last.
        wireplumber_.reset();
        pipewire_.reset();
        dbus_.reset();
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::map<std::string, std::string>& env() const { return env_; }
    std::string log_path() const { return dir_.file("session.log"); }
    std::string log_text() const { return test::read_file(log_path()); }

    // Runs a command of the session to its end (at most 10 s); its exit code.
    int run(const std::vector<std::string>& argv) {
        child_process_t c(argv, env_, log_path());
        return c.wait(std::chrono::seconds(10));
    }

private:
    test::temp_dir_t dir_;
    std::string runtime_;
    std::map<std::string, std::string> env_;
    std::string error_;
    std::unique_ptr<child_process_t> dbus_;
    std::unique_ptr<child_process_t> pipewire_;
    std::unique_ptr<child_process_t> wireplumber_;
};

}  // namespace wasapi_test
