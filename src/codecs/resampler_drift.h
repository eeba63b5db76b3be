// Clock-drift estimator of the device-to-device resampler.
//
// Two audio devices that run on their own crystals drift apart slowly. Every
// audio block says where the device's clock stands (`position`) and where the
// host's counter stands (`host_time`); comparing how far each device clock
// advanced against the counter, over at least 90 s on both sides, gives the
// ratio of the two devices' true speeds (src speed / dst speed). A resampler
// converts at its nominal rate ratio times that ratio.
//
// Threads: the src tracker is fed by the producer's audio thread, the dst
// tracker by the consumer's; each tracker has its own mutex, held only for a
// few loads and stores. The conclusion runs on the consumer's thread and
// takes both mutexes, src first. `concluded` and `ratio` belong to the
// consumer thread (and to whoever holds the owning resampler exclusively).
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/block_time.h"

namespace shared {

// Counter time both sides must have seen before a conclusion: 90 s in ns.
inline constexpr uint64_t drift_min_counter_span_ns = 90'000'000'000ull;
// The widest speed ratio the estimator believes; beyond it (either way) the
// measurement is taken for a fault and started afresh.
inline constexpr double drift_max_ratio = 1.00002;

// One side's readings.
class drift_tracker_t {
public:
    // Audio thread of the side. The first reading is kept while its
    // `host_den` is not 0 (an empty record is replaced by the next one);
    // later readings replace the last ticks and count one more.
    void add(const block_time_t& time) noexcept;
    // Any thread: forget every reading.
    void reset() noexcept;

    // Readings after the first, for owners and tests. Takes the mutex.
    int64_t count() noexcept;

private:
    friend bool resampler_time_drift_conclude_ratio(struct resampler_time_drift_t& drift) noexcept;
    void reset_locked() noexcept;
    // Nanoseconds the device clock and the counter advanced since the first
    // reading; a span that went backwards counts as 0. Mutex held.
    uint64_t device_span_ns() const noexcept;
    uint64_t counter_span_ns() const noexcept;

    std::mutex m_mutex;
    block_time_t m_first{};
    int64_t m_last_position = 0;
    int64_t m_last_host_time = 0;
    int64_t m_count = 0;
};

struct resampler_time_drift_t {
    drift_tracker_t src;  // fed by pushes
    drift_tracker_t dst;  // fed by pulls
    double ratio = 1.0;   // src speed / dst speed, once concluded
    bool concluded = false;

    // Both trackers forgotten, no conclusion, ratio 1.0.
    void reset() noexcept;
};

// Consumer thread. False while no conclusion can be drawn: one already
// stands, a side has no reading after its first, or a side has seen less
// than 90 s of counter time. True when a conclusion was drawn: `ratio` holds
// it and `concluded` is set; or the ratio was suspicious (not finite, or
// beyond 1.00002 either way), which is logged, leaves `ratio` at 1.0,
// `concluded` clear and both trackers empty for a fresh measurement.
bool resampler_time_drift_conclude_ratio(resampler_time_drift_t& drift) noexcept;

}  // namespace shared
