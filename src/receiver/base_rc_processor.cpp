/*
 * Runs the receiving side: one record per joined session, each with at most one client, kept in a
 * map under a shared mutex, plus the user's identity, a recent-session list saved to a settings
 * file, a time-code generator and a session reporter. Client threads report through the event
 * callbacks below, which update records and forward to listeners. The audio thread pulls each
 * session's audio between audio_block_begin and audio_block_end, using a snapshot of the records.
 * A GUI timer drives gui_tick, which turns pending time codes and audio-flow flags into listener
 * events and frees retired records and clients once nothing else holds them. start_up must run
 * before ticks and settings writes, and shutdown stops clients before anything they call into.
 */
#include "receiver/base_rc_processor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "foundation/config.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"
#include "service/http/http_request.h"
#include "service/http/session_link.h"

namespace {

// Namespace-wide, so every processor in the process draws from one sequence; fetch_add plus one in
// add_session makes the first id first_session_id.
std::atomic<int32_t> session_counter{base_rc_processor_t::first_session_id - 1};

// The processor whose block records this (audio) thread holds.
thread_local const base_rc_processor_t* block_owner = nullptr;

constexpr uint32_t status_streaming = ws_client_recv_t::status_streaming;

// All bits of status_streaming must be set, not just one of them.
bool streaming_bits(uint32_t status) { return (status & status_streaming) == status_streaming; }

// Approved by the transmitter, or never asked to wait for approval.
bool authorized(const rc_sess_info_t& record) {
    // A record whose for_authorization is false but was never seen in an alter-user message counts
    // as authorized only through auth_status.
    return (!record.for_authorization.load() && record.for_authorization_seen.load()) || record.auth_status.load();
}

// Both bits must be set: a required password that is not known to be wrong does not count as
// refused.
bool password_refused(uint32_t status) {
    return (status & ws_client_recv_t::status_password_required) != 0 &&
           (status & ws_client_recv_t::status_wrong_password) != 0;
}

// `rc_session_plays` of the session's status, from the record and its client.
bool plays(const rc_sess_info_t& record, const ws_client_recv_t& client) {
    // One status read feeds both bit tests, so they agree with each other.
    const uint32_t status = client.get_status();
    return rc_session_plays(streaming_bits(status), password_refused(status), authorized(record), client.is_muted());
}

// `rc_session_waits_for_approval` of the session's status, likewise.
bool waits_for_approval(const rc_sess_info_t& record, const ws_client_recv_t& client) {
    const uint32_t status = client.get_status();
    return rc_session_waits_for_approval((status & ws_client_recv_t::status_connected) != 0, password_refused(status),
                                         authorized(record));
}

// "host[:port]" of a link's "scheme://host[:port]" (`server_url`).
std::string link_host(const std::string& server_url) {
    const size_t scheme_end = server_url.find("://");
    return scheme_end == std::string::npos ? server_url : server_url.substr(scheme_end + 3);
}

bool blank(const std::string& text) {
    // An empty text is blank, since all_of holds on no characters; bytes of 0x80 and above never
    // count as space, so isspace sees only ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x80 && std::isspace(u);
    });
}

std::string settings_text(const nlohmann::json& list, const std::string& user_id, const std::string& user_name) {
    nlohmann::json j = nlohmann::json::object();
    j["session_list"] = list;
    j["user_id"] = user_id;
    j["user_name"] = user_name;
    return j.dump(4);
}

// A chat key of the expected type; a key of another type is logged and
// treated as absent.
template <class T>
std::optional<T> chat_value(const nlohmann::json& m, const char* key, bool (nlohmann::json::*is)() const noexcept) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    // is is a member pointer to one of the json type tests, so get<T> below runs only on a value
    // of the matching type and does not throw for a wrong one.
    if (!((*it).*is)()) {
        lgr_error(lgr_area_chat, "base_rc_processor_t::app_message - \"%s\" has the wrong type, skipped", key);
        return std::nullopt;
    }
    return it->get<T>();
}

std::optional<bool> chat_bool(const nlohmann::json& m, const char* key) {
    return chat_value<bool>(m, key, &nlohmann::json::is_boolean);
}

std::optional<std::string> chat_string(const nlohmann::json& m, const char* key) {
    return chat_value<std::string>(m, key, &nlohmann::json::is_string);
}

}  // namespace

std::string rc_settings_file_path() {
    const std::string name = std::string(app_identifier) + "-recv";
    const std::string path = app_data_folder(name) + name;
    // The folders up to the file are created on every call.
    shared::create_directories_to_file(path);
    return path;
}

// setup_ is completed by a lambda run in its own initialiser, which fills every empty field with
// the program's default. session_reporter_ reads the completed opener and name, so setup_ must
// stay declared before it.
base_rc_processor_t::base_rc_processor_t(rc_session_setup_t s)
    : setup_([&] {
          if (s.config == nullptr) s.config = &app_config();
          if (s.settings_path.empty()) s.settings_path = rc_settings_file_path();
          if (!s.registry_opener) s.registry_opener = shm::posix_segment_opener();
          if (s.registry_name.empty()) s.registry_name = tb_session_segment_name();
          if (s.gui == nullptr) s.gui = evl::get_ui_event_loop().get_access();
          if (!s.steady_ns)
              s.steady_ns = [] {
                  return std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                      .count();
              };
          if (!s.mtc_clock) s.mtc_clock = mtc_system_clock();
          if (!s.make_timer) s.make_timer = [] { return make_gui_timer(); };
          return std::move(s);
      }()),
      session_reporter_(setup_.registry_opener, setup_.registry_name) {
    // Scratch pointers for the widest session a client accepts, so a pull
    // never grows the pointer list.
    scratch_pointers_.reserve(ws_client_recv_t::max_channels);
}

// shutdown runs at most once, so an earlier explicit call leaves nothing to do here.
base_rc_processor_t::~base_rc_processor_t() { shutdown(); }

void base_rc_processor_t::start_up() {
    // Only the first call proceeds; later ones return at once.
    if (started_.exchange(true)) return;
    if (setup_.start_http) http_auto_init_ = std::make_shared<async_request_auto_init_t>();
    mtc_settings_t settings;  // off, 30 fps, internal device, no port, no offset
    {
        std::lock_guard<std::mutex> l(mtc_mutex_);
        // Made inactive; set_mtc_active turns it on once the time-code source session streams.
        mtc_generator = std::make_shared<mtc_generator_t>(settings, this, setup_.mtc_clock);
        mtc_generator->set_averaging(setup_.config->mtc_averaging);
        mtc_generator->set_active(false);
    }
    // Settings are read here, not in the constructor; shutdown writes them back only when this
    // ran.
    load_settings();
    tick_timer_ = setup_.make_timer();
    if (tick_timer_) tick_timer_->start(gui_tick_ms, [this] { gui_tick(); });
}

void base_rc_processor_t::shutdown() {
    // Only the first call tears down; the destructor calls it again without effect.
    if (shut_down_.exchange(true)) return;
    if (tick_timer_) tick_timer_->stop();
    // Clients first: their threads call into this object.
    std::vector<std::shared_ptr<ws_client_recv_t>> clients;
    {
        std::shared_lock<std::shared_mutex> l(sessions_lock_);
        for (auto& [id, record] : sessions_) {
            // Each client is moved out under its record's exclusive lock, so afterwards no record
            // holds a client and lookups find none.
            std::unique_lock<std::shared_mutex> c(record->client_lock);
            if (record->client) clients.push_back(std::move(record->client));
        }
    }
    // A handler on a client's I/O thread may hold a copy of it: stop and
    // join every client here, while this object still lives, so none of
    // them calls into it later or ends on its own thread.
    {
        std::lock_guard<std::mutex> l(retired_lock_);
        // Clients dropped earlier may still be held by handlers; those still alive are stopped as
        // well.
        for (auto& w : retired_clients_)
            if (auto c = w.lock()) clients.push_back(std::move(c));
        retired_clients_.clear();
    }
    // Runs after every lock here is released, so a client callback that looks sessions up while
    // its thread is being joined does not wait on this thread.
    for (auto& c : clients) c->shutdown();
    clients.clear();
    {
        std::lock_guard<std::mutex> l(mtc_mutex_);
        if (mtc_generator) mtc_generator->stop();
    }
    bool registered = false;
    {
        std::lock_guard<std::mutex> l(identity_lock_);
        registered = reporter_registered_;
    }
    if (registered) session_reporter_.remove_reporter(reporter_id_);
    // A processor that was never started has loaded nothing, so it does not overwrite the file
    // with defaults.
    if (started_.load()) save_settings();
    // Swapped out and released after the lock, so no destructor runs under retired_lock_.
    std::vector<std::shared_ptr<void>> retired;
    {
        std::lock_guard<std::mutex> l(retired_lock_);
        retired.swap(retired_);
    }
    retired.clear();
    http_auto_init_.reset();
}

// --- listeners ---

void base_rc_processor_t::add_events_sink(processor_recv_events_t* sink) {
    // A null sink is ignored, so listeners_ never holds null.
    if (sink == nullptr) return;
    std::unique_lock<std::shared_mutex> l(listeners_lock_);
    listeners_.insert(sink);
}

void base_rc_processor_t::remove_events_sink(processor_recv_events_t* sink) {
    std::unique_lock<std::shared_mutex> l(listeners_lock_);
    listeners_.erase(sink);
}

void base_rc_processor_t::for_each_listener(const std::function<void(processor_recv_events_t&)>& fn) {
    std::shared_lock<std::shared_mutex> l(listeners_lock_);
    // fn runs with the listeners lock held shared, so add_events_sink and remove_events_sink wait
    // until every listener has returned.
    for (processor_recv_events_t* listener : listeners_) fn(*listener);
}

// --- sessions ---

int32_t base_rc_processor_t::add_session(const std::string& link, const std::string& midi_output_id) {
    auto record = std::make_shared<rc_sess_info_t>();
    // Ids come from the shared counter, never from the map, so an erased id is not handed out
    // again.
    record->local_id = session_counter.fetch_add(1) + 1;
    parse_session_link(*record, link);
    record->link = link;  // kept even when the link does not parse
    if (!midi_output_id.empty()) record->midi_output_id = midi_output_id;
    // The first text goes out at once.
    record->last_time_sent_at = steady_now() - timecode_interval_ns;
    const int32_t id = record->local_id;
    // The record is complete before it enters the map, so no other thread sees it half-filled.
    std::unique_lock<std::shared_mutex> l(sessions_lock_);
    sessions_.emplace(id, std::move(record));
    return id;
}

void base_rc_processor_t::start_session(int32_t session) {
    auto record = session_info(session);
    if (!record || shut_down_.load()) return;
    ws_client_recv_t::options_t options;
    options.sample_rate = output_sample_rate();
    if (!(options.sample_rate > 0.0)) options.sample_rate = 48000.0;  // no decoder is made at 0
    options.sync = uses_session_sync();
    options.can_video = can_receive_video();
    sess_info_t link_fields;
    {
        std::lock_guard<std::mutex> t(record->text_lock);
        // Copied under the text lock, so the client gets one consistent set even while the
        // password or the names change.
        link_fields = static_cast<const sess_info_t&>(*record);
    }
    std::shared_ptr<ws_client_recv_t> client;
    try {
        client = std::make_shared<ws_client_recv_t>(static_cast<uint32_t>(session), *setup_.config, this,
                                                    link_fields, options, setup_.client_timing,
                                                    setup_.client_clocks);
    } catch (const std::exception& e) {
        lgr_error(lgr_area_info | lgr_area_exception,
                  "base_rc_processor_t::start_session - session %d: no client: %s", session, e.what());
        // Listeners still hear of it, so a status view refreshes and shows the session without a
        // client.
        for_each_listener([&](processor_recv_events_t& l) { l.session_connection_status_changed(session); });
        return;
    }
    std::shared_ptr<ws_client_recv_t> old;
    std::string password;
    {
        std::lock_guard<std::mutex> t(record->text_lock);
        password = record->password;
    }
    {
        std::unique_lock<std::shared_mutex> c(record->client_lock);
        // The old client is swapped out under the exclusive lock and retired, not destroyed here:
        // the audio thread or a handler may still hold it.
        old = std::move(record->client);
        record->client = client;
    }
    // The empty password too: its digest answers a session that asks.
    client->send_session_verify_password(password);
    if (old) retire_client(std::move(old));
}

void base_rc_processor_t::stop_session(int32_t session) {
    auto record = session_info(session);
    if (!record) return;
    std::shared_ptr<ws_client_recv_t> old;
    {
        std::unique_lock<std::shared_mutex> c(record->client_lock);
        old = std::move(record->client);
    }
    if (old) retire_client(std::move(old));
}

void base_rc_processor_t::remove_session(int32_t session) {
    // The order matters: the client goes, then the record, then listeners are told, so a listener
    // that looks the session up finds it gone. The empty output id and channel names clear what
    // they showed for it.
    stop_session(session);
    erase_session(session);
    connection_status_changed(static_cast<uint32_t>(session));
    audio_format_changed(static_cast<uint32_t>(session), std::string(), {});
}

void base_rc_processor_t::erase_session(int32_t session) {
    std::shared_ptr<rc_sess_info_t> erased;
    bool was_mtc_source = false;
    {
        std::unique_lock<std::shared_mutex> l(sessions_lock_);
        auto it = sessions_.find(session);
        if (it != sessions_.end()) {
            erased = std::move(it->second);
            sessions_.erase(it);
        }
        // compare_exchange clears the MIDI and time-code sources only when they point at this
        // session, and leaves another session's choice alone.
        int32_t expected = session;
        midi_source_session_.compare_exchange_strong(expected, 0);
        expected = session;
        was_mtc_source = mtcg_source_session_.compare_exchange_strong(expected, 0);
    }
    // Stopping the generator joins its thread, whose sink looks sessions up:
    // never under the sessions lock.
    if (was_mtc_source) set_mtc_active(false);
    // Retired rather than freed: the audio thread may hold it in its block snapshot, and gui_tick
    // frees it on the GUI thread once that copy is gone.
    if (erased) retire(std::move(erased));
}

// --- lookups ---

std::shared_ptr<rc_sess_info_t> base_rc_processor_t::session_info(int32_t session) const {
    std::shared_lock<std::shared_mutex> l(sessions_lock_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<ws_client_recv_t> base_rc_processor_t::session_client(int32_t session) const {
    auto record = session_info(session);
    if (!record) return nullptr;
    // The sessions lock is released before the client lock is taken; the returned pointer keeps
    // the client alive after a stop.
    std::shared_lock<std::shared_mutex> c(record->client_lock);
    return record->client;
}

std::vector<int32_t> base_rc_processor_t::session_ids() const {
    std::shared_lock<std::shared_mutex> l(sessions_lock_);
    std::vector<int32_t> ids;
    ids.reserve(sessions_.size());
    for (const auto& entry : sessions_) ids.push_back(entry.first);
    return ids;
}

int32_t base_rc_processor_t::joined_session_count() const {
    std::shared_lock<std::shared_mutex> l(sessions_lock_);
    return static_cast<int32_t>(sessions_.size());
}

bool base_rc_processor_t::is_session_streaming(int32_t session) const {
    auto client = session_client(session);
    return client && streaming_bits(client->get_status());
}

namespace {
// The name the service gave last, until it names the session again.
std::string name_or_known(std::string client_name, const rc_sess_info_t* record) {
    if (!client_name.empty() || record == nullptr) return client_name;
    std::lock_guard<std::mutex> t(record->text_lock);
    return record->known_name;
}
}  // namespace

std::string base_rc_processor_t::session_name(int32_t session) const {
    // -1 names no session.
    if (session == -1) return "None";
    auto client = session_client(session);
    return name_or_known(client ? client->get_session_name() : std::string(), session_info(session).get());
}

std::string base_rc_processor_t::server_session_id(int32_t session) const {
    auto record = session_info(session);
    // Both this and session_server_url need sess_id and server_url; a link that lacks either gives
    // empty texts for both.
    if (!record || record->sess_id.empty() || record->server_url.empty()) return std::string();
    return record->sess_id;
}

std::string base_rc_processor_t::session_server_url(int32_t session) const {
    auto record = session_info(session);
    if (!record || record->sess_id.empty() || record->server_url.empty()) return std::string();
    return record->server_url;
}

std::string base_rc_processor_t::session_midi_output_id(int32_t session) const {
    auto record = session_info(session);
    if (!record) return std::string();
    std::lock_guard<std::mutex> t(record->text_lock);
    return record->midi_output_id;
}

std::string base_rc_processor_t::session_output_id(int32_t session) const {
    auto record = session_info(session);
    if (!record) return std::string();
    std::lock_guard<std::mutex> t(record->text_lock);
    return record->output_id;
}

std::string base_rc_processor_t::session_link(int32_t session) const {
    auto record = session_info(session);
    return record ? record->link : std::string();
}

std::pair<audio_format_t, bool> base_rc_processor_t::session_audio_format(int32_t session) const {
    auto client = session_client(session);
    if (!client) return {audio_format_t{}, false};
    return client->get_audio_format();
}

// --- per-session commands ---

void base_rc_processor_t::change_output(int32_t session, const std::string& output_id) {
    if (auto client = session_client(session)) client->send_change_output(output_id);
}

void base_rc_processor_t::change_midi_output(int32_t session, const std::string& midi_output_id) {
    if (auto client = session_client(session)) client->send_change_midi_output(midi_output_id);
}

void base_rc_processor_t::set_session_password(int32_t session, const std::string& password) {
    auto record = session_info(session);
    if (!record) return;
    {
        std::lock_guard<std::mutex> t(record->text_lock);
        record->password = password;
    }
    if (auto client = session_client(session)) client->send_session_verify_password(password);
}

void base_rc_processor_t::toggle_session_mute(int32_t session) {
    if (auto record = session_info(session)) record->muted.store(!record->muted.load());
}

bool base_rc_processor_t::is_session_muted(int32_t session) const {
    auto record = session_info(session);
    return record && record->muted.load();
}

// --- status and identity ---

rc_session_status_t base_rc_processor_t::session_status(int32_t session) const {
    rc_session_status_t s;
    auto record = session_info(session);
    if (!record) return s;
    auto client = session_client(session);
    // With no client, a default discovery block and a status of 0 are used, so every field that
    // needs a client stays false.
    const con_recv_t discovery = client ? client->get_discover_block() : con_recv_t{};
    const uint32_t status = client ? client->get_status() : 0;
    // Until the service first names a server the host is the link's own (a
    // discovery without a server carries a placeholder). While it cannot be
    // reached, the server it named last: the link's host is the service's
    // own address, not the streaming server's, and may lack the port.
    if (discovery.completed && !discovery.failed) {
        s.host = discovery.host;
    } else {
        std::lock_guard<std::mutex> t(record->text_lock);
        s.host = record->known_host.empty() ? link_host(record->server_url) : record->known_host;
    }
    s.update_link = discovery.update_link;
    s.is_authorized = authorized(*record);
    const std::string client_name = client ? client->get_session_name() : std::string();
    s.has_session_name = !client_name.empty();
    s.session_name = name_or_known(client_name, record.get());
    s.streaming = client && streaming_bits(status);
    s.inactive = client && !streaming_bits(status);
    s.connected = client && (status & ws_client_recv_t::status_connected) != 0;
    // Unreachable needs a client that is not connected and a failed discovery that is not merely
    // waiting for the transmitter.
    s.unreachable = client && !s.connected && discovery.failed && !discovery.waiting_for_transmitter;
    s.waiting_for_transmitter = discovery.waiting_for_transmitter;
    s.update_available = discovery.update_available;
    s.muted = record->muted.load();
    s.remote_recorder_disabled = record->remote_recorder_disabled.load();
    if (client) {
        s.latency = client->get_latency();
        s.muted_by_transmitter = client->is_muted();
        std::tie(s.audio_format, s.has_audio_format) = client->get_audio_format();
        s.num_streams = static_cast<int32_t>(client->get_outputs().size());
        s.wrong_password = (status & ws_client_recv_t::status_wrong_password) != 0;
        s.password_required = (status & ws_client_recv_t::status_password_required) != 0;
    }
    // The text follows a fixed priority: update notice, discovery error, wrong password,
    // streaming, no client ("disconnected"), connection limit, and then waiting.
    if (discovery.update_available) {
        s.status_text = discovery.update_message;
        s.error = discovery.update_mandatory;
    } else if (discovery.failed) {
        s.status_text = discovery.error_text;
        s.error = true;
    } else if (s.wrong_password) {
        s.status_text = "wrong password!";
        s.error = true;
    } else if (s.streaming) {
        s.status_text = "connected";
        if (status & ws_client_recv_t::status_password_ok) s.status_text += ", session password matches";
    } else if (!s.inactive) {
        s.status_text = "disconnected";
    } else if (status & ws_client_recv_t::status_connection_limit) {
        s.status_text = "connection limit reached";
        s.error = true;
    } else {
        s.status_text = "Waiting for Transmitter";
    }
    // inactive or streaming means no more than "has a client", so disconnected means no client at
    // all, the same case as the "disconnected" text.
    s.disconnected = !(s.inactive || s.streaming);
    // The flags set by watch_audio_flow are shown only in the state they belong to: stalled while
    // playing, arriving while waiting for approval.
    s.audio_stalled = rc_session_plays(s) && record->audio_stalled.load();
    s.audio_arriving = rc_session_waits_for_approval(s) && record->audio_arriving.load();
    return s;
}

bool base_rc_processor_t::is_for_authorization(int32_t session) const {
    auto record = session_info(session);
    return record && record->for_authorization.load();
}

bool base_rc_processor_t::session_auth_status(int32_t session) const {
    auto record = session_info(session);
    return record && record->auth_status.load();
}

bool base_rc_processor_t::session_for_authorization_seen(int32_t session) const {
    auto record = session_info(session);
    return record && record->for_authorization_seen.load();
}

void base_rc_processor_t::notify_auth_status(int32_t session) {
    const bool authorized = (!is_for_authorization(session) && session_for_authorization_seen(session)) ||
                            session_auth_status(session);
    const nlohmann::json status = {{"message_type", "auth_status"}, {"is_authorized", authorized}};
    for_each_listener([&](processor_recv_events_t& l) { l.auth_status_changed(session, status); });
}

std::string base_rc_processor_t::user_name() const {
    std::lock_guard<std::mutex> l(identity_lock_);
    return user_name_;
}

std::string base_rc_processor_t::get_user_id() const {
    std::lock_guard<std::mutex> l(identity_lock_);
    return user_id_;
}

void base_rc_processor_t::set_user_name(const std::string& name, bool reintroduce) {
    // An empty or blank name is ignored, and an unchanged one causes no save.
    if (name.empty() || blank(name)) return;
    bool has_id = false;
    {
        std::lock_guard<std::mutex> l(identity_lock_);
        if (name == user_name_) return;
        user_name_ = name;
        has_id = !user_id_.empty();
    }
    // save_settings takes identity_lock_ itself, so it runs after that lock is released.
    save_settings();
    // Only when an id exists, since the introduction carries it.
    if (reintroduce && has_id)
        for (int32_t id : session_ids()) reintroduce_user(id);
}

void base_rc_processor_t::reintroduce_user(int32_t session) {
    nlohmann::json answer;
    {
        std::lock_guard<std::mutex> l(identity_lock_);
        answer = {{"message_type", "b2s_chat_introduce"},
                  {"user_web_id", user_id_},
                  {"user_meta", {{"display_name", user_name_}}}};
    }
    // The text is built under the identity lock and sent after it, so sending never holds that
    // lock.
    send_chat_text(session, answer.dump());
}

void base_rc_processor_t::send_chat_text(int32_t session, const std::string& text) {
    if (auto client = session_client(session)) client->send_chat_message(text);
}

// Stores the service's authorization flags, adopts a display name it sends without reintroducing,
// tells listeners, then answers. The answer echoes the id the service gave. When this side already
// has an id, new_user_web_id is added so the service switches to it; otherwise the given id is
// adopted. With no id yet, given "abc" and a display name, user_id_ becomes "abc" and no answer
// goes out. With user_id_ "xyz" the answer carries new_user_web_id "xyz".
void base_rc_processor_t::handle_chat_introduce(const std::shared_ptr<rc_sess_info_t>& record,
                                                const nlohmann::json& m) {
    const int32_t session = record->local_id;
    if (auto v = chat_bool(m, "auth_status")) record->auth_status.store(*v);
    if (auto v = chat_bool(m, "for_authorization")) record->for_authorization.store(*v);
    bool name_came = false;
    auto meta = m.find("user_meta");
    if (meta != m.end() && meta->is_object()) {
        auto display = meta->find("display_name");
        if (display != meta->end() && display->is_string()) {
            // Called outside identity_lock_, which set_user_name takes itself; the answer below
            // then carries this name.
            set_user_name(display->get<std::string>(), false);
            name_came = true;
        }
    }
    notify_auth_status(session);
    const std::string given = chat_string(m, "user_web_id").value_or(std::string());
    nlohmann::json answer;
    bool send = true;
    {
        std::lock_guard<std::mutex> l(identity_lock_);
        answer = {{"message_type", "b2s_chat_introduce"},
                  {"user_web_id", given},
                  {"user_meta", {{"display_name", user_name_}}}};
        if (!user_id_.empty())
            answer.merge_patch({{"new_user_web_id", user_id_}});
        else
            user_id_ = given;
        if (name_came && user_id_ == given) send = false;
    }
    if (send) send_chat_text(session, answer.dump());
}

// Acts only on messages about this side's id; with no id yet, a message without user_web_id
// matches too, since both are empty.
void base_rc_processor_t::handle_chat_alter_user(const std::shared_ptr<rc_sess_info_t>& record,
                                                 const nlohmann::json& m) {
    const int32_t session = record->local_id;
    const std::string about = chat_string(m, "user_web_id").value_or(std::string());
    {
        std::lock_guard<std::mutex> l(identity_lock_);
        if (about != user_id_) return;
        if (auto v = chat_string(m, "new_user_web_id")) user_id_ = *v;
        auto meta = m.find("user_meta");
        if (meta != m.end()) {
            if (!meta->is_object()) {
                lgr_error(lgr_area_chat, "base_rc_processor_t::app_message - \"user_meta\" is no object, skipped");
            } else if (auto v = chat_string(*meta, "display_name")) {
                user_name_ = *v;
            }
        }
    }
    // The seen flag follows the key's presence in this message, even when its value has the wrong
    // type and is skipped.
    const bool seen = m.contains("for_authorization");
    record->for_authorization_seen.store(seen);
    if (seen) {
        if (auto v = chat_bool(m, "for_authorization")) record->for_authorization.store(*v);
        notify_auth_status(session);
    }
    // Listeners are told once per key present, so a message with both keys notifies twice.
    if (m.contains("auth_status")) {
        if (auto v = chat_bool(m, "auth_status")) record->auth_status.store(*v);
        notify_auth_status(session);
    }
}

// --- recent sessions and the settings file ---

void base_rc_processor_t::add_recent_session(const std::string& name, const std::string& link) {
    // An empty name is ignored; the name moves to the front with its new link, so each name
    // appears once, most recent first.
    if (name.empty()) return;
    std::lock_guard<std::mutex> l(recent_lock_);
    auto it = std::find_if(recent_sessions_.begin(), recent_sessions_.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it != recent_sessions_.end()) recent_sessions_.erase(it);
    recent_sessions_.insert(recent_sessions_.begin(), {name, link});
}

void base_rc_processor_t::remove_recent_session(const std::string& name) {
    std::lock_guard<std::mutex> l(recent_lock_);
    auto it = std::find_if(recent_sessions_.begin(), recent_sessions_.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it != recent_sessions_.end()) recent_sessions_.erase(it);
}

std::string base_rc_processor_t::recent_session_link(const std::string& name) const {
    std::lock_guard<std::mutex> l(recent_lock_);
    for (const auto& entry : recent_sessions_)
        if (entry.first == name) return entry.second;
    return std::string();
}

std::vector<std::string> base_rc_processor_t::recent_session_names() const {
    std::lock_guard<std::mutex> l(recent_lock_);
    std::vector<std::string> names;
    for (const auto& entry : recent_sessions_)
        if (!entry.first.empty()) names.push_back(entry.first);
    return names;
}

std::vector<std::pair<std::string, std::string>> base_rc_processor_t::recent_sessions() const {
    std::lock_guard<std::mutex> l(recent_lock_);
    return recent_sessions_;
}

void base_rc_processor_t::load_settings() {
    const std::string& path = setup_.settings_path;
    std::string text;
    const shared::settings_read_e read = shared::read_settings_file(path, text);
    // No file yet: the defaults stay and no notice is set.
    if (read == shared::settings_read_e::missing) return;
    const auto unusable = [&](const std::string& why) {
        shared::settings_set_aside_t aside =
            shared::set_aside_unusable_settings_file("base_rc_processor_t::load_settings", path, why);
        settings_file_notice_ = std::move(aside.notice);
        // When the helper could not move the unusable file away, every later save is refused, so
        // the file is not overwritten.
        if (aside.left_in_place) keep_settings_file_ = true;
    };
    if (read != shared::settings_read_e::ok) {
        lgr_error(lgr_area_fs, "base_rc_processor_t::load_settings - %s cannot be read: %s; defaults kept",
                  path.c_str(), shared::settings_read_text(read).c_str());
        unusable(shared::settings_read_text(read));
        return;
    }
    // With exceptions off, a parse error yields a discarded value, which is not an object and so
    // takes the branch below.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false, false);
    if (!j.is_object()) {
        lgr_error(lgr_area_fs, "base_rc_processor_t::load_settings - %s is not a JSON object, defaults kept",
                  path.c_str());
        unusable(shared::settings_json_problem(j));
        return;
    }
    std::vector<std::pair<std::string, std::string>> list;
    bool have_list = false;
    // A session_list of the wrong type leaves the current list as it is; an array replaces it,
    // even when every element is skipped.
    if (auto it = j.find("session_list"); it != j.end()) {
        if (!it->is_array()) {
            lgr_error(lgr_area_fs, "base_rc_processor_t::load_settings - \"session_list\" is no array, skipped");
        } else {
            have_list = true;
            for (const nlohmann::json& element : *it) {
                if (!element.is_array() || element.size() < 2 || !element[0].is_string() ||
                    !element[1].is_string()) {
                    lgr_error(lgr_area_fs,
                              "base_rc_processor_t::load_settings - a \"session_list\" element is no pair of "
                              "texts, skipped");
                    continue;
                }
                std::string name = element[0].get<std::string>();
                std::string link = element[1].get<std::string>();
                // Pairs with an empty name or link are dropped; elements past the second are
                // ignored.
                if (!name.empty() && !link.empty()) list.emplace_back(std::move(name), std::move(link));
            }
        }
    }
    {
        std::lock_guard<std::mutex> l(identity_lock_);
        if (auto it = j.find("user_id"); it != j.end()) {
            if (it->is_string())
                user_id_ = it->get<std::string>();
            else
                lgr_error(lgr_area_fs, "base_rc_processor_t::load_settings - \"user_id\" is no text, skipped");
        }
        if (auto it = j.find("user_name"); it != j.end()) {
            if (it->is_string())
                user_name_ = it->get<std::string>();
            else
                lgr_error(lgr_area_fs, "base_rc_processor_t::load_settings - \"user_name\" is no text, skipped");
        }
    }
    if (have_list) {
        std::lock_guard<std::mutex> l(recent_lock_);
        recent_sessions_ = std::move(list);
    }
}

bool base_rc_processor_t::save_settings() {
    // save_lock_ serialises writers; the recent and identity locks are then taken one after the
    // other, never together.
    std::lock_guard<std::mutex> serial(save_lock_);
    if (keep_settings_file_) {
        lgr_message(lgr_area_fs, "base_rc_processor_t::save_settings - %s is left as it was, not written",
                    setup_.settings_path.c_str());
        return false;
    }
    nlohmann::json list = nlohmann::json::array();
    {
        std::lock_guard<std::mutex> l(recent_lock_);
        for (const auto& [name, link] : recent_sessions_)
            if (!name.empty() && !link.empty()) list.push_back({name, link});
    }
    std::string text;
    {
        std::lock_guard<std::mutex> l(identity_lock_);
        text = settings_text(list, user_id_, user_name_);
    }
    const std::string& path = setup_.settings_path;
    shared::create_directories_to_file(path);
    std::string error;
    // True only when the file was written, with mode 0600.
    if (shared::write_file_replacing(path, text, 0600, error)) return true;
    lgr_error(lgr_area_fs, "base_rc_processor_t::save_settings - %s not written: %s", path.c_str(), error.c_str());
    return false;
}

// --- MIDI time code and MIDI timing ---

void base_rc_processor_t::note_midi_lateness(double slack_seconds) {
    // Only a slack of zero or less is late; the first late note sets the flag, and later ones are
    // not reported while it stays set.
    if (slack_seconds > 0.0) return;
    if (midi_late_reported_.exchange(true)) return;
    for_each_listener([](processor_recv_events_t& l) { l.midi_late_changed(); });
}

void base_rc_processor_t::set_mtc_active(bool active) {
    std::lock_guard<std::mutex> l(mtc_mutex_);
    if (mtc_generator) mtc_generator->set_active(active);
}

void base_rc_processor_t::set_mtc_settings(const mtc_settings_t& settings) {
    std::lock_guard<std::mutex> l(mtc_mutex_);
    if (mtc_generator) mtc_generator->set_settings(settings);
}

mtc_settings_t base_rc_processor_t::mtc_settings() const {
    std::lock_guard<std::mutex> l(mtc_mutex_);
    return mtc_generator ? mtc_generator->get_settings() : mtc_settings_t{};
}

// --- the audio pull ---

void base_rc_processor_t::audio_block_begin() noexcept {
    // The records are copied into the fixed block_records_ under a shared lock, so lookups during
    // the block take no sessions lock; sessions beyond its capacity are not found until the next
    // block.
    std::shared_lock<std::shared_mutex> l(sessions_lock_);
    size_t i = 0;
    for (auto it = sessions_.begin(); it != sessions_.end() && i < block_records_.size(); ++it, ++i)
        block_records_[i] = it->second;
    block_count_ = i;
    // block_owner is per thread, so only the thread that began the block uses the snapshot.
    block_owner = this;
}

void base_rc_processor_t::audio_block_end() noexcept {
    block_owner = nullptr;
    for (size_t i = 0; i < block_count_; ++i) block_records_[i].reset();
    block_count_ = 0;
}

bool base_rc_processor_t::in_audio_block() const noexcept { return block_owner == this; }

std::shared_ptr<rc_sess_info_t> base_rc_processor_t::audio_record(int32_t session) const noexcept {
    if (block_owner == this) {
        // Inside the block a linear scan of the snapshot replaces the map lookup; a session not in
        // it gives null.
        for (size_t i = 0; i < block_count_; ++i)
            if (block_records_[i]->local_id == session) return block_records_[i];
        return nullptr;
    }
    return session_info(session);
}

void base_rc_processor_t::pull_session_audio(int32_t session, float** channels, uint32_t n, uint32_t frames,
                                             const shared::block_time_t& time) noexcept {
    std::shared_ptr<ws_client_recv_t> client;
    if (auto record = audio_record(session)) {
        std::shared_lock<std::shared_mutex> c(record->client_lock);
        client = record->client;
    }
    // A negative channel count is taken as 0.
    const uint32_t c = client ? static_cast<uint32_t>(std::max(0, client->get_audio_format().first.num_channels)) : 0;
    // Channels the client does not fill are zeroed: all n when there is no client, those from c up
    // otherwise.
    for (uint32_t i = c; i < n; ++i) std::fill(channels[i], channels[i] + frames, 0.0f);
    if (!client || c == 0) return;
    float** pointers = channels;
    // When the client has more channels than the caller's n, the extras go to scratch and are
    // dropped. With n 2, c 6 and 256 frames, that is 4 × 256 scratch floats and six pointers, the
    // first two being the caller's.
    if (c > n) {
        // Grows only when a session has more channels than its range.
        scratch_channels_.resize(static_cast<size_t>(c - n) * frames);
        scratch_pointers_.assign(channels, channels + n);
        // The constructor's reserve for max_channels keeps these appends from allocating while c
        // stays within that limit.
        for (uint32_t i = 0; i < c - n; ++i) scratch_pointers_.push_back(scratch_channels_.data() + size_t(i) * frames);
        pointers = scratch_pointers_.data();
    }
    client->pull_audio(pointers, static_cast<int>(c), frames, time);
    // `client` is not the last reference: a dropped client waits in the
    // retired list.
}

// --- the GUI tick and the retired list ---

void base_rc_processor_t::retire(std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> l(retired_lock_);
    retired_.push_back(std::move(object));
}

void base_rc_processor_t::retire_client(std::shared_ptr<ws_client_recv_t> client) {
    {
        std::lock_guard<std::mutex> l(retired_lock_);
        // Expired entries are pruned on each add, so the weak list keeps only clients still alive.
        std::erase_if(retired_clients_, [](const auto& w) { return w.expired(); });
        // The weak entry lets shutdown reach a client that a handler still holds after gui_tick
        // has released the strong copy.
        retired_clients_.push_back(client);
    }
    retire(std::move(client));
}

size_t base_rc_processor_t::retired_count() const {
    std::lock_guard<std::mutex> l(retired_lock_);
    return retired_.size();
}

size_t base_rc_processor_t::gui_tick() {
    send_timecode_texts();
    watch_audio_flow();
    on_gui_tick();
    std::vector<std::shared_ptr<void>> done;
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> l(retired_lock_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            // A use count of 1 means only the retired list holds the object, so releasing it frees
            // it.
            if (it->use_count() == 1) {
                done.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
        waiting = retired_.size();
    }
    // Released here, on the GUI thread, outside the lock.
    done.clear();
    // The number of retired objects still held elsewhere.
    return waiting;
}

void base_rc_processor_t::watch_audio_flow() {
    const int64_t now = steady_now();
    // Sessions whose flag turned: told after the lock, as listeners read the
    // sessions again. Rarely any, so the list rarely allocates.
    std::vector<int32_t> turned;
    {
        std::shared_lock<std::shared_mutex> l(sessions_lock_);
        for (const auto& [id, record] : sessions_) {
            bool playing = false;
            bool approval = false;
            uint64_t packets = 0;
            {
                std::shared_lock<std::shared_mutex> c(record->client_lock);
                if (record->client) {
                    playing = plays(*record, *record->client);
                    approval = waits_for_approval(*record, *record->client);
                    packets = record->client->audio_packets_received();
                }
            }
            // The watch starts when the session starts playing, so a session
            // that never received a packet is stalled a second later too.
            bool stalled = false;
            if (playing) {
                record->flow_watch.see(packets, now, true);
                stalled = !record->flow_watch.moved_within(now, audio_stall_ns);
            } else {
                record->flow_watch.stop();
            }
            // exchange returns the previous flag, so only a change is reported.
            const bool stalled_turned = record->audio_stalled.exchange(stalled) != stalled;
            // A service may send audio before the transmitter's approval:
            // it plays, and the status line must not say there is none. Only
            // packets that come after the watch began count (not the ones a
            // playing stream brought before the approval was taken back).
            bool arriving = false;
            if (approval) {
                record->arrival_watch.see(packets, now, false);
                arriving = record->arrival_watch.moved_within(now, audio_stall_ns);
            } else {
                record->arrival_watch.stop();
            }
            // Outside the wait the flag means nothing (the state change
            // that ended the wait told the listeners already).
            const bool arriving_turned = record->audio_arriving.exchange(arriving) != arriving && approval;
            if (stalled_turned || arriving_turned) turned.push_back(id);
        }
    }
    for (int32_t id : turned)
        for_each_listener([&](processor_recv_events_t& l) { l.session_audio_flow_changed(id); });
}

void base_rc_processor_t::send_timecode_texts() {
    std::vector<std::pair<int32_t, std::string>> texts;
    {
        std::shared_lock<std::shared_mutex> l(sessions_lock_);
        for (const auto& [id, record] : sessions_) {
            std::optional<frame_rate_t> rate;
            bool streaming = false;
            {
                std::shared_lock<std::shared_mutex> c(record->client_lock);
                if (record->client) {
                    rate = record->client->get_frame_rate();
                    streaming = streaming_bits(record->client->get_status());
                }
            }
            if (record->clock_streaming.exchange(streaming) && !streaming) {
                // The stream ended (the connection is gone, the service cannot
                // be reached): its last time would stand still as if the
                // stream were stopped there. No time until it streams again.
                record->time_pending.store(false);
                if (record->time_shown.exchange(false)) texts.emplace_back(id, std::string());
                continue;
            }
            // Only sessions whose time changed since the last tick produce a text.
            if (!record->time_pending.exchange(false)) continue;
            const double t = record->pending_time.load();
            // Without a rate from the client, a fixed default rate is used for the text.
            const frame_rate_t fr = rate.value_or(frame_rate_t{1000.0, false, false});
            record->time_shown.store(true);
            texts.emplace_back(id, timecode_to_string(timecode_from_seconds(t, fr)));
        }
    }
    for (const auto& [id, text] : texts)
        for_each_listener([&](processor_recv_events_t& l) { l.session_timecode_changed(id, text); });
}

int64_t base_rc_processor_t::steady_now() const { return setup_.steady_ns(); }

// --- ws_client_events_recv_t ---

void base_rc_processor_t::connection_status_changed(uint32_t session) {
    const int32_t id = static_cast<int32_t>(session);
    if (auto record = session_info(id)) {
        const auto client = session_client(id);
        const std::string name = client ? client->get_session_name() : std::string();
        const con_recv_t discovery = client ? client->get_discover_block() : con_recv_t{};
        std::lock_guard<std::mutex> t(record->text_lock);
        // Kept under the text lock, so session_name and session_status still show them after the
        // client loses them.
        if (!name.empty()) record->known_name = name;
        if (discovery.completed && !discovery.failed) record->known_host = discovery.host;
    }
    // The generator follows the streaming state of the time-code source session.
    if (id == mtcg_source_session_.load()) set_mtc_active(is_session_streaming(id));
    for_each_listener([&](processor_recv_events_t& l) { l.session_connection_status_changed(id); });
    publish_talkback(id);
}

void base_rc_processor_t::publish_talkback(int32_t session) {
    auto record = session_info(session);
    auto client = record ? session_client(session) : nullptr;
    const std::string name = client ? client->get_session_name() : std::string();
    // Published only while streaming with a name; record is non-null whenever client is, since the
    // client is found through the record.
    const bool publish = client && streaming_bits(client->get_status()) && !name.empty();
    // Registration, publication and clearing all happen under identity_lock_, so two sessions
    // reporting at once cannot both register.
    std::lock_guard<std::mutex> l(identity_lock_);
    if (publish) {
        if (!reporter_registered_) {
            reporter_registered_ = true;
            session_reporter_.add_reporter(reporter_id_, false);
        }
        session_reporter_.my_session(reporter_id_, record->sess_id, name, record->server_url);
    } else if (reporter_registered_) {
        session_reporter_.clear_my_session(reporter_id_);
    }
}

void base_rc_processor_t::push_error(uint32_t session, const std::string& text) {
    // Only written to standard error; listeners are not told.
    std::fprintf(stderr, "processor_recv_t::push_error: %s\n", text.c_str());
}

void base_rc_processor_t::outputs_changed(uint32_t session,
                                          const std::vector<std::shared_ptr<shared::output_t>>& outputs) {
    const int32_t id = static_cast<int32_t>(session);
    for_each_listener([&](processor_recv_events_t& l) { l.session_outputs_changed(id, outputs); });
}

void base_rc_processor_t::mute_changed(uint32_t session, bool muted) {
    const int32_t id = static_cast<int32_t>(session);
    for_each_listener([&](processor_recv_events_t& l) { l.session_mute_changed(id, muted); });
}

void base_rc_processor_t::audio_format_changed(uint32_t session, const std::string& output_id,
                                               const std::vector<channel_name_t>& names) {
    const int32_t id = static_cast<int32_t>(session);
    if (auto record = session_info(id)) {
        std::lock_guard<std::mutex> t(record->text_lock);
        // Kept so that session_output_id reports the output the client last announced.
        record->output_id = output_id;
    }
    for_each_listener([&](processor_recv_events_t& l) { l.session_audio_format_changed(id, output_id, names); });
}

void base_rc_processor_t::midi_output_changed(uint32_t session, const std::string& output_id) {
    const int32_t id = static_cast<int32_t>(session);
    if (auto record = session_info(id)) {
        std::lock_guard<std::mutex> t(record->text_lock);
        record->midi_output_id = output_id;
    }
    for_each_listener([&](processor_recv_events_t& l) { l.session_midi_output_changed(id, output_id); });
}

void base_rc_processor_t::password_required(uint32_t session) {
    const int32_t id = static_cast<int32_t>(session);
    std::string password;
    if (auto record = session_info(id)) {
        std::lock_guard<std::mutex> t(record->text_lock);
        password = record->password;
    }
    auto client = session_client(id);
    // A stored password is sent again; without one, listeners get a status change so the user can
    // give it.
    if (!password.empty() && client)
        client->send_session_verify_password(password);
    else
        connection_status_changed(session);
}

void base_rc_processor_t::latency_changed(uint32_t session, double seconds) {
    const int32_t id = static_cast<int32_t>(session);
    for_each_listener([&](processor_recv_events_t& l) { l.session_latency_changed(id, seconds); });
}

void base_rc_processor_t::session_time_changed(uint32_t session, double seconds,
                                               const std::optional<frame_rate_t>& rate) {
    // audio_record makes this usable inside an audio block, where it takes no sessions lock.
    auto record = audio_record(static_cast<int32_t>(session));
    if (!record) return;
    const int64_t now = steady_now();
    const int64_t sent = record->last_time_sent_at.load();
    const bool interval_passed = now - sent >= timecode_interval_ns;
    // A new time is stored when the interval has passed or when it jumps by more than a second.
    // With last_time 10.0 and the interval not over, 10.5 is dropped, while 11.2 is stored without
    // moving last_time_sent_at.
    if (!interval_passed && std::fabs(record->last_time.load() - seconds) <= 1.0) return;
    if (interval_passed) record->last_time_sent_at.store(now);
    record->last_time.store(seconds);
    record->pending_time.store(seconds);
    // pending_time is written before the flag, so send_timecode_texts, which clears the flag and
    // then reads the time, sees this value or a newer one.
    record->time_pending.store(true);
}

void base_rc_processor_t::app_message(uint32_t session, const nlohmann::json& message) {
    // Messages that are not an object or name no known session are ignored; an exception from a
    // handler is logged and does not reach the client.
    if (!message.is_object()) return;
    auto record = session_info(static_cast<int32_t>(session));
    if (!record) return;
    const std::string type = chat_string(message, "message_type").value_or(std::string());
    try {
        if (type == "s2a_chat_introduce")
            handle_chat_introduce(record, message);
        else if (type == "s2a_chat_alter_user")
            handle_chat_alter_user(record, message);
    } catch (const std::exception& e) {
        lgr_error(lgr_area_chat, "base_rc_processor_t::app_message - %s: %s", type.c_str(), e.what());
    }
}

void base_rc_processor_t::disable_remote_recorder_changed(uint32_t session, bool disabled) {
    const int32_t id = static_cast<int32_t>(session);
    if (auto record = session_info(id)) record->remote_recorder_disabled.store(disabled);
    for_each_listener([&](processor_recv_events_t& l) { l.remote_recorder_disabled_changed(id); });
}

void base_rc_processor_t::stream_position(uint32_t session, double stream_seconds, double wall_seconds) {
    const int32_t id = static_cast<int32_t>(session);
    if (id == mtcg_source_session_.load()) {
        // The generator is made before audio can start and released with
        // the processor; its clock has its own lock.
        if (mtc_generator_t* g = mtc_generator.get()) g->add_clock_sample(stream_seconds, wall_seconds);
    }
    session_time_changed(session, stream_seconds, std::nullopt);
}

void base_rc_processor_t::stream_clock_reset(uint32_t session, bool event, bool playing, double stream_seconds,
                                             double wall_seconds, double offset) {
    const int32_t id = static_cast<int32_t>(session);
    // Only the time-code source session moves the generator; the offset shifts both the stream
    // time and the wall time.
    if (id != mtcg_source_session_.load()) return;
    if (mtc_generator_t* g = mtc_generator.get()) g->set_position_at(stream_seconds + offset, playing, wall_seconds + offset);
}
