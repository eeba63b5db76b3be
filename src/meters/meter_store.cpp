/*
 * Implements the double-buffered store of linear amplitudes. `update` measures each channel's
 * block peak with `block_peak` and applies level decay and peak hold to the working pairs under
 * the working lock. It then copies them to the published array only if `try_lock` on the published
 * lock succeeds at once. `resize` and `reset` take the working lock and then the published lock,
 * the order `update` uses, and they size the writer's scratch vectors so `update` does not
 * allocate. The sample rate and hold length are atomics that `update` reads without a lock.
 */
#include "meters/meter_store.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "foundation/samples.h"

namespace {

// The largest absolute sample, as shared::peak_abs (a NaN sample is passed
// over), eight samples at a time where the processor has vector registers.
float block_peak(const float* x, int32_t n) noexcept {
    // h rises from below and l falls from above; only the larger magnitude of the two is returned.
    float h = -shared::peak_abs_start;
    float l = shared::peak_abs_start;
    int32_t i = 0;
#if defined(__SSE2__)
    if (n >= 8) {
        // max_ps(v, acc) is (v > acc ? v : acc), min_ps likewise: the
        // comparisons of the scalar loop below. Four chains each way, so
        // that the comparisons' latency does not bound the loop.
        __m128 hi0 = _mm_set1_ps(h), hi1 = hi0, hi2 = hi0, hi3 = hi0;
        __m128 lo0 = _mm_set1_ps(l), lo1 = lo0, lo2 = lo0, lo3 = lo0;
        // Sixteen samples per round, four per register; the eight-sample loop and the scalar tail
        // take the rest. For n = 45 that is two rounds, one eight-sample pass and five scalar
        // samples.
        for (; i + 16 <= n; i += 16) {
            const __m128 a = _mm_loadu_ps(x + i);
            const __m128 b = _mm_loadu_ps(x + i + 4);
            const __m128 c = _mm_loadu_ps(x + i + 8);
            const __m128 d = _mm_loadu_ps(x + i + 12);
            hi0 = _mm_max_ps(a, hi0);
            hi1 = _mm_max_ps(b, hi1);
            hi2 = _mm_max_ps(c, hi2);
            hi3 = _mm_max_ps(d, hi3);
            lo0 = _mm_min_ps(a, lo0);
            lo1 = _mm_min_ps(b, lo1);
            lo2 = _mm_min_ps(c, lo2);
            lo3 = _mm_min_ps(d, lo3);
        }
        for (; i + 8 <= n; i += 8) {
            const __m128 a = _mm_loadu_ps(x + i);
            const __m128 b = _mm_loadu_ps(x + i + 4);
            hi0 = _mm_max_ps(a, hi0);
            hi1 = _mm_max_ps(b, hi1);
            lo0 = _mm_min_ps(a, lo0);
            lo1 = _mm_min_ps(b, lo1);
        }
        // The chains folded in registers (no accumulator holds a NaN: a NaN
        // sample left it as it was), then the four lanes.
        __m128 hi = _mm_max_ps(_mm_max_ps(hi0, hi1), _mm_max_ps(hi2, hi3));
        __m128 lo = _mm_min_ps(_mm_min_ps(lo0, lo1), _mm_min_ps(lo2, lo3));
        // movehl brings lanes 2 and 3 down to lanes 0 and 1, then lane 1 is folded into lane 0,
        // which cvtss reads.
        hi = _mm_max_ps(hi, _mm_movehl_ps(hi, hi));
        lo = _mm_min_ps(lo, _mm_movehl_ps(lo, lo));
        hi = _mm_max_ss(hi, _mm_shuffle_ps(hi, hi, 1));
        lo = _mm_min_ss(lo, _mm_shuffle_ps(lo, lo, 1));
        h = _mm_cvtss_f32(hi);
        l = _mm_cvtss_f32(lo);
    }
#endif
    for (; i < n; ++i) {
        // A NaN compares false both ways, so it leaves h and l as they were.
        h = x[i] > h ? x[i] : h;
        l = x[i] < l ? x[i] : l;
    }
    // Checked after the loops, which do nothing for n <= 0.
    if (n <= 0) return shared::peak_abs_start;
    // Samples {0.2, -0.7} give h = 0.2 and l = -0.7, and the result is 0.7.
    return std::fabs(l) > std::fabs(h) ? std::fabs(l) : std::fabs(h);
}

}  // namespace

meter_store_t::meter_store_t(float sample_rate, int32_t channels) {
    set_sample_rate(sample_rate);
    resize(channels);
}

void meter_store_t::set_sample_rate(float rate) {
    state_.sample_rate.store(rate, std::memory_order_relaxed);
    // 0.8 s counted in samples: 48000 Hz gives 38400. A rate of zero or less gives 0, and then
    // each block's peak replaces the held peak.
    const float hold = 0.8f * rate;
    state_.hold_length.store(hold > 0.0f ? static_cast<uint64_t>(hold) : 0, std::memory_order_relaxed);
}

void meter_store_t::resize(int32_t channels) {
    const size_t n = static_cast<size_t>(std::max(channels, 0));
    // Working lock before published lock, as in update, so the two lock orders never cross.
    std::unique_lock<std::shared_mutex> w(working_lock_);
    std::unique_lock<std::shared_mutex> p(published_lock_);
    working_.resize(n);
    published_.resize(n);
    // Sized here so that the writer never allocates.
    state_.block_peaks.resize(n, 0.0f);
    state_.peak_stamps.resize(n, 0);
}

void meter_store_t::reset() {
    std::unique_lock<std::shared_mutex> w(working_lock_);
    std::fill(working_.begin(), working_.end(), pair_t{});
    {
        std::unique_lock<std::shared_mutex> p(published_lock_);
        std::fill(published_.begin(), published_.end(), pair_t{});
    }
    std::fill(state_.block_peaks.begin(), state_.block_peaks.end(), 0.0f);
    std::fill(state_.peak_stamps.begin(), state_.peak_stamps.end(), 0);
    // With the counters at zero, the next update treats its block as the first and takes the decay
    // from that block's own length.
    state_.sample_counter = 0;
    state_.last_block_length = 0;
}

void meter_store_t::update(const float* const* channels, int32_t count, int32_t frames) {
    if (frames <= 0) return;
    std::unique_lock<std::shared_mutex> w(working_lock_);
    // Channels beyond the last resize are not metered; channels[i] is read only for i < n.
    const int32_t n = std::min<int32_t>(std::max(count, 0), static_cast<int32_t>(working_.size()));
    for (int32_t i = 0; i < n; ++i) state_.block_peaks[i] = block_peak(channels[i], frames);

    // The decay covers the time since the previous update, which is the previous block's length;
    // the first block uses its own.
    if (state_.last_block_length == 0) state_.last_block_length = frames;
    const float rate = state_.sample_rate.load(std::memory_order_relaxed);
    // 512 frames at 48000 Hz: 11.8*512/48000 = 0.126 dB, a factor of about 0.9856. With no rate
    // the factor is 0 and the level equals the block peak.
    const float decay =
        rate > 0.0f ? std::pow(10.0f, -11.8f * static_cast<float>(state_.last_block_length) / rate / 20.0f) : 0.0f;
    const uint64_t hold = state_.hold_length.load(std::memory_order_relaxed);

    for (int32_t i = 0; i < n; ++i) {
        pair_t& pr = working_[i];
        const float bp = state_.block_peaks[i];
        pr.level *= decay;
        if (bp > pr.level) pr.level = bp;
        // The peak is replaced when a louder block comes or when hold samples have passed since it
        // was set; in the second case it may drop at once.
        if (bp > pr.peak || state_.sample_counter - state_.peak_stamps[i] >= hold) {
            pr.peak = bp;
            state_.peak_stamps[i] = state_.sample_counter;
        }
    }
    state_.sample_counter += static_cast<uint64_t>(frames);
    state_.last_block_length = frames;

    // If a reader holds the shared lock, this block's copy is skipped and the next successful
    // update publishes the newer state. Only the first n pairs are copied.
    if (published_lock_.try_lock()) {
        std::copy(working_.begin(), working_.begin() + n, published_.begin());
        published_lock_.unlock();
    }
}
