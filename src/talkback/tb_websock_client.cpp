/*
 * Implements the real talkback transport as a facade over a shared inner part, whose weak pointer
 * is captured by every WebSocket handler, the HTTP/3 sink and the query callback. start records
 * host, port and sink and opens the control connection through the task context; its on_open
 * creates the HTTP/3 client on the context's libuv loop and sends one GET, whose 2xx answer marks
 * the datagram path ready and reports on_open. Library events reach the sink through deliver,
 * which read-locks the sink so reset_sink can wait out calls in progress. Each handler's strong
 * reference passes through hand_off, so the inner part is destroyed away from library callbacks.
 */
#include "talkback/tb_websock_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <uv.h>

#include "foundation/log_excerpt.h"
#include "foundation/logger.h"
#include "foundation/thread_helpers.h"

namespace {

constexpr uint32_t area_udp = lgr_area_talkback | lgr_area_udp;              // 0x14000000
constexpr uint32_t area_ws = lgr_area_talkback | lgr_area_websocket;         // 0x4000004
// How the HTTP/3 client's reason for a refused certificate begins.
constexpr std::string_view certificate_refused = "certificate refused";

}  // namespace

// The status is tested before the libuv code: (0, 404) gives "... refused the voice connection
// (HTTP status 404)". With libuv_err 0 and status 0 no case below matches and the generic text is
// returned.
std::string tb_voice_path_failure_text(int libuv_err, int http_status, const std::string& reason)
{
    if (libuv_err == 0 && http_status >= 200 && http_status <= 299) return std::string();
    if (libuv_err == 0 && http_status != 0)
        return "the talkback server refused the voice connection (HTTP status " + std::to_string(http_status) + ")";
    switch (libuv_err) {
    case UV_ENOTSUP:
        return "the talkback server does not accept HTTP/3 datagrams, which carry the voice";
    case UV_ETIMEDOUT:
        return "the talkback server does not answer over UDP (a firewall may block it)";
    case UV_ECONNREFUSED:
        return "the talkback server's UDP port is closed";
    case UV_ECONNRESET:
        return "the talkback server closed the voice connection";
    case UV_EPROTO:
        // A reason beginning "certificate refused" keeps its tail: "certificate refused: expired"
        // becomes "the talkback server's certificate was refused: expired".
        if (reason.rfind(certificate_refused, 0) == 0)
            return "the talkback server's certificate was refused" + reason.substr(certificate_refused.size());
        return "the secure voice connection to the talkback server failed";
    default:
        break;
    }
    // libuv error codes are negative, so this accepts the codes from UV_EAI_PROTOCOL up to
    // UV_EAI_ADDRFAMILY.
    if (libuv_err <= UV_EAI_ADDRFAMILY && libuv_err >= UV_EAI_PROTOCOL)
        return "the talkback server's name cannot be resolved";
    return "the voice connection to the talkback server failed";
}

struct tb_websocket_client_impl_t;

// The HTTP/3 client's sink: forwards to the transport while it lives.
struct tb_h3_client_sink_t final : kf_http3_client_sink_it {
    // Weak, so the sink, which the inner part owns through h3_sink, does not keep the inner part
    // alive.
    std::weak_ptr<tb_websocket_client_impl_t> owner;
    void on_error(int libuv_err, int ngtcp2_err, const char* message) override;
    void on_connection_closed() override;
    void on_datagram(const char* data, size_t size) override;
};

struct tb_websocket_client_impl_t final : std::enable_shared_from_this<tb_websocket_client_impl_t> {
    using strong_t = std::shared_ptr<tb_websocket_client_impl_t>;
    using weak_t = std::weak_ptr<tb_websocket_client_impl_t>;

    // Declared first: released last, after the HTTP/3 client and the
    // connection are gone.
    std::shared_ptr<tb_task_thread_cx_t> task_cx;
    // When set, the final release of the inner part is passed here instead of to a detached
    // thread.
    std::function<void(std::function<void()>)> release_elsewhere;
    kf_http3_client_factory_t make_h3;

    // h3_port is stored as decimal text because it is only used to build h3_url.
    std::string host, resource, h3_port;  // set by start, then read only
    ws_hdl_t con_hdl;
    mutable std::mutex con_mutex;  // guards con_hdl

    // The sink outlives the client: declared before it, and shared with a
    // release done elsewhere.
    std::shared_ptr<tb_h3_client_sink_t> h3_sink = std::make_shared<tb_h3_client_sink_t>();
    std::shared_ptr<kf_http3_client_t> h3_client;
    // Shared, so audio-thread callers of h3() only copy the pointer, and only a swap or the
    // destructor takes it exclusively.
    mutable std::shared_mutex h3_client_lock;

    std::weak_ptr<tb_websocket_client_sink_it> sink;
    std::shared_mutex sink_lock;
    // Threads currently inside deliver, letting reset_sink tell a call from inside a sink callback
    // from one outside.
    std::unordered_set<std::thread::id> callback_threads;
    std::mutex callback_threads_mutex;

    // is_connected needs both control_open (set on WebSocket open, cleared on fail or close) and
    // datagrams_ready (set on a 2xx query, cleared when HTTP/3 closes). failed is set on a control
    // failure or connect error and cleared by start. closing makes TB_HANDLER_SELF return early.
    std::atomic<bool> control_open{false};
    std::atomic<bool> datagrams_ready{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> closing{false};

    ~tb_websocket_client_impl_t();

    ws_hdl_t handle() const
    {
        std::lock_guard<std::mutex> l(con_mutex);
        return con_hdl;
    }
    std::shared_ptr<kf_http3_client_t> h3() const
    {
        std::shared_lock<std::shared_mutex> l(h3_client_lock);
        return h3_client;
    }
    std::string url() const { return host.empty() && resource.empty() ? std::string() : "wss://" + host + resource; }
    std::string h3_url() const { return "https://" + host + ":" + h3_port + resource; }

    template <class F>
    void deliver(F&& call);
    void reset_sink();
    // A handler's strong reference: when it is the last one, the transport
    // is destroyed elsewhere, never inside a library callback.
    void hand_off(strong_t&& self);

    void on_ws_open();
    void on_ws_fail();
    void on_ws_close();
    void on_ws_message(bool is_text, const std::string& payload);
    void on_query_done(const kf_http3_query_result_t& result);
};

// Locks the weak pointer for one handler; nothing when gone or closing.
#define TB_HANDLER_SELF(w)                              \
    auto self = (w).lock();                             \
    if (!self || self->closing.load()) return;          \
    struct hand_off_t {                                 \
        tb_websocket_client_impl_t::strong_t& s;        \
        ~hand_off_t() { s->hand_off(std::move(s)); }    \
    } hand_off_guard{self}

// The shared lock is held for the whole call, so a reset_sink on another thread, which locks
// exclusively, waits until the sink call ends; the thread id is recorded first so a reset from
// inside call can see it is re-entrant.
template <class F>
void tb_websocket_client_impl_t::deliver(F&& call)
{
    std::shared_lock<std::shared_mutex> l(sink_lock);
    const auto me = std::this_thread::get_id();
    std::shared_ptr<tb_websocket_client_sink_it> s;
    {
        // The sink is read and written under this mutex: a reset from
        // inside a callback holds only it.
        std::lock_guard<std::mutex> m(callback_threads_mutex);
        callback_threads.insert(me);
        s = sink.lock();
    }
    if (s) call(*s);
    // Dropped while this thread is still marked inside, so a sink destructor running here that
    // calls reset_sink takes the re-entrant path and does not wait on the shared lock this thread
    // holds.
    s.reset();
    std::lock_guard<std::mutex> m(callback_threads_mutex);
    callback_threads.erase(me);
}

void tb_websocket_client_impl_t::reset_sink()
{
    // From inside a sink call only callback_threads_mutex is taken; from elsewhere the exclusive
    // sink_lock waits for every deliver under way before the pointer is cleared.
    bool inside;
    {
        std::lock_guard<std::mutex> m(callback_threads_mutex);
        inside = callback_threads.count(std::this_thread::get_id()) != 0;
    }
    if (inside) {
        // Waiting for the exclusive lock here would wait for this very call.
        std::lock_guard<std::mutex> m(callback_threads_mutex);
        sink.reset();
        return;
    }
    std::unique_lock<std::shared_mutex> l(sink_lock);
    std::lock_guard<std::mutex> m(callback_threads_mutex);
    sink.reset();
}

void tb_websocket_client_impl_t::hand_off(strong_t&& self)
{
    strong_t mine = std::move(self);
    // A count of 1 means this handler held the last strong reference; otherwise the reference just
    // drops here.
    if (mine.use_count() != 1) return;
    if (release_elsewhere) {
        release_elsewhere([doomed = std::move(mine)]() mutable { doomed.reset(); });
        return;
    }
    // Without release_elsewhere the destructor runs on a detached thread of its own.
    shared::run_detached([doomed = std::move(mine)]() mutable { doomed.reset(); });
}

tb_websocket_client_impl_t::~tb_websocket_client_impl_t()
{
    closing.store(true);
    ws_hdl_t hdl = handle();
    // An expired handle means the endpoint has no connection left to close.
    if (task_cx && !hdl.expired()) {
        const ws_state_e st = task_cx->endpoint().state(hdl);
        // 1001 is the WebSocket "going away" close code, sent only to a connection still open or
        // connecting.
        if (st == ws_state_e::open || st == ws_state_e::connecting)
            (void)task_cx->endpoint().close(hdl, 1001, "tb client disconnects");
    }
    std::shared_ptr<kf_http3_client_t> client;
    {
        // Moved out under the exclusive lock: a concurrent h3() gets either the old pointer, which
        // keeps the client alive, or null.
        std::unique_lock<std::shared_mutex> l(h3_client_lock);
        client = std::move(h3_client);
    }
    // The client's destructor ends the HTTP/3 connection; it must not run
    // inside the client's own callbacks, and the context's last reference
    // must not go on one of its own threads. Two threads may drop their
    // handler references at once, each seeing the other's: then the last
    // one lands here, and what must not stay is sent on.
    if (task_cx && (task_cx->on_asio_thread() || task_cx->uv().on_loop_thread())) {
        // The sink travels with the client because the client was given its raw pointer; the
        // client is reset first, then the sink, then the context.
        auto rest = [client = std::move(client), s = std::move(h3_sink), cx = std::move(task_cx)]() mutable {
            client.reset();
            s.reset();
            cx.reset();
        };
        if (release_elsewhere)
            release_elsewhere(std::move(rest));
        else
            shared::run_detached(std::move(rest));
        return;
    }
    // Off the context's threads the client dies here; h3_sink, declared before h3_client, and
    // task_cx, declared first, are destroyed after it.
    client.reset();
}

void tb_websocket_client_impl_t::on_ws_open()
{
    ws_hdl_t hdl = handle();
    control_open.store(true);
    task_cx->endpoint().set_tcp_nodelay(hdl);
    const std::string url = h3_url();
    lgr_log(area_udp, lgr_lod_msg,
            "tb_websock_client, on_open wss connection established, initiating http3 connection to: %s", url.c_str());
    kf_http3_client_config_t config;
    config.host = host;
    config.h3_port = h3_port;
    // The client receives a raw pointer to h3_sink, which is why the sink must outlive it.
    auto made = make_h3 ? make_h3(config, h3_sink.get(), &task_cx->uv())
                        : kf_http3_make_client(config, h3_sink.get(), &task_cx->uv());
    std::shared_ptr<kf_http3_client_t> client(std::move(made));
    if (!client) {
        deliver([](tb_websocket_client_sink_it& s) { s.on_error(1, "no http3 client"); });
        return;
    }
    // A previous client is swapped out under the lock and destroyed after the lock is released, so
    // h3() readers never wait on its destructor.
    std::shared_ptr<kf_http3_client_t> old;
    {
        std::unique_lock<std::shared_mutex> l(h3_client_lock);
        old = std::move(h3_client);
        h3_client = client;
    }
    old.reset();
    weak_t w = weak_from_this();
    client->get_query_async([w](kf_http3_query_result_t&& r) {
        // TB_HANDLER_SELF locks w, returns when the inner part is gone or closing, and on scope
        // exit hands the strong reference to hand_off; capturing only w keeps a pending query from
        // keeping the transport alive.
        TB_HANDLER_SELF(w);
        self->on_query_done(r);
    }, url, {});
}

void tb_websocket_client_impl_t::on_query_done(const kf_http3_query_result_t& r)
{
    // The same test that makes tb_voice_path_failure_text return empty.
    if (r.libuv_err == 0 && r.http_status >= 200 && r.http_status <= 299) {
        datagrams_ready.store(true);
        lgr_log(area_udp, lgr_lod_msg,
                "tb_websock_client, on_http3_get_query_done all is done, we can start audio transport over "
                "http3/datagram");
        deliver([](tb_websocket_client_sink_it& s) { s.on_open(); });
        return;
    }
    lgr_log(area_udp, lgr_lod_msg, "tb_websock_client, on_http3_get_query_done failed: libuverr: %d http_status: %d%s%s",
            r.libuv_err, r.http_status, r.reason.empty() ? "" : " reason: ", shared::log_excerpt(r.reason).c_str());
    const std::string text = tb_voice_path_failure_text(r.libuv_err, r.http_status, r.reason);
    // text is captured by reference; deliver runs call before returning.
    deliver([&text](tb_websocket_client_sink_it& s) { s.on_error(1, text); });
}

void tb_websocket_client_impl_t::on_ws_fail()
{
    control_open.store(false);
    const ws_conn_info_t info = task_cx->endpoint().connection_info(handle());
    std::string message = info.http_reason;
    // A TLS refusal wins; otherwise the upgrade's HTTP reason, and only when that is empty, the
    // error code's text.
    if (!info.tls_failure.empty()) {
        message = "certificate refused: " + info.tls_failure;
    } else if (message.empty() && info.error) {
        message = info.error.message();
    }
    lgr_log(area_ws, lgr_lod_err, "tb_websock_client, on_fail - code: %d message: %s\n", info.http_status,
            shared::log_excerpt(message).c_str());
    // Set before deliver, so has_failed is already true when the sink hears on_error.
    failed.store(true);
    deliver([&message](tb_websocket_client_sink_it& s) { s.on_error(1, message); });
}

void tb_websocket_client_impl_t::on_ws_close()
{
    control_open.store(false);
    lgr_log(lgr_area_talkback, lgr_lod_msg, "on_close - connection closed");
    const ws_conn_info_t info = task_cx->endpoint().connection_info(handle());
    // A server close frame passes through as sent, for example code 1000 with its reason.
    int code = info.remote_close_code;
    std::string reason = info.remote_close_reason;
    if (code == 0) {
        // No close frame came from the server.
        code = 1006;
        reason.clear();
    }
    deliver([code, &reason](tb_websocket_client_sink_it& s) { s.on_closed(code, reason); });
}

void tb_websocket_client_impl_t::on_ws_message(bool is_text, const std::string& payload)
{
    // Binary frames and HTTP/3 datagrams both arrive at the sink as on_binary.
    if (is_text)
        deliver([&payload](tb_websocket_client_sink_it& s) { s.on_text(payload); });
    else
        deliver([&payload](tb_websocket_client_sink_it& s) { s.on_binary(payload.data(), payload.size()); });
}

void tb_h3_client_sink_t::on_error(int libuv_err, int ngtcp2_err, const char* message)
{
    TB_HANDLER_SELF(owner);
    lgr_log(lgr_area_talkback, lgr_lod_msg,
            "h3_client_sink_t::on_error - http3 error, libuv err: %d, ngtcp2 err: %d, message: %s", libuv_err,
            ngtcp2_err, message != nullptr ? message : "");
    // Status 0 leaves only the libuv code and message to choose the user's text.
    const std::string text = tb_voice_path_failure_text(libuv_err, 0, message != nullptr ? message : "");
    self->deliver([&text](tb_websocket_client_sink_it& s) { s.on_error(1, text); });
}

void tb_h3_client_sink_t::on_connection_closed()
{
    TB_HANDLER_SELF(owner);
    lgr_log(lgr_area_talkback, lgr_lod_msg, "h3_client_sink_t::on_connection_closed - http3 talkback connection closed");
    // Cleared before the sink hears, so is_connected is already false and send_datagram drops from
    // here on.
    self->datagrams_ready.store(false);
    self->deliver([](tb_websocket_client_sink_it& s) { s.on_closed(0, "http3 connection closed"); });
}

void tb_h3_client_sink_t::on_datagram(const char* data, size_t size)
{
    TB_HANDLER_SELF(owner);
    // data and size are forwarded without a copy.
    self->deliver([data, size](tb_websocket_client_sink_it& s) { s.on_binary(data, size); });
}

// ---------------------------------------------------------------- facade

tb_websocket_client_t::tb_websocket_client_t(tb_transport_options_t options)
{
    // A null options.cx falls back to the process's shared context.
    task_cx_ = options.cx ? std::move(options.cx) : tb_shared_task_thread_cx();
    impl_ = std::make_shared<tb_websocket_client_impl_t>();
    impl_->task_cx = task_cx_;
    impl_->release_elsewhere = std::move(options.release_elsewhere);
    impl_->make_h3 = std::move(options.make_h3);
    // Set before start, so HTTP/3 callbacks can reach the inner part as soon as a client exists.
    impl_->h3_sink->owner = impl_;
}

tb_websocket_client_t::~tb_websocket_client_t()
{
    // The facade's context reference goes first, so when the inner part dies here its own task_cx
    // may be the context's last reference and is dropped after the client.
    task_cx_.reset();
    impl_.reset();
}

void tb_websocket_client_t::start(const std::string& host, const std::string& resource, int h3_port,
                                  std::weak_ptr<tb_websocket_client_sink_it> sink)
{
    auto& e = *impl_;
    lgr_log(lgr_area_talkback, lgr_lod_msg,
            "tb_websocket_client_t::start connect to host: %s, resource: %s, UDP tb_h3_port to connect: %d",
            shared::log_excerpt(host).c_str(), shared::log_excerpt(resource).c_str(), h3_port);
    // Cleared so a failure from an earlier run no longer shows through has_failed.
    e.failed.store(false);
    e.host = host;
    e.resource = resource;
    e.h3_port = std::to_string(h3_port);
    {
        // Written under the exclusive lock, so no deliver reads the weak pointer while it changes.
        std::unique_lock<std::shared_mutex> l(e.sink_lock);
        e.sink = std::move(sink);
    }
    using weak_t = tb_websocket_client_impl_t::weak_t;
    weak_t w = impl_;
    ws_endpoint_handlers_t h;
    h.on_open = [w](const ws_hdl_t&) {
        TB_HANDLER_SELF(w);
        self->on_ws_open();
    };
    h.on_fail = [w](const ws_hdl_t&) {
        TB_HANDLER_SELF(w);
        self->on_ws_fail();
    };
    h.on_close = [w](const ws_hdl_t&) {
        TB_HANDLER_SELF(w);
        self->on_ws_close();
    };
    h.on_message = [w](const ws_hdl_t&, bool is_text, const std::string& payload) {
        TB_HANDLER_SELF(w);
        self->on_ws_message(is_text, payload);
    };
    // Always answers pings with a pong.
    h.on_ping = [](const ws_hdl_t&, const std::string&) { return true; };
    std::error_code ec;
    {
        // Held across connect: a handler reads the handle.
        std::lock_guard<std::mutex> l(e.con_mutex);
        ec = task_cx_->connect(e.url(), {}, std::move(h), e.con_hdl);
    }
    if (ec) {
        const std::string message = ec.message();
        lgr_log(area_ws, lgr_lod_err, "tb_websock_client, start - cannot connect to %s: %s",
                shared::log_excerpt(e.url()).c_str(), message.c_str());
        e.failed.store(true);
        // Reported through the task thread rather than from inside start; TB_HANDLER_SELF drops
        // the report if the transport is gone by then.
        task_cx_->post([w, message] {
            TB_HANDLER_SELF(w);
            self->deliver([&message](tb_websocket_client_sink_it& s) { s.on_error(1, message); });
        });
    }
}

void tb_websocket_client_t::reset_sink() { impl_->reset_sink(); }

bool tb_websocket_client_t::is_connected() const
{
    return impl_->control_open.load() && impl_->datagrams_ready.load();
}

void tb_websocket_client_t::send_text(const std::string& text)
{
    // The endpoint's result is discarded, so a failed send goes unreported.
    if (!impl_->control_open.load()) return;
    (void)task_cx_->endpoint().send_text(impl_->handle(), text);
}

void tb_websocket_client_t::send_datagram(const uint8_t* data, size_t size)
{
    if (!impl_->datagrams_ready.load()) return;
    // h3() copies the pointer under the shared lock; with no client the datagram is dropped.
    if (auto c = impl_->h3()) c->send_datagram(data, size);
}

size_t tb_websocket_client_t::num_of_unsent_bytes() const
{
    // A negative count from the client is clamped to 0; the control connection's buffered bytes
    // are used only while no HTTP/3 client exists.
    if (auto c = impl_->h3()) return size_t(std::max(0, c->num_of_unsent_bytes()));
    return task_cx_->buffered_amount(impl_->handle());
}

std::string tb_websocket_client_t::address() const { return impl_->url(); }

bool tb_websocket_client_t::has_failed() const { return impl_->failed.load(); }

std::string tb_websocket_client_t::h3_url() const { return impl_->h3_url(); }

tb_transport_factory_fn tb_make_websocket_client_factory(tb_transport_options_t options)
{
    // options is copied into each transport, so every transport made shares the same context,
    // release function and client factory.
    return [options]() -> std::shared_ptr<tb_transport_it> { return std::make_shared<tb_websocket_client_t>(options); };
}
