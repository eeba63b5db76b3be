#include "foundation/block_time.h"

#include <gtest/gtest.h>

namespace {

TEST(block_time, duration_fraction_keeps_common_rates_exact) {
    struct row_t { uint32_t rate; ad_fraction_t want; };
    const row_t rows[] = {
        {48000, {1000000, 48}},   {44100, {10000000, 441}}, {22050, {1000000000, 22050}},
        {96000, {1000000, 96}},   {8000, {1000000, 8}},     {11025, {1000000000, 11025}},
        {88200, {10000000, 882}}, {0, {0, 0}},
    };
    for (const auto& r : rows) EXPECT_EQ(ad_duration_fraction(r.rate), r.want) << r.rate;
}

TEST(block_time, counter_fraction_of_common_frequencies) {
    struct row_t { uint64_t freq; ad_fraction_t want; };
    const row_t rows[] = {
        {10000000, {100, 1}},        {1000000, {1000, 1}},   {3000000, {1000, 3}},
        {1000000000, {100, 100}},    {3579545, {1000000000, 3579545}},
        {24000, {1000000, 24}},      {0, {0, 0}},
    };
    for (const auto& r : rows) EXPECT_EQ(ad_counter_fraction(r.freq), r.want) << r.freq;
}

}  // namespace
