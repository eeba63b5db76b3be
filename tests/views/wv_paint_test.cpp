// The waveform strip painted into an image surface: which pixels each
// column lights, the split colours, the cursor.
#include "views/wv_paint.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

#include "cairo_canvas.h"

namespace {

using bytes_t = std::vector<int8_t>;

constexpr uint32_t wv_red = 0xFF0000FF;
constexpr uint32_t wv_green = 0x00FF00FF;
constexpr uint32_t wv_blue = 0x0000FFFF;
constexpr uint32_t clear = 0x00000000;

// A canvas painted white first: the paint must start from transparent.
struct strip_canvas_t : views_test::canvas_t {
    strip_canvas_t(int w, int h) : canvas_t(w, h) {
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        cairo_paint(cr);
    }
    // The rows of column x that have the colour.
    std::vector<int> rows(int x, uint32_t rgba) {
        std::vector<int> r;
        for (int y = 0; y < height; ++y)
            if (at(x, y) == rgba) r.push_back(y);
        return r;
    }
    void paint(const bytes_t& mins, const bytes_t& maxs, const wv_view_params_t& p) {
        wv_paint(cr, width, height, mins.data(), maxs.data(), static_cast<int32_t>(mins.size()), p);
    }
};

void rgba(float (&out)[4], uint32_t c) {
    out[0] = ((c >> 24) & 0xFF) / 255.0f;
    out[1] = ((c >> 16) & 0xFF) / 255.0f;
    out[2] = ((c >> 8) & 0xFF) / 255.0f;
    out[3] = (c & 0xFF) / 255.0f;
}

wv_view_params_t params(uint32_t left, uint32_t right, uint32_t cursor, bool cursor_mode) {
    wv_view_params_t p;
    rgba(p.left_color, left);
    rgba(p.right_color, right);
    rgba(p.cursor_color, cursor);
    p.cursor_mode = cursor_mode ? 1 : 0;
    return p;
}

std::vector<int> range(int first, int last) {
    std::vector<int> r;
    for (int i = first; i <= last; ++i) r.push_back(i);
    return r;
}

}  // namespace

TEST(wv_paint, column_heights) {
    strip_canvas_t c(6, 20);
    const int8_t no = static_cast<int8_t>(0xFF);
    // Columns: no data, (0, 0), full scale, positive half, negative half, (5, 3) (max below min).
    c.paint({0, 0, -127, 0, -127, 5}, {no, 0, 127, 127, 0, 3}, params(wv_red, wv_red, wv_blue, false));
    EXPECT_EQ(c.rows(0, clear).size(), 20u);       // drawn as nothing
    EXPECT_EQ(c.rows(1, wv_red), (std::vector<int>{10}));  // one pixel just below the centre
    EXPECT_EQ(c.rows(2, wv_red), range(0, 19));        // the whole height
    EXPECT_EQ(c.rows(3, wv_red), range(0, 10));        // the top half and the pixel below the centre
    EXPECT_EQ(c.rows(4, wv_red), range(10, 19));
    EXPECT_EQ(c.rows(5, clear).size(), 20u);
    // Everything else is transparent.
    for (int x = 0; x < 6; ++x) EXPECT_EQ(c.rows(x, wv_red).size() + c.rows(x, clear).size(), 20u) << x;
}

TEST(wv_paint, split_colours_and_cursor) {
    const bytes_t mins(9, -127), maxs(9, 127);
    {
        // Odd column count: 9 / 2 = 4 columns left, 5 from the centre on;
        // the cursor covers columns 3, 4 and 5 of a 9-pixel strip.
        strip_canvas_t c(9, 8);
        c.paint(mins, maxs, params(wv_red, wv_green, wv_blue, true));
        const uint32_t want[9] = {wv_red, wv_red, wv_red, wv_blue, wv_blue, wv_blue, wv_green, wv_green, wv_green};
        for (int x = 0; x < 9; ++x) EXPECT_EQ(c.rows(x, want[x]).size(), 8u) << x;
    }
    {
        // Cursor mode off: one colour, no cursor, whatever the right colour.
        strip_canvas_t c(9, 8);
        c.paint(mins, maxs, params(wv_red, wv_green, wv_blue, false));
        for (int x = 0; x < 9; ++x) EXPECT_EQ(c.rows(x, wv_red).size(), 8u) << x;
    }
    {
        // Equal colours in cursor mode: one draw in the left colour and the cursor.
        strip_canvas_t c(10, 8);
        c.paint(bytes_t(10, -127), bytes_t(10, 127), params(wv_red, wv_red, wv_blue, true));
        for (int x = 0; x < 10; ++x) EXPECT_EQ(c.rows(x, x >= 4 && x <= 6 ? wv_blue : wv_red).size(), 8u) << x;
    }
    {
        // A NaN component makes the colours differ: split.
        strip_canvas_t c(4, 4);
        auto p = params(wv_red, wv_red, wv_blue, true);
        p.right_color[0] = std::numeric_limits<float>::quiet_NaN();
        p.cursor_color[3] = 0.0f;  // an invisible cursor
        c.paint(bytes_t(4, -127), bytes_t(4, 127), p);
        EXPECT_EQ(c.rows(0, wv_red).size(), 4u);
        EXPECT_NE(c.at(3, 0), wv_red);
    }
    {
        // No columns yet: only the cursor.
        strip_canvas_t c(8, 5);
        wv_paint(c.cr, 8, 5, nullptr, nullptr, 0, params(wv_red, wv_green, wv_blue, true));
        for (int x = 0; x < 8; ++x) EXPECT_EQ(c.rows(x, x >= 3 && x <= 5 ? wv_blue : clear).size(), 5u) << x;
    }
}
