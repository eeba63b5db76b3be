// The MIDI ports of the system, as the MIDI device manager needs them: list
// the input and output ports, open an input that delivers each message with
// its time stamp, send short and long messages to an output, and hear when
// ports come and go.
//
// Two implementations: the ALSA sequencer (`alsa_seq_midi_ports_create`, the
// one the program runs with) and a scripted fake for tests
// (`fake_midi_ports_t`).
//
// Results: operations that can fail return 0 or an error code (an ALSA
// implementation returns negative errno values) that `error_text` explains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One port as a listing shows it.
struct midi_port_desc_t {
    // UTF-8, as the system names it ("client name:port name" on ALSA).
    std::string name;
    // What `open_input`/`open_output` take to reach this port (client << 8 |
    // port on ALSA). Stable while the port exists; may be reused after.
    uint32_t device = 0;
};

// Receives the messages of an open input.
class midi_input_sink_it {
public:
    virtual ~midi_input_sink_it() = default;
    // One complete message, status byte first, on the input's own thread.
    // `time_ms`: milliseconds since the input was opened. The bytes live for
    // the call only. Must not close the input it is called for.
    virtual void on_midi_input(const uint8_t* bytes, size_t size, uint64_t time_ms) noexcept = 0;
};

// An open input: messages flow to the sink until it is closed or destroyed.
class midi_input_it {
public:
    virtual ~midi_input_it() = default;
    // Stops delivery (no sink call runs or starts after it returns) and
    // releases the port; 0 or an error code. Later calls return 0.
    virtual int close() = 0;
};

// An open output. One thread at a time.
class midi_output_it {
public:
    virtual ~midi_output_it() = default;
    // Up to three bytes packed little-endian (status byte in bits 0..7).
    virtual int send_short(uint32_t word) = 0;
    // A message of any length (system exclusive included).
    virtual int send_long(const uint8_t* bytes, size_t size) = 0;
};

class midi_ports_it {
public:
    virtual ~midi_ports_it() = default;
    // The ports that can be read from (MIDI inputs of the program) and those
    // that can be written to; empty when the system has no MIDI. Any thread.
    virtual std::vector<midi_port_desc_t> inputs() = 0;
    virtual std::vector<midi_port_desc_t> outputs() = 0;
    // Opens the input `device` for `sink` (which must outlive the input).
    // On failure `input` stays empty and the error code is returned.
    virtual int open_input(uint32_t device, midi_input_sink_it* sink, std::unique_ptr<midi_input_it>& input) = 0;
    virtual int open_output(uint32_t device, std::unique_ptr<midi_output_it>& output) = 0;
    // Sets the function called, on a thread of the port layer, whenever a
    // port or a client appears or goes away. Called once, before anything is
    // opened; the function must return quickly (post the work elsewhere) and
    // stays in use until the port layer is destroyed.
    virtual void watch_changes(std::function<void()> on_change) = 0;
    // The system's text for an error code; empty when it has none.
    virtual std::string error_text(int code) = 0;
};

// The ALSA sequencer. Without a sequencer (no /dev/snd/seq) it logs one line
// and lists nothing; every open then fails with an error code.
std::shared_ptr<midi_ports_it> alsa_seq_midi_ports_create();
