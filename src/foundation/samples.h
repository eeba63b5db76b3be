// Helpers over plain arrays of 32-bit samples: gain/decibel conversion,
// interleaved/planar layout conversion, block peak and in-place scaling.
//
// Threads: any, audio threads included; no allocation, no locks, one pass.
// A count or frame number of 0 or less does nothing. The layout conversions
// copy the 32-bit patterns unchanged, so they serve float and integer
// samples alike; channel counts are at most 32,767.
#pragma once

#include <cstdint>

namespace shared {

inline constexpr float peak_abs_start = 3.4028235e38f;

// out[i] = 20 * log10(in[i]); 0 gives -infinity.
void gains_to_db(float* out, const float* in, int32_t count) noexcept;
// out[i] = 10^(in[i] / 20).
void db_to_gains(float* out, const float* in, int32_t count) noexcept;
// out[c][f] = in[f * channels + c]; returns 0.
int deinterleave(void* const* out, const void* in, int32_t frames, int16_t channels) noexcept;
// out[f * channels + c] = in[c][f].
void interleave(void* out, const void* const* in, int32_t frames, int16_t channels) noexcept;
// max(|min|, |max|) over the block; `peak_abs_start` for an empty block.
float peak_abs(const float* samples, int32_t count) noexcept;
// samples[i] *= factor, the same to the bit as the plain loop.
void scale_samples(float* samples, int32_t count, float factor) noexcept;

}  // namespace shared
