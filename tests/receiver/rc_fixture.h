// A receiver processor for tests: settings file in a temporary folder, the
// talkback registry on the in-process fake, MIDI on scripted ports, the
// timecode and time-code clocks in the test's hand, timers the test fires,
// and a listener/GUI that records every call.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../devices/midi/fake_mtc_clock.h"
#include "foundation/config.h"
#include "foundation/time_utils.h"
#include "foundation/ui_event_loop.h"
#include "platform/alsa_seq/fake_midi_ports.h"
#include "platform/shm/fake_shared_segment.h"
#include "receiver/receiver_processor.h"
#include "support/temp_dir.h"
#include "support/ui_loop_drain.h"

namespace rc_test {

// The test thread is the GUI thread.
using test::drain_gui;
using test::run_gui_until;

// A timer the test fires by hand.
class fake_timer_t : public mixer_timer_it {
public:
    void start(double ms, std::function<void()> t) override {
        std::lock_guard<std::mutex> l(mutex);
        if (running) return;
        running = true;
        interval = ms;
        tick = std::move(t);
    }
    void stop() override {
        std::lock_guard<std::mutex> l(mutex);
        running = false;
    }
    void fire() {
        std::function<void()> t;
        {
            std::lock_guard<std::mutex> l(mutex);
            if (!running) return;
            t = tick;  // the tick may stop or restart the timer
        }
        t();
    }
    std::mutex mutex;
    bool running = false;
    double interval = 0;
    std::function<void()> tick;
};

// Every timer the processor makes, in the order made (GUI tick first, then
// the network-warning timer, then the speed timer).
struct timers_t {
    std::mutex mutex;
    std::vector<std::shared_ptr<fake_timer_t>> all;
    std::function<std::unique_ptr<mixer_timer_it>()> maker() {
        return [this] {
            auto t = std::make_shared<fake_timer_t>();
            {
                std::lock_guard<std::mutex> l(mutex);
                all.push_back(t);
            }
            // The processor owns a forwarder; the test keeps the timer.
            struct forward_t : mixer_timer_it {
                std::shared_ptr<fake_timer_t> t;
                void start(double ms, std::function<void()> tick) override { t->start(ms, std::move(tick)); }
                void stop() override { t->stop(); }
            };
            auto f = std::make_unique<forward_t>();
            f->t = t;
            return f;
        };
    }
    fake_timer_t& at(size_t i) {
        std::lock_guard<std::mutex> l(mutex);
        return *all.at(i);
    }
};

// Records every listener and GUI call as a line of text.
class recording_gui_t : public rc_gui_it {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> l(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        lines_.clear();
        panels_.clear();
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> l(mutex_);
        size_t n = 0;
        for (const auto& s : lines_) n += s.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<gui_message_info_t> panels() {
        std::lock_guard<std::mutex> l(mutex_);
        return panels_;
    }

    void midi_late_changed() override { add("midi_late"); }
    void session_timecode_changed(int32_t s, const std::string& t) override { add("timecode " + std::to_string(s) + " " + t); }
    void remote_recorder_disabled_changed(int32_t s) override { add("recorder " + std::to_string(s)); }
    void session_connection_status_changed(int32_t s) override { add("status " + std::to_string(s)); }
    void session_audio_flow_changed(int32_t s) override { add("flow " + std::to_string(s)); }
    void session_mute_changed(int32_t s, bool m) override { add("mute " + std::to_string(s) + " " + std::to_string(m)); }
    void auth_status_changed(int32_t s, const nlohmann::json& j) override { add("auth " + std::to_string(s) + " " + j.dump()); }
    void session_latency_changed(int32_t s, double v) override { add("latency " + std::to_string(s) + " " + std::to_string(v)); }
    void session_midi_output_changed(int32_t s, const std::string& id) override { add("midi_output " + std::to_string(s) + " " + id); }
    void session_outputs_changed(int32_t s, const std::vector<std::shared_ptr<shared::output_t>>& o) override {
        add("outputs " + std::to_string(s) + " " + std::to_string(o.size()));
    }
    void session_audio_format_changed(int32_t s, const std::string& id, const std::vector<channel_name_t>& n) override {
        add("format " + std::to_string(s) + " " + id + " " + std::to_string(n.size()));
    }

    void activate_info_message_panel(int32_t tab, const gui_message_info_t& m) override {
        std::lock_guard<std::mutex> l(mutex_);
        lines_.push_back("panel " + std::to_string(tab) + " " + m.text);
        panels_.push_back(m);
    }
    void call_on_gui_thread(std::function<void()> work) override { rc_gui_it::call_on_gui_thread(std::move(work)); }
    void notify_textContent_changed(const std::string& id, const std::string& text) override { add("text " + id + " " + text); }
    void notify_midi_device_list_changed(bool input) override { add("midi_list " + std::to_string(input)); }
    void notify_midi_message_received(int32_t tab, const std::vector<std::string>& c) override {
        add("midi_msg " + std::to_string(tab) + " " + (c.empty() ? std::string() : c[0]));
    }
    void notify_rc_connected_sessions_list_changed() override { add("sessions_list"); }
    void notify_rc_connected_sessions_names_changed() override { add("sessions_names"); }
    void notify_rc_channels_list_changed() override { add("channels_list"); }
    void notify_rc_connect_button_disable_changed() override { add("connect_button"); }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<gui_message_info_t> panels_;
};

// Port changes and rescans run at once on the calling thread.
inline md_manager_ptr make_test_midi_manager(const std::shared_ptr<fake_midi_ports_t>& ports) {
    mdm_gui_hooks_t hooks;
    hooks.post = [](std::function<void()> work) { work(); };
    return mdm_create(ports, std::move(hooks));
}

// What every receiver test shares.
struct rc_env_t {
    test::temp_dir_t dir;
    shm::fake_shared_segments_t segments;
    std::shared_ptr<fake_midi_ports_t> ports = std::make_shared<fake_midi_ports_t>();
    md_manager_ptr midi = make_test_midi_manager(ports);
    std::shared_ptr<midi_test::fake_mtc_clock_t> mtc_clock = std::make_shared<midi_test::fake_mtc_clock_t>(1'800'000'000.0);
    std::atomic<int64_t> steady{1'000'000'000'000};
    std::atomic<double> wall{1'800'000'000.0};
    timers_t timers;
    config_t config = [] {
        // Nothing leaves this machine: the service is a closed loopback port
        // unless a test points it at the local test service.
        config_t c;
        c.host = "127.0.0.1";
        c.port = 9;
        return c;
    }();

    std::string settings_path() const { return dir.file("rc-settings"); }

    rc_session_setup_t setup() {
        drain_gui();
        rc_session_setup_t s;
        s.config = &config;
        s.settings_path = settings_path();
        s.registry_opener = segments.opener();
        s.registry_name = "tb";
        s.midi_manager = midi;
        s.steady_ns = [this] { return steady.load(); };
        s.mtc_clock = mtc_clock;
        s.make_timer = timers.maker();
        s.start_http = false;
        s.client_timing = {std::chrono::milliseconds(100), std::chrono::milliseconds(60000)};
        return s;
    }
    rc_audio_clocks_t clocks() {
        rc_audio_clocks_t c;
        c.wall_seconds = [this] { return wall.load(); };
        // The performance counter the clients' receive paths read too.
        c.perf_seconds = [] { return static_cast<double>(shared::qpc_time_us()) / 1e6; };
        return c;
    }
    // The GUI tick (the first timer made).
    void tick() { timers.at(0).fire(); }
};

// A processor with the recording GUI attached.
struct rc_processor_env_t : rc_env_t {
    recording_gui_t gui;
    std::unique_ptr<receiver_processor_t> rp;

    explicit rc_processor_env_t(bool attach = true) {
        rp = std::make_unique<receiver_processor_t>(setup(), clocks());
        if (attach) rp->attach_gui(&gui);
    }
    ~rc_processor_env_t() {
        rp->detach_gui(&gui);
        rp.reset();
        drain_gui();
    }
};

}  // namespace rc_test
