// Painting a waveform strip: one vertical line per pixel column from the
// column's minimum to its maximum, optionally in two colours split at the
// centre, with a three-pixel cursor line at the centre.
//
// Byte values map to rows linearly: +127 at the top edge, -127 at the
// bottom, 0 at the centre; a column's line runs from one pixel below its
// minimum up to its maximum, so it is at least one pixel tall. A column
// whose maximum is below its minimum (the "no data" pair 0, 0xFF) is not
// drawn.
//
// The paint is a function of its inputs and a cairo context: the view draws
// it into its widget, tests into an image surface. Coordinates are device
// pixels (the caller undoes any scaling). Threads: the GUI thread. Nothing
// fails.
#pragma once

#include <cstdint>

typedef struct _cairo cairo_t;

struct wv_view_params_t {
    // Red, green, blue, alpha, 0.0 to 1.0, straight alpha.
    float left_color[4] = {0, 0, 0, 0};   // the strip, or in cursor mode its left half
    float right_color[4] = {0, 0, 0, 0};  // in cursor mode the columns from the centre on
    float cursor_color[4] = {0, 0, 0, 0};
    uint8_t cursor_mode = 1;              // split the strip (when the colours differ) and draw the cursor
};

// Clears width x height pixels to transparent and draws `columns` columns
// from the arrays (which hold at least that many bytes; null with 0).
void wv_paint(cairo_t* cr, int32_t width, int32_t height, const int8_t* mins, const int8_t* maxs, int32_t columns,
              const wv_view_params_t& params);
