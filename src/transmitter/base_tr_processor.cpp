/*
 * Handles one transmitter's login, its websocket client, session name and password, stream format
 * and settings file, and passes server events on to registered sinks. Asynchronous replies (login,
 * server list, relogin, retired-client release) carry an id from a process-wide instance map
 * rather than a pointer, so a reply that arrives after shutdown finds nothing and returns. The
 * client is swapped under client_mutex and format_lock. A replaced or dropped client goes to a
 * retired list and is shut down only once a block counter shows no audio block can still be using
 * it. Call init once before use; shutdown, also run by the destructor, stops relogin, writes
 * settings, closes the client and removes this processor from the map.
 */
#include "transmitter/base_tr_processor.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "codecs/codec_factory.h"
#include "foundation/digest.h"
#include "foundation/file_helpers.h"
#include "foundation/host_info.h"
#include "foundation/identifiers.h"
#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"
#include "service/http/http_request.h"
#include "transmitter/tr_settings_file.h"

namespace {

constexpr uint32_t area_relogin = lgr_area_curl | lgr_area_websocket;  // 0x6
// Nanoseconds per millisecond, used to turn relogin delays into deadlines on the setup's clock.
constexpr int64_t ms_ns = 1'000'000;
// Relogin waits start at the first delay and double each round until they reach the longest: 3000,
// 6000, 12000, 24000, 48000, then 60000 ms for every later round.
constexpr int64_t relogin_first_delay_ms = 3000;
constexpr int64_t relogin_longest_delay_ms = 60000;
// Period in milliseconds of the GUI timer that retries releasing retired clients while some still
// wait.
constexpr double retired_retry_ms = 20;

// The login code of a record, whichever integer type holds it.
template <class C>
int32_t code_value(C c) {
    return static_cast<int32_t>(c);
}
// Writes an integer code back into a code field of whatever type that field has.
template <class C>
void set_code(C& field, int32_t v) {
    field = static_cast<C>(v);
}

// Function-local statics are built on first use, so the map and its mutex exist whenever any
// processor registers, whatever the order of static initialization.
std::mutex& instance_map_mutex() {
    static std::mutex m;
    return m;
}
// Maps each id handed out by register_instance to its processor. An entry is removed when its
// reply or task runs, and shutdown removes every entry that points at the processor.
std::map<uint64_t, base_tr_processor_t*>& instance_map() {
    static std::map<uint64_t, base_tr_processor_t*> m;
    return m;
}

std::mutex& client_ids_mutex() {
    static std::mutex m;
    return m;
}
// Client ids held by every processor in the process. set_client_id refuses an id that is already
// in this set.
std::set<std::string>& client_ids() {
    static std::set<std::string> s;
    return s;
}

// True for strings made only of the six ASCII whitespace characters. It is also true for the empty
// string, because all_of over an empty range is true.
bool is_blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    });
}

// Fills each unset part of a setup with the process default and keeps every part the caller
// filled.
tr_session_setup_t with_defaults(tr_session_setup_t s) {
    if (s.config == nullptr) s.config = &app_config();
    if (s.settings_path.empty()) s.settings_path = tr_settings_file_path();
    if (!s.clock) s.clock = timer_monotonic_clock();
    if (!s.registry_opener) s.registry_opener = shm::posix_segment_opener();
    if (s.registry_name.empty()) s.registry_name = tb_session_segment_name();
    // The lambdas below capture the config pointer by value, so they use whichever config the
    // setup ended with: the caller's or the default.
    const config_t* config = s.config;
    // The default login sends a host description along with the user, password and server hint.
    if (!s.login)
        s.login = [config](const std::string& user, const std::string& password, const std::string& hint,
                           std::function<void(const con_info_t&)> on_done) {
            const nlohmann::json host = shared::make_host_description();
            auth_t::login_async(*config, user, password, hint, &host, on_done);
        };
    if (!s.server_list)
        s.server_list = [config](std::function<void(const server_list_t&)> on_done) {
            auth_t::get_server_list_async(*config, on_done);
        };
    // Posted work, such as the release of retired clients, goes through this GUI event loop
    // access.
    if (s.gui == nullptr) s.gui = evl::get_ui_event_loop().get_access();
    return s;
}

}  // namespace

// Everything a login reply needs to finish the request. It is copied into the reply callback, so
// nothing in it points at the processor; id is the processor's entry in the instance map.
struct base_tr_processor_t::login_request_t {
    uint64_t id = 0;
    std::string username;
    std::string password;  // as given
    bool keep_signed_in = true;
    // When true, password already holds the saved, scrambled form, and the reply stores it back
    // unchanged.
    bool password_is_saved = false;
    bool auto_login = true;
    std::function<void(const con_info_t&)> on_done;
};

// Turns a login reply and the client's flags into what the UI shows. For code 0, connected comes
// from the client, and connecting is true while the client is neither connected nor failed. Other
// codes set only the text (plus update_available for code 5) and keep login_status_t's defaults
// for the rest. An unlisted code, for example 3, gives "Server error. code: 3".
login_status_t make_login_status(const con_info_t& info, bool connected, bool failed) {
    login_status_t s;
    switch (code_value(info.code)) {
        case 0:
            s.text = "logged in";
            s.logged_in = true;
            s.login_enabled = false;
            s.show_error = false;
            s.connected = connected;
            s.connecting = !(connected || failed);
            s.update_available = info.update_available;
            if (info.update_available) s.text += "\n" + info.update_message;
            break;
        // Code 1 is what logout sets: no error is shown and the text keeps its default.
        case 1: s.show_error = false; break;
        case 2: s.text = "wrong username and/or password"; break;
        case 4: s.text = "you were logged out, try login again"; break;
        // Code 5 shows the update message as the reason and marks an update as available.
        case 5:
            s.text = info.update_message;
            s.update_available = true;
            break;
        // These codes show the server's own message. Code 9 is also set locally when the client
        // fails, together with the client's error text.
        case 6:
        case 9:
        case 11:
        case 12:
        case 13: s.text = info.message; break;
        case 768: s.text = "no network connection"; break;
        case 769: s.text = "server error"; break;
        default: s.text = "Server error. code: " + std::to_string(code_value(info.code)); break;
    }
    return s;
}

// --- construction and teardown ------------------------------------------------

base_tr_processor_t::base_tr_processor_t(tr_session_setup_t s)
    : setup(with_defaults(std::move(s))), session_reporter(setup.registry_opener, setup.registry_name) {
    // Channel count and flags come from virtual methods, which a constructor cannot dispatch to a
    // derived class, so init fills them in; these values hold until then.
    output.id = shared::make_instance_id(this);
    output.base_num = -1;
    output.num_channels = 1;
    output.flags = 0;
    stream_format_ = {48000.0, 16, false, 2, audio_codec_opus, 128000.0, 0};
}

// shutdown returns at once after its first run, so a processor shut down explicitly is not torn
// down a second time here.
base_tr_processor_t::~base_tr_processor_t() { shutdown(); }

void base_tr_processor_t::init() {
    // The HTTP request holder exists only when the setup asks for it.
    if (setup.start_http) request_holder = std::make_shared<async_request_auto_init_t>();
    {
        std::lock_guard<std::mutex> l(output_mutex);
        output.id = shared::make_instance_id(this);
        // The virtual calls now reach the derived class's channel count and flags.
        output.num_channels = stream_channel_count();
        output.flags = static_cast<uint64_t>(output_flags());
    }
    quality_options_ = std::make_shared<quality_options_set_t>();
    {
        std::unique_lock<std::shared_mutex> l(format_lock);
        stream_format_ = {48000.0, 16, false, 2, audio_codec_opus, 128000.0, 0};
        // If no encoder can be made, the failure is logged, stream_encoder keeps its previous
        // value, and init carries on.
        try {
            stream_encoder = encoder_create(stream_format_);
        } catch (const std::exception& e) {
            lgr_error(lgr_area_audio, "base_tr_processor_t::init - no encoder for the initial format: %s", e.what());
        }
        // Makes the next update_stream_format send the format, even if nothing else changed.
        format_changed = true;
    }
    // Settings are read first because the session name below comes from the recent list they fill.
    // With an empty list the name stays "Untitled"; otherwise it is the list's last entry.
    read_settings();
    std::string name = "Untitled";
    {
        std::lock_guard<std::mutex> l(recent_mutex);
        if (!recent_sessions_.empty()) name = recent_sessions_.back();
    }
    {
        std::lock_guard<std::mutex> l(session_mutex);
        session_name = name;
    }
    meter_info = std::make_shared<mtr::meter_info_t>();
    // The meter starts at 44100 Hz with no channels; set_quality later sets both from the stream.
    meter_info->set_sample_rate(44100);
    meter_info->set_num_channels(0);
}

void base_tr_processor_t::shutdown() {
    {
        // Under the lock that a publication on the client's I/O thread reads
        // it with.
        std::lock_guard<std::mutex> l(publish_mutex);
        // A second call, such as the destructor after an explicit shutdown, does nothing.
        if (shut_down) return;
        shut_down = true;
        // The session record is removed under the same lock that publish_session checks shut_down
        // under, so no publication can follow this.
        if (session_published) session_reporter.remove_reporter(client_id());
        session_published = false;
    }
    {
        std::lock_guard<std::mutex> l(relogin_wait_mutex);
        // Wakes the relogin thread from its delay so it sees the stop flag and returns. The join
        // below therefore does not wait out the delay.
        relogin_stop = true;
    }
    relogin_wake.notify_all();
    {
        // relogin checks relogin_stop under relogin_mutex, so no new relogin thread can start once
        // this join has begun.
        std::lock_guard<std::mutex> l(relogin_mutex);
        if (relogin_thread.joinable()) relogin_thread.join();
    }
    if (quality_options_) write_settings();  // only after init
    // Retiring stops the client at once; the service is to see the session's
    // connection closed (the program quitting), not dropped.
    if (auto client = get_ws_client()) client->close_and_wait();
    // Not deferred, because this runs on the GUI thread: the client is stopped here.
    retire_ws_client(false);
    // Once the timer is stopped, the loop below releases every retired client, whether or not it
    // would pass retired_releasable.
    retired_timer.stop();
    // Audio has stopped by now: every retired client goes, here on the GUI thread.
    std::list<retired_client_t> rest;
    {
        std::lock_guard<std::mutex> l(retired_mutex);
        // The list is swapped out under the lock, and each client's shutdown, which joins its
        // threads, runs without the lock held.
        rest.swap(retired_clients);
    }
    for (auto& r : rest) r.client->shutdown();
    rest.clear();
    {
        std::lock_guard<std::mutex> l(client_ids_mutex());
        // Frees this processor's client id for other processors.
        if (!client_id_.empty()) client_ids().erase(client_id_);
    }
    // Replies still on their way find nothing from here on.
    std::lock_guard<std::mutex> l(instance_map_mutex());
    auto& m = instance_map();
    // Drops every id this processor registered, including those of pending replies and of posted
    // release tasks.
    for (auto it = m.begin(); it != m.end();) it = it->second == this ? m.erase(it) : std::next(it);
}

// --- sinks --------------------------------------------------------------------

void base_tr_processor_t::add_events_sink(processor_events_t* sink) {
    // A null sink is ignored.
    if (sink == nullptr) return;
    std::unique_lock<std::shared_mutex> l(sinks_lock);
    sinks.insert(sink);
}

void base_tr_processor_t::remove_events_sink(processor_events_t* sink) {
    std::unique_lock<std::shared_mutex> l(sinks_lock);
    sinks.erase(sink);
}

// --- the client ---------------------------------------------------------------

std::shared_ptr<ws_client_t> base_tr_processor_t::get_ws_client() {
    // Returns a copy of the pointer, so the caller keeps the client alive even if it is replaced
    // in the meantime.
    std::lock_guard<std::mutex> l(client_mutex);
    return ws_client;
}

bool base_tr_processor_t::is_connected() {
    auto c = get_ws_client();
    return c && c->connected.load();
}

// The count is read before output_mutex is taken, so the virtual call runs without that lock held.
void base_tr_processor_t::refresh_output_channels() {
    const int32_t channels = stream_channel_count();
    std::lock_guard<std::mutex> l(output_mutex);
    output.num_channels = channels;
}

// Builds a new client and swaps it in. The old client is stopped and retired rather than
// destroyed, because an audio block or one of its handlers may still hold it.
void base_tr_processor_t::recreate_ws_client() {
    refresh_output_channels();
    // Made before the locks: other threads take `client_mutex` to copy the
    // client and should not wait while one is built.
    auto fresh = std::make_shared<ws_client_t>(config(), this, setup.client_options);
    std::shared_ptr<ws_client_t> old;
    {
        std::lock_guard<std::mutex> cl(client_mutex);
        // Both locks are taken in the same order as in retire_ws_client, so the client, the atomic
        // audio pointer and format_changed change together.
        std::unique_lock<std::shared_mutex> fl(format_lock);
        if (ws_client) ws_client->stop();
        old = std::move(ws_client);
        ws_client = fresh;
        // An atomic raw pointer to the same client, which can be read without client_mutex.
        audio_client_.store(fresh.get());
        fresh->start_io_thread();
        // The new client has not been told the format yet, so the next update_stream_format sends
        // it.
        format_changed = true;
    }
    if (!old) return;
    // A block running now may still use the old client: it goes the way of
    // every retired client. (Its place in the block count is taken after the
    // new client was published: see retired_releasable.)
    {
        std::lock_guard<std::mutex> l(retired_mutex);
        retired_clients.push_back({audio_blocks.load(), std::move(old)});
    }
    // Clients that cannot be released now are retried from the GUI thread. A list that emptied
    // needs no task.
    if (release_retired_clients() > 0) schedule_retired_release();
}

// Pass deferred as true when calling from the client's own I/O thread. The client is then only
// queued, never stopped or released on the caller's thread, and the GUI task does both.
void base_tr_processor_t::retire_ws_client(bool deferred) {
    std::shared_ptr<ws_client_t> client;
    {
        std::lock_guard<std::mutex> cl(client_mutex);
        std::unique_lock<std::shared_mutex> fl(format_lock);
        client = std::move(ws_client);
        ws_client.reset();
        audio_client_.store(nullptr);
        // On its own I/O thread the client cannot be stopped: the GUI thread
        // stops it when it releases it.
        if (client && !deferred) client->stop();
    }
    if (!client) return;
    {
        std::lock_guard<std::mutex> l(retired_mutex);
        retired_clients.push_back({audio_blocks.load(), std::move(client)});
    }
    // With deferred set, the release is always scheduled and never tried here.
    if (deferred || release_retired_clients() > 0) schedule_retired_release();
}

// Each audio block marks itself as running and raises the block count; retired_releasable compares
// this count with the one stored when a client was retired.
void base_tr_processor_t::audio_block_begin() noexcept {
    audio_in_block.store(true);
    audio_blocks.fetch_add(1);
}

void base_tr_processor_t::audio_block_end() noexcept { audio_in_block.store(false); }

bool base_tr_processor_t::retired_releasable(const retired_client_t& entry) const {
    // A block that read the old client began before it was replaced, so the
    // count taken after the replacement includes it. A later block has begun
    // since (so that one has ended), or no block runs now: no block can use
    // the client any more. (All sequentially consistent: the block's start
    // marks, its read of the client, the replacement, the count.)
    return audio_blocks.load() != entry.audio_blocks_at_retire || !audio_in_block.load();
}

// Returns how many retired clients still wait, so callers know whether to schedule a task or keep
// the retry timer running.
size_t base_tr_processor_t::release_retired_clients() {
    std::list<retired_client_t> done;
    size_t waiting;
    {
        std::lock_guard<std::mutex> l(retired_mutex);
        for (auto it = retired_clients.begin(); it != retired_clients.end();) {
            // next is taken first, because after splice the iterator points into done instead of
            // retired_clients.
            auto next = std::next(it);
            if (retired_releasable(*it)) done.splice(done.end(), retired_clients, it);
            it = next;
        }
        waiting = retired_clients.size();
    }
    // A handler on a client's own thread may hold a copy of it (taken with
    // `get_ws_client`): were that copy the last, the client would end on its
    // own thread, which cannot join itself. Its threads end here first, so the
    // copies they held are gone before the list's copy goes.
    for (auto& r : done) r.client->shutdown();
    done.clear();
    return waiting;
}

// The task captures an instance id rather than this, so it does nothing if the processor shuts
// down before the task runs.
void base_tr_processor_t::schedule_retired_release() {
    const uint64_t id = register_instance();
    setup.gui->post([id] {
        base_tr_processor_t* p = find_instance(id);
        if (p == nullptr) return;
        // Each task uses its own id once. The timer callback below captures the pointer directly;
        // shutdown stops that timer.
        forget_instance(id);
        if (p->release_retired_clients() == 0) return;
        // Tries again every retired_retry_ms and stops the timer once nothing waits.
        p->retired_timer.start(retired_retry_ms, [p] {
            if (p->release_retired_clients() == 0) p->retired_timer.stop();
        });
    });
}

// --- the instance map and client ids ------------------------------------------

uint64_t base_tr_processor_t::register_instance() {
    std::lock_guard<std::mutex> l(instance_map_mutex());
    // Never reused: work posted for a processor that is gone must not find
    // a newer one under the same number.
    static uint64_t last_id = 0;
    const uint64_t id = ++last_id;
    instance_map()[id] = this;
    return id;
}

// Returns null when the id was forgotten or when its processor has shut down.
base_tr_processor_t* base_tr_processor_t::find_instance(uint64_t id) {
    std::lock_guard<std::mutex> l(instance_map_mutex());
    auto& m = instance_map();
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
}

void base_tr_processor_t::forget_instance(uint64_t id) {
    std::lock_guard<std::mutex> l(instance_map_mutex());
    instance_map().erase(id);
}

// An id already held by any processor, this one included, is ignored and the current id is kept.
// Otherwise the old id is freed and the new one is taken.
void base_tr_processor_t::set_client_id(const std::string& id) {
    std::lock_guard<std::mutex> l(client_ids_mutex());
    auto& ids = client_ids();
    if (ids.count(id) != 0) return;
    ids.erase(client_id_);
    ids.insert(id);
    client_id_ = id;
}

std::string base_tr_processor_t::client_id() const {
    std::lock_guard<std::mutex> l(client_ids_mutex());
    return client_id_;
}

// --- login --------------------------------------------------------------------

void base_tr_processor_t::login(const std::string& username, const std::string& password, bool keep_signed_in,
                                bool auto_login, bool password_is_saved,
                                const std::function<void(const con_info_t&)>& on_done) {
    // A saved password is stored scrambled, so the login sends its unscrambled form, while the
    // request keeps exactly what the caller passed.
    std::string to_send = password;
    if (password_is_saved) {
        std::lock_guard<std::mutex> l(credentials_mutex);
        to_send = unscramble_saved_password(credentials.password);
    }
    login_request_t request;
    // The reply may arrive after shutdown, so it looks the processor up by this id.
    request.id = register_instance();
    request.username = username;
    request.password = password;
    request.keep_signed_in = keep_signed_in;
    request.password_is_saved = password_is_saved;
    request.auto_login = auto_login;
    request.on_done = on_done;
    // The selected login server is passed as the hint; with no selection the hint is empty.
    setup.login(username, to_send, selected_login_server(),
                [request](const con_info_t& reply) { on_login_reply(request, reply); });
}

// Stores the credentials and the reply, saves the settings, then replaces the client on code 0 or
// retires it on any other code, and only after that calls the caller's callback.
void base_tr_processor_t::on_login_reply(const login_request_t& request, const con_info_t& reply) {
    base_tr_processor_t* p = find_instance(request.id);
    if (p == nullptr) return;
    forget_instance(request.id);
    {
        std::lock_guard<std::mutex> l(p->credentials_mutex);
        p->credentials.username = request.username;
        // Example: a typed password is scrambled for storage, while a saved one, already
        // scrambled, is kept as it came, so scrambling is never applied twice.
        p->credentials.password =
            request.password_is_saved ? request.password : scramble_saved_password(request.password);
        p->credentials.keep_signed_in = request.keep_signed_in;
        p->credentials.auto_login = request.auto_login;
        p->con_info = reply;
    }
    p->write_settings();
    if (code_value(reply.code) != 0)
        p->retire_ws_client(false);
    else
        p->recreate_ws_client();
    // Tells sinks and the session registry about the new state before the caller hears of the
    // reply.
    p->connection_status_changed();
    if (request.on_done) request.on_done(reply);
}

void base_tr_processor_t::logout() {
    lgr_debug(lgr_area_user_auth | lgr_area_ui | lgr_area_websocket, "base_tr_processor_t::logout");
    credentials_t copy;
    {
        std::lock_guard<std::mutex> l(credentials_mutex);
        // Without keep_signed_in the stored password is cleared, so a later relogin finds it empty
        // and gives up.
        if (!credentials.keep_signed_in) credentials.password.clear();
        copy = credentials;
        // Code 1 makes the status show no error.
        set_code(con_info.code, 1);
    }
    // A relogin still retrying would undo the logout.
    {
        std::lock_guard<std::mutex> l(relogin_wait_mutex);
        relogin_finished = true;
    }
    relogin_wake.notify_all();
    retire_ws_client(false);
    connection_status_changed();
    // Sinks get a copy taken under the lock, so they see the credentials exactly as logout left
    // them.
    notify_sinks([&](processor_events_t& s) { s.credentials_changed(copy); });
}

// With code 1 (logged out) or 4 (not authorized), it logs in once, right away, with the saved
// password. For any other code it retries on a thread with growing delays, and only when
// always_keep_signed_in is set. An empty password stops it in every case.
void base_tr_processor_t::relogin() {
    const credentials_t creds = get_credentials();
    const con_info_t info = get_con_info();
    if (creds.password.empty()) {
        lgr_debug(area_relogin, "%s - password is empty; giving up", "relogin");
        return;
    }
    const int32_t code = code_value(info.code);
    lgr_debug(area_relogin, "%s - trying re-login, ci.code == %d\n", "relogin", code);
    if (code == 1 || code == 4) {
        // true, because the stored password is the saved, scrambled form.
        login(creds.username, creds.password, creds.keep_signed_in, creds.auto_login, true, {});
        return;
    }
    if (!config().always_keep_signed_in) return;
    lgr_message(area_relogin, "%s - taking always_keep_signed_in branch", "relogin");
    std::lock_guard<std::mutex> l(relogin_mutex);
    // shutdown sets relogin_stop, so no thread may start after shutdown's join.
    if (relogin_stop) return;
    if (relogin_thread.joinable()) {
        if (!relogin_finished) return;  // one relogin thread at a time
        relogin_thread.join();
    }
    lgr_message(area_relogin, "%s - creating thread", "relogin");
    // Cleared before the thread starts, so relogin_running reports true from this point.
    relogin_finished = false;
    relogin_thread = std::thread([this] { do_relogin_with_delay_on_thread(); });
}

// Waits, logs in, doubles the delay and repeats, until a decisive reply or a logout sets
// relogin_finished, or shutdown sets relogin_stop. It holds relogin_wait_mutex except while it
// logs in.
void base_tr_processor_t::do_relogin_with_delay_on_thread() {
    std::unique_lock<std::mutex> wl(relogin_wait_mutex);
    int64_t delay_ms = relogin_first_delay_ms;
    for (;;) {
        const int64_t deadline = setup.clock->now_ns() + delay_ms * ms_ns;
        // The loop absorbs spurious wakeups; the deadline is fixed for each round, so a wakeup
        // does not extend the wait.
        while (!relogin_stop && !relogin_finished && setup.clock->now_ns() < deadline)
            setup.clock->wait_until(relogin_wake, wl, deadline);
        if (relogin_stop || relogin_finished) {
            // Also set on stop, so a later relogin sees the thread as finished and joins it.
            relogin_finished = true;
            return;
        }
        // Unlocked around the login, because on_relogin_reply takes the same mutex to set
        // relogin_finished.
        wl.unlock();
        const credentials_t creds = get_credentials();
        // A separate id for this round, so the reply reaches on_relogin_reply only if the
        // processor still exists.
        const uint64_t id = register_instance();
        lgr_message(area_relogin, "%s - logging in again after %lld ms", "do_relogin_with_delay_on_thread",
                    static_cast<long long>(delay_ms));
        login(creds.username, creds.password, creds.keep_signed_in, creds.auto_login, true,
              [id](const con_info_t& reply) {
                  if (base_tr_processor_t* p = find_instance(id)) p->on_relogin_reply(id, reply);
              });
        wl.lock();
        // Example: after the 48000 ms round, doubling gives 96000, which is capped to 60000.
        delay_ms = std::min(delay_ms * 2, relogin_longest_delay_ms);
    }
}

// Code 0, or a code that retrying cannot change (2 or 5), ends the retries. Any other code leaves
// the thread waiting for its next round.
void base_tr_processor_t::on_relogin_reply(uint64_t id, const con_info_t& reply) {
    forget_instance(id);
    const int32_t code = code_value(reply.code);
    if (code == 0)
        lgr_message(area_relogin, "%s - relogin succeeded", "operator ()");
    else if (code == 2 || code == 5)
        // Retrying cannot help: the login status shows the reply's reason.
        lgr_message(area_relogin, "%s - relogin stopped, code %d", "operator ()", code);
    else
        return;
    {
        std::lock_guard<std::mutex> wl(relogin_wait_mutex);
        relogin_finished = true;
    }
    relogin_wake.notify_all();
}

// True while a relogin thread waits or logs in.
bool base_tr_processor_t::relogin_running() const { return !relogin_finished.load(); }

// A renewed token replaces the token fields and the code, and leaves the message and credentials
// as they were.
void base_tr_processor_t::token_prolonged(const token_info_t& info) {
    std::lock_guard<std::mutex> l(credentials_mutex);
    con_info.access_token = info.access_token;
    con_info.token_expires_at = info.token_expires_at;
    con_info.local_token_expires_at = info.local_token_expires_at;
    set_code(con_info.code, code_value(info.code));
}

con_info_t base_tr_processor_t::get_con_info() {
    std::lock_guard<std::mutex> l(credentials_mutex);
    return con_info;
}

credentials_t base_tr_processor_t::get_credentials() {
    std::lock_guard<std::mutex> l(credentials_mutex);
    return credentials;
}

void base_tr_processor_t::set_auto_login(bool on) {
    std::lock_guard<std::mutex> l(credentials_mutex);
    credentials.auto_login = on;
}

void base_tr_processor_t::set_keep_signed_in(bool on) {
    std::lock_guard<std::mutex> l(credentials_mutex);
    credentials.keep_signed_in = on;
}

// With no client, both flags count as false, so code 0 shows logged in and connecting.
login_status_t base_tr_processor_t::login_status() {
    const con_info_t info = get_con_info();
    const auto client = get_ws_client();
    return make_login_status(info, client && client->connected.load(), client && client->failed.load());
}

// --- login servers ------------------------------------------------------------

void base_tr_processor_t::update_server_list(
    std::function<void(const std::vector<std::shared_ptr<server_info_t>>&, const std::string&)> on_done) {
    // The reply carries an instance id, so a list that arrives after shutdown is dropped without
    // calling on_done.
    const uint64_t id = register_instance();
    setup.server_list([id, on_done](const server_list_t& list) {
        base_tr_processor_t* p = find_instance(id);
        if (p == nullptr) return;
        forget_instance(id);
        std::lock_guard<std::mutex> l(p->server_mutex);
        p->login_servers = list;
        // on_done runs with server_mutex held, so it must not call server_list,
        // select_login_server or selected_login_server, which take the same non-recursive mutex.
        on_done(p->login_servers, p->selected_login_server_);
    });
}

std::vector<std::shared_ptr<server_info_t>> base_tr_processor_t::server_list() {
    std::lock_guard<std::mutex> l(server_mutex);
    return login_servers;
}

std::string base_tr_processor_t::selected_login_server() {
    std::lock_guard<std::mutex> l(server_mutex);
    return selected_login_server_;
}

// Selects the external address of a server whose address contains the text. With several matches
// the last one in the list wins; with no match or empty text the selection is empty.
void base_tr_processor_t::select_login_server(const std::string& text) {
    std::lock_guard<std::mutex> l(server_mutex);
    selected_login_server_.clear();
    if (text.empty()) return;
    for (const auto& s : login_servers)
        if (s && s->external_ip.find(text) != std::string::npos) selected_login_server_ = s->external_ip;
}

// --- identity and options -----------------------------------------------------

std::string base_tr_processor_t::get_session_name() {
    std::lock_guard<std::mutex> l(session_mutex);
    return session_name;
}

void base_tr_processor_t::set_session_name(const std::string& name) {
    // A blank or empty name is ignored.
    if (is_blank(name)) return;
    bool same;
    {
        std::lock_guard<std::mutex> l(session_mutex);
        same = session_name == name;
        session_name = name;
    }
    if (same) return;
    // The session name is part of the session id, so a logged-in, connected processor reconnects
    // under the new name.
    if (code_value(get_con_info().code) == 0 && is_connected()) recreate_ws_client();
}

std::string base_tr_processor_t::get_session_id() {
    std::string user;
    {
        std::lock_guard<std::mutex> l(credentials_mutex);
        user = credentials.username;
    }
    // A digest of the user and the session name, so a change to either gives a new id, which
    // get_session_password checks against.
    return shared::session_link_digest(user, get_session_name());
}

std::string base_tr_processor_t::session_link() {
    std::string user;
    {
        std::lock_guard<std::mutex> l(credentials_mutex);
        user = credentials.username;
    }
    return config().session_link(user, get_session_name(), get_output().id);
}

// Returns a reference without taking recent_mutex; callers that may race add_recent_session or
// remove_recent_session use recent_sessions_copy instead.
const std::vector<std::string>& base_tr_processor_t::recent_sessions() const { return recent_sessions_; }

std::vector<std::string> base_tr_processor_t::recent_sessions_copy() {
    std::lock_guard<std::mutex> l(recent_mutex);
    return recent_sessions_;
}

// Moves an existing name to the front, so the list holds no duplicates and the most recently added
// name comes first.
void base_tr_processor_t::add_recent_session(const std::string& name) {
    std::lock_guard<std::mutex> l(recent_mutex);
    auto it = std::find(recent_sessions_.begin(), recent_sessions_.end(), name);
    if (it != recent_sessions_.end()) recent_sessions_.erase(it);
    recent_sessions_.insert(recent_sessions_.begin(), name);
}

void base_tr_processor_t::remove_recent_session(const std::string& name) {
    std::lock_guard<std::mutex> l(recent_mutex);
    auto it = std::find(recent_sessions_.begin(), recent_sessions_.end(), name);
    if (it != recent_sessions_.end()) recent_sessions_.erase(it);
}

void base_tr_processor_t::set_session_password(const std::string& password, bool enabled) {
    // The mask is what session_password_changed stores for a digest set by the server, so passing
    // it back changes nothing.
    if (password == masked_password) return;
    const std::string id = get_session_id();
    bool changed;
    {
        std::lock_guard<std::mutex> l(session_mutex);
        // Disabling counts as a text change, so the digest is cleared.
        const bool text_changed = session_password_ != password || !enabled;
        const bool id_changed = session_password_digest.empty() || digest_session_id != id;
        digest_session_id = id;
        changed = text_changed || id_changed || enabled != session_password_enabled;
        session_password_ = password;
        session_password_enabled = enabled;
        // Example: enabling the same text under the same id only flips the flag and sends. A new
        // text or a new session id makes the digest again, or clears it when the password is
        // disabled.
        if (text_changed || id_changed)
            session_password_digest = enabled ? shared::session_password_hash(password, id) : std::string();
    }
    if (!changed) return;
    // The client receives the digest, not the text, through get_session_password.
    if (auto c = get_ws_client()) c->send_session_password(get_session_password());
}

std::string base_tr_processor_t::session_password() {
    std::lock_guard<std::mutex> l(session_mutex);
    return session_password_;
}

bool base_tr_processor_t::is_session_password_enabled() {
    std::lock_guard<std::mutex> l(session_mutex);
    return session_password_enabled;
}

// Returns the digest for the current session id, making it again when the id has moved on and the
// text is known here.
std::string base_tr_processor_t::get_session_password() {
    const std::string id = get_session_id();
    std::lock_guard<std::mutex> l(session_mutex);
    // An empty digest (no password) or one made for this id is returned unchanged.
    if (session_password_digest.empty() || digest_session_id == id) return session_password_digest;
    // The digest is salted with the session it is sent for: a new name or a
    // new login (a new session id) needs it made again, or listeners who
    // prove the password against the new id are refused.
    if (session_password_ != masked_password) {
        session_password_digest = shared::session_password_hash(session_password_, id);
        digest_session_id = id;
    } else if (unknown_password_logged_id != id) {
        // Only the server's digest is held: the session stays closed until
        // the password is typed again.
        unknown_password_logged_id = id;
        // Logged once for each session id.
        lgr_error(lgr_area_websocket,
                  "base_tr_processor_t::get_session_password - the session id changed and the password of the "
                  "previous one is not known here; listeners are refused until it is set again");
    }
    return session_password_digest;
}

// The server's digest for this session, where empty means no password. The text is not known here,
// so it becomes the mask; turning the password off clears a masked text but keeps a text typed
// here.
void base_tr_processor_t::session_password_changed(const std::string& enc_pwd) {
    const std::string id = get_session_id();
    {
        std::lock_guard<std::mutex> l(session_mutex);
        const bool on = !enc_pwd.empty();
        // Nothing changed, so sinks are not told.
        if (enc_pwd == session_password_digest && session_password_enabled == on) return;
        session_password_enabled = on;
        if (enc_pwd != session_password_digest) {
            session_password_digest = enc_pwd;
            digest_session_id = id;  // the server set it for the session this connection serves
            if (on)
                session_password_ = masked_password;
            else if (session_password_ == masked_password)
                session_password_.clear();
        }
    }
    notify_sinks([](processor_events_t& s) { s.session_password_changed(); });
}

void base_tr_processor_t::set_listeners_approval(bool value, bool user_initiated) {
    bool changed;
    {
        std::lock_guard<std::mutex> l(chat_mutex);
        changed = request_authorization != value;
        request_authorization = value;
    }
    if (changed) notify_sinks([](processor_events_t& s) { s.request_authorization_changed(); });
    // Sends when the user asked, even without a change, or when the value changed. An unchanged
    // value from the settings file sends nothing.
    if (!(user_initiated || changed)) return;
    if (auto c = get_ws_client()) c->send_p2s_chat_req_auth(value, user_initiated);
}

void base_tr_processor_t::set_disable_remote_recorder(bool value, bool user_initiated) {
    disable_remote_recorder = value;
    // Sends whenever a client exists, changed or not.
    if (auto c = get_ws_client()) c->send_p2s_disable_remote_recorder(value, user_initiated);
}

void base_tr_processor_t::set_randomize_session_link(bool on) { randomize_session_link_ = on; }
bool base_tr_processor_t::randomize_session_link() const { return randomize_session_link_.load(); }

void base_tr_processor_t::set_latency(double seconds) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> l(latency_mutex);
        // Changes smaller than 0.00001 s count as equal, so rounding noise is neither stored nor
        // sent.
        if (std::fabs(seconds - latency.load()) > 0.00001) {
            latency = seconds;
            changed = true;
        }
    }
    if (!changed) return;
    if (auto c = get_ws_client()) c->send_latency(seconds);
}

double base_tr_processor_t::get_latency() {
    std::lock_guard<std::mutex> l(latency_mutex);
    return latency.load();
}

void base_tr_processor_t::set_streaming(bool on) {
    streaming = on;
    // Streaming on is sent as unmuted.
    if (auto c = get_ws_client()) c->send_p2s_mute(!on);
}

void base_tr_processor_t::set_stream_name(const std::string& name) {
    {
        std::lock_guard<std::mutex> l(output_mutex);
        output.name = name;
    }
    auto c = get_ws_client();
    // Only a connected client is told; the name stays in output for later use.
    if (c && c->connected.load()) c->send_stream_name(name);
}

double base_tr_processor_t::connected_clients() const { return connected_clients_.load(); }

void base_tr_processor_t::send_chat_message(const std::string& json_text) {
    if (auto c = get_ws_client()) c->send_chat_message(json_text);
}

void base_tr_processor_t::request_chat_users_list() {
    if (auto c = get_ws_client()) c->send_chat_list_users();
}

shared::output_t base_tr_processor_t::get_output() {
    std::lock_guard<std::mutex> l(output_mutex);
    return output;
}

void base_tr_processor_t::set_output(const shared::output_t& o, bool notify) {
    bool renamed;
    {
        std::lock_guard<std::mutex> l(output_mutex);
        renamed = output.name != o.name;
        output = o;
    }
    // Sinks hear only of a renamed output, and only when notify is set.
    if (notify && renamed) notify_sinks([](processor_events_t& s) { s.output_changed(); });
}

// --- server-side commands ------------------------------------------------------

void base_tr_processor_t::output_changed() {
    notify_sinks([](processor_events_t& s) { s.output_changed(); });
}

void base_tr_processor_t::audio_format_changed(const audio_format_t& format) {
    notify_sinks([&](processor_events_t& s) { s.audio_format_changed(format); });
}

void base_tr_processor_t::mute_changed(bool is_muted) {
    // streaming holds the opposite of muted, and exchange returns the old value. Example: with
    // streaming true and is_muted false, true is stored, the old true equals !is_muted, and the
    // call returns without notifying.
    if (streaming.exchange(!is_muted) == !is_muted) return;
    notify_sinks([](processor_events_t& s) { s.mute_changed(); });
}

void base_tr_processor_t::latency_changed(double seconds) {
    // Unlike set_latency, this does not take latency_mutex and sends nothing back to the server.
    if (!(std::fabs(seconds - latency.load()) > 0.00001)) return;
    latency = seconds;
    notify_sinks([](processor_events_t& s) { s.latency_changed(); });
}

void base_tr_processor_t::connected_clients_changed(double count) {
    connected_clients_ = count;
    notify_sinks([](processor_events_t& s) { s.connected_clients_changed(); });
}

// Changes only the local flag; nothing is sent here.
void base_tr_processor_t::toggle_transport_start() { transport_started = !transport_started.load(); }

void base_tr_processor_t::set_transport_position(double seconds) { transport_position = seconds; }

transport_state_t base_tr_processor_t::get_transport_state() {
    return {transport_control_allowed.load(), transport_started.load(), transport_position.load()};
}

// The base versions ignore these messages.
void base_tr_processor_t::show_warning(const std::string&) {}
void base_tr_processor_t::show_marketing_message(const std::string&) {}

bool base_tr_processor_t::get_disable_remote_recorder() { return disable_remote_recorder.load(); }
bool base_tr_processor_t::is_streaming() { return streaming.load(); }

// Unlike set_listeners_approval, this stores the server's value and tells sinks even when it is
// unchanged, and it sends nothing back.
void base_tr_processor_t::request_authorization_changed(bool value) {
    {
        std::lock_guard<std::mutex> l(chat_mutex);
        request_authorization = value;
    }
    notify_sinks([](processor_events_t& s) { s.request_authorization_changed(); });
}

void base_tr_processor_t::disable_remote_recorder_changed(bool value) {
    disable_remote_recorder = value;
    notify_sinks([](processor_events_t& s) { s.disable_remote_recorder_changed(); });
}

chat_state_t base_tr_processor_t::get_chat_state() {
    std::lock_guard<std::mutex> l(chat_mutex);
    return {user_web_id, request_authorization};
}

void base_tr_processor_t::clients_user_limit_changed(int32_t limit) {
    {
        std::lock_guard<std::mutex> l(session_mutex);
        clients_user_limit = limit;
    }
    notify_sinks([](processor_events_t& s) { s.clients_user_limit_changed(); });
}

int32_t base_tr_processor_t::get_clients_user_limit() {
    std::lock_guard<std::mutex> l(session_mutex);
    return clients_user_limit;
}

// An unauthorized or failed client is retired deferred, since this can run on the client's own I/O
// thread.
void base_tr_processor_t::connection_status_changed() {
    const auto client = get_ws_client();
    if (client) {
        if (!client->authorized.load()) {
            lgr_debug(area_relogin, "%s - we are not authorized", "connection_status_changed");
            retire_ws_client(true);
            const credentials_t creds = get_credentials();
            {
                std::lock_guard<std::mutex> l(credentials_mutex);
                // Code 4 makes the status say the user was logged out, and relogin then logs in
                // again from the saved password.
                set_code(con_info.code, 4);
            }
            // The relogin runs only when a password is stored and always_keep_signed_in is set.
            if (!creds.password.empty() && config().always_keep_signed_in) relogin();
        } else if (client->failed.load()) {
            {
                std::lock_guard<std::mutex> l(credentials_mutex);
                // Code 9 shows the client's error text as the status.
                set_code(con_info.code, 9);
                con_info.message = client->error_text();
            }
            retire_ws_client(true);
        }
    }
    notify_sinks([](processor_events_t& s) { s.connection_status_changed(); });
    // The client taken at the start is passed even if it was retired above. publish_session
    // publishes only an authorized, connected client and otherwise clears the record.
    publish_session(client);
}

// Registers with the shared session registry once, then updates this processor's session on every
// call while connected. Otherwise it clears the session but keeps the registration.
void base_tr_processor_t::publish_session(const std::shared_ptr<ws_client_t>& client) {
    const std::string id = client_id();
    if (client && client->authorized.load() && client->connected.load()) {
        // The id and name are read before publish_mutex is taken, so their locks are never taken
        // while it is held.
        const std::string sess_id = get_session_id();
        const std::string name = get_session_name();
        std::lock_guard<std::mutex> l(publish_mutex);
        // Once shutdown has removed the reporter, nothing is added back.
        if (shut_down) return;
        if (!session_published) {
            session_published = true;
            session_reporter.add_reporter(id, true);
        }
        session_reporter.my_session(id, sess_id, name, config().base_url());
    } else {
        std::lock_guard<std::mutex> l(publish_mutex);
        if (session_published) session_reporter.clear_my_session(id);
    }
}

// Forwards every server message to the sinks. An s2a_chat_introduce message also stores the user's
// web id for get_chat_state; the id is empty when it is absent or not a string.
void base_tr_processor_t::forward_to_app(const nlohmann::json& message) {
    std::string type;
    if (message.is_object()) {
        auto it = message.find("message_type");
        if (it != message.end() && it->is_string()) type = it->get<std::string>();
    }
    if (type == "s2a_chat_introduce") {
        std::string web_id;
        auto it = message.find("user_web_id");
        if (it != message.end() && it->is_string()) web_id = it->get<std::string>();
        std::lock_guard<std::mutex> l(chat_mutex);
        user_web_id = web_id;
    }
    notify_sinks([&](processor_events_t& s) { s.app_message(message); });
}

// --- virtual defaults --------------------------------------------------------------

int32_t base_tr_processor_t::output_flags() { return 1; }
// By default there are no channel names; send_format_info receives whatever a derived class
// returns.
std::vector<channel_name_t> base_tr_processor_t::channel_names() { return {}; }

// --- quality and stream format ----------------------------------------------------

void base_tr_processor_t::set_quality(const quality_option_t& option) {
    // The encoder is built outside format_lock. If creation throws, enc stays null and clears the
    // encoder, but the new format is still stored and flagged.
    const audio_format_t format = quality_stream_format(option, stream_sample_rate(), stream_channel_count());
    std::shared_ptr<encoder> enc;
    try {
        enc = encoder_create(format);
    } catch (const std::exception& e) {
        lgr_error(lgr_area_audio, "base_tr_processor_t::set_quality - no encoder for %s: %s",
                  option.to_text().c_str(), e.what());
    }
    {
        std::unique_lock<std::shared_mutex> l(format_lock);
        stream_encoder = enc;
        stream_format_ = format;
        format_changed = true;
    }
    // meter_info exists only after init.
    if (meter_info) {
        meter_info->set_num_channels(stream_channel_count());
        meter_info->set_sample_rate(stream_sample_rate());
    }
}

// Sends the format only when something differs from what was last sent, or when a new client or
// quality set format_changed; with no client it does nothing and leaves the flag set.
void base_tr_processor_t::update_stream_format(double sample_rate) {
    const auto client = get_ws_client();
    if (!client) return;
    // Channels are capped at max_stream_channels_, and a count of zero or less is raised to 1
    // below.
    const int32_t n = std::min(stream_channel_count(), max_stream_channels_);
    const uint64_t mask = stream_channel_mask.load();
    audio_format_t copy;
    bool changed;
    {
        std::unique_lock<std::shared_mutex> l(format_lock);
        changed = format_changed.exchange(false);
        audio_format_t& f = stream_format_;
        if (sample_rate != f.sample_rate) {
            f.sample_rate = sample_rate;
            changed = true;
        }
        if (n != f.num_channels) {
            f.num_channels = n;
            changed = true;
        }
        if (f.num_channels <= 0) {
            f.num_channels = 1;
            changed = true;
        }
        // AAC is held to at most 192000 bit/s. Example: an AAC format at 256000 is sent as 192000.
        if (f.codec == audio_codec_aac && f.bitrate > 192000) {
            f.bitrate = 192000;
            changed = true;
        }
        if (mask != f.channel_mask) {
            f.channel_mask = mask;
            changed = true;
        }
        copy = f;
    }
    // Sent outside the lock, because channel_names is virtual.
    if (changed) client->send_format_info(copy, channel_names());
}

audio_format_t base_tr_processor_t::stream_format() {
    std::shared_lock<std::shared_mutex> l(format_lock);
    return stream_format_;
}

std::shared_ptr<quality_options_set_t> base_tr_processor_t::quality_options() const { return quality_options_; }

std::shared_ptr<mtr::meter_info_t> base_tr_processor_t::get_meter_info() const { return meter_info; }

// --- the settings file ----------------------------------------------------------------

void base_tr_processor_t::read_settings() {
    std::string unusable;
    const auto s = read_tr_settings_file(setup.settings_path, &unusable);
    // An unreadable file is set aside. If it stays where it was, write_settings will not overwrite
    // it.
    if (!unusable.empty()) {
        shared::settings_set_aside_t aside =
            shared::set_aside_unusable_settings_file("base_tr_processor_t::read_settings", setup.settings_path, unusable);
        settings_file_notice_ = std::move(aside.notice);
        if (aside.left_in_place) keep_settings_file_ = true;
    }
    if (!s) return;
    if (s->session_list) {
        std::lock_guard<std::mutex> l(recent_mutex);
        recent_sessions_ = *s->session_list;
    }
    if (s->randomize_session_link) set_randomize_session_link(*s->randomize_session_link);
    // false marks these calls as not made by the user.
    if (s->approve_listeners) set_listeners_approval(*s->approve_listeners, false);
    if (s->disable_remote_recorder) set_disable_remote_recorder(*s->disable_remote_recorder, false);
    if (s->server_external_ip) select_login_server(*s->server_external_ip);
    if (s->credentials) {
        std::lock_guard<std::mutex> l(credentials_mutex);
        credentials = *s->credentials;
    }
    // Sinks are told even when the file held no credentials, and they receive whatever credentials
    // are held.
    const credentials_t read = get_credentials();
    notify_sinks([&](processor_events_t& sink) { sink.credentials_changed(read); });
}

void base_tr_processor_t::write_settings() {
    // A file that could not be read and was left in place is never overwritten by this processor.
    if (keep_settings_file_) {
        lgr_message(lgr_area_fs, "base_tr_processor_t::write_settings - %s is left as it was, not written",
                    setup.settings_path.c_str());
        return;
    }
    tr_settings_t s;
    // The password is stored in its scrambled form, as on_login_reply saved it.
    s.credentials = get_credentials();
    {
        std::lock_guard<std::mutex> l(chat_mutex);
        s.approve_listeners = request_authorization;
    }
    s.disable_remote_recorder = disable_remote_recorder.load();
    s.randomize_session_link = randomize_session_link_.load();
    s.server_external_ip = selected_login_server();
    {
        std::lock_guard<std::mutex> l(recent_mutex);
        s.session_list = recent_sessions_;
    }
    write_tr_settings_file(setup.settings_path, s);
}
