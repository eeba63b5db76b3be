// The transmitter's connection to its streaming server.
//
// One TLS WebSocket connection carries the session's control messages as
// JSON text frames both ways and the encoded audio and video packets as
// binary frames to the server. The client connects by itself when it is
// made, reconnects 5 s after a close (while the service accepts the token)
// or after a failure (giving up after three failures in a row), refreshes
// the login token when a ping finds it about to expire, and tells its owner
// about every change through `ws_client_commands`.
//
// Use:
//     auto client = std::make_shared<ws_client_t>(config, &session);
//     client->start_io_thread();
//     client->send_format_info(format, names);   // before any audio
//     client->send_audio(channels, frames);       // each block, audio thread
//     ...
//     client->stop(); client.reset();             // or just drop it
// Always make it with std::make_shared: the token refresh reply holds a
// weak reference to it. The owner (`ws_client_commands`) must outlive it.
//
// Wire order: on every open the client sends "p2s_output", then the audio
// format (when one was given), the video format (when one was given), then
// transport, session name, latency, password (when set), chat approval,
// remote recorder, mute. Audio and video frames go out only once the audio
// format has been announced on the current connection, so a reconnect never
// puts audio ahead of its format.
//
// Threads: the constructor runs on the owner's thread (GUI) and queues the
// first attempt; nothing runs until `start_io_thread`. Every protocol
// handler runs on the client's own I/O thread, beside which one reconnect
// thread and one token thread may run. The senders may be called from any
// thread: the GUI, the I/O thread (from the owner's handlers), the audio
// thread (`send_audio`, `send_clock_text`, `get_encoder_delay`), the MIDI
// input thread (`send_midi`, `send_midi_bytes`) and the video thread
// (`send_video`). `send_audio` and `send_clock_text` neither allocate nor
// wait for the network or the I/O thread: they copy their frames into a
// queue made with the client, which the I/O thread empties into the
// connection in the same order; `send_audio` drops whole blocks once
// that thread's frames waiting to go out, in the queue, the connection or
// the socket, reach the flow limit (see `ws_flow_limit_for`; it follows the
// format and the session latency, which another thread may change while
// blocks flow). Their order against frames of other threads is not
// defined.
//
// Failures: no operation throws. A send on a closed connection fails and is
// logged where the operation says so; nothing is queued except the audio and
// video formats, which are announced again on the next open. Malformed input
// from the server is logged (once per message type a minute) and dropped; a
// message over the endpoint's size limits (ws_tls_endpoint.h) is refused
// unread and its connection closed (1009), then made again as after any
// close.
// The access token and the Authorization header never reach the log; the
// stream URL is logged with its session and output ids shortened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codecs/audio_format.h"
#include "foundation/auth_config.h"
#include "service/http/auth.h"
#include "service/service_records.h"
#include "service/tx_client/ws_client_events.h"

class encoder;

// Asks the login service for a prolonged token and calls `on_done` once
// with the result, later, on the GUI thread.
using ws_prolong_token_fn =
    std::function<void(const std::string& access_token, std::function<void(const token_info_t&)> on_done)>;

// What the owner may change of the client's behaviour; the defaults are the
// program's. Tests shorten the waits and inject the clock.
struct ws_client_options_t {
    // Wait before a reconnect attempt.
    std::chrono::milliseconds reconnect_wait{5000};
    // Wall-clock seconds since 1970: token expiry and the drop-warning
    // interval. Default: the system clock. Called on the I/O and audio
    // threads.
    std::function<int64_t()> now_seconds;
    // Token refresh. Default: the login service's token prolongation.
    ws_prolong_token_fn prolong_token;
    // Encoders with the group form (Opus, AAC) run on a pool of encode workers
    // (codecs/encode_pipeline.h): this many, 0 for as many as cores less
    // one; below 0 they run on the audio thread in `send_audio`. A change
    // of the session latency remakes them (the frames they hold are lost).
    int encode_workers = 0;
    // Tests: runs on an encode worker before it codes a group.
    std::function<void(int group, uint64_t frame)> encode_before_group;
    // Bytes the connection's TCP socket `fd` holds and has not sent yet;
    // they count toward the flow limit. Default: `ws_kernel_unsent_bytes`.
    // Called on the I/O thread at each look at the queue: while blocks flow,
    // once per block.
    std::function<size_t(int fd)> socket_unsent_bytes;
    // Tests: runs on the thread that made a connection attempt, once the
    // endpoint's `connect` returned (the connection is under way on the I/O
    // thread) and before the attempt goes on; a test holds that thread here
    // as a busy machine may.
    std::function<void()> after_connect;
};

// The least flow limit: bytes of the audio thread's frames that may wait
// (queued for the I/O thread, held by the connection and not yet written to
// its socket, or written and not yet sent by the kernel) before `send_audio`
// drops blocks. The kernel's part counts because its send buffer grows to
// megabytes: a link slower than the stream would otherwise fill it for many
// seconds, the audio growing late, before a block is dropped. It is the
// limit of a low-rate stream and before any format.
inline constexpr size_t ws_flow_limit_bytes = 262144;
// How much of the stream may wait at least, in milliseconds; as much as the
// session latency when that is longer. The listeners play one latency
// behind the sender, so a block that waited less than that still plays in
// time once the route takes it again: a network thread held off the CPU
// for less than the latency costs them nothing. A block that waited longer
// would come too late to play anyway. A link that cannot carry the stream
// fills the limit and sheds: at half the stream's rate, within twice the
// limit's time.
inline constexpr int64_t ws_flow_limit_ms = 250;
// The room of the queue from the audio thread to the I/O thread, made with
// the client: the least flow limit, one block of the widest stream at the
// largest device block (128 channels of 4-byte samples, 16384 frames) and
// room for the clock messages. A stream's flow limit never exceeds it; one
// so wide that its limit and a block do not fit together sheds where the
// queue is full.
inline constexpr size_t ws_send_queue_bytes = ws_flow_limit_bytes + 128 * 4 * 16384 + 65536;
// The flow limit of a stream whose frames go out in `wire` (raw PCM at its
// bit depth, 32-bit floats, or a compressed codec at its bitrate per
// channel) in a session of `latency_seconds`: the larger of
// `ws_flow_limit_bytes` and the stream's bytes in the larger of
// `ws_flow_limit_ms` and the latency, at most `ws_send_queue_bytes`. A
// format with no rate, no channels or a rate that is not a number gets
// `ws_flow_limit_bytes`; a latency that is not a positive number counts as
// none. Any thread.
size_t ws_flow_limit_for(const audio_format_t& wire, double latency_seconds = 0.0) noexcept;
// Bytes written to the TCP socket `fd` that the kernel has not sent yet
// (those sent and not yet acknowledged are on their way, not waiting); 0
// when it cannot tell. Any thread; never waits.
size_t ws_kernel_unsent_bytes(int fd) noexcept;
// How long destruction lets an open connection's close handshake run before
// it stops the I/O thread regardless (a service that never answers).
inline constexpr std::chrono::milliseconds ws_close_handshake_wait{1000};

class ws_client_t : public std::enable_shared_from_this<ws_client_t> {
public:
    // Sets up the endpoint and queues the first connection attempt (the
    // login result from `commands->get_con_info()`; no token: one log line
    // and no attempt at all). `config` and `commands` are not owned and must
    // outlive the client. Owner's thread.
    ws_client_t(const auth_config_it& config, ws_client_commands* commands, ws_client_options_t options = {});
    // `shutdown`. Must not run on the client's own I/O, reconnect or token
    // thread: the owner calls `shutdown` on its own thread first, so that a
    // copy a handler holds there is gone before the owner lets go of its own.
    ~ws_client_t();
    // What the destructor does to an open connection, ahead of it: closes it
    // (1000 "ws_client_t destroyed") and waits for the service's answer, at
    // most `ws_close_handshake_wait`; the client then goes on as after a
    // close by the service until it is stopped. For an owner that stops the
    // client before it lets it go. Not on the client's own threads.
    void close_and_wait();
    ws_client_t(const ws_client_t&) = delete;
    ws_client_t& operator=(const ws_client_t&) = delete;

    // Starts the I/O thread; call once, right after construction.
    void start_io_thread();
    // Stops the I/O thread's loop: no handler starts afterwards, though one
    // running then still ends on that thread (`shutdown` waits for it). The
    // owner calls it on a client it is about to drop. Any thread but the
    // client's.
    void stop();
    // Closes the connection (1000 "ws_client_t destroyed"), stops the I/O
    // thread, ends a reconnect wait at once and joins every thread of the
    // client: when it returns no handler runs or holds anything. Later calls
    // do nothing more. Any thread but the client's own; a handler's wait for
    // the calling thread deadlocks it.
    void shutdown();

    // `shutdown` has begun: a handler still running is being waited for.
    std::atomic<bool> shutting_down{false};
    // The connection is open.
    std::atomic<bool> connected{false};
    // The client gave up after three failed attempts in a row; see
    // `error_text()`. Never cleared: the owner makes a new client.
    std::atomic<bool> failed{false};
    // The service accepts the token. While false, a close is not followed
    // by a reconnect.
    std::atomic<bool> authorized{true};
    // Why the client failed; empty until then. Any thread.
    std::string error_text() const;

    // --- Audio and video -------------------------------------------------

    // Encodes one block (one pointer per channel of the announced format,
    // `frames` samples each) and sends one binary frame per packet (or, for
    // a format without an encoder, one frame of raw 32-bit floats per
    // channel). Returns the bytes handed to the connection; 0 while not
    // connected, before the format went out on this connection, when the
    // block was dropped for flow control, or when the encoder produced no
    // packet. A dropped block warns the owner (`show_warning`, on the I/O
    // thread) at most once every 61 s: of the connection when the flow limit
    // or the queue dropped it, of a CPU overload when the encode workers
    // were too far behind (their frame slots hold a session latency of
    // audio, `encode_pipeline_frames_for`); the log line names the cause
    // with the counts of each. Audio thread, the same thread as
    // `send_clock_text`; allocates nothing once the encoder has warmed up,
    // never waits for the network.
    int send_audio(float** channels, int frames);
    // A prepared JSON text (the clock and sync messages) for the current
    // connection, queued in order with the audio frames; it goes out with
    // the next `send_audio` or `send_queued`, so a block wakes the I/O
    // thread once. False (nothing queued) while there is no connection or
    // when the queue is full. Audio thread; allocates nothing, never waits.
    bool send_clock_text(std::string_view text);
    // Has the I/O thread send the texts queued since the last
    // `send_audio`; nothing when there are none. Audio thread; allocates
    // nothing, never waits.
    void send_queued();
    // Stores the format and names, replaces the encoder, sets the flow
    // limit for the stream as it will go out (at the session latency last
    // announced or heard), and announces
    // "p2s_audio_format" with the encoder's effective format (after
    // `audio_format_changed`), or on the next open when not connected.
    // GUI or I/O thread.
    void send_format_info(const audio_format_t& format, const std::vector<channel_name_t>& names);
    // The current flow limit in bytes: `ws_flow_limit_for` the last format
    // given and the session latency last announced (`send_latency`) or heard
    // ("s2p_latency"), whichever came later; `ws_flow_limit_bytes` before
    // any format. Any thread.
    size_t flow_limit_bytes() const noexcept;
    // The current encoder's delay in samples for that block size; 0 without
    // an encoder. Audio thread.
    unsigned get_encoder_delay(unsigned block_size);
    // The encoder for a format; null when none codes it (32-bit float PCM,
    // MP3) or its codec refused the format (logged). Any thread.
    std::shared_ptr<encoder> create_encoder(const audio_format_t& format);
    // Appends "!videk" (key frame) or "!video" to `packet` (the caller's
    // buffer keeps it) and sends it as one binary frame; nothing while not
    // connected or before the audio format went out, nor a packet that
    // would make a message over `ws_max_message_bytes` (ws_tls_endpoint.h;
    // logged once, left untagged). Video thread.
    void send_video(std::vector<uint8_t>& packet, bool key_frame);
    // Stores the video format description and announces it as
    // "p2s_video_format", now or on the next open. GUI or I/O thread.
    void send_video_format(nlohmann::json description);
    // "p2s_video_was_sought" while connected. GUI thread.
    void send_video_was_sought();

    // --- JSON messages ---------------------------------------------------
    // Each sends one text frame. Those marked "connected only" do nothing
    // while not connected; the others try and fail quietly or with a log
    // line. Any thread.

    void send_output(const shared::output_t& output);                         // p2s_output
    void send_transport_state(const transport_state_t& state);                // p2s_transport, connected only
    void send_session_name(const std::string& name);                          // p2s_session_name
    void send_latency(double seconds);                                        // p2s_latency; the flow limit's latency
    void send_session_password(const std::string& enc_pwd);                   // p2s_set_password, connected only
    void send_p2s_chat_req_auth(bool request_authorization, bool user_initiated);  // connected only
    void send_p2s_disable_remote_recorder(bool value, bool user_initiated);   // connected only
    void send_p2s_mute(bool is_muted);                                        // connected only
    void send_p2s_channel_names(const std::vector<channel_name_t>& names);    // connected only, not for an empty list
    void send_stream_name(const std::string& name);                           // p2s_stream_name
    void send_clients_user_limit(int32_t limit);                              // p2s_clines_user_limit, connected only
    void send_chat_list_users();                                              // a2s_chat_list_users
    // A prepared JSON text, sent unchanged.
    void send_chat_message(const std::string& text);
    // Any object, written compact.
    void send_json(const nlohmann::json& message);
    // "p2s_midi" with the bytes and a time stamp in seconds. MIDI thread.
    void send_midi(const uint8_t* bytes, size_t length, double time_seconds);
    // "p2s_midi" with the bytes only. MIDI thread.
    void send_midi_bytes(const uint8_t* bytes, size_t length);

private:
    struct impl_t;
    friend struct impl_t;
    // The fuzz target hands frames to the message handlers as the I/O
    // thread does, without a connection; defined only there.
    friend struct ws_client_frame_feed_t;
    std::unique_ptr<impl_t> impl_;
};
