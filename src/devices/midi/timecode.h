// Timecodes (hours, minutes, seconds, frames) and frame rates, and their
// conversions between seconds, text and JSON.
//
// Threads: every function is pure (no state, no locks) and may be called
// from any thread, the time-code generator's included.
// Failures: the parsers return an empty optional; `frame_rate_from_json`
// lets the JSON library's type error through when "b" is not a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct timecode_t {
    uint8_t hours = 0;
    uint8_t minutes = 0;
    uint8_t seconds = 0;
    uint8_t spare = 0;  // always zero
    // Milliseconds when the separator is '.'.
    uint16_t frames = 0;
    // ':' normally, ';' when a parsed text carried it (drop-frame notation),
    // '.' for millisecond timecodes (rate 1000).
    char separator = ':';

    // Hours, minutes, seconds, frames and separator all equal.
    friend bool operator==(const timecode_t& a, const timecode_t& b) noexcept {
        return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds && a.frames == b.frames &&
               a.separator == b.separator;
    }
    friend bool operator!=(const timecode_t& a, const timecode_t& b) noexcept { return !(a == b); }
};

struct frame_rate_t {
    // The nominal whole rate (24, 25, 30, ...); must be above 0 for the
    // conversions that divide by it.
    double rate = 0.0;
    // Drop-frame counting.
    bool drop = false;
    // The real rate is rate / 1.001 and times scale by 1.001.
    bool ntsc = false;

    friend bool operator==(const frame_rate_t& a, const frame_rate_t& b) noexcept {
        return a.rate == b.rate && a.drop == b.drop && a.ntsc == b.ntsc;
    }
};

// The first "h:m:s" with an optional ":f", ";f" or ".f" anywhere in the text
// ("TC 01:02:03:04 end" gives 01:02:03:04); no range check. Empty when no
// part of the text matches.
std::optional<timecode_t> timecode_from_string(const std::string& text);
// "HH:MM:SS:FF" (or ';'), "HH:MM:SS.mmm" for the '.' separator.
std::string timecode_to_string(const timecode_t& tc);
// Seconds of stream time to a timecode; the day wraps at 24 hours, frames
// are rounded (so the last half frame of a second shows the frame number
// equal to the rate). Negative or non-finite seconds count as 0.
timecode_t timecode_from_seconds(double seconds, const frame_rate_t& fr);
// The drop flag plays no part.
double timecode_to_seconds(const timecode_t& tc, const frame_rate_t& fr);
// seconds + frames / rate, or 0 when that is negative.
double add_frames_to_seconds(double seconds, int32_t frames, const frame_rate_t& fr);
// "MM:SS", or "HH:MM:SS" when there are hours or `force_hours` is set.
// Negative seconds count as 0; a day or more shows the full hour count.
std::string clock_text_from_seconds(int32_t seconds, bool force_hours);
// {"b": rate, "d": drop, "p": ntsc}; empty unless an object with "b".
std::optional<frame_rate_t> frame_rate_from_json(const nlohmann::json& j);
// A stream's rational rate rounded to a whole rate. Without the drop flag
// a rate is marked NTSC when num/den is that whole rate × 1000/1001 (within
// 1e-4 of it, relative); exact rates (25/1, 24/1, 30/1) are not. With the
// drop flag it is never NTSC. num or den 0 gives {1, no drop, not NTSC}.
frame_rate_t frame_rate_from_rational(int64_t num, int64_t den, bool drop);
// Three significant digits ("30", "59.9", "25"), then " drop" when set.
std::string frame_rate_to_string(const frame_rate_t& fr);
// A rate text as `frame_rate_to_string` writes it: a positive number
// ("25", "29.97", "59.9", "1e+03"), optionally followed by " drop". A whole
// number is that rate; a fraction within 0.1 % of a whole rate divided by
// 1.001 is that whole rate, NTSC. Empty for anything else (other fractions,
// zero, signs, other words).
std::optional<frame_rate_t> frame_rate_from_string(const std::string& text);
