/*
 * Runs one receiver client's connection from discovery to reconnect, feeds its state to the
 * accessors and senders, and maps server message types to their handlers. The constructor wires
 * the endpoint callbacks and starts the first attempt. The coordinator's reply arrives on the GUI
 * thread through a discover block, which shutdown detaches, and the attempt goes on as a task
 * posted to the I/O thread. Open, close and fail events count only for the handle that
 * `connect_to` stored last. An attempt stays busy from `start_connection` until it fails or its
 * connection ends, so reconnect ticks in between start nothing.
 */
#include "service/rx_client/ws_client_recv.h"

#include "foundation/auth_config.h"
#include "foundation/digest.h"
#include "foundation/host_info.h"
#include "foundation/identifiers.h"
#include "foundation/log_excerpt.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "service/midi_json.h"
#include "service/rx_client/session_sync_registry.h"
#include "service/ws_endpoint/ws_tls_endpoint.h"
#include "service/ws_url.h"

#include <cmath>
#include <cstdlib>

namespace {

// The URL as the log may show it: the session and output ids shortened.
std::string url_for_log(const std::string& url)
{
    // The trailing slash is taken off before shortening and put back after, so the shortener never
    // sees an empty last segment: ".../s/o/" is shortened as ".../s/o" and returned with its
    // slash.
    if (!url.empty() && url.back() == '/')
        return ws_url_for_log(url.substr(0, url.size() - 1)) + "/";
    return ws_url_for_log(url);
}

// Cancels a pending wait and forgets the timer. I/O thread.
void cancel_timer(std::shared_ptr<ws_timer_t>& timer)
{
    if (timer)
        timer->cancel();
    // Forgetting the timer as well as cancelling it means a later cancel of an already fired or
    // cancelled timer finds null and does nothing.
    timer.reset();
}

}  // namespace

// Endpoint and attempt state kept out of the header; created in the constructor before anything
// below uses it.
struct ws_client_recv_t::impl_t {
    std::unique_ptr<ws_tls_endpoint_t> endpoint;

    mutable std::mutex connection_mutex;
    // Read by senders on any thread, so every copy is taken under `connection_mutex` and used
    // after the lock is released.
    ws_hdl_t connection;  // the current attempt's connection

    // Two locks: this one guards which block is current, and each block's own mutex guards its
    // `client` pointer against a reply being delivered.
    std::mutex discover_mutex;  // guards discover_block
    std::shared_ptr<discover_block_t> discover_block;

    // I/O thread only.
    std::shared_ptr<ws_timer_t> reconnect_timer;
    std::shared_ptr<ws_timer_t> ping_timer;
    // Counted up by each ping tick and reset to 0 by any ping, pong or `note_peer_alive`; two
    // ticks in a row without a reset close the connection.
    int silent_ping_periods = 0;

    // One attempt at a time: set from the start of a discovery until the
    // attempt has failed or its connection has ended.
    std::atomic<bool> attempt_busy{false};
    // Numbers each discovery, so a reply that carries an older number than this is ignored by
    // `on_discovered`.
    std::atomic<uint64_t> attempt{0};
};

const std::map<std::string, ws_client_recv_t::handler_t>& ws_client_recv_t::handlers()
{
    // A function-local static, built once on the first call; several chat types share `on_chat`,
    // and both video types share `on_video_message`.
    static const std::map<std::string, handler_t> table = {
        {"p2s_audio_format", &ws_client_recv_t::on_audio_format},
        {"s2a_outputs", &ws_client_recv_t::on_outputs},
        {"s2b_limit_connections_reached", &ws_client_recv_t::on_limit_connections},
        {"s2b_requires_password", &ws_client_recv_t::on_requires_password},
        {"s2b_session_verify_result", &ws_client_recv_t::on_verify_result},
        {"s2b_session_name", &ws_client_recv_t::on_session_name},
        {"s2b_latency", &ws_client_recv_t::on_latency},
        {"s2b_mute", &ws_client_recv_t::on_mute},
        {"s2b_sync", &ws_client_recv_t::on_sync},
        {"s2a_chat_alter_user", &ws_client_recv_t::on_chat},
        {"s2a_chat_introduce", &ws_client_recv_t::on_chat},
        {"s2a_chat_new_user", &ws_client_recv_t::on_chat},
        {"s2a_chat_user_disconnected", &ws_client_recv_t::on_chat},
        {"s2a_chat_list_users", &ws_client_recv_t::on_chat},
        {"p2s_transport", nullptr},
        {"s2b_clock_rst_time", &ws_client_recv_t::on_clock_reset},
        {"s2b_clock", &ws_client_recv_t::on_clock},
        {"s2b_measure_latency", &ws_client_recv_t::on_measure_latency},
        {"s2a_disable_remote_recorder", &ws_client_recv_t::on_disable_remote_recorder},
        {"s2b_output_changed", &ws_client_recv_t::on_output_changed},
        {"s2b_midi_output_changed", &ws_client_recv_t::on_midi_output_changed},
        {"s2b_channel_names", &ws_client_recv_t::on_channel_names},
        {"p2s_midi", &ws_client_recv_t::on_midi},
        {"s2b_video_format", &ws_client_recv_t::on_video_message},
        {"s2b_video_was_sought", &ws_client_recv_t::on_video_message},
        {"s2b_network_warning", &ws_client_recv_t::on_network_warning},
    };
    return table;
}

ws_client_recv_t::ws_client_recv_t(uint32_t session_number, const auth_config_it& config,
                                   ws_client_events_recv_t* events, const sess_info_t& info, const options_t& options,
                                   const timing_t& timing, recv_clocks_t clocks)
    : session_number_(session_number),
      config_(config),
      events_(events),
      timing_(timing),
      link_base_(info.server_url),
      server_session_id_(info.sess_id),
      sync_(options.sync),
      can_video_(options.can_video),
      audio_(session_number, events, options.sample_rate, std::move(clocks)),
      output_id_(info.output_id),
      midi_output_id_(info.midi_output_id),
      impl_(std::make_unique<impl_t>())
{
    ws_endpoint_handlers_t h;
    h.on_open = [this](const ws_hdl_t& hdl) { on_open(hdl); };
    h.on_close = [this](const ws_hdl_t& hdl) { on_close(hdl); };
    h.on_fail = [this](const ws_hdl_t& hdl) { on_fail(hdl); };
    h.on_message = [this](const ws_hdl_t& hdl, bool is_text, const std::string& payload) {
        on_message(hdl, is_text, payload);
    };
    // Any ping or pong from the server is a sign of life for the ping timer.
    h.on_ping = [this](const ws_hdl_t&, const std::string&) {
        impl_->silent_ping_periods = 0;
        return true;
    };
    h.on_pong = [this](const ws_hdl_t&, const std::string&) { impl_->silent_ping_periods = 0; };
    // The callbacks capture `this`, so the endpoint must be stopped and its thread joined
    // (shutdown does both) before the client is destroyed.
    impl_->endpoint = std::make_unique<ws_tls_endpoint_t>(std::move(h));
    // Taken only once the endpoint exists: a constructor that throws above
    // never reaches the destructor's release.
    session_sync_registry().acquire();
    start_connection();
    impl_->endpoint->start_io_thread("ws_client_recv");
}

ws_client_recv_t::~ws_client_recv_t()
{
    // Shutdown comes first so no endpoint callback or discovery reply runs while the registry
    // entry for this output is erased and the registry released.
    shutdown();
    std::string output;
    {
        std::shared_lock lock(state_lock_);
        output = output_id_;
    }
    session_sync_registry().erase_output_format({server_session_id_, output});
    session_sync_registry().release();
}

void ws_client_recv_t::shutdown()
{
    ws_hdl_t hdl;
    {
        std::lock_guard lock(impl_->connection_mutex);
        hdl = impl_->connection;
    }
    const ws_state_e state = impl_->endpoint->state(hdl);
    // Only a connection that is connecting or open is closed and waited for, at most
    // `close_handshake_wait`; a second call finds none and goes straight on.
    if (state == ws_state_e::connecting || state == ws_state_e::open)
        impl_->endpoint->close_and_wait(hdl, 1000, "ws_client_recv_t destroyed", close_handshake_wait);
    {
        std::lock_guard lock(impl_->discover_mutex);
        // Nulling `client` under the block's mutex means a reply still under way either finishes
        // before this or finds null and does nothing.
        if (impl_->discover_block) {
            std::lock_guard block(impl_->discover_block->mutex);
            impl_->discover_block->client = nullptr;
        }
        impl_->discover_block.reset();
    }
    impl_->endpoint->stop();
    impl_->endpoint->join_io_thread();
}

// Connection ----------------------------------------------------------------

void ws_client_recv_t::start_connection()
{
    // `exchange` returns the previous value: when an attempt is already busy this call leaves it
    // alone and starts no discovery.
    if (impl_->attempt_busy.exchange(true))
        return;  // the attempt under way goes on
    const uint64_t attempt = ++impl_->attempt;
    auto block = std::make_shared<discover_block_t>();
    block->client = this;
    {
        std::lock_guard lock(impl_->discover_mutex);
        // An older block is detached, so a late reply to the previous discovery cannot reach this
        // client.
        if (impl_->discover_block) {
            std::lock_guard old(impl_->discover_block->mutex);
            impl_->discover_block->client = nullptr;
        }
        impl_->discover_block = block;
    }
    // The reply holds only a weak pointer: once the client has replaced or dropped the block,
    // `lock` fails and the reply is dropped.
    std::weak_ptr<discover_block_t> weak = block;
    coord_recv_t::discover_ws_async(config_, coord_recv_t::standalone_receiver, link_base_, server_session_id_,
                                    [weak, attempt](const con_recv_t& result) {
                                        std::shared_ptr<discover_block_t> b = weak.lock();
                                        if (!b)
                                            return;
                                        ws_client_recv_t* report = nullptr;
                                        {
                                            std::lock_guard lock(b->mutex);
                                            if (b->client && b->client->on_discovered(result, attempt))
                                                report = b->client;
                                        }
                                        // Reported without the block's lock, so a listener
                                        // may drop the client inside the call. This is the
                                        // GUI thread, which alone destroys clients: the
                                        // client lives until the call.
                                        if (report)
                                            report->status_changed();
                                    });
}

bool ws_client_recv_t::on_discovered(const con_recv_t& result, uint64_t attempt)
{
    // GUI thread, the block's mutex held: reports nothing itself.
    if (attempt != impl_->attempt.load())
        return false;
    {
        std::unique_lock lock(state_lock_);
        discovery_ = result;
    }
    // Connecting and the timers belong to the I/O thread, so the rest is posted there. Only a
    // completed, unfailed result connects; otherwise the attempt ends and the reconnect timer
    // retries.
    impl_->endpoint->post([this, result, attempt] {
        if (!result.failed && result.completed) {
            connect_to(result, attempt);
            return;
        }
        attempt_ended();
        start_reconnect_timer();
    });
    // Only a failed result is reported: one that is neither failed nor completed is retried
    // without a report.
    return result.failed;
}

void ws_client_recv_t::connect_to(const con_recv_t& result, uint64_t attempt)
{
    std::string output;
    {
        std::shared_lock lock(state_lock_);
        output = output_id_;
    }
    const std::string url =
        result.proto + "://" + result.host + "/" + result.ws_root + server_session_id_ + "/" + output + "/";
    ws_headers_t headers = {
        {"VT-Plugin-Version", "867"},
        {"VT-Machine-Id", config_.machine_id()},
        {"VT-Pid", std::to_string(shared::current_process_id())},
        {"VT-Login-Tracker", result.tracker},
    };
    // The video header goes out only when the options allow video.
    if (can_video_)
        headers.emplace_back("VT-Can-Video", "1");
    ws_hdl_t hdl;
    if (const std::error_code ec = impl_->endpoint->connect(url, headers, hdl)) {
        // An address that cannot be used is a failed attempt like any other:
        // reported, and retried on the reconnect timer.
        lgr_error(lgr_area_websocket, "Cannot connect to %s: %s", url_for_log(url).c_str(), ec.message().c_str());
        status_.fetch_and(~status_connection_bits);
        attempt_ended();
        start_reconnect_timer();
        status_changed();
        return;
    }
    // Stored on the I/O thread that also runs the open, close and fail callbacks, so the handle is
    // in place before `is_current` can be asked about it.
    std::lock_guard lock(impl_->connection_mutex);
    impl_->connection = hdl;
}

// Clears the busy flag, so the next reconnect tick can begin a new discovery.
void ws_client_recv_t::attempt_ended() { impl_->attempt_busy.store(false); }

void ws_client_recv_t::note_peer_alive() { impl_->silent_ping_periods = 0; }

bool ws_client_recv_t::is_current(const ws_hdl_t& hdl) const
{
    std::lock_guard lock(impl_->connection_mutex);
    // Neither handle ordering before the other means both share one owner; this compares weak
    // handles without locking them, so it also works after the connection has expired.
    return !hdl.owner_before(impl_->connection) && !impl_->connection.owner_before(hdl);
}

void ws_client_recv_t::on_open(const ws_hdl_t& hdl)
{
    if (!is_current(hdl)) {
        // An attempt that is no longer current never feeds the decoder.
        impl_->endpoint->close(hdl, 1000, "superseded connection");
        return;
    }
    if (!impl_->endpoint->set_tcp_nodelay(hdl))
        lgr_debug(lgr_area_websocket, "ws_client_recv_t::on_open - TCP_NODELAY could not be set");
    const ws_conn_info_t info = impl_->endpoint->connection_info(hdl);
    lgr_error(lgr_area_websocket, "ws_client_recv_t::on_open - code: %d message: %s\n", info.http_status,
              shared::log_excerpt(info.http_reason).c_str());
    // Opening clears a connection-limit report left from an earlier attempt.
    status_.fetch_or(status_connected);
    status_.fetch_and(~status_connection_limit);
    impl_->silent_ping_periods = 0;
    send_telemetry();
    std::string output;
    std::string midi_output;
    {
        std::shared_lock lock(state_lock_);
        output = output_id_;
        midi_output = midi_output_id_;
    }
    // A change of MIDI output is sent only when it differs from the audio output.
    if (midi_output != output)
        send_change_midi_output(midi_output);
    status_changed();
    // The attempt stays busy while open; cancelling the reconnect timer stops the ticks, and the
    // ping timer takes over watching the connection.
    cancel_reconnect_timer();
    start_ping_timer();
}

void ws_client_recv_t::on_close(const ws_hdl_t& hdl)
{
    if (!is_current(hdl))
        return;
    const ws_conn_info_t info = impl_->endpoint->connection_info(hdl);
    lgr_debug(lgr_area_websocket, "ws_client_recv_t::on_close - code: %d message: %s\n", info.http_status,
              shared::log_excerpt(info.http_reason).c_str());
    {
        // Status bits and both clock resets are cleared under one exclusive lock, so readers never
        // see a closed connection that still has a clock reset.
        std::unique_lock lock(state_lock_);
        status_.fetch_and(~status_connection_bits);
        audio_clock_reset_ = clock_reset_t{};
        midi_clock_reset_ = clock_reset_t{};
    }
    audio_.drop_decoder();
    {
        std::lock_guard lock(impl_->connection_mutex);
        // Resetting the handle makes every later event from this connection fail `is_current`, and
        // sends go to an empty handle.
        impl_->connection.reset();
    }
    attempt_ended();
    status_changed();
    cancel_ping_timer();
    start_reconnect_timer();
}

void ws_client_recv_t::on_fail(const ws_hdl_t& hdl)
{
    if (!is_current(hdl))
        return;
    const ws_conn_info_t info = impl_->endpoint->connection_info(hdl);
    lgr_error(lgr_area_websocket, "ws_client_recv_t::on_fail - code: %d message: %s%s%s\n", info.http_status,
              shared::log_excerpt(info.http_reason).c_str(), info.tls_failure.empty() ? "" : " tls: ",
              shared::log_excerpt(info.tls_failure).c_str());
    status_.fetch_and(~status_connection_bits);
    {
        std::lock_guard lock(impl_->connection_mutex);
        impl_->connection.reset();
    }
    attempt_ended();
    cancel_ping_timer();
    start_reconnect_timer();
    status_changed();
}

void ws_client_recv_t::start_ping_timer()
{
    // Cancelling first keeps a single ping wait alive even if this is called twice.
    cancel_ping_timer();
    impl_->ping_timer = impl_->endpoint->start_timer(timing_.ping, [this] { on_ping_timer(); });
}

void ws_client_recv_t::cancel_ping_timer() { cancel_timer(impl_->ping_timer); }

void ws_client_recv_t::on_ping_timer()
{
    ws_hdl_t hdl;
    {
        std::lock_guard lock(impl_->connection_mutex);
        hdl = impl_->connection;
    }
    // With an 11 s ping period: a pong resets the count to 0, the next tick raises it to 1 and
    // pings, and if nothing arrives the tick after that reaches 2 and closes.
    if (++impl_->silent_ping_periods >= 2) {
        // Nothing, not even a pong, for two ping periods: the peer is gone.
        lgr_error(lgr_area_websocket, "ws_client_recv_t::on_ping_timer - no answer for two ping periods, closing");
        impl_->endpoint->close(hdl, 1001, "connection does not answer");
        // Not rearmed after a close: `on_close` then starts the reconnect timer.
        impl_->ping_timer.reset();
        return;
    }
    if (const std::error_code ec = impl_->endpoint->ping(hdl, "mew")) {
        lgr_error(lgr_area_websocket | lgr_area_audio,
                  "ws_client_recv_t::on_ping_timer - connection cannot be pinged, closing, ec: code: %d message: %s",
                  ec.value(), ec.message().c_str());
        impl_->endpoint->close(hdl, 1001, "connection cannot be pinged");
        impl_->ping_timer.reset();
        return;
    }
    start_ping_timer();
}

void ws_client_recv_t::start_reconnect_timer()
{
    cancel_reconnect_timer();
    impl_->reconnect_timer = impl_->endpoint->start_timer(timing_.reconnect, [this] { on_reconnect_timer(); });
}

void ws_client_recv_t::cancel_reconnect_timer() { cancel_timer(impl_->reconnect_timer); }

void ws_client_recv_t::on_reconnect_timer()
{
    // `start_connection` does nothing while an attempt is busy; rearming on every tick retries
    // once each reconnect period until `on_open` cancels the timer.
    start_connection();
    start_reconnect_timer();
}

void ws_client_recv_t::status_changed()
{
    // `events_` may be null; then changes go unreported.
    if (events_)
        events_->connection_status_changed(session_number_);
}

// Accessors ------------------------------------------------------------------

std::pair<audio_format_t, bool> ws_client_recv_t::get_audio_format() const
{
    std::shared_lock lock(state_lock_);
    // The flag is the format bit of the status word, read under the same lock as the format.
    return {audio_format_, (status_.load() & status_format) != 0};
}

std::string ws_client_recv_t::get_output_id() const
{
    std::shared_lock lock(state_lock_);
    return output_id_;
}

std::string ws_client_recv_t::get_midi_output_id() const
{
    std::shared_lock lock(state_lock_);
    return midi_output_id_;
}

std::vector<std::shared_ptr<shared::output_t>> ws_client_recv_t::get_outputs() const
{
    std::shared_lock lock(state_lock_);
    std::vector<std::shared_ptr<shared::output_t>> out;
    // `outputs_by_base_` is a map keyed by base channel, so the result comes out ordered by base.
    for (const auto& [base, output] : outputs_by_base_)
        out.push_back(output);
    return out;
}

std::shared_ptr<shared::output_t> ws_client_recv_t::find_output_by_id(const std::string& id) const
{
    std::shared_lock lock(state_lock_);
    const auto it = outputs_by_id_.find(id);
    return it == outputs_by_id_.end() ? nullptr : it->second;
}

std::shared_ptr<shared::output_t> ws_client_recv_t::find_output_by_name(const std::string& name) const
{
    std::shared_lock lock(state_lock_);
    const auto it = outputs_by_name_.find(name);
    return it == outputs_by_name_.end() ? nullptr : it->second;
}

std::string ws_client_recv_t::get_session_name() const
{
    std::shared_lock lock(state_lock_);
    // Empty until the server has announced a name and set the session-name bit.
    return (status_.load() & status_session_name) ? session_name_ : std::string();
}

con_recv_t ws_client_recv_t::get_discover_block() const
{
    std::shared_lock lock(state_lock_);
    return discovery_;
}

std::optional<frame_rate_t> ws_client_recv_t::get_frame_rate() const
{
    std::shared_lock lock(frame_rate_lock_);
    return frame_rate_;
}

// Senders ----------------------------------------------------------------------

bool ws_client_recv_t::send(const nlohmann::json& message, int indent, const char* origin)
{
    ws_hdl_t hdl;
    {
        std::lock_guard lock(impl_->connection_mutex);
        hdl = impl_->connection;
    }
    // The handle is used outside the lock; an empty or closed handle gives an error code. `origin`
    // null means the error is not logged. Indent -1 dumps compact JSON.
    const std::error_code ec = impl_->endpoint->send_text(hdl, message.dump(indent));
    if (ec && origin)
        lgr_error(lgr_area_websocket, "%s - error, code: %d message: %s", origin, ec.value(), ec.message().c_str());
    return !ec;
}

void ws_client_recv_t::send_telemetry()
{
    std::string tracker;
    {
        std::shared_lock lock(state_lock_);
        tracker = discovery_.tracker;
    }
    send({{"message_type", "b2s_telemetry"}, {"login_tracker", tracker}, {"telemetry", shared::make_host_description()}}, -1,
         nullptr);
}

void ws_client_recv_t::send_change_output(const std::string& id)
{
    // Sent only while connected, but the id is stored regardless: `connect_to` reads it into the
    // next connection's URL.
    if (status_.load() & status_connected)
        send({{"message_type", "b2s_change_output"}, {"id", id}}, -1, nullptr);
    std::string previous;
    audio_format_t format;
    {
        std::unique_lock lock(state_lock_);
        // The pending flag is raised only for a real change of output.
        if (id != output_id_)
            output_change_pending_.store(true);
        previous = output_id_;
        output_id_ = id;
        format = audio_format_;
    }
    audio_.restart_preroll();
    session_sync_registry().erase_output_format({server_session_id_, previous});
    // The registry entry moves from the previous output's key to the new one and keeps the current
    // format.
    session_sync_registry().set_output_format({server_session_id_, id}, format);
}

void ws_client_recv_t::send_change_midi_output(const std::string& id)
{
    if (status_.load() & status_connected)
        send({{"message_type", "b2s_change_midi_output"}, {"id", id}}, -1, nullptr);
    // Stored even when not connected; `on_open` sends it if it differs from the audio output.
    std::unique_lock lock(state_lock_);
    midi_output_id_ = id;
}

void ws_client_recv_t::send_session_verify_password(const std::string& password)
{
    // The empty password too is kept as its digest and sent: a session that
    // has a password answers it as wrong, which is what opens the owner's
    // password prompt.
    const std::string digest = shared::session_password_hash(password, server_session_id_);
    {
        std::unique_lock lock(state_lock_);
        password_digest_ = digest;
    }
    if (status_.load() & status_connected)
        send({{"message_type", "b2s_session_verify_password"}, {"enc_pwd", digest}}, -1, nullptr);
}

void ws_client_recv_t::send_chat_message(const std::string& text)
{
    ws_hdl_t hdl;
    {
        std::lock_guard lock(impl_->connection_mutex);
        hdl = impl_->connection;
    }
    // The text goes out as given, with no JSON wrapping.
    if (const std::error_code ec = impl_->endpoint->send_text(hdl, text))
        lgr_error(lgr_area_websocket, "ws_client_rect_t::send_chat_message - error, code: %d message: %s\n", ec.value(),
                  ec.message().c_str());
}

// Audio ------------------------------------------------------------------------

void ws_client_recv_t::set_latency(double seconds)
{
    // Written in negated form so NaN is refused too: 0 and NaN are ignored, 10 is taken, and 10.5
    // is ignored.
    if (!(seconds > 0.0 && seconds <= max_latency_seconds)) {
        lgr_error(lgr_area_websocket | lgr_area_audio, "ws_client_recv_t::set_latency - latency %g s out of range, ignored",
                  seconds);
        return;
    }
    // The owner hears of the latency only when the audio path's `set_latency` returns true.
    if (audio_.set_latency(seconds) && events_)
        events_->latency_changed(session_number_, seconds);
}

void ws_client_recv_t::set_sample_rate(double rate) { audio_.set_sample_rate(rate); }
