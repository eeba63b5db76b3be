// A transmitter processor without mixer or connection for tests of its page
// parts: the session on the test environment, a MIDI device manager on
// scripted ports (port changes reach the manager at once on the test
// thread), and a GUI controller that records what the processor tells it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/alsa_seq/fake_midi_ports.h"
#include "tr_test_support.h"
#include "transmitter/transmitter_processor.h"

namespace tr_test {

class recording_gui_t : public tr_gui_it {
public:
    void notify_users_list_changed() override { ++users_changed; }
    void notify_midi_device_list_changed(bool input) override {
        ++midi_lists_changed;
        last_midi_list_input = input;
    }
    void notify_midi_message_received(int32_t tab, const std::vector<std::string>& columns) override {
        std::lock_guard<std::mutex> l(mutex);
        midi_messages.push_back({tab, columns});
    }

    struct midi_line_t {
        int32_t tab;
        std::vector<std::string> columns;
    };
    std::vector<midi_line_t> midi_lines() {
        std::lock_guard<std::mutex> l(mutex);
        return midi_messages;
    }

    std::atomic<int> users_changed{0};
    std::atomic<int> midi_lists_changed{0};
    std::atomic<bool> last_midi_list_input{false};

private:
    std::mutex mutex;
    std::vector<midi_line_t> midi_messages;
};

// Port changes and rescans run at once on the calling thread; no rescan timer.
inline md_manager_ptr make_test_midi_manager(const std::shared_ptr<fake_midi_ports_t>& ports) {
    mdm_gui_hooks_t hooks;
    hooks.post = [](std::function<void()> work) { work(); };
    return mdm_create(ports, std::move(hooks));
}

struct processor_env_t {
    session_env_t env;
    std::shared_ptr<fake_midi_ports_t> ports = std::make_shared<fake_midi_ports_t>();
    md_manager_ptr midi;
    recording_gui_t gui;
    std::atomic<double> wall{1'800'000'000.0};
    std::unique_ptr<transmitter_processor_t> tp;

    // `gui_attached`: the recording controller is attached from the start.
    explicit processor_env_t(bool gui_attached = true) {
        midi = make_test_midi_manager(ports);
        tr_session_setup_t setup = env.setup();
        setup.midi_manager = midi;
        tr_clocks_t clocks;
        clocks.wall_seconds = [this] { return wall.load(); };
        tp = std::make_unique<transmitter_processor_t>(std::move(setup), clocks);
        if (gui_attached) tp->attach_gui(&gui);
    }
    ~processor_env_t() {
        tp->detach_gui(&gui);
        tp.reset();
        drain_gui();
    }
};

}  // namespace tr_test
