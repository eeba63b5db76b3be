// The level-meter view: groups of bar meters with peak markers and read-outs
// in a small transparent widget stacked above the page.
//
// The GUI controller makes the views, places and sizes them in logical
// (96-DPI) units, shows or hides them and replaces their layout when the
// channel lists change. A visible, unpaused view repaints on every repaint
// tick (about 30 times a second), asking its provider (the mixer) for the
// values of each group. The view takes no mouse input: clicks at its position
// reach the page below. It covers only where its groups draw (`meter_cover`:
// the bars' travel and the read-outs) and draws over the page there, so the
// page shows everywhere else in its area and around the bars.
//
// On GTK the view is a GtkDrawingArea. Given a GtkOverlay as parent (the main
// window's overlay), it becomes one of its overlay children, placed by its
// margins; any other container simply gets it as a child. GTK units are
// logical units already (GDK scales them by the window's scale factor), so
// sizes and positions are truncated to whole logical units.
//
// Threads: GUI thread only, GTK initialised. The provider must outlive the
// view. A view that has no widget (none could be made, or it was destroyed)
// is failed: it never ticks or draws, and its operations do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "views/meter_paint.h"

typedef struct _GtkWidget GtkWidget;

class meter_view_impl_t;

class meter_view_t {
public:
    meter_view_t(int32_t width, int32_t height, std::vector<meter_group_t> groups,
                 metal_meter_data_provider_it* provider, GtkWidget* parent, bool hidden);
    virtual ~meter_view_t();
    meter_view_t(const meter_view_t&) = delete;
    meter_view_t& operator=(const meter_view_t&) = delete;

    // The stored logical size.
    virtual std::pair<double, double> get_size() const;
    virtual void set_size(double width, double height);
    // Relative to the parent's top-left corner, logical units.
    virtual void set_position(double x, double y);

    // Shows (and ticks, unless paused) or hides (and stops ticking).
    void show(bool visible);
    // Replaces the layout; the read-out font stays the one made at construction.
    void set_meters(std::vector<meter_group_t> groups);
    const std::vector<meter_group_t>& get_meters() const;
    void set_paused(bool paused);
    // Clips drawing to (x, y)-(x + width, y + height); there is no way back.
    void set_clip(int32_t x, int32_t y, int32_t width, int32_t height);

    // The view's widget; nullptr when it has none.
    GtkWidget* get_hwnd() const;
    bool is_visible() const;
    bool is_failed() const;

private:
    std::shared_ptr<meter_view_impl_t> impl_;
};
