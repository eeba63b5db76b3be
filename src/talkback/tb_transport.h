// What a talkback endpoint needs from the world around it, as small
// interfaces, so that the endpoint can be driven by fakes in tests:
//
// - `tb_websocket_client_sink_it`: how a transport reports to its endpoint.
// - `tb_transport_it`: one transport (a control WebSocket plus the datagram
//   path for the voice).
// - `tb_task_clock_it`: the task thread the endpoint's work runs on, its
//   timers, a wake-up the audio threads may raise, and the wall clock.
// - `tb_discover_fn`: asks the coordinator which server carries a session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/time_utils.h"
#include "service/http/coord_recv.h"

// Calls a transport makes on its endpoint. `on_open`, `on_error` and
// `on_closed` may come from either of the transport's threads; `on_text` and
// `on_binary` from any thread. None of them may throw.
class tb_websocket_client_sink_it {
public:
    virtual ~tb_websocket_client_sink_it() = default;
    virtual void on_error(int /*code*/, const std::string& /*message*/) {}
    virtual void on_open() {}
    virtual void on_binary(const char* /*data*/, size_t /*size*/) {}
    virtual void on_text(const std::string& /*text*/) {}
    virtual void on_closed(int /*code*/, const std::string& /*reason*/) {}
};

// One transport. Every operation from any thread; `send_datagram` and
// `num_of_unsent_bytes` from an audio thread too, so they must neither block
// on the network nor wait on a long-held lock. Sends while not connected are
// dropped.
class tb_transport_it {
public:
    virtual ~tb_transport_it() = default;
    // Opens the control connection "wss://<host><resource>" and the datagram
    // path to <host>:<h3_port>; reports to `sink` while it lives and until
    // `reset_sink`.
    virtual void start(const std::string& host, const std::string& resource, int h3_port,
                       std::weak_ptr<tb_websocket_client_sink_it> sink) = 0;
    // No callback reaches the sink after this returns.
    virtual void reset_sink() = 0;
    // Control connection open and datagram path ready.
    virtual bool is_connected() const = 0;
    virtual void send_text(const std::string& text) = 0;
    virtual void send_datagram(const uint8_t* data, size_t size) = 0;
    // Bytes handed to the transport and not written yet.
    virtual size_t num_of_unsent_bytes() const = 0;
    // "wss://" + host + resource; empty before `start`.
    virtual std::string address() const = 0;
};

using tb_transport_factory_fn = std::function<std::shared_ptr<tb_transport_it>()>;

// A one-shot timer of the task thread. Used on the task thread only.
class tb_timer_it {
public:
    virtual ~tb_timer_it() = default;
    // Runs `fn` on the task thread after `delay`, replacing (and so
    // cancelling) a wait still pending.
    virtual void start(std::chrono::microseconds delay, std::function<void()> fn) = 0;
    // The pending `fn`, if any, will not run.
    virtual void cancel() = 0;
};

// A wake-up that any thread may raise without allocating or blocking (an
// audio thread included); its function then runs on the task thread.
// Raises before the function runs coalesce.
class tb_signal_it {
public:
    virtual ~tb_signal_it() = default;
    virtual void raise() noexcept = 0;
};

class tb_task_clock_it {
public:
    virtual ~tb_task_clock_it() = default;
    // Any thread: runs `fn` on the task thread soon, in order of posting.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_task_thread() const = 0;
    // Any thread. The timer must be released before the clock.
    virtual std::shared_ptr<tb_timer_it> make_timer() = 0;
    // Any thread but an audio thread (it allocates).
    virtual std::shared_ptr<tb_signal_it> make_signal(std::function<void()> fn) = 0;
    // Any thread, audio threads included: the wall clock.
    virtual shared::time_pair_t now() const noexcept = 0;
};

// Asks the coordinator at `coord_url` where session `sess_id` is carried;
// `done` runs once with the result, on any thread.
using tb_discover_fn = std::function<void(const std::string& coord_url, const std::string& sess_id,
                                          std::function<void(const con_recv_t&)> done)>;

// What an endpoint is built with.
struct tb_encoder_env_t {
    std::shared_ptr<tb_task_clock_it> clock;
    tb_transport_factory_fn make_transport;
    tb_discover_fn discover;
};
