// ws_client_t: the audio path with its flow limit, the audio and video
// formats, video packets and the JSON senders.
#include "service/tx_client/ws_client_impl.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "codecs/codec_factory.h"
#include "foundation/logger.h"
#include "service/midi_json.h"
#include "service/tx_client/ws_tx_messages.h"

namespace {

// Overload warnings and network drop warnings each keep their own one-minute timer.
constexpr int64_t drop_warning_interval_seconds = 60;
constexpr uint32_t area_video_websocket = lgr_area_video | lgr_area_websocket;

// A success (an empty error code) logs nothing.
void log_send_error(const char* origin, const std::error_code& ec)
{
    if (ec) lgr_error(lgr_area_websocket, "%s - error, code: %d message: %s\n", origin, ec.value(), ec.message().c_str());
}

}  // namespace

// A positive result means bytes are in the lane. That wake also carries any texts queued by
// `send_clock_text`, so `texts_unsent` is cleared. When nothing was queued, only pending texts
// cause a wake.
int ws_client_t::send_audio(float** channels, int frames)
{
    const int result = impl_->queue_audio(channels, frames);
    if (result > 0) {
        impl_->texts_unsent = false;
        impl_->endpoint->lane_wake();
    } else {
        send_queued();
    }
    return result;
}

int ws_client_t::impl_t::queue_audio(float** channels, int frames)
{
    impl_t& s = *this;
    // Nothing is queued before a format has gone out on a live connection.
    if (!owner.connected.load(std::memory_order_acquire) || !s.format_sent.load(std::memory_order_acquire)) return 0;
    if (channels == nullptr || frames <= 0) return 0;

    // The encoder and the connection its format went out on are read
    // together: a format change clears that connection under the exclusive
    // lock, so no packet of a new encoder goes ahead of its announcement.
    std::shared_lock lock(s.encoder_lock);
    // A tag of 0 means the format is not out on the current connection, for example between a
    // format change and its announcement.
    const uint64_t tag = s.format_tag.load(std::memory_order_acquire);
    if (tag == 0) return 0;
    // Paces the lane by the block's duration; 480 frames at 48000 Hz gives 480*1e9/48000 =
    // 10,000,000 ns, or 10 ms.
    if (s.stored_format.sample_rate > 0)
        s.endpoint->lane_pace(std::chrono::nanoseconds(static_cast<int64_t>(frames * 1e9 / s.stored_format.sample_rate)));
    // The worker path checks the flow limit per finished frame rather than per block.
    if (s.pipeline) return s.queue_through_workers(channels, frames, tag);
    // A block is dropped before it is encoded once the lane plus the socket's unsent bytes reach
    // the limit. This check covers both the encoder path and the raw path.
    if (s.waiting_bytes() >= s.flow_limit.load(std::memory_order_relaxed)) {
        lock.unlock();
        s.note_drop(drop_cause_e::flow_limit);
        return 0;
    }

    // The block goes into the lane whole or not at all.
    ws_frame_batch_t batch;
    int result = 0;
    if (s.enc) {
        encoder& e = *s.enc;
        // A block that is one packet of a known size (PCM) is coded straight
        // into a frame buffer of the connection, masked as it goes: no copy
        // here or on the I/O thread. Until such a buffer is free it goes the
        // usual way.
        if (const size_t size = e.block_bytes(frames); size > 0) {
            ws_lane_frame_t f;
            // `block_spare_bytes` of room beyond the expected size is asked for.
            if (s.endpoint->lane_take_frame(size + encoder::block_spare_bytes, f)) {
                const size_t n = e.encode_block_masked(channels, frames, f.data, f.mask);
                // The frame is pushed only when the coded size matches `block_bytes` exactly and
                // the lane takes it. Otherwise the frame goes back and the same block is coded
                // again below.
                if (n == size && s.endpoint->lane_push_frame(tag, f, n)) return static_cast<int>(n);
                s.endpoint->lane_give_back(f);
            }
        }
        e.encode_samples(channels, frames);
        size_t offset = 0;
        size_t packets = 0;
        // Only the prefix of consistent sizes is sent. With 300 bytes and sizes {100, 150, 100},
        // the third would reach 350, so 2 packets of 250 bytes go out.
        for (const int size : e.packet_sizes) {
            if (size < 0 || offset + static_cast<size_t>(size) > e.packet_bytes.size()) break;
            batch.add(static_cast<size_t>(size));
            offset += static_cast<size_t>(size);
            ++packets;
        }
        // The whole batch is checked, so either all packets of the block go out or none do.
        if (!s.endpoint->lane_fits(batch)) {
            // Cleared so that the next block does not send these sizes again.
            e.packet_sizes.clear();
            lock.unlock();
            s.note_drop(drop_cause_e::queue);
            return 0;
        }
        offset = 0;
        for (size_t i = 0; i < packets; ++i) {
            const size_t size = static_cast<size_t>(e.packet_sizes[i]);
            s.endpoint->lane_push(tag, ws_frame_kind_e::binary, e.packet_bytes.data() + offset, size);
            offset += size;
            result += static_cast<int>(size);
        }
        e.packet_sizes.clear();
    } else {
        // Without an encoder, each channel goes as its own frame of raw floats. For example, 2
        // channels of 256 frames give two 1024-byte frames and a result of 2048. Counting stops at
        // the first null channel pointer.
        const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
        int n = 0;
        for (; n < s.stored_format.num_channels && channels[n] != nullptr; ++n) batch.add(bytes);
        if (!s.endpoint->lane_fits(batch)) {
            lock.unlock();
            s.note_drop(drop_cause_e::queue);
            return 0;
        }
        for (int ch = 0; ch < n; ++ch) {
            s.endpoint->lane_push(tag, ws_frame_kind_e::binary, channels[ch], bytes);
            result += static_cast<int>(bytes);
        }
    }
    return result;
}

int ws_client_t::impl_t::queue_through_workers(float** channels, int frames, uint64_t tag)
{
    // A frame the workers had no room for, or one the connection has no
    // room for, is dropped whole, as a block is without workers. The first
    // is the machine's doing, not the network's.
    const int behind = pipeline->feed(channels, frames);
    uint64_t at_limit = 0, at_queue = 0;
    int result = 0;
    // The limit is read once per call, while `waiting_bytes` is read afresh for each frame,
    // because each push adds to the lane's pending bytes.
    const size_t limit = flow_limit.load(std::memory_order_relaxed);
    pipeline->drain([&](const uint8_t* bytes, size_t size) {
        ws_frame_batch_t one;
        one.add(size);
        if (waiting_bytes() >= limit) {
            ++at_limit;
            return;
        }
        if (!endpoint->lane_fits(one) || !endpoint->lane_push(tag, ws_frame_kind_e::binary, bytes, size)) {
            ++at_queue;
            return;
        }
        result += static_cast<int>(size);
    });
    // Each cause is noted once per block with its count, so at most three wakes happen here.
    if (behind > 0) note_drop(drop_cause_e::workers, static_cast<uint64_t>(behind));
    if (at_limit > 0) note_drop(drop_cause_e::flow_limit, at_limit);
    if (at_queue > 0) note_drop(drop_cause_e::queue, at_queue);
    return result;
}

bool ws_client_t::send_clock_text(std::string_view text)
{
    impl_t& s = *impl_;
    // Texts use the current connection's tag rather than the format's, so they can go out before
    // any audio format has been sent.
    const uint64_t tag = s.hdl_tag.load(std::memory_order_acquire);
    if (tag == 0 || text.empty()) return false;
    const bool queued = s.endpoint->lane_push(tag, ws_frame_kind_e::text, text.data(), text.size());
    // The I/O thread is not woken here. The wake comes from the next `send_audio` or
    // `send_queued`.
    if (queued) s.texts_unsent = true;
    return queued;
}

void ws_client_t::send_queued()
{
    impl_t& s = *impl_;
    // Clears the flag before the wake, so texts queued after this point call for a new wake.
    if (!s.texts_unsent) return;
    s.texts_unsent = false;
    s.endpoint->lane_wake();
}

void ws_client_t::impl_t::note_drop(drop_cause_e cause, uint64_t count)
{
    const bool overload = cause == drop_cause_e::workers;
    (overload ? dropped_by_workers : cause == drop_cause_e::flow_limit ? dropped_at_flow_limit : dropped_at_queue)
        .fetch_add(count, std::memory_order_relaxed);
    // Compare-exchange lets only one caller per interval raise the due count. With the last
    // warning at t=100, a drop at t=160 gives none, because 60 is not greater than 60, while a
    // drop at t=161 gives one.
    std::atomic<int64_t>& last_warning = overload ? last_overload_warning : last_drop_warning;
    const int64_t now = now_seconds();
    int64_t last = last_warning.load();
    if (now - last > drop_warning_interval_seconds && last_warning.compare_exchange_strong(last, now))
        (overload ? overload_warnings_due : drop_warnings_due).fetch_add(1);
    // Every drop: an I/O thread parked while nothing was queued must look
    // at the socket again, or a stale count would drop blocks for good.
    endpoint->lane_wake();
}

size_t ws_kernel_unsent_bytes(int fd) noexcept
{
    int n = 0;
    // SIOCOUTQNSD is Linux's count of bytes in the send queue not yet sent. A failed ioctl or a
    // negative count gives 0.
    if (::ioctl(fd, SIOCOUTQNSD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

size_t ws_client_t::impl_t::waiting_bytes() const noexcept
{
    // The kernel part is the I/O thread's last snapshot, so it may be up to one wake old.
    return endpoint->lane_pending_bytes() + socket_unsent.load(std::memory_order_relaxed);
}

void ws_client_t::impl_t::look_at_socket()
{
    const int fd = endpoint->native_socket(current_hdl());
    size_t unsent = 0;
    // Without a socket, 0 is stored. The function in `options`, when set, is used instead of the
    // ioctl.
    if (fd >= 0) unsent = options.socket_unsent_bytes ? options.socket_unsent_bytes(fd) : ws_kernel_unsent_bytes(fd);
    socket_unsent.store(unsent, std::memory_order_relaxed);
}

void ws_client_t::impl_t::give_drop_warnings()
{
    // The log line first: whoever sees the warning finds it logged. Each
    // names its cause and counts what every cause dropped so far.
    const auto counts = [this] {
        // `snprintf` cuts a longer line to the 160-byte buffer.
        char text[160];
        std::snprintf(text, sizeof text, "dropped so far: encode workers full %llu, flow limit %llu, connection queue %llu",
                      static_cast<unsigned long long>(dropped_by_workers.load(std::memory_order_relaxed)),
                      static_cast<unsigned long long>(dropped_at_flow_limit.load(std::memory_order_relaxed)),
                      static_cast<unsigned long long>(dropped_at_queue.load(std::memory_order_relaxed)));
        return std::string(text);
    };
    // One log line and one user warning go out for each warning due. Their number was taken and
    // reset in a single exchange, so warnings raised meanwhile wait for the next wake.
    for (int n = drop_warnings_due.exchange(0); n > 0; --n) {
        const uint64_t at_limit = dropped_at_flow_limit.load(std::memory_order_relaxed);
        const uint64_t at_queue = dropped_at_queue.load(std::memory_order_relaxed);
        // The cause is whichever count grew since the last network warning. For example, a
        // flow-limit count going from 5 to 5 and a queue count going from 2 to 7 give "connection
        // queue full". When neither grew, the text says "flow limit".
        const bool limit_grew = at_limit > limit_drops_logged, queue_grew = at_queue > queue_drops_logged;
        limit_drops_logged = at_limit;
        queue_drops_logged = at_queue;
        const char* cause = limit_grew && queue_grew ? "flow limit and connection queue full"
                            : queue_grew             ? "connection queue full"
                                                     : "flow limit";
        lgr_error(lgr_area_websocket,
                  "ws_client_t::send_audio - Too slow connection to the server, dropping audio packets (%s; %s)\n", cause,
                  counts().c_str());
        commands->show_warning("Internet connection unstable, not enough bandwith to send all channels");
    }
    for (int n = overload_warnings_due.exchange(0); n > 0; --n) {
        lgr_error(lgr_area_websocket | lgr_area_audio,
                  "ws_client_t::send_audio - The encode workers are behind (the machine is busy), dropping audio frames "
                  "(encode workers full; %s)\n",
                  counts().c_str());
        commands->show_warning("A CPU overload error detected. Increase audio device buffer size in Settings");
    }
}

namespace {

// The encoder for `format`; `refused` tells a codec that threw apart from a
// format that has no encoder at all.
std::shared_ptr<encoder> make_encoder(const audio_format_t& format, bool& refused)
{
    refused = false;
    try {
        // A null return without a throw means the format has no encoder, and `refused` stays
        // false.
        return encoder_create(format);
    } catch (const std::exception& e) {
        lgr_error(lgr_area_websocket | lgr_area_audio, "ws_client_t::create_encoder - %s\n", e.what());
        refused = true;
        return nullptr;
    }
}

}  // namespace

size_t ws_flow_limit_for(const audio_format_t& wire, double latency_seconds) noexcept
{
    double bytes_per_second = 0.0;
    // Raw formats give rate × channels × bytes per sample, where 48000 Hz × 2 channels × 4 bytes =
    // 384000 B/s and 24-bit samples count 3 bytes. Coded formats give bitrate/8 per channel, where
    // 128000/8 × 2 = 32000 B/s.
    if (wire.codec == audio_codec_raw)
        bytes_per_second = wire.sample_rate * wire.num_channels * (wire.is_float ? 4 : wire.bit_depth / 8);
    else
        bytes_per_second = wire.bitrate / 8.0 * wire.num_channels;
    // The time covered is the larger of `ws_flow_limit_ms` and the session latency. At 384000 B/s
    // with 0.5 s, the limit is 192000 bytes when that lies between the two bounds.
    double seconds = static_cast<double>(ws_flow_limit_ms) / 1000.0;
    if (latency_seconds > seconds) seconds = latency_seconds;  // NaN stays out
    const double bytes = bytes_per_second * seconds;
    // Written so that NaN falls to the least limit.
    if (!(bytes > static_cast<double>(ws_flow_limit_bytes))) return ws_flow_limit_bytes;
    // Capped at `ws_send_queue_bytes`, also for an infinite product.
    if (bytes >= static_cast<double>(ws_send_queue_bytes)) return ws_send_queue_bytes;
    return static_cast<size_t>(bytes);
}

void ws_client_t::impl_t::flow_wire_is(const audio_format_t& wire)
{
    // Both inputs are read under the same mutex, so the stored limit always matches the last wire
    // and the last latency together.
    std::lock_guard lock(flow_mutex);
    flow_wire = wire;
    flow_limit.store(ws_flow_limit_for(flow_wire, flow_latency), std::memory_order_relaxed);
}

void ws_client_t::impl_t::flow_latency_is(double seconds)
{
    {
        std::lock_guard lock(flow_mutex);
        flow_latency = seconds;
        flow_limit.store(ws_flow_limit_for(flow_wire, flow_latency), std::memory_order_relaxed);
    }
    // Called after `flow_mutex` is released, because `fit_pipeline_to_latency` takes it again
    // through `session_latency` and the mutex is not recursive.
    fit_pipeline_to_latency();
}

size_t ws_client_t::flow_limit_bytes() const noexcept
{
    return impl_->flow_limit.load(std::memory_order_relaxed);
}

double ws_client_t::impl_t::session_latency()
{
    std::lock_guard lock(flow_mutex);
    return flow_latency;
}

std::unique_ptr<encode_pipeline_t> ws_client_t::impl_t::make_pipeline(const std::shared_ptr<encoder>& e, double latency,
                                                                       bool held)
{
    // A negative `encode_workers` turns the workers off.
    if (!e || options.encode_workers < 0 || !encode_pipeline_t::suits(*e)) return nullptr;
    encode_pipeline_options_t o;
    o.workers = options.encode_workers;
    o.before_group = options.encode_before_group;
    o.frames_in_flight = encode_pipeline_frames_for(*e, latency);
    o.workers_held = held;
    return std::make_unique<encode_pipeline_t>(e, std::move(o));
}

void ws_client_t::impl_t::fit_pipeline_to_latency()
{
    std::lock_guard build(pipeline_mutex);
    // Only this mutex's holder replaces `enc` and `pipeline`.
    if (!pipeline) return;
    const double latency = session_latency();
    // The workers are rebuilt only when the number of frame slots changes; a new latency that
    // gives the same number keeps them.
    if (encode_pipeline_frames_for(*enc, latency) == pipeline->frames_in_flight()) return;
    // Made held, so the new workers do not code alongside the old ones, which are still running.
    std::unique_ptr<encode_pipeline_t> fresh = make_pipeline(enc, latency, true);
    if (!fresh) return;
    {
        std::unique_lock lock(encoder_lock);
        // Under the exclusive lock, the audio thread neither feeds nor drains during the handover.
        fresh->continue_after(*pipeline);
        pipeline.swap(fresh);
    }
    // The old workers, joined here, before the new ones code a group of
    // the same encoder.
    fresh.reset();
    // Runs after the join, outside `encoder_lock`, so the audio thread is blocked only for the
    // swap.
    pipeline->start_workers();
}

std::shared_ptr<encoder> ws_client_t::create_encoder(const audio_format_t& format)
{
    bool refused = false;
    return make_encoder(format, refused);
}

void ws_client_t::send_format_info(const audio_format_t& format, const std::vector<channel_name_t>& names)
{
    impl_t& s = *impl_;
    bool refused = false;
    // The encoder is made before any lock is taken. `effective` is the encoder's own format when
    // one exists, and that is what gets announced.
    std::shared_ptr<encoder> fresh = make_encoder(format, refused);
    audio_format_t effective = fresh ? fresh->format : format;
    std::unique_lock build(s.pipeline_mutex);
    // A new encoder: its workers may start at once.
    std::unique_ptr<encode_pipeline_t> pipeline = s.make_pipeline(fresh, s.session_latency(), false);
    if (refused) {
        // Without its encoder the block goes out as raw 32-bit floats, so
        // that is what the listeners must be told.
        effective.codec = audio_codec_raw;
        effective.bit_depth = 32;
        effective.is_float = true;
        effective.bitrate = 0.0;
        lgr_error(lgr_area_websocket | lgr_area_audio,
                  "ws_client_t::send_format_info - no encoder for codec %d: the stream goes out as 32-bit float\n",
                  static_cast<int>(format.codec));
    }
    // Without an encoder each channel goes out as 32-bit floats, whatever
    // the format says.
    audio_format_t wire = effective;
    if (!fresh) {
        wire.codec = audio_codec_raw;
        wire.bit_depth = 32;
        wire.is_float = true;
    }
    {
        std::unique_lock lock(s.encoder_lock);
        s.flow_wire_is(wire);
        // The requested format is kept, not `effective`; `queue_audio` takes its sample rate and
        // channel count from it.
        s.stored_format = format;
        s.stored_channel_names = names;
        s.format_given = true;
        s.enc.swap(fresh);
        s.pipeline.swap(pipeline);
        // Until the new format is out, no packet of the new encoder may go.
        std::lock_guard hdl_lock(s.hdl_mutex);
        // Clearing the format connection sets its tag to 0, so `queue_audio` sends nothing until
        // the announcement below succeeds.
        s.set_format_hdl_locked({});
    }
    // Joined after both locks are released, so the audio thread is not held up while the old
    // workers finish.
    pipeline.reset();  // the old workers, joined here, with the frames they still had
    fresh.reset();     // the old encoder
    build.unlock();

    // Offline, the format stays pending.
    if (!connected) {
        s.format_pending = true;
        return;
    }
    s.commands->audio_format_changed(effective);
    // Audio will go only on the connection this announcement used, even if a newer one opens
    // meanwhile.
    const ws_hdl_t h = s.current_hdl();
    const std::error_code ec = s.endpoint->send_text(h, ws_compact(p2s_audio_format_json(effective, names)));
    // On failure, the format connection stays empty, so audio stays off and `format_sent` is not
    // set here.
    if (ec) {
        log_send_error("ws_client_t::send_format_info", ec);
        return;
    }
    {
        std::lock_guard hdl_lock(s.hdl_mutex);
        s.set_format_hdl_locked(h);
    }
    s.format_sent = true;
    s.format_pending = false;
}

unsigned ws_client_t::get_encoder_delay(unsigned block_size)
{
    std::shared_lock lock(impl_->encoder_lock);
    if (!impl_->enc) return 0;
    const int delay = impl_->enc->latency(static_cast<int>(block_size));
    // A negative delay from the encoder is reported as 0.
    return delay > 0 ? static_cast<unsigned>(delay) : 0u;
}

void ws_client_t::send_video(std::vector<uint8_t>& packet, bool key_frame)
{
    impl_t& s = *impl_;
    if (!connected || !s.format_sent) return;
    ws_hdl_t h;
    {
        std::lock_guard lock(s.hdl_mutex);
        // Video goes only on the connection that carries the audio format, under the same rule as
        // audio.
        h = s.format_hdl;
    }
    if (h.expired()) return;
    // The listeners' clients refuse a larger message and drop their
    // connection with it: such a frame is not sent.
    if (packet.size() > ws_max_message_bytes - video_tag_size()) {
        static std::atomic<bool> too_large_logged{false};
        if (!too_large_logged.exchange(true)) {
            lgr_error(lgr_area_video, "ws_client_t::send_video - a video frame of %zu bytes is over the limit of %zu, "
                      "not sent", packet.size(), ws_max_message_bytes - video_tag_size());
        }
        return;
    }
    // The tag is appended to the caller's vector, so the caller's packet grows.
    video_tag_append(packet, key_frame);
    const std::error_code ec = s.endpoint->send_binary(h, packet.data(), packet.size());
    static std::atomic<bool> failure_logged{false};
    if (ec && !failure_logged.exchange(true)) {
        lgr_error(lgr_area_video, "ws_client_t::send_video send failed with ec: %d str: %s", ec.value(),
                  ec.message().c_str());
    }
}

void ws_client_t::send_video_format(nlohmann::json description)
{
    impl_t& s = *impl_;
    if (!description.is_object()) {
        lgr_error(area_video_websocket, "ws_client_t::send_video_format - the description is not a JSON object\n");
        return;
    }
    // Stamped and stored even while offline, with `video_format_pending` set.
    description["message_type"] = "p2s_video_format";
    {
        std::lock_guard lock(s.video_format_mutex);
        s.stored_video_format = description;
    }
    if (!connected) {
        s.video_format_pending = true;
        return;
    }
    const std::error_code ec = s.send_text(ws_compact(description));
    if (ec) {
        lgr_error(area_video_websocket, "ws_client_t::send_video_format - error, code: %d message: %s\n", ec.value(),
                  ec.message().c_str());
    }
    // A failed send leaves the format pending; a success clears it.
    s.video_format_pending = static_cast<bool>(ec);
}

void ws_client_t::send_video_was_sought()
{
    if (!connected) return;
    // Only sent while connected, and not stored for later.
    const std::error_code ec = impl_->send_text(ws_compact(p2s_video_was_sought_json()));
    if (ec) {
        lgr_error(lgr_area_video, "ws_client_t::send_video_was_sought send failed with ec: %d str: %s", ec.value(),
                  ec.message().c_str());
    }
}

void ws_client_t::send_output(const shared::output_t& output)
{
    // No connection check, and the error is dropped without a log line.
    impl_->send_text(ws_compact(p2s_output_json(output)));
}

void ws_client_t::send_transport_state(const transport_state_t& state)
{
    if (!connected) return;
    log_send_error("ws_client_t::send_transport_state", impl_->send_text(ws_indented(p2s_transport_json(state))));
}

void ws_client_t::send_session_name(const std::string& name)
{
    impl_->send_text(ws_compact(p2s_session_name_json(name)));
}

void ws_client_t::send_latency(double seconds)
{
    // The flow limit and the workers follow the new latency before the server hears of it, whether
    // or not a connection is up.
    impl_->flow_latency_is(seconds);
    impl_->send_text(ws_compact(p2s_latency_json(seconds)));
}

void ws_client_t::send_session_password(const std::string& enc_pwd)
{
    if (!connected) return;
    log_send_error("ws_client_t::send_session_password", impl_->send_text(ws_indented(p2s_set_password_json(enc_pwd))));
}

void ws_client_t::send_p2s_chat_req_auth(bool request_authorization, bool user_initiated)
{
    if (!connected) return;
    log_send_error("ws_client_t::send_p2s_chat_req_auth",
                   impl_->send_text(ws_indented(p2s_chat_request_authorization_json(request_authorization, user_initiated))));
}

void ws_client_t::send_p2s_disable_remote_recorder(bool value, bool user_initiated)
{
    if (!connected) return;
    log_send_error("ws_client_t::send_p2s_disable_remote_recorder",
                   impl_->send_text(ws_indented(p2s_disable_remote_recorder_json(value, user_initiated))));
}

void ws_client_t::send_p2s_mute(bool is_muted)
{
    if (!connected) return;
    log_send_error("ws_client_t::send_p2s_mute", impl_->send_text(ws_indented(p2s_mute_json(is_muted))));
}

void ws_client_t::send_p2s_channel_names(const std::vector<channel_name_t>& names)
{
    if (!connected || names.empty()) return;
    log_send_error("ws_client_t::send_p2s_channel_names", impl_->send_text(ws_indented(p2s_channel_names_json(names))));
}

void ws_client_t::send_stream_name(const std::string& name)
{
    impl_->send_text(ws_compact(p2s_stream_name_json(name)));
}

void ws_client_t::send_clients_user_limit(int32_t limit)
{
    if (!connected) return;
    log_send_error("ws_client_t::send_clients_user_limit", impl_->send_text(ws_indented(p2s_clines_user_limit_json(limit))));
}

void ws_client_t::send_chat_list_users()
{
    log_send_error("WSClient::send_chat_message", impl_->send_text(ws_compact(a2s_chat_list_users_json())));
}

void ws_client_t::send_chat_message(const std::string& text)
{
    // The text is sent exactly as given, with no JSON wrapping.
    log_send_error("WSClient::send_chat_message", impl_->send_text(text));
}

void ws_client_t::send_json(const nlohmann::json& message)
{
    impl_->send_text(ws_compact(message));
}

void ws_client_t::send_midi(const uint8_t* bytes, size_t length, double time_seconds)
{
    // The address of the local copy of `time_seconds` is passed, so the time goes into the JSON.
    log_send_error("ws_client_t::send_midi", impl_->send_text(ws_compact(midi_message_to_json(bytes, length, &time_seconds))));
}

void ws_client_t::send_midi_bytes(const uint8_t* bytes, size_t length)
{
    log_send_error("ws_client_t::send_midi", impl_->send_text(ws_compact(midi_bytes_to_json(bytes, length))));
}
