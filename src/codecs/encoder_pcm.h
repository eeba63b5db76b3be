// Planar little-endian integer PCM encoders: one packet per block holding
// channel 0's frames, then channel 1's, and so on.
//   encoder_pcm16: 2 bytes per sample, x × 32768 clamped to [-32768, 32767].
//   encoder_pcm24: 3 bytes per sample (two's complement, least significant
//                  byte first), x × 8388608 clamped to [-8388608, 8388607].
// Both truncate toward zero and cannot fail. Latency 0. One thread at a time.
// Both have the direct form (encoder.h): the same packet, masked, written
// where the caller sends it from; PCM 24 masks as it converts.
#pragma once

#include "codecs/encoder.h"

#include <cstdint>

class encoder_pcm16 final : public encoder {
public:
    explicit encoder_pcm16(const audio_format_t& fmt) : encoder(fmt) {}
    void encode_samples(float** channels, int frames) override;
    size_t block_bytes(int frames) const override;
    size_t encode_block_masked(float** channels, int frames, uint8_t* out, const uint8_t key[4]) override;
};

class encoder_pcm24 final : public encoder {
public:
    explicit encoder_pcm24(const audio_format_t& fmt) : encoder(fmt) {}
    void encode_samples(float** channels, int frames) override;
    size_t block_bytes(int frames) const override;
    size_t encode_block_masked(float** channels, int frames, uint8_t* out, const uint8_t key[4]) override;
};

// One sample's conversion. Both clamp in float before converting: a
// float-to-int cast of an out-of-range value is undefined. NaN lands on the
// upper limit, as in the encoders' vector loops. Scaling a float by a power
// of two is exact, so the 24-bit result equals the one computed in double.
inline float pcm_clamp_scaled(float v, float lo, float hi) noexcept
{
    v = v < hi ? v : hi;
    return v > lo ? v : lo;
}

inline int16_t pcm16_from_float(float x) noexcept
{
    return static_cast<int16_t>(pcm_clamp_scaled(x * 32768.0f, -32768.0f, 32767.0f));
}

inline int32_t pcm24_from_float(float x) noexcept
{
    return static_cast<int32_t>(pcm_clamp_scaled(x * 8388608.0f, -8388608.0f, 8388607.0f));
}
