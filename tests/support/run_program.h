// Runs a program found on PATH with the given arguments (no shell), waits
// for it and hands back its standard output and exit status. Standard error
// is discarded unless asked for.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test {

struct program_result_t {
    int status = -1;  // the exit code; -1 when it could not be started or did not exit
    std::string output;
};

inline program_result_t run_program(const std::vector<std::string>& args, bool keep_stderr = false)
{
    program_result_t result;
    int fds[2];
    if (args.empty() || pipe(fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (!keep_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Whether one GoogleTest case run in a child of a test (`--gtest_filter=
// suite.name`, `full_name` being "suite.name") passed: empty when it did.
// Otherwise what the parent's failure should say: a skip's own reason first
// (a child that gets no X display skips and says why), or that it failed or
// never ran, then the child's whole output.
inline std::string child_test_shortfall(const program_result_t& r, const std::string& full_name) {
    const std::string& out = r.output;
    if (r.status == 0 && out.find("[       OK ] " + full_name) != std::string::npos) return "";
    std::string why;
    const size_t skipped = out.find("[  SKIPPED ] " + full_name);
    if (skipped != std::string::npos) {
        // GoogleTest prints "<file>:<line>: Skipped", the reason, then a blank line.
        constexpr std::string_view mark = ": Skipped\n";
        const size_t at = out.rfind(mark, skipped);
        std::string reason = at == std::string::npos ? "" : out.substr(at + mark.size(), skipped - at - mark.size());
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        why = full_name + " skipped in the child: " + (reason.empty() ? "(no reason given)" : reason);
    } else if (out.find("[  FAILED  ] " + full_name) != std::string::npos) {
        why = full_name + " failed in the child";
    } else {
        why = full_name + " did not pass in the child (exit status " + std::to_string(r.status) + ")";
    }
    return why + "\n--- the child's output ---\n" + out;
}

}  // namespace test
