#include "foundation/block_time.h"

#include <gtest/gtest.h>

#include <cmath>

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

// Above 2^32 Hz the frequency no longer fits the denominator as it is: the
// tick stays exact where a 32-bit fraction can hold it and within a part in
// 1e9 elsewhere, never truncated to the low 32 bits of the frequency.
TEST(block_time, counter_fraction_above_32_bits) {
    struct row_t { uint64_t freq; ad_fraction_t exact; };
    const row_t rows[] = {
        {4294967297ull, {}},                  // 2^32 + 1: no 32-bit fraction is exact
        {5000000001ull, {}},
        {6000000002ull, {500000000, 3000000001}},  // halves exactly
        {10000000007ull, {}},
        {999999999999ull, {}},
        {5000000001000ull, {}},               // a multiple of 1000 beyond 4.29e12 Hz
        {4000000000000000001ull, {}},
    };
    for (const auto& r : rows) {
        const ad_fraction_t f = ad_counter_fraction(r.freq);
        SCOPED_TRACE(r.freq);
        if (r.exact.den != 0) {
            EXPECT_EQ(f, r.exact);
        }
        ASSERT_NE(f.num, 0u);
        ASSERT_NE(f.den, 0u);
        const long double want = 1e9L / static_cast<long double>(r.freq);
        const long double got = static_cast<long double>(f.num) / static_cast<long double>(f.den);
        EXPECT_LT(std::fabs(got - want) / want, 1e-9L) << f.num << " / " << f.den;
    }
    // A tick shorter than 1 / (2^32 - 1) ns has no 32-bit fraction.
    EXPECT_EQ(ad_counter_fraction((1ull << 63) + 1), ad_fraction_t{});
    EXPECT_EQ(ad_counter_fraction(18446744073709551557ull), ad_fraction_t{});
}

}  // namespace
