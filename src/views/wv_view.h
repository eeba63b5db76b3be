// The waveform view: a small transparent widget laid over the page that
// draws a waveform strip (wv_paint.h).
//
// The view knows nothing about waveforms: its owner (the GUI controller)
// asks it for two byte arrays as wide as the view in pixels (`get_buffers`),
// fills them with `slice` or `tail` of a waveform and calls `commit`, which
// repaints. The owner drives the commits, usually from the display link.
//
// On GTK the view is a GtkDrawingArea. Given a GtkOverlay as parent it
// becomes one of its overlay children, placed by its margins; any other
// container simply gets it as a child. Sizes and positions are logical
// units; the columns are device pixels (logical width x the widget's scale
// factor). Clicks at its position reach the page below; the strip draws
// over the page, which shows where no column is.
//
// Threads: GUI thread only, GTK initialised. A view without a widget (none
// could be made, or it was destroyed) is failed: `get_buffers` returns no
// arrays and `commit` does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "views/wv_paint.h"

typedef struct _GtkWidget GtkWidget;

class wv_view_impl_t;

struct wv_view_buffers_t {
    int8_t* mins = nullptr;
    int8_t* maxs = nullptr;
    int32_t width = 0;
};

class wv_view_t {
public:
    // Shown at once (a hidden view is shown with `show`).
    wv_view_t(double width, double height, const wv_view_params_t& params, GtkWidget* parent);
    ~wv_view_t();
    wv_view_t(const wv_view_t&) = delete;
    wv_view_t& operator=(const wv_view_t&) = delete;

    // Arrays of the view's current width in pixels, which becomes the column
    // count; the caller fills exactly `width` bytes of each before `commit`.
    // {null, null, 0} when the view has failed.
    wv_view_buffers_t get_buffers();
    // Repaints with the arrays' contents (on the next frame; a hidden view
    // draws them when it shows).
    void commit();

    void set_size(double width, double height);
    // Relative to the parent's top-left corner.
    void set_position(double x, double y);
    void show(bool visible);
    bool is_visible() const;
    void set_params(const wv_view_params_t& params);
    const wv_view_params_t& get_params() const;

    // The view's widget; nullptr when it has none.
    GtkWidget* get_hwnd() const;
    std::pair<double, double> get_size() const;
    bool is_failed() const;

private:
    std::shared_ptr<wv_view_impl_t> impl_;
};
