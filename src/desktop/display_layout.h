// The monitors, and one logical (96-DPI) coordinate space over all of them.
//
// Monitor and window rectangles come from GDK in physical pixels of the
// virtual screen (GDK's application pixels × the monitor's integer scale
// factor; DPI = 96 × scale factor). What the program stores or hands to its
// pages is in logical units. The display layout gives every monitor its own
// scale (96 / its DPI) and sets the monitors side by side in logical space as
// they touch in physical space, starting with the primary monitor at the
// logical origin. Points and rectangles convert through the monitor that
// holds them.
//
// Everything but the `enum_*` queries, `build_logical_display_layout()` and
// `logical_client_to_screen` is a pure function over a monitor list, so any
// arrangement can be checked without a display.
//
// Threads: the GDK queries run on the GUI thread after GTK is initialised;
// the pure functions on any thread. Nothing is cached: each query lists the
// monitors afresh. Failures: without a display the lists are empty, and an
// empty layout passes every coordinate through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/primary_monitor.h"

// GDK's types, named here so that this header needs no GTK header.
typedef struct _GdkMonitor GdkMonitor;
typedef struct _GtkWidget GtkWidget;

// Set in `monitor_info_t::flags` on the primary monitor.
inline constexpr uint32_t monitor_flag_primary = 1;

// One monitor's rectangles in physical pixels.
struct monitor_info_t {
    monitor_rect_t monitor;  // the full rectangle
    monitor_rect_t work;     // the work area (without panels and docks)
    uint32_t flags = 0;      // monitor_flag_primary
};

struct monitor_dpi_info_t {
    GdkMonitor* handle = nullptr;  // not owned; null in hand-made lists
    monitor_info_t info;
    uint32_t dpi = default_dpi;
};

// One monitor of the display layout.
struct logical_display_t {
    double dpi = default_dpi;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    int32_t physical_x = 0;
    int32_t physical_y = 0;
    int32_t physical_width = 0;
    int32_t physical_height = 0;
};

// The primary monitor's display first.
using display_layout_t = std::vector<logical_display_t>;

struct logical_point_t {
    double x = 0;
    double y = 0;
};

struct logical_rect_t {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct physical_point_t {
    int32_t x = 0;
    int32_t y = 0;
};

struct physical_rect_t {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

inline bool operator==(const physical_point_t& a, const physical_point_t& b) { return a.x == b.x && a.y == b.y; }
inline bool operator==(const physical_rect_t& a, const physical_rect_t& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// GDK's monitors in GDK's order, each with its DPI. The monitor GDK names
// primary carries monitor_flag_primary; when GDK names none, the first one
// does. Empty without a display.
std::vector<monitor_dpi_info_t> enum_monitors_with_dpi();
// The same monitors' rectangles alone.
std::vector<monitor_info_t> enum_monitor_infos();

// The primary monitor (GDK's, else the first); null without a display.
GdkMonitor* primary_monitor();

// The DPI of the monitor whose full rectangle holds the physical point
// (half-open), or of the primary monitor when none does; 96 when there is
// no monitor.
uint32_t monitor_dpi_at_point(const std::vector<monitor_dpi_info_t>& monitors, int32_t x, int32_t y) noexcept;
uint32_t monitor_dpi_at_point(int32_t x, int32_t y);

// Index of the primary monitor in `monitors`: the first flagged primary;
// else the first whose full rectangle starts at (0, 0); else 0. -1 for an
// empty list.
int32_t primary_monitor_index(const std::vector<monitor_dpi_info_t>& monitors) noexcept;

// The layout of the given monitors: the primary first, then every monitor
// reached from it through touching edges, in list order. A monitor that
// touches none of them (a gap between them) is left out.
display_layout_t build_logical_display_layout(const std::vector<monitor_dpi_info_t>& monitors);
// The layout of the current monitors.
display_layout_t build_logical_display_layout();

// Conversions through the display that contains the point (half-open
// rectangles); a point on no display converts through the first display.
// Values beyond the int32 range are clamped on the way to physical pixels.
logical_point_t displays_physical_to_logical_point(const display_layout_t& layout, physical_point_t p) noexcept;
physical_point_t displays_logical_to_physical_point(const display_layout_t& layout, logical_point_t p) noexcept;
// Rectangles convert their two corners separately; width and height are the
// differences of the converted corners.
logical_rect_t displays_physical_to_logical_rect(const display_layout_t& layout, const physical_rect_t& r) noexcept;
physical_rect_t displays_logical_to_physical_rect(const display_layout_t& layout, const logical_rect_t& r) noexcept;

// A logical double truncated toward zero into the int32 range.
int32_t truncate_to_int32(double v) noexcept;

// The point (x, y), in logical units relative to the top-left of `window`'s
// client area, in physical screen pixels, returned vertical first: (y, x).
// (0, 0) when the window is not realised.
std::pair<int32_t, int32_t> logical_client_to_screen(GtkWidget* window, double x, double y);
