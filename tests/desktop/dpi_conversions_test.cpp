// Logical and physical sizes: the pair comes back height first.
#include <gtest/gtest.h>

#include "desktop/dpi_conversions.h"

namespace {

TEST(dpi_conversions, examples_come_back_height_first) {
    EXPECT_EQ(logical_to_physical(144, 100.0, 50.0), std::make_pair(75.0, 150.0));
    EXPECT_EQ(logical_to_physical_ceil(120, 101, 101), std::make_pair(127, 127));  // 126.25 rounded up
    EXPECT_EQ(physical_to_logical(144, 150.0, 75.0), std::make_pair(50.0, 100.0));
    // A DPI that could not be read counts as 96.
    EXPECT_EQ(logical_to_physical(0u, 100.0, 50.0), std::make_pair(50.0, 100.0));
    EXPECT_EQ(window_dpi(nullptr), 96u);
}

TEST(dpi_conversions, table_at_common_dpis) {
    struct case_t {
        uint32_t dpi;
        double width, height;          // logical
        double phys_h, phys_w;         // logical_to_physical
        int32_t ceil_h, ceil_w;        // logical_to_physical_ceil of the truncated logical size
    };
    const case_t cases[] = {
        {96, 1360, 820, 820, 1360, 820, 1360},
        {96, 101.5, 33.25, 33.25, 101.5, 33, 101},
        {120, 1360, 820, 1025, 1700, 1025, 1700},
        {120, 101, 7, 8.75, 126.25, 9, 127},
        {144, 1000, 600, 900, 1500, 900, 1500},
        {144, 3, 1, 1.5, 4.5, 2, 5},
        {192, 1360, 820, 1640, 2720, 1640, 2720},
        {192, 0.5, 0.25, 0.5, 1.0, 0, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi << " DPI, " << c.width << " x " << c.height);
        const auto p = logical_to_physical(c.dpi, c.width, c.height);
        EXPECT_DOUBLE_EQ(p.first, c.phys_h);
        EXPECT_DOUBLE_EQ(p.second, c.phys_w);
        EXPECT_EQ(logical_to_physical_ceil(c.dpi, static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)),
                  std::make_pair(c.ceil_h, c.ceil_w));
        // And back: physical (width, height) gives the logical pair, height first.
        const auto l = physical_to_logical(c.dpi, p.second, p.first);
        EXPECT_DOUBLE_EQ(l.first, c.height);
        EXPECT_DOUBLE_EQ(l.second, c.width);
    }
}

TEST(dpi_conversions, physical_sizes_truncate_to_the_logical_sizes_the_views_store) {
    // 1500 x 900 at 144 DPI is 1000 x 600; 1201 at 120 DPI is 960.8, kept
    // whole by the caller as 960 (truncated, not rounded).
    EXPECT_EQ(physical_to_logical(144, 1500, 900), std::make_pair(600.0, 1000.0));
    EXPECT_EQ(static_cast<int32_t>(physical_to_logical(120, 1201, 1201).second), 960);
}

}  // namespace
