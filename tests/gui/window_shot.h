// Pictures of a top-level window as the X server has them, and what the
// window tests measure in them: the share of pure black (#000000, which the
// page's palette lacks: a native view that drew nothing), of light pixels (a
// page that was never painted shows GTK's light window background), and
// whether a colour shows in a rectangle. GTK thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace test {

class shot_t {
public:
    explicit shot_t(GdkPixbuf* p) : pixbuf(p) {}
    shot_t(shot_t&& o) noexcept : pixbuf(o.pixbuf) { o.pixbuf = nullptr; }
    shot_t& operator=(shot_t&& o) noexcept {
        std::swap(pixbuf, o.pixbuf);
        return *this;
    }
    shot_t(const shot_t&) = delete;
    shot_t& operator=(const shot_t&) = delete;
    ~shot_t() {
        if (pixbuf) g_object_unref(pixbuf);
    }

    int width() const { return gdk_pixbuf_get_width(pixbuf); }
    int height() const { return gdk_pixbuf_get_height(pixbuf); }
    const guchar* at(int x, int y) const {
        return gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
               x * gdk_pixbuf_get_n_channels(pixbuf);
    }

    // Share of the rectangle's pixels (clipped to the shot) for which `is`
    // holds; 1 for a rectangle wholly outside.
    template <class pred_tt>
    double share(int x0, int y0, int w, int h, pred_tt is) const {
        int64_t hits = 0, all = 0;
        for (int y = std::max(0, y0); y < std::min(height(), y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width(), x0 + w); ++x) {
                ++all;
                hits += is(at(x, y)) ? 1 : 0;
            }
        return all > 0 ? static_cast<double>(hits) / static_cast<double>(all) : 1.0;
    }
    // Share of pure black pixels in the rectangle.
    double black_share(int x0, int y0, int w, int h) const {
        return share(x0, y0, w, h, [](const guchar* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0; });
    }
    // Share of light pixels (each channel above 200) in the whole shot.
    double light_share() const {
        return share(0, 0, width(), height(), [](const guchar* p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; });
    }
    // Whether a pixel of about `rgb` lies in the rectangle.
    // Share of pixels in the rectangle (clipped to both shots) that differ
    // from `other`'s by more than a rounding step in some channel.
    double difference_share(const shot_t& other, int x0, int y0, int w, int h) const {
        int64_t differ = 0, all = 0;
        for (int y = std::max(0, y0); y < std::min({height(), other.height(), y0 + h}); ++y)
            for (int x = std::max(0, x0); x < std::min({width(), other.width(), x0 + w}); ++x) {
                const guchar* p = at(x, y);
                const guchar* q = other.at(x, y);
                ++all;
                differ += (std::abs(p[0] - q[0]) > 8 || std::abs(p[1] - q[1]) > 8 || std::abs(p[2] - q[2]) > 8) ? 1 : 0;
            }
        return all > 0 ? static_cast<double>(differ) / static_cast<double>(all) : 1.0;
    }
    bool has_colour(int x0, int y0, int w, int h, uint32_t rgb) const {
        for (int y = std::max(0, y0); y < std::min(height(), y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width(), x0 + w); ++x) {
                const guchar* p = at(x, y);
                if (std::abs(p[0] - static_cast<int>((rgb >> 16) & 0xFF)) < 24 &&
                    std::abs(p[1] - static_cast<int>((rgb >> 8) & 0xFF)) < 24 &&
                    std::abs(p[2] - static_cast<int>(rgb & 0xFF)) < 24)
                    return true;
            }
        return false;
    }
    bool save_png(const std::string& path) const { return gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr); }

    GdkPixbuf* pixbuf = nullptr;
};

// The top-level window's contents, as X has them; none while it is unmapped.
inline std::optional<shot_t> capture_toplevel(GtkWidget* window) {
    GdkWindow* w = gtk_widget_get_window(window);
    if (!w) return std::nullopt;
    GdkPixbuf* p = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (!p) return std::nullopt;
    return shot_t(p);
}

// The window's contents once GTK has finished `paints` more paints of it
// (each asked of its frame clock), or, when it has not within `limit`, as X
// has them then; none while it is unmapped. A caller that waits for a
// picture to change takes each one through here: GTK paints from a source
// below the loop's default priority, one pass of the loop runs only the
// ready sources of the highest priority, and a capture of the whole window
// (50 ms and more) outlasts the spacing of default-priority work (the
// views' 33 ms tick, a video's frames, the page's messages), so a loop that
// captured on every pass always found such work ready and never let the
// window paint.
inline std::optional<shot_t> capture_painted(GtkWidget* window, int paints = 2,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    GdkWindow* w = gtk_widget_get_window(window);
    if (!w) return std::nullopt;
    if (GdkFrameClock* clock = gdk_window_get_frame_clock(w)) {
        int done = 0;
        const gulong counter = g_signal_connect(
            clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &done);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (done < paints && std::chrono::steady_clock::now() < end) {
            gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        g_signal_handler_disconnect(clock, counter);
    }
    return capture_toplevel(window);
}

// A page script: every visible fader, knob, mute and solo button of the
// Monitor mixer's strips, as [id or class, left, top, width, height] in the
// window.
inline constexpr const char* strip_controls_script =
    "(function(){var out=[];document.querySelectorAll('#mixer_block .strip > .fader, #mixer_block .strip > "
    ".knob, #mixer_block .strip > .m, #mixer_block .strip > .s').forEach(function(e){var "
    "r=e.getBoundingClientRect();if(r.width>0&&r.height>0)out.push([e.id||e.className,Math.round(r.left),"
    "Math.round(r.top),Math.round(r.width),Math.round(r.height)]);});return out;})()";

}  // namespace test
