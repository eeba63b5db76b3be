// An X display for tests: the one in DISPLAY when set (xvfb-run gives one),
// otherwise a private Xvfb started here and stopped when the object goes
// (DISPLAY then names it meanwhile).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace test {

class xvfb_display_t {
public:
    // shared_or_own: the display in DISPLAY when there is one; own_server: a
    // private Xvfb in any case (tests that find windows by name).
    enum use_e { shared_or_own, own_server };

    explicit xvfb_display_t(use_e use = shared_or_own) {
        const char* d = getenv("DISPLAY");
        if (use == shared_or_own && d != nullptr && *d != '\0') {
            display_ = d;
            return;
        }
        // Xvfb writes the display number to fd 1 once it accepts connections.
        // -noreset: the server stays as it is when its last client leaves,
        // so a client connecting at that moment is not refused.
        child_spec_t spec;
        spec.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
        spec.pipe_stdout = true;
        server_ = std::make_unique<child_process_t>(spec);
        if (!server_->started()) return;
        const std::string number = read_line(server_->stdout_fd());
        if (number.empty()) {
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

private:
    std::string display_;
    std::unique_ptr<child_process_t> server_;
    bool set_env_ = false;
};

}  // namespace test
