/*
 * Reads CLOCK_REALTIME and CLOCK_MONOTONIC through one helper, converts between time pairs,
 * seconds and counter ticks, and formats or parses dates, month names and the version text. The
 * counter ratio packs a divisor and a multiplier into one word that qpc_ticks_to_us unpacks;
 * monotonic_time_us and version_text compute their cached value on the first call.
 */
#include "foundation/time_utils.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <stdexcept>

namespace shared {
namespace {

constexpr int version_major = 3;
constexpr int version_minor = 99;
constexpr const char* version_build_date = "20250703";

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole nanoseconds in 64 bits cover about 292 years from 1970.
int64_t read_clock_ns(clockid_t id) noexcept {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int64_t unix_time_us() noexcept { return read_clock_ns(CLOCK_REALTIME) / 1000; }

double unix_time_seconds() noexcept { return static_cast<double>(unix_time_us()) / 1'000'000.0; }

time_pair_t unix_timespec() noexcept {
    const int64_t u = unix_time_us();
    // Split from microseconds, so nsec is always a multiple of 1000.
    return {u / 1'000'000, (u % 1'000'000) * 1000};
}

double timespec_to_seconds(const time_pair_t& t) noexcept {
    return static_cast<double>(t.nsec) / 1e9 + static_cast<double>(t.sec);
}

time_pair_t timespec_diff(const time_pair_t& a, const time_pair_t& b) noexcept {
    // Borrowing example: {5, 100} minus {3, 200} gives {1, 999,999,900}.
    if (a.nsec < b.nsec) return {a.sec - b.sec - 1, a.nsec - b.nsec + 1'000'000'000};
    return {a.sec - b.sec, a.nsec - b.nsec};
}

void seconds_to_timespec(double s, int64_t& sec, int64_t& nsec) noexcept {
    sec = static_cast<int64_t>(s);
    nsec = static_cast<int64_t>((s - static_cast<double>(sec)) * 1e9);
}

double sec_nsec_to_seconds(int64_t sec, int64_t nsec) noexcept {
    return static_cast<double>(nsec) / 1e9 + static_cast<double>(sec);
}

double count_to_seconds(int64_t count, double rate) noexcept { return static_cast<double>(count) / rate; }

uint64_t qpc_counter() noexcept { return static_cast<uint64_t>(read_clock_ns(CLOCK_MONOTONIC)); }

uint64_t qpc_ratio_for_frequency(uint64_t f) noexcept {
    uint64_t divisor = f;
    uint64_t multiplier = 1'000'000'000;
    // Takes the largest of 10^7, 10^6 and 10^3 that divides the frequency: 1e9 gives divisor 100
    // and multiplier 100, 3 MHz gives 3 and 1000, other frequencies themselves and 1e9; zero keeps
    // divisor 0.
    if (f != 0 && f % 10'000'000 == 0) {
        divisor = f / 10'000'000;
        multiplier = 100;
    } else if (f != 0 && f % 1'000'000 == 0) {
        divisor = f / 1'000'000;
        multiplier = 1000;
    } else if (f != 0 && f % 1000 == 0) {
        divisor = f / 1000;
        multiplier = 1'000'000;
    }
    return (divisor << 32) | (multiplier & 0xffffffffull);
}

uint64_t qpc_ratio() noexcept { return qpc_ratio_for_frequency(qpc_frequency); }

uint64_t qpc_ticks_to_us(uint64_t ticks, uint64_t ratio) noexcept {
    const uint64_t divisor = ratio >> 32;
    const uint64_t multiplier = ratio & 0xffffffffull;
    // The zero divisor packed for frequency 0 gives 0 instead of a division by zero.
    if (divisor == 0) return 0;
    const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * multiplier / divisor;
    return static_cast<uint64_t>(ns / 1000);
}

uint64_t qpc_time_us() noexcept {
    const uint64_t ticks = qpc_counter();
    return qpc_ticks_to_us(ticks, qpc_ratio());
}

int64_t ticks_per_us_for_frequency(uint64_t frequency) noexcept {
    const int64_t t = static_cast<int64_t>(frequency / 1'000'000);
    return t == 0 ? 1 : t;
}

int64_t monotonic_time_us() noexcept {
    // Computed once; for the nanosecond counter it is 1000, so the result is counter nanoseconds
    // divided by 1000.
    static const int64_t ticks_per_us = ticks_per_us_for_frequency(qpc_frequency);
    return static_cast<int64_t>(qpc_counter()) / ticks_per_us;
}

std::string time_to_utc_text(int64_t seconds) {
    // Years 1970..3000; outside that the calendar conversion is not relied on.
    constexpr int64_t year_3001 = 32535216000;
    if (seconds < 0 || seconds >= year_3001) return {};
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return {};
    // 20 bytes fit the 19 characters of the format and the NUL.
    char buf[20];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
    return buf;
}

int64_t parse_time_text(const std::string& text) {
    static const std::regex pattern(R"((\d{4})-(\d{2})-(\d{2})(?: (\d{2}):(\d{2}):(\d{2}))?)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) {
        fprintf(stderr, "Invalid time string format.\n");
        return 0;
    }
    // The time groups are optional; unmatched ones count as 0, so a date alone means midnight
    // local time.
    auto group = [&](size_t i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    tm t{};
    t.tm_year = group(1) - 1900;
    t.tm_mon = group(2) - 1;
    t.tm_mday = group(3);
    t.tm_hour = group(4);
    t.tm_min = group(5);
    t.tm_sec = group(6);
    // -1 lets mktime decide whether daylight saving applies to that local time.
    t.tm_isdst = -1;
    const time_t r = mktime(&t);
    if (r == static_cast<time_t>(-1)) {
        fprintf(stderr, "Error converting time to gmtime.\n");
        return 0;
    }
    return static_cast<int64_t>(r);
}

std::string build_date_text(const char* date) {
    try {
        // \s+ accepts the doubled blank before a one-digit day; an unknown month makes
        // month_number throw, caught below as "Undefined".
        static const std::regex pattern(R"((\w{3})\s+(\d{1,2})\s+(\d{4,}))");
        std::cmatch m;
        if (date == nullptr || !std::regex_match(date, m, pattern)) return "Undefined";
        const int month = month_number(m[1].str());
        const int day = std::stoi(m[2].str());
        const int year = std::stoi(m[3].str());
        char buf[32];
        snprintf(buf, sizeof buf, "%04d%02d%02d", year, month, day);
        return buf;
    } catch (const std::exception&) {
        return "Undefined";
    }
}

std::string make_version_text() {
    char buf[64];
    // The minor number is padded to two digits, so minor 5 would show as ".05.".
    snprintf(buf, sizeof buf, "%d.%02d.%s", version_major, version_minor, version_build_date);
    return buf;
}

std::string version_text() {
    // Built once; each call returns a copy.
    static const std::string text = make_version_text();
    return text;
}

std::string month_short_name(int32_t index) {
    // The unsigned cast turns negatives into huge values, so one comparison rejects both -1 and
    // 12.
    if (static_cast<uint32_t>(index) >= 12u) throw std::out_of_range("No month with index: " + std::to_string(index));
    return month_names[index];
}

int32_t month_number(const std::string& text) {
    // Built once from month_names with values 1..12; at() throws std::out_of_range for any other
    // text, "jan" included.
    static const std::map<std::string, int32_t> numbers = [] {
        std::map<std::string, int32_t> m;
        for (int32_t i = 0; i < 12; ++i) m.emplace(month_names[i], i + 1);
        return m;
    }();
    return numbers.at(text);
}

// Lets the same exception through; "Jan" gives 0.
int32_t month_index(const std::string& text) { return month_number(text) - 1; }

}  // namespace shared
