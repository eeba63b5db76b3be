// The timing record of one audio block and exact tick lengths. Devices fill
// the records; the resampler's drift estimator and the receive path read them.
// Plain values: any thread; nothing here allocates or locks.
#pragma once

#include <cstdint>

// Where the device's clock and the host's clock stood for one side of a
// block. A record whose fields are all zero is empty (no timing known);
// `host_den` 0 marks it.
struct block_time_t {
    uint64_t position = 0;      // the device's sample position, in frames
    uint32_t position_num = 0;  // one position tick lasts num / den nanoseconds
    uint32_t position_den = 0;
    uint64_t host_time = 0;     // the host clock at that position
    uint32_t host_num = 0;      // one host tick lasts num / den nanoseconds
    uint32_t host_den = 0;
};

// A duration of one tick as the fraction num / den nanoseconds.
struct ad_fraction_t {
    uint32_t num = 0;
    uint32_t den = 0;
    bool operator==(const ad_fraction_t&) const = default;
};

// The length of one tick of an integer rate `rate` (ticks per second) in
// nanoseconds, kept exact for the common rates: 48000 gives 1000000 / 48,
// 44100 gives 10000000 / 441, 22050 gives 1000000000 / 22050. A rate of 0
// gives {0, 0}.
ad_fraction_t ad_duration_fraction(uint32_t rate) noexcept;

// The length of one tick of a counter of frequency `freq` in nanoseconds:
// 10000000 gives 100 / 1, 1000000 gives 1000 / 1. Above 2^32 Hz the
// fraction is exact when it fits 32-bit terms and the closest that does
// otherwise. A frequency of 0, or one above about 4.29e18 Hz (a tick shorter
// than any 32-bit fraction), gives {0, 0}.
ad_fraction_t ad_counter_fraction(uint64_t freq) noexcept;
