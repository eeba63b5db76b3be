// Wall-clock and monotonic time, time and date texts, the version text.
//
// Threads: every function may be called from any thread, audio threads
// included. The clock readers allocate nothing and make one system query.
// Failures: `parse_time_text` returns 0, `build_date_text` "Undefined";
// `month_short_name`, `month_number` and `month_index` throw
// std::out_of_range, which callers catch.
#pragma once

#include <cstdint>
#include <string>

namespace shared {

// A point or span of time; `nsec` is 0..999,999,999 for times after 1970.
struct time_pair_t {
    int64_t sec = 0;
    int64_t nsec = 0;
};

// Microseconds since 1970-01-01 00:00 UTC (CLOCK_REALTIME).
int64_t unix_time_us() noexcept;
double unix_time_seconds() noexcept;
time_pair_t unix_timespec() noexcept;
double timespec_to_seconds(const time_pair_t& t) noexcept;
// a - b, borrowing a second when a.nsec < b.nsec.
time_pair_t timespec_diff(const time_pair_t& a, const time_pair_t& b) noexcept;
// Both parts truncated toward zero: -1.5 gives sec -1, nsec -500,000,000.
void seconds_to_timespec(double s, int64_t& sec, int64_t& nsec) noexcept;
double sec_nsec_to_seconds(int64_t sec, int64_t nsec) noexcept;
double count_to_seconds(int64_t count, double rate) noexcept;

// The performance counter is CLOCK_MONOTONIC in nanoseconds: frequency 1e9.
inline constexpr uint64_t qpc_frequency = 1'000'000'000ull;
uint64_t qpc_counter() noexcept;
// Upper 32 bits: divisor; lower 32 bits: multiplier; ns = ticks * mul / div.
uint64_t qpc_ratio() noexcept;
uint64_t qpc_ratio_for_frequency(uint64_t frequency) noexcept;
// Counter microseconds; the product is computed in 128 bits, so it never
// wraps however long the machine has been up.
uint64_t qpc_time_us() noexcept;
uint64_t qpc_ticks_to_us(uint64_t ticks, uint64_t ratio) noexcept;
int64_t monotonic_time_us() noexcept;
// Counter ticks per microsecond for a frequency; 1 below 1 MHz.
int64_t ticks_per_us_for_frequency(uint64_t frequency) noexcept;

// "%Y-%m-%d %H:%M:%S" in UTC; empty outside years 1970..3000.
std::string time_to_utc_text(int64_t seconds_since_1970);
// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" as local time; 0 (and a line on
// stderr) when the text does not match or cannot be converted.
int64_t parse_time_text(const std::string& text);
// A compiler date ("Jul  3 2025") as "20250703"; "Undefined" on failure.
std::string build_date_text(const char* date);

std::string make_version_text();
std::string version_text();

// "Jan".."Dec" for 0..11; throws std::out_of_range "No month with index: N".
std::string month_short_name(int32_t index);
// 1..12 for the exact texts "Jan".."Dec"; throws std::out_of_range.
int32_t month_number(const std::string& text);
int32_t month_index(const std::string& text);

}  // namespace shared
