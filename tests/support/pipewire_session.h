// A private PipeWire session for a test: its own runtime folder, a session
// D-Bus, pipewire and (unless the test plays the session manager's part
// itself) wireplumber, all stopped when the object ends (also when the test
// fails). Commands such as pw-cli run against it with a time
// limit. Nothing listens beyond the private runtime folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace test {

inline bool wait_for_path(const std::string& path, std::chrono::milliseconds limit) {
    return poll_until([&] { return std::filesystem::exists(path); }, limit);
}

enum class session_manager_e { wireplumber, none };

class pipewire_session_t {
public:
    explicit pipewire_session_t(session_manager_e manager = session_manager_e::wireplumber) {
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
        dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + runtime_ + "/bus"});
        if (!dbus_->started() || !wait_for_path(runtime_ + "/bus", server_start_limit)) {
            error_ = "dbus-daemon did not start";
            return;
        }
        pipewire_ = spawn({"pipewire"});
        if (!pipewire_->started() || !wait_for_path(runtime_ + "/pipewire-0", server_start_limit)) {
            error_ = "pipewire did not start";
            return;
        }
        if (manager == session_manager_e::none) return;
        // The session manager's Bluetooth monitor asks the machine's seat
        // manager (logind) which seat is active, and without one (a root
        // with no systemd running) the whole session manager stops. These
        // tests use no Bluetooth device.
        write_file(dir_.file("config") + "/wireplumber/bluetooth.lua.d/51-no-bluetooth.lua",
                   "bluez_monitor.enabled = false\n");
        wireplumber_ = spawn({"wireplumber"});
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
    std::string log_text() const { return read_file(log_path()); }

    // Runs a command of the session to its end (at most 10 s); its exit code.
    int run(const std::vector<std::string>& argv) {
        return spawn(argv)->wait(std::chrono::seconds(10));
    }

private:
    // A process of the session: its environment, its output in the session log.
    std::unique_ptr<child_process_t> spawn(const std::vector<std::string>& argv) const {
        child_spec_t spec;
        spec.argv = argv;
        spec.env = env_;
        spec.stdout_path = spec.stderr_path = log_path();
        return std::make_unique<child_process_t>(spec);
    }

    temp_dir_t dir_;
    std::string runtime_;
    std::map<std::string, std::string> env_;
    std::string error_;
    std::unique_ptr<child_process_t> dbus_;
    std::unique_ptr<child_process_t> pipewire_;
    std::unique_ptr<child_process_t> wireplumber_;
};

}  // namespace test
