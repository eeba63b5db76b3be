/*
 * Tests the timecode helpers: finding a timecode inside arbitrary text, writing it back as text,
 * equality, converting between stream seconds and timecode at plain, drop-frame and NTSC rates,
 * and reading frame rates from JSON, rationals and text. Most tests are tables of cases, each run
 * under SCOPED_TRACE so a failure names its input. The last test requires frame_rate_from_string
 * to read back what frame_rate_to_string writes for rates whose text keeps every flag.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devices/midi/timecode.h"

namespace {

// Builds a timecode_t field by field, narrowing each int without a range check, so values such as
// 99 minutes or 999 frames can be built; the separator defaults to ':'.
timecode_t tc(int h, int m, int s, int f, char sep = ':') {
    timecode_t t;
    t.hours = static_cast<uint8_t>(h);
    t.minutes = static_cast<uint8_t>(m);
    t.seconds = static_cast<uint8_t>(s);
    t.frames = static_cast<uint16_t>(f);
    t.separator = sep;
    return t;
}

// The cases fix the parser's reach: "123:45:59" yields hours 23, because only the last two digits
// of the run are matched; "12:34" has too few fields; "99:99:99:999" shows that field values are
// not range-checked; and the separator is whichever of ':', ';' or '.' came before the frames.
TEST(timecode, parses_the_first_match_anywhere_in_a_text) {
    struct case_t {
        const char* text;
        std::optional<timecode_t> expected;
    };
    const case_t cases[] = {
        {"1:2:3", tc(1, 2, 3, 0, ':')},
        {"10:20:30;15", tc(10, 20, 30, 15, ';')},
        {"00:00:01.250", tc(0, 0, 1, 250, '.')},
        {"TC 01:02:03:04 end", tc(1, 2, 3, 4, ':')},
        {"123:45:59", tc(23, 45, 59, 0, ':')},
        {"99:99:99:999", tc(99, 99, 99, 999, ':')},
        {"12:34", std::nullopt},
        {"", std::nullopt},
        {"ab:cd:ef", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = timecode_from_string(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            // Comparing the text and using operator== together means a wrong separator or field
            // fails even where the other check would pass.
            EXPECT_EQ(timecode_to_string(*got), timecode_to_string(*c.expected));
            EXPECT_TRUE(*got == *c.expected);
        }
    }
}

// Fields are zero-padded to two digits, so 4 frames reads "04". A frame value of 999 is written in
// full with ':', and the millisecond case with '.' shows three digits.
TEST(timecode, text_has_two_frame_digits_or_three_millisecond_digits) {
    EXPECT_EQ(timecode_to_string(tc(1, 2, 3, 4, ':')), "01:02:03:04");
    EXPECT_EQ(timecode_to_string(tc(0, 0, 10, 500, '.')), "00:00:10.500");
    EXPECT_EQ(timecode_to_string(tc(23, 59, 59, 29, ';')), "23:59:59;29");
    EXPECT_EQ(timecode_to_string(tc(99, 99, 99, 999, ':')), "99:99:99:999");
}

TEST(timecode, separator_takes_part_in_equality) {
    // Only the separator differs here, so these checks prove it takes part in == and !=.
    EXPECT_TRUE(tc(1, 2, 3, 4, ':') != tc(1, 2, 3, 4, ';'));
    EXPECT_FALSE(tc(1, 2, 3, 4, ':') == tc(1, 2, 3, 4, ';'));
    EXPECT_FALSE(tc(1, 2, 3, 4, ':') != tc(1, 2, 3, 4, ':'));
    EXPECT_TRUE(tc(1, 2, 3, 4) != tc(1, 2, 3, 5));
}

// Worked example: 3661.5 s at 30 gives 1 h 1 min 1 s, and 0.5 × 30 gives 15 frames. 86400 wraps to
// zero and 90061 wraps to 3661. At 59.99 s, 0.99 × 30 = 29.7 rounds to frame 30 without carrying
// into the seconds. For drop frame, 60 s is frame 1800; frame numbers 00 and 01 are skipped at
// minute 1, so the label is :02. At 600 s, minutes 1–9 each skip two, giving 18, and minute 10
// skips none. At 660 s it is 18 + 2 = 20.
TEST(timecode, from_seconds) {
    struct case_t {
        double seconds;
        frame_rate_t fr;
        const char* expected;
    };
    const case_t cases[] = {
        {0.0, {25, false, false}, "00:00:00:00"},
        {86400.0, {25, false, false}, "00:00:00:00"},
        {3661.5, {30, false, false}, "01:01:01:15"},
        {1.25, {1000, false, false}, "00:00:01.250"},
        // Frames are rounded without carry.
        {59.99, {30, false, false}, "00:00:59:30"},
        {90061.0, {24, false, false}, "01:01:01:00"},
        // NTSC: stream time runs 1.001 times slower than the timecode.
        {1.5015, {30, false, true}, "00:00:01:15"},
        // Drop frame at 30: two frame numbers skipped per minute but each tenth.
        {60.0, {30, true, false}, "00:01:00:02"},
        {600.0, {30, true, false}, "00:10:00:18"},
        {59.9, {30, true, false}, "00:00:59:27"},
        {120.0, {30, true, false}, "00:02:00:04"},
        {660.0, {30, true, false}, "00:11:00:20"},
        // At 60 fps drop, four per minute.
        {60.0, {60, true, false}, "00:01:00:04"},
        // Before zero there is no timecode.
        {-5.0, {25, false, false}, "00:00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " at " + frame_rate_to_string(c.fr));
        EXPECT_EQ(timecode_to_string(timecode_from_seconds(c.seconds, c.fr)), c.expected);
    }
}

// Labels are counted as plain frames, and the drop mapping is not reversed, so 00:01:00:02 at 30
// drop is 60 + 2/30 s. NTSC multiplies the result by 1.001: 1 s plus 15/30 s is 1.5, which gives
// 1.5015.
TEST(timecode, to_seconds_ignores_drop_and_scales_ntsc) {
    EXPECT_DOUBLE_EQ(timecode_to_seconds(tc(0, 0, 1, 15), {30, false, true}), 1.5015);
    EXPECT_DOUBLE_EQ(timecode_to_seconds(tc(1, 1, 1, 15), {30, false, false}), 3661.5);
    EXPECT_DOUBLE_EQ(timecode_to_seconds(tc(0, 1, 0, 2), {30, true, false}), 60.0 + 2.0 / 30.0);
    EXPECT_DOUBLE_EQ(timecode_to_seconds(tc(0, 0, 1, 250, '.'), {1000, false, false}), 1.25);
}

// Worked numbers: 0.1 − 10/25 = −0.3 is clamped to 0.0; 1.0 − 0.4 = 0.6; 1.0 + 15/30 = 1.5.
TEST(timecode, add_frames_never_goes_below_zero) {
    EXPECT_DOUBLE_EQ(add_frames_to_seconds(0.1, -10, {25, false, false}), 0.0);
    EXPECT_DOUBLE_EQ(add_frames_to_seconds(1.0, -10, {25, false, false}), 0.6);
    EXPECT_DOUBLE_EQ(add_frames_to_seconds(1.0, 15, {30, false, false}), 1.5);
}

// Without the flag, hours appear only from one hour up. Hours do not wrap at 24, so 90000 s gives
// 25:00:00, and a negative time reads as zero.
TEST(timecode, clock_texts) {
    EXPECT_EQ(clock_text_from_seconds(75, false), "01:15");
    EXPECT_EQ(clock_text_from_seconds(3725, false), "01:02:05");
    EXPECT_EQ(clock_text_from_seconds(0, false), "00:00");
    EXPECT_EQ(clock_text_from_seconds(75, true), "00:01:15");
    EXPECT_EQ(clock_text_from_seconds(86399, false), "23:59:59");
    EXPECT_EQ(clock_text_from_seconds(90000, false), "25:00:00");
    EXPECT_EQ(clock_text_from_seconds(-3, false), "00:00");
}

// The cases show that "b" must be a number and that the value must be an object. The flags "d" and
// "p" are optional and read as numbers truncated toward zero, and "b" keeps 29.97 as given,
// without rounding it to a whole rate.
TEST(timecode, frame_rate_from_json) {
    using nlohmann::json;
    struct case_t {
        json j;
        std::optional<frame_rate_t> expected;
    };
    const case_t cases[] = {
        {json{{"b", 30}, {"d", true}}, frame_rate_t{30, true, false}},
        {json{{"b", 25}}, frame_rate_t{25, false, false}},
        {json{{"b", 29.97}, {"d", 0}, {"p", 1}}, frame_rate_t{29.97, false, true}},
        {json{{"b", 24u}, {"d", false}, {"p", true}}, frame_rate_t{24, false, true}},
        // A floating flag is truncated toward zero.
        {json{{"b", 30}, {"d", 0.5}, {"p", 1.5}}, frame_rate_t{30, false, true}},
        {json{{"d", 1}}, std::nullopt},
        {json::array({30, 1}), std::nullopt},
        {json(30), std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.j.dump());
        const auto got = frame_rate_from_json(c.j);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_TRUE(*got == *c.expected);
        }
    }
    // A text "b" does not give nullopt; the type_error from nlohmann's number conversion escapes
    // to the caller.
    try {
        frame_rate_from_json(json{{"b", "30"}});
        FAIL() << "a text rate must throw";
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos) << e.what();
    }
}

// Worked example: 2997/100 = 29.97 lies within 1e-4 of 30000/1001 ≈ 29.97003, so it becomes 30
// NTSC. 2996/100 = 29.96 only rounds to 30. Asking for drop always clears NTSC. A zero numerator
// or denominator gives rate 1 with drop cleared. 49/2 = 24.5 rounds up to 25.
TEST(timecode, frame_rate_from_rational) {
    struct case_t {
        int64_t num, den;
        bool drop;
        frame_rate_t want;
    };
    const case_t cases[] = {
        // NTSC: a whole rate × 1000/1001.
        {30000, 1001, false, {30, false, true}},
        {24000, 1001, false, {24, false, true}},
        {60000, 1001, false, {60, false, true}},
        {2997, 100, false, {30, false, true}},  // within 1e-4 of 30000/1001
        // Exact rates run at their nominal speed.
        {25, 1, false, {25, false, false}},
        {24, 1, false, {24, false, false}},
        {30, 1, false, {30, false, false}},
        {50, 1, false, {50, false, false}},
        {2996, 100, false, {30, false, false}},  // near, but not 1000/1001
        // The drop flag: never NTSC.
        {30000, 1001, true, {30, true, false}},
        {0, 1, true, {1, false, false}},
        {25, 0, false, {1, false, false}},
        // Halves round away from zero.
        {49, 2, true, {25, true, false}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den) + (c.drop ? " drop" : ""));
        const frame_rate_t got = frame_rate_from_rational(c.num, c.den, c.drop);
        // The fields are compared one by one, so a failure shows which flag is wrong.
        EXPECT_EQ(got.rate, c.want.rate);
        EXPECT_EQ(got.drop, c.want.drop);
        EXPECT_EQ(got.ntsc, c.want.ntsc);
    }
}

// 30 × 1000/1001 ≈ 29.97 rounds to "30" at three significant digits, and 23.976 rounds to "24", so
// NTSC 24 and 30 write the same text as their plain rates. 59.94 keeps "59.9", and 1000 needs an
// exponent.
TEST(timecode, frame_rate_text_has_three_significant_digits) {
    EXPECT_EQ(frame_rate_to_string({30, false, true}), "30");
    EXPECT_EQ(frame_rate_to_string({60, false, true}), "59.9");
    EXPECT_EQ(frame_rate_to_string({24, false, true}), "24");
    EXPECT_EQ(frame_rate_to_string({30, true, false}), "30 drop");
    EXPECT_EQ(frame_rate_to_string({25, false, false}), "25");
    EXPECT_EQ(frame_rate_to_string({1000, false, false}), "1e+03");
}

// The table shows what is accepted: a positive finite number with an optional " drop" suffix and
// nothing else, such as leading spaces or units. Unlike frame_rate_from_rational, "29.97 drop"
// keeps both flags. 12.5 is rejected because it is neither whole nor close to an NTSC rate.
TEST(timecode, frame_rate_from_string_reads_the_texts_it_writes) {
    struct row_t {
        const char* text;
        std::optional<frame_rate_t> rate;
    };
    const row_t rows[] = {
        {"25", frame_rate_t{25, false, false}},
        {"1e+03", frame_rate_t{1000, false, false}},
        {"30 drop", frame_rate_t{30, true, false}},
        {"29.97", frame_rate_t{30, false, true}},
        {"29.97 drop", frame_rate_t{30, true, true}},
        {"59.9", frame_rate_t{60, false, true}},  // three digits of 59.94
        {"23.976", frame_rate_t{24, false, true}},
        {"12.5", std::nullopt},
        {"0", std::nullopt},
        {"-25", std::nullopt},
        {"25fps", std::nullopt},
        {" 25", std::nullopt},
        {"drop", std::nullopt},
        {" drop", std::nullopt},
        {"", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.text);
        const auto got = frame_rate_from_string(row.text);
        ASSERT_EQ(got.has_value(), row.rate.has_value());
        if (got) {
            EXPECT_TRUE(*got == *row.rate);
        }
    }
    // NTSC 24 and 30 are left out of the round trip because their text, "24" and "30", reads back
    // as the plain rate; NTSC 60 survives through "59.9".
    for (const frame_rate_t fr : {frame_rate_t{24, false, false}, frame_rate_t{25, false, false},
                                  frame_rate_t{60, false, true}, frame_rate_t{30, true, false},
                                  frame_rate_t{1000, false, false}}) {
        const auto back = frame_rate_from_string(frame_rate_to_string(fr));
        ASSERT_TRUE(back.has_value()) << frame_rate_to_string(fr);
        EXPECT_TRUE(*back == fr) << frame_rate_to_string(fr);
    }
}

}  // namespace
