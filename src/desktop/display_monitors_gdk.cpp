// The monitor list and client-to-screen conversion from GDK.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "desktop/display_layout.h"

namespace {

// Scales each edge of GDK's rectangle by the monitor's integer scale, so right and bottom stay
// exclusive edges: x 100 and width 1280 at scale 2 give left 200 and right 2760.
monitor_rect_t to_physical(const GdkRectangle& g, int32_t scale) {
    monitor_rect_t r;
    r.left = g.x * scale;
    r.top = g.y * scale;
    r.right = (g.x + g.width) * scale;
    r.bottom = (g.y + g.height) * scale;
    return r;
}

}  // namespace

// Each call asks GDK afresh and caches nothing; a monitor that GDK returns as null is skipped and
// leaves no entry.
std::vector<monitor_dpi_info_t> enum_monitors_with_dpi() {
    std::vector<monitor_dpi_info_t> list;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return list;
    const int n = gdk_display_get_n_monitors(display);
    bool any_primary = false;
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (m == nullptr) continue;
        // A scale below 1 counts as 1, so rectangles never collapse to zero and the DPI never
        // drops below default_dpi.
        const int32_t scale = std::max(1, gdk_monitor_get_scale_factor(m));
        GdkRectangle geometry{};
        GdkRectangle workarea{};
        gdk_monitor_get_geometry(m, &geometry);
        gdk_monitor_get_workarea(m, &workarea);
        monitor_dpi_info_t info;
        info.handle = m;
        info.info.monitor = to_physical(geometry, scale);
        info.info.work = to_physical(workarea, scale);
        // Only the first monitor that GDK reports as primary gets the flag, so the list never
        // holds two primaries.
        if (gdk_monitor_is_primary(m) && !any_primary) {
            info.info.flags |= monitor_flag_primary;
            any_primary = true;
        }
        // At scale 2 the DPI is twice default_dpi. The same integer scale also sized both
        // rectangles above.
        info.dpi = default_dpi * static_cast<uint32_t>(scale);
        list.push_back(info);
    }
    // When GDK names no primary, the first listed monitor takes the flag, so a non-empty list
    // always has exactly one.
    if (!any_primary && !list.empty()) list.front().info.flags |= monitor_flag_primary;
    return list;
}

// Lists every monitor on each call and returns the flagged handle, which is the first monitor when
// GDK names none.
GdkMonitor* primary_monitor() {
    for (const monitor_dpi_info_t& m : enum_monitors_with_dpi())
        if ((m.info.flags & monitor_flag_primary) != 0) return m.handle;
    return nullptr;
}

std::vector<monitor_info_t> enum_monitor_infos() {
    std::vector<monitor_info_t> infos;
    for (const monitor_dpi_info_t& m : enum_monitors_with_dpi()) infos.push_back(m.info);
    return infos;
}

std::pair<int32_t, int32_t> logical_client_to_screen(GtkWidget* window, double x, double y) {
    if (window == nullptr || !GTK_IS_WIDGET(window)) return {0, 0};
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return {0, 0};
    // A scale below 1 counts as 1, as it does for monitors.
    const int32_t scale = std::max(1, gtk_widget_get_scale_factor(window));
    // The client point in physical pixels, truncated as the single-precision
    // product would be.
    const float s = static_cast<float>(scale);
    const int32_t cx = truncate_to_int32(std::trunc(static_cast<float>(x) * s));
    const int32_t cy = truncate_to_int32(std::trunc(static_cast<float>(y) * s));
    gint ox = 0;
    gint oy = 0;
    // GDK gives the window origin in application pixels, so it is scaled like the client point
    // before the two are added.
    gdk_window_get_origin(gdk_window, &ox, &oy);
    // Vertical first, as the header states. With origin (10, 20), scale 2 and point (3.7, 1.2): cx
    // is trunc(7.4) = 7 and cy is trunc(2.4) = 2, so the result is (42, 27).
    return {oy * scale + cy, ox * scale + cx};
}
