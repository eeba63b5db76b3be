// The main window's size and place from the primary monitor's DPI and
// rectangle, with injected values.
#include <gtest/gtest.h>

#include "app/main_window.h"
#include "desktop/primary_monitor.h"

namespace {

struct center_case_t {
    const char* name;
    std::optional<monitor_rect_t> monitor;
    std::optional<uint32_t> dpi;
    int32_t width, height;
    int32_t top, left;
};

TEST(primary_monitor, centres_scaled_size_on_monitor_never_below_zero) {
    const center_case_t cases[] = {
        {"full hd at 96", monitor_rect_t{0, 0, 1920, 1080}, 96u, 1360, 820, 130, 280},
        {"1440p at 144", monitor_rect_t{0, 0, 2560, 1440}, 144u, 1360, 820, 105, 260},
        {"full hd at 120", monitor_rect_t{0, 0, 1920, 1080}, 120u, 1360, 820, 28, 110},
        {"unreadable dpi uses 96", monitor_rect_t{0, 0, 1920, 1080}, std::nullopt, 1360, 820, 130, 280},
        {"zero dpi uses 96", monitor_rect_t{0, 0, 1920, 1080}, 0u, 1360, 820, 130, 280},
        {"monitor smaller than window", monitor_rect_t{0, 0, 1280, 720}, 96u, 1360, 820, 0, 0},
        {"smaller at 144 on one axis", monitor_rect_t{0, 0, 2560, 1080}, 144u, 1360, 820, 0, 260},
        {"monitor right of origin", monitor_rect_t{1920, 0, 3840, 1080}, 96u, 1360, 820, 130, 2200},
        {"monitor left of origin clamps", monitor_rect_t{-1920, -1080, 0, 0}, 96u, 1360, 820, 0, 0},
        {"placement fallback size", monitor_rect_t{0, 0, 1920, 1080}, 96u, 400, 300, 390, 760},
        {"no monitor", std::nullopt, 144u, 1360, 820, 0, 0},
        {"huge window", monitor_rect_t{0, 0, 1920, 1080}, 960u, INT32_MAX, INT32_MAX, 0, 0},
    };
    for (const auto& c : cases) {
        const auto [top, left] = center_on_monitor(c.monitor, dpi_or_default(c.dpi), c.width, c.height);
        EXPECT_EQ(top, c.top) << c.name;
        EXPECT_EQ(left, c.left) << c.name;
    }
}

TEST(primary_monitor, unreadable_dpi_is_96) {
    EXPECT_EQ(dpi_or_default(std::nullopt), 96u);
    EXPECT_EQ(dpi_or_default(0u), 96u);
    EXPECT_EQ(dpi_or_default(144u), 144u);
}

struct geometry_case_t {
    uint32_t dpi;
    frame_insets_t frame;
    int32_t client_w, client_h, outer_w, outer_h;
};

TEST(main_window_geometry, scales_client_area_and_returns_outer_logical_size) {
    const geometry_case_t cases[] = {
        {96, {}, 1360, 820, 1360, 820},
        {120, {}, 1700, 1025, 1360, 820},
        {144, {}, 2040, 1230, 1360, 820},
        {192, {}, 2720, 1640, 1360, 820},
        {0, {}, 1360, 820, 1360, 820},
        // A frame grows the outer size; it is given in physical pixels.
        {96, {8, 31, 8, 8}, 1360, 820, 1376, 859},
        {144, {12, 45, 12, 12}, 2040, 1230, 1376, 858},
    };
    for (const auto& c : cases) {
        const auto g = main_window_geometry(c.dpi, {105, 260}, c.frame);
        EXPECT_EQ(g.client_width, c.client_w) << c.dpi;
        EXPECT_EQ(g.client_height, c.client_h) << c.dpi;
        EXPECT_EQ(g.outer_width, c.outer_w) << c.dpi;
        EXPECT_EQ(g.outer_height, c.outer_h) << c.dpi;
        // The outer corner goes to the centred point, not to the grown rectangle's corner.
        EXPECT_EQ(g.x, 260);
        EXPECT_EQ(g.y, 105);
    }
}

TEST(main_window_geometry, unreadable_dpi_gives_unscaled_window_at_centre) {
    const uint32_t dpi = dpi_or_default(std::nullopt);
    const auto g = main_window_geometry(dpi, center_on_monitor(monitor_rect_t{0, 0, 1920, 1080}, dpi, 1360, 820), {});
    EXPECT_EQ(g.dpi, 96u);
    EXPECT_EQ(g.client_width, 1360);
    EXPECT_EQ(g.client_height, 820);
    EXPECT_EQ(g.x, 280);
    EXPECT_EQ(g.y, 130);
}

}  // namespace
