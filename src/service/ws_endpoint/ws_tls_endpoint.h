// A TLS WebSocket client endpoint with its own I/O thread: the part that the
// transmitter's and the receivers' WebSocket clients share. It is the only
// place in the program that includes websocketpp, Boost.Asio and OpenSSL's
// TLS headers, so the clients compile in seconds.
//
// What it does for its owner:
// - one websocketpp client endpoint on an io_context of its own, in
//   perpetual mode, run by `start_io_thread` until `stop`;
// - TLS 1.3 with the server's certificate chain verified against the system
//   trust store (or the file named by SSL_CERT_FILE), the host name checked
//   and sent as SNI; when the check fails, the connection's
//   `ws_conn_info_t::tls_failure` says why (the verifier's own reason, where
//   the library alone would only say "TLS handshake failed");
// - connections to a URL with extra upgrade headers, text and binary sends,
//   close, ping, TCP_NODELAY, the native socket (for QoS marking), and
//   timers on the I/O thread;
// - the real-time lane: frames of one thread that must never allocate or
//   wait (the audio thread) go into a preallocated queue
//   (ws_frame_queue_t), which the I/O thread frames and hands to the
//   library in order; the lane counts its bytes until they are written to
//   the socket (for flow control). While frames keep coming, the I/O thread
//   looks at the queue on a short period timer of its own, so the producer
//   wakes nobody: waking a thread costs the waker a system call and, on
//   some machines, far more than the block it sends. Only after a quiet
//   spell does the I/O thread stop looking; the producer's next wake then
//   makes one eventfd write (allocating nothing);
// - batched writes: what the library has queued for a connection when a
//   write begins (a block's frames, say) goes to the socket in one write,
//   its TLS records made straight into one buffer (ws_tls_stream.h);
// - large reads: the socket is read several TLS records at a time and a
//   read hands the library every record at hand (up to 128 KB), so a
//   block's frame of about 100 KB costs one or two reads, not one per
//   record (ws_tls_stream.h);
// - the library's own log lines go to the program log (area websocket,
//   level dbg), without the lines that would print a connection's resource
//   path (it carries session ids) and without control-frame and frame
//   header/payload lines.
//
// Use (a client's .cpp):
//     ws_endpoint_handlers_t h;
//     h.on_open = [this](const ws_hdl_t& hdl) { ... };   // I/O thread
//     ...
//     endpoint_ = std::make_unique<ws_tls_endpoint_t>(std::move(h));
//     ws_hdl_t hdl;
//     if (auto ec = endpoint_->connect(url, headers, hdl)) { ...log ec.message()... }
//     endpoint_->start_io_thread("ws_client");
//     endpoint_->send_text(hdl, text);                   // any thread
//     ...
//     endpoint_->close(hdl, 1000, "bye"); endpoint_->stop(); endpoint_->join_io_thread();
// Keep the handle (`ws_hdl_t`, a weak reference) of the current connection
// yourself, guarded against the I/O thread replacing it. A connection made
// from another thread than the I/O thread can open (and run its handlers)
// before `connect` returns: store its handle in `connect`'s `made`, which
// runs before the connection starts.
//
// Threads: the handlers run on the I/O thread, in the order the library
// calls them: exactly one of on_open / on_fail per connection attempt, and
// on_close after an open connection ends. `connect`, the senders, `close`
// and `state` may be called from any thread (the library locks per
// connection for sending); `state` is kept by the endpoint itself, since
// the library reads its own without a lock. The lane's producer calls are
// for one thread at a time, see below.
// `connection_info` is meant for the handlers. Timers are started and
// cancelled on the I/O thread.
//
// Limits: a message over `ws_max_message_bytes`, or a text message over
// `ws_max_text_message_bytes`, never reaches `on_message`: it is logged
// and the connection is closed as after a protocol error, with 1009 ("A
// message was too large") as its local close code; `on_close` follows.
//
// Failures: returned as std::error_code (the library's categories; a call
// on a handle whose connection is gone gives websocketpp's "bad
// connection"); nothing throws out of the endpoint. A handler that throws is
// caught and logged, and the I/O thread carries on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "service/ws_endpoint/ws_frame_queue.h"

// The largest message the endpoint takes from a peer. The largest the
// service sends is an audio block or a video frame: a block of 24-bit PCM
// at 128 channels and the largest device block (16384 frames) is 6,291,456
// bytes (32-bit float PCM goes one channel per message); a video frame goes
// as the file holds it, with its 6-byte trailer, and the transmitter sends
// none larger than this (`ws_client_t::send_video`). The library checks each
// frame's length in its header, before reading the payload, against what
// the message already holds: a larger message is refused before it is
// buffered.
inline constexpr size_t ws_max_message_bytes = 16 * 1024 * 1024;
// The largest text message (the service's JSON messages stay within a few
// KB; a listener list of a large session within some tens). The library has
// one limit for every kind of message, so a text message is only found too
// long once it is whole (at most `ws_max_message_bytes`), but before anyone
// parses it.
inline constexpr size_t ws_max_text_message_bytes = 1024 * 1024;
// The close code of both refusals (RFC 6455 "message too big").
inline constexpr uint16_t ws_close_message_too_big = 1009;

// One connection: the library's weak handle, empty for none.
using ws_hdl_t = std::weak_ptr<void>;

// Upgrade request headers, sent in order.
using ws_headers_t = std::vector<std::pair<std::string, std::string>>;

enum class ws_state_e { none, connecting, open, closing, closed };

// What became of a connection, read in its handlers.
struct ws_conn_info_t {
    int http_status = 0;             // of the upgrade response; 0 when none came
    std::string http_reason;         // its status text
    int remote_close_code = 0;
    std::string remote_close_reason;
    int local_close_code = 0;
    std::string local_close_reason;
    std::error_code error;           // the connection's error (after a failure)
    std::string tls_failure;         // why the server's certificate was refused; empty otherwise
};

struct ws_endpoint_handlers_t {
    std::function<void(const ws_hdl_t&)> on_open;
    std::function<void(const ws_hdl_t&)> on_close;
    std::function<void(const ws_hdl_t&)> on_fail;
    // Each complete message; `is_text` false for a binary frame.
    std::function<void(const ws_hdl_t&, bool is_text, const std::string& payload)> on_message;
    // Each ping of the server; true answers it with a pong. Unset: pong.
    std::function<bool(const ws_hdl_t&, const std::string& payload)> on_ping;
    // Each pong of the server (the answer to our pings).
    std::function<void(const ws_hdl_t&, const std::string& payload)> on_pong;
};

// How the I/O thread watches the real-time lane: every `poll_period` while
// frames come (or once per block, see `lane_pace`), until none came for
// `quiet_before_parking`; then it waits for a wake.
struct ws_lane_timing_t {
    std::chrono::microseconds poll_period{1000};
    std::chrono::milliseconds quiet_before_parking{200};
};

// A frame buffer of the lane taken by its producer (see `lane_take_frame`).
struct ws_lane_frame_t {
    uint8_t* data = nullptr;  // room for `capacity` bytes
    size_t capacity = 0;
    uint8_t mask[4] = {};     // the payload goes in XORed with this key, from its first byte
    int slot = -1;            // the endpoint's; -1 while none is taken
};

// A one-shot timer on the I/O thread.
class ws_timer_t {
public:
    virtual ~ws_timer_t() = default;
    // The callback will not run (unless it already has). I/O thread.
    virtual void cancel() = 0;
};

class ws_tls_endpoint_t {
public:
    explicit ws_tls_endpoint_t(ws_endpoint_handlers_t handlers);
    // `stop`, then joins the I/O thread if it still runs. Not on the I/O thread.
    ~ws_tls_endpoint_t();
    ws_tls_endpoint_t(const ws_tls_endpoint_t&) = delete;
    ws_tls_endpoint_t& operator=(const ws_tls_endpoint_t&) = delete;

    // Starts the thread that runs the I/O loop (named `name`); until then
    // connections wait in its queue. Once.
    void start_io_thread(const std::string& name);
    // Leaves perpetual mode and stops the loop; queued work never runs.
    // Any thread; idempotent.
    void stop();
    // True once `stop` was called; the I/O thread may still be ending the
    // handler it was in. Any thread.
    bool is_stopped() const;
    // Joins the I/O thread when it was started. Not on the I/O thread.
    void join_io_thread();
    // True on the endpoint's I/O thread.
    bool on_io_thread() const;

    // Starts a connection to `url` (ws:// or wss://; both use TLS) with the
    // extra headers and sets `hdl`. A URL the library cannot use gives its
    // error and leaves `hdl` empty. `made`, when given, is called on the
    // calling thread with the new handle before the connection starts, so
    // that what it stores is in place before any handler of the connection
    // runs; when the start then fails, the error comes back all the same.
    // Any thread.
    std::error_code connect(const std::string& url, const ws_headers_t& headers, ws_hdl_t& hdl,
                            const std::function<void(const ws_hdl_t&)>& made = {});
    std::error_code send_text(const ws_hdl_t& hdl, const std::string& text);
    std::error_code send_binary(const ws_hdl_t& hdl, const void* data, size_t size);
    // A connection still connecting is not closed (websocketpp's "invalid
    // state"); drop or stop it instead. Any thread: from another thread
    // while the loop runs, the close is run on the I/O thread and this waits
    // for its answer (timed_out after 2 s, when the loop was stopped
    // meanwhile); so never call it holding a lock an I/O handler takes.
    std::error_code close(const ws_hdl_t& hdl, uint16_t code, const std::string& reason);
    // `close`, then, for an open connection, off the I/O thread and while
    // the loop has not been stopped, waits
    // until the close handshake has ended (closed) or `limit` has passed.
    // The close frame queues behind the frames being written, which only the
    // I/O thread writes: an owner that stops the loop right after `close`
    // never sends it, and the peer sees a dropped connection (1006), not a
    // close. For owners about to `stop`.
    std::error_code close_and_wait(const ws_hdl_t& hdl, uint16_t code, const std::string& reason,
                                   std::chrono::milliseconds limit);
    std::error_code ping(const ws_hdl_t& hdl, const std::string& payload);
    // What the endpoint last saw of the connection: connecting from
    // `connect`, open from its open handler, closing once `close` was
    // accepted, closed after its close or fail handler; none for an empty
    // handle or one this endpoint did not make. Any thread.
    ws_state_e state(const ws_hdl_t& hdl) const;
    // The upgrade response, close codes, error and TLS failure reason.
    ws_conn_info_t connection_info(const ws_hdl_t& hdl) const;
    // Turns on TCP_NODELAY; false when the connection or socket is gone.
    bool set_tcp_nodelay(const ws_hdl_t& hdl);
    // Bytes the library holds for the connection, not yet written to its
    // socket (the library's own queue, the lane aside); 0 when it is gone.
    // Any thread.
    size_t buffered_amount(const ws_hdl_t& hdl) const;
    // The connection's socket descriptor; -1 when there is none.
    int native_socket(const ws_hdl_t& hdl) const;

    // --- The real-time lane ----------------------------------------------
    // Opens the lane, once, before `start_io_thread`: a queue of `capacity`
    // bytes; `resolve` names on the I/O thread the connection a frame's tag
    // stands for (an empty handle drops the frame); `on_wake` runs on the
    // I/O thread at each wake and each look at the queue, before the frames
    // found are handed on.
    void open_lane(size_t capacity, std::function<ws_hdl_t(uint64_t tag)> resolve, std::function<void()> on_wake,
                   ws_lane_timing_t timing = {});
    // The lane's producer thread (one at a time): room for the whole batch
    // now (false without a lane).
    bool lane_fits(const ws_frame_batch_t& batch) const noexcept;
    // The lane's producer thread: copies one frame into the queue; false
    // (nothing queued) without a lane or without room. Sent at the I/O
    // thread's next look at the queue, or after the next `lane_wake`.
    bool lane_push(uint64_t tag, ws_frame_kind_e kind, const void* data, size_t size) noexcept;
    // Makes sure the I/O thread sends what was pushed and runs `on_wake`
    // soon: nothing to do while it is watching the queue; otherwise one
    // eventfd write (a wake still pending is not repeated). Any thread;
    // allocates nothing and never waits.
    void lane_wake() noexcept;
    // The lane's producer thread: its block lasts `block` (a device
    // period). From then on the I/O thread looks at the lane once per
    // block (within 0.5 to 10 ms) rather than every `poll_period`: a look
    // costs a thread wake of its own, and finds a whole block at once.
    // Allocates nothing, never waits.
    void lane_pace(std::chrono::nanoseconds block) noexcept;
    // Frames coded in place: a binary frame whose size the producer knows
    // before it codes it (a PCM block) is written straight into a buffer
    // the library then sends from, already masked with that buffer's key,
    // so neither the producer nor the I/O thread copies it. The endpoint
    // keeps a few such buffers, made on the I/O thread at its next look
    // once a producer asked for that size (as many as fit the lane's
    // capacity, 2 to 8), each with a fresh masking key after every use.
    //
    // `lane_take_frame`: the lane's producer thread: a free buffer of at
    // least `size` bytes and room in the queue for its record; false
    // without a lane, without room, or while no such buffer is free (the
    // caller then pushes a copy). `lane_push_frame` queues its first
    // `size` bytes in order with `lane_push`'s frames, counted in
    // `lane_pending_bytes` as a copy would be, and lets the frame go (false:
    // not queued, given back; not after a take that found room);
    // `lane_give_back` returns a taken frame unsent. None allocates or
    // waits. A frame whose connection is gone is dropped as a copy would
    // be.
    bool lane_take_frame(size_t size, ws_lane_frame_t& frame) noexcept;
    bool lane_push_frame(uint64_t tag, ws_lane_frame_t& frame, size_t size) noexcept;
    void lane_give_back(ws_lane_frame_t& frame) noexcept;
    // The eventfd writes `lane_wake` made so far (tests, benchmarks). Any
    // thread.
    uint64_t lane_wake_count() const noexcept;
    // Socket writes of frames on the endpoint's connections so far: each
    // write carries every frame the library had queued when it began, in
    // TLS records made straight into one buffer (tests, benchmarks). Any
    // thread.
    uint64_t socket_write_count() const noexcept;
    // Payload bytes pushed on the lane and neither written to a socket nor
    // dropped yet (a frame the library holds counts until it has written
    // it or let it go with its connection). Any thread.
    size_t lane_pending_bytes() const noexcept;

    // Runs `fn` on the I/O thread soon. Any thread.
    void post(std::function<void()> fn);
    // Runs `fn` on the I/O thread after `delay` unless the returned timer
    // is cancelled first (dropping the handle does not cancel it). I/O
    // thread.
    std::shared_ptr<ws_timer_t> start_timer(std::chrono::milliseconds delay, std::function<void()> fn);

private:
    // `close` as the library runs it; on the I/O thread or with no loop.
    std::error_code close_here(const ws_hdl_t& hdl, uint16_t code, const std::string& reason);
    struct impl_t;
    std::unique_ptr<impl_t> impl_;
};
