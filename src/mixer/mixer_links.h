// What the mixer calls on the floors above it: the two session processors
// and the GUI controller. They implement these interfaces; the mixer holds
// plain references (processors) or a plain pointer (GUI controller) and
// never owns them.
//
// Every operation has a neutral default, so an implementation overrides only
// what it offers; the defaults are what the mixer sees of a processor that
// has no players, no sessions and no page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class audio_callback_it;
class channels_mixer_t;

// The tab a panel message or a page update belongs to.
enum current_tab_t : int32_t {
    current_tab_transmit = 0,
    current_tab_receive = 1,
};

// The information-panel message the mixer fills for the GUI controller.
struct gui_message_info_t {
    std::string panel_color;   // "#FF0303"
    std::string text;
    std::string text_color;
    std::string link;          // no link when empty
    std::string link_color;
    std::string button_text;   // no button when empty
    std::string button_text_color;
    std::string button_color = "transparent";
    int32_t timer_time_ms = 0;  // how long the panel stays
};

// The sending session as the mixer sees it.
class mixer_tr_processor_it {
public:
    virtual ~mixer_tr_processor_it() = default;
    // GUI thread, from the mixer's constructor (the mixer) and destructor
    // (null): the mixer the processor calls for its blocks.
    virtual void set_mixer(channels_mixer_t* mixer) {}
    // GUI thread: the block size and input rate of the next blocks; called
    // after every change of the transmit list and at every start of audio.
    // Called without the mixer's channel lock held.
    virtual void prepare(int32_t block_size, double sample_rate) {}
    // Input device's audio thread, channel lock held shared: for a source
    // code 1000 + k (audio file) or 2000 + k (video file), may point `*entry`
    // at that player channel's samples of the current block and return true;
    // false leaves `*entry` alone (the channel stays silent).
    virtual bool player_channel_buffer(float** entry, int32_t source) { return false; }
    // GUI thread: channel counts of the loaded audio file and video file, 0
    // when none.
    virtual int32_t audio_player_channel_count() { return 0; }
    virtual int32_t video_player_channel_count() { return 0; }
    // GUI thread: whether the session streams now; stop streaming.
    virtual bool is_streaming() { return false; }
    virtual void set_streaming(bool on) {}
    // GUI thread: the streamed-channel limit and the stream's name.
    virtual int32_t max_stream_channels() { return 128; }
    virtual void set_stream_name(const std::string& name) {}
    // The block callback the input device is started with; null when the
    // processor takes no blocks.
    virtual audio_callback_it* audio_callback() { return nullptr; }
    // GUI thread: reopen the players' files (the input rate may have
    // changed), restart a playing file, refresh the players' page status.
    virtual void reload_audio_files() {}
    virtual void restart_audio_playback_if_playing() {}
    virtual void update_audio_files_status() {}
    // GUI thread: send the transmit channels' labels with the stream.
    virtual void send_channel_names() {}
    // GUI thread: appends the player channels' popup entries to `list`.
    virtual void append_player_inputs_json(nlohmann::json& list) {}
    // Any thread: the session's connection state changed for the page.
    virtual void connection_status_changed() {}
    // GUI thread: whether the session's connection is open, and its session
    // id ("" none); the own talkback connection goes to that session.
    virtual bool is_connected() { return false; }
    virtual std::string session_id() { return std::string(); }
    // GUI thread, after the output device started: its output latency (from
    // the audio callback to the sound leaving the device), 0 when unknown;
    // the video file's pictures show that much later.
    virtual void output_latency_changed(double seconds) {}
};

// The receiving side as the mixer sees it.
class mixer_rc_processor_it {
public:
    virtual ~mixer_rc_processor_it() = default;
    // GUI thread, from the mixer's constructor (the mixer) and destructor (null).
    virtual void set_mixer(channels_mixer_t* mixer) {}
    // GUI thread, without the mixer's channel lock: block size and output
    // rate; after every change of the receive list and every start of audio.
    virtual void prepare(int32_t block_size, double sample_rate) {}
    // GUI thread: the session's colour text ("" none) and its 1-based
    // position among the joined sessions (the session count when absent).
    virtual std::string session_color(uint32_t session_id) { return std::string(); }
    virtual int32_t session_ordinal(uint32_t session_id) { return 0; }
    // GUI thread: clears the network warnings after `ms`.
    virtual void timeout_network_warning_messages(int32_t ms) {}
    // The block callback the output device (and a separate listenback
    // device) is started with; null when the processor takes no blocks.
    virtual audio_callback_it* audio_callback() { return nullptr; }
    // GUI thread: what the talkback links need of the joined sessions.
    virtual std::string user_id() { return std::string(); }
    virtual int32_t joined_session_count() { return 0; }
    virtual std::vector<int32_t> session_ids() { return {}; }  // ascending
    virtual std::string server_session_id(int32_t session_id) { return std::string(); }
    virtual std::string session_server_url(int32_t session_id) { return std::string(); }
    virtual std::string session_name(int32_t session_id) { return std::string(); }
    // GUI thread, after the output device started: its output latency (from
    // the audio callback to the sound leaving the device), 0 when unknown;
    // the received pictures show that much after their audio was pulled.
    virtual void output_latency_changed(double seconds) {}
};

// The GUI controller as the mixer sees it. The mixer calls it only while its
// `gui` pointer is set (the controller's constructor sets it, its destructor
// clears it).
//
// Threads: `activate_info_message_panel` and `call_on_gui_thread` from any
// thread; every other operation on the GUI thread.
class mixer_gui_it {
public:
    virtual ~mixer_gui_it() = default;
    // Shows the information panel of `tab` with a copy of `message`.
    virtual void activate_info_message_panel(int32_t tab, const gui_message_info_t& message) {}
    // Runs `work` now when called on the GUI thread, else queues it there.
    // The default posts to the process's GUI event loop.
    virtual void call_on_gui_thread(std::function<void()> work);
    // The transmitter's connection state changed (the page re-reads it).
    virtual void connection_status_changed() {}

    // Page refreshes (GUI thread).
    virtual void notify_buffersize_list_changed() {}
    virtual void notify_sample_rate_list_changed(bool input) {}
    virtual void notify_audio_device_list_changed(bool input) {}
    virtual void notify_master_outputs_changed() {}
    virtual void notify_mixer_listenback_channel_changed() {}
    virtual void notify_rc_channels_list_outputs_changed() {}
    virtual void notify_tr_channels_list_inputs_changed() {}
    virtual void notify_tr_channels_list_changed() {}
    virtual void notify_tr_connection_status_changed() {}
    virtual void notify_channel_labels_changed(int32_t tab) {}
    virtual void notify_value_changed(const std::string& control_id, const std::string& value) {}
    virtual void notify_mixer_value_changed(const std::string& control_id, const std::string& value) {}
    virtual void notify_channel_mute_changed(const std::string& control_id, int32_t index, bool on) {}
    virtual void notify_channel_solo_changed(const std::string& control_id, int32_t index, bool on) {}
    virtual void notify_textContent_changed(const std::string& control_id, const std::string& text) {}
    virtual void update_listenback_output_text() {}
    virtual void update_talkback_input_text() {}
    virtual void update_rc_gradient_line() {}
    virtual bool is_settings_view_open() { return false; }
    virtual void scan_asio_devices() {}

    // Receive-side recorder (GUI thread): its status (the page reads playing,
    // recording and whether a file is set), the repeat switch, the time
    // display object, a scrolling text, the waveform view at a position,
    // and the recordings folder's files with an extension (full paths; the
    // default lists the recordings folder, mixer/rc_recordings.h).
    virtual void notify_rc_audio_recorder_status_changed() {}
    virtual void notify_rc_audio_repeat_mode_changed() {}
    virtual void notify_rc_audio_recorder_playback_position_changed(const nlohmann::json& time) {}
    virtual void notify_scrollable_textContent_changed(const std::string& container_id, const std::string& control_id,
                                                       const std::string& text) {}
    virtual void update_rc_recorded_file_waveform(double position_sec, bool follow, bool force) {}
    virtual std::vector<std::string> list_recorded_files(const std::string& extension);
};

// A one-shot-or-periodic timer on the GUI thread (the talkback links' 20 s
// revalidation). The program's is a ui_timer_t; tests fire their own.
class mixer_timer_it {
public:
    virtual ~mixer_timer_it() = default;
    // Starts the timer unless it runs; `tick` runs on the GUI thread every
    // `interval_ms` until stopped.
    virtual void start(double interval_ms, std::function<void()> tick) = 0;
    virtual void stop() = 0;
};

// GUI thread: the program's timer, a ui_timer_t on the GUI thread's loop.
std::unique_ptr<mixer_timer_it> make_gui_timer();
