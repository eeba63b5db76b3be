/*
 * Wraps a PipeWire stream behind ae_stream_it so an owner can render or capture interleaved float
 * audio on a named node. pw_open_stream checks the format, initializes the library once, and calls
 * open. open starts a private thread loop, connects a core and a stream, and waits up to five
 * seconds for the stream to settle. From then on, each process callback runs on the loop thread
 * and calls the owner's on_stream_ready. Inside that call, the owner works through the buffer
 * accessors against the single buffer_ that process holds, and process queues back any buffer left
 * over. close tears everything down under the loop lock.
 */
#include "platform/pipewire/pipewire_stream.h"

#include "foundation/log_once.h"
#include "foundation/logger.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

// pw_init runs at most once per process; call_once makes concurrent callers wait until the first
// call has finished.
void pw_ensure_init() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// When started is true the caller must hold the loop lock (close takes it), and it is released
// before the thread is stopped. The context goes before the loop it runs on, and both references
// are nulled, so a second call returns at once.
void pw_release_loop(pw_thread_loop*& loop, pw_context*& context, bool started) {
    if (loop == nullptr) return;
    if (started) {
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
    }
    if (context != nullptr) pw_context_destroy(context);
    context = nullptr;
    pw_thread_loop_destroy(loop);
    loop = nullptr;
}

namespace {

// open polls in 100 ms rounds, so 5 seconds gives 50 rounds.
constexpr int connect_wait_seconds = 5;

// Mono and stereo get their usual positions, and any other count gets consecutive AUX positions.
// For example, 4 channels become AUX0 to AUX3, capped at SPA_AUDIO_MAX_CHANNELS.
void set_positions(spa_audio_info_raw& info) {
    if (info.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (info.channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        for (uint32_t c = 0; c < info.channels && c < SPA_AUDIO_MAX_CHANNELS; ++c)
            info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
    }
}

class pw_stream_impl_t : public ae_stream_it {
public:
    pw_stream_impl_t(ae_flow_e flow, const ae_format_t& format, uint32_t period, ae_stream_events_it* events)
        : flow_(flow), format_(format), period_(period), events_(events) {}

    ~pw_stream_impl_t() override { close(); }

    // started_loop_ is set only after the thread starts, so close knows whether to lock and stop
    // it. An early return leaves partly built objects for the destructor's close to free.
    ae_result_e open(const std::string& node_name) {
        loop_ = pw_thread_loop_new("ae-stream", nullptr);
        if (loop_ == nullptr) return ae_result_e::failed;
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (context_ == nullptr) return ae_result_e::failed;
        if (pw_thread_loop_start(loop_) != 0) return ae_result_e::failed;
        started_loop_ = true;

        // connect and the wait run under the loop lock. The timed wait drops the lock while it
        // sleeps, so the loop thread can deliver state_changed, whose signal cuts the wait short.
        pw_thread_loop_lock(loop_);
        ae_result_e result = connect(node_name);
        if (result == ae_result_e::ok) {
            const int deadline_rounds = connect_wait_seconds * 10;
            // Paused is the expected end state because the stream connects INACTIVE. Error also
            // ends the wait early, and otherwise it gives up after 50 rounds.
            for (int i = 0; i < deadline_rounds && state_ != PW_STREAM_STATE_PAUSED &&
                            state_ != PW_STREAM_STATE_STREAMING && state_ != PW_STREAM_STATE_ERROR;
                 ++i) {
                timespec abstime;
                pw_thread_loop_get_time(loop_, &abstime, 100 * SPA_NSEC_PER_MSEC);
                pw_thread_loop_timed_wait_full(loop_, &abstime);
            }
            // Both an error and a timeout fail here; error_ stays empty when the cause is a
            // timeout.
            if (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING) {
                lgr_error(lgr_area_audio, "pw_stream_impl_t::open - stream to %s did not connect: %s",
                          node_name.c_str(), error_.c_str());
                result = ae_result_e::failed;
            }
        }
        pw_thread_loop_unlock(loop_);
        return result;
    }

    ae_result_e start() override { return set_active(true); }
    ae_result_e stop() override { return set_active(false); }

    // last_quantum_ is written on the loop thread and may be read from others. Before the first
    // cycle it is 0, so the requested period is reported instead.
    ae_result_e current_engine_period(uint32_t* frames) override {
        const uint32_t q = last_quantum_.load(std::memory_order_relaxed);
        *frames = q != 0 ? q : period_;
        return ae_result_e::ok;
    }

    // For example, 480 frames at 48000 Hz gives 10,000,000 ns.
    ae_result_e stream_latency_ns(uint64_t* ns) override {
        uint32_t frames = 0;
        current_engine_period(&frames);
        *ns = format_.sample_rate ? uint64_t(frames) * SPA_NSEC_PER_SEC / format_.sample_rate : 0;
        return ae_result_e::ok;
    }

    // The calls below run inside `on_stream_ready`, on the loop thread.
    ae_result_e buffer_size(uint32_t* frames) override {
        *frames = room_;
        return ae_result_e::ok;
    }
    // Each cycle hands over a fresh buffer, so nothing is ever pending.
    ae_result_e current_padding(uint32_t* frames) override {
        *frames = 0;
        return ae_result_e::ok;
    }
    // The pointer is the start of the mapped data and is usable only while on_stream_ready runs.
    // Asking for more than room_ frames is refused.
    ae_result_e get_render_buffer(uint32_t frames, float** data) override {
        if (buffer_ == nullptr || flow_ != ae_flow_e::render || frames > room_) return ae_result_e::failed;
        spa_data& d = buffer_->buffer->datas[0];
        if (d.data == nullptr) return ae_result_e::failed;
        *data = static_cast<float*>(d.data);
        return ae_result_e::ok;
    }
    // Queuing sets buffer_ to null, which tells process not to fill the buffer with silence.
    ae_result_e release_render_buffer(uint32_t frames) override {
        if (buffer_ == nullptr || flow_ != ae_flow_e::render || frames > room_) return ae_result_e::failed;
        queue_render(frames);
        position_ += frames;
        return ae_result_e::ok;
    }
    // This fails until a cycle has recorded a nonzero time. The host time is that cycle's time,
    // not the moment of the call.
    ae_result_e device_position(uint64_t* position, uint64_t* host_time_ns) override {
        if (cycle_time_ns_ == 0) return ae_result_e::failed;
        *position = position_;
        *host_time_ns = cycle_time_ns_;
        return ae_result_e::ok;
    }
    // Only one buffer is held at a time, so a repeated call without a release reports the same
    // buffer again. Zero frames means either nothing was queued or an empty buffer was handed
    // back.
    ae_result_e next_packet_size(uint32_t* frames) override {
        *frames = 0;
        if (flow_ != ae_flow_e::capture || stream_ == nullptr) return ae_result_e::failed;
        if (buffer_ == nullptr) buffer_ = pw_stream_dequeue_buffer(stream_);
        if (buffer_ == nullptr) return ae_result_e::ok;
        *frames = packet_frames();
        if (*frames == 0) {  // an empty buffer is no packet: hand it back
            pw_stream_queue_buffer(stream_, buffer_);
            buffer_ = nullptr;
        }
        return ae_result_e::ok;
    }
    ae_result_e get_capture_buffer(const float** data, uint32_t* frames, uint64_t* position,
                                   uint64_t* host_time_ns) override {
        if (flow_ != ae_flow_e::capture || buffer_ == nullptr) return ae_result_e::failed;
        spa_data& d = buffer_->buffer->datas[0];
        if (d.data == nullptr || d.chunk == nullptr) return ae_result_e::failed;
        // The offset is clamped to maxsize so a stray chunk offset cannot point past the mapping.
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        *data = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
        *frames = packet_frames();
        *position = position_;
        *host_time_ns = cycle_time_ns_;
        last_quantum_.store(*frames, std::memory_order_relaxed);
        return ae_result_e::ok;
    }
    // position_ advances by the frames the caller passes, not by the packet's size.
    ae_result_e release_capture_buffer(uint32_t frames) override {
        if (flow_ != ae_flow_e::capture || buffer_ == nullptr) return ae_result_e::failed;
        pw_stream_queue_buffer(stream_, buffer_);
        buffer_ = nullptr;
        position_ += frames;
        return ae_result_e::ok;
    }

private:
    // A failed core connection returns not_found, which callers can tell apart from failed.
    ae_result_e connect(const std::string& node_name) {
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) return ae_result_e::not_found;
        char latency[64];
        // The latency property is written as "period/rate", for example "256/48000".
        snprintf(latency, sizeof latency, "%u/%u", period_, format_.sample_rate);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, flow_ == ae_flow_e::render ? "Playback" : "Capture",
            PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_LATENCY, latency, PW_KEY_TARGET_OBJECT, node_name.c_str(),
            PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_APP_NAME, "Veltrano", nullptr);
        stream_ = pw_stream_new(core_, flow_ == ae_flow_e::render ? "Veltrano output" : "Veltrano input", props);
        if (stream_ == nullptr) return ae_result_e::failed;
        // The table is static, so it is built once, shared by every instance, and outlives each
        // stream that points at it.
        static const pw_stream_events events = make_events();
        pw_stream_add_listener(stream_, &listener_, &events, this);

        uint8_t pod_buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = format_.sample_rate;
        info.channels = std::min<uint32_t>(format_.channels, SPA_AUDIO_MAX_CHANNELS);
        set_positions(info);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        // INACTIVE keeps process from running until start(). MAP_BUFFERS makes datas[0].data point
        // at mapped memory.
        const int res = pw_stream_connect(
            stream_, flow_ == ae_flow_e::render ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_INACTIVE),
            params, 1);
        return res < 0 ? ae_result_e::failed : ae_result_e::ok;
    }

    static pw_stream_events make_events() {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        // Runs on the loop thread. It records the new state and wakes open's wait.
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
            auto* self = static_cast<pw_stream_impl_t*>(data);
            self->state_ = state;
            if (error != nullptr) self->error_ = error;
            pw_thread_loop_signal(self->loop_, false);
        };
        e.process = [](void* data) noexcept { static_cast<pw_stream_impl_t*>(data)->process(); };
        return e;
    }

    // The lock is taken because the stream is touched from outside the loop thread.
    ae_result_e set_active(bool active) {
        if (stream_ == nullptr) return ae_result_e::failed;
        pw_thread_loop_lock(loop_);
        const int res = pw_stream_set_active(stream_, active);
        pw_thread_loop_unlock(loop_);
        return res < 0 ? ae_result_e::failed : ae_result_e::ok;
    }

    // Bytes per interleaved frame; for example, 2 channels take 8 bytes.
    uint32_t stride() const { return format_.channels * sizeof(float); }

    // For example, maxsize 4096, offset 1024, size 4096 and stride 8 give min(4096, 3072) / 8 =
    // 384 frames.
    uint32_t packet_frames() const {
        const spa_data& d = buffer_->buffer->datas[0];
        if (d.chunk == nullptr || stride() == 0) return 0;
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        return std::min(d.chunk->size, d.maxsize - offset) / stride();
    }

    // chunk->size counts bytes, while buffer_->size counts frames.
    void queue_render(uint32_t frames) {
        spa_data& d = buffer_->buffer->datas[0];
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(stride());
        d.chunk->size = frames * stride();
        buffer_->size = frames;
        pw_stream_queue_buffer(stream_, buffer_);
        buffer_ = nullptr;
    }

    // PipeWire's loop runs C code above `process`: an exception from the
    // owner ends here, and the buffer still goes back to the graph.
    void notify(void (ae_stream_events_it::*event)()) noexcept {
        try {
            (events_->*event)();
        } catch (...) {
            // The flag is static, so the message is logged once across all streams.
            static lgr_once_t logged;
            if (logged.first())
                lgr_error(lgr_area_exception, "pw_stream_impl_t::process - the stream's owner threw; the stream carries on");
        }
    }

    // On the loop thread, with its lock held.
    void process() noexcept {
        // The owner names the thread and raises its priority before the
        // first block. (A blocking pw_loop_invoke from outside would take
        // the loop's lock behind our back, so this happens here.)
        if (!thread_started_) {
            // Fires on the first process callback, and only once per stream object.
            thread_started_ = true;
            notify(&ae_stream_events_it::on_stream_thread_start);
        }
        pw_time t{};
        // If the query fails or reports zero, the previous cycle time is kept.
        if (pw_stream_get_time_n(stream_, &t, sizeof t) == 0 && t.now > 0) cycle_time_ns_ = uint64_t(t.now);
        if (flow_ == ae_flow_e::render) {
            buffer_ = pw_stream_dequeue_buffer(stream_);
            if (buffer_ == nullptr) return;
            spa_data& d = buffer_->buffer->datas[0];
            const uint32_t max_frames = stride() ? d.maxsize / stride() : 0;
            // The graph's requested frames are used, falling back to period_, then capped by the
            // buffer's capacity. For example, requested 1024 with maxsize 4096 and stride 8 gives
            // 512.
            uint32_t frames = buffer_->requested != 0 ? uint32_t(buffer_->requested) : period_;
            frames = std::min(frames, max_frames);
            room_ = d.data != nullptr ? frames : 0;
            last_quantum_.store(frames, std::memory_order_relaxed);
            notify(&ae_stream_events_it::on_stream_ready);
            if (buffer_ != nullptr) {  // the owner did not fill it: keep the graph fed with silence
                // Silence is queued without advancing position_, so position_ counts only frames
                // the owner released.
                if (d.data != nullptr) std::memset(d.data, 0, size_t(room_) * stride());
                queue_render(room_);
            }
            // Resetting room_ makes buffer_size report 0 outside the callback.
            room_ = 0;
        } else {
            notify(&ae_stream_events_it::on_stream_ready);
            // A held capture buffer that was not released goes back to the stream without
            // advancing position_.
            if (buffer_ != nullptr) {
                pw_stream_queue_buffer(stream_, buffer_);
                buffer_ = nullptr;
            }
        }
    }

    void close() {
        if (loop_ == nullptr) return;
        // The lock is taken only if the thread runs; pw_release_loop releases it. The listener is
        // removed before the stream is destroyed, so no callback reaches a dying object.
        if (started_loop_) pw_thread_loop_lock(loop_);
        if (stream_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_stream_disconnect(stream_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_ != nullptr) {
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        pw_release_loop(loop_, context_, started_loop_);
    }

    ae_flow_e flow_;
    ae_format_t format_;
    uint32_t period_;
    ae_stream_events_it* events_;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool started_loop_ = false;
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::string error_;

    // Loop thread only (inside `process`).
    bool thread_started_ = false;
    // At most one buffer is held; it is queued back before process returns.
    pw_buffer* buffer_ = nullptr;
    // The frames the owner may write in the current render callback; it is 0 outside that
    // callback.
    uint32_t room_ = 0;
    uint64_t position_ = 0;
    uint64_t cycle_time_ns_ = 0;
    std::atomic<uint32_t> last_quantum_{0};
};

}  // namespace

// Zero channels, rate or period fail before PipeWire is touched. On failure *stream is left as it
// was, and the new object's destructor frees whatever open built.
ae_result_e pw_open_stream(const std::string& node_name, ae_flow_e flow, const ae_format_t& format,
                           uint32_t period, ae_stream_events_it* events, std::unique_ptr<ae_stream_it>* stream) {
    if (format.channels == 0 || format.sample_rate == 0 || period == 0) return ae_result_e::failed;
    pw_ensure_init();
    auto s = std::make_unique<pw_stream_impl_t>(flow, format, period, events);
    const ae_result_e r = s->open(node_name);
    if (r != ae_result_e::ok) return r;
    *stream = std::move(s);
    return ae_result_e::ok;
}
