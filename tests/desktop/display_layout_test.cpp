// The display layout and its conversions over hand-made monitor lists.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "desktop/display_layout.h"
#include "monitor_fixtures.h"

namespace {

using test::monitor;

// Uses EXPECT_DOUBLE_EQ rather than exact equality for every edge and size, because logical values
// come out of dividing physical pixels by a DPI scale and may differ from the written number by a
// few units in the last place.
void expect_display(const logical_display_t& d, double x, double y, double w, double h) {
    EXPECT_DOUBLE_EQ(d.x, x);
    EXPECT_DOUBLE_EQ(d.y, y);
    EXPECT_DOUBLE_EQ(d.width, w);
    EXPECT_DOUBLE_EQ(d.height, h);
}

// At 192 DPI the scale is 192 / 96 = 2, so the 3840 x 2160 monitor becomes 1920 x 1080 logical
// while physical_width and physical_height keep the raw pixels; the point (1000, 500) halves to
// (500, 250) and must come back to exactly the same physical point.
TEST(display_layout, one_high_dpi_monitor_halves_coordinates_both_ways) {
    const display_layout_t layout = build_logical_display_layout({monitor(0, 0, 3840, 2160, 192)});
    ASSERT_EQ(layout.size(), 1u);
    expect_display(layout[0], 0, 0, 1920, 1080);
    EXPECT_EQ(layout[0].physical_width, 3840);
    EXPECT_EQ(layout[0].physical_height, 2160);
    EXPECT_DOUBLE_EQ(layout[0].dpi, 192);

    const logical_point_t l = displays_physical_to_logical_point(layout, {1000, 500});
    EXPECT_DOUBLE_EQ(l.x, 500);
    EXPECT_DOUBLE_EQ(l.y, 250);
    EXPECT_EQ(displays_logical_to_physical_point(layout, l), (physical_point_t{1000, 500}));
}

// The second monitor is 2880 x 1620 pixels at 144 DPI, scale 1.5, hence 1920 x 1080 logical; its
// top offset of 0 or 200 is kept in the 96-DPI primary's units, so expected_y equals top. The
// point (2220, top + 300) lies 300 and 300 pixels into it, and 300 / 1.5 = 200 on each axis.
TEST(display_layout, side_by_side_mixed_dpi_scales_the_edge_offset_with_the_monitor_placed_from) {
    struct case_t {
        int32_t top;
        double expected_y;
    };
    for (const case_t c : {case_t{0, 0}, case_t{200, 200}}) {
        const display_layout_t layout = build_logical_display_layout(
            {monitor(0, 0, 1920, 1080, 96), monitor(1920, c.top, 4800, c.top + 1620, 144)});
        ASSERT_EQ(layout.size(), 2u) << c.top;
        expect_display(layout[0], 0, 0, 1920, 1080);
        expect_display(layout[1], 1920, c.expected_y, 1920, 1080);
        // A point on the second monitor and back.
        const logical_point_t l = displays_physical_to_logical_point(layout, {2220, c.top + 300});
        EXPECT_DOUBLE_EQ(l.x, 1920 + 200);
        EXPECT_DOUBLE_EQ(l.y, c.expected_y + 200);
        EXPECT_EQ(displays_logical_to_physical_point(layout, l), (physical_point_t{2220, c.top + 300}));
    }
}

TEST(display_layout, monitors_left_of_and_above_the_primary_get_negative_coordinates) {
    // Listed before the primary: the primary still comes first.
    const display_layout_t left = build_logical_display_layout(
        {monitor(-1280, 0, 0, 1024, 96), monitor(0, 0, 1920, 1080, 96)});
    ASSERT_EQ(left.size(), 2u);
    expect_display(left[0], 0, 0, 1920, 1080);
    expect_display(left[1], -1280, 0, 1280, 1024);

    // Stacked: a 192-DPI monitor above a 96-DPI primary.
    const display_layout_t stacked = build_logical_display_layout(
        {monitor(0, 0, 1920, 1080, 96), monitor(0, -2160, 3840, 0, 192)});
    ASSERT_EQ(stacked.size(), 2u);
    expect_display(stacked[1], 0, -1080, 1920, 1080);
    const logical_point_t l = displays_physical_to_logical_point(stacked, {100, -100});
    EXPECT_DOUBLE_EQ(l.x, 50);
    EXPECT_DOUBLE_EQ(l.y, -50);
    EXPECT_EQ(displays_logical_to_physical_point(stacked, {50, -50}), (physical_point_t{100, -100}));

    // Stacked below with an offset: measured in the primary's pixels.
    const display_layout_t below = build_logical_display_layout(
        {monitor(0, 0, 3840, 2160, 192), monitor(400, 2160, 2320, 3240, 96)});
    ASSERT_EQ(below.size(), 2u);
    expect_display(below[1], 200, 1080, 1920, 1080);
}

// Monitor a (-500 to 900) touches the primary's bottom edge and is the leftmost of the two below
// it; the other one is kept only if it touches a, and the layout still lists it in input order,
// after the primary.
TEST(display_layout, of_two_monitors_below_only_the_leftmost_is_placed_from_the_primary) {
    const auto primary = monitor(0, 0, 1920, 1080);
    const auto a = monitor(-500, 1080, 900, 1980);
    // Touching a: placed from it.
    const display_layout_t touching = build_logical_display_layout({primary, monitor(900, 1080, 2300, 1980), a});
    ASSERT_EQ(touching.size(), 3u);
    expect_display(touching[1], 900, 1080, 1400, 900);  // list order after the primary
    expect_display(touching[2], -500, 1080, 1400, 900);

    // A gap between the two: the right one stays out.
    const display_layout_t gap = build_logical_display_layout({primary, a, monitor(1000, 1080, 2400, 1980)});
    ASSERT_EQ(gap.size(), 2u);
    expect_display(gap[1], -500, 1080, 1400, 900);
}

// The 192-DPI monitor is only 720 pixels high, so (2000, 900) falls in the hole beneath it; (4500,
// 100) lies on the monitor dropped for its gap; (-50, -60) is on none. Each keeps its coordinates,
// since the primary's scale is 1.
TEST(display_layout, points_on_no_display_convert_through_the_primary) {
    // A detached monitor (gap), and an L-shaped pair leaving a hole.
    const display_layout_t layout = build_logical_display_layout(
        {monitor(0, 0, 1920, 1080, 96), monitor(1920, 0, 3840, 720, 192), monitor(4000, 0, 5920, 1080, 96)});
    ASSERT_EQ(layout.size(), 2u);
    for (const physical_point_t p : {physical_point_t{2000, 900}, physical_point_t{4500, 100},
                                     physical_point_t{-50, -60}}) {
        const logical_point_t l = displays_physical_to_logical_point(layout, p);
        EXPECT_DOUBLE_EQ(l.x, p.x) << p.x;
        EXPECT_DOUBLE_EQ(l.y, p.y) << p.x;
    }
    // On the 192-DPI monitor the scale is its own.
    const logical_point_t on_second = displays_physical_to_logical_point(layout, {2020, 100});
    EXPECT_DOUBLE_EQ(on_second.x, 1970);
    EXPECT_DOUBLE_EQ(on_second.y, 50);
}

// The rectangle's x of 3840 is 1920 pixels into the 192-DPI monitor, so it becomes 1920 + 960 =
// 2880; its far corner (5760, 1000) sits on the exclusive right edge, which is on no display, so
// it converts at scale 1 and the width becomes 5760 - 2880.
TEST(display_layout, a_rectangle_reaching_the_last_right_edge_measures_from_the_extrapolated_corner) {
    const display_layout_t layout =
        build_logical_display_layout({monitor(0, 0, 1920, 1080, 96), monitor(1920, 0, 5760, 2160, 192)});
    const logical_rect_t r = displays_physical_to_logical_rect(layout, {3840, 0, 1920, 1000});
    EXPECT_DOUBLE_EQ(r.x, 2880);
    EXPECT_DOUBLE_EQ(r.y, 0);
    EXPECT_DOUBLE_EQ(r.width, 5760 - 2880);  // the corner (5760, 1000) went through the primary
    EXPECT_DOUBLE_EQ(r.height, 1000);

    // Inside one display a rectangle scales as a whole.
    const physical_rect_t back = displays_logical_to_physical_rect(layout, {1920, 100, 500, 300});
    EXPECT_EQ(back, (physical_rect_t{1920, 200, 1000, 600}));
}

TEST(display_layout, a_duplicate_of_the_primary_and_an_empty_list_are_handled) {
    // A second monitor at the primary's exact rectangle yields just one display.
    EXPECT_EQ(build_logical_display_layout({monitor(0, 0, 1920, 1080), monitor(0, 0, 1920, 1080)}).size(), 1u);

    const display_layout_t none = build_logical_display_layout(std::vector<monitor_dpi_info_t>{});
    EXPECT_TRUE(none.empty());
    const logical_point_t l = displays_physical_to_logical_point(none, {-7, 9});
    EXPECT_DOUBLE_EQ(l.x, -7);
    EXPECT_DOUBLE_EQ(l.y, 9);
    // With no displays the conversion is at scale 1 and truncates toward zero, so 1.7 gives 1 and
    // -2.7 gives -2.
    EXPECT_EQ(displays_logical_to_physical_point(none, {1.7, -2.7}), (physical_point_t{1, -2}));
    // Values beyond int32 clamp instead of overflowing.
    EXPECT_EQ(displays_logical_to_physical_point(none, {1e12, -1e12}),
              (physical_point_t{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
}

// With no monitor the index is -1; with none flagged, the monitor at (0, 0) wins, here index 1;
// with none at the origin the first in the list is used.
TEST(display_layout, the_primary_is_the_flagged_monitor_else_the_one_at_the_origin) {
    EXPECT_EQ(primary_monitor_index({}), -1);
    EXPECT_EQ(primary_monitor_index({monitor(1920, 0, 3840, 1080), monitor(0, 0, 1920, 1080)}), 1);
    EXPECT_EQ(primary_monitor_index({monitor(100, 0, 2020, 1080), monitor(2020, 0, 3940, 1080)}), 0);

    // A primary to the right of the origin sits at the logical origin.
    const display_layout_t layout = build_logical_display_layout(
        {monitor(0, 0, 1920, 1080), monitor(1920, 0, 3840, 1080, 96, monitor_flag_primary)});
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(layout[0].physical_x, 1920);
    expect_display(layout[0], 0, 0, 1920, 1080);
    expect_display(layout[1], -1920, 0, 1920, 1080);
}

TEST(display_layout, the_dpi_at_a_point_is_its_monitors_else_the_primarys) {
    const std::vector<monitor_dpi_info_t> monitors{monitor(-1920, 0, 0, 1080, 144), monitor(0, 0, 3840, 2160, 192)};
    // (-1, 0) is the last column of the 144-DPI monitor; (3840, 0) lies on the exclusive right
    // edge of the second monitor and so on none, falling back to the primary, the monitor at the
    // origin; an empty list gives 96.
    EXPECT_EQ(monitor_dpi_at_point(monitors, -1, 0), 144u);
    EXPECT_EQ(monitor_dpi_at_point(monitors, 0, 0), 192u);
    EXPECT_EQ(monitor_dpi_at_point(monitors, 3840, 0), 192u);  // on none: the primary's
    EXPECT_EQ(monitor_dpi_at_point({}, 0, 0), 96u);
}

// With a DPI of 0 the scale is 1, so the logical rectangle equals the physical one.
TEST(display_layout, an_unreadable_dpi_counts_as_96) {
    const display_layout_t layout = build_logical_display_layout({monitor(0, 0, 1920, 1080, 0)});
    ASSERT_EQ(layout.size(), 1u);
    expect_display(layout[0], 0, 0, 1920, 1080);
}

}  // namespace
