/*
 * Runs the standalone controller that joins the main web page to the mixer, the receiver and the
 * transmitter. The constructor fills any setup hooks that are missing with platform defaults,
 * attaches itself to the processors, reads settings and builds the page, whose messages go through
 * a table to member functions. When the page reports it has loaded, the whole current state is
 * pushed to it, and talkback-link polling and any automatic login start. Calls from other threads
 * wait in a mutex-guarded queue that the GUI loop drains through a weak reference. The destructor
 * closes the dialog pages, saves settings and detaches from the processors.
 */
#include "gui/standalone_gui.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/presenter.h"
#include "foundation/ui_event_loop.h"
#include "mixer/channels_mixer.h"
#include "mixer/rc_recordings.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"
#include "views/wv_display_link.h"
#include "webview/overlay_composition.h"

using nlohmann::json;

namespace {

constexpr const char* main_page_file = "html/standalone.html";
constexpr int32_t main_page_width = 1360;
constexpr int32_t main_page_height = 820;
// A tab's playback position reaches the page at most this often (as in
// gui_notify.cpp, which sends it).
constexpr int64_t transport_notice_interval_ns = 66'000'000;
// How often the talk controls look at the talkback links.
constexpr double talkback_link_poll_ms = 250.0;
// The service's own host suffix, cut from login server names.
constexpr const char* service_domain_suffix = ".veltrano.net";

// Monotonic nanoseconds, the default `steady_ns`; changes to the wall clock do not affect the
// intervals measured with it.
int64_t steady_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Only the hooks that are empty are filled, so a caller can inject any subset and keep the rest as
// defaults.
gui_setup_t with_defaults(gui_setup_t s) {
    if (!s.steady_ns) s.steady_ns = steady_clock_ns;
    if (!s.wall_time) s.wall_time = [] { return std::time(nullptr); };
    if (!s.make_page) s.make_page = make_web_view_page;
    if (!s.make_timer) s.make_timer = make_gui_timer;
    if (s.loop == nullptr) s.loop = evl::get_ui_event_loop().get_access();
    if (s.settings_path.empty()) s.settings_path = gui_settings_file_path();
    if (!s.desktop) s.desktop = make_gtk_desktop_calls();
    if (!s.modal_windows) s.modal_windows = make_gtk_modal_window_host();
    if (!s.menus) s.menus = make_gtk_popup_menu_presenter();
    return s;
}

}  // namespace

// --- free helpers --------------------------------------------------------------

std::string gui_settings_file_path() {
    // An empty data folder gives an empty path. Otherwise the file name is appended with no
    // separator added.
    const std::string folder = app_data_folder(app_identifier);
    if (folder.empty()) return std::string();
    return folder + "com.kestrelfolk.standalone.veltrano";
}

// The suffix is cut only when the host is strictly longer than it: a name of the form "studio"
// plus the suffix becomes "studio", and a host equal to the suffix alone is returned unchanged.
std::string strip_domain_suffix(const std::string& host) {
    static const std::string suffix = service_domain_suffix;
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        return host.substr(0, host.size() - suffix.size());
    return host;
}

// `rfind` from position 0 only tests the start of the string, so this is a prefix check.
bool starts_with_rc_prefix(const std::string& control_id) { return control_id.rfind("rc_", 0) == 0; }
bool starts_with_tr_prefix(const std::string& control_id) { return control_id.rfind("tr_", 0) == 0; }

// Turns decibels into a linear amplitude and scales it by a constant: 0 dB gives about 0.857 and
// -20 dB about 0.0857.
float meter_level_from_db(float db) { return std::pow(10.0f, db / 20.0f) * 0.85714287f; }

// A value that is not an object gives a default rect. A missing or non-numeric key gives 0 for
// that field.
gui_rect_t rect_from_json(const json& o) {
    gui_rect_t r;
    if (!o.is_object()) return r;
    auto num = [&o](const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    r.left = num("left");
    r.top = num("top");
    r.width = num("width");
    r.height = num("height");
    return r;
}

json transport_state_json(const std::string& prefix, bool playing, int64_t position, md::time_base_t base,
                          const std::optional<timecode_t>& start, const frame_rate_t& rate) {
    // seconds = position / den * num, and 0 when den is 0. For example, position 96000 with base
    // 1/48000 gives 2.0.
    const double seconds =
        base.den != 0 ? static_cast<double>(position) / static_cast<double>(base.den) * static_cast<double>(base.num)
                      : 0.0;
    json j = {{"prefix", prefix}, {"is_playing", playing}, {"playback_pos_sec", seconds}};
    // The timecode is sent only when a start is known: the start is converted to seconds at
    // `rate`, the position is added, and the sum is converted back to a timecode string.
    if (start) {
        const double t = timecode_to_seconds(*start, rate) + seconds;
        j["playback_pos_tc"] = timecode_to_string(timecode_from_seconds(t, rate));
    }
    return j;
}

// --- construction and teardown ---------------------------------------------------

standalone_gui_t::standalone_gui_t(overlay_composition_t& overlay_, transmitter_processor_t& transmitter_,
                                   receiver_processor_t& receiver_, channels_mixer_t& mixer_, gui_setup_t setup)
    : mixer(mixer_), receiver(receiver_), transmitter(transmitter_), overlay(overlay_),
      setup_(with_defaults(std::move(setup))), loop_(setup_.loop) {
    // Setting `last_sent` one interval in the past lets the first transport notice of each tab go
    // out at once.
    const int64_t now = steady_now();
    rc_transport_location.last_sent = now - transport_notice_interval_ns;
    tr_transport_location.last_sent = now - transport_notice_interval_ns;
    settings_refresh_timer = setup_.make_timer();
    talkback_link_timer = setup_.make_timer();
    // Filled here rather than in `with_defaults`, because the default needs the mixer's device
    // manager.
    if (!setup_.device_scan) setup_.device_scan = make_asio_scan_env(mixer.device_manager());
    display_link = setup_.display_link ? setup_.display_link : std::make_shared<wv_display_link_t>();

    init_video();
    // The processors and the mixer may call from here on; the page calls
    // find no page until it is made below and do nothing.
    transmitter.attach_gui(this);
    mixer.set_gui(this);
    receiver.attach_gui(this);

    media_file_dialog_last_dir = recordings_folder_path();

    read_settings_from_file(setup_.settings_path, true);
    // The sessions' own files were read before this controller was made;
    // one set aside there is told the same way.
    for (const std::string& notice : {transmitter.take_settings_file_notice(), receiver.take_settings_file_notice()})
        if (!notice.empty()) show_warning_box("Settings not read", notice);

    gui_page_spec_t spec;
    spec.page = main_page_file;
    spec.width = main_page_width;
    spec.height = main_page_height;
    spec.handlers = main_page_registry();
    spec.initial_state = main_page_startup_object();
    spec.preferences = web_view_preferences_t{true, true, false};
    spec.parent = overlay.get_hwnd();
    // `make_page` may return null; every later use of `main_view` checks it first.
    main_view = setup_.make_page(spec);

    platform_specific_init();
    if (main_view) main_view->show(true);

    // The processor keeps the list; the login page asks again when it opens.
    transmitter.update_server_list([](const std::vector<std::shared_ptr<server_info_t>>&, const std::string&) {});
}

standalone_gui_t::~standalone_gui_t() {
    // Stopped first, because its callback calls back into this object.
    talkback_link_timer->stop();
    // The dialog pages go without a page message of their own.
    deactivate_login_view();
    deactivate_recent_view();
    deactivate_settings_view();
    deactivate_user_dialog_view();
    deactivate_add_tr_channels_view();
    release_video();
    release_native_views();

    // Settings are saved before detaching, while the processors are still linked to this
    // controller.
    save_own_settings_file();

    // Nothing may call a controller that is going: the mixer's pointer is
    // cleared and both processors forget it (main did the same before).
    mixer.set_gui(nullptr);
    transmitter.detach_gui(this);
    receiver.detach_gui(this);

    {
        // Queued calls are dropped unrun.
        std::lock_guard<std::mutex> l(deferred_calls_mutex);
        deferred_calls.clear();
    }
}

void standalone_gui_t::platform_specific_init() {
    // GTK has no window class to register; the page only learns its parent.
    if (!main_view) return;
    main_view->window_has_changed_parent();
    main_view->update_bounds();
}

void standalone_gui_t::resize(int32_t width, int32_t height) {
    lgr_debug(lgr_area_ui, "standalone_gui_t::resize - %d x %d", width, height);
    if (main_view) main_view->set_size(width, height);
}

// Both mute entries are sent as the negation of the mixer's flags.
json standalone_gui_t::main_page_startup_object() {
    return json{{"master_mute", !mixer.master_mute.load()},
                {"password_enabled", transmitter.is_session_password_enabled()},
                {"master_volume", mixer.get_master_volume_db()},
                {"master_panner", mixer.master_panner.load()},
                {"listenback_mute", !mixer.listenback_mute.load()},
                {"listenback_volume", mixer.get_listenback_volume_db()},
                {"listenback_panner", mixer.listenback_panner.load()},
                {"talkback_latch", mixer.talkback_latch.load()},
                {"debug", false}};
}

// Each entry becomes a handler that calls the member on this object, so the registry must not
// outlive the controller.
std::vector<page_message_handler_t> standalone_gui_t::main_page_registry() {
    using member_t = void (standalone_gui_t::*)(const json&);
    const std::pair<const char*, member_t> entries[] = {
        {"js2cpp_on_click", &standalone_gui_t::on_click_message},
        {"js2cpp_on_popup", &standalone_gui_t::on_popup_message},
        {"js2cpp_on_canvas", &standalone_gui_t::js2cpp_on_canvas},
        {"js2cpp_page_loaded", &standalone_gui_t::js2cpp_page_loaded},
        {"js2cpp_canvas_touch", &standalone_gui_t::on_canvas_touch},
        {"js2cpp_meter_location", &standalone_gui_t::js2cpp_meter_location},
        {"js2cpp_set_mtcg_offset", &standalone_gui_t::js2cpp_set_mtcg_offset},
        {"js2cpp_set_tr_session_name", &standalone_gui_t::js2cpp_set_tr_session_name},
        {"js2cpp_set_tr_channel_label", &standalone_gui_t::js2cpp_set_tr_channel_label},
        {"js2cpp_video_files_dropped", &standalone_gui_t::js2cpp_video_files_dropped},
        {"js2cpp_video_offset_changed", &standalone_gui_t::js2cpp_video_offset_changed},
        {"js2cpp_video_seek_to_timecode", &standalone_gui_t::js2cpp_video_seek_to_timecode},
        {"js2cpp_video_start_time", &standalone_gui_t::js2cpp_video_start_time},
    };
    std::vector<page_message_handler_t> registry;
    // `fn` is copied into the capture because C++17 lambdas cannot capture structured bindings.
    for (const auto& [name, fn] : entries)
        registry.push_back({name, [this, fn = fn](const json& m) { (this->*fn)(m); }, nullptr});
    return registry;
}

// --- the GUI-thread queue ----------------------------------------------------------

void standalone_gui_t::call_on_gui_thread(std::function<void()> work) {
    // On the loop thread the work runs at once, before this call returns; from any other thread it
    // is queued.
    if (loop_->is_loop_thread())
        work();
    else
        deferred_call(std::move(work));
}

// The work is queued under the lock before the wake-up is posted, so the drain always finds it.
// Each drain takes the whole queue, so a later wake-up may find it empty.
void standalone_gui_t::deferred_call(std::function<void()>&& work) {
    {
        std::lock_guard<std::mutex> l(deferred_calls_mutex);
        deferred_calls.push_back(std::move(work));
    }
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    if (weak.expired()) return;  // not owned yet: a later wake-up runs it
    loop_->post([weak] {
        if (std::shared_ptr<standalone_gui_t> self = weak.lock()) self->run_deferred_calls();
    });
}

void standalone_gui_t::deferred_call(const std::function<void()>& work) {
    std::function<void()> copy = work;
    deferred_call(std::move(copy));
}

// The batch is swapped out under the lock and run without it, so work that queues more work cannot
// deadlock. Work queued during the run waits for the next batch.
void standalone_gui_t::run_deferred_calls() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> l(deferred_calls_mutex);
        batch.swap(deferred_calls);
    }
    for (std::function<void()>& f : batch) f();
}

// --- the main page -----------------------------------------------------------------

void standalone_gui_t::call_main(const std::string& fn, const json& arg) {
    // With no page the call is dropped.
    if (main_view) main_view->call_js(fn, arg);
}

void standalone_gui_t::js2cpp_page_loaded(const json&) {
    // Set before the notices below, which may depend on whether the page has loaded.
    main_page_loaded = true;
    connection_status_changed();

    notify_tr_channels_list_changed();
    notify_rc_channels_list_changed();
    notify_rc_audio_recorder_status_changed();
    notify_rc_connected_sessions_list_changed();
    notify_rc_connected_sessions_names_changed();

    notify_value_changed("rc_user_name", receiver.user_name());
    notify_value_changed("tr_session_name", transmitter.get_session_name());
    notify_value_changed("tr_password_input", transmitter.session_password());

    const mtc_settings_t mtc = receiver.mtc_settings();
    notify_value_changed("rc_mtcg_offset", std::to_string(mtc.offset_frames));
    notify_rc_mtcg_generator_changed(mtc.is_on);

    notify_midi_panel_collapse();
    notify_tr_session_password_enabled();
    notify_audio_panel_collapse();
    notify_tr_users_panel_collapse();
    notify_tr_audio_sync_mode_changed();
    notify_tr_audio_repeat_mode_changed();
    notify_password_panel_collapse(current_tab_receive);
    notify_password_panel_collapse(current_tab_transmit);
    notify_video_panel_collapse();
    notify_mixer_panel_collapse();
    notify_status_panel_collapse();
    notify_message_panel_collapse();
    notify_active_tab_changed();
    notify_mtcg_fps_list_changed();
    notify_master_outputs_changed();
    update_talkback_input_text();
    update_listenback_output_text();
    notify_mixer_listenback_channel_changed();
    notify_midi_device_list_changed(true);
    notify_midi_device_list_changed(false);
    notify_talkback_status_changed(mixer.talkback_enabled.load());
    // The start-up object was made with the page; a reloaded page hears the
    // latch as it is now.
    notify_talkback_latch_changed();
    notify_talkback_link_changed(true);
    // The first check passes `true`; each check from the timer, every 250 ms, passes `false`.
    talkback_link_timer->start(talkback_link_poll_ms, [this] { notify_talkback_link_changed(false); });
    notify_listenback_status_changed(mixer.listenback_enabled.load());
    update_talkback_meters();

    // A reloaded page asks for its state again; it never logs in twice: the
    // automatic login runs only while the login panel offers a login and no
    // automatic login waits for its reply.
    const credentials_t c = transmitter.get_credentials();
    const login_status_t ls = transmitter.login_status();
    // Every condition must hold: saved credentials with both auto-login flags set, a login panel
    // that offers a login, not logged in, and no automatic login or re-login already running.
    if (c.auto_login && c.keep_signed_in && !c.username.empty() && !c.password.empty() && ls.login_enabled &&
        !ls.logged_in && !auto_login_pending_ && !transmitter.relogin_running()) {
        auto_login_pending_ = true;
        std::weak_ptr<standalone_gui_t> weak = weak_from_this();
        transmitter.login(c.username, c.password, c.keep_signed_in, true, true, [weak](const con_info_t&) {
            // The flag is cleared whatever the reply says. The weak reference leaves a destroyed
            // controller untouched.
            if (std::shared_ptr<standalone_gui_t> self = weak.lock()) self->auto_login_pending_ = false;
        });
    }

    update_status_texts();
    transmitter.load_audio_files_list();
    transmitter.update_audio_files_status();
    video_page_loaded();
}

// --- helpers ---------------------------------------------------------------------------

std::string standalone_gui_t::recordings_folder_path() {
    const std::string folder = rc_recordings_folder();
    // A trailing slash is added only to a non-empty folder.
    return folder.empty() ? folder : folder + "/";
}

std::vector<std::string> standalone_gui_t::list_recorded_files(const std::string& extension) {
    return rc_list_recorded_files(rc_recordings_folder(), extension);
}

std::string standalone_gui_t::version_text() { return "3.99.20250703"; }

std::string standalone_gui_t::wallclock_text() {
    // Uses the injected clock, so the output can be tested; it is formatted in local time.
    const std::time_t t = setup_.wall_time();
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    // "HH:MM:SS" needs 9 bytes with the terminator, which fits the 16-byte buffer.
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

bool standalone_gui_t::ask_yes_no(const std::string& first, const std::string& second) {
    // With `second` empty, `first` becomes the message and the title is left empty. The default
    // answer is no, and only yes returns true.
    const bool text_only = second.empty();
    return shared::presenter().ask_yes_no(text_only ? std::string() : first, text_only ? first : second,
                                          shared::answer_e::no) == shared::answer_e::yes;
}

void standalone_gui_t::show_warning_box(const std::string& first, const std::string& second) {
    // The same split as in `ask_yes_no`: one text is the message, and two texts are a title and a
    // message.
    const bool text_only = second.empty();
    shared::presenter().show_message(text_only ? std::string() : first, text_only ? first : second,
                                     shared::message_kind_e::warning);
}
