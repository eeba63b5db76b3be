/*
 * Estimates how fast one device clock runs against the other: each tracker keeps its first reading
 * and only the latest position and host time, and the conclusion compares each side's device
 * advance with its counter advance, src over dst. Each tracker locks its own mutex per call, and
 * the conclusion locks both while it reads the spans.
 */
#include "codecs/resampler_drift.h"

#include <cmath>

#include "foundation/logger.h"

namespace shared {

namespace {

using u128 = unsigned __int128;

// ticks × num / den in nanoseconds. A record without a tick length (den 0)
// measures nothing.
uint64_t span_ns(int64_t first, int64_t last, uint32_t num, uint32_t den) noexcept {
    // Zero when the record has no tick length or the ticks did not move forward.
    if (den == 0 || last <= first) return 0;
    // Subtracting as uint64_t and multiplying in 128 bits keeps a wide tick difference times num
    // from overflowing before the division.
    const u128 ticks = static_cast<u128>(static_cast<uint64_t>(last) - static_cast<uint64_t>(first));
    return static_cast<uint64_t>(ticks * num / den);
}

// num / den as a double, rounded once: the whole part and the remainder are
// converted apart, so a ratio such as exactly 1.00002 compares equal to the
// bound instead of landing an ulp beside it.
double quotient(u128 num, u128 den) noexcept {
    if (den == 0) return num == 0 ? NAN : INFINITY;
    const u128 whole = num / den;
    const u128 rest = num % den;
    return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(den);
}

}  // namespace

void drift_tracker_t::add(const block_time_t& time) noexcept {
    std::lock_guard lock(m_mutex);
    // A first record whose host_den is 0 counts as no first reading, so the next reading takes its
    // place and nothing is counted.
    if (m_first.host_den == 0) {
        m_first = time;
        return;
    }
    m_last_position = static_cast<int64_t>(time.position);
    m_last_host_time = static_cast<int64_t>(time.host_time);
    ++m_count;
}

void drift_tracker_t::reset() noexcept {
    std::lock_guard lock(m_mutex);
    reset_locked();
}

int64_t drift_tracker_t::count() noexcept {
    std::lock_guard lock(m_mutex);
    return m_count;
}

void drift_tracker_t::reset_locked() noexcept {
    m_first = block_time_t{};
    m_last_position = 0;
    m_last_host_time = 0;
    m_count = 0;
}

uint64_t drift_tracker_t::device_span_ns() const noexcept {
    return span_ns(static_cast<int64_t>(m_first.position), m_last_position, m_first.position_num,
                   m_first.position_den);
}

uint64_t drift_tracker_t::counter_span_ns() const noexcept {
    return span_ns(static_cast<int64_t>(m_first.host_time), m_last_host_time, m_first.host_num, m_first.host_den);
}

void resampler_time_drift_t::reset() noexcept {
    src.reset();
    dst.reset();
    concluded = false;
    ratio = 1.0;
}

bool resampler_time_drift_conclude_ratio(resampler_time_drift_t& drift) noexcept {
    if (drift.concluded) return false;
    std::scoped_lock lock(drift.src.m_mutex, drift.dst.m_mutex);
    if (drift.src.m_count == 0 || drift.dst.m_count == 0) return false;

    const uint64_t src_device = drift.src.device_span_ns();
    const uint64_t src_counter = drift.src.counter_span_ns();
    const uint64_t dst_device = drift.dst.device_span_ns();
    const uint64_t dst_counter = drift.dst.counter_span_ns();
    if (src_counter < drift_min_counter_span_ns || dst_counter < drift_min_counter_span_ns) return false;

    // Cross-multiplied in 128 bits as (src_device / src_counter) / (dst_device / dst_counter);
    // e.g. 90.0018 s of src device over 90 s of counter, against 90 s over 90 s, gives exactly
    // 1.00002, which passes. A dst_device of 0 gives infinity or NaN, which the next test rejects.
    const double ratio = quotient(static_cast<u128>(src_device) * dst_counter, static_cast<u128>(src_counter) * dst_device);
    // The reciprocal bounds a slow src the same way, and a ratio of 0 fails it because 1 / 0 is
    // infinite.
    if (!std::isfinite(ratio) || ratio > drift_max_ratio || 1.0 / ratio > drift_max_ratio) {
        lgr_message(lgr_area_audio,
                    "resampler_time_drift_conclude_ratio - device drift ratio is suspicious: %f, we will assume "
                    "it's 1.0 and reset the estimator",
                    ratio);
        drift.ratio = 1.0;
        drift.concluded = false;
        // The unlocked variants, because this thread already holds both mutexes.
        drift.src.reset_locked();
        drift.dst.reset_locked();
    } else {
        drift.ratio = ratio;
        drift.concluded = true;
    }
    return true;
}

}  // namespace shared
