// The main window's geometry, its hook, and the start-up and shutdown order
// of the five long-lived components.
//
// Written over the component types so that the same order runs in the
// program (with the real components) and in tests (with recording stand-ins).
// Nothing here touches GTK: the window glue in main.cpp turns GTK events into
// `window_message_t` and hands them to `main_window_hook`.
//
// Threads: GUI thread only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/primary_monitor.h"
#include "foundation/presenter.h"
#include "webview/window_message.h"

// The main window's client area in logical (96-DPI) units.
inline constexpr int32_t main_window_logical_width = 1360;
inline constexpr int32_t main_window_logical_height = 820;

inline constexpr const char* main_window_title = "Veltrano";
inline constexpr const char* main_window_close_question = "Are you sure you want to exit Veltrano?";

// What a window frame adds on each side, in physical pixels. On X11 the
// window manager draws its frame outside the GTK window, so the program
// passes zeros.
struct frame_insets_t {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

struct main_window_geometry_t {
    uint32_t dpi = 96;
    int32_t x = 0;             // outer top-left corner, physical pixels
    int32_t y = 0;
    int32_t client_width = 0;  // client area, physical pixels
    int32_t client_height = 0;
    int32_t outer_width = 0;   // whole window, logical units (what the overlay is made with)
    int32_t outer_height = 0;
};

// dpi: the primary monitor's DPI (already 96 when unreadable); top_left: the
// centred point as (top, left); frame: the frame around the client area.
inline main_window_geometry_t main_window_geometry(uint32_t dpi, std::pair<int32_t, int32_t> top_left,
                                                   const frame_insets_t& frame) {
    main_window_geometry_t g;
    g.dpi = dpi != 0 ? dpi : 96;
    const float scale = static_cast<float>(g.dpi) / 96.0f;
    g.y = top_left.first;
    g.x = top_left.second;
    g.client_width = static_cast<int32_t>(std::trunc(scale * static_cast<float>(main_window_logical_width)));
    g.client_height = static_cast<int32_t>(std::trunc(scale * static_cast<float>(main_window_logical_height)));
    const int64_t outer_w = int64_t{g.client_width} + frame.left + frame.right;
    const int64_t outer_h = int64_t{g.client_height} + frame.top + frame.bottom;
    g.outer_width = static_cast<int32_t>(std::trunc(static_cast<float>(outer_w) / scale));
    g.outer_height = static_cast<int32_t>(std::trunc(static_cast<float>(outer_h) / scale));
    return g;
}

// Room a window manager's frame may take around the client area, in
// physical pixels at 96 DPI (scaled with the DPI): X11 tells the frame only
// once the window is mapped, and the title bars and borders of common
// managers fit in this.
inline constexpr frame_insets_t main_window_frame_allowance{4, 40, 4, 4};

// The main window fitted into the monitor's work area.
struct main_window_fit_t {
    int32_t x = 0;              // outer top-left corner, physical pixels
    int32_t y = 0;
    int32_t client_width = 0;   // client area, physical pixels
    int32_t client_height = 0;
    int32_t min_width = 0;      // the minimum client size, physical pixels
    int32_t min_height = 0;
    bool maximize = false;      // the full size does not fit: the window starts maximized
};

// Fits `g` into `work_area` (physical pixels) with room for `allowance`
// (scaled by g.dpi / 96) around it: the client area is the full size where
// it fits and what fits otherwise (then the window starts maximized, so the
// window manager sizes it to the work area); the minimum is the full size
// where it fits and the fitted size otherwise; the corner stays g's, moved
// only as far as the window and its frame need to lie inside the work area
// (never left of or above it). Without a work area: g's own size
// and corner, the full size as minimum.
inline main_window_fit_t fit_main_window(const main_window_geometry_t& g,
                                         const std::optional<monitor_rect_t>& work_area,
                                         const frame_insets_t& allowance) {
    main_window_fit_t f;
    f.x = g.x;
    f.y = g.y;
    f.client_width = f.min_width = g.client_width;
    f.client_height = f.min_height = g.client_height;
    if (!work_area || work_area->right <= work_area->left || work_area->bottom <= work_area->top) return f;
    const float scale = static_cast<float>(g.dpi != 0 ? g.dpi : 96) / 96.0f;
    auto scaled = [scale](int32_t v) { return static_cast<int32_t>(std::trunc(scale * static_cast<float>(v))); };
    const int32_t frame_w = scaled(allowance.left) + scaled(allowance.right);
    const int32_t frame_h = scaled(allowance.top) + scaled(allowance.bottom);
    const int32_t work_w = work_area->right - work_area->left;
    const int32_t work_h = work_area->bottom - work_area->top;
    f.client_width = f.min_width = std::max(1, std::min(g.client_width, work_w - frame_w));
    f.client_height = f.min_height = std::max(1, std::min(g.client_height, work_h - frame_h));
    f.maximize = f.client_width < g.client_width || f.client_height < g.client_height;
    f.x = std::max(work_area->left, std::min(g.x, work_area->right - f.client_width - frame_w));
    f.y = std::max(work_area->top, std::min(g.y, work_area->bottom - f.client_height - frame_h));
    return f;
}

// Physical pixels to logical units at `dpi`, truncated as single precision.
inline int32_t to_logical(int32_t physical, uint32_t dpi) {
    const float scale = static_cast<float>(dpi != 0 ? dpi : 96) / 96.0f;
    return static_cast<int32_t>(std::trunc(static_cast<float>(physical) / scale));
}

// The main window's state seen by its hook.
template <class Mixer, class Gui>
struct main_window_context_tt {
    Mixer* mixer = nullptr;      // stopped on suspend, restarted on resume
    Gui* gui = nullptr;          // resized with the window; may be null before it exists
    std::function<void()> quit;  // ends the main loop
    bool suspended = false;      // audio was stopped for a system suspend seen by this window
    int32_t min_width_limit = 0;   // the minimum size never exceeds these (physical pixels; 0: no limit)
    int32_t min_height_limit = 0;
};

// The main window's hook. Returns true when the message is handled (the
// overlay composition then does nothing of its own for it).
template <class Mixer, class Gui>
bool main_window_hook(main_window_context_tt<Mixer, Gui>& ctx, window_message_t& m) {
    switch (m.kind) {
        case window_message_e::destroy:
            if (ctx.quit) ctx.quit();
            return false;
        case window_message_e::size:
            if (ctx.gui != nullptr) ctx.gui->resize(to_logical(m.width, m.dpi), to_logical(m.height, m.dpi));
            return true;
        case window_message_e::close:
            return shared::presenter().ask_yes_no("", main_window_close_question, shared::answer_e::no) !=
                   shared::answer_e::yes;
        case window_message_e::min_max_info: {
            const float scale = static_cast<float>(m.dpi != 0 ? m.dpi : 96) / 96.0f;
            m.width = static_cast<int32_t>(std::trunc(scale * static_cast<float>(main_window_logical_width)));
            m.height = static_cast<int32_t>(std::trunc(scale * static_cast<float>(main_window_logical_height)));
            if (ctx.min_width_limit > 0) m.width = std::min(m.width, ctx.min_width_limit);
            if (ctx.min_height_limit > 0) m.height = std::min(m.height, ctx.min_height_limit);
            return true;
        }
        case window_message_e::power:
            if (m.power == power_event_e::suspend) {
                ctx.suspended = true;
                if (ctx.mixer != nullptr) ctx.mixer->stop_audio();
            } else if (ctx.suspended) {
                ctx.suspended = false;
                if (ctx.mixer != nullptr) ctx.mixer->start_audio();
            }
            return true;
    }
    return false;
}

// The five long-lived components, owned by `main` for the whole run.
template <class Overlay, class Receiver, class Transmitter, class Mixer, class Gui>
struct app_components_tt {
    std::shared_ptr<Overlay> overlay;
    std::shared_ptr<Receiver> receiver;
    std::shared_ptr<Transmitter> transmitter;
    std::shared_ptr<Mixer> mixer;
    std::shared_ptr<Gui> gui;

    // The main window, made first so that the others can live in it.
    template <class... OverlayArgs>
    void create_overlay(OverlayArgs&&... args) {
        overlay = std::make_shared<Overlay>(std::forward<OverlayArgs>(args)...);
    }

    // The processors, the mixer over them and the GUI controller over all.
    void create_components() {
        receiver = std::make_shared<Receiver>();
        transmitter = std::make_shared<Transmitter>();
        mixer = std::make_shared<Mixer>(*transmitter, *receiver);
        gui = std::make_shared<Gui>(*overlay, *transmitter, *receiver, *mixer);
    }

    // After the main loop: stop the devices, take the GUI controller off both
    // processors, then release everything with the controller first (its
    // destructor saves the settings while the rest still exists) and the
    // mixer last.
    void shutdown() {
        if (mixer) mixer->stop_audio();
        if (gui) {
            if (receiver) receiver->remove_events_sink(gui.get());
            if (transmitter) transmitter->remove_events_sink(gui.get());
        }
        gui.reset();
        overlay.reset();
        receiver.reset();
        transmitter.reset();
        mixer.reset();
    }
};
