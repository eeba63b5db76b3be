// The transmitter's meter record: per channel a level and a held peak in dB
// with time-based ballistics, and the JSON form the page reads.
//
// Ballistics, per channel and update:
//   - the level rises at once to the block level and otherwise falls by
//     11.8 dB per second of wall-clock time since the previous update;
//   - the peak follows the level upwards, holds for 0.8 s, then steps down by
//     11.8 dB every further 0.8 s until the level reaches it again;
//   - the maximum is the highest peak within the current 2-second window.
// Levels are in dB between -72 (silence floor) and +12 (cap).
//
// Threads: every operation takes the record's own mutex, so the transmitter's
// audio thread (`update`), its GUI thread (`to_json`) and whoever changes the
// format (`set_num_channels`, `set_sample_rate`, `resize`) may call at once.
// `to_json` holds the mutex only while it copies the entries. Nothing here
// fails; out-of-range indices and counts are clipped.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mtr {

inline constexpr float meter_floor_db = -72.0f;
inline constexpr float meter_cap_db = 12.0f;

struct meter_channel_info_t {
    float peak = meter_floor_db;      // held peak, dB
    float maximum = meter_floor_db;   // highest peak in the current 2 s window, dB
    float block_maximum = 0.0f;       // largest sample of the last block, >= 0
    float block_minimum = 0.0f;       // smallest sample of the last block, <= 0
    float level = meter_floor_db;     // falling level, dB
    uint64_t hold_start = 0;          // us, start of the current peak hold
    uint64_t maximum_start = 0;       // us, start of the current 2 s window
    uint64_t last_update = 0;         // us since 1970; 0 = never updated
};

class meter_info_t {
public:
    // Microseconds since 1970; the wall clock unless a test injects its own.
    using clock_fn = std::function<uint64_t()>;

    meter_info_t();
    explicit meter_info_t(clock_fn clock);

    void set_num_channels(int count);
    void set_sample_rate(double rate);
    // New entries take the initial values; existing ones keep theirs.
    void resize(int count);
    // Puts entries [first, min(end, entries)) back to their initial values.
    void reset(int first, int end);
    void reset();

    // Meters one block of `n` samples per channel into entries
    // [first, min(entries, first + count)); entry i reads channels[i]
    // (indexed by the entry index). `channels` may be null: the entries then
    // see a block without samples. Audio thread; no allocation.
    void update(const float* const* channels, int count, int first, int n);

    // {"meter_info": {"peaks": [...], "values": [...]}} for the first
    // min(entries, channel count) entries; linear amplitudes unless `in_db`.
    nlohmann::json to_json(bool in_db) const;

    // Test and view access: a copy of the entries under the mutex.
    std::vector<meter_channel_info_t> entries() const;
    float running_maximum() const;
    float running_minimum() const;

private:
    mutable std::mutex mutex_;
    std::vector<meter_channel_info_t> entries_;
    double sample_rate_ = 44100.0;
    int num_channels_ = 0;
    float running_maximum_ = 0.0f;
    float running_minimum_ = 0.0f;
    clock_fn clock_;
};

// One channel's update: exposed for tests of the ballistics.
void meter_channel_update(meter_channel_info_t& info, const float* samples, int n, uint64_t now_us,
                          double sample_rate) noexcept;

// 20*log10(e) with the -72 dB floor and the +12 dB cap.
float meter_block_level_db(float abs_peak) noexcept;

}  // namespace mtr
