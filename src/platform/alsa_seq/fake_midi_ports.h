// A scripted stand-in for the system's MIDI ports, for tests.
//
// The test plugs and unplugs ports, feeds messages into open inputs, makes
// opens and sends fail, and reads back every message sent. Plugging and
// unplugging call the change function on the calling thread, as the port
// layer's own thread would; `feed` calls the sinks on the calling thread, as
// an input's thread would. Every operation is safe from any thread.
//
// Like a device that only one program can hold, an output that is already
// open cannot be opened a second time while `exclusive_outputs` is set: the
// second open fails with `fake_busy_error`.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/alsa_seq/midi_ports.h"

class fake_midi_ports_t : public midi_ports_it, public std::enable_shared_from_this<fake_midi_ports_t> {
public:
    static constexpr int fake_busy_error = -16;

    struct sent_t {
        uint32_t device = 0;
        bool is_long = false;
        std::vector<uint8_t> bytes;
    };

    void plug_input(const std::string& name, uint32_t device);
    void plug_output(const std::string& name, uint32_t device);
    void unplug_input(uint32_t device);
    void unplug_output(uint32_t device);
    // Calls the change function without changing any port.
    void announce();

    // The next opens of `device` fail with `code` (0 clears).
    void fail_input_open(uint32_t device, int code);
    void fail_output_open(uint32_t device, int code);
    // The next sends to `device` fail with `code` (0 clears).
    void fail_send(uint32_t device, int code);
    void set_exclusive_outputs(bool exclusive);

    // Delivers one message to every open input of `device`; false when none
    // is open.
    bool feed(uint32_t device, const std::vector<uint8_t>& bytes, uint64_t time_ms);

    std::vector<sent_t> sent() const;
    size_t open_input_count() const;   // inputs open now
    size_t open_output_count() const;  // outputs open now
    size_t output_opens() const;       // successful output opens so far
    size_t input_closes() const;

    std::vector<midi_port_desc_t> inputs() override;
    std::vector<midi_port_desc_t> outputs() override;
    int open_input(uint32_t device, midi_input_sink_it* sink, std::unique_ptr<midi_input_it>& input) override;
    int open_output(uint32_t device, std::unique_ptr<midi_output_it>& output) override;
    void watch_changes(std::function<void()> on_change) override;
    std::string error_text(int code) override;

private:
    class input_t;
    class output_t;
    friend class input_t;
    friend class output_t;

    void changed();

    mutable std::mutex mutex_;
    std::vector<midi_port_desc_t> inputs_;
    std::vector<midi_port_desc_t> outputs_;
    std::map<uint32_t, int> input_open_errors_;
    std::map<uint32_t, int> output_open_errors_;
    std::map<uint32_t, int> send_errors_;
    bool exclusive_outputs_ = false;
    std::multimap<uint32_t, midi_input_sink_it*> open_inputs_;
    std::multiset<uint32_t> open_outputs_;
    size_t output_opens_ = 0;
    size_t input_closes_ = 0;
    std::vector<sent_t> sent_;
    std::function<void()> on_change_;
    // Held while a sink runs, so that closing an input waits for its
    // delivery as a real input thread's close does.
    std::mutex feed_mutex_;
};
