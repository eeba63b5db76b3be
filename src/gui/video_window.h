// The video window: a top-level window showing one tab's video, with the
// transport controls of "html/video_window.html" over the picture. The GUI
// controller makes one per tab on request, hands it the tab's player and
// hears everything the user does in it through `video_window_sink_it`.
//
// The window is a GtkWindow holding a GtkOverlay: the video view below, the
// page (transparent) above it. It is never smaller than 600 × 400 logical
// units; full screen fills the monitor at the window's corner.
//
// Closing: a close request (close box, window manager) saves the placement,
// then tells the sink `vw_will_be_closed` from the GUI loop, where the
// controller releases the window; a window released without a close request
// saves its placement from its destructor. Either way the placement is saved
// once.
//
// Threads: GUI thread only (GTK initialised): construction, page messages,
// `call_js`, destruction. The view draws frames from the players' threads.
// Failures: calls into the page before it said "js2cpp_page_loaded" are
// dropped; a page message of the wrong shape raises the JSON type error to
// the page bridge, which logs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/display_layout.h"
#include "webview/window_message.h"

class overlay_composition_t;
class video_player_it;
class web_view_t;
namespace md {
class video_view_it;
class video_view_t;
}  // namespace md

// Logical units of the display layout.
struct video_window_placement_t {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const video_window_placement_t& a, const video_window_placement_t& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    }
};

class video_window_t;

// The GUI controller's side of a video window; each call names the window.
class video_window_sink_it {
public:
    virtual ~video_window_sink_it() = default;
    // The placement should be stored: on a close request, or from the
    // destructor of a window released without one.
    virtual void vw_save_placement(video_window_t* window) = 0;
    // The user closed the window (after `vw_save_placement`); the controller
    // releases it here.
    virtual void vw_will_be_closed(video_window_t* window) = 0;
    virtual void vw_js2cpp_page_loaded(video_window_t* window) = 0;
    // Any control but "escape_button".
    virtual void vw_js2cpp_on_click(video_window_t* window, const nlohmann::json& message) = 0;
    virtual void vw_js2cpp_on_checkbox(video_window_t* window, const nlohmann::json& message) = 0;
    // The window registers no page message for it.
    virtual void vw_js2cpp_video_offset_changed(video_window_t* window, const nlohmann::json& message) = 0;
    virtual void vw_js2cpp_video_seek_to_timecode(video_window_t* window, const nlohmann::json& message) = 0;
};

// Where a new window goes, over the monitors' physical rectangles:
// `main_monitor` is the index of the main window's monitor (-1 when it could
// not be read: {0, 0, 500, 500}). With two or more monitors the largest
// work area that is not the main window's is the target; a video under
// 500 × 200 gets 500 × 500, one that does not fit is fitted with its aspect
// ratio; centred in the target; in logical units of the layout.
video_window_placement_t video_window_initial_placement(const std::vector<monitor_dpi_info_t>& monitors,
                                                        int32_t main_monitor, std::pair<int32_t, int32_t> video_size);
// The same for the monitors now attached and the main window's monitor.
video_window_placement_t video_window_initial_placement(native_window_t main_window,
                                                        std::pair<int32_t, int32_t> video_size);

class video_window_t {
public:
    // `settings`: the tab's video-window section of the GUI settings
    // ("autohide_panel", true when absent or not a boolean).
    video_window_t(const video_window_placement_t& placement, video_window_sink_it* sink, video_player_it& player,
                   bool full_screen, const nlohmann::json& settings);
    ~video_window_t();
    video_window_t(const video_window_t&) = delete;
    video_window_t& operator=(const video_window_t&) = delete;

    // Dropped until the page has loaded.
    void call_js(const std::string& function, const nlohmann::json& argument);
    native_window_t hwnd() const;
    void set_title(const std::string& title);
    video_player_it& player() { return player_; }
    // The picture; the controller hands it to the player.
    std::shared_ptr<md::video_view_it> view() const;
    // The window's current placement (logical units).
    video_window_placement_t placement() const;

    bool is_full_screen() const { return full_screen_; }
    void enter_full_screen();
    void leave_full_screen();
    void toggle_full_screen();

    // What the page's messages do (the web view's handlers call it).
    void on_page_message(const nlohmann::json& message);
    bool page_loaded() const { return page_loaded_; }
    // The calls dropped before the page had loaded.
    uint64_t dropped_calls() const { return dropped_calls_; }
    // The start-up object the page got.
    const nlohmann::json& page_start_state() const { return start_state_; }

private:
    bool on_window_message(window_message_t& message);
    void close_requested();

    video_window_sink_it* sink_;
    video_player_it& player_;
    std::unique_ptr<overlay_composition_t> window_;
    std::shared_ptr<md::video_view_t> view_;
    std::shared_ptr<web_view_t> web_view_;
    nlohmann::json start_state_;
    bool page_loaded_ = false;
    bool full_screen_ = false;
    bool closing_ = false;
    uint64_t dropped_calls_ = 0;
    // Physical position and size before full screen.
    int32_t saved_x_ = 0, saved_y_ = 0, saved_width_ = 0, saved_height_ = 0;
    // Posted work holds a weak reference: a window released before it runs
    // is not touched.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
