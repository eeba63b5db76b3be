// The GUI controller: the one object between the HTML pages and the engine
// (the transmitter and receiver processors and the channel mixer).
//
// Made once by `main` with std::make_shared, after the main window, the
// receiver, the transmitter and the mixer, and released first at shutdown.
// The constructor registers the controller with both processors and the
// mixer, reads the settings file, tells of the sessions' own settings files
// they had to set aside, and makes the main page; the destructor
// closes the dialog pages, writes the settings file and takes the
// controller off the processors and the mixer.
//
// Every change of the engine reaches the pages through a `notify_`
// operation: callable from any thread, it copies its arguments into a
// closure and runs it on the GUI thread (`call_on_gui_thread`: at once when
// called there, else through the controller's own queue). The closure reads
// the state it shows when it runs and calls one page function. A page that
// is not open makes the closure do nothing.
//
// Threads: construction, destruction, page messages and every closure on
// the GUI thread; the `notify_` operations, `activate_info_message_panel`,
// the event sinks and the queue on any thread. Failures: nothing is
// returned; settings-file problems are logged (see `read_settings_from_file`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_calls.h"
#include "desktop/modal_window.h"
#include "desktop/popup_menu.h"
#include "devices/midi/timecode.h"
#include "foundation/log_once.h"
#include "gui/asio_scan.h"
#include "gui/gui_device_menus.h"
#include "gui/gui_native_layout.h"
#include "gui/gui_page.h"
#include "gui/video_window.h"
#include "media/media_common.h"
#include "media/video_view_it.h"
#include "mixer/mixer_links.h"
#include "receiver/rc_gui.h"
#include "transmitter/tr_gui.h"
#include "video/video_player.h"

class overlay_composition_t;
class meter_view_t;
class wv_view_t;
class wv_display_link_t;
class transmitter_processor_t;
class receiver_processor_t;
class channels_mixer_t;
class video_receiver_player_t;
struct server_info_t;
namespace evl {
class access_base_it;
}
namespace shared {
class file_dialog_cx_t;
}
namespace md {
class video_view_t;
}

// What the controller is built with. Every field left empty takes the
// program's own: the settings file in the application folder, the steady and
// wall clocks, web-view pages, GUI-thread timers and the process's GUI loop.
struct gui_setup_t {
    std::string settings_path;
    // Steady-clock nanoseconds (throttles) and the local wall-clock time.
    std::function<int64_t()> steady_ns;
    std::function<std::time_t()> wall_time;
    gui_page_maker_t make_page;
    std::function<std::unique_ptr<mixer_timer_it>()> make_timer;
    // Where queued work runs; taken at construction.
    evl::access_base_it* loop = nullptr;
    // Clipboard, links, modifier keys and the pointer (GTK's by default).
    std::shared_ptr<desktop_calls_it> desktop;
    // The dialog pages' windows (GTK's by default).
    std::shared_ptr<modal_window_host_it> modal_windows;
    // The native popup menus (GTK's by default).
    std::shared_ptr<popup_menu_presenter_it> menus;
    // The device scan's device queries and loop (the mixer's devices and
    // the GLib loop by default).
    std::shared_ptr<asio_scan_env_it> device_scan;
    // What repaints a playing waveform (one on the process's repaint tick
    // by default).
    std::shared_ptr<wv_display_link_t> display_link;
};

// The controller's settings file: app_data_folder(app_identifier) +
// "com.kestrelfolk.standalone.veltrano"; empty without an application folder.
std::string gui_settings_file_path();

// The service's host suffix cut off the end of `host` ("eu1.veltrano.net"
// gives "eu1"); any other name unchanged.
std::string strip_domain_suffix(const std::string& host);
bool starts_with_rc_prefix(const std::string& control_id);
bool starts_with_tr_prefix(const std::string& control_id);
// 10^(dB / 20) × 6/7 in single precision: 0 dB sits at six sevenths.
float meter_level_from_db(float db);
// {left, top, width, height} from the numbers of an object; missing or
// non-numeric keys count as 0.
struct gui_rect_t {
    double left = 0.0, top = 0.0, width = 0.0, height = 0.0;
};
gui_rect_t rect_from_json(const nlohmann::json& object);

// The audio file dialog's extensions, lower case without the dot, in order.
const std::vector<std::string>& audio_file_extensions();

// The transport object of a tab's video player: {"prefix", "is_playing",
// "playback_pos_sec"} and, when `start` is given, "playback_pos_tc": the
// start timecode plus the position, at `rate`.
nlohmann::json transport_state_json(const std::string& prefix, bool playing, int64_t position, md::time_base_t base,
                                    const std::optional<timecode_t>& start, const frame_rate_t& rate);

class standalone_gui_t : public tr_gui_it,
                         public rc_gui_it,
                         public video_window_sink_it,
                         public md::video_view_drag_and_drop_sink_it,
                         public std::enable_shared_from_this<standalone_gui_t> {
public:
    // GUI thread. See the file comment for what it does, in order.
    standalone_gui_t(overlay_composition_t& overlay, transmitter_processor_t& transmitter,
                     receiver_processor_t& receiver, channels_mixer_t& mixer, gui_setup_t setup = {});
    ~standalone_gui_t() override;
    standalone_gui_t(const standalone_gui_t&) = delete;
    standalone_gui_t& operator=(const standalone_gui_t&) = delete;

    // Fits the main page to a client area of width × height logical units.
    void resize(int32_t width, int32_t height);

    // ---- the GUI-thread queue ----
    // Runs `work` now on the GUI thread, else queues it (`deferred_call`).
    void call_on_gui_thread(std::function<void()> work) override;
    // Always queues `work` and posts one wake-up to the GUI loop; the
    // wake-up runs everything queued so far, in order, without the lock.
    // Work queued before the controller is owned by a shared_ptr runs with a
    // later wake-up; work still queued at destruction is dropped unrun.
    void deferred_call(std::function<void()>&& work);
    void deferred_call(const std::function<void()>& work);

    // ---- information panels ----
    void activate_info_message_panel(int32_t tab, const gui_message_info_t& message) override;
    void deactivate_info_message_panel(int32_t tab);

    // ---- page notifications (any thread) ----
    void notify_active_tab_changed();
    void notify_audio_device_list_changed(bool input) override;
    void notify_buffersize_list_changed() override;
    void notify_channel_labels_changed(int32_t tab) override;
    void notify_channel_mute_changed(const std::string& control_id, int32_t index, bool on) override;
    void notify_channel_panner_changed(const std::string& control_id, int32_t index, double value);
    void notify_channel_solo_changed(const std::string& control_id, int32_t index, bool on) override;
    void notify_channel_volume_changed(const std::string& control_id, int32_t index, double value);
    void notify_display_changed(const std::string& control_id, const std::string& display);
    void notify_listenback_status_changed(bool status);
    void notify_master_outputs_changed() override;
    void notify_midi_device_list_changed(bool transmit) override;
    void notify_midi_message_received(int32_t tab, const std::vector<std::string>& parts) override;
    void notify_mixer_listenback_channel_changed() override;
    void notify_mixer_value_changed(const std::string& control_id, const std::string& value) override;
    void notify_mtcg_fps_list_changed();
    void notify_quality_list_changed();
    void notify_rc_audio_recorder_playback_position_changed(const nlohmann::json& position) override;
    void notify_rc_audio_recorder_status_changed() override;
    void notify_rc_audio_repeat_mode_changed() override;
    void notify_rc_channels_list_changed() override;
    void notify_rc_channels_list_outputs_changed() override;
    void notify_rc_connect_button_disable_changed() override;
    void notify_rc_connected_sessions_list_changed() override;
    void notify_rc_connected_sessions_names_changed() override;
    void notify_rc_gradient_line_status(bool gradient_on, const std::string& color, const std::string& text_color,
                                        const std::string& message_text);
    void notify_rc_mtcg_generator_changed(bool on);
    void notify_recent_sessions_list_changed(int32_t tab);
    void notify_sample_rate_list_changed(bool input) override;
    void notify_scrollable_textContent_changed(const std::string& container_id, const std::string& control_id,
                                               const std::string& label) override;
    void notify_talkback_status_changed(bool status);
    // Tells the page whether a press of Talk latches (the mixer's
    // `talkback_latch`), so that its hint says how to talk. Any thread.
    void notify_talkback_latch_changed();
    // GUI thread: the talk controls' view of the mixer's talkback links
    // ("connected", "connecting", "not_connected", with the "reason" of a
    // failure while one is known), sent when it changed since the last call,
    // or always.
    void notify_talkback_link_changed(bool always);
    void notify_textContent_changed(const std::string& control_id, const std::string& label) override;
    void notify_tr_audio_file_playback_position_changed(const nlohmann::json& position) override;
    void notify_tr_audio_files_status_changed(const nlohmann::json& files, bool enable_playback_controls) override;
    void notify_tr_audio_playback_status_changed() override;
    void notify_tr_audio_repeat_mode_changed() override;
    void notify_tr_audio_sync_mode_changed() override;
    void notify_tr_channels_list_changed() override;
    void notify_tr_channels_list_inputs_changed() override;
    void notify_tr_connection_status_changed() override;
    void notify_users_list_changed() override;
    void notify_value_changed(const std::string& control_id, const std::string& value) override;

    // ---- status texts and the receive status line (any thread) ----
    void update_rc_gradient_line() override;
    void update_rc_connected_session_status(uint32_t session_id);
    void update_status_texts();
    void update_listenback_output_text() override;
    void update_talkback_input_text() override;
    // The talkback and listenback meters take the switches' colours (any
    // thread; the body runs on the GUI thread).
    void update_talkback_meters();

    // ---- transmitter events ----
    // Slot 2: the connection-status page call (the stream's state and its
    // status line), then the connection feedback (update offer, listeners
    // list, "Login Error" box).
    void connection_status_changed() override;
    // The approve-listeners option changed (from the settings page or the
    // service): the listener rows get or lose their approval controls, and
    // when it is on the list is asked for again.
    void request_authorization_changed() override;
    void latency_changed() override;
    // A rebuilt quality list keeps the chosen option where it still exists
    // (AAC 320 kb/s becomes the first entry), else the default.
    void quality_options_changed(const std::vector<quality_option_t>& previous,
                                 const quality_options_set_t& current) override;
    // Chat messages of the session: to the transmitter's listener list
    // (`transmitter_processor_t::on_chat_message`).
    void app_message(const nlohmann::json& message) override;

    // ---- receiver events (a session's I/O thread or the GUI thread) ----
    void session_timecode_changed(int32_t session, const std::string& text) override;
    void remote_recorder_disabled_changed(int32_t session) override;
    // The password prompt, the session names and the session's line; the
    // body runs on the GUI thread, which alone keeps the password state.
    void session_connection_status_changed(int32_t session) override;
    void session_mute_changed(int32_t session, bool muted) override;
    // The session's line and the status line, stalled or flowing again.
    void session_audio_flow_changed(int32_t session) override;
    void auth_status_changed(int32_t session, const nlohmann::json& status) override;
    void session_latency_changed(int32_t session, double seconds) override;
    // The session's receive channels, then their names.
    void session_audio_format_changed(int32_t session, const std::string& output_id,
                                      const std::vector<channel_name_t>& names) override;
    // How often the identification page was asked for.
    int32_t user_dialog_requests = 0;
    // Configuration passes of the transmit and receive strips so far.
    int32_t waveform_configuration_passes[2] = {0, 0};

    // ---- native views over the main page ----
    // GUI thread: makes the views not made yet, then shows, hides, sizes and
    // places them for the current tab and the mixer panel, from
    // `view_locations` (the page's last report).
    void layout_native_views();
    // GUI thread: the layout again from the last report, for a changed
    // channel count; nothing before the first report.
    void relayout_channel_meters();
    // GUI thread: shows the current tab's video view where the page left
    // room while its player has a picture, hides the other.
    void place_video_views();
    // GUI thread: makes the two page views when they do not exist yet.
    void ensure_video_views();
    // The transmit streaming meters in the streaming colour (purple while
    // streaming, else grey); GUI thread.
    void update_tr_streaming_meter_colour();
    // Any thread. Reports of a play position: while `playing` the display
    // link repaints the strip from the clock; a report that is not playing
    // repaints it once. `force` (and a report before the view exists)
    // schedules one pass that shows or hides the view (the receive view also
    // takes its colours then); reports between two GUI-thread turns share it.
    void update_tr_audio_file_waveform(int32_t slot, double position_sec, bool playing, bool force) override;
    void update_rc_recorded_file_waveform(double position_sec, bool playing, bool force) override;
    // GUI thread: the strips' repaints (allocate nothing once the view has
    // its buffers). `one_shot` clears the transmit strip's pending flag.
    void repaint_tr_waveform(bool one_shot);
    void repaint_rc_waveform();
    // Whether a strip is due on the screen (audio panel open, its tab
    // current, its area in the page's last report and, for the transmit
    // strip, a file slot).
    bool tr_waveform_due(int32_t slot) const;
    bool rc_waveform_due() const;

    view_locations_t view_locations;  // GUI thread
    // Empty until the first layout; the strips only once the page reports
    // an area wider than 1. A view without a widget counts as missing.
    std::shared_ptr<meter_view_t> tr_streaming_meters, rc_streaming_meters, talkback_meters, output_meter,
        listenback_meter, mixer_channel_meters;
    std::shared_ptr<wv_view_t> tr_audio_file_waveform, rc_audio_file_waveform;
    std::shared_ptr<wv_display_link_t> display_link;

    // ---- listenback and talkback device menus (GUI thread) ----
    // Scan the devices, then show the menu at the pointer and act on the
    // choice; a cancelled menu changes nothing.
    void open_listenback_device_and_channel_menu();
    void open_talkback_device_and_channel_menu();
    // The menus as the mixer now stands.
    listenback_menu_t listenback_menu();
    popup_menu_t talkback_menu();
    // What a chosen item does (0: nothing).
    void listenback_menu_chosen(const listenback_menu_t& menu, int32_t command);
    void talkback_menu_chosen(int32_t command);

    // ---- mixer queries and helpers (GUI thread) ----
    bool is_settings_view_open() override { return settings_view != nullptr; }
    std::vector<std::string> list_recorded_files(const std::string& extension) override;
    // rc_recordings_folder() + "/"; `media_file_dialog_last_dir` starts here.
    static std::string recordings_folder_path();
    static std::string version_text();  // "3.99.20250703"
    std::string wallclock_text();       // "%H:%M:%S" of the wall clock
    // Yes/No question and warning box over the main page (the presenter):
    // with an empty `second`, `first` is the text and the caption is empty.
    bool ask_yes_no(const std::string& first, const std::string& second);
    void show_warning_box(const std::string& first, const std::string& second);
    // The modifier keys as they are now (page messages carry none).
    bool is_alt_key_down();
    bool is_shift_key_down();
    // Opens the recordings folder (made first when missing) in the file
    // manager.
    void open_recordings_folder();
    // Makes the recordings folder with whatever folders above it are missing
    // (a home need not have a documents folder); true when it exists. When it
    // cannot be made: logged, a warning box, false.
    bool make_recordings_folder();

    // ---- video players, video windows and the page video views ----
    // GUI thread. The receiver tab's player (made by `main` after the
    // controller; it outlives the controller). The controller becomes its
    // sink, hands it the receive page view when there is one and gives its
    // local file the stored offset. Null: the receive tab shows no video.
    void set_rc_video_player(video_receiver_player_t* player);
    video_receiver_player_t* rc_video_player() const { return rc_video_player_; }

    // What both players report (`video_player_sink()`, which forwards
    // here). The context tells the tabs apart: the receiver player's
    // address is the receive tab, anything else the transmit tab.
    // `on_location` and `video_source_changed` come from the players'
    // threads and only store and post; the others run their page calls on
    // the GUI thread (at once when called there).
    void on_started(void* context);
    void on_stopped(void* context);
    void on_location(void* context, int64_t position, md::time_base_t time_base, bool jumped);
    void on_end_reached(void* context);
    void on_sync_changed(void* context, int32_t session, bool on);
    void on_offset_changed(void* context, int32_t frames);
    session_sync_info_t session_sync_info(void* context, int32_t session);
    void video_source_changed(void* context, vr_source_kind_t kind, uint32_t stream);
    // The sink the controller gives both players (its own object: the
    // sink's `call_on_gui_thread` would clash with the controller's).
    video_player_sink_it& video_player_sink() { return *player_sink_; }

    // video_window_sink_it (GUI thread).
    void vw_save_placement(video_window_t* window) override;
    void vw_will_be_closed(video_window_t* window) override;
    void vw_js2cpp_page_loaded(video_window_t* window) override;
    void vw_js2cpp_on_click(video_window_t* window, const nlohmann::json& message) override;
    void vw_js2cpp_on_checkbox(video_window_t* window, const nlohmann::json& message) override;
    void vw_js2cpp_video_offset_changed(video_window_t* window, const nlohmann::json& message) override;
    void vw_js2cpp_video_seek_to_timecode(video_window_t* window, const nlohmann::json& message) override;
    // "rc_" for the receiver's window, else "tr_".
    const std::string& video_window_prefix(video_window_t* window) const;

    // Drops on a page video view (context: the view). The first path with
    // a video extension is opened on that view's tab; false when the
    // context is no page view or no path has a video extension. The
    // dialog folder and the last-file keys stay as they are.
    bool on_files_dropped(void* context, const std::vector<std::string>& paths) override;

    // "cpp2js_video_player_state" of a tab to the main page, then (with an
    // empty "prefix") to the tab's video window. The receiver's clears its
    // page view when nothing is loaded.
    void update_rc_video_player_state();
    void update_tr_video_player_state();
    nlohmann::json rc_video_player_state_json();
    nlohmann::json tr_video_player_state_json();
    // "cpp2js_rc_video_offset_changed" once the main page has loaded.
    void update_rc_video_offset();
    // The receiver's local-file offset in frames as the settings file keeps
    // it: the player's own while one is set (the stored copy is refreshed by
    // a queued call), the stored copy otherwise.
    nlohmann::json rc_video_offset_to_save() const;
    // A separate window for the tab's video (tab 1: the receiver's), when
    // its player has something loaded. A window already open for the tab is
    // replaced (its placement is saved first). The stored placement of the
    // tab ("rc_video_window" / "tr_video_window") gives the position and
    // the full-screen flag; the size follows the video.
    void open_video_window(int32_t tab, bool full_screen);
    // The video file dialog of a tab: the chosen file is opened on the tab,
    // remembered as the tab's last file, and its folder becomes the media
    // dialogs' folder.
    void on_open_video_file_button(int32_t tab);
    // The receiver source popup: "vrsk_file" or a session number; anything
    // else is logged and ignored.
    void rc_video_source_change(const std::string& value);
    // Close a tab's video file: its window goes, the page view is cleared,
    // the last-file key is emptied, the state is sent.
    void close_rc_video_file();
    void close_tr_video_file();

    // The page views: made when a picture or a drop first needs them.
    std::shared_ptr<md::video_view_t> tr_video_view, rc_video_view;
    std::shared_ptr<video_window_t> tr_video_window, rc_video_window;

    // ---- settings file (GUI thread) ----
    // Applies the file: without it (cannot be opened), one transmit channel
    // and the default devices; an empty or unreadable file, bad JSON or a
    // top level that is no object apply nothing (logged once per
    // controller) and are reported in a warning box; at start (`with_gui`)
    // such a file is set aside as "<path>.bad" (".bad.1", ... when taken:
    // shared::set_aside_file) and the program starts as without a file;
    // one that cannot be set aside is left as it is and not written later.
    // Otherwise the mixer's, the transmitter's and the receiver's parts,
    // each on its own (a part that throws is logged once
    // and the next part is still read), then with `with_gui` the
    // controller's keys (a key of the wrong type is skipped and logged).
    void read_settings_from_file(const std::string& path, bool with_gui);
    // Writes the three parts and with `with_gui` the controller's keys, as
    // one object with sorted keys, indented by 4, through a temporary file
    // renamed over `path` (mode 0600). A failed write keeps the old file and
    // is logged once per controller.
    void save_settings_to_file(const std::string& path, bool with_gui);

    // ---- view state (GUI thread; read by tests) ----
    int32_t current_tab = current_tab_transmit;
    std::atomic<bool> main_page_loaded{false};  // read by the transport reports
    bool tr_users_panel_collapsed = true;
    bool midi_panel_collapsed = true;
    bool mixer_panel_collapsed = true;
    bool audio_panel_collapsed = true;
    bool video_panel_collapsed = true;
    bool message_panel_collapsed = true;
    bool status_panel_collapsed = false;
    bool tr_streaming_on = false;  // the streaming switch as last set from the page
    // The receive password prompt (GUI thread).
    bool rc_password_submitted = true;
    int32_t session_awaiting_password = 0;
    std::atomic<bool> tr_password_panel_collapsed{true};
    std::atomic<bool> rc_password_panel_collapsed{true};
    std::string media_file_dialog_last_dir;
    // Kept for the video work, written back as read.
    std::string tr_video_player_last_file;
    std::string rc_video_player_last_file;
    nlohmann::json tr_video_window_placement = nlohmann::json::object();
    nlohmann::json rc_video_window_placement = nlohmann::json::object();
    nlohmann::json rc_video_file_last_offset = 0;

    // ---- dialog pages (GUI thread) ----
    // Each opens its page in a dialog window of its own; opening an open
    // page does nothing. The settings page is built after the current
    // message (queued), the identification page on the GUI thread; add
    // channels asks first while streaming.
    void activate_login_view(bool server_selection_enable);
    // At the main page's point (x, y), logical units.
    void activate_recent_view(int32_t tab, int32_t x, int32_t y);
    void activate_settings_view();
    void activate_user_dialog_view();
    void activate_add_tr_channels_view();
    void deactivate_login_view();
    void deactivate_recent_view();
    void deactivate_settings_view();  // stops the clock first
    void deactivate_user_dialog_view();
    void deactivate_add_tr_channels_view();
    // "login_view", "recent_view", "settings_view"; other names do nothing.
    void deactivate_view_by_name(const std::string& name);
    // A new "Session #n" name, never the current one, when the session link
    // is randomised.
    void randomize_session_name();

    // ---- settings menu and file dialogs (GUI thread) ----
    // The settings page's menu: load, save (to the current settings file;
    // without one, as "save as"), save as, reset channel names. Waits for
    // the choice; cancelling calls nothing.
    enum settings_menu_id_e : int32_t {
        settings_menu_load = 101,
        settings_menu_save = 102,
        settings_menu_save_as = 103,
        settings_menu_reset_names = 104
    };
    static popup_menu_t settings_file_menu();
    void open_settings_file_menu();
    // The open (load) or save settings file dialog. Loading while streaming
    // asks first. A chosen file is loaded or saved without the controller's
    // keys and becomes the current settings file; a load then refreshes the
    // pages. A cancelled dialog changes nothing.
    void on_settings_file_button(bool save);
    // Sends every setting to the pages: the settings page's checkboxes and
    // values (queued; only while it is open), the status texts, the main
    // page's switches, MIDI lists, audio files, session name and the master
    // and listenback buses.
    void refresh_settings_in_gui();
    // Session options to their defaults (start 0 s, randomised link, no
    // approval, recorder allowed, no wall-clock timecode, the default
    // quality, latency 0.5 s), no input or output device, then the refresh.
    void reset_settings_to_defaults();
    // The audio file dialog for a transmitter audio slot; the chosen file is
    // loaded into the slot and its folder becomes the media dialogs' folder.
    void on_open_audio_file_button(int32_t slot);
    // The file last loaded or saved through the settings menu ("" none) and
    // the folder its dialog opens in.
    std::string current_settings_file;
    std::string settings_file_dialog_last_dir;
    // A tab's recent sessions as the recent page lists them (null: none);
    // the receive tab's without empty names.
    nlohmann::json recent_sessions_list_json(int32_t tab);
    nlohmann::json login_startup_object(bool server_selection_enable);
    nlohmann::json settings_startup_object();
    static nlohmann::json login_server_elements(const std::vector<std::shared_ptr<server_info_t>>& servers);

    // The pages: the main page while the controller lives, the dialog pages
    // while they are open.
    std::shared_ptr<gui_page_it> main_view;
    std::shared_ptr<gui_page_it> login_view, recent_view, settings_view, user_dialog_view, add_tr_channels_view;

    // The start-up object of the main page as the mixer and the transmitter
    // now stand.
    nlohmann::json main_page_startup_object();
    // The main page's message registry, in its fixed order.
    std::vector<page_message_handler_t> main_page_registry();

protected:
    // The playback position of a tab's video player (video player sink):
    // stored; sent at most every 66 ms (unless forced), one pending call per
    // tab, only after the main page has loaded.
    void notify_js_transport_location_updated(int32_t tab, bool force, int64_t position, md::time_base_t time_base);

    // Panel folds (click handler, page loaded).
    void notify_audio_panel_collapse();
    void notify_message_panel_collapse();
    void notify_midi_panel_collapse();
    void notify_mixer_panel_collapse();
    void notify_password_panel_collapse(int32_t tab);
    void notify_status_panel_collapse();
    void notify_tr_session_password_enabled();
    void notify_tr_users_panel_collapse();
    void notify_video_panel_collapse();

    // ---- main page messages ----
    void js2cpp_page_loaded(const nlohmann::json& message);
    // Hooks of the click, popup, canvas, layout and video messages.
    virtual void js2cpp_on_click(const nlohmann::json& message);
    virtual void js2cpp_on_popup(const nlohmann::json& message);
    virtual void js2cpp_on_canvas(const nlohmann::json& message);
    virtual void on_canvas_touch(const nlohmann::json& message);
    virtual void js2cpp_meter_location(const nlohmann::json& message);
    virtual void js2cpp_set_mtcg_offset(const nlohmann::json& message);
    virtual void js2cpp_set_tr_session_name(const nlohmann::json& message);
    virtual void js2cpp_set_tr_channel_label(const nlohmann::json& message);
    virtual void js2cpp_video_files_dropped(const nlohmann::json& message);
    virtual void js2cpp_video_offset_changed(const nlohmann::json& message);
    virtual void js2cpp_video_seek_to_timecode(const nlohmann::json& message);
    virtual void js2cpp_video_start_time(const nlohmann::json& message);

    // ---- dialog page messages ----
    // Clicks of every page: the dialog rows first, then `js2cpp_on_click`.
    void on_click_message(const nlohmann::json& message);
    // Popups: the settings page's rows first, then `js2cpp_on_popup`.
    void on_popup_message(const nlohmann::json& message);
    // True when the click was a dialog row (acted on, or logged as unusable).
    bool dialog_click(const nlohmann::json& message);
    bool settings_popup(const nlohmann::json& message);
    void js2cpp_on_checkbox(const nlohmann::json& message);
    void js2cpp_settings_loaded(const nlohmann::json& message);
    void js2cpp_on_session_start_time_changed(const nlohmann::json& message);
    // Asks for the login servers; the reply refreshes the open login page.
    void update_server_list();
    // The JACK device scan: queries the channel counts of every driver
    // device not excluded, one at a time (a driver listed for both
    // directions once, for its inputs), which makes the device layer probe
    // the drivers it has not probed yet. When the scan has run for more than
    // 800 ms, a progress page ("JACK Device Scanning") opens at the next
    // device and shows each later one with the share already reported. The
    // GUI loop runs at every device, so pages, timers and queued work go on
    // (another scan may start inside this one). The wait for the page to
    // load is bounded (10 s) and ends when the main window goes; the scan
    // then goes on without waiting. Run before the settings page opens,
    // before the device menus, and when the mixer asks while the settings
    // page is open.
    void scan_asio_devices_dialog();
    void scan_asio_devices() override { scan_asio_devices_dialog(); }

    void platform_specific_init();
    // Shows a native popup menu at the pointer over the main window and
    // waits for the choice (the GUI loop runs meanwhile): the chosen id, 0
    // when cancelled or not shown.
    int32_t show_popup_menu(const popup_menu_t& menu);
    // A page message that could not be used: one line with its type and
    // control id (never its values).
    void log_bad_message(const char* type, const std::string& control_id);
    // The session link on the clipboard, then the transmit panel saying so.
    void copy_session_link();
    // Joins the session whose link is on the clipboard (asked for; the
    // reply connects): a session link first offers to close the joined
    // sessions; any other text only gets the receiver's panel.
    void connect_from_clipboard();
    void connect_to_copied_link(const std::string& link);
    int64_t steady_now() const { return setup_.steady_ns(); }
    // The main page call, skipped without a main page.
    void call_main(const std::string& fn, const nlohmann::json& arg);

    channels_mixer_t& mixer;
    receiver_processor_t& receiver;
    transmitter_processor_t& transmitter;
    overlay_composition_t& overlay;

private:
    struct transport_location_t {
        std::mutex lock;  // position, time_base and last_sent
        int64_t position = 0;
        md::time_base_t time_base{1, 1};
        int64_t last_sent = 0;
        std::atomic<bool> post_pending{false};
    };

    enum class dialog_e { login, recent, settings, user_name, add_channels };
    struct dialog_slot_t {
        std::shared_ptr<gui_page_it>& view;
        std::unique_ptr<modal_window_it>& window;
    };
    dialog_slot_t dialog_slot(dialog_e which);
    gui_page_spec_t dialog_spec(const char* page, int32_t width, int32_t height,
                                std::initializer_list<const char*> handlers, nlohmann::json startup);
    static modal_window_params_t centred_params(int32_t width, int32_t height, bool system_menu, const char* title);
    void open_dialog(dialog_e which, gui_page_spec_t spec, const modal_window_params_t& params);
    void close_dialog(dialog_e which);
    void dialog_close_requested(dialog_e which);
    void open_settings_view();
    // "Done" and the settings window's close: close, then save.
    void settings_done();

    void run_deferred_calls();
    // Click rows shared by several ids.
    bool open_link(const nlohmann::json& message, const std::string& control_id);
    static bool click_channel_mute(standalone_gui_t& g, const nlohmann::json& m, const std::string& id);
    static bool click_channel_solo(standalone_gui_t& g, const nlohmann::json& m, const std::string& id);
    void connection_feedback();
    void send_transport_state(int32_t tab);
    void apply_gui_keys(const nlohmann::json& settings);

    // A strip's refresh state: written by the reports (any thread), read by
    // the repaints.
    struct waveform_record_t {
        std::mutex lock;
        double position = 0.0;
        int64_t time = 0;  // steady-clock ns of `position` while playing, else 0
        int32_t slot = -1;
        bool playing = false;
        bool configured = false;    // set by the first configuration pass
        uint64_t subscription = 0;  // display-link key in use, 0 none
    };
    void configure_tr_waveform(int32_t slot);
    void configure_rc_waveform();
    void release_native_views();
    waveform_record_t tr_waveform_, rc_waveform_;
    std::atomic<bool> tr_waveform_repaint_pending_{false};
    std::atomic<bool> tr_waveform_config_pending_{false}, rc_waveform_config_pending_{false};
    std::atomic<bool> tr_waveform_made_{false}, rc_waveform_made_{false};
    void add_gui_keys(nlohmann::json& settings) const;

    // Video clicks and popups the main rows leave; true when handled.
    bool video_click(const nlohmann::json& message, const std::string& control_id);
    bool video_popup(const std::string& control_id, const std::string& value);
    // The page-loaded part of the video: last files, states, offset.
    void video_page_loaded();
    void send_rc_video_player_state(nlohmann::json state);
    void init_video();
    void release_video();
    video_receiver_player_t* rc_video_player_ = nullptr;
    std::unique_ptr<video_player_sink_it> player_sink_;

    gui_setup_t setup_;
    evl::access_base_it* loop_ = nullptr;
    // The pending file dialogs: a new one replaces (and so drops) the last.
    std::shared_ptr<shared::file_dialog_cx_t> settings_file_dialog_, media_file_dialog_;

    std::mutex deferred_calls_mutex;
    std::vector<std::function<void()>> deferred_calls;

    transport_location_t rc_transport_location;
    transport_location_t tr_transport_location;

    std::unique_ptr<mixer_timer_it> settings_refresh_timer;
    // Looks at the talkback links while the page is there (they have no
    // events of their own); the state last sent, -1 for none, and its reason.
    std::unique_ptr<mixer_timer_it> talkback_link_timer;
    int talkback_link_sent_ = -1;
    std::string talkback_problem_sent_;
    std::unique_ptr<modal_window_it> login_window_, recent_window_, settings_window_, user_dialog_window_,
        add_tr_channels_window_;
    bool login_error_box_open_ = false;
    bool auto_login_pending_ = false;  // an automatic login waits for its reply
    bool touched_ = false;             // the page is being touched: the pointer is hidden

    // Settings-file lines, once each for the controller's life.
    lgr_once_t unreadable_once_, bad_json_once_, not_object_once_, write_failed_once_;
    lgr_once_t mixer_part_once_, transmitter_part_once_, receiver_part_once_;
    // A settings file that cannot be used: the warning box, and at start the
    // file kept aside and a first start's channel and devices.
    void settings_file_unusable(const std::string& path, const std::string& why, bool at_start);
    // The program's own file could not be set aside at start: it stays as
    // it was, and `save_own_settings_file` never writes it.
    bool keep_settings_file_ = false;
    // Writes the program's own file (at exit, when the settings dialog is
    // done) unless it is one kept as it was.
    void save_own_settings_file();
    // A start without settings: one transmit channel (unless there is one)
    // on the default devices.
    void start_without_settings();
};
