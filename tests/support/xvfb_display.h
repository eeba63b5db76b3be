// An X display for tests: the one in DISPLAY when set (xvfb-run gives one),
// otherwise a private Xvfb started here and stopped when the object goes
// (DISPLAY then names it meanwhile). When none can be had, error() says why,
// so that a skip or a failure names the cause rather than just "no display".
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace test {

class xvfb_display_t {
public:
    // shared_or_own: the display in DISPLAY when there is one; own_server: a
    // private Xvfb in any case (tests that find windows by name).
    enum use_e { shared_or_own, own_server };

    // `server` is the program started (tests of this class give a stand-in);
    // `start_limit` how long it may take to say its display number.
    explicit xvfb_display_t(use_e use = shared_or_own, std::chrono::milliseconds start_limit = server_start_limit,
                            const std::string& server = "Xvfb") {
        const char* d = getenv("DISPLAY");
        if (use == shared_or_own && d != nullptr && *d != '\0') {
            display_ = d;
            return;
        }
        // Xvfb writes the display number to fd 1 once it accepts connections.
        // -noreset: the server stays as it is when its last client leaves,
        // so a client connecting at that moment is not refused.
        child_spec_t spec;
        spec.argv = {server, "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
        spec.pipe_stdout = true;
        spec.stderr_path = dir_.file("xvfb.log");
        server_ = std::make_unique<child_process_t>(spec);
        if (!server_->started()) {
            error_ = server + " could not be started";
            server_.reset();
            return;
        }
        line_end_e how = line_end_e::timed_out;
        const std::string number = read_line(server_->stdout_fd(), start_limit, &how);
        if (how != line_end_e::newline || number.empty()) {
            error_ = how == line_end_e::timed_out
                         ? server + " gave no display number within " + std::to_string(start_limit.count()) + " ms"
                         : server + " ended without giving a display number";
            const std::string log = last_line(read_file(dir_.file("xvfb.log")));
            if (!log.empty()) error_ += " (it said: " + log + ")";
            server_.reset();
            return;
        }
        display_ = ":" + number;
        if (d == nullptr || *d == '\0') {
            setenv("DISPLAY", display_.c_str(), 1);
            set_env_ = true;
        }
    }
    ~xvfb_display_t() {
        server_.reset();
        if (set_env_) unsetenv("DISPLAY");
    }
    xvfb_display_t(const xvfb_display_t&) = delete;
    xvfb_display_t& operator=(const xvfb_display_t&) = delete;

    // ":N"; empty when no display could be had.
    const std::string& name() const { return display_; }
    bool started_here() const { return server_ != nullptr; }
    // Why no display could be had; empty when there is one.
    const std::string& error() const { return error_; }

private:
    static std::string last_line(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t from = text.rfind('\n');
        return from == std::string::npos ? text : text.substr(from + 1);
    }

    temp_dir_t dir_;
    std::string display_;
    std::string error_;
    std::unique_ptr<child_process_t> server_;
    bool set_env_ = false;
};

}  // namespace test
