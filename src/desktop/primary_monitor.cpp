#include "desktop/primary_monitor.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace {

// The half of a scaled logical length, truncated as the single-precision
// product would be, kept in 64 bits so that no size can overflow.
int64_t scaled_half(int32_t length, float scale) noexcept {
    const float half = static_cast<float>(length) * scale * 0.5f;
    return static_cast<int64_t>(std::trunc(half));
}

int32_t at_least_zero(int64_t v) noexcept {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX));
}

GdkMonitor* find_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // Without a named primary the first monitor is primary, as in the display layout.
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return m;
}

}  // namespace

uint32_t dpi_or_default(std::optional<uint32_t> dpi) noexcept {
    return dpi.has_value() && *dpi != 0 ? *dpi : default_dpi;
}

std::pair<int32_t, int32_t> center_on_monitor(const std::optional<monitor_rect_t>& monitor, uint32_t dpi,
                                              int32_t width, int32_t height) noexcept {
    if (!monitor.has_value()) return {0, 0};
    const float scale = static_cast<float>(dpi_or_default(dpi)) / static_cast<float>(default_dpi);
    const int64_t cx = (int64_t{monitor->left} + monitor->right) / 2;
    const int64_t cy = (int64_t{monitor->top} + monitor->bottom) / 2;
    const int32_t left = at_least_zero(cx - scaled_half(width, scale));
    const int32_t top = at_least_zero(cy - scaled_half(height, scale));
    return {top, left};
}

int32_t primary_monitor_scale_factor() {
    GdkMonitor* m = find_primary_monitor();
    if (m == nullptr) return 1;
    const int f = gdk_monitor_get_scale_factor(m);
    return f > 0 ? f : 1;
}

uint32_t primary_monitor_dpi() {
    if (find_primary_monitor() == nullptr) return default_dpi;
    return default_dpi * static_cast<uint32_t>(primary_monitor_scale_factor());
}

namespace {

// The primary monitor's rectangle that `get` reads (geometry or work area),
// in physical pixels; empty without a monitor or for an empty rectangle.
std::optional<monitor_rect_t> primary_monitor_area(void (*get)(GdkMonitor*, GdkRectangle*)) {
    GdkMonitor* m = find_primary_monitor();
    if (m == nullptr) return std::nullopt;
    GdkRectangle g{};
    get(m, &g);
    if (g.width <= 0 || g.height <= 0) return std::nullopt;
    const int32_t f = primary_monitor_scale_factor();
    return monitor_rect_t{g.x * f, g.y * f, (g.x + g.width) * f, (g.y + g.height) * f};
}

}  // namespace

std::optional<monitor_rect_t> primary_monitor_rect() { return primary_monitor_area(&gdk_monitor_get_geometry); }

std::optional<monitor_rect_t> primary_monitor_work_area() { return primary_monitor_area(&gdk_monitor_get_workarea); }

std::pair<int32_t, int32_t> center_on_primary_monitor(int32_t width, int32_t height) {
    return center_on_monitor(primary_monitor_rect(), primary_monitor_dpi(), width, height);
}

