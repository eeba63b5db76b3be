#include "codecs/encoder_pcm.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <tmmintrin.h>
#endif

namespace {

// Sizes the packet buffer (never shrinking it) and records the one packet.
uint8_t* begin_packet(encoder& enc, size_t size)
{
    if (enc.packet_bytes.size() < size)
        enc.packet_bytes.resize(size);
    enc.packet_sizes.clear();
    enc.packet_sizes.push_back(static_cast<int>(size));
    return enc.packet_bytes.data();
}

}  // namespace

namespace {

// One channel of 16-bit samples, little-endian.
// `mask` is the masking key as it lies over the channel's first byte (0: none);
// every vector store starts a multiple of four bytes further on, so the same
// word masks all of them.
void encode_channel16(const float* in, int frames, uint8_t* out, uint32_t mask) noexcept
{
    uint8_t m[4];
    std::memcpy(m, &mask, 4);
    int f = 0;
#if defined(__SSE2__)
    // Eight samples at a time: the conversion truncates toward zero and the
    // pack saturates to 16 bits, which covers the lower clamp.
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 hi = _mm_set1_ps(32767.0f);
    const __m128i mv = _mm_set1_epi32(static_cast<int>(mask));
    for (; f + 8 <= frames; f += 8) {
        const __m128 a = _mm_min_ps(_mm_mul_ps(_mm_loadu_ps(in + f), scale), hi);
        const __m128 b = _mm_min_ps(_mm_mul_ps(_mm_loadu_ps(in + f + 4), scale), hi);
        const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(f) * 2), _mm_xor_si128(packed, mv));
    }
#endif
    for (; f < frames; ++f) {
        const auto v = static_cast<uint16_t>(pcm16_from_float(in[f]));
        const size_t at = size_t(f) * 2;
        out[at] = uint8_t(v) ^ m[at % 4];
        out[at + 1] = uint8_t(v >> 8) ^ m[(at + 1) % 4];
    }
}

// 24-bit conversion of four samples into their 32-bit lanes.
#if defined(__SSE2__)
inline __m128i convert4_24(const float* in) noexcept
{
    const __m128 x = _mm_mul_ps(_mm_loadu_ps(in), _mm_set1_ps(8388608.0f));
    return _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(x, _mm_set1_ps(8388607.0f)), _mm_set1_ps(-8388608.0f)));
}

// With SSSE3 one byte shuffle packs four samples into twelve bytes.
__attribute__((target("ssse3"))) int encode_channel24_ssse3(const float* in, int frames, uint8_t* out,
                                                              uint32_t mask) noexcept
{
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i mv = _mm_set1_epi32(static_cast<int>(mask));
    int f = 0;
    for (; f + 4 <= frames; f += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(f) * 3),
                         _mm_xor_si128(_mm_shuffle_epi8(convert4_24(in + f), pack), mv));
    return f;
}

// Every x86-64 processor of the last fifteen years has SSSE3; without it the
// plain loop below does the work.
const bool encoder_has_ssse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// One channel of 24-bit samples, little-endian. The vector loop stores up to
// four bytes past a group's twelve, so `out` needs four bytes of room after
// the channel; what lands there is overwritten by the next channel or lies
// beyond the packet. `mask` as for encode_channel16 (each group of four
// samples starts twelve bytes further on).
void encode_channel24(const float* in, int frames, uint8_t* out, uint32_t mask) noexcept
{
    uint8_t m[4];
    std::memcpy(m, &mask, 4);
    int f = 0;
#if defined(__SSE2__)
    if (encoder_has_ssse3)
        f = encode_channel24_ssse3(in, frames, out, mask);
#endif
    for (; f < frames; ++f) {
        const auto u = static_cast<uint32_t>(pcm24_from_float(in[f]));
        const size_t at = size_t(f) * 3;
        out[at] = uint8_t(u) ^ m[at % 4];
        out[at + 1] = uint8_t(u >> 8) ^ m[(at + 1) % 4];
        out[at + 2] = uint8_t(u >> 16) ^ m[(at + 2) % 4];
    }
}

// The key as it lies over the bytes from `offset` on.
uint32_t mask_at(const uint8_t key[4], size_t offset) noexcept
{
    uint8_t m[4];
    for (size_t i = 0; i < 4; ++i) m[i] = key[(offset + i) % 4];
    uint32_t w;
    std::memcpy(&w, m, 4);
    return w;
}

// The bytes of a block of `frames` on `num_channels`, `bytes` per sample;
// 0 for an empty block.
template <size_t bytes>
size_t block_size(int num_channels, int frames) noexcept
{
    return frames > 0 && num_channels > 0 ? size_t(frames) * size_t(num_channels) * bytes : 0;
}

// Every channel's samples one channel after another, `bytes` per sample;
// masked with `key` as the whole block lies under it, unmasked without one.
template <size_t bytes, typename encode_channel_tt>
void encode_channels(float** channels, int num_channels, int frames, uint8_t* out, const uint8_t* key,
                     encode_channel_tt encode_channel) noexcept
{
    for (int c = 0; c < num_channels; ++c) {
        const size_t at = size_t(c) * size_t(frames) * bytes;
        encode_channel(channels[c], frames, out + at, key != nullptr ? mask_at(key, at) : 0);
    }
}

}  // namespace

void encoder_pcm16::encode_samples(float** channels, int frames)
{
    const int num_channels = format.num_channels;
    if (frames < 0 || num_channels <= 0) {
        packet_sizes.clear();
        return;
    }
    uint8_t* out = begin_packet(*this, size_t(frames) * size_t(num_channels) * 2);
    encode_channels<2>(channels, num_channels, frames, out, nullptr, encode_channel16);
}

size_t encoder_pcm16::block_bytes(int frames) const { return block_size<2>(format.num_channels, frames); }

size_t encoder_pcm16::encode_block_masked(float** channels, int frames, uint8_t* out, const uint8_t key[4])
{
    const size_t size = block_bytes(frames);
    if (size > 0) encode_channels<2>(channels, format.num_channels, frames, out, key, encode_channel16);
    return size;
}

void encoder_pcm24::encode_samples(float** channels, int frames)
{
    const int num_channels = format.num_channels;
    if (frames < 0 || num_channels <= 0) {
        packet_sizes.clear();
        return;
    }
    const size_t size = size_t(frames) * size_t(num_channels) * 3;
    // The spare bytes behind the packet take the last wide store.
    if (packet_bytes.size() < size + 4)
        packet_bytes.resize(size + 4);
    uint8_t* out = begin_packet(*this, size);
    encode_channels<3>(channels, num_channels, frames, out, nullptr, encode_channel24);
}

size_t encoder_pcm24::block_bytes(int frames) const { return block_size<3>(format.num_channels, frames); }

size_t encoder_pcm24::encode_block_masked(float** channels, int frames, uint8_t* out, const uint8_t key[4])
{
    const size_t size = block_bytes(frames);
    if (size > 0) encode_channels<3>(channels, format.num_channels, frames, out, key, encode_channel24);
    return size;
}
