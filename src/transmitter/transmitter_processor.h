// The sending side of a streaming session: the session base (login, the one
// WebSocket client, options, format) plus everything that touches audio.
//
// Made once by `main` before the channel mixer; the mixer registers itself
// (`set_mixer`) and starts the input device with `audio_callback()`. For
// every input block the processor lets the mixer fill the streamed channels,
// sends the clock messages that are due ("p2s_clock_rst_time" once per
// connection and clock start, "p2s_clock" and "p2s_sync" per live block) and
// hands the channels to `ws_client_t::send_audio`.
//
// Threads:
// - construction, destruction, `prepare`, the format task, the displays and
//   the stream queries: the GUI thread (the queries also on the client's I/O
//   thread);
// - `process_block`: the input device's audio thread; it allocates nothing
//   but the small clock messages (audio files are decoded ahead by their
//   players' own threads), waits for no network and never waits for the
//   file players' locks;
// - `connection_status_changed`: the client's I/O thread or the GUI thread.
// Nothing here reports failures: a block that cannot be sent is dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/ad_types.h"
#include "devices/midi/midi_device_manager.h"
#include "devices/midi/timecode.h"
#include "foundation/text.h"
#include "media/audio_file_player.h"
#include "media/video_player.h"
#include "mixer/mixer_links.h"
#include "service/ws_clock_messages.h"
#include "transmitter/base_tr_processor.h"
#include "transmitter/tr_gui.h"
#include "video/video_player.h"

class channels_mixer_t;
class wv_data_source_it;


// The wall-clock seconds of "now" (`unix_time_us` by default) and the
// monotonic nanoseconds of the sync time base (the steady clock by default).
// Tests replace them to pace the clock messages.
struct tr_clocks_t {
    std::function<double()> wall_seconds;
    std::function<int64_t()> monotonic_ns;
};

// The stream's speaker mask for `channels` transmit channels (0 above 16).
uint64_t tr_channel_mask_for(int32_t channels);

// One listener of the session, as the service's chat messages describe it.
struct user_t {
    int32_t num_instances = 1;          // the listener's connections
    bool authorized = false;            // may listen (listener approval)
    std::string user_web_id;            // the listener's id in the service
    std::string display_name = "Unknown";
    std::string label = "Unknown";      // the text the page shows
};

class transmitter_processor_t : public base_tr_processor_t,
                                public mixer_tr_processor_it,
                                public audio_callback_it,
                                public midi_endpoint_list_change_it,
                                public midi_callback_it,
                                public md::video_packet_sink_it {
public:
    explicit transmitter_processor_t(tr_session_setup_t setup = {}, tr_clocks_t clocks = {});
    // GUI thread: stops the timers, then the base's `shutdown`.
    ~transmitter_processor_t() override;

    // --- base overrides ---
    int32_t output_flags() override;  // 3
    // The mixer's transmit channel count, its channel labels and its input
    // rate; 0 (empty) while no mixer is registered.
    int32_t stream_channel_count() override;
    std::vector<channel_name_t> channel_names() override;
    double stream_sample_rate() override;
    uint64_t channel_mask() override;
    void show_warning(const std::string& text) override;
    void show_marketing_message(const std::string& html) override;
    void logout() override;
    // Announces the clock start again when the connection is not both open
    // and authorised; when the client gave up, turns streaming off and
    // empties the listeners list; then the base's handling, then the mixer's
    // stream channel count and the page.
    void connection_status_changed() override;
    bool is_streaming() override;
    // The base's switch; switching on adds the session to the recent list;
    // the sync time base restarts at the next live block.
    void set_streaming(bool on) override;
    int32_t max_stream_channels() override;
    void set_stream_name(const std::string& name) override;
    // For the mixer's own talkback connection: the connection is open; the
    // session id of the running session.
    bool is_connected() override { return base_tr_processor_t::is_connected(); }
    std::string session_id() override { return get_session_id(); }
    // The video file's pictures show that much after their packets go (the
    // file's audio is heard then); later players get it too.
    void output_latency_changed(double seconds) override;

    // --- the GUI controller (GUI thread) ---
    // Stores `gui` as the page the processor notifies and adds it to the
    // event sinks (a present sink is not added twice).
    void attach_gui(tr_gui_it* gui);
    // Forgets `gui` when it is the attached one (page notifications stop;
    // returns after a notification running on another thread has ended) and
    // takes it off the event sinks. The controller calls it before it goes.
    void detach_gui(tr_gui_it* gui);
    // The attached GUI controller; null while none. Any thread.
    tr_gui_it* gui() const { return gui_.load(); }

    // --- mixer_tr_processor_it ---
    void set_mixer(channels_mixer_t* mixer) override;
    // GUI thread: block size for the encoders, channel count and mask of the
    // stream, a format update and a restart of the sample clock.
    void prepare(int32_t block_size, double sample_rate) override;
    audio_callback_it* audio_callback() override { return this; }

    // --- audio_callback_it (input device's audio thread) ---
    void process_block(const ad_block_t* block) override;

    // Re-derives the stream format and announces it, on the GUI thread (now
    // when called there, else queued).
    void update_audio_format();
    // The quality choice by index into the quality list (GUI thread); an
    // index outside the list is ignored. Applied by the next format update.
    void set_quality_index(int32_t index);
    int32_t quality_index() const { return quality_index_.load(); }

    // The upload speed display: shows the bytes of the last period and
    // starts a new one. Run every second by the speed timer (GUI thread).
    std::string update_speed_display();
    // The top-bar timecode display, run every 83 ms (GUI thread).
    std::string update_timecode_display();

    // The clock source name of this process in the clock messages: 8 lower-
    // case hexadecimal digits, fixed for the process's life.
    const std::string& daw_id() const { return daw_id_; }
    frame_rate_t get_frame_rate();
    // The timecode rate from a rate text ("25", "29.97 drop"); a text that is
    // no rate is logged and leaves the rate as it was. GUI thread.
    void set_frame_rate(const std::string& text);
    // The rate as the settings page shows it ("1e+03" at the start).
    std::string frame_rate_text();
    // The session start time from a timecode text, completed with zeros at
    // its end when typed only in part ("01:00:00.5" is 01:00:00.500 at the
    // millisecond rate); a text that is no timecode is logged and ignored.
    // GUI thread.
    void set_session_start_time(const std::string& text);
    // The session start time as a timecode text at the current rate.
    std::string session_start_time_text();
    void set_session_start_time_sec(double seconds);
    double session_start_time_sec() const { return session_start_time_sec_.load(); }
    void set_transmit_wallclock_timecode(bool on) { transmit_wallclock_timecode_ = on; }
    bool transmit_wallclock_timecode() const { return transmit_wallclock_timecode_.load(); }

    // --- audio file slots and the video file (tr_file_slots.cpp) ---
    // Four audio file slots, 0 to 3, of which the current one plays; channel
    // k of the current slot is transmit source 1000 + k, channel k of the
    // video file's audio 2000 + k. GUI thread unless said otherwise. A file
    // that does not open (or has no audio) changes nothing; without a GUI the
    // page updates are skipped.
    static constexpr int32_t audio_slot_count = 4;
    // Opens `path` in `slot` at the input rate; the first loaded slot becomes
    // current at position 0. Then the stream's channels and the page.
    void load_audio_file(const std::string& path, int32_t slot);
    // Empties `slot`; when it was current, the slot with the longest file
    // (or none) becomes current at position 0.
    void unload_audio_file(int32_t slot);
    void unload_all_audio_files();
    // Loads every slot whose listed path is not empty, in slot order.
    void load_audio_files_list();
    // The path `load_audio_files_list` opens for `slot` (settings); other
    // slots are ignored.
    void set_audio_files_list_entry(int32_t slot, const std::string& path);
    // Reopens every loaded slot (after the input rate changed) and selects
    // the slot that was current.
    void reload_audio_files() override;
    // Makes `slot` current (-1 ignored); its player starts at the shared
    // position in sync mode, else at 0.
    void select_audio_file(int32_t slot);
    // Every loaded slot to `fraction` of the current file's length.
    void seek_audio_files(double fraction);
    // -1 previous (rewinds instead when more than 2 s in), +1 next loaded slot.
    void skip_audio_file(int32_t direction);
    void start_audio_playback();
    void stop_audio_playback();
    void toggle_audio_playback();
    void restart_audio_playback_if_playing() override;
    void set_audio_repeat_mode(bool on);
    void set_audio_sync_mode(bool on);
    // Any thread.
    bool audio_repeat_mode() const { return audio_repeat_mode_.load(std::memory_order_relaxed); }
    bool audio_sync_mode() const { return audio_sync_mode_.load(std::memory_order_relaxed); }
    bool audio_playing() const { return audio_playing_.load(std::memory_order_relaxed); }
    int32_t current_audio_file() const { return current_audio_file_.load(std::memory_order_relaxed); }
    int32_t longest_audio_file() const { return longest_audio_file_.load(std::memory_order_relaxed); }
    double audio_position() const { return audio_position_.load(std::memory_order_relaxed); }
    // The slot that plays, stored as read from the settings (-1 none; other
    // values outside the slots are ignored).
    void set_current_audio_file(int32_t slot);
    // The page's time display (when the whole second changed, or `force`) and
    // the waveform view.
    void update_playback_position(bool force);
    // The page timer's tick (every `audio_page_interval_ms`): what the audio
    // thread left for the page since the last tick, the stop of playback at
    // the end of a file and the moved position, told to the page. The audio
    // thread only sets flags, so it builds no JSON and posts nothing.
    void refresh_audio_file_page();
    static constexpr double audio_page_interval_ms = 40.0;
    // The time display and the slots' status on the page.
    void update_audio_files_status() override;
    // The largest channel count among the slots (0 when none is loaded).
    // Any thread.
    int32_t audio_player_channel_count() override;
    // The slot whose file lasts longest, -1 when none lasts above 0 s.
    // GUI thread, or with the players' lock held.
    int32_t find_longest_audio_file();
    bool any_audio_file_loaded();
    // The four slots' paths, "" for an empty slot (settings).
    nlohmann::json audio_files_list_json();
    // The analysis handle of a slot's file (null when empty or none).
    std::shared_ptr<wv_data_source_it> audio_waveform(int32_t slot);
    // Audio thread, from `process_block`: the current slot's next `frames`
    // frames (when playing) and the video file's. Allocates nothing once
    // `prepare` sized the buffers for the block.
    void render_audio_files(int32_t frames);
    void render_video_file(int32_t frames);
    // Audio thread, after the renders of the block: points `*out` at the
    // player channel of `source` (1000 + k, 2000 + k); false leaves it.
    bool player_channel_buffer(float** out, int32_t source) override;
    // The popup entries of the player channels, "Audio Player - Channel 1"
    // = 1000 on.
    void append_player_inputs_json(nlohmann::json& list) override;

    // The video file (GUI thread): opened at the input rate, closed, sought
    // to a fraction of its length, rewound. Its audio channels are sources.
    // A file whose video codec listeners cannot show keeps its audio; its
    // pictures are not sent, and the information panel says "The video's
    // codec X cannot be shown to listeners".
    void load_video_file(const std::string& path);
    void unload_video_file();
    void seek_video_file(double fraction);
    void rewind_video_file();
    // The video file's audio channel count (0 without file). Any thread.
    int32_t video_player_channel_count() override;
    // Replaces the video file player (tests give one on a hand-driven
    // clock); the processor becomes its packet sink. GUI thread, before
    // audio starts.
    void set_video_player(std::unique_ptr<video_player_t> player);
    video_player_t& video_player() { return *video_player_; }
    md::video_file_player_t& video_file_player() { return video_player_->file_player(); }
    // md::video_packet_sink_it, on the video player's thread: handed to the
    // current connection (nothing without one).
    void on_video_format(const nlohmann::json& format) override;
    void on_cooked_packet(const std::shared_ptr<md::cooked_packet_t>& packet) override;
    void on_video_was_sought() override;
    // The base's, then the loaded video file's format again.
    void recreate_ws_client() override;

    // --- the transmitter's keys in the program's settings file and the
    //     settings page's texts and lists (GUI thread; tr_settings.cpp) ---
    // The session's own file keeps the base's functions of these names.
    using base_tr_processor_t::read_settings;
    using base_tr_processor_t::write_settings;
    // Applies the transmitter's keys of the settings object in a fixed order:
    // the MIDI input port by its key (missing: none), the audio files' sync
    // and repeat modes, the session password with its
    // switch (missing: empty and off), "latency", "session_name" (not while
    // streaming), "quality" (an option that no longer exists keeps the
    // current choice), "current_audio_file", "audio_files_list" (the paths
    // `load_audio_files_list` opens next), "transmit_wallclock_timecode",
    // "session_start_time_sec"; a missing key keeps its value unless said. Throws, ending the reading, for a
    // "latency" text that does not start with a number
    // (std::invalid_argument, or std::out_of_range) and for a key of the
    // wrong type (nlohmann::json::type_error); what was read before stays in
    // force and the caller logs the file as bad.
    void read_settings(const nlohmann::json& settings);
    // Sets the transmitter's keys on `settings` (an object; existing values
    // are replaced). The session password is written scrambled, as the saved
    // login's password is, never as plain text.
    void write_settings(nlohmann::json& settings);
    // The latency in seconds without trailing zeros, then " sec": "0.25 sec",
    // "1 sec", "0 sec".
    std::string latency_text();
    // The chosen quality's text ("PCM 24 Bit"); empty when the choice is
    // outside the list.
    std::string quality_text();
    // The quality popup: [{"element_name": text, "element_value": index}],
    // in list order; null when the list is empty.
    nlohmann::json quality_list_json();
    // The recent session names, most recent first; null when there are none.
    nlohmann::json recent_sessions_json();
    // Announces every transmit channel's label (after the mixer reset them)
    // or one channel's new label; nothing without a connection.
    void send_channel_names() override;
    void send_channel_label(int32_t index, const std::string& label);

    // --- listeners (tr_listeners.cpp) ---
    // A chat message the session forwarded (the GUI controller's
    // `app_message`, on the thread that tells the sinks): about this
    // program's own user, the users list is asked for again when it runs
    // more than once; about others, it goes to the handlers below (the list
    // only while approval is on). Other types and malformed messages are
    // ignored.
    void on_chat_message(const nlohmann::json& message);
    // The service's chat-level messages about the listeners, parsed; each
    // updates the list under `users_lock` and then tells the page. Called
    // on the thread the GUI controller forwards them from. Fields that are
    // missing or of the wrong type count as empty (or as the old value).
    void on_chat_new_user(const nlohmann::json& msg);
    // Sends the loaded video's format to the session again (nothing without
    // a video or a client). GUI thread (it takes the video lock).
    void announce_video_format_again();
    void on_chat_user_disconnected(const nlohmann::json& msg);
    // Merges the listed users into the list; entries not listed stay.
    void on_chat_list_users(const nlohmann::json& msg);
    void on_chat_alter_user(const nlohmann::json& msg);
    // [{"user_name": label, "user_autorized": bool}, ...] in list order;
    // null while the list is empty. GUI thread.
    nlohmann::json users_list_json();
    // Asks the service to allow the listener at `index` (or to decline an
    // authorised one); an index outside the list or a missing connection
    // does nothing. GUI thread.
    void send_user_authorization(int32_t index);

    // --- MIDI input (tr_midi_input.cpp) ---
    // Connects the input port with that key (0 or an unknown key: none).
    // GUI thread.
    void set_midi_input(int32_t key);
    // The connected port's key and name; 0 and empty while none.
    int32_t midi_input_key();
    std::string midi_input_name();
    // The page's input popup: "None" (0), then every input port by key.
    nlohmann::json midi_inputs_json();
    // The manager rescanned its ports (GUI thread): a vanished port is let
    // go and the page's MIDI popups are rebuilt.
    void midi_endpoint_list_changed() override;
    // One message of the connected port (MIDI input thread): shown in the
    // transmitter's monitor and, while the stream is live and its clock
    // start went out on this connection, sent stamped with its time on the
    // stream clock. Nothing is kept.
    void on_midi_message(const md_message_t* message) override;

    // Read by tests and the displays.
    uint64_t sample_counter() const { return sample_counter_.load(std::memory_order_relaxed); }
    int32_t bytes_sent() const { return bytes_sent_.load(); }

private:
    void send_clock_and_audio(int32_t frames);
    // The clock step of one block; whether the block is live.
    bool clock_step(ws_client_t* client, int32_t frames);
    void start_timers();
    void notify_users_list_changed();
    void clear_users();
    void start_midi(md_manager_ptr manager);
    void stop_midi();

    tr_clocks_t clocks;
    std::atomic<channels_mixer_t*> mixer{nullptr};
    std::atomic<tr_gui_it*> gui_{nullptr};
    // Held shared by notifications from the MIDI input thread, exclusive by
    // `detach_gui`, so the controller never goes during one.
    std::shared_mutex gui_mutex;
    std::string daw_id_;
    ui_timer_t speed_timer;
    ui_timer_t timecode_timer;
    ui_timer_t audio_page_timer;  // `refresh_audio_file_page`
    std::atomic<int32_t> bytes_sent_{0};
    std::atomic<int32_t> quality_index_{1};

    // Audio thread only unless said.
    std::atomic<uint64_t> sample_counter_{0};
    std::atomic<double> clock_start_time{0.0};   // read by the MIDI thread
    std::atomic<double> encoder_delay_sec{0.0};  // read by the MIDI thread
    std::atomic<bool> clock_rst_sent{false};     // cleared by other threads
    std::atomic<bool> clock_reset_pending{true};
    std::atomic<bool> sync_reset_pending{false};
    std::atomic<double> sync_elapsed{0.0};
    int64_t sync_start_ns = 0;
    std::atomic<double> wallclock_offset{0.0};
    std::atomic<double> session_start_time_sec_{0.0};
    std::atomic<bool> transmit_wallclock_timecode_{false};
    frame_rate_t frame_rate;
    std::mutex frame_rate_mutex;
    // Where the audio thread writes each clock message.
    std::array<char, ws_clock_text_room> clock_text_{};

    // The listeners, in arrival order.
    std::vector<std::shared_ptr<user_t>> users;
    std::shared_mutex users_lock;

    // The MIDI input: the manager, the connected port (GUI thread, under
    // `midi_mutex`).
    md_manager_ptr midi_manager;
    md_endpoint_ptr midi_input;
    std::mutex midi_mutex;

    // What goes to `send_audio`: the mixer's streamed channels, then the
    // shared silence up to the stream limit, so an announced format wider
    // than the mixer's list never reads a stale pointer.
    std::vector<float*> send_channels;

    // --- audio file slots and the video file (tr_file_slots.cpp) ---
    // What is known of a slot's file while it is open. Written by the GUI
    // thread under `audio_lock` exclusive; read there without the lock and
    // by the audio thread under it.
    struct slot_file_t {
        bool loaded = false;
        int32_t channels = 0;
        double duration_sec = 0.0;
        std::string path;
    };
    void render_audio_files_locked(int32_t frames);
    void render_video_file_locked(int32_t frames);
    // GUI thread: the vectors for `frames` frames of every player channel
    // (each under its lock); the stream's channels and the input popup after
    // a player change; the input rate the players resample to.
    void size_player_buffers(int32_t frames);
    void size_audio_player_buffers();  // `audio_lock` held exclusive
    void after_player_change();
    unsigned player_output_rate();
    bool slot_loaded(int32_t slot) const;
    // Runs `work` on the GUI thread unless this processor is gone by then.
    void run_on_gui_thread(std::function<void(transmitter_processor_t&)> work);
    // The stream format derived and announced again (GUI thread).
    void format_task();

    std::array<std::string, audio_slot_count> audio_files_list;
    std::array<std::shared_ptr<wv_data_source_it>, audio_slot_count> audio_waveforms;  // GUI thread
    // Replaced whole under `audio_lock` exclusive, so the audio thread never
    // sees a player half-opened.
    std::array<std::unique_ptr<md::audio_file_player_t>, audio_slot_count> audio_players;
    std::array<slot_file_t, audio_slot_count> audio_slot_files;
    // Guards the players, their files' facts and the two audio vectors while
    // they change (exclusive, GUI thread); held shared by the audio thread
    // for a block, which never waits for it.
    std::shared_mutex audio_lock;
    std::vector<float> audio_player_samples;
    std::vector<float*> audio_player_buffers;
    // Guards `video_player_` and the two video vectors the same way.
    std::mutex video_mutex;
    std::unique_ptr<video_player_t> video_player_ = std::make_unique<video_player_t>();
    std::vector<float> video_player_samples;
    std::vector<float*> video_player_buffers;
    int32_t audio_block_frames = 0;  // frames the audio vectors hold per channel, under `audio_lock`
    int32_t video_block_frames = 0;  // the same under `video_mutex`
    double output_latency_ = 0.0;    // under `video_mutex`
    std::atomic<int32_t> audio_channels_{0};
    std::atomic<int32_t> video_channels_{0};
    std::atomic<int32_t> current_audio_file_{-1};
    std::atomic<int32_t> longest_audio_file_{-1};
    std::atomic<double> audio_position_{0.0};
    std::atomic<int32_t> last_position_second{0};
    std::atomic<bool> audio_playing_{false};
    std::atomic<bool> audio_repeat_mode_{false};
    std::atomic<bool> audio_sync_mode_{false};
    // Set by the audio thread, taken by `refresh_audio_file_page`: the
    // position moved; playback stopped at the end of a file.
    std::atomic<bool> audio_page_moved_{false};
    std::atomic<bool> audio_page_stopped_{false};
    // Audio thread only: the block being processed could not take that
    // player's lock, so its channels stay silent.
    bool audio_players_busy = false;
    bool video_player_busy = false;
};
