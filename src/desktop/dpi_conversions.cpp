/*
 * Finds a window's DPI from the GDK scale factor and converts sizes between 96-DPI logical units
 * and physical pixels. Each window overload resolves window_dpi and then calls its pure
 * counterpart with that DPI. Every pair returned puts the height first.
 */
#include "desktop/dpi_conversions.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace {

// A DPI of 0 counts as 96, which keeps physical_to_logical from dividing by zero.
double dpi_of(uint32_t dpi) noexcept { return dpi != 0 ? static_cast<double>(dpi) : 96.0; }

// Clamps into the int32 range before the cast, because casting an out-of-range double to int32_t
// is undefined behaviour.
int32_t ceil_to_int(double v) noexcept {
    const double c = std::ceil(v);
    if (c >= 2147483647.0) return INT32_MAX;
    if (c <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(c);
}

}  // namespace

// Prefers the monitor that the realised window is on. It falls back to the widget's own scale
// factor when there is no GdkWindow or monitor, or the monitor reports a scale of 0 or below.
uint32_t window_dpi(GtkWidget* window) {
    if (window == nullptr || !GTK_IS_WIDGET(window)) return 96;
    int scale = 0;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window != nullptr) {
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
        if (monitor != nullptr) scale = gdk_monitor_get_scale_factor(monitor);
    }
    if (scale <= 0) scale = gtk_widget_get_scale_factor(window);
    return 96u * static_cast<uint32_t>(std::max(1, scale));
}

std::pair<double, double> logical_to_physical(uint32_t dpi, double width, double height) noexcept {
    const double d = dpi_of(dpi);
    // With dpi 144, width 100 and height 50, this gives (75, 150).
    return {height / 96.0 * d, width / 96.0 * d};
}

std::pair<double, double> logical_to_physical(GtkWidget* window, double width, double height) {
    return logical_to_physical(window_dpi(window), width, height);
}

std::pair<int32_t, int32_t> logical_to_physical_ceil(uint32_t dpi, int32_t width, int32_t height) noexcept {
    const double d = dpi_of(dpi);
    // With dpi 144 and width 33, the width becomes 33 / 96 × 144 = 49.5, which rounds up to 50.
    return {ceil_to_int(height / 96.0 * d), ceil_to_int(width / 96.0 * d)};
}

std::pair<int32_t, int32_t> logical_to_physical_ceil(GtkWidget* window, int32_t width, int32_t height) {
    return logical_to_physical_ceil(window_dpi(window), width, height);
}

std::pair<double, double> physical_to_logical(uint32_t dpi, double width, double height) noexcept {
    const double d = dpi_of(dpi);
    // This is the inverse of logical_to_physical: with dpi 192, width 300 and height 200, it gives
    // (100, 150).
    return {height / d * 96.0, width / d * 96.0};
}

std::pair<double, double> physical_to_logical(GtkWidget* window, double width, double height) {
    return physical_to_logical(window_dpi(window), width, height);
}
