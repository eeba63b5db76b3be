// Conversions between logical sizes (96-DPI units) and physical pixels.
//
// A window's DPI is 96 × the GDK scale factor of the monitor it is on, as
// everywhere in the program. Each conversion exists as a pure function of a
// DPI (for tests and for callers that already know it) and over a window.
//
// All three return the pair with the HEIGHT FIRST: (height, width). Callers
// read `.first` as the height and `.second` as the width. The arithmetic
// divides before it multiplies, as written below; nothing is rounded except
// by `logical_to_physical_ceil`.
//
// Threads: the pure forms on any thread; the window forms on the GUI thread.
// Failures: a DPI of 0 counts as 96; a null or unrealised window is taken at
// the scale factor GTK gives it (96 DPI for null).
#pragma once

#include <cstdint>
#include <utility>

// GTK's widget type, named here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

// 96 × the scale factor of the monitor `window` is on; 96 for null.
uint32_t window_dpi(GtkWidget* window);

// (height / 96 × dpi, width / 96 × dpi).
std::pair<double, double> logical_to_physical(uint32_t dpi, double width, double height) noexcept;
std::pair<double, double> logical_to_physical(GtkWidget* window, double width, double height);

// (ceil(height / 96 × dpi), ceil(width / 96 × dpi)).
std::pair<int32_t, int32_t> logical_to_physical_ceil(uint32_t dpi, int32_t width, int32_t height) noexcept;
std::pair<int32_t, int32_t> logical_to_physical_ceil(GtkWidget* window, int32_t width, int32_t height);

// (height / dpi × 96, width / dpi × 96).
std::pair<double, double> physical_to_logical(uint32_t dpi, double width, double height) noexcept;
std::pair<double, double> physical_to_logical(GtkWidget* window, double width, double height);
