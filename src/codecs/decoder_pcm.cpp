#include "codecs/decoder_pcm.h"

#include "foundation/logger.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <tmmintrin.h>
#endif

bool decoder_pcm_common_t::fits_ring(size_t frames, const char* where) const
{
    if (frames <= ring_size())
        return true;
    lgr_error(lgr_area_audio, "%s::decode_impl - packet of %zu frames does not fit the %u-frame buffer, dropped",
              where, frames, ring_size());
    return false;
}

namespace {

// Converts `frames` samples of one planar channel into the ring from
// `position`, in two runs when the block crosses the end of the ring; the
// second run goes on with the next source sample.
template <typename convert_t>
void write_planar(float* ring, uint32_t mask, uint64_t position, const uint8_t* src, size_t frames, convert_t convert)
{
    const size_t ring_size = size_t(mask) + 1;
    const size_t index = size_t(position & mask);
    const size_t first = std::min(frames, ring_size - index);
    convert(ring + index, src, first);
    convert(ring, src + first * convert.bytes, frames - first);
}

struct from16_t {
    static constexpr size_t bytes = 2;
    const uint8_t* end;  // end of the packet: nothing at or after it is read
    void operator()(float* dst, const uint8_t* src, size_t n) const noexcept
    {
        size_t f = 0;
#if defined(__SSE2__)
        const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
        for (; f + 8 <= n; f += 8) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + f * 2));
            // Each sample into the top half of a 32-bit lane, then shifted down with its sign.
            const __m128i a = _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), x), 16);
            const __m128i b = _mm_srai_epi32(_mm_unpackhi_epi16(_mm_setzero_si128(), x), 16);
            _mm_storeu_ps(dst + f, _mm_mul_ps(_mm_cvtepi32_ps(a), scale));
            _mm_storeu_ps(dst + f + 4, _mm_mul_ps(_mm_cvtepi32_ps(b), scale));
        }
#endif
        for (; f < n; ++f) {
            const auto v = static_cast<int16_t>(uint16_t(src[f * 2]) | uint16_t(src[f * 2 + 1]) << 8);
            dst[f] = float(v) * (1.0f / 32768.0f);
        }
    }
};

#if defined(__SSE2__)
// Four 24-bit samples per 16-byte load, while those 16 bytes lie in the packet.
__attribute__((target("ssse3"))) size_t from24_ssse3(float* dst, const uint8_t* src, size_t n, const uint8_t* end) noexcept
{
    // Each sample into the top three bytes of its lane; the shift brings the sign down.
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128 scale = _mm_set1_ps(1.0f / 8388608.0f);
    size_t f = 0;
    const size_t avail = size_t(end - src);
    for (; f + 4 <= n && f * 3 + 16 <= avail; f += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + f * 3));
        const __m128i v = _mm_srai_epi32(_mm_shuffle_epi8(x, spread), 8);
        _mm_storeu_ps(dst + f, _mm_mul_ps(_mm_cvtepi32_ps(v), scale));
    }
    return f;
}

// Without SSSE3 the plain loop does the work.
const bool has_ssse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

struct from24_t {
    static constexpr size_t bytes = 3;
    const uint8_t* end;  // end of the packet: vector loads stop before it
    void operator()(float* dst, const uint8_t* src, size_t n) const noexcept
    {
        size_t f = 0;
#if defined(__SSE2__)
        if (has_ssse3)
            f = from24_ssse3(dst, src, n, end);
#endif
        for (; f < n; ++f) {
            const uint32_t u = uint32_t(src[f * 3]) | uint32_t(src[f * 3 + 1]) << 8 | uint32_t(src[f * 3 + 2]) << 16;
            // Sign-extend from bit 23.
            const auto v = static_cast<int32_t>((u ^ 0x800000u) - 0x800000u);
            dst[f] = float(v) * (1.0f / 8388608.0f);
        }
    }
};

}  // namespace

template <typename convert_t>
void decoder_pcm_common_t::decode_planar(const uint8_t* data, size_t size, const char* name)
{
    const int channels = format_.num_channels;
    if (channels <= 0)
        return;
    const size_t frames = size / convert_t::bytes / size_t(channels);
    if (frames == 0 || !fits_ring(frames, name))
        return;
    const uint64_t w = ring_write_position();
    for (int c = 0; c < channels; ++c)
        write_planar(ring(c), ring_mask(), w, data + size_t(c) * frames * convert_t::bytes, frames,
                     convert_t{data + size});
    commit_frames(frames);
}

void decoder_pcm_16_t::decode_impl(const uint8_t* data, size_t size)
{
    decode_planar<from16_t>(data, size, "decoder_pcm_16_t");
}

void decoder_pcm_24_t::decode_impl(const uint8_t* data, size_t size)
{
    decode_planar<from24_t>(data, size, "decoder_pcm_24_t");
}

void decoder_pcm_32_t::decode_impl(const uint8_t* data, size_t size)
{
    const int channels = format_.num_channels;
    if (channels <= 0)
        return;
    size_t frames = size / 4;
    if (!fits_ring(frames, "decoder_pcm_32_t"))
        frames = 0;
    // Packet bytes carry no alignment promise: copy them as bytes.
    const uint64_t w = ring_write_position();
    float* dst = ring(current_channel_);
    const size_t index = size_t(w & ring_mask());
    const size_t first = std::min(frames, size_t(ring_size()) - index);
    if (frames > 0) {
        std::memcpy(dst + index, data, first * sizeof(float));
        std::memcpy(dst, data + first * sizeof(float), (frames - first) * sizeof(float));
    }
    if (++current_channel_ >= channels) {
        current_channel_ = 0;
        commit_frames(frames);
    }
}
