// The receiver session's base: the joined sessions (at most four at once),
// each with its record and its WebSocket client; the event sink of every
// client; the listeners; the user's identity towards the service; the recent
// sessions and the receiver's own settings file; the MIDI time-code
// generator that follows one session's clock; the publication of the
// streaming session to local talkback clients; and the per-session audio
// pull for the output block.
//
// Lifecycle: constructed on the GUI thread, then `start_up` once (the
// receiver's constructor): the HTTP client, the generator, the settings file,
// the GUI tick. The most-derived destructor calls `shutdown` first (so no
// client calls an override that is gone); the base's destructor calls it
// again, which then does nothing. Shutdown stops every client and the
// generator, writes the settings file, withdraws the talkback record.
//
// Sessions: `add_session` gives ids from 101 up, never reused in a run;
// `start_session` makes the client; `remove_session` drops the client, erases
// the record and tells the listeners (status change, then an empty audio
// format). Every lookup hands out a shared_ptr copy, so a record (or a
// client) outlives its removal while a caller holds it.
//
// Releasing: a client is never destroyed on the audio thread, on its own I/O
// thread or inside an event call. Dropped clients and erased records go to a
// retired list; the GUI tick (every `gui_tick_ms`) releases each entry once
// the list holds its last reference.
//
// Threads:
// - GUI thread: construction, destruction, add/start/remove, password, mute,
//   identity changes typed by the user, recent sessions, the settings file,
//   `session_status`, `gui_tick`, the MIDI time-code settings.
// - A client's I/O thread: the event slots of `ws_client_events_recv_t`
//   (except the ones below); the GUI thread after a failed discovery.
// - The audio thread: `audio_block_begin`, `pull_session_audio`,
//   `audio_block_end`, and the events a client raises from inside its pull
//   (`stream_position`, `stream_clock_reset`, `video_*_due`, the underrun's
//   `show_warning`). It allocates nothing (once `scratch_channels` fits) and
//   takes `sessions_lock` shared once per block.
//
// Locks: `sessions_lock` (shared for lookups, exclusive to insert or erase) is
// never held while listeners are called or while the generator is started or
// stopped. The generator's `set_active`/`set_settings` run under
// `mtc_mutex`, which the generator's sink never takes. Listeners are called
// under `listeners_lock` shared and must not call `add_events_sink` or
// `remove_events_sink` from inside a call.
//
// Failures: nothing is returned as an error. An unknown session id gives empty
// results and does nothing (`remove_session` still notifies). A client that
// cannot be made is logged and reported as a status change; the session stays
// without a client. Settings-file problems are logged and keep what was read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/audio_format.h"
#include "devices/midi/midi_device_manager.h"
#include "devices/midi/mtc_generator.h"
#include "devices/midi/timecode.h"
#include "mixer/mixer_links.h"
#include "platform/shm/shared_segment.h"
#include "receiver/processor_recv_events.h"
#include "service/rx_client/recv_audio_path.h"
#include "service/http/sess_info.h"
#include "service/rx_client/ws_client_events_recv.h"
#include "service/rx_client/ws_client_recv.h"
#include "talkback/tb_session_registry.h"

class auth_config_it;
class async_request_auto_init_t;
class config_t;
namespace evl {
class access_base_it;
}

// A session's count of received audio packets as the GUI tick sees it,
// tick after tick: when it last moved. GUI thread only.
class packet_watch_t {
public:
    // Notes `count` at `now`. The first look after `stop` begins the watch;
    // `start_moves`: whether that beginning counts as a move (a watch that
    // must see packets from then on), or only a later change of the count
    // does (packets that came before the watch do not count).
    void see(uint64_t count, int64_t now, bool start_moves) {
        if (!watched) {
            watched = true;
            packets = count;
            moved_ns = start_moves ? std::optional<int64_t>(now) : std::nullopt;
        } else if (count != packets) {
            packets = count;
            moved_ns = now;
        }
    }
    void stop() { watched = false; }
    // The count moved within the `span` before `now`.
    bool moved_within(int64_t now, int64_t span) const { return moved_ns && now - *moved_ns < span; }

private:
    bool watched = false;
    uint64_t packets = 0;
    std::optional<int64_t> moved_ns;
};

// One joined session: the link's fields (`sess_info_t`, which the client reads
// when it is made) and the receiver's state of it. Made by `add_session`.
//
// The flags are atomics (one writer, readers anywhere). The texts inherited
// from `sess_info_t` that change after creation (`output_id`,
// `midi_output_id`) and `password` are read and written under `text_lock`
// through the processor's getters, and so is `known_name`; `client` under
// `client_lock`.
struct rc_sess_info_t : sess_info_t, std::enable_shared_from_this<rc_sess_info_t> {
    int32_t local_id = 0;
    // The stream time last turned into a timecode text and when (steady-clock
    // nanoseconds); the time waiting for the GUI tick.
    std::atomic<double> last_time{0.0};
    std::atomic<int64_t> last_time_sent_at{0};
    std::atomic<double> pending_time{0.0};
    std::atomic<bool> time_pending{false};
    // The GUI tick's own: whether the session streamed at the last tick and
    // whether a time is shown, which its stream's end clears.
    std::atomic<bool> clock_streaming{false};
    std::atomic<bool> time_shown{false};

    std::atomic<bool> muted{false};
    // The transmitter's mute as it last reported it (network thread).
    std::atomic<bool> transmitter_muted{false};
    std::atomic<bool> auth_status{false};
    std::atomic<bool> for_authorization{false};
    std::atomic<bool> for_authorization_seen{false};
    std::atomic<bool> remote_recorder_disabled{false};
    // An underrun warning raised on the audio thread, for the GUI tick.
    std::atomic<bool> warning_pending{false};
    // "missing ws" has been logged for this session.
    std::atomic<bool> missing_client_logged{false};
    // The session plays and no audio packet came for `audio_stall_ns`.
    // Written by the GUI tick, read anywhere.
    std::atomic<bool> audio_stalled{false};
    // The GUI tick's watches of the arrivals (GUI thread only): one while the
    // session plays, one while it waits for approval instead. `audio_arriving`:
    // that one moved within `audio_stall_ns` (written by the GUI tick, read
    // anywhere).
    packet_watch_t flow_watch;
    packet_watch_t arrival_watch;
    std::atomic<bool> audio_arriving{false};

    mutable std::mutex text_lock;
    std::string password;
    // The last session name the service gave: shown while the service is
    // out of reach and the client knows none.
    std::string known_name;
    // The last streaming server the service named, "host:port": shown while
    // the service cannot be reached or is asked again.
    std::string known_host;

    mutable std::shared_mutex client_lock;
    std::shared_ptr<ws_client_recv_t> client;
};

// A value snapshot of one joined session (`base_rc_processor_t::session_status`).
struct rc_session_status_t {
    int32_t num_streams = 1;
    double latency = 0.5;
    bool muted_by_transmitter = true;
    bool is_authorized = true;
    bool inactive = false;       // a client exists and is not streaming
    bool streaming = false;      // status bits connected, format, outputs
    bool connected = false;      // the client's connection is open (format or not)
    // The last discovery failed for another reason than a missing
    // transmitter (the service cannot be reached, answers with an error):
    // `status_text` says which.
    bool unreachable = false;
    bool remote_recorder_disabled = false;
    bool has_session_name = false;  // the client knows the session's name now
    bool update_available = false;
    bool muted = false;          // the local mute
    bool error = false;
    bool waiting_for_transmitter = false;
    bool disconnected = true;    // neither inactive nor streaming
    bool password_required = false;
    bool wrong_password = false;
    bool audio_stalled = false;  // plays (`rc_session_plays`), yet no audio arrives
    // Waits for approval (`rc_session_waits_for_approval`), yet audio
    // arrives: a service may send it before the approval, and it plays.
    bool audio_arriving = false;
    std::string session_name;    // the client's, else the last one it knew
    std::string update_link;
    std::string status_text;
    std::string host;            // the discovered server's, else the link's
    audio_format_t audio_format{};
    bool has_audio_format = false;
};

// Whether audio should arrive from the session: connected, neither waiting
// for its password nor for the transmitter's approval (the service holds
// the audio back then), and not muted by its transmitter.
inline bool rc_session_plays(bool streaming, bool password_refused, bool is_authorized, bool muted_by_transmitter) {
    return streaming && !password_refused && is_authorized && !muted_by_transmitter;
}
inline bool rc_session_plays(const rc_session_status_t& s) {
    return rc_session_plays(s.streaming, s.password_required && s.wrong_password, s.is_authorized,
                            s.muted_by_transmitter);
}
// Connected and held back until the listener gives the session's password
// (the stored one was refused). A service may announce the audio format only
// after the password: this holds with or without one.
inline bool rc_session_waits_for_password(const rc_session_status_t& s) {
    return s.connected && s.password_required && s.wrong_password;
}
// Connected and held back until the transmitter approves the listener. A
// service may announce the audio format only after the approval (and treat
// a listener that comes back after a stall as a new one): this holds with
// or without one.
inline bool rc_session_waits_for_approval(bool connected, bool password_refused, bool is_authorized) {
    return connected && !password_refused && !is_authorized;
}
inline bool rc_session_waits_for_approval(const rc_session_status_t& s) {
    return rc_session_waits_for_approval(s.connected, s.password_required && s.wrong_password, s.is_authorized);
}

// What a receiver session is built with. Every field left empty takes the
// program's own. Tests replace them.
struct rc_session_setup_t {
    // The configuration every client authenticates with (and "mtc_averaging");
    // the process-wide one by default.
    const config_t* config = nullptr;
    // The settings file; default "<application folder of app id + "-recv">/"
    // + the same name.
    std::string settings_path;
    shm::segment_opener_t registry_opener;
    std::string registry_name;
    md_manager_ptr midi_manager;
    // Where deferred work runs (the GUI thread).
    evl::access_base_it* gui = nullptr;
    // The clients' timer periods and clocks.
    ws_recv_timing_t client_timing;
    recv_clocks_t client_clocks;
    // Steady-clock nanoseconds (the timecode text's 33 ms rule).
    std::function<int64_t()> steady_ns;
    // The MIDI time-code generator's clock.
    std::shared_ptr<mtc_clock_it> mtc_clock;
    // Makes the GUI-thread timers (the GUI tick; the receiver's own).
    std::function<std::unique_ptr<mixer_timer_it>()> make_timer;
    // Starts the HTTP client for the session's life (off in tests that never
    // reach the service).
    bool start_http = true;
};

// The default path of the receiver's settings file.
std::string rc_settings_file_path();

class base_rc_processor_t : public ws_client_events_recv_t, public mtc_event_sink_it {
public:
    static constexpr int32_t first_session_id = 101;
    static constexpr int32_t max_sessions = 4;
    static constexpr double gui_tick_ms = 33.0;
    static constexpr int64_t timecode_interval_ns = 33'000'000;
    // A playing session from which no audio came for this long is shown as
    // stalled (`rc_session_status_t::audio_stalled`) until audio comes again.
    static constexpr int64_t audio_stall_ns = 1'000'000'000;

    explicit base_rc_processor_t(rc_session_setup_t setup = {});
    ~base_rc_processor_t() override;
    base_rc_processor_t(const base_rc_processor_t&) = delete;
    base_rc_processor_t& operator=(const base_rc_processor_t&) = delete;

    // Once, from the receiver's constructor: HTTP client, generator (inactive),
    // settings file, GUI tick. GUI thread.
    void start_up();
    // Stops the tick, every client (released here) and the generator; writes
    // the settings file; withdraws the talkback record. Later calls do
    // nothing. GUI thread.
    void shutdown();

    // --- listeners (GUI thread) ---
    // A listener already in the set, or null, is not added again.
    void add_events_sink(processor_recv_events_t* sink);
    // Returns once no call into `sink` is running.
    void remove_events_sink(processor_recv_events_t* sink);

    // --- sessions ---
    // GUI thread. A new record from `link` (`parse_session_link`; a link that
    // does not match leaves the texts empty); a non-empty `midi_output_id`
    // replaces the link's. Returns the new id. The limit is the caller's.
    virtual int32_t add_session(const std::string& link, const std::string& midi_output_id);
    // GUI thread: makes and starts the session's client (the old one is
    // retired) and hands it the stored password. Unknown id: nothing. A client
    // that cannot be made is logged, the listeners get
    // `session_connection_status_changed`, the session stays without one.
    virtual void start_session(int32_t session);
    // GUI thread: retires the session's client.
    void stop_session(int32_t session);
    // GUI thread: stop, erase, then slot 1 (status change) and slot 5 (empty
    // format) for the id, through their overrides. Unknown ids notify too.
    virtual void remove_session(int32_t session);
    // The piece of `remove_session` that erases the record (retired) and
    // clears the MIDI and time-code source fields. GUI thread.
    virtual void erase_session(int32_t session);
    // The receiver's output rate; the clients are made at it.
    virtual double output_sample_rate() = 0;
    virtual bool can_receive_video() { return false; }
    virtual bool uses_session_sync() { return false; }

    // --- lookups (any thread; shared locks, no allocation but the copy) ---
    std::shared_ptr<rc_sess_info_t> session_info(int32_t session) const;
    std::shared_ptr<ws_client_recv_t> session_client(int32_t session) const;
    std::vector<int32_t> session_ids() const;  // ascending
    int32_t joined_session_count() const;
    bool is_session_streaming(int32_t session) const;
    // "None" for -1; the client's session name, else the last one it knew
    // (a session whose stream ended keeps its name in the lists); empty when
    // never known.
    std::string session_name(int32_t session) const;
    // Empty unless both the service's session id and the server URL are known.
    std::string server_session_id(int32_t session) const;
    std::string session_server_url(int32_t session) const;
    std::string session_midi_output_id(int32_t session) const;
    std::string session_output_id(int32_t session) const;
    std::string session_link(int32_t session) const;
    // The client's format and whether it plays; zeros without a client.
    std::pair<audio_format_t, bool> session_audio_format(int32_t session) const;

    // --- per-session commands (GUI thread) ---
    void change_output(int32_t session, const std::string& output_id);
    void change_midi_output(int32_t session, const std::string& midi_output_id);
    void set_session_password(int32_t session, const std::string& password);
    void toggle_session_mute(int32_t session);
    bool is_session_muted(int32_t session) const;

    // --- status and identity ---
    // GUI thread: a snapshot; an unknown id gives the defaults.
    rc_session_status_t session_status(int32_t session) const;
    bool is_for_authorization(int32_t session) const;
    bool session_auth_status(int32_t session) const;
    bool session_for_authorization_seen(int32_t session) const;
    // Tells the listeners `auth_status_changed` with the approval object.
    void notify_auth_status(int32_t session);
    // A new display name (not empty, not only white space, not the current
    // one): stored and written to the settings file; with `reintroduce` and a
    // known user id, "b2s_chat_introduce" is sent to every joined session.
    void set_user_name(const std::string& name, bool reintroduce);
    void reintroduce_user(int32_t session);
    void send_chat_text(int32_t session, const std::string& text);
    std::string user_name() const;
    std::string get_user_id() const;

    // --- recent sessions and the settings file ---
    // Front insert; an entry of the same name goes; an empty name is ignored.
    void add_recent_session(const std::string& name, const std::string& link);
    void remove_recent_session(const std::string& name);
    std::string recent_session_link(const std::string& name) const;
    std::vector<std::string> recent_session_names() const;  // empty names skipped
    std::vector<std::pair<std::string, std::string>> recent_sessions() const;
    const std::string& settings_file() const { return setup_.settings_path; }
    // Reads the file; a bad key or list element is logged and skipped. A
    // file that is there but cannot be used is set aside before the defaults
    // are written over it (shared::set_aside_unusable_settings_file); one
    // that cannot be set aside is left as it is and never written.
    void load_settings();
    // What the user is to be told of a settings file set aside by
    // `load_settings`; empty when there is none or it was taken already.
    // The start's thread (the GUI thread).
    std::string take_settings_file_notice() { return std::exchange(settings_file_notice_, std::string()); }
    // Replaces the file (temporary file + rename); serialised; false (logged)
    // when it could not be written, the old file then stays, or when it is
    // one `load_settings` could not set aside, left as it was.
    bool save_settings();

    // --- MIDI time code and MIDI timing ---
    bool is_midi_output_on() const { return midi_output_on_.load(); }
    double midi_delay() const { return midi_delay_; }
    // The first slack of 0 or less tells the listeners `midi_late_changed`.
    void note_midi_lateness(double slack_seconds);
    bool midi_late_reported() const { return midi_late_reported_.load(); }
    int32_t mtcg_source_session() const { return mtcg_source_session_.load(); }
    void set_mtcg_source_session(int32_t session) { mtcg_source_session_.store(session); }
    int32_t midi_source_session() const { return midi_source_session_.load(); }
    void set_midi_source_session(int32_t session) { midi_source_session_.store(session); }
    // Under `mtc_mutex` (never under `sessions_lock`). GUI or I/O thread.
    void set_mtc_active(bool active);
    void set_mtc_settings(const mtc_settings_t& settings);
    mtc_settings_t mtc_settings() const;
    uint64_t last_mtc_time_ms() const { return last_mtc_time_ms_.load(); }

    // --- the audio pull (audio thread) ---
    // Copies the joined records (at most `max_sessions`, ascending ids) into a
    // fixed array under `sessions_lock` shared; no allocation.
    void audio_block_begin() noexcept;
    // Drops the block's copies (never the last reference: erased records are
    // retired).
    void audio_block_end() noexcept;
    // The ids of the block's records (valid between begin and end).
    size_t audio_block_session_count() const noexcept { return block_count_; }
    const std::shared_ptr<rc_sess_info_t>& audio_block_session(size_t i) const noexcept { return block_records_[i]; }
    // Fills `channels[0..n)` with the session's decoded audio for `frames`
    // frames: channels beyond the session's count c are silenced; when c > n
    // the surplus goes to `scratch_channels` (which grows then, and only
    // then). Without a client the range keeps what it holds. Outside a block
    // (tests) the record is looked up under the lock.
    void pull_session_audio(int32_t session, float** channels, uint32_t n, uint32_t frames,
                            const shared::block_time_t& time) noexcept;

    // --- the GUI tick (GUI thread; also called by tests) ---
    // Sends the pending timecode texts, watches each playing session's audio
    // arrivals on `steady_ns` (a change of `audio_stalled` is told to the
    // listeners with `session_audio_flow_changed`) and releases the retired
    // entries that only the retired list still holds. Returns the entries
    // still waiting.
    size_t gui_tick();
    size_t retired_count() const;

    // --- ws_client_events_recv_t (see that header for threads) ---
    void connection_status_changed(uint32_t session) override;
    void push_error(uint32_t session, const std::string& text) override;
    void outputs_changed(uint32_t session, const std::vector<std::shared_ptr<shared::output_t>>& outputs) override;
    void mute_changed(uint32_t session, bool muted) override;
    void audio_format_changed(uint32_t session, const std::string& output_id,
                              const std::vector<channel_name_t>& names) override;
    void midi_output_changed(uint32_t session, const std::string& output_id) override;
    void password_required(uint32_t session) override;
    void latency_changed(uint32_t session, double seconds) override;
    // Applies the 33 ms / 1 s rule and leaves the time for the GUI tick.
    void session_time_changed(uint32_t session, double seconds, const std::optional<frame_rate_t>& rate) override;
    void app_message(uint32_t session, const nlohmann::json& message) override;
    void disable_remote_recorder_changed(uint32_t session, bool disabled) override;
    void channel_names_changed(uint32_t session, const std::vector<channel_name_t>& names) override {}
    // Audio thread: the generator's clock sample (time-code source only), then
    // the timecode rule.
    void stream_position(uint32_t session, double stream_seconds, double wall_seconds) override;
    // Audio thread: the generator's position (time-code source only).
    void stream_clock_reset(uint32_t session, bool event, bool playing, double stream_seconds, double wall_seconds,
                            double offset) override;

    // --- mtc_event_sink_it (generator thread) ---
    void on_mtc_bytes(const uint8_t* bytes, int count) override {}
    void on_mtc_timecode(const timecode_t tc) override {}

protected:
    // Calls `fn` on every listener under `listeners_lock` shared.
    void for_each_listener(const std::function<void(processor_recv_events_t&)>& fn);
    // Hands `object` to the retired list (released by the GUI tick).
    void retire(std::shared_ptr<void> object);
    // The same for a client, which `shutdown` also stops and joins.
    void retire_client(std::shared_ptr<ws_client_recv_t> client);
    const rc_session_setup_t& setup() const { return setup_; }
    // The record of the current audio block, or a locked lookup outside one.
    std::shared_ptr<rc_sess_info_t> audio_record(int32_t session) const noexcept;
    bool is_shut_down() const { return shut_down_.load(); }
    // Whether the calling thread is inside this processor's audio block.
    bool in_audio_block() const noexcept;
    // The subclass's part of the GUI tick, after the timecode texts.
    virtual void on_gui_tick() {}

    std::shared_ptr<mtc_generator_t> mtc_generator;
    std::atomic<uint64_t> last_mtc_time_ms_{0};

private:
    void handle_chat_introduce(const std::shared_ptr<rc_sess_info_t>& record, const nlohmann::json& m);
    void handle_chat_alter_user(const std::shared_ptr<rc_sess_info_t>& record, const nlohmann::json& m);
    void publish_talkback(int32_t session);
    void send_timecode_texts();
    void watch_audio_flow();
    int64_t steady_now() const;

    rc_session_setup_t setup_;

    mutable std::shared_mutex listeners_lock_;
    std::set<processor_recv_events_t*> listeners_;

    mutable std::mutex recent_lock_;
    std::vector<std::pair<std::string, std::string>> recent_sessions_;
    std::string settings_file_notice_;  // the start's thread
    // Set by `load_settings` when the file could not be set aside; read by
    // `save_settings` on any thread.
    std::atomic<bool> keep_settings_file_{false};

    std::atomic<bool> midi_output_on_{true};

    mutable std::shared_mutex sessions_lock_;
    std::map<int32_t, std::shared_ptr<rc_sess_info_t>> sessions_;

    mutable std::mutex mtc_mutex_;
    std::atomic<int32_t> midi_source_session_{0};
    std::atomic<int32_t> mtcg_source_session_{0};

    // Audio thread only.
    std::vector<float> scratch_channels_;
    std::vector<float*> scratch_pointers_;
    std::array<std::shared_ptr<rc_sess_info_t>, max_sessions> block_records_{};
    size_t block_count_ = 0;
    std::atomic<bool> in_block_{false};

    mutable std::mutex identity_lock_;
    std::string user_id_;
    std::string user_name_ = "Unknown";
    const std::string reporter_id_;
    bool reporter_registered_ = false;  // under identity_lock_

    std::atomic<bool> midi_late_reported_{false};
    double midi_delay_ = 0.0;

    std::mutex save_lock_;
    mutable std::mutex retired_lock_;
    std::vector<std::shared_ptr<void>> retired_;
    std::vector<std::weak_ptr<ws_client_recv_t>> retired_clients_;  // under retired_lock_

    std::shared_ptr<async_request_auto_init_t> http_auto_init_;
    tb_session_reporter_t session_reporter_;
    std::unique_ptr<mixer_timer_it> tick_timer_;
    std::atomic<bool> started_{false};
    std::atomic<bool> shut_down_{false};
};
