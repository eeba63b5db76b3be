/*
 * Tests the time helpers: wall-clock readings in several forms, arithmetic on second/nanosecond
 * pairs, and conversion of counter ticks to microseconds through a packed ratio. It also covers
 * the monotonic clock, UTC and date text in both directions, the build-date version text and month
 * names. Expected values are either fixed worked numbers or, for local-time parsing, computed with
 * mktime so they hold in any time zone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "foundation/time_utils.h"

namespace {

using namespace shared;

TEST(time_utils, wall_clock_forms_agree) {
    for (int i = 0; i < 100; ++i) {
        const time_pair_t t = unix_timespec();
        ASSERT_GE(t.nsec, 0);
        ASSERT_LE(t.nsec, 999'999'999);
        // Each of the 100 readings gives nsec as a whole number of microseconds.
        ASSERT_EQ(t.nsec % 1000, 0);
    }
    const double a = timespec_to_seconds(unix_timespec());
    const double b = unix_time_seconds();
    // The two forms are read one after the other, so they may differ slightly; 50 ms is the
    // allowed gap.
    EXPECT_NEAR(a, b, 0.05);
    EXPECT_GT(unix_time_us(), 1'700'000'000'000'000);  // after November 2023
}

TEST(time_utils, pair_arithmetic) {
    // 5 s 100 ns minus 3 s 900 ns borrows a second: 1 s and 999,999,200 ns.
    const time_pair_t d = timespec_diff({5, 100}, {3, 900});
    EXPECT_EQ(d.sec, 1);
    EXPECT_EQ(d.nsec, 999'999'200);
    const time_pair_t e = timespec_diff({5, 900}, {3, 100});
    EXPECT_EQ(e.sec, 2);
    EXPECT_EQ(e.nsec, 800);

    const struct {
        double s;
        int64_t sec, nsec;
    } cases[] = {{-1.5, -1, -500'000'000}, {2.25, 2, 250'000'000}, {0.0, 0, 0}};
    for (const auto& c : cases) {
        // Both outputs start at 7, so the 0.0 row proves they are written and not left alone.
        int64_t sec = 7, nsec = 7;
        seconds_to_timespec(c.s, sec, nsec);
        EXPECT_EQ(sec, c.sec) << c.s;
        EXPECT_EQ(nsec, c.nsec) << c.s;
    }
    EXPECT_DOUBLE_EQ(sec_nsec_to_seconds(3, 500'000'000), 3.5);
    EXPECT_DOUBLE_EQ(count_to_seconds(96000, 48000.0), 2.0);
}

TEST(time_utils, counter_ratio_table) {
    const struct {
        uint64_t f, divisor, multiplier;
    } cases[] = {
        {10'000'000, 1, 100},
        {1'000'000'000, 100, 100},
        {24'000'000, 24, 1000},
        {3'579'545, 3'579'545, 1'000'000'000},
        {32'768'000, 32768, 1'000'000},
    };
    for (const auto& c : cases) {
        // The ratio packs the divisor in its high 32 bits and the multiplier in its low 32 bits.
        const uint64_t r = qpc_ratio_for_frequency(c.f);
        EXPECT_EQ(r >> 32, c.divisor) << c.f;
        EXPECT_EQ(r & 0xffffffffu, c.multiplier) << c.f;
    }
    // The program's counter is nanoseconds.
    EXPECT_EQ(qpc_ticks_to_us(5'000'000, qpc_ratio()), 5000u);
}

TEST(time_utils, counter_microseconds_do_not_wrap_for_any_uptime) {
    // 300 years of nanoseconds times the multiplier of 100 overflows 64 bits.
    const uint64_t ticks = 300ull * 365 * 24 * 3600 * 1'000'000'000ull;
    EXPECT_EQ(qpc_ticks_to_us(ticks, qpc_ratio()), ticks / 1000);
    // An odd frequency with the 1e9 multiplier.
    const uint64_t r = qpc_ratio_for_frequency(3'579'545);
    // 3,579,545 ticks a second for 1,000,000 seconds is 1e12 microseconds. Multiplying those ticks
    // by 1e9 before dividing would exceed 64 bits.
    EXPECT_EQ(qpc_ticks_to_us(3'579'545ull * 1'000'000, r), 1'000'000ull * 1'000'000);
}

TEST(time_utils, monotonic_clock) {
    // 999,999 ticks a second would truncate to 0 ticks per microsecond, yet the result is 1.
    EXPECT_EQ(ticks_per_us_for_frequency(999'999), 1);
    EXPECT_EQ(ticks_per_us_for_frequency(10'000'000), 10);
    const int64_t a = monotonic_time_us();
    const uint64_t q = qpc_time_us();
    const int64_t b = monotonic_time_us();
    EXPECT_LE(a, b);
    // The counter is read after a, so it is at least a, with one microsecond of slack.
    EXPECT_LE(static_cast<uint64_t>(a), q + 1);
}

TEST(time_utils, utc_text) {
    EXPECT_EQ(time_to_utc_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(time_to_utc_text(1'700'000'000), "2023-11-14 22:13:20");
    // A time before 1970, or one of 40,000,000,000 seconds, gives an empty string instead of text.
    EXPECT_EQ(time_to_utc_text(-1), "");
    EXPECT_EQ(time_to_utc_text(40'000'000'000), "");
}

TEST(time_utils, parse_time_text_table) {
    tm midnight{};
    midnight.tm_year = 124;
    midnight.tm_mon = 4;
    midnight.tm_mday = 6;
    midnight.tm_isdst = -1;
    // tm_year counts from 1900 and tm_mon from 0, so this is 2024-05-06 at local midnight.
    // tm_isdst -1 lets mktime decide daylight saving.
    const int64_t expected = static_cast<int64_t>(mktime(&midnight));
    EXPECT_EQ(parse_time_text("2024-05-06"), expected);
    // 01:02:03 is 3600 + 120 + 3 = 3723 seconds after midnight.
    EXPECT_EQ(parse_time_text("2024-05-06 01:02:03"), expected + 3723);
    testing::internal::CaptureStderr();
    // Rejected text returns 0 and writes the message to stderr, which is captured here. A
    // one-digit hour, a leading space and an empty string each fail.
    EXPECT_EQ(parse_time_text("2024-05-06 7:00:00"), 0);
    EXPECT_EQ(parse_time_text(" 2024-05-06"), 0);
    EXPECT_EQ(parse_time_text(""), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid time string format.\n"), std::string::npos);
    // A 13th month rolls into the next year.
    tm next{};
    next.tm_year = 125;
    next.tm_mon = 0;
    next.tm_mday = 6;
    next.tm_isdst = -1;
    EXPECT_EQ(parse_time_text("2024-13-06"), static_cast<int64_t>(mktime(&next)));
}

TEST(time_utils, build_date_and_version) {
    const std::pair<const char*, const char*> cases[] = {
        {"Jul  3 2025", "20250703"}, {"Dec 31 1999", "19991231"}, {"jul  3 2025", "Undefined"},
        {"Jul  3 25", "Undefined"},  {"Foo  3 2025", "Undefined"}, {"", "Undefined"},
    };
    // Input has the "Mmm dd yyyy" form of __DATE__; a lowercase or unknown month or a two-digit
    // year gives "Undefined".
    for (const auto& [in, out] : cases) EXPECT_EQ(build_date_text(in), out) << in;
    EXPECT_EQ(build_date_text(nullptr), "Undefined");
    EXPECT_EQ(make_version_text(), "3.99.20250703");
    EXPECT_EQ(version_text(), "3.99.20250703");
}

TEST(time_utils, months) {
    EXPECT_EQ(month_short_name(0), "Jan");
    EXPECT_EQ(month_short_name(11), "Dec");
    EXPECT_EQ(month_number("Jan"), 1);
    EXPECT_EQ(month_index("Dec"), 11);
    // Indexes 12 and -1 lie just outside 0..11, and the message names the bad index.
    for (int32_t bad : {12, -1}) {
        try {
            month_short_name(bad);
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "No month with index: " + std::to_string(bad));
        }
    }
    // Month names are matched case-sensitively, so "jan" is not found.
    EXPECT_THROW(month_number("jan"), std::out_of_range);
}

}  // namespace
