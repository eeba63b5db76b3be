#include "foundation/block_time.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace {

constexpr uint64_t max32 = std::numeric_limits<uint32_t>::max();

using u128 = unsigned __int128;

// |num / den - h / k| scaled by den (exact in 128 bits for the sizes here).
u128 distance(uint64_t num, uint64_t den, u128 h, u128 k) {
    const u128 a = static_cast<u128>(num) * k, b = static_cast<u128>(den) * h;
    return a > b ? a - b : b - a;
}

// num / den in lowest terms when both then fit 32 bits; otherwise the
// closest fraction whose terms fit (the last convergent of the continued
// fraction or the semiconvergent after it); {0, 0} when even that is 0.
ad_fraction_t fraction_within_32_bits(uint64_t num, uint64_t den) noexcept {
    const uint64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (num <= max32 && den <= max32) return {static_cast<uint32_t>(num), static_cast<uint32_t>(den)};
    // Convergents h / k: h(n) = a(n) h(n-1) + h(n-2), the same for k.
    u128 h_prev = 0, h = 1, k_prev = 1, k = 0;
    uint64_t a = num, b = den;
    while (b != 0) {
        const uint64_t q = a / b;
        const u128 h_next = q * h + h_prev, k_next = q * k + k_prev;
        if (h_next > max32 || k_next > max32) {
            // The largest multiple m < q that still fits gives a semiconvergent.
            u128 m = q;
            if (h != 0) m = std::min<u128>(m, (max32 - h_prev) / h);
            if (k != 0) m = std::min<u128>(m, (max32 - k_prev) / k);
            const u128 hs = m * h + h_prev, ks = m * k + k_prev;
            if (m > 0 && ks != 0 && distance(num, den, hs, ks) * k < distance(num, den, h, k) * ks) {
                h = hs;
                k = ks;
            }
            break;
        }
        h_prev = h;
        h = h_next;
        k_prev = k;
        k = k_next;
        const uint64_t r = a % b;
        a = b;
        b = r;
    }
    if (h == 0 || k == 0) return {};
    return {static_cast<uint32_t>(h), static_cast<uint32_t>(k)};
}

}  // namespace

ad_fraction_t ad_duration_fraction(uint32_t rate) noexcept {
    if (rate == 0) return {};
    if (rate % 1000 == 0) return {1000000u, rate / 1000};
    if (rate % 100 == 0) return {10000000u, rate / 100};
    return {1000000000u, rate};
}

ad_fraction_t ad_counter_fraction(uint64_t freq) noexcept {
    if (freq == 0) return {};
    // The usual counters keep the usual fractions (100 / 1 for 10 MHz).
    if (freq % 10000000 == 0 && freq / 10000000 <= max32)
        return {100u, static_cast<uint32_t>(freq / 10000000)};
    if (freq % 1000000 == 0 && freq / 1000000 <= max32) return {1000u, static_cast<uint32_t>(freq / 1000000)};
    if (freq % 1000 == 0 && freq / 1000 <= max32) return {1000000u, static_cast<uint32_t>(freq / 1000)};
    if (freq <= max32) return {1000000000u, static_cast<uint32_t>(freq)};
    // Faster counters: the exact fraction when it fits, else the closest.
    return fraction_within_32_bits(1000000000u, freq);
}
