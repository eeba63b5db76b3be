#include "foundation/samples.h"

#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace shared {

void gains_to_db(float* out, const float* in, int32_t count) noexcept {
    for (int32_t i = 0; i < count; ++i) out[i] = 20.0f * std::log10(in[i]);
}

void db_to_gains(float* out, const float* in, int32_t count) noexcept {
    for (int32_t i = 0; i < count; ++i) out[i] = std::pow(10.0f, in[i] / 20.0f);
}

int deinterleave(void* const* out, const void* in, int32_t frames, int16_t channels) noexcept {
    if (frames <= 0 || channels <= 0) return 0;
    const auto* src = static_cast<const uint32_t*>(in);
    for (int16_t c = 0; c < channels; ++c) {
        auto* dst = static_cast<uint32_t*>(out[c]);
        for (int32_t f = 0; f < frames; ++f) dst[f] = src[static_cast<size_t>(f) * channels + c];
    }
    return 0;
}

void interleave(void* out, const void* const* in, int32_t frames, int16_t channels) noexcept {
    if (frames <= 0 || channels <= 0) return;
    auto* dst = static_cast<uint32_t*>(out);
    for (int16_t c = 0; c < channels; ++c) {
        const auto* src = static_cast<const uint32_t*>(in[c]);
        for (int32_t f = 0; f < frames; ++f) dst[static_cast<size_t>(f) * channels + c] = src[f];
    }
}

float peak_abs(const float* samples, int32_t count) noexcept {
    float hi = -peak_abs_start;
    float lo = peak_abs_start;
    for (int32_t i = 0; i < count; ++i) {
        if (samples[i] > hi) hi = samples[i];
        if (samples[i] < lo) lo = samples[i];
    }
    return std::fabs(lo) > std::fabs(hi) ? std::fabs(lo) : std::fabs(hi);
}

// SSE2 (the x86-64 baseline) with a scalar tail: the trip count is known
// only at run time, and GCC at -O2 (the distributions' level) vectorises no
// such loop. Each lane multiplies its sample as the scalar loop does, so the
// results are the same to the bit.
void scale_samples(float* samples, int32_t count, float factor) noexcept {
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128 g = _mm_set1_ps(factor);
    for (; i + 8 <= count; i += 8) {
        _mm_storeu_ps(samples + i, _mm_mul_ps(_mm_loadu_ps(samples + i), g));
        _mm_storeu_ps(samples + i + 4, _mm_mul_ps(_mm_loadu_ps(samples + i + 4), g));
    }
#endif
    for (; i < count; ++i) samples[i] *= factor;
}

}  // namespace shared
