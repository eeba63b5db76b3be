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

namespace {

struct fit_case_t {
    const char* name;
    uint32_t dpi;
    std::optional<monitor_rect_t> work;
    int32_t x, y, client_w, client_h, min_w, min_h;
    bool maximize;
};

TEST(main_window_geometry, the_window_fits_the_work_area_and_its_minimum_only_where_it_fits) {
    const frame_insets_t allow{4, 40, 4, 4};
    const fit_case_t cases[] = {
        // Room enough: the full size at the computed corner (a 24-pixel panel above).
        {"panel over the corner", 96, monitor_rect_t{0, 120, 1920, 1080}, 260, 120, 1360, 820, 1360, 820, false},
        {"1920 x 1080", 96, monitor_rect_t{0, 24, 1920, 1080}, 260, 105, 1360, 820, 1360, 820, false},
        // The field report: 1366 x 768 leaves 1358 x 724 for the client area.
        {"1366 x 768", 96, monitor_rect_t{0, 0, 1366, 768}, 0, 0, 1358, 724, 1358, 724, true},
        // Only the height is short; the width keeps the full size, moved left to fit.
        {"1440 x 800 beside a dock", 96, monitor_rect_t{100, 0, 1540, 800}, 172, 0, 1360, 756, 1360, 756, true},
        // At 144 DPI the full size and the allowance scale: 2040 x 1230 in 2560 x 1440.
        {"2560 x 1440 at 144 DPI", 144, monitor_rect_t{0, 0, 2560, 1440}, 260, 105, 2040, 1230, 2040, 1230, false},
        {"1920 x 1080 at 144 DPI", 144, monitor_rect_t{0, 0, 1920, 1080}, 0, 0, 1908, 1014, 1908, 1014, true},
        // A second monitor's work area right of the first: moved onto it.
        {"right monitor", 96, monitor_rect_t{1920, 0, 3286, 768}, 1920, 0, 1358, 724, 1358, 724, true},
        // No work area, or an empty one: the window as computed.
        {"none", 96, std::nullopt, 260, 105, 1360, 820, 1360, 820, false},
        {"empty", 96, monitor_rect_t{0, 0, 0, 0}, 260, 105, 1360, 820, 1360, 820, false},
    };
    for (const fit_case_t& c : cases) {
        const auto g = main_window_geometry(c.dpi, {105, 260}, {});
        const main_window_fit_t f = fit_main_window(g, c.work, allow);
        EXPECT_EQ(f.x, c.x) << c.name;
        EXPECT_EQ(f.y, c.y) << c.name;
        EXPECT_EQ(f.client_width, c.client_w) << c.name;
        EXPECT_EQ(f.client_height, c.client_h) << c.name;
        EXPECT_EQ(f.min_width, c.min_w) << c.name;
        EXPECT_EQ(f.min_height, c.min_h) << c.name;
        EXPECT_EQ(f.maximize, c.maximize) << c.name;
        if (c.work && c.work->right > c.work->left) {
            // Frame allowance included, the window stays inside the work area.
            const float s = static_cast<float>(c.dpi) / 96.0f;
            const int32_t frame_w = static_cast<int32_t>(4 * s) * 2;
            const int32_t frame_h = static_cast<int32_t>(40 * s) + static_cast<int32_t>(4 * s);
            EXPECT_LE(f.x + f.client_width + frame_w, c.work->right) << c.name;
            EXPECT_LE(f.y + f.client_height + frame_h, c.work->bottom) << c.name;
            EXPECT_GE(f.x, c.work->left) << c.name;
            EXPECT_GE(f.y, c.work->top) << c.name;
        }
    }
}

}  // namespace
