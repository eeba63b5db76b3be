// A scripted stand-in for the system's audio endpoints, for tests.
//
// The test adds and removes endpoints, changes defaults, formats, periods
// and volumes, and steps the streams block by block; nothing runs on its own
// and nothing sleeps. Notices go to the registered sinks on the thread that
// runs the script call, as a system notification thread would deliver them.
// Stream call-backs run on the thread that calls `step`.
//
// Position and host time come from the fake's own clock: each step of an
// endpoint advances its streams' positions by the frames of that block and
// the clock by the block's duration, starting from 1 s.
//
// Thread-safe: every operation takes one mutex, never held while calling out.
#pragma once

#include "platform/pipewire/audio_endpoints.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fake_endpoint_spec_t {
    std::string id;
    std::string name;
    std::string matching_id;
    ae_flow_e flow = ae_flow_e::render;
    uint32_t state = ae_state_active;
    ae_format_t format = ae_float_format(2, 48000);     // the device format
    std::vector<ae_data_range_t> ranges = {{2, 44100, 48000}};
    std::vector<uint32_t> accepted_rates = {44100, 48000};  // what `is_format_supported` accepts
    ae_engine_periods_t periods = {480, 32, 128, 1024};
    uint32_t current_period = 480;
    uint32_t locked_period = 0;  // non-zero: streams of another period fail with `period_locked`
    bool has_volume = true;
    float volume = 1.0f;
    bool muted = false;
    float min_db = -96.0f;
    float max_db = 0.0f;
};

// Operations whose next results can be forced.
enum class fake_op_e {
    enumerate, endpoint, default_endpoint, device_format, set_device_format, data_ranges,
    is_format_supported, engine_periods, current_engine_period, try_stream, open_stream,
    stream_start, stream_engine_period, get_render_buffer, get_capture_buffer, open_volume,
    volume_get, volume_set,
};

class fake_audio_endpoints_t : public ae_endpoints_it {
public:
    fake_audio_endpoints_t();
    ~fake_audio_endpoints_t() override;

    // ---- script ----
    // `notify` false: the endpoint is simply there (as before the manager started).
    void add_endpoint(const fake_endpoint_spec_t& spec, bool notify = true);
    // Forgets the endpoint and sends `on_removed`. Its streams stay until destroyed.
    void remove_endpoint(const std::string& id);
    void set_state(const std::string& id, uint32_t state);
    void set_default(ae_flow_e flow, ae_role_e role, const std::string& id);
    void rename(const std::string& id, const std::string& name);
    // Replaces the device format and ranges and announces the format change.
    void change_format(const std::string& id, const ae_format_t& format,
                       const std::vector<ae_data_range_t>& ranges);
    // The engine's period changes; streams follow; nothing is announced.
    void set_current_period(const std::string& id, uint32_t frames);
    void set_locked_period(const std::string& id, uint32_t frames);
    // Changes the volume and sends the notice to the registered callbacks.
    void set_volume(const std::string& id, float level, bool muted);
    // The next `count` calls of `op` answer `result`.
    void fail(fake_op_e op, ae_result_e result, int count = 1);
    // Queued frames of the render streams of `id` (a full buffer gives 0 room).
    void set_padding(const std::string& id, uint32_t frames);
    // One captured packet (interleaved) for every capture stream of `id`.
    void queue_capture(const std::string& id, const std::vector<float>& interleaved, uint32_t frames);

    // One block for every started stream of `id`: render streams get one
    // period of room, capture streams get their queued packets. Returns the
    // number of streams stepped.
    int step(const std::string& id);
    // Runs `hook` (empty: nothing) at the start of every stream's engine
    // period query, on the querying thread, before the answer.
    void set_stream_period_hook(std::function<void()> hook);

    // ---- what happened ----
    int stream_count(const std::string& id) const;
    int running_stream_count(const std::string& id) const;
    // Streams destroyed on the thread that stepped them first (a real
    // stream cannot end its own thread).
    int streams_destroyed_on_their_thread() const;
    // What the render streams of `id` were given, interleaved, in stream order.
    std::vector<float> played(const std::string& id, int stream_index = 0) const;
    uint32_t stream_period(const std::string& id, int stream_index = 0) const;
    ae_format_t stream_format(const std::string& id, int stream_index = 0) const;
    int calls(fake_op_e op) const;
    int volume_callback_count(const std::string& id) const;
    int notification_sink_count() const;
    // The thread the fake claims delivers its notices (none by default), and
    // a call made by the destructor, on whatever thread it runs.
    std::atomic<std::thread::id> notice_thread{};
    std::function<void()> on_destroyed;

    // ---- ae_endpoints_it ----
    bool on_notice_thread() const override { return notice_thread.load() == std::this_thread::get_id(); }
    ae_result_e enumerate(std::vector<std::string>* ids) override;
    ae_result_e endpoint(const std::string& id, ae_endpoint_t* out) override;
    ae_result_e default_endpoint(ae_flow_e flow, std::string* id) override;
    ae_result_e device_format(const std::string& id, ae_format_t* format) override;
    ae_result_e set_device_format(const std::string& id, const ae_format_t& format) override;
    ae_result_e data_ranges(const std::string& id, std::vector<ae_data_range_t>* ranges) override;
    ae_result_e is_format_supported(const std::string& id, const ae_format_t& format) override;
    ae_result_e engine_periods(const std::string& id, const ae_format_t& format,
                               ae_engine_periods_t* periods) override;
    ae_result_e current_engine_period(const std::string& id, uint32_t* frames) override;
    ae_result_e try_stream(const std::string& id, const ae_format_t& format, uint32_t period) override;
    ae_result_e open_stream(const std::string& id, const ae_format_t& format, uint32_t period,
                            ae_stream_events_it* events, std::unique_ptr<ae_stream_it>* stream) override;
    ae_result_e open_volume(const std::string& id, std::unique_ptr<ae_endpoint_volume_it>* volume) override;
    ae_result_e register_notification(ae_notification_it* sink) override;
    ae_result_e unregister_notification(ae_notification_it* sink) override;

    struct state_t;

private:
    std::shared_ptr<state_t> state_;
};
