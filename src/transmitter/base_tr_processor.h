// The transmitter session's base: the sending user's login and saved
// credentials, the one WebSocket client of the running session, the session's
// identity and options, the quality and stream format, the session's own
// settings file, the event sinks, and the publication of the running session
// to local talkback clients.
//
// Lifecycle: the transmitter's constructor calls `init` once; the
// transmitter's destructor calls `shutdown` first, so that no client or
// relogin thread calls into the transmitter's overrides or into a sink while
// they go away. Between the two the session cycles between having no client
// (not logged in, logged out, last login failed) and holding one (after a
// successful login or a session rename, `recreate_ws_client`). A client
// leaves service through `retire_ws_client`: at once on the GUI thread, or,
// from the client's own I/O thread, handed to the GUI thread, which releases
// it once the audio thread can no longer hold a copy of it. A client is
// never destroyed on an audio thread or on its own threads: the GUI thread
// ends the client's threads (`ws_client_t::shutdown`) before it lets go of
// it, so a copy that a handler took there has gone by then.
//
// Asynchronous replies (login, relogin, server list, deferred releases) never
// hold a pointer to the session: each registers the session under a fresh
// number (`register_instance`) and looks it up when it arrives, doing
// nothing when the session is gone.
//
// Threads: the GUI thread (page actions, login replies, the settings file,
// quality), the client's I/O thread (every `ws_client_commands` operation),
// the audio thread (`get_ws_client`, `is_streaming`, `format_changed`,
// `audio_block_begin`/`audio_block_end`), the relogin thread. Each value has
// its own lock; getters copy under it. `client_mutex` is taken before
// `format_lock`; no other lock is taken while one of those two is held. A
// new client is built before either is taken, so the audio thread never
// waits for its construction. No notification is
// made while a session lock is held; the sink set has its own lock, held
// shared while a notification runs, so `remove_events_sink` returns only
// when no notification is running into the removed sink.
//
// Failures: the operations return no errors. Login results arrive as codes
// in `con_info_t` and are shown by `login_status`; settings-file problems are
// logged and leave the previous values (and the previous file) in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/audio_format.h"
#include "devices/midi/midi_device_manager.h"
#include "foundation/config.h"
#include "foundation/timer_threaded.h"
#include "foundation/ui_timer.h"
#include "meters/meter_info.h"
#include "platform/shm/shared_segment.h"
#include "service/http/auth.h"
#include "service/tx_client/ws_client.h"
#include "service/tx_client/ws_client_events.h"
#include "talkback/tb_session_registry.h"
#include "transmitter/processor_events.h"
#include "transmitter/quality_options.h"
#include "transmitter/saved_login.h"

class encoder;
class async_request_auto_init_t;
namespace evl {
class access_base_it;
}

// The login panel's state (`base_tr_processor_t::login_status`).
struct login_status_t {
    bool logged_in = false;        // the last result was a granted login
    bool login_enabled = true;     // the panel's button logs in (else out)
    bool connected = false;        // logged in and the connection is open
    bool connecting = false;       // logged in, not connected, not given up
    bool show_error = true;        // `text` is an error for a "Login Error" box
    bool update_available = false; // a client update is offered or required
    std::string text;              // the status line
};

// The login panel's state for a login result; `connected` and `failed` are
// the client's flags (false without a client).
login_status_t make_login_status(const con_info_t& info, bool connected, bool failed);

// Starts a login request and calls `on_done` once, later, on the GUI thread.
using tr_login_fn = std::function<void(const std::string& username, const std::string& password,
                                       const std::string& agent_host_hint,
                                       std::function<void(const con_info_t&)> on_done)>;
// Starts a server-list request; `on_done` once, later, on the GUI thread.
using tr_server_list_fn = std::function<void(std::function<void(const server_list_t&)> on_done)>;

// What a session is built with. Every field left empty takes the program's
// own: the process-wide configuration, the settings file in the application
// folder, the monotonic clock, the user's talkback registry, the login
// service, the GUI event loop. Tests replace them.
struct tr_session_setup_t {
    const config_t* config = nullptr;
    std::string settings_path;
    // Paces the relogin thread's waits.
    std::shared_ptr<timer_clock_it> clock;
    shm::segment_opener_t registry_opener;
    std::string registry_name;
    tr_login_fn login;
    tr_server_list_fn server_list;
    ws_client_options_t client_options;
    // Where deferred work runs (the GUI thread); taken at construction.
    evl::access_base_it* gui = nullptr;
    // Starts the HTTP client for the session's life (off in tests that never
    // reach the login service).
    bool start_http = true;
    // The MIDI device manager the transmitter's MIDI input uses.
    md_manager_ptr midi_manager;
};

class base_tr_processor_t : public ws_client_commands {
public:
    explicit base_tr_processor_t(tr_session_setup_t setup = {});
    // Calls `shutdown`, then releases the rest. GUI thread.
    ~base_tr_processor_t() override;
    base_tr_processor_t(const base_tr_processor_t&) = delete;
    base_tr_processor_t& operator=(const base_tr_processor_t&) = delete;

    // Once, from the transmitter's constructor after its own members exist:
    // starts the HTTP client, makes the output id and the initial format,
    // reads the settings file and picks the session name. GUI thread.
    void init();
    // Removes the talkback record, stops and joins the relogin thread, writes
    // the settings file, stops and releases the client and every retired
    // one. Later calls do nothing. GUI thread.
    void shutdown();

    // --- sinks (GUI thread) ---
    // A sink already in the set, or null, is not added again.
    void add_events_sink(processor_events_t* sink);
    void remove_events_sink(processor_events_t* sink);

    // --- the client ---
    // A copy of the client; empty when there is none. Any thread.
    std::shared_ptr<ws_client_t> get_ws_client();
    // A client exists and its connection is open. Any thread.
    bool is_connected();
    // Stops the client (if any) and makes a new one that connects at once.
    // GUI thread, or the I/O thread of no client.
    virtual void recreate_ws_client();
    // Takes the client out of service. `deferred`: from the client's own I/O
    // thread; the GUI thread releases it later.
    void retire_ws_client(bool deferred);
    // The audio thread brackets every block in which it uses the client;
    // retired clients are released only outside such a block. Never wait,
    // never allocate.
    void audio_block_begin() noexcept;
    void audio_block_end() noexcept;
    // The client for the audio thread, valid until `audio_block_end`; null
    // when there is none. No lock and no reference count: the audio thread
    // never waits for a thread that replaces the client, and never holds the
    // last reference to one, so no client is ever released on it. Audio
    // thread, inside a block.
    ws_client_t* audio_block_client() const noexcept { return audio_client_.load(); }
    // Releases the retired clients that no audio block can hold any more;
    // the number still waiting. GUI thread.
    size_t release_retired_clients();

    // --- the instance map (any thread) ---
    uint64_t register_instance();
    static base_tr_processor_t* find_instance(uint64_t id);
    static void forget_instance(uint64_t id);

    // Takes `id` unless another session holds it. Any thread.
    void set_client_id(const std::string& id);
    std::string client_id() const;

    // --- login (GUI thread unless said) ---
    // Starts a login. `password_is_saved`: `password` is the stored form.
    virtual void login(const std::string& username, const std::string& password, bool keep_signed_in,
                       bool auto_login, bool password_is_saved,
                       const std::function<void(const con_info_t&)>& on_done);
    virtual void relogin();
    virtual void logout();
    login_status_t login_status();
    credentials_t get_credentials();
    void set_auto_login(bool on);
    void set_keep_signed_in(bool on);
    // Whether the relogin thread is working (tests and diagnostics).
    bool relogin_running() const;

    // --- login servers (GUI thread) ---
    // `on_done` runs with the server-list lock held: it must not call the
    // three operations below.
    void update_server_list(
        std::function<void(const std::vector<std::shared_ptr<server_info_t>>&, const std::string&)> on_done);
    std::vector<std::shared_ptr<server_info_t>> server_list();
    std::string selected_login_server();
    void select_login_server(const std::string& text);

    // --- identity and options (GUI thread) ---
    void set_session_name(const std::string& name);
    std::string session_link();
    const std::vector<std::string>& recent_sessions() const;  // GUI thread only, no lock
    std::vector<std::string> recent_sessions_copy();           // any thread, under the list's lock
    void add_recent_session(const std::string& name);
    void remove_recent_session(const std::string& name);
    void set_session_password(const std::string& password, bool enabled);
    std::string session_password();
    bool is_session_password_enabled();
    void set_listeners_approval(bool value, bool user_initiated);
    void set_disable_remote_recorder(bool value, bool user_initiated);
    void set_randomize_session_link(bool on);
    bool randomize_session_link() const;
    void set_latency(double seconds);
    void set_streaming(bool on);
    void set_stream_name(const std::string& name);
    double connected_clients() const;
    void send_chat_message(const std::string& json_text);
    void request_chat_users_list();

    // --- quality and stream format (GUI thread) ---
    void set_quality(const quality_option_t& option);
    void update_stream_format(double sample_rate);
    audio_format_t stream_format();
    std::shared_ptr<quality_options_set_t> quality_options() const;
    // The transmitter's meter record (made by `init`); `set_quality` keeps
    // its channel count and sample rate.
    std::shared_ptr<mtr::meter_info_t> get_meter_info() const;
    // Read and cleared by the transmitter's format task, read by the audio thread.
    std::atomic<bool> format_changed{false};
    // Most channels one stream carries (128).
    int32_t stream_channel_limit() const { return max_stream_channels_; }
    // The stream's channel mask, set by the transmitter when audio starts.
    std::atomic<uint64_t> stream_channel_mask{0};

    // --- the settings file (GUI thread) ---
    // A file that is there but cannot be used is set aside before the
    // defaults are written over it (shared::set_aside_unusable_settings_file);
    // one that cannot be set aside is left as it is, and `write_settings`
    // then never writes it.
    void read_settings();
    void write_settings();
    // What the user is to be told of a settings file set aside by
    // `read_settings`; empty when there is none or it was taken already.
    std::string take_settings_file_notice() { return std::exchange(settings_file_notice_, std::string()); }

    // --- the session's own virtual operations ---
    virtual int32_t output_flags();
    virtual int32_t stream_channel_count() = 0;
    virtual std::vector<channel_name_t> channel_names();
    virtual double stream_sample_rate() = 0;
    virtual uint64_t channel_mask() = 0;

    // --- ws_client_commands ---
    void output_changed() override;
    void connection_status_changed() override;
    void audio_format_changed(const audio_format_t& format) override;
    void mute_changed(bool is_muted) override;
    void latency_changed(double seconds) override;
    void connected_clients_changed(double count) override;
    void toggle_transport_start() override;
    void set_transport_position(double seconds) override;
    transport_state_t get_transport_state() override;
    con_info_t get_con_info() override;
    void token_prolonged(const token_info_t& info) override;
    void show_warning(const std::string& text) override;
    void show_marketing_message(const std::string& html) override;
    std::string get_session_id() override;
    shared::output_t get_output() override;
    void set_output(const shared::output_t& output, bool notify) override;
    std::string get_session_password() override;
    void session_password_changed(const std::string& enc_pwd) override;
    bool get_disable_remote_recorder() override;
    bool is_streaming() override;
    void forward_to_app(const nlohmann::json& message) override;
    void request_authorization_changed(bool value) override;
    void disable_remote_recorder_changed(bool value) override;
    chat_state_t get_chat_state() override;
    std::string get_session_name() override;
    double get_latency() override;
    void clients_user_limit_changed(int32_t limit) override;
    int32_t get_clients_user_limit() override;

    // The placeholder of a password whose plain text this session does not hold.
    const std::string masked_password = "********";

protected:
    // Calls `fn` on every sink, in address order, with the sink lock shared.
    template <class Fn>
    void notify_sinks(Fn&& fn) {
        std::shared_lock<std::shared_mutex> l(sinks_lock);
        for (processor_events_t* s : sinks) fn(*s);
    }

    const config_t& config() const { return *setup.config; }
    // The MIDI device manager the session was built with; empty for the
    // process-wide one.
    const md_manager_ptr& setup_midi_manager() const { return setup.midi_manager; }
    // `output.num_channels` = the stream's channel count now. Any thread but
    // an audio thread (takes the output lock).
    void refresh_output_channels();

private:
    struct login_request_t;
    struct retired_client_t {
        uint64_t audio_blocks_at_retire;
        std::shared_ptr<ws_client_t> client;
    };

    static void on_login_reply(const login_request_t& request, const con_info_t& reply);
    void do_relogin_with_delay_on_thread();
    void on_relogin_reply(uint64_t id, const con_info_t& reply);
    void schedule_retired_release();
    bool retired_releasable(const retired_client_t& entry) const;
    void publish_session(const std::shared_ptr<ws_client_t>& client);

    tr_session_setup_t setup;
    int32_t max_stream_channels_ = 128;

    std::shared_ptr<ws_client_t> ws_client;
    std::mutex client_mutex;
    // `ws_client`'s object for the audio thread; written under client_mutex.
    // A replaced one stays alive on the retired list until no block can use it.
    std::atomic<ws_client_t*> audio_client_{nullptr};
    std::set<processor_events_t*> sinks;
    std::shared_mutex sinks_lock;

    audio_format_t stream_format_;
    std::shared_ptr<encoder> stream_encoder;
    std::shared_mutex format_lock;

    std::string session_password_digest;
    std::string session_password_;
    bool session_password_enabled = false;
    std::string digest_session_id;  // the session id the digest was made with
    // The session id whose unknown password was last logged: the client asks
    // for the digest on every message it builds.
    std::string unknown_password_logged_id;

    std::atomic<double> latency{0.5};
    std::mutex latency_mutex;
    int32_t clients_user_limit = 0;
    shared::output_t output;
    std::mutex output_mutex;
    credentials_t credentials;
    con_info_t con_info;
    std::mutex credentials_mutex;

    std::list<retired_client_t> retired_clients;
    mutable std::mutex retired_mutex;
    std::atomic<uint64_t> audio_blocks{0};
    std::atomic<bool> audio_in_block{false};
    bool release_scheduled = false;  // guarded by retired_mutex

    std::shared_ptr<mtr::meter_info_t> meter_info;
    std::shared_ptr<quality_options_set_t> quality_options_;
    std::atomic<bool> streaming{false};
    std::atomic<bool> disable_remote_recorder{false};

    std::vector<std::string> recent_sessions_;
    std::mutex recent_mutex;
    std::string settings_file_notice_;  // GUI thread
    // Set by `read_settings` (at init) when the file could not be set aside.
    std::atomic<bool> keep_settings_file_{false};
    std::atomic<bool> randomize_session_link_{true};
    std::atomic<bool> transport_control_allowed{false};
    std::atomic<bool> transport_started{false};
    std::atomic<double> transport_position{0.0};
    std::string selected_login_server_;
    std::vector<std::shared_ptr<server_info_t>> login_servers;
    std::mutex server_mutex;
    std::atomic<double> connected_clients_{0.0};
    std::string session_name;
    std::mutex session_mutex;

    std::thread relogin_thread;
    mutable std::mutex relogin_mutex;
    std::atomic<bool> relogin_finished{true};
    std::condition_variable relogin_wake;
    std::mutex relogin_wait_mutex;
    std::atomic<bool> relogin_stop{false};

    std::mutex chat_mutex;
    std::string user_web_id;
    bool request_authorization = false;

    std::shared_ptr<async_request_auto_init_t> request_holder;
    std::string client_id_;
    tb_session_reporter_t session_reporter;
    bool session_published = false;  // guarded by publish_mutex
    std::mutex publish_mutex;
    ui_timer_t retired_timer;  // GUI thread: retries the release of retired clients
    bool shut_down = false;  // guarded by publish_mutex
};
