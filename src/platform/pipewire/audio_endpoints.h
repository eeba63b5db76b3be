// Audio endpoints: the system's audio sinks and sources, as the device
// back-end of the "WASAPI" role sees them.
//
// This is the small interface that back-end needs from the system: list the
// endpoints (id, name, direction, state, format), name the default endpoint
// of each direction, tell about endpoints that come and go or change, give
// each endpoint's volume and mute, open a shared, event-driven stream per
// client, report the engine periods, and change an endpoint's format.
//
// Two implementations exist: `ae_create_pipewire_endpoints` (PipeWire 0.3,
// what the program runs with) and `fake_audio_endpoints_t` (scripted, for
// tests, in fake_audio_endpoints.h).
//
// Conventions shared by every operation:
// - Endpoint ids are stable texts (PipeWire: the node name). Names are UTF-8.
// - Failures are `ae_result_e` values, never exceptions. Callers log them with
//   `ae_result_text` and the operation's name ("PipeWire device_format
//   failed: not found").
// - Every operation may be called from any thread unless it says otherwise;
//   an implementation never holds one of its locks while it calls back.
// - Call-backs of `ae_notification_it` and `ae_volume_callback_it` come on
//   the implementation's notification thread (PipeWire: a thread of its own;
//   the fake: the thread that drives the script), one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class ae_result_e : uint32_t {
    ok = 0,
    not_found = 0x1,          // no endpoint with that id (or no daemon)
    invalidated = 0x2,        // the endpoint went away during the call; a retry may work
    period_locked = 0x3,      // the engine is held at another period (see `current_engine_period`)
    failed = 0x4,             // anything else
    unsupported = 0x5,        // the operation has no meaning for this endpoint
};

inline uint32_t ae_code(ae_result_e r) noexcept { return static_cast<uint32_t>(r); }
// A short text for logs: "ok", "not found", "invalidated", "period locked",
// "failed", "unsupported" (and "unknown" for any other value).
const char* ae_result_text(ae_result_e r) noexcept;

enum class ae_flow_e : uint8_t { render, capture };

// Only `multimedia` exists on PipeWire; the fake may script the others.
enum class ae_role_e : uint8_t { console, multimedia, communications };

// Endpoint states, as bits: active endpoints are the usable ones.
enum ae_state_e : uint32_t {
    ae_state_active = 0x1,
    ae_state_disabled = 0x2,
    ae_state_not_present = 0x4,
    ae_state_unplugged = 0x8,
};

// The properties whose change is announced.
enum class ae_property_e : uint8_t { name, device_format, other };
// A printable key for logs: "node.description", "device.format", "other".
const char* ae_property_text(ae_property_e key) noexcept;

// A PCM format: the endpoint's device format, or one to test.
struct ae_format_t {
    uint32_t channels = 0;
    uint32_t sample_rate = 0;
    uint32_t bits_per_sample = 32;
    uint32_t block_align = 0;            // bytes per frame
    uint32_t avg_bytes_per_second = 0;
    bool is_float = true;
    bool operator==(const ae_format_t&) const = default;
};

// 32-bit float interleaved `channels` at `rate` (the stream format).
ae_format_t ae_float_format(uint32_t channels, uint32_t rate) noexcept;

// The volume taper: a scalar level 0..1 is the cube root of the linear gain;
// dB are 20 log10 of the gain. Levels at or below 0 give `ae_min_db`.
// PipeWire endpoints report the range `ae_min_db` to 0 dB; their volume is
// the node's channel volumes (all set alike) and its mute.
constexpr float ae_min_db = -96.0f;
float ae_scalar_to_db(float level) noexcept;
float ae_db_to_scalar(float db) noexcept;

// One range of formats an endpoint can run, from its list of formats.
struct ae_data_range_t {
    uint32_t max_channels = 0;
    uint32_t min_rate = 0;
    uint32_t max_rate = 0;
    bool operator==(const ae_data_range_t&) const = default;
};

// What the engine accepts as periods, in frames.
struct ae_engine_periods_t {
    uint32_t default_period = 0;
    uint32_t fundamental = 0;
    uint32_t minimum = 0;
    uint32_t maximum = 0;
};

struct ae_endpoint_t {
    std::string id;
    std::string name;          // the friendly name (PipeWire: node.description)
    std::string matching_id;   // the hardware path when known (PipeWire: object.path), else empty
    ae_flow_e flow = ae_flow_e::render;
    uint32_t state = ae_state_active;  // PipeWire: a node is active while it exists
};

// Told about endpoints. Each call returns at once or after little work; it
// may call back into the endpoints object.
class ae_notification_it {
public:
    virtual ~ae_notification_it() = default;
    virtual void on_state_changed(const std::string& id, uint32_t new_state) = 0;
    virtual void on_added(const std::string& id) = 0;
    virtual void on_removed(const std::string& id) = 0;
    // `id` empty: the direction has no default any more.
    virtual void on_default_changed(ae_flow_e flow, ae_role_e role, const std::string& id) = 0;
    virtual void on_property_changed(const std::string& id, ae_property_e key) = 0;
};

// The master volume and mute of one endpoint, as a notice carries them.
struct ae_volume_notice_t {
    float master_volume = 0.0f;  // scalar 0..1 (a cube-root taper of the linear gain)
    bool muted = false;
};

class ae_volume_callback_it {
public:
    virtual ~ae_volume_callback_it() = default;
    virtual void on_volume_notify(const ae_volume_notice_t& notice) = 0;
};

// The volume control of one endpoint. Getters write their result only on
// `ok`. After `unregister_notify` returns, the callback is not running (unless
// it is the caller) and will not be called again.
class ae_endpoint_volume_it {
public:
    virtual ~ae_endpoint_volume_it() = default;
    virtual ae_result_e master_volume_scalar(float* level) = 0;
    virtual ae_result_e master_volume_db(float* db) = 0;
    virtual ae_result_e mute(bool* muted) = 0;
    virtual ae_result_e volume_range(float* min_db, float* max_db) = 0;
    virtual ae_result_e set_master_volume_scalar(float level) = 0;
    virtual ae_result_e set_master_volume_db(float db) = 0;
    virtual ae_result_e set_mute(bool muted) = 0;
    virtual ae_result_e register_notify(ae_volume_callback_it* callback) = 0;
    virtual ae_result_e unregister_notify(ae_volume_callback_it* callback) = 0;
};

// What a stream tells its owner, always on the stream's own thread.
class ae_stream_events_it {
public:
    virtual ~ae_stream_events_it() = default;
    // Once, right before the first `on_stream_ready`.
    virtual void on_stream_thread_start() = 0;
    // Once per engine period: room to fill (render) or packets to read
    // (capture). The buffer calls of `ae_stream_it` are made from here.
    virtual void on_stream_ready() = 0;
};

// A shared-mode, event-driven 32-bit float stream of one client. Made by
// `ae_endpoints_it::open_stream`, stopped until `start`. Destroying it stops
// it and returns when its thread has ended; it must not be destroyed from its
// own thread. The buffer calls belong to `on_stream_ready`.
class ae_stream_it {
public:
    virtual ~ae_stream_it() = default;
    virtual ae_result_e start() = 0;
    virtual ae_result_e stop() = 0;
    // The period the engine runs this stream with, in frames.
    virtual ae_result_e current_engine_period(uint32_t* frames) = 0;
    virtual ae_result_e stream_latency_ns(uint64_t* ns) = 0;

    // Render side: the endpoint buffer holds `buffer_size` frames of which
    // `padding` are still queued; the room is the difference.
    virtual ae_result_e buffer_size(uint32_t* frames) = 0;
    virtual ae_result_e current_padding(uint32_t* frames) = 0;
    // Interleaved room for `frames`; valid until `release_render_buffer`.
    virtual ae_result_e get_render_buffer(uint32_t frames, float** data) = 0;
    virtual ae_result_e release_render_buffer(uint32_t frames) = 0;
    // The frames played so far and the monotonic time (ns) they were counted at.
    virtual ae_result_e device_position(uint64_t* position, uint64_t* host_time_ns) = 0;

    // Capture side: packets in arrival order; 0 frames when none is ready.
    virtual ae_result_e next_packet_size(uint32_t* frames) = 0;
    // The next packet, interleaved, with its first frame's stream position
    // and the monotonic time (ns) of that position.
    virtual ae_result_e get_capture_buffer(const float** data, uint32_t* frames, uint64_t* position,
                                           uint64_t* host_time_ns) = 0;
    virtual ae_result_e release_capture_buffer(uint32_t frames) = 0;
};

class ae_endpoints_it {
public:
    virtual ~ae_endpoints_it() = default;

    // The ids of the active endpoints of both directions.
    virtual ae_result_e enumerate(std::vector<std::string>* ids) = 0;
    // One endpoint's description, of any state the system still knows.
    virtual ae_result_e endpoint(const std::string& id, ae_endpoint_t* out) = 0;
    // The default endpoint of a direction (role multimedia).
    virtual ae_result_e default_endpoint(ae_flow_e flow, std::string* id) = 0;

    // The format the engine runs the endpoint with (its "device format").
    virtual ae_result_e device_format(const std::string& id, ae_format_t* format) = 0;
    // Changes the endpoint's device format (channels are kept by PipeWire:
    // only the rate can change, and that change applies to the whole graph).
    virtual ae_result_e set_device_format(const std::string& id, const ae_format_t& format) = 0;
    // The formats the endpoint lists (PipeWire: EnumFormat). `failed` means
    // the list cannot be read at all.
    virtual ae_result_e data_ranges(const std::string& id, std::vector<ae_data_range_t>* ranges) = 0;
    // `ok` when the endpoint can run `format` on its own.
    virtual ae_result_e is_format_supported(const std::string& id, const ae_format_t& format) = 0;

    // The periods the engine offers for a stream of `format`.
    virtual ae_result_e engine_periods(const std::string& id, const ae_format_t& format,
                                       ae_engine_periods_t* periods) = 0;
    // The period the engine runs now.
    virtual ae_result_e current_engine_period(const std::string& id, uint32_t* frames) = 0;
    // Whether a stream with `period` and `format` could be set up now
    // (nothing is kept).
    virtual ae_result_e try_stream(const std::string& id, const ae_format_t& format, uint32_t period) = 0;
    // Sets up a stream; `events` must outlive it.
    virtual ae_result_e open_stream(const std::string& id, const ae_format_t& format, uint32_t period,
                                    ae_stream_events_it* events, std::unique_ptr<ae_stream_it>* stream) = 0;

    virtual ae_result_e open_volume(const std::string& id, std::unique_ptr<ae_endpoint_volume_it>* volume) = 0;

    // After `unregister_notification` returns, `sink` is not running (unless
    // it is the caller) and will not be called again.
    virtual ae_result_e register_notification(ae_notification_it* sink) = 0;
    virtual ae_result_e unregister_notification(ae_notification_it* sink) = 0;

    // True on the thread that delivers this object's notices. An owner whose
    // last reference is dropped by a notice must not destroy the object on
    // that thread, which the destructor would have to join.
    virtual bool on_notice_thread() const { return false; }
};

// Connects to the PipeWire daemon of the session. Without a daemon the
// result still exists: it lists no endpoints, answers `not_found`, and one
// line is logged. Call from any thread; it waits (bounded) for the first
// listing before it returns. The defaults are read again a moment (1 s) after
// endpoints come or go, since the daemon may not pass on every change of them.
std::shared_ptr<ae_endpoints_it> ae_create_pipewire_endpoints();
