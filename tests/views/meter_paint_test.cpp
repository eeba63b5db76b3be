#include "views/meter_paint.h"

#include <cstring>
#include <string>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

#include "cairo_canvas.h"
#include "support/captured_log.h"

namespace {

// Serves fixed levels and peaks per source, counting the calls.
struct fixed_provider_t : metal_meter_data_provider_it {
    std::vector<float> levels;
    std::vector<float> peaks;
    int calls = 0;
    void get_meter_data(std::vector<float>& out, int32_t, bool peak) override {
        ++calls;
        out = peak ? peaks : levels;
    }
};

constexpr uint32_t red = 0xFF0000FF;
constexpr uint32_t green = 0x00FF00FF;
constexpr uint32_t blue = 0x0000FFFF;
constexpr uint32_t white = 0xFFFFFFFF;
constexpr uint32_t yellow = 0xFFFF00FF;

// A horizontal dB meter: bars 84 DIPs long for -72 ... +12 (1 DIP per dB),
// 10 high, 20 apart, starting at (10, 10); zones at -6.1 and +0.1 dB.
meter_group_t db_group(int bars) {
    meter_group_t g;
    g.bar_count = bars;
    g.text_size = 11;
    g.zone_mode = 1;
    g.zones[0] = {-1000.0f, green, white, green};
    g.zones[1] = {-6.1f, yellow, yellow, yellow};
    g.zones[2] = {0.1f, red, red, red};
    g.origin_x = 10;
    g.origin_y = 10;
    g.text_x = 110;
    g.text_y = 10;
    g.bar_width = 84;
    g.bar_height = 10;
    g.spacing = 20;
    g.peak_width = 2;
    g.min = -72;
    g.max = 12;
    return g;
}

// A group's place: origin, read-out, bar size and spacing.
struct place_t {
    float origin_x, origin_y, text_x, text_y, bar_width, bar_height, spacing;
};
void set_place(meter_group_t& g, const place_t& p) {
    g.origin_x = p.origin_x;
    g.origin_y = p.origin_y;
    g.text_x = p.text_x;
    g.text_y = p.text_y;
    g.bar_width = p.bar_width;
    g.bar_height = p.bar_height;
    g.spacing = p.spacing;
}

using views_test::canvas_t;

void paint(canvas_t& c, const std::vector<meter_group_t>& groups, fixed_provider_t& p, bool text = false,
           meter_clip_t clip = {}) {
    std::vector<float> data;
    auto font = text ? meter_make_font(groups.front().text_size) : meter_font_ptr();
    meter_paint(c.cr, c.width, c.height, groups, p, data, font.get(), clip);
}

TEST(meter_paint, bars_fill_their_fraction_in_the_zone_colour) {
    canvas_t c(200, 100);
    fixed_provider_t p;
    p.levels = {-30.0f, -6.1f, 0.1f, -72.0f};
    p.peaks = p.levels;
    auto g = db_group(4);
    g.show_peaks = false;
    paint(c, {g}, p);

    // Bar 0: -30 dB is 42 of 84 DIPs, zone 0.
    EXPECT_EQ(c.at(10, 15), green);
    EXPECT_EQ(c.at(51, 15), green);
    EXPECT_EQ(c.at(52, 15), 0u) << "transparent past the bar's end";
    // Bar 1: exactly -6.1 takes zone 1; bar 2: exactly +0.1 takes zone 2.
    EXPECT_EQ(c.at(20, 35), yellow);
    EXPECT_EQ(c.at(20, 55), red);
    // Bar 3 at the floor: a box of zero length, nothing visible.
    EXPECT_EQ(c.count(0, 70, 200, 80, green), 0);
    EXPECT_EQ(p.calls, 1) << "no second call without peaks or text";
}

TEST(meter_paint, zone_table) {
    auto g = db_group(1);
    struct case_t {
        int mode;
        float v;
        int zone;
    } cases[] = {{1, -6.2f, 0}, {1, -6.1f, 1}, {1, 0.0f, 1}, {1, 0.1f, 2}, {1, 12.0f, 2}, {0, 12.0f, 0}, {2, -6.1f, 0}};
    for (const auto& c : cases) {
        g.zone_mode = c.mode;
        EXPECT_EQ(meter_zone_of(g, c.v), c.zone) << c.mode << " " << c.v;
    }
}

TEST(meter_paint, peak_markers_except_at_the_floor) {
    canvas_t c(200, 100);
    fixed_provider_t p;
    p.levels = {-72.0f, -72.0f};
    p.peaks = {-72.0f, -12.0f};  // no marker; a marker at 60 DIPs
    auto g = db_group(2);
    g.show_peaks = true;
    paint(c, {g}, p);
    EXPECT_EQ(c.count(0, 0, 200, 20, green), 0) << "a peak at the floor draws nothing";
    EXPECT_EQ(c.at(70, 35), green);  // x = 10 + 60, 2 DIPs wide
    EXPECT_EQ(c.at(69, 35), green);
    EXPECT_EQ(c.at(75, 35), 0u);
}

TEST(meter_paint, vertical_bars_grow_upwards) {
    canvas_t c(100, 120);
    fixed_provider_t p;
    p.levels = {-30.0f, 12.0f};
    p.peaks = p.levels;
    meter_group_t g = db_group(2);
    g.vertical = true;
    g.origin_x = 10;
    g.origin_y = 10;
    g.bar_width = 8;
    g.bar_height = 84;
    g.spacing = 20;
    paint(c, {g}, p);
    // Bar 0 covers the lower half: y from 10 + 42 to 94.
    EXPECT_EQ(c.at(12, 60), green);
    EXPECT_EQ(c.at(12, 45), 0u);
    // Bar 1 is full: from y 10, in zone 2.
    EXPECT_EQ(c.at(32, 12), red);
}

TEST(meter_paint, readout_texts) {
    auto g = db_group(1);
    struct case_t {
        float v;
        const char* text;
    } cases[] = {{-72.0f, "-Inf"}, {-80.0f, "-Inf"}, {-71.9f, "-71.9"}, {-6.1f, "-06.1"},
                 {3.4f, "+03.4"},  {12.0f, "+12.0"}, {0.0f, "+00.0"}};
    for (const auto& c : cases) {
        char out[6];
        meter_format_readout(g, c.v, out);
        EXPECT_STREQ(out, c.text) << c.v;
    }
    // Scale mode 1: values are fractions; the read-out is 20 log10(v / (-min / (max - min))).
    g.scale_mode = 1;
    char out[6];
    meter_format_readout(g, 72.0f / 84.0f, out);
    EXPECT_STREQ(out, "+00.0");
}

TEST(meter_paint, texts_are_drawn_in_their_box) {
    canvas_t c(200, 40);
    fixed_provider_t p;
    p.levels = {12.0f};
    p.peaks = {12.0f};
    auto g = db_group(1);
    g.show_text = true;
    paint(c, {g}, p, true);
    EXPECT_GT(c.count(110, 10, 150, 20, red), 5) << "the +12.0 read-out in zone 2's text colour";
    EXPECT_EQ(c.count(150, 0, 200, 40, red), 0);
}

TEST(meter_paint, fewer_values_than_bars_draw_what_there_is_and_log_once) {
    test::captured_log_t log;
    canvas_t c(200, 200);
    fixed_provider_t p;
    p.levels = {0.0f, 0.0f, 0.0f};
    p.peaks = p.levels;
    auto g = db_group(8);
    g.show_peaks = true;
    g.show_text = true;
    paint(c, {g}, p, true);
    paint(c, {g}, p, true);
    EXPECT_GT(c.count(10, 50, 90, 60, yellow), 0) << "bar 2 drawn";
    EXPECT_EQ(c.count(0, 70, 200, 200, yellow), 0) << "no bar 3";
    EXPECT_EQ(log.count("No enogh meter data to draw"), 1u);
}

TEST(meter_paint, off_target_and_clipped_bars_are_not_drawn) {
    canvas_t c(100, 40);
    fixed_provider_t p;
    p.levels = {12.0f, 12.0f, 12.0f};
    p.peaks = p.levels;
    auto g = db_group(3);  // bar 2 starts at y 50, below the 40-pixel area
    meter_clip_t clip{true, 0, 0, 50, 40};
    paint(c, {g}, p, false, clip);
    EXPECT_EQ(c.at(30, 15), red);
    EXPECT_EQ(c.at(60, 15), 0u) << "clipped at x 50";
}

}  // namespace

namespace {

// A strip-like vertical group (db_group's scale in one colour, markers 1
// wide): two bars 2 x 100 at x 17 and 91, y 18, with read-outs of 9-DIP
// text at x 14 and 88, y 2.
meter_group_t strip_group() {
    meter_group_t g = db_group(2);
    g.zone_mode = 0;
    g.zones[0] = g.zones[1] = g.zones[2] = {-1000.0f, blue, white, blue};
    g.vertical = g.show_text = g.show_peaks = true;
    g.text_size = 9;
    g.peak_width = 1;
    set_place(g, {17, 18, 14, 2, 2, 100, 74});
    return g;
}

// A row-like horizontal group: two bars 222 x 4 at y 19 and 53 from x 10,
// read-outs of 10-DIP text at x 244, y 16 and 50.
meter_group_t row_group() {
    meter_group_t g = strip_group();
    g.vertical = false;
    g.text_size = 10;
    set_place(g, {10, 19, 244, 16, 222, 4, 34});
    return g;
}

struct cover_case_t {
    const char* name;
    std::vector<meter_group_t> groups;
    double width, height;
    meter_clip_t clip;
    std::vector<overlay_rect_t> cover;
};

TEST(meter_paint, cover_holds_each_bar_with_its_marker_and_each_readout_and_nothing_between) {
    meter_group_t transparent = strip_group();
    for (meter_zone_t& z : transparent.zones) z.bar_color = z.peak_color = 0;
    meter_group_t none = strip_group();
    none.bar_count = 0;
    const cover_case_t cases[] = {
        {"strips",
         {strip_group()},
         200,
         160,
         {},
         {{16, 17, 4, 102}, {14, 1, 28, 12}, {90, 17, 4, 102}, {88, 1, 28, 12}}},
        {"rows, the last read-out cut by the height",
         {row_group()},
         280,
         60,
         {},
         {{9, 18, 224, 6}, {244, 15, 32, 12}, {9, 52, 224, 6}, {244, 49, 32, 11}}},
        {"a read-out past the width",
         {strip_group()},
         100,
         160,
         {},
         {{16, 17, 4, 102}, {14, 1, 28, 12}, {90, 17, 4, 102}, {88, 1, 12, 12}}},
        {"the clip cuts", {strip_group()}, 200, 160, {true, 0, 10, 60, 160}, {{16, 17, 4, 102}, {14, 10, 28, 3}}},
        {"transparent bars leave only the read-outs", {transparent}, 200, 160, {}, {{14, 1, 28, 12}, {88, 1, 28, 12}}},
        {"no bars", {none}, 200, 160, {}, {}},
        {"no room", {strip_group()}, 0, 0, {}, {}},
    };
    for (const cover_case_t& c : cases)
        EXPECT_EQ(meter_cover(c.groups, c.width, c.height, c.clip), c.cover) << c.name;
}

TEST(meter_paint, painted_over_the_page_the_page_shows_around_the_bars) {
    // The page below: one opaque colour. The meter paint clears its area to
    // transparent; laid over the page inside its cover, the page stays
    // around and between the bars and the bars show in their colour.
    constexpr uint32_t page = 0x232529FF;
    views_test::canvas_t c(200, 160);
    cairo_set_source_rgb(c.cr, 0x23 / 255.0, 0x25 / 255.0, 0x29 / 255.0);
    cairo_paint(c.cr);
    fixed_provider_t p;
    p.levels = {12.0f, 12.0f};
    p.peaks = {12.0f, 12.0f};
    std::vector<float> scratch;
    const std::vector<meter_group_t> groups{strip_group()};
    views_paint_over(c.cr, meter_cover(groups, 200, 160, {}), [&](cairo_t* layer) {
        meter_paint(layer, 200, 160, groups, p, scratch, nullptr, {});
    });
    EXPECT_EQ(c.at(17, 60), blue);   // a bar
    EXPECT_EQ(c.at(91, 60), blue);
    EXPECT_EQ(c.at(50, 60), page);   // between the bars
    EXPECT_EQ(c.at(15, 60), page);   // beside a bar, inside its lane
    EXPECT_EQ(c.at(150, 150), page); // below everything
    EXPECT_EQ(c.count(0, 0, 200, 160, 0x000000FF), 0);
    EXPECT_EQ(c.count(0, 0, 200, 160, 0x00000000), 0);
}

}  // namespace
