/*
 * Converts between timecodes, seconds of stream time, text and JSON frame-rate records with free
 * functions that keep no state. Seconds become a timecode through the unnamed-namespace helper,
 * which splits a day-wrapped second count into fields. Drop-frame rates first shift the seconds by
 * the frame numbers skipped so far, then reuse the same helper. NTSC rates divide stream seconds
 * by 1.001 on the way in and multiply by 1.001 on the way out, so the two directions match for
 * non-drop rates apart from rounding. The text parsers report failure with an empty optional.
 */
#include "devices/midi/timecode.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

#include <nlohmann/json.hpp>

namespace {

// Built once on first use as a function-local static. Hours, minutes and seconds take one or two
// digits, and the optional frame part takes one to three so that millisecond timecodes fit. Groups
// 5 and 6 hold that part's separator and digits.
const std::regex& timecode_pattern() {
    static const std::regex pattern(R"((\d{1,2})\:(\d{1,2})\:(\d{1,2})((\:|\;|\.)(\d{1,3}))?)",
                                    std::regex::ECMAScript | std::regex::optimize);
    return pattern;
}

// Splits non-negative seconds into fields by truncation, then rounds only the fraction to frames.
// At 25 fps, 3725.5 s gives 01:02:05:13, since 0.5 × 25 = 12.5 rounds away from zero. NTSC rates
// are first divided by 1.001 to get timecode seconds.
timecode_t timecode_without_drop(double x, const frame_rate_t& fr) {
    double y = fr.ntsc ? x / 1.001 : x;
    y = std::fmod(y, 86400.0);
    const double hours = std::trunc(y / 3600.0);
    y -= hours * 3600.0;
    const double minutes = std::trunc(y / 60.0);
    y -= minutes * 60.0;
    const double seconds = std::trunc(y);
    const long frames = std::lround((y - seconds) * fr.rate);
    timecode_t tc;
    tc.hours = static_cast<uint8_t>(hours);
    tc.minutes = static_cast<uint8_t>(minutes);
    tc.seconds = static_cast<uint8_t>(seconds);
    tc.frames = static_cast<uint16_t>(frames < 0 ? 0 : frames);
    // Rate 1000 means the frame field holds milliseconds, which the '.' separator tells the text
    // form.
    tc.separator = fr.rate == 1000.0 ? '.' : ':';
    return tc;
}

}  // namespace

std::optional<timecode_t> timecode_from_string(const std::string& text) {
    std::smatch m;
    // regex_search, not regex_match, so surrounding text is ignored; at most three digits per
    // group keep stoi within range.
    if (!std::regex_search(text, m, timecode_pattern())) return std::nullopt;
    timecode_t tc;
    tc.hours = static_cast<uint8_t>(std::stoi(m[1].str()));
    tc.minutes = static_cast<uint8_t>(std::stoi(m[2].str()));
    tc.seconds = static_cast<uint8_t>(std::stoi(m[3].str()));
    tc.frames = m[6].matched ? static_cast<uint16_t>(std::stoi(m[6].str())) : 0;
    tc.separator = m[5].matched ? m[5].str()[0] : ':';
    return tc;
}

std::string timecode_to_string(const timecode_t& tc) {
    char buf[32];
    const char* fmt = tc.separator == '.' ? "%02d:%02d:%02d%c%03d" : "%02d:%02d:%02d%c%02d";
    snprintf(buf, sizeof buf, fmt, tc.hours, tc.minutes, tc.seconds, tc.separator, tc.frames);
    return buf;
}

timecode_t timecode_from_seconds(double seconds, const frame_rate_t& fr) {
    // Before 0 there is no timecode: the generator clamps, and a negative
    // hour count would not fit the record.
    const double x = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
    if (!fr.drop) return timecode_without_drop(x, fr);

    // Drop-frame counting skips frame numbers at the start of every minute
    // but each tenth: 2 at 30 fps, and in proportion (4 at 60 fps).
    const int32_t dropped = static_cast<int32_t>(std::lround(fr.rate / 15.0));
    // m counts whole minutes, and every minute but each tenth (m/10 of them) has dropped its frame
    // numbers. At 30 drop and 125 s: m = 2, skipped = 2 × (2 − 0) = 4.
    const int64_t m = static_cast<int64_t>(std::trunc(x / 60.0));
    const int64_t skipped = dropped * (m - m / 10);
    frame_rate_t plain = fr;
    plain.drop = false;
    // Adding the skipped numbers as time makes a plain count show drop-frame labels: 60.0 s at 30
    // drop becomes 60.0667 s, shown as 00:01:00:02.
    timecode_t tc = timecode_without_drop(x + static_cast<double>(skipped) / fr.rate, plain);
    // The skipped count uses the minute of x, so a time just before a minute can land on a label
    // that does not exist. 119.98 s gives m = 1, skipped 2, 120.047 s, frames round(1.4) = 1 at
    // 00:02:00, which is moved to 3.
    if (tc.frames < dropped && tc.seconds == 0 && tc.minutes % 10 != 0) {
        tc.frames = static_cast<uint16_t>(tc.frames + dropped);
    }
    return tc;
}

double timecode_to_seconds(const timecode_t& tc, const frame_rate_t& fr) {
    // Frames are divided by the nominal rate, giving the timecode's own seconds before the NTSC
    // stretch.
    const double s = ((tc.hours * 60.0 + tc.minutes) * 60.0 + tc.seconds) + tc.frames / fr.rate;
    return fr.ntsc ? s * 1.001 : s;
}

double add_frames_to_seconds(double seconds, int32_t frames, const frame_rate_t& fr) {
    // Integer frames divided by a double rate: −5 frames at 25 from 0.1 s gives −0.1, which is
    // clamped to 0.
    const double s = seconds + frames / fr.rate;
    return s < 0.0 ? 0.0 : s;
}

std::string clock_text_from_seconds(int32_t seconds, bool force_hours) {
    const int32_t s = seconds < 0 ? 0 : seconds;
    // 3725 s gives 01:02:05; 125 s without force_hours gives 02:05.
    const int32_t hours = s / 3600;
    const int32_t minutes = (s % 3600) / 60;
    const int32_t secs = s % 60;
    char buf[32];
    if (hours > 0 || force_hours) {
        snprintf(buf, sizeof buf, "%02d:%02d:%02d", hours, minutes, secs);
    } else {
        snprintf(buf, sizeof buf, "%02d:%02d", minutes, secs);
    }
    return buf;
}

std::optional<frame_rate_t> frame_rate_from_json(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("b")) return std::nullopt;
    frame_rate_t fr;
    // get<double> throws when "b" holds no number; a missing "d" or "p" counts as 0, off.
    fr.rate = j["b"].get<double>();
    fr.drop = j.value("d", 0) != 0;
    fr.ntsc = j.value("p", 0) != 0;
    return fr;
}

frame_rate_t frame_rate_from_rational(int64_t num, int64_t den, bool drop) {
    // A zero part would divide by zero or give rate 0, which the other conversions divide by; rate
    // 1 keeps them finite.
    if (num == 0 || den == 0) return frame_rate_t{1.0, false, false};
    const double exact = static_cast<double>(num) / static_cast<double>(den);
    const double rate = std::round(exact);
    if (drop) return frame_rate_t{rate, true, false};
    // NTSC only where the rate is a whole rate × 1000/1001 (30000/1001,
    // 24000/1001, 60000/1001); 25/1, 24/1, 30/1 and other exact rates run
    // at their nominal speed.
    const double ntsc_rate = rate * 1000.0 / 1001.0;
    // 30000/1001 = 29.97003 rounds to 30, whose NTSC rate is 29.97003, so the flag is set. 25/1 is
    // 0.025 away from 24.975, above the 0.0025 limit.
    const bool ntsc = rate > 0.0 && std::fabs(exact - ntsc_rate) <= 1e-4 * ntsc_rate;
    return frame_rate_t{rate, false, ntsc};
}

std::string frame_rate_to_string(const frame_rate_t& fr) {
    double x = fr.rate;
    // The factor is 1/1.001 and the result is kept to three decimals: NTSC 60 gives 59.94, which
    // %.3g prints as 59.9.
    if (fr.ntsc) x = std::round(fr.rate * 0.999000999000999 * 1000.0) / 1000.0;
    char buf[64];
    snprintf(buf, sizeof buf, "%.3g", x);
    std::string text = buf;
    if (fr.drop) text += " drop";
    return text;
}

std::optional<frame_rate_t> frame_rate_from_string(const std::string& text) {
    static const std::string drop_suffix = " drop";
    std::string number = text;
    frame_rate_t fr;
    // The text must be strictly longer than the suffix, so " drop" on its own keeps it in the
    // number part and fails below.
    if (number.size() > drop_suffix.size() &&
        number.compare(number.size() - drop_suffix.size(), drop_suffix.size(), drop_suffix) == 0) {
        fr.drop = true;
        number.resize(number.size() - drop_suffix.size());
    }
    double x = 0.0;
    const char* end = number.data() + number.size();
    // from_chars must consume the whole number part: a leading '+' or spaces stop it early, and
    // negatives fall to the x <= 0 test.
    const auto [stop, error] = std::from_chars(number.data(), end, x);
    if (number.empty() || error != std::errc() || stop != end || !std::isfinite(x) || x <= 0.0)
        return std::nullopt;
    if (x == std::trunc(x)) {
        fr.rate = x;
        return fr;
    }
    // 29.97 × 1.001 = 29.99997 gives whole 30, off by 0.00003 against a limit of 0.03, so the rate
    // is 30 NTSC. 12.5 × 1.001 = 12.5125 rounds to 13, off by 0.49, and is rejected.
    const double whole = std::round(x * 1.001);
    if (whole < 1.0 || std::fabs(x * 1.001 - whole) > whole * 0.001) return std::nullopt;
    fr.rate = whole;
    fr.ntsc = true;
    return fr;
}
