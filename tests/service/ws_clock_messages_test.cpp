// The clock messages written without allocation, read back by nlohmann's
// parser and held against the objects the transmitter used to build.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "service/ws_clock_messages.h"
#include "support/alloc_probe.h"

namespace {

using json = nlohmann::json;

// JSON cannot hold NaN or infinity. These two values drive the cases that must read back as null.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// A double field read back: the same value to the bit, still a floating-point
// number (or null for a value JSON cannot hold).
void expect_real(const json& field, double value, const std::string& what) {
    // nlohmann's parser reads null for a non-finite value, so no float check applies to it.
    if (!std::isfinite(value)) {
        EXPECT_TRUE(field.is_null()) << what << ": " << field.dump();
        return;
    }
    // Requiring a float means a whole value such as 48000.0 must be written with a fraction or an
    // exponent. Otherwise it would read back as an integer.
    ASSERT_TRUE(field.is_number_float()) << what << ": " << field.dump();
    const double back = field.get<double>();
    // The bits are compared rather than the values. This way -0.0 must come back as -0.0, not 0.0,
    // and every digit needed for an exact round trip must have been written.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << what << ": " << field.dump() << " vs " << value;
}

// nlohmann's own text of the same message, as the old code wrote it.
std::string nlohmann_text(const json& m) { return m.dump(-1, ' ', false, json::error_handler_t::replace); }

// Written in a room of the documented size, and refused in one byte less than
// the text needs.
template <class Write>
std::string write_checked(Write write) {
    // A writer returns the number of bytes written, or 0 when the text does not fit in `room`.
    char room[ws_clock_text_room];
    size_t n = 0;
    {
        // Only the write runs inside the probe's scope, and the probe must count no allocation
        // there.
        test::alloc_probe_t probe;
        test::realtime_scope_t rt;
        n = write(room, sizeof room);
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }
    // A zero return would mean the documented room was too small for this case.
    EXPECT_GT(n, 0u);
    std::string text(room, n);
    if (n > 0) {
        char tight[ws_clock_text_room];
        // The text is refused in n - 1 bytes and accepted in exactly n. So the writer needs no
        // byte beyond the text, such as a terminating zero.
        EXPECT_EQ(write(tight, n - 1), 0u) << "a room one byte short";
        EXPECT_EQ(write(tight, n), n);
    }
    return text;
}

struct time_case_t {
    double seconds;
    int64_t sec;
    int64_t nsec;
};

// The split truncates toward zero, so -1.5 gives -1 and -500000000, with both parts negative.
// Values outside int64_t, and NaN or infinity, give 0 and 0.
TEST(ws_clock_messages, seconds_split_into_truncated_seconds_and_nanoseconds) {
    const time_case_t cases[] = {
        {0.0, 0, 0},
        {1.5, 1, 500000000},
        {-1.5, -1, -500000000},
        {1'800'000'000.25, 1'800'000'000, 250000000},
        {1e19, 0, 0},  // beyond int64_t
        {-1e19, 0, 0},
        {nan_value, 0, 0},
        {inf_value, 0, 0},
    };
    for (const time_case_t& c : cases) {
        const ws_clock_time_t t = ws_split_seconds(c.seconds);
        EXPECT_EQ(t.sec, c.sec) << c.seconds;
        EXPECT_EQ(t.nsec, c.nsec) << c.seconds;
    }
}

struct rst_case_t {
    const char* daw;
    double sample_rate;
    ws_clock_time_t start;
    bool same_text;  // nlohmann writes the very same text
};

TEST(ws_clock_messages, clock_reset_reads_back_as_the_object_it_stands_for) {
    // same_text is false only for 1e300 and 1e-300. There the written text differs from
    // nlohmann's, yet the value still reads back bit for bit. The last case checks that the quote,
    // the backslash and the control characters in daw are escaped the way nlohmann escapes them.
    const rst_case_t cases[] = {
        {"3fa85f64", 48000.0, {1'800'000'000, 250000000}, true},
        {"3fa85f64", 44100.0, {0, 0}, true},
        {"", 0.0, {-5, -999999999}, true},
        {"abc", 96000.5, {std::numeric_limits<int64_t>::max(), 999999999}, true},
        {"abc", 0.1, {std::numeric_limits<int64_t>::min(), 0}, true},
        {"abc", 1e300, {1, 1}, false},
        {"abc", 1e-300, {1, 1}, false},
        {"abc", -0.0, {1, 1}, true},
        {"abc", nan_value, {1, 1}, true},
        {"q\"uo\\te\x01\x1f", 48000.0, {2, 3}, true},
    };
    for (const rst_case_t& c : cases) {
        const std::string text = write_checked([&](char* out, size_t room) {
            return p2s_clock_rst_time_text(out, room, c.daw, c.sample_rate, c.start);
        });
        SCOPED_TRACE(text);
        const json expected = {{"message_type", "p2s_clock_rst_time"},
                               {"daw", c.daw},
                               {"smp", 0},
                               {"sr", c.sample_rate},
                               {"is_playing", true},
                               {"sec", c.start.sec},
                               {"nsec", c.start.nsec}};
        const json back = json::parse(text);
        expect_real(back["sr"], c.sample_rate, "sr");
        // NaN never equals itself, and the parsed field is null. So the whole-object comparison is
        // kept to finite rates, and expect_real above covers NaN.
        if (std::isfinite(c.sample_rate)) { EXPECT_EQ(back, expected); }
        // smp is always the integer 0 in this message, whatever the rate.
        EXPECT_TRUE(back["smp"].is_number_integer());
        if (c.same_text) { EXPECT_EQ(text, nlohmann_text(expected)); }
    }
}

struct clock_case_t {
    uint64_t smp;
    int32_t bs;
    ws_clock_time_t at;
};

// The limits check that a uint64_t smp at its maximum is not written as a negative number, and
// that a negative bs and an int64_t minimum sec keep their signs.
TEST(ws_clock_messages, block_clock_reads_back_as_the_object_it_stands_for) {
    const clock_case_t cases[] = {
        {0, 256, {1'800'000'000, 5333333}},
        {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int32_t>::max(), {-1, -1}},
        {123456789, -1, {0, 0}},
        {48000, std::numeric_limits<int32_t>::min(), {std::numeric_limits<int64_t>::min(), 0}},
    };
    for (const clock_case_t& c : cases) {
        const std::string text = write_checked(
            [&](char* out, size_t room) { return p2s_clock_text(out, room, "d4w1d000", c.smp, c.bs, c.at); });
        SCOPED_TRACE(text);
        const json expected = {{"message_type", "p2s_clock"},
                               {"daw", "d4w1d000"},
                               {"smp", c.smp},
                               {"bs", c.bs},
                               {"sec", c.at.sec},
                               {"nsec", c.at.nsec}};
        const json back = json::parse(text);
        EXPECT_EQ(back, expected);
        // Reading smp as uint64_t confirms that the full unsigned 64-bit value survives the
        // parser.
        EXPECT_EQ(back["smp"].get<uint64_t>(), c.smp);
        // For every block-clock case the text must match nlohmann's byte for byte.
        EXPECT_EQ(text, nlohmann_text(expected));
    }
}

struct sync_case_t {
    double sec;
    double offset;
    double rate;
    bool drop;
    bool ntsc;
    bool same_text;
};

TEST(ws_clock_messages, sync_reads_back_as_the_object_it_stands_for) {
    // 0.1 + 0.2 is not 0.3 as a double, so it needs enough digits to read back exactly, and the
    // text still matches nlohmann's. 1e-7, 1e21, 1e15 and -1e-5 read back exactly but are written
    // differently. Infinity and NaN become null and match nlohmann's text.
    const sync_case_t cases[] = {
        {0.0, 0.0, 1000.0, false, false, true},
        {0.005, 36000.0, 25.0, false, false, true},
        {123456.789, -3600.5, 30.0, true, true, true},
        {0.1 + 0.2, 86399.999, 23.976, false, true, true},
        {1e-7, 1e21, 60.0, true, false, false},
        {1e15, -1e-5, 29.97, false, false, false},
        {inf_value, nan_value, 24.0, false, false, true},
    };
    for (const sync_case_t& c : cases) {
        const std::string text = write_checked([&](char* out, size_t room) {
            return p2s_sync_text(out, room, c.sec, c.offset, c.rate, c.drop, c.ntsc);
        });
        SCOPED_TRACE(text);
        const json expected = {{"message_type", "p2s_sync"},
                               {"sec", c.sec},
                               {"ppq", 0},
                               {"eo", c.offset},
                               {"frate", {{"b", c.rate}, {"d", c.drop ? 1 : 0}, {"p", c.ntsc ? 1 : 0}}}};
        const json back = json::parse(text);
        expect_real(back["sec"], c.sec, "sec");
        expect_real(back["eo"], c.offset, "eo");
        expect_real(back["frate"]["b"], c.rate, "frate.b");
        EXPECT_EQ(back["frate"]["d"], c.drop ? 1 : 0);
        EXPECT_EQ(back["frate"]["p"], c.ntsc ? 1 : 0);
        EXPECT_EQ(back["ppq"], 0);
        EXPECT_EQ(back["message_type"], "p2s_sync");
        // With a null sec or eo the objects cannot compare equal, so equality is checked only when
        // both are finite.
        if (std::isfinite(c.sec) && std::isfinite(c.offset)) { EXPECT_EQ(back, expected); }
        if (c.same_text) { EXPECT_EQ(text, nlohmann_text(expected)); }
    }
}

TEST(ws_clock_messages, numbers_do_not_follow_the_locale) {
    // A locale with a decimal comma, where one is installed; the C locale
    // otherwise, which proves nothing but does no harm.
    const char* before = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = before != nullptr ? before : "C";
    // If the locale is missing, setlocale returns null and the numeric locale stays as it was.
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    char room[ws_clock_text_room];
    const size_t n = p2s_sync_text(room, sizeof room, 0.25, 1.5, 29.97, false, true);
    // The locale is restored right after the write. Only the writer runs under the comma locale,
    // and later code sees the saved one.
    std::setlocale(LC_NUMERIC, saved.c_str());
    const json back = json::parse(std::string(room, n));
    // 0.25 and 29.97 are compared exactly. A writer that used the decimal comma would write
    // "0,25", and the parse would fail or give other numbers.
    EXPECT_EQ(back["sec"].get<double>(), 0.25) << (comma ? "with a decimal comma" : "C locale only");
    EXPECT_EQ(back["frate"]["b"].get<double>(), 29.97);
}

}  // namespace
