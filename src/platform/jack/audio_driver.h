// The audio driver interface: what the driver-model back-end (`asio::`)
// needs of a loaded audio driver, and the registry that lists and loads
// drivers.
//
// A driver is loaded (`audio_driver_registry_it::load`), initialised, asked
// for its channels, rates, buffer sizes and latencies, given a set of double
// buffers and a host to call back, started and stopped. While it runs it
// calls the host on its own thread once per buffer half: half `index` (0 or
// 1) of every channel buffer holds the inputs of this period and takes the
// outputs. Besides the block calls, the driver tells the host of a rate
// change and sends messages (reset request, buffer-size change, ...).
//
// The host is bound through its pointer, given with the buffers: every call
// on it carries its context, so no table of static callback functions is
// needed. After `dispose_buffers` returns, the driver calls the host no more.
//
// Implementations: the JACK one (`jack_driver_registry`, below, in
// jack_audio_driver.cpp: one driver per JACK server) and the scripted fake
// (fake_audio_driver.h) for tests.
//
// Threads: the driver operations are called on one thread at a time (the
// GUI thread in practice; a buffer-size request may also be answered on the
// driver's thread). Host calls come on the driver's thread or, for messages,
// on whatever thread the driver learns of them.
//
// Failures: operations return `drv_ok` or a negative `drv_error_e`;
// `init` returns false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum drv_error_e : int {
    drv_ok = 0,
    drv_not_present = -1000,        // the device or driver is gone
    drv_hw_malfunction = -999,
    drv_invalid_parameter = -998,
    drv_invalid_mode = -997,        // the driver cannot do what was asked
    drv_no_clock = -995,
    drv_no_memory = -994,
};

// A short text for logs: "not present", "hardware malfunction", ...; the
// number itself for a code outside `drv_error_e`.
inline std::string drv_error_text(int code) {
    switch (code) {
        case drv_ok: return "ok";
        case drv_not_present: return "not present";
        case drv_hw_malfunction: return "hardware malfunction";
        case drv_invalid_parameter: return "invalid parameter";
        case drv_invalid_mode: return "invalid mode";
        case drv_no_clock: return "no clock";
        case drv_no_memory: return "no memory";
    }
    return std::to_string(code);
}

// Bits of `drv_time_info_t::flags`.
enum drv_time_flags_e : uint32_t {
    drv_time_system_valid = 0x1,    // `system_time_ns` is set
    drv_time_position_valid = 0x2,  // `sample_position` is set
    drv_time_rate_valid = 0x4,      // `sample_rate` is set
    drv_time_rate_changed = 0x10,   // the rate changed since the previous block
};

// The time of one buffer half.
struct drv_time_info_t {
    double sample_rate = 0;
    uint64_t sample_position = 0;  // frames since the driver started
    uint64_t system_time_ns = 0;   // CLOCK_MONOTONIC, nanoseconds
    uint32_t flags = 0;
};

// Message selectors a driver sends to its host, with what the host answers.
enum drv_message_e : int {
    drv_msg_selector_supported = 1,  // is `value` a selector the host handles? 1/0
    drv_msg_engine_version = 2,      // the host's engine version
    drv_msg_reset_request = 3,       // the driver must be stopped and started again
    drv_msg_buffer_size_change = 4,  // the driver's buffer size changed
    drv_msg_resync_request = 5,      // the driver lost sync; restart it
    drv_msg_latencies_changed = 6,
    drv_msg_supports_time_info = 7,  // will the host take `buffer_switch_time_info`?
    drv_msg_supports_time_code = 8,
    drv_msg_overload = 15,
};

struct drv_channel_info_t {
    int channel = 0;     // in: channel number within its direction
    bool is_input = false;  // in
    bool is_active = false;
    int group = 0;
    int type = 0;        // the sample format of the channel's buffers (asio_sample_type_e)
    std::string name;
};

struct drv_buffer_info_t {
    bool is_input = false;  // in
    int channel = 0;        // in
    void* buffers[2] = {nullptr, nullptr};  // out: the two halves, owned by the driver
};

class audio_driver_host_it {
public:
    virtual ~audio_driver_host_it() = default;
    // Half `index` is ready, without time information.
    virtual void buffer_switch(int index, bool process_now) = 0;
    // The driver's sample rate changed (the argument may be stale).
    virtual void sample_rate_did_change(double rate) = 0;
    // A message from the driver; the answer depends on the selector.
    virtual long driver_message(int selector, int value, void* message, double* opt) = 0;
    // Half `index` is ready; `params` describes its time. Returns null.
    virtual drv_time_info_t* buffer_switch_time_info(drv_time_info_t* params, int index, bool process_now) = 0;
};

// One loaded driver. Destroying it releases the driver (a running driver is
// stopped and its buffers disposed first).
class audio_driver_it {
public:
    virtual ~audio_driver_it() = default;
    virtual bool init() = 0;
    virtual int get_channels(int& inputs, int& outputs) = 0;
    // drv_ok when the driver can run at `rate`.
    virtual int can_sample_rate(double rate) = 0;
    virtual int get_sample_rate(double& rate) = 0;
    virtual int set_sample_rate(double rate) = 0;
    // Granularity -1 means powers of two from min to max.
    virtual int get_buffer_size(int& min, int& max, int& preferred, int& granularity) = 0;
    virtual int get_latencies(int& input, int& output) = 0;
    // `info.channel` and `info.is_input` are set by the caller.
    virtual int get_channel_info(drv_channel_info_t& info) = 0;
    virtual int create_buffers(drv_buffer_info_t* infos, int count, int buffer_size, audio_driver_host_it* host) = 0;
    virtual int dispose_buffers() = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    // True once the driver heard that what it drives went away for good (a
    // JACK server's shutdown notice); false while it can still reach it.
    // Any thread.
    virtual bool gone() const = 0;
};

// One installed driver: its identity (stable for the process) and its
// description.
struct drv_entry_t {
    std::string id;
    std::string name;
};

class audio_driver_registry_it {
public:
    virtual ~audio_driver_registry_it() = default;
    // The installed drivers, in no particular order; empty when none. Loads
    // no driver. Any thread.
    virtual std::vector<drv_entry_t> list_drivers() = 0;
    // Loads the driver `id`; null with `error` set when it cannot be loaded.
    virtual std::unique_ptr<audio_driver_it> load(const std::string& id, int& error) = 0;
    // True when the driver `id` answers now (a JACK server of that name takes
    // a client), whether or not the list names it; false when it does not, or
    // when asking now could harm the drivers in use (ask again later). Loads
    // no driver. Any thread; may block while the driver does not answer, so
    // never call it on the GUI thread.
    virtual bool answers(const std::string& id) = 0;
};

// JACK servers as audio drivers.
//
// The registry lists the default JACK server (the one libjack picks: the
// name in JACK_DEFAULT_SERVER, else "default") when a client can reach it,
// and nothing otherwise. Its identity and its description are the server's
// name. A loaded driver opens one client on that server at `init`, with one
// input port per physical capture port and one output port per physical
// playback port of the server, connected to them while running.
//
// The server fixes the rate and the buffer size: the rate list is its one
// rate, setting another rate fails, and the buffer size range is its one
// size (granularity 0). Buffers are 32-bit float, little-endian. JACK's
// process callback becomes the host's buffer switch with time info (frame
// time and CLOCK_MONOTONIC microseconds of the cycle); a buffer-size change
// becomes the buffer-size-change message, a rate change the rate notice, and
// the server's shutdown a reset request.
//
// libjack frees, at a process's next client open, every client whose server
// went away; so each open (a list, a driver's `init`) first has the drivers
// whose server went away give up their clients, and such a driver answers
// as one not present from then on. The client of a server that went away is
// never deactivated or closed on the thread of the driver operations: a
// closing thread closes it once the client's notification thread has ended
// by itself (libjack's close cancels that thread, which a cancel in the
// wrong place leaves holding a libjack mutex for good). While such a close
// is under way the process opens no client: a list finds no server and an
// `init` fails. `answers` opens (and closes) a client on the calling thread,
// but not while a driver holds a client of a server that went away or such
// a close is under way (it answers false then), so as not to free a client
// that the thread of the driver operations may still use. libjack's
// complaints of a server that does not answer are logged at debug level
// during its look.
//
// Threads: as above; the lists too run on the thread of the driver
// operations; `answers` runs on any thread. Host calls come on JACK's process
// thread (blocks) and JACK's notification thread (the rest).
std::shared_ptr<audio_driver_registry_it> jack_driver_registry();
