// The receiving side as the rest of the program sees it: joins sessions from
// their links (at most four, each with a colour of its own), follows every
// client's status, pulls every streaming, unmuted session's decoded audio
// into that session's own receive channels in the mixer (wherever its
// formats put them) on each output block and lets the mixer make the
// outputs; plays one session's MIDI and sends MIDI time code from another's
// clock; keeps the receive channels in step with each session's
// format; shows network warnings and the download speed; builds the receive
// tab's JSON.
//
// Made once by `main` before the mixer (whose constructor registers itself
// with `set_mixer`), attached to the GUI controller by the controller
// (`attach_gui`), destroyed after the controller and before the mixer.
//
// Threads:
// - GUI thread: construction, destruction, `attach_gui`/`detach_gui`,
//   `connect_to_link`, `remove_session`, `prepare`, the page JSON, the MIDI
//   port choices, the settings part, `update_rc_stream_channels_list`, the
//   timers.
// - A session's I/O thread: the event slots (status, MIDI, names, bytes,
//   warnings from the server, sync).
// - The output device's audio thread: `process_block` (and a separate
//   listenback device's). It allocates nothing once warm, takes the mixer's
//   channel lock shared once per block and the sessions lock shared once.
// - The MIDI time-code generator's thread: `on_mtc_bytes`, `on_mtc_timecode`.
// GUI notifications are made only while a GUI is attached; a notification
// from another thread is posted to the GUI thread.
//
// Failures: nothing is returned as an error; a bad link shows the "Incorrect
// Streaming Link" panel; a session beyond the channel limit is dropped with
// the channel-limit panel; bad settings values are logged and the current
// value kept.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/ad_types.h"
#include "devices/midi/midi_device_manager.h"
#include "foundation/text.h"
#include "mixer/mixer_links.h"
#include "receiver/base_rc_processor.h"
#include "receiver/rc_gui.h"
#include "receiver/rc_video_hooks.h"

class channels_mixer_t;

// The wall clock and the performance counter the audio callback anchors the
// stream clock with, in seconds; tests replace them.
struct rc_audio_clocks_t {
    std::function<double()> wall_seconds;
    std::function<double()> perf_seconds;
};

class receiver_processor_t : public midi_endpoint_list_change_it,
                             public base_rc_processor_t,
                             public audio_callback_it,
                             public mixer_rc_processor_it {
public:
    static constexpr const char* midi_out_port_name = "Veltrano App MIDI Out Port";
    static constexpr int32_t max_receive_channels = 128;

    explicit receiver_processor_t(rc_session_setup_t setup = {}, rc_audio_clocks_t clocks = {});
    // GUI thread: timers stop, All Notes Off on both ports, ports released,
    // clients and generator stopped (base `shutdown`) before members go.
    ~receiver_processor_t() override;

    // --- the GUI controller (GUI thread) ---
    // Stores `gui` and adds it to the listeners.
    void attach_gui(rc_gui_it* gui);
    // Forgets `gui` when it is the attached one and removes it from the
    // listeners; returns once no call into it is running.
    void detach_gui(rc_gui_it* gui);
    rc_gui_it* gui() const { return gui_.load(); }

    // --- sessions (GUI thread) ---
    // Joins a session from a link ("http(s):" + "" + host + two path parts).
    // Four joined: nothing. A bad link: the "Incorrect Streaming Link" panel.
    void connect_to_link(std::string link);
    // Whether `link` is a session link `connect_to_link` would join. Any thread.
    static bool is_session_link(const std::string& link);
    // All Notes Off on a source's port, the base's removal, then the page.
    void remove_session(int32_t session) override;
    // The local mute; false (logged) for an unknown session. Any thread.
    bool get_mute_for_stream(int32_t session);
    // The first colour held by `old_id` goes to `new_id` (0: free). Any thread.
    void replace_color_session_in_map(int32_t old_id, int32_t new_id);
    // Keeps the time-code source on a streaming session; true when it changed.
    bool update_mtcg_source_session(int32_t session, bool streaming);
    // The video player (the do-nothing hooks until one is set). GUI thread;
    // `hooks` must outlive the processor or be replaced first. The user's
    // start timecode of the local file passes from the old hooks to the new.
    void set_video_hooks(rc_video_hooks_it* hooks);
    rc_video_hooks_it& video_hooks() { return *video_hooks_.load(); }

    // --- mixer_rc_processor_it ---
    void set_mixer(channels_mixer_t* mixer) override;
    // Re-rates or resets every client's decoder, stores the block size, asks
    // the audio thread for a new clock anchor.
    void prepare(int32_t block_size, double sample_rate) override;
    std::string session_color(uint32_t session_id) override;
    int32_t session_ordinal(uint32_t session_id) override;
    // Hides network warnings for `ms` (only with a GUI attached). Any thread.
    void timeout_network_warning_messages(int32_t ms) override;
    audio_callback_it* audio_callback() override { return this; }
    std::string user_id() override { return base_rc_processor_t::get_user_id(); }
    int32_t joined_session_count() override { return base_rc_processor_t::joined_session_count(); }
    std::vector<int32_t> session_ids() override { return base_rc_processor_t::session_ids(); }
    std::string server_session_id(int32_t id) override { return base_rc_processor_t::server_session_id(id); }
    std::string session_server_url(int32_t id) override { return base_rc_processor_t::session_server_url(id); }
    std::string session_name(int32_t id) override { return base_rc_processor_t::session_name(id); }
    // Handed to the video hooks, and to later hooks when they are set.
    void output_latency_changed(double seconds) override;

    // --- base slots ---
    double output_sample_rate() override;  // the mixer's; 48000 without one
    bool can_receive_video() override { return true; }

    // --- audio_callback_it (audio thread) ---
    void process_block(const ad_block_t* block) override;

    // --- the receive tab's JSON (GUI thread) ---
    nlohmann::json session_status_json(int32_t session);
    nlohmann::json sessions_status_json();
    nlohmann::json available_streams_json(int32_t session) const;
    nlohmann::json sessions_list_json(bool with_none) const;
    nlohmann::json midi_sources_json() const;
    nlohmann::json midi_outputs_json() const;
    nlohmann::json mtcg_fps_list_json() const;
    nlohmann::json recent_sessions_json() const;
    std::string selected_stream_id(int32_t session) const;

    // --- MIDI, MIDI time code and the settings part ---
    // GUI thread: takes the port with `key` (0: none) unless it is the current.
    void set_midi_output(int32_t key);
    void set_mtcg_output(int32_t key);
    std::string midi_output_name();
    int32_t midi_output_key();
    int32_t mtcg_output_key();
    // GUI thread: reads the receiver's keys from the GUI settings object; a
    // wrong type or an unknown "fps"/"output" is logged and the current value
    // kept. A non-object is logged and ignored.
    void read_settings(const nlohmann::json& j);
    // GUI thread: writes them into `j`; never throws.
    void write_settings(nlohmann::json& j);
    void midi_endpoint_list_changed() override;
    void received_midi_data(uint32_t session, const midi_message_t& message, const clock_reset_t& reset,
                            double net_latency) override;
    void on_mtc_bytes(const uint8_t* bytes, int count) override;
    void on_mtc_timecode(const timecode_t tc) override;

    // --- receive channels, warnings, speed, video ---
    // GUI thread: the session's receive channels follow its format's channel
    // count, within 128 in all; beyond that the session is dropped.
    void update_rc_stream_channels_list(uint32_t session);
    // The speed display (the 1 s timer's body): shows and restarts the count.
    std::string update_speed_display();
    // GUI thread: opens a local video file in the video player.
    bool load_video_file(const std::string& path);
    // The session's timecode frame rate and last sync value; empty and 0
    // without a client.
    std::pair<std::optional<frame_rate_t>, double> session_sync_info(int32_t session);
    bool network_warnings_enabled() const { return network_warnings_enabled_.load(); }

    // --- event slots ---
    void connection_status_changed(uint32_t session) override;
    // A transmitter that starts streaming holds network warnings back for a
    // while, as a join does. Network thread.
    void mute_changed(uint32_t session, bool muted) override;
    void channel_names_changed(uint32_t session, const std::vector<channel_name_t>& names) override;
    void audio_bytes_received(uint32_t session, uint64_t bytes) override;
    void stream_position(uint32_t session, double stream_seconds, double wall_seconds) override;
    void stream_clock_reset(uint32_t session, bool event, bool playing, double stream_seconds, double wall_seconds,
                            double offset) override;
    void show_warning(uint32_t session, const std::string& text) override;
    void video_message_due(uint32_t session, nlohmann::json&& message, uint64_t due_us) override;
    void video_packet_due(uint32_t session, std::vector<uint8_t>&& packet, uint64_t due_us) override;
    void sync_received(uint32_t session, double offset) override;
    void frame_rate_changed(uint32_t session, const std::optional<frame_rate_t>& rate) override;

protected:
    // Shows the underrun warnings the audio thread left.
    void on_gui_tick() override;

private:
    // Runs `work` on the GUI thread unless the processor is gone by then.
    void post_to_gui(std::function<void()> work);
    // The warning tests and the panel, for a warning not from the audio thread.
    void show_network_warning(int32_t session, const std::string& text);
    void show_panel(const gui_message_info_t& message);
    // Frees the colour the session holds; nothing when it holds none. Any thread.
    void release_session_color(int32_t session);
    void send_all_notes_off(const md_endpoint_ptr& port);
    md_endpoint_ptr midi_port() const;
    md_endpoint_ptr mtcg_port() const;

    rc_audio_clocks_t clocks_;
    std::atomic<rc_gui_it*> gui_{nullptr};
    std::mutex gui_call_lock_;  // held while a notification from another thread runs
    std::atomic<channels_mixer_t*> mixer_{nullptr};
    std::atomic<uint32_t> received_bytes_{0};

    mutable std::mutex colors_lock_;
    std::vector<std::pair<std::string, int32_t>> session_colors_;

    // Audio thread's clock anchor; `prepare` asks for a new one.
    double stream_seconds_ = 0.0;
    double anchor_perf_seconds_ = 0.0;
    double anchor_wall_seconds_ = 0.0;
    std::atomic<bool> new_anchor_{true};

    std::unique_ptr<mixer_timer_it> network_warning_timer_;
    std::atomic<bool> network_warnings_enabled_{false};
    std::unique_ptr<mixer_timer_it> speed_timer_;

    mutable std::mutex ports_lock_;
    md_endpoint_ptr midi_output_;
    md_endpoint_ptr mtcg_output_;
    md_manager_ptr midi_manager_;
    bool subscribed_ = false;

    // Posted work holds a weak pointer to it and does nothing once it is gone.
    std::shared_ptr<receiver_processor_t*> life_ = std::make_shared<receiver_processor_t*>(this);
    rc_video_hooks_it default_video_hooks_;
    std::atomic<rc_video_hooks_it*> video_hooks_{&default_video_hooks_};
    std::atomic<double> output_latency_{0.0};
};
