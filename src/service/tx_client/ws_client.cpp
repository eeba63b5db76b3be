// ws_client_t: construction, connection attempts, the open, close, fail and
// ping handlers, the reconnect and token-refresh threads, stop and
// destruction.
#include "service/tx_client/ws_client_impl.h"

#include <chrono>

#include "foundation/identifiers.h"
#include "foundation/log_excerpt.h"
#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "foundation/time_utils.h"
#include "service/tx_client/ws_tx_messages.h"
#include "service/ws_url.h"

namespace {

// Failures in a row that on_fail still answers with a reconnect. The first and second failures
// each start one. The third records the error text and sets `failed`. Only on_open puts the count
// back to zero.
constexpr int max_failures = 3;
// A ping starts a token refresh once the login token expires within this many seconds. With the
// expiry 100 s away, 100 < 120 starts one; with it 300 s away, nothing starts.
constexpr int64_t token_refresh_margin_seconds = 120;
// Sent as the VT-Plugin-Version header on each connection attempt.
constexpr const char* plugin_version = "867";

}  // namespace

// Keeps the config by reference and the commands pointer without owning it. The owner's
// constructor makes the endpoint afterwards, because the endpoint's handlers need this object's
// address.
ws_client_t::impl_t::impl_t(ws_client_t& o, const auth_config_it& cfg, ws_client_commands* cmds,
                            ws_client_options_t opts)
    : owner(o), config(cfg), commands(cmds), options(std::move(opts))
{
}

int64_t ws_client_t::impl_t::now_seconds() const
{
    // The injected clock wins when it is set. Otherwise microseconds are divided down and
    // truncated, so 2500000 µs gives 2 s.
    return options.now_seconds ? options.now_seconds() : shared::unix_time_us() / 1000000;
}

ws_hdl_t ws_client_t::impl_t::current_hdl() const
{
    // Copies the handle under the mutex, because the I/O thread and the reconnect thread replace
    // it while senders read it.
    std::lock_guard lock(hdl_mutex);
    return hdl;
}

std::error_code ws_client_t::impl_t::send_text(const std::string& text)
{
    // Targets whatever connection is current at the moment of the call. The endpoint's error code
    // is returned unchanged.
    return endpoint->send_text(current_hdl(), text);
}

// The caller holds hdl_mutex. Each live handle gets a fresh nonzero tag from the counter, and an
// expired (empty) handle gets 0. A tag taken for an old connection therefore never matches a later
// one.
void ws_client_t::impl_t::set_hdl_locked(const ws_hdl_t& h)
{
    hdl = h;
    hdl_tag.store(h.expired() ? 0 : ++last_tag, std::memory_order_release);
}

// Draws from the same counter as the main handle, so the two live tags differ.
void ws_client_t::impl_t::set_format_hdl_locked(const ws_hdl_t& h)
{
    format_hdl = h;
    format_tag.store(h.expired() ? 0 : ++last_tag, std::memory_order_release);
}

// The send lane's way back from a tag to a handle. A tag of 0, or of a connection since replaced,
// yields an empty handle, so it never resolves to a newer connection.
ws_hdl_t ws_client_t::impl_t::resolve_tag(uint64_t tag) const
{
    std::lock_guard lock(hdl_mutex);
    if (tag == 0) return {};
    // Relaxed loads are enough here, because every writer also holds hdl_mutex.
    if (tag == hdl_tag.load(std::memory_order_relaxed)) return hdl;
    if (tag == format_tag.load(std::memory_order_relaxed)) return format_hdl;
    return {};
}

ws_client_t::ws_client_t(const auth_config_it& config, ws_client_commands* commands, ws_client_options_t options)
    : impl_(std::make_unique<impl_t>(*this, config, commands, std::move(options)))
{
    // The handlers capture the raw impl pointer. They are moved into the endpoint, which impl
    // owns.
    impl_t* self = impl_.get();
    ws_endpoint_handlers_t handlers;
    handlers.on_open = [self](const ws_hdl_t& h) { self->on_open(h); };
    handlers.on_close = [self](const ws_hdl_t& h) { self->on_close(h); };
    handlers.on_fail = [self](const ws_hdl_t& h) { self->on_fail(h); };
    handlers.on_message = [self](const ws_hdl_t& h, bool is_text, const std::string& payload) {
        self->on_message(h, is_text, payload);
    };
    handlers.on_ping = [self](const ws_hdl_t& h, const std::string&) { return self->on_ping(h); };
    impl_->endpoint = std::make_unique<ws_tls_endpoint_t>(std::move(handlers));
    // The lane's queue is made at ws_send_queue_bytes. Queued tags go back to handles through
    // resolve_tag. The second callback checks the socket and gives the drop warnings.
    impl_->endpoint->open_lane(
        ws_send_queue_bytes, [self](uint64_t tag) { return self->resolve_tag(tag); },
        [self] {
            self->look_at_socket();
            self->give_drop_warnings();
        });
    // Made after the endpoint exists, since the attempt calls into it.
    impl_->start_connection();
}

ws_client_t::~ws_client_t()
{
    shutdown();
}

void ws_client_t::shutdown()
{
    // Set first, so handlers still running can see that shutdown has begun.
    shutting_down = true;
    // A client stopped earlier (a retired one) may have left its I/O thread
    // ending the handler it was in, a failed connect's teardown perhaps,
    // which writes the connection's state. On a stopped loop the close below
    // runs on this thread and reads that state, so that thread ends first.
    if (impl_->endpoint->is_stopped()) impl_->endpoint->join_io_thread();
    // The order matters. The open connection is closed first, then the loop is stopped, then the
    // reconnect wait is woken, so a waiting reconnect thread returns instead of connecting.
    close_and_wait();
    stop();
    {
        std::lock_guard lock(impl_->reconnect_mutex);
        // Set under reconnect_mutex so the waiting predicate cannot miss it between its check and
        // its sleep.
        impl_->reconnect_wake = true;
    }
    impl_->reconnect_cv.notify_one();
    // The I/O thread may start a reconnect thread until it has ended (a
    // failure handler can be running while `stop` takes effect), so the
    // reconnect thread is joined after it; woken as above, it returns
    // without connecting.
    impl_->endpoint->join_io_thread();
    // Skips a thread joining itself, which std::thread refuses with an exception.
    const std::thread::id self = std::this_thread::get_id();
    if (impl_->reconnect_thread.joinable() && impl_->reconnect_thread.get_id() != self) impl_->reconnect_thread.join();
    if (impl_->token_thread.joinable() && impl_->token_thread.get_id() != self) impl_->token_thread.join();
}

void ws_client_t::close_and_wait()
{
    const ws_hdl_t h = impl_->current_hdl();
    // Only a connecting or open connection is closed, with code 1000. Any other state is left
    // alone.
    const ws_state_e state = impl_->endpoint->state(h);
    if (state == ws_state_e::connecting || state == ws_state_e::open)
        impl_->endpoint->close_and_wait(h, 1000, "ws_client_t destroyed", ws_close_handshake_wait);
}

void ws_client_t::start_io_thread()
{
    impl_->endpoint->start_io_thread("ws_client");
}

void ws_client_t::stop()
{
    impl_->endpoint->stop();
}

std::string ws_client_t::error_text() const
{
    std::lock_guard lock(impl_->error_mutex);
    return impl_->error_text;
}

void ws_client_t::impl_t::set_error(const std::error_code& ec, const char* pattern)
{
    // Writes only a log line. The pattern is logged as text and is not formatted with anything.
    lgr_error(lgr_area_websocket, "ws_client_t::set_error: %d, format: %s\n", ec.value(), pattern);
}

void ws_client_t::impl_t::start_connection()
{
    const con_info_t info = commands->get_con_info();
    // With no token there is no attempt: the handle stays as it was and nothing schedules a retry.
    if (info.access_token.empty()) {
        lgr_error(lgr_area_websocket, "ws_client_t::start_connection - no access_token - no connection!\n");
        return;
    }
    const shared::output_t output = commands->get_output();
    const std::string session_id = commands->get_session_id();
    const std::string url = info.proto + "://" + info.host + "/" + info.ws_root + session_id + "/" + output.id;

    const ws_headers_t headers = {
        {"Authorization", "Bearer " + info.access_token},
        {"VT-Plugin-Version", plugin_version},
        {"VT-Machine-Id", config.machine_id()},
        {"VT-Pid", std::to_string(shared::current_process_id())},
        {"VT-Can-Video", "1"},
    };
    // The new connection is the current one before it starts: a reconnect
    // is made on the reconnect thread, and its open (which sends the format
    // and the session's state on the current connection) can run on the I/O
    // thread before `connect` returns here.
    ws_hdl_t new_hdl;
    // The callback installs the new handle with a fresh tag, replacing the previous one.
    const std::error_code ec = endpoint->connect(url, headers, new_hdl, [this](const ws_hdl_t& h) {
        std::lock_guard lock(hdl_mutex);
        set_hdl_locked(h);
    });
    if (options.after_connect) options.after_connect();
    // On error the handle is emptied again, so senders and resolve_tag see no connection. No
    // reconnect is started from here.
    if (ec) {
        {
            std::lock_guard lock(hdl_mutex);
            set_hdl_locked({});
        }
        set_error(ec, "Cannot connect to %s");
    } else {
        // Forwarded only when connect accepted the attempt, on the calling thread (the
        // constructor's thread or the reconnect thread).
        commands->forward_to_app({{"message_type", "n2a_session_id"}, {"session_id", session_id}});
    }
    lgr_error(lgr_area_websocket, "ws_client_t::start_connection - trying to (re)connect to %s\n",
              ws_url_for_log(url).c_str());
}

void ws_client_t::impl_t::on_open(const ws_hdl_t& h)
{
    endpoint->set_tcp_nodelay(h);
    // The count starts at zero for the new socket, so bytes counted on the old one do not hold
    // back the first blocks.
    socket_unsent.store(0, std::memory_order_relaxed);
    const ws_conn_info_t info = endpoint->connection_info(h);
    lgr_debug(lgr_area_websocket, "ws_client_t::on_open - code: %d message: %s\n", info.http_status,
              shared::log_excerpt(info.http_reason).c_str());
    owner.connected = true;

    send_text(ws_compact(p2s_output_json(commands->get_output())));
    // format_pending was set by on_close. The format is copied under the shared lock, and
    // send_format_info then runs without that lock held.
    if (format_pending) {
        audio_format_t format;
        std::vector<channel_name_t> names;
        bool given = false;
        {
            std::shared_lock lock(encoder_lock);
            format = stored_format;
            names = stored_channel_names;
            given = format_given;
        }
        // A client that never had a format has nothing to announce.
        if (given) owner.send_format_info(format, names);
    }
    if (video_format_pending) {
        nlohmann::json video_format;
        {
            std::lock_guard lock(video_format_mutex);
            // The stored format is moved out and its slot cleared. It is announced on one open
            // only, unless send_video_format stores it again.
            if (stored_video_format.is_object()) video_format = std::move(stored_video_format);
            stored_video_format = nullptr;
        }
        if (video_format.is_object()) owner.send_video_format(std::move(video_format));
    }
    owner.send_transport_state(commands->get_transport_state());
    owner.send_session_name(commands->get_session_name());
    owner.send_latency(commands->get_latency());
    const std::string password = commands->get_session_password();
    if (!password.empty()) owner.send_session_password(password);
    owner.send_p2s_chat_req_auth(commands->get_chat_state().request_authorization, false);
    owner.send_p2s_disable_remote_recorder(commands->get_disable_remote_recorder(), false);
    // Carries the negation: a streaming session sends muted false.
    owner.send_p2s_mute(!commands->is_streaming());

    commands->connection_status_changed();
    // Reset last, so failures are counted from the latest successful open.
    fail_count = 0;
}

void ws_client_t::impl_t::on_close(const ws_hdl_t& h)
{
    const ws_conn_info_t info = endpoint->connection_info(h);
    lgr_debug(lgr_area_websocket,
              "ws_client_t::on_close - remote code: %d remote message: %s local code: %d local message: %s\n",
              info.remote_close_code, shared::log_excerpt(info.remote_close_reason).c_str(), info.local_close_code,
              info.local_close_reason.c_str());
    owner.connected = false;
    // Both flags are set so the next open announces the formats again before any audio goes out.
    format_pending = true;
    video_format_pending = true;
    {
        std::lock_guard lock(hdl_mutex);
        set_hdl_locked({});
        set_format_hdl_locked({});
    }
    // Reconnects only while authorized. A refused token refresh clears the flag before its close,
    // so that close ends the reconnects.
    if (owner.authorized) start_reconnect_thread();
    commands->connection_status_changed();
}

void ws_client_t::impl_t::on_fail(const ws_hdl_t& h)
{
    const ws_conn_info_t info = endpoint->connection_info(h);
    if (!info.tls_failure.empty()) {
        lgr_error(lgr_area_websocket, "ws_client_t::on_fail - TLS: %s\n",
                  shared::log_excerpt(info.tls_failure).c_str());
    }
    owner.connected = false;
    {
        std::lock_guard lock(hdl_mutex);
        set_hdl_locked({});
        set_format_hdl_locked({});
    }
    ++fail_count;
    // The give-up branch starts no reconnect, and the count only falls back to zero on an open.
    // The client therefore stays down from here on.
    if (fail_count < max_failures) {
        start_reconnect_thread();
    } else {
        const std::string http_code = std::to_string(info.http_status);
        lgr_error(lgr_area_websocket,
                  "ws_client_t::on_fail - remote_close_code: %d remote_close_reason: %s local_close_code: %d "
                  "local_close_reason: %s http code: %s https message: %s\n",
                  info.remote_close_code, shared::log_excerpt(info.remote_close_reason).c_str(), info.local_close_code,
                  info.local_close_reason.c_str(), http_code.c_str(), shared::log_excerpt(info.http_reason).c_str());
        std::string text;
        // Prefers the HTTP reason, then the service's close reason, then the local one. With all
        // three empty it lists the codes, e.g. "...codes are: 403, 0, 0".
        if (!info.http_reason.empty()) {
            text = info.http_reason;
        } else if (!info.remote_close_reason.empty()) {
            text = info.remote_close_reason;
        } else if (!info.local_close_reason.empty()) {
            text = info.local_close_reason;
        } else {
            text = "unknown, something bad happened; codes are: " + http_code + ", " +
                   std::to_string(info.remote_close_code) + ", " + std::to_string(info.local_close_code);
        }
        {
            std::lock_guard lock(error_mutex);
            error_text = std::move(text);
        }
        // Set after error_text is stored, so an owner that sees `failed` then reads the text.
        owner.failed = true;
    }
    commands->connection_status_changed();
}

void ws_client_t::impl_t::start_reconnect_thread()
{
    // A joinable std::thread must be joined before it is replaced, or the assignment terminates
    // the program. This waits for the previous attempt to end.
    if (reconnect_thread.joinable()) reconnect_thread.join();
    reconnect_thread = std::thread([this] {
        shared::set_thread_name("ws_reconnect");
        std::unique_lock lock(reconnect_mutex);
        // A true predicate means shutdown woke the wait, and the thread returns without
        // connecting. A timeout with the flag still false goes on to connect.
        if (reconnect_cv.wait_for(lock, options.reconnect_wait, [this] { return reconnect_wake; })) return;
        lock.unlock();
        start_connection();
    });
}

bool ws_client_t::impl_t::on_ping(const ws_hdl_t&)
{
    con_info_t info = commands->get_con_info();
    // The exchange clears the done flag, and the finished thread is joined on the I/O thread, so a
    // later ping can start a new refresh.
    if (token_thread_done.exchange(false) && token_thread.joinable()) token_thread.join();
    // Refreshes only when the login was granted, expiry is within the margin and no refresh is
    // running. The thread gets the token read at this ping.
    if (info.code == access_granged && info.local_token_expires_at - now_seconds() < token_refresh_margin_seconds &&
        !token_thread.joinable()) {
        token_thread = std::thread([this, info = std::move(info)]() mutable { token_update_thread(std::move(info)); });
    }
    // Always answers true to the endpoint.
    return true;
}

void ws_client_t::impl_t::token_update_thread(con_info_t info)
{
    shared::set_thread_name("ws_token");
    // weak_from_this needs the client to be owned by a shared_ptr. The reply may come later on
    // another thread; once the client is gone, lock() yields null and the reply is ignored.
    std::weak_ptr<ws_client_t> weak = owner.weak_from_this();
    auto on_token_reply = [weak](const token_info_t& reply) {
        std::shared_ptr<ws_client_t> client = weak.lock();
        if (!client) return;
        impl_t& self = *client->impl_;
        if (reply.code == access_granged) {
            self.commands->token_prolonged(reply);
            return;
        }
        // Cleared before the close, so on_close sees false and schedules no reconnect.
        client->authorized = false;
        self.endpoint->close(self.current_hdl(), 1000, "no auth, closing");
        lgr_error(lgr_area_websocket,
                  "ws_client_t::token_update_thread - closing connection to server because token is invalid\n");
    };
    if (options.prolong_token) {
        options.prolong_token(info.access_token, on_token_reply);
    } else {
        auth_t::prolong_token_async(config, info.access_token, on_token_reply);
    }
    // Set once the prolong call returns, not when the reply arrives. The next ping then joins the
    // thread.
    token_thread_done = true;
}
