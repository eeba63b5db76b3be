// Primary monitor queries: its DPI, and where a window of a given logical size
// sits centred on it.
//
// On GTK the primary monitor is the display's primary monitor, or, when the X
// server names none, the first monitor. Its DPI is 96 times its
// integer scale factor; its rectangle is GDK's monitor geometry in physical
// pixels (geometry × scale factor).
//
// The arithmetic is kept apart from the GDK queries (`center_on_monitor`,
// `dpi_or_default`) so that it can be checked with any DPI and rectangle.
//
// Threads: GUI thread only. Nothing is cached: a change of monitors or scale
// takes effect at the next call.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

// The DPI at which one logical unit is one physical pixel.
inline constexpr uint32_t default_dpi = 96;

// A monitor's full rectangle in physical pixels of the virtual screen.
struct monitor_rect_t {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// 96 when the DPI could not be read (no value, or 0).
uint32_t dpi_or_default(std::optional<uint32_t> dpi) noexcept;

// The point (top, left) at which a window of width × height logical units,
// scaled by dpi / 96, is centred on `monitor`; each coordinate at least 0.
// No monitor gives (0, 0). An unreadable DPI is passed as 96.
std::pair<int32_t, int32_t> center_on_monitor(const std::optional<monitor_rect_t>& monitor, uint32_t dpi,
                                              int32_t width, int32_t height) noexcept;

// The primary monitor's effective DPI; 96 without a display or monitor.
uint32_t primary_monitor_dpi();

// (top, left) of a window of width × height logical units centred on the
// primary monitor, in physical pixels; (0, 0) without a display or monitor.
std::pair<int32_t, int32_t> center_on_primary_monitor(int32_t width, int32_t height);

// The primary monitor's rectangle in physical pixels; empty without a
// display or monitor.
std::optional<monitor_rect_t> primary_monitor_rect();

// The primary monitor's work area (its rectangle less panels and docks the
// window manager reports) in physical pixels; empty without a display or
// monitor.
std::optional<monitor_rect_t> primary_monitor_work_area();

// The primary monitor's integer scale factor (physical pixels per GTK
// application pixel); 1 without a display or monitor.
int32_t primary_monitor_scale_factor();

