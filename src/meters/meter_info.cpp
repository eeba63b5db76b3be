/*
 * Keeps per-channel dB meter ballistics for the transmitter and renders them as JSON. `update`
 * reads the clock once, then under the mutex hands each entry's block to `meter_channel_update`.
 * That function turns the block's largest magnitude into dB through `meter_block_level_db` and
 * moves the level, the held peak and the 2-second maximum on by the elapsed microseconds.
 * `to_json` copies the entries under the same mutex and converts them outside it. The format
 * setters only store values; `resize` and `reset` change the entries in place.
 */
#include "meters/meter_info.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/time_utils.h"

namespace mtr {

namespace {

// Chosen so that the floor term cancels: 20*log10(e/floor) - 72 equals 20*log10(e).
constexpr float floor_amplitude = 0.00025118864315095795f;  // 10^(-72/20)
constexpr float fall_db_per_second = 11.8f;
constexpr uint64_t hold_us = 800000;
constexpr uint64_t maximum_window_us = 2000000;

uint64_t wall_clock_us() {
    return static_cast<uint64_t>(shared::unix_time_us());
}

}  // namespace

float meter_block_level_db(float e) noexcept {
    // The negated test also sends NaN to the floor; e = 0.0001 gives -72 dB.
    if (!(e > floor_amplitude)) return meter_floor_db;
    // e = 1.0 gives 0 dB and e = 0.5 about -6.02 dB; any e above about 3.98 is capped at +12.
    const float db = 20.0f * std::log10(e / floor_amplitude) + meter_floor_db;
    return std::min(db, meter_cap_db);
}

void meter_channel_update(meter_channel_info_t& info, const float* samples, int n, uint64_t t,
                          double sample_rate) noexcept {
    // Both start at 0, so block_minimum stays <= 0 and block_maximum >= 0 even for an all-positive
    // block; a null buffer leaves both at 0, a -72 dB block.
    float lo = 0.0f;
    float hi = 0.0f;
    if (samples != nullptr) {
        for (int i = 0; i < n; ++i) {
            lo = std::min(lo, samples[i]);
            hi = std::max(hi, samples[i]);
        }
    }
    info.block_minimum = lo;
    info.block_maximum = hi;
    const float block_db = meter_block_level_db(std::max(std::fabs(lo), std::fabs(hi)));

    // The first update has no previous time, so it counts the block's own length: 512 samples at
    // 48000 Hz give 10666 us.
    uint64_t elapsed = 0;
    if (info.last_update != 0) {
        elapsed = t - info.last_update;
    } else if (sample_rate > 0.0) {
        elapsed = static_cast<uint64_t>(static_cast<double>(n) / sample_rate * 1000000.0);
    }
    // The fall is time-based: 100 ms since the last update lowers the level by 1.18 dB, unless a
    // louder block overrides it.
    const float fallen = info.level - static_cast<float>(elapsed) / 1000000.0f * fall_db_per_second;
    info.level = std::max(block_db, fallen);

    // Equals t after the first update; on the first it is just the block length, so the hold and
    // the window start near 0.
    const uint64_t now = info.last_update + elapsed;
    // Each expired 0.8 s hold lowers the peak by one 11.8 dB step and restarts the hold, so a
    // silent channel's peak drops 11.8 dB per 0.8 s.
    if (now - info.hold_start > hold_us) {
        info.peak -= fall_db_per_second;
        info.hold_start = now;
    }
    if (info.level > info.peak) {
        info.peak = info.level;
        info.hold_start = now;
    }
    // The window restarts either when 2 s have passed or when a higher peak arrives.
    if (now - info.maximum_start > maximum_window_us || info.peak > info.maximum) {
        info.maximum = info.peak;
        info.maximum_start = now;
    }
    // Stored as t rather than now; the next call measures its elapsed time from here.
    info.last_update = t;
}

meter_info_t::meter_info_t() : meter_info_t(clock_fn{}) {}

// An empty clock falls back to the wall clock, so clock_ is never empty.
meter_info_t::meter_info_t(clock_fn clock) : clock_(clock ? std::move(clock) : clock_fn(wall_clock_us)) {}

void meter_info_t::set_num_channels(int count) {
    std::lock_guard lock(mutex_);
    num_channels_ = count;
}

void meter_info_t::set_sample_rate(double rate) {
    std::lock_guard lock(mutex_);
    sample_rate_ = rate;
}

void meter_info_t::resize(int count) {
    std::lock_guard lock(mutex_);
    entries_.resize(static_cast<size_t>(std::max(count, 0)));
}

void meter_info_t::reset(int first, int end) {
    std::lock_guard lock(mutex_);
    const int last = std::min(end, static_cast<int>(entries_.size()));
    for (int i = std::max(first, 0); i < last; ++i) entries_[static_cast<size_t>(i)] = meter_channel_info_t{};
}

void meter_info_t::reset() {
    std::lock_guard lock(mutex_);
    std::fill(entries_.begin(), entries_.end(), meter_channel_info_t{});
}

void meter_info_t::update(const float* const* channels, int count, int first, int n) {
    if (n <= 0 || count <= 0) return;
    // Read before the mutex is taken, so the clock call adds nothing to the locked section; every
    // entry of this block shares the one time.
    const uint64_t t = clock_();
    std::lock_guard lock(mutex_);
    const int last = std::min(static_cast<int>(entries_.size()), first + count);
    for (int i = std::max(first, 0); i < last; ++i) {
        auto& e = entries_[static_cast<size_t>(i)];
        // channels is indexed by entry index, not from first: with first = 2, entry 3 reads
        // channels[3].
        meter_channel_update(e, channels != nullptr ? channels[i] : nullptr, n, t, sample_rate_);
        // These running extremes span every update since construction; neither reset touches them.
        running_maximum_ = std::max(running_maximum_, e.block_maximum);
        running_minimum_ = std::min(running_minimum_, e.block_minimum);
    }
}

nlohmann::json meter_info_t::to_json(bool in_db) const {
    // One scratch copy per calling thread, kept between calls, so the GUI
    // thread allocates it once and holds the mutex only for the copy.
    thread_local std::vector<meter_channel_info_t> scratch;
    int channels = 0;
    {
        std::lock_guard lock(mutex_);
        scratch.assign(entries_.begin(), entries_.end());
        channels = num_channels_;
    }
    // Only the first num_channels_ entries are reported: 8 entries with 2 channels give 2-element
    // arrays.
    const size_t k = std::min(scratch.size(), static_cast<size_t>(std::max(channels, 0)));
    scratch.resize(k);
    auto peaks = nlohmann::json::array();
    auto values = nlohmann::json::array();
    for (auto& e : scratch) {
        double peak = e.peak;
        double level = e.level;
        if (!in_db) {
            // Back to linear amplitude: 0 dB gives 1.0, and the -72 dB floor gives about 0.000251.
            peak = std::pow(10.0, peak / 20.0);
            level = std::pow(10.0, level / 20.0);
        }
        peaks.push_back(peak);
        values.push_back(level);
    }
    return {{"meter_info", {{"peaks", std::move(peaks)}, {"values", std::move(values)}}}};
}

std::vector<meter_channel_info_t> meter_info_t::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

float meter_info_t::running_maximum() const {
    std::lock_guard lock(mutex_);
    return running_maximum_;
}

float meter_info_t::running_minimum() const {
    std::lock_guard lock(mutex_);
    return running_minimum_;
}

}  // namespace mtr
