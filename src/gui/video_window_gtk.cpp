// The video window on GTK (its own translation unit: the GTK headers stay
// out of the GUI controller's batches).
#include <gtk/gtk.h>

#include <functional>

#include "desktop/dpi_conversions.h"
#include "desktop/shell_helpers.h"
#include "foundation/json_file.h"
#include "foundation/process_helpers.h"
#include "foundation/logger.h"
#include "gui/video_window.h"
#include "views/video/video_view.h"
#include "video/video_player.h"
#include "webview/overlay_composition.h"
#include "webview/web_view.h"

namespace {

// The anchor handed to `shared::html_page_path` when locating the page.
const char video_window_anchor[] = "video_window";

// The GDK monitor index at a physical point; -1 when none is there.
int32_t monitor_index_at(int32_t x, int32_t y)
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return -1;
    const auto monitors = enum_monitors_with_dpi();
    for (size_t i = 0; i < monitors.size(); ++i) {
        const monitor_rect_t& r = monitors[i].info.monitor;
        // The test uses the half-open monitor rectangle, not the work area, and the first monitor
        // that holds the point wins.
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t window_scale(GtkWidget* window)
{
    // The scale is never below 1, so callers can divide physical pixels by it.
    return window != nullptr ? std::max(1, gtk_widget_get_scale_factor(window)) : 1;
}

void run_on_idle(std::function<void()> work)
{
    // The function lives on the heap until GLib's destroy callback deletes it. Returning
    // G_SOURCE_REMOVE runs it once on the default main loop.
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

video_window_placement_t video_window_initial_placement(native_window_t main_window,
                                                        std::pair<int32_t, int32_t> video_size)
{
    const auto monitors = enum_monitors_with_dpi();
    int32_t main = -1;
    // Only a realized window has a GdkWindow to find its monitor. The loop keeps the last entry
    // whose handle matches.
    if (main_window != nullptr && gtk_widget_get_window(main_window) != nullptr) {
        GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(main_window),
                                                          gtk_widget_get_window(main_window));
        for (size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i].handle == m) main = static_cast<int32_t>(i);
    }
    // If no entry is primary, main stays -1 and the other overload returns its fixed 500 × 500.
    if (main < 0) {
        // Not shown yet: the primary monitor, as the main window is placed.
        for (size_t i = 0; i < monitors.size(); ++i)
            if ((monitors[i].info.flags & monitor_flag_primary) != 0) main = static_cast<int32_t>(i);
    }
    return video_window_initial_placement(monitors, main, video_size);
}

video_window_t::video_window_t(const video_window_placement_t& placement, video_window_sink_it* sink,
                               video_player_it& player, bool full_screen, const nlohmann::json& settings)
    : sink_(sink), player_(player)
{
    // The logical size is truncated to whole units for the composition and the web view.
    const int32_t w = static_cast<int32_t>(placement.width);
    const int32_t h = static_cast<int32_t>(placement.height);
    window_ = std::make_unique<overlay_composition_t>(w, h, nullptr);
    GtkWidget* win = window_->get_hwnd();
    if (win != nullptr) {
        gtk_window_set_title(GTK_WINDOW(win), "Video");
        gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
        const std::string icon = shared::find_window_icon(shared::exe_folder_utf8());
        if (!icon.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(win), icon.c_str(), nullptr);
        // The logical point in physical pixels, then GTK's coordinates
        // (physical over the scale factor).
        const physical_point_t p =
            displays_logical_to_physical_point(build_logical_display_layout(), {placement.x, placement.y});
        const int32_t scale = window_scale(win);
        // These saved values seed the pre-full-screen rectangle in physical pixels, the same units
        // that `enter_full_screen` stores.
        gtk_window_move(GTK_WINDOW(win), p.x / scale, p.y / scale);
        saved_x_ = p.x;
        saved_y_ = p.y;
        saved_width_ = w * scale;
        saved_height_ = h * scale;
    }
    // The hook captures `this`. The destructor releases `window_` last, after the views the hook
    // touches.
    window_->set_message_hook([this](native_window_t, window_message_t& m) { return on_window_message(m); });

    // The picture first: the page (transparent) goes above it.
    view_ = std::make_shared<md::video_view_t>(placement.width, placement.height, window_->get_container());
    // The setting falls back to true unless the settings hold a boolean "autohide_panel".
    bool autohide = true;
    if (settings.is_object() && settings.contains("autohide_panel") && settings["autohide_panel"].is_boolean())
        autohide = settings["autohide_panel"].get<bool>();
    start_state_ = {{"autohide_panel", autohide}};
    std::vector<page_message_handler_t> handlers;
    // Every registered name routes to `on_page_message`, which dispatches on "message_type".
    for (const char* name : {"js2cpp_on_click", "js2cpp_on_dblclick", "js2cpp_on_checkbox", "js2cpp_page_loaded",
                             "js2cpp_video_seek_to_timecode"})
        handlers.push_back({name, [this](const nlohmann::json& m) { on_page_message(m); }, nullptr});
    web_view_preferences_t prefs;
    prefs.transparent = true;
    // The page is created after the picture so it stacks above it in the overlay container.
    prefs.composited = true;  // over the GL picture, which paints this window with GL
    web_view_ = std::make_shared<web_view_t>(shared::html_page_path(video_window_anchor, "html/video_window.html"), w,
                                             h, handlers, start_state_, prefs, window_->get_container());
    view_->show(true);
    web_view_->show(true);
    window_->show(true);
    // Full screen is entered only after the window is shown. That way `enter_full_screen` reads a
    // real position and size.
    if (full_screen) enter_full_screen();
}

// Resetting `alive_` first makes any idle work still posted by `close_requested` return without
// touching this object.
video_window_t::~video_window_t()
{
    alive_.reset();
    // After a close request the placement was already saved, so `closing_` prevents saving it
    // twice.
    if (!closing_ && sink_ != nullptr) sink_->vw_save_placement(this);
    // The web view goes first, then the picture, then the window that contains both.
    web_view_.reset();
    view_.reset();
    window_.reset();
}

void video_window_t::call_js(const std::string& function, const nlohmann::json& argument)
{
    if (!page_loaded_ || !web_view_) {
        // The count is reported by `dropped_calls()`.
        ++dropped_calls_;
        return;
    }
    web_view_->call_js(function, argument);
}

native_window_t video_window_t::hwnd() const { return window_ ? window_->get_hwnd() : nullptr; }

void video_window_t::set_title(const std::string& title)
{
    if (GtkWidget* win = hwnd()) gtk_window_set_title(GTK_WINDOW(win), title.c_str());
}

std::shared_ptr<md::video_view_it> video_window_t::view() const { return view_; }

// GTK reports coordinates divided by the scale. Multiplying by it restores physical pixels before
// converting them to logical units.
video_window_placement_t video_window_t::placement() const
{
    GtkWidget* win = hwnd();
    if (win == nullptr) return {};
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(win), &x, &y);
    gtk_window_get_size(GTK_WINDOW(win), &w, &h);
    const int32_t scale = window_scale(win);
    const logical_rect_t l = displays_physical_to_logical_rect(build_logical_display_layout(),
                                                               {x * scale, y * scale, w * scale, h * scale});
    return {l.x, l.y, l.width, l.height};
}

void video_window_t::enter_full_screen()
{
    GtkWidget* win = hwnd();
    if (full_screen_ || win == nullptr) return;
    const int32_t scale = window_scale(win);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(win), &x, &y);
    gtk_window_get_size(GTK_WINDOW(win), &w, &h);
    saved_x_ = x * scale;
    saved_y_ = y * scale;
    saved_width_ = w * scale;
    saved_height_ = h * scale;
    full_screen_ = true;
    // The monitor is found from the window's top-left corner. When no monitor holds that point,
    // GTK picks the monitor.
    const int32_t monitor = monitor_index_at(saved_x_, saved_y_);
    if (monitor >= 0)
        gtk_window_fullscreen_on_monitor(GTK_WINDOW(win), gtk_widget_get_screen(win), monitor);
    else
        gtk_window_fullscreen(GTK_WINDOW(win));
}

void video_window_t::leave_full_screen()
{
    GtkWidget* win = hwnd();
    if (!full_screen_ || win == nullptr) return;
    full_screen_ = false;
    gtk_window_unfullscreen(GTK_WINDOW(win));
    const int32_t scale = window_scale(win);
    gtk_window_move(GTK_WINDOW(win), saved_x_ / scale, saved_y_ / scale);
    // The saved physical size is divided back by the current scale, with a minimum of one unit per
    // side.
    gtk_window_resize(GTK_WINDOW(win), std::max(1, saved_width_ / scale), std::max(1, saved_height_ / scale));
}

void video_window_t::toggle_full_screen()
{
    if (full_screen_)
        leave_full_screen();
    else
        enter_full_screen();
}

void video_window_t::on_page_message(const nlohmann::json& message)
{
    // A missing "message_type" becomes empty, and types not listed below are ignored.
    const std::string type = message.value("message_type", "");
    if (type == "js2cpp_on_click") {
        // A click without a control id counts as an empty one.
        const std::string id = message.contains("control_id") ? message["control_id"].get<std::string>() : "";
        if (id == "escape_button") {
            leave_full_screen();
            return;
        }
        if (sink_ != nullptr) sink_->vw_js2cpp_on_click(this, message);
    } else if (type == "js2cpp_on_dblclick") {
        toggle_full_screen();
    } else if (type == "js2cpp_on_checkbox") {
        if (sink_ != nullptr) sink_->vw_js2cpp_on_checkbox(this, message);
    } else if (type == "js2cpp_page_loaded") {
        // The flag is set before the sink is told, so `call_js` made from `vw_js2cpp_page_loaded`
        // reaches the page.
        page_loaded_ = true;
        if (sink_ != nullptr) sink_->vw_js2cpp_page_loaded(this);
    } else if (type == "js2cpp_video_seek_to_timecode") {
        if (sink_ != nullptr) sink_->vw_js2cpp_video_seek_to_timecode(this, message);
    }
}

bool video_window_t::on_window_message(window_message_t& m)
{
    switch (m.kind) {
    case window_message_e::size: {
        // Returning false leaves the message to default handling. At dpi 192, a width of 1920
        // pixels becomes 960 logical units.
        if (m.width <= 0 || m.height <= 0) return false;
        const double dpi = m.dpi > 0 ? m.dpi : 96.0;
        const double w = m.width * 96.0 / dpi;
        const double h = m.height * 96.0 / dpi;
        if (web_view_) web_view_->set_size(w, h);
        if (view_) view_->set_size(w, h);
        return false;
    }
    case window_message_e::min_max_info: {
        // The minimum is 600 × 400 logical units scaled by dpi, so at 144 it becomes 900 × 600
        // pixels. Returning true marks the message handled.
        const float scale = static_cast<float>(m.dpi > 0 ? m.dpi : 96) / 96.0f;
        m.width = static_cast<int32_t>(600.0f * scale);
        m.height = static_cast<int32_t>(400.0f * scale);
        return true;
    }
    case window_message_e::close:
        // Returning true consumes the close, so the window is not destroyed here. Release happens
        // through the sink.
        close_requested();
        return true;
    default:
        return false;
    }
}

void video_window_t::close_requested()
{
    // Repeated close requests do nothing. The flag also tells the destructor that the placement
    // was saved.
    if (closing_) return;
    closing_ = true;
    if (sink_ != nullptr) sink_->vw_save_placement(this);
    // The controller releases the window in `vw_will_be_closed`, which must
    // not happen inside the window's own event: it runs from the loop.
    std::weak_ptr<int> alive = alive_;
    run_on_idle([this, alive] {
        if (!alive.lock()) return;
        if (sink_ != nullptr) sink_->vw_will_be_closed(this);
        // The sink may have released the window, so `alive` is checked again before hiding it.
        if (alive.lock() && window_) window_->show(false);
    });
}
