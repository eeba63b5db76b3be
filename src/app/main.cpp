// Veltrano: the process entry.
//
// `main` prepares the GUI thread, reads the configuration, sets up the log,
// creates the five long-lived components, shows the main window and runs the
// GTK main loop until the window is destroyed; then it tears everything down
// in a fixed order (app/main_window.h). The command line is not read.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <locale>
#include <memory>
#include <string>

#include <juce_events/juce_events.h>

#include "app/main_window.h"
#include "desktop/gtk_presenter.h"
#include "desktop/primary_monitor.h"
#include "desktop/shell_helpers.h"
#include "desktop/suspend_resume_listener.h"
#include "foundation/config.h"
#include "foundation/host_info.h"
#include "foundation/json_file.h"
#include "foundation/process_helpers.h"
#include "foundation/logger.h"
#include "foundation/presenter.h"
#include "foundation/ui_event_loop.h"
#include "gui/mixer_waveforms.h"
#include "gui/standalone_gui.h"
#include "media/media_common.h"
#include "mixer/channels_mixer.h"
#include "receiver/rc_video_player_hooks.h"
#include "receiver/receiver_processor.h"
#include "talkback/tb_program.h"
#include "transmitter/transmitter_processor.h"
#include "webview/overlay_composition.h"
#include "webview/web_view.h"

namespace {

using components_t = app_components_tt<overlay_composition_t, receiver_processor_t, transmitter_processor_t,
                                       channels_mixer_t, standalone_gui_t>;
using main_window_context_t = main_window_context_tt<channels_mixer_t, standalone_gui_t>;

// The window's user-data slot that holds the GUI controller.
constexpr const char* gui_data_key = "veltrano-standalone-gui";

// Everything the main window's hook reaches, for the life of the process.
components_t g_components;
main_window_context_t g_main_window;

bool main_window_message(native_window_t window, window_message_t& m) {
    g_main_window.gui = window != nullptr
                            ? static_cast<standalone_gui_t*>(g_object_get_data(G_OBJECT(window), gui_data_key))
                            : nullptr;
    return main_window_hook(g_main_window, m);
}

bool g_terminate_requested = false;
// Set once `main` is about to run the main loop; before, the window and the
// components are still being made.
bool g_start_up_done = false;

// Ends the message boxes open now (a start-up box's own loop) as their close
// button does: a question is answered No.
void end_open_boxes() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
    g_list_free(windows);
}

// SIGINT and SIGTERM close the main window as a confirmed close does, so the
// normal shutdown runs. During start-up (a box's own loop runs inside
// create_components) the window must stay until `main` is done with it: the
// signal only records the request and ends the box open then; `main` closes
// the window once start-up is over.
gboolean on_terminate_signal(gpointer signal_number) {
    lgr_message(lgr_area_info, "main.cpp, on_terminate_signal: signal %d, closing",
                GPOINTER_TO_INT(signal_number));
    native_window_t window = g_components.overlay ? g_components.overlay->get_hwnd() : nullptr;
    if (g_start_up_done && window != nullptr) {
        gtk_widget_destroy(window);  // the hook ends the loop on "destroy"
    } else {
        g_terminate_requested = true;
        end_open_boxes();
    }
    return G_SOURCE_CONTINUE;
}

// The presenter of the program: the GTK boxes, but once an end is asked for
// during start-up no further box waits for an answer that is not coming
// (what it says is in the log already; a question gets its default answer).
class ending_presenter_t final : public shared::presenter_it {
public:
    explicit ending_presenter_t(std::shared_ptr<shared::presenter_it> boxes) : boxes_(std::move(boxes)) {}
    void show_message(const std::string& title, const std::string& text, shared::message_kind_e kind) override {
        if (g_terminate_requested) {
            lgr_message(lgr_area_ui, "main.cpp, show_message: ending, \"%s\" not shown", title.c_str());
            return;
        }
        boxes_->show_message(title, text, kind);
    }
    shared::answer_e ask_yes_no(const std::string& title, const std::string& text,
                                shared::answer_e default_answer) override {
        if (g_terminate_requested) return default_answer;
        return boxes_->ask_yes_no(title, text, default_answer);
    }

private:
    std::shared_ptr<shared::presenter_it> boxes_;
};

void set_window_icon(native_window_t window) {
    const std::string icon = shared::find_window_icon(shared::exe_folder_utf8());
    if (icon.empty()) {
        lgr_message(lgr_area_ui, "main.cpp, set_window_icon: no veltrano.png beside %s nor in the icon theme",
                    shared::exe_folder_utf8().c_str());
        return;
    }
    GError* err = nullptr;
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), &err)) {
        lgr_message(lgr_area_ui, "main.cpp, set_window_icon: no icon from %s: %s", icon.c_str(),
                    err != nullptr ? err->message : "unknown error");
        if (err != nullptr) g_error_free(err);
    }
}

}  // namespace

int main(int, char**) {
    juce::MessageManager::getInstance();

    // The X11 backend, so that windows can be placed where the program says.
    gdk_set_allowed_backends("x11");
    const bool have_display = gtk_init_check(nullptr, nullptr) != FALSE;
    // The windows' class (WM_CLASS "veltrano", "com.kestrelfolk.veltrano")
    // names the menu entry, com.kestrelfolk.veltrano.desktop, whose
    // StartupWMClass says the same: docks show the window as its launcher's.
    gdk_set_program_class(app_identifier);
    // Message boxes belong to the main window (once there is one).
    if (have_display)
        shared::set_presenter(std::make_shared<ending_presenter_t>(
            make_gtk_presenter([] { return g_components.overlay ? g_components.overlay->get_hwnd() : nullptr; })));
    // The GUI thread's event loop rides on the default main context that
    // gtk_main runs; it must exist before any component posts to it.
    evl::get_ui_event_loop();
    // From here a termination signal waits for the main loop, which then
    // closes the window.
    guint sigint_source = 0;
    guint sigterm_source = 0;
    if (have_display) {
        sigint_source = g_unix_signal_add(SIGINT, &on_terminate_signal, GINT_TO_POINTER(SIGINT));
        sigterm_source = g_unix_signal_add(SIGTERM, &on_terminate_signal, GINT_TO_POINTER(SIGTERM));
    }

    // FFmpeg's own notes go into our log, not onto the terminal.
    md::route_ffmpeg_log_to_log();

    // Collects the system information once, now, on the GUI thread; the
    // text itself is wanted later, by the sessions.
    (void)shared::os_description();

    // Identifiers, digests and byte classes never depend on the locale; the
    // user's locale only affects how texts are shown.
    try {
        std::locale::global(std::locale(""));
    } catch (const std::exception&) {
        // An unknown LANG leaves the classic locale in place.
    }

    app_config() = config_t::read_from_file(app_identifier);

    lgr_config_t lc;
    lc.output = app_config().lgr_file;
    lc.lod = app_config().lgr_lod;
    lc.area_mask = app_config().lgr_area;
    lc.write_creation_line = true;
    lgr_configure(lc);

    web_view_t::set_app_id(app_identifier);

    if (!have_display) {
        fprintf(stderr, "veltrano: cannot open a display (is DISPLAY set?)\n");
        lgr_error(lgr_area_ui, "main.cpp, main: cannot open a display, nothing to show");
        lgr_flush();
        shared::set_presenter(nullptr);
        juce::MessageManager::deleteInstance();
        return 1;
    }

    const uint32_t dpi = primary_monitor_dpi();
    const main_window_geometry_t geometry = main_window_geometry(
        dpi, center_on_primary_monitor(main_window_logical_width, main_window_logical_height), frame_insets_t{});
    lgr_debug(lgr_area_ui, "main.cpp, main: dpi %u, window at %d, %d, outer %d x %d", geometry.dpi, geometry.x,
              geometry.y, geometry.outer_width, geometry.outer_height);

    // Never larger than the work area: a window that does not fit starts
    // maximized, and its minimum is what fits.
    const main_window_fit_t fit = fit_main_window(geometry, primary_monitor_work_area(), main_window_frame_allowance);
    g_main_window.min_width_limit = fit.min_width;
    g_main_window.min_height_limit = fit.min_height;
    lgr_debug(lgr_area_ui, "main.cpp, main: fitted to the work area: %d x %d at %d, %d%s", fit.client_width,
              fit.client_height, fit.x, fit.y, fit.maximize ? ", maximized" : "");

    g_components.create_overlay(fit.maximize ? to_logical(fit.client_width, geometry.dpi) : geometry.outer_width,
                                fit.maximize ? to_logical(fit.client_height, geometry.dpi) : geometry.outer_height,
                                nullptr);
    native_window_t window = g_components.overlay->get_hwnd();

    g_main_window.quit = [] {
        if (gtk_main_level() > 0) gtk_main_quit();
    };
    auto power_listener = std::make_unique<suspend_resume_listener_t>([](power_event_e e) {
        window_message_t m;
        m.kind = window_message_e::power;
        m.power = e;
        native_window_t w = g_components.overlay ? g_components.overlay->get_hwnd() : nullptr;
        main_window_message(w, m);
    });
    set_window_icon(window);

    g_components.create_components();
    g_main_window.mixer = g_components.mixer.get();
    // The waveform analyses of the receive-side files and the transmitter's
    // slots; nothing asks for one before the main loop runs.
    auto waveforms = std::make_unique<mixer_waveforms_t>(*g_components.mixer, *g_components.transmitter,
                                                         std::make_unique<wv_storage_t>(app_identifier));
    // The receiver tab's video player and the receiver's hooks on it; the
    // player goes after the receiver.
    auto rc_video = std::make_unique<video_receiver_player_t>();
    rc_video_player_hooks_t rc_video_hooks(*rc_video);
    g_components.receiver->set_video_hooks(&rc_video_hooks);
    g_components.gui->set_rc_video_player(rc_video.get());
    // The talkback threads outlive the mixer and its endpoints: this
    // reference goes last, on the GUI thread.
    std::shared_ptr<tb_task_thread_cx_t> talkback_cx = tb_shared_task_thread_cx();
    {
        evl::access_base_it* gui_access = evl::get_ui_event_loop().get_access();
        g_components.mixer->set_talkback_factory(tb_program_factory(tb_program_env(
            app_config(), talkback_cx, [gui_access](std::function<void()> work) { gui_access->post(std::move(work)); })));
    }

    // The page starts at the fitted size: its size request would otherwise
    // hold the window at the full size.
    g_components.gui->resize(to_logical(fit.client_width, geometry.dpi), to_logical(fit.client_height, geometry.dpi));
    g_components.overlay->set_message_hook(&main_window_message);
    g_object_set_data(G_OBJECT(window), gui_data_key, g_components.gui.get());

    // GTK places windows in application pixels: physical / scale factor.
    const int32_t scale = primary_monitor_scale_factor();
    gtk_window_move(GTK_WINDOW(window), fit.x / scale, fit.y / scale);
    if (fit.maximize) gtk_window_maximize(GTK_WINDOW(window));
    gtk_window_set_title(GTK_WINDOW(window), main_window_title);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // No main context iteration runs from here to gtk_main: a signal is
    // seen either above (recorded) or in the main loop.
    g_start_up_done = true;
    gtk_widget_show(window);

    if (g_terminate_requested) gtk_widget_destroy(window);  // asked for during start-up
    if (g_components.overlay->get_hwnd() != nullptr) gtk_main();

    g_source_remove(sigint_source);
    g_source_remove(sigterm_source);
    power_listener.reset();

    // Before the processors go: a refresh queued by an analysis that ends
    // now then finds nothing to refresh.
    waveforms.reset();
    g_components.shutdown();
    rc_video.reset();
    g_main_window = main_window_context_t{};
    // Talkback parts handed to the GUI thread by the task threads go now,
    // before the task context they hold.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    talkback_cx.reset();
    lgr_flush();

    shared::set_presenter(nullptr);
    juce::MessageManager::deleteInstance();
    return 0;
}
