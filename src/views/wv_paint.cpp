/*
 * Paints a waveform strip with cairo. It clears the width x height area to transparent with the
 * SOURCE operator, then switches to OVER, turns antialiasing off and clips to that area. It adds
 * one rectangle, one pixel wide, per column and fills them in one or two colours, then draws the
 * cursor. cairo_save and cairo_restore keep the operator, antialias mode, clip and source from
 * reaching the caller.
 */
#include "views/wv_paint.h"

#include <cmath>

#include <cairo.h>

namespace {

bool same_color(const float (&a)[4], const float (&b)[4]) {
    // A NaN component makes the colours differ.
    for (int i = 0; i < 4; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

void set_color(cairo_t* cr, const float (&c)[4]) {
    cairo_set_source_rgba(cr, c[0], c[1], c[2], c[3]);
}

// The row of a byte value: +127 at 0, -127 at height.
double row_of(int v, int32_t height) {
    // With height 100, value 127 maps to row 0, value 0 to row 50 and value -127 to row 100.
    return (1.0 - v / 127.0) * height * 0.5;
}

void add_columns(cairo_t* cr, int32_t height, const int8_t* mins, const int8_t* maxs, int32_t first, int32_t count) {
    for (int32_t x = first; x < first + count; ++x) {
        const int mn = mins[x];
        const int mx = maxs[x];
        // The no-data pair reads as min 0 and max -1, so it is skipped.
        if (mx < mn) continue;
        const double top = std::round(row_of(mx, height));
        // Adding 1 makes a flat column one pixel tall: with height 100 and both values 0, top is
        // 50 and bottom is 51.
        const double bottom = std::round(row_of(mn, height)) + 1.0;
        cairo_rectangle(cr, x, top, 1.0, bottom - top);
    }
}

}  // namespace

void wv_paint(cairo_t* cr, int32_t width, int32_t height, const int8_t* mins, const int8_t* maxs, int32_t columns,
              const wv_view_params_t& p) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);

    if (columns > 0 && mins != nullptr && maxs != nullptr) {
        // When the two colours are equal, the strip is filled once in left_color.
        if (p.cursor_mode != 0 && !same_color(p.left_color, p.right_color)) {
            // 7 columns give half 3: columns 0 to 2 get the left colour and columns 3 to 6 the
            // right.
            const int32_t half = columns / 2;
            add_columns(cr, height, mins, maxs, 0, half);
            set_color(cr, p.left_color);
            cairo_fill(cr);
            add_columns(cr, height, mins, maxs, half, columns - half);
            set_color(cr, p.right_color);
            cairo_fill(cr);
        } else {
            add_columns(cr, height, mins, maxs, 0, columns);
            set_color(cr, p.left_color);
            cairo_fill(cr);
        }
    }
    if (p.cursor_mode != 0) {
        // With width 200, the cursor covers x 99 to 101, centred on column 100.
        cairo_rectangle(cr, width / 2 - 1, 0, 3, height);
        set_color(cr, p.cursor_color);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}
