#include "foundation/block_time.h"

ad_fraction_t ad_duration_fraction(uint32_t rate) noexcept {
    if (rate == 0) return {};
    if (rate % 1000 == 0) return {1000000u, rate / 1000};
    if (rate % 100 == 0) return {10000000u, rate / 100};
    return {1000000000u, rate};
}

ad_fraction_t ad_counter_fraction(uint64_t freq) noexcept {
    if (freq == 0) return {};
    // The divisions keep `den` within 32 bits for every counter up to
    // 4.29e12 Hz; a faster one would not be a counter any system has.
    if (freq % 10000000 == 0) return {100u, static_cast<uint32_t>(freq / 10000000)};
    if (freq % 1000000 == 0) return {1000u, static_cast<uint32_t>(freq / 1000000)};
    if (freq % 1000 != 0) return {1000000000u, static_cast<uint32_t>(freq)};
    return {1000000u, static_cast<uint32_t>(freq / 1000)};
}
