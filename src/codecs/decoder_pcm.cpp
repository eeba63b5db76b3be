#include "codecs/decoder_pcm.h"

#include "foundation/logger.h"

#include <algorithm>
#include <cstring>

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
template <size_t bytes, typename convert_t>
void write_planar(float* ring, uint32_t mask, uint64_t position, const uint8_t* src, size_t frames, convert_t convert)
{
    const size_t ring_size = size_t(mask) + 1;
    const size_t index = size_t(position & mask);
    const size_t first = std::min(frames, ring_size - index);
    for (size_t f = 0; f < first; ++f)
        ring[index + f] = convert(src + f * bytes);
    src += first * bytes;
    for (size_t f = 0; f < frames - first; ++f)
        ring[f] = convert(src + f * bytes);
}

float pcm16_to_float(const uint8_t* p) noexcept
{
    const auto v = static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
    return float(v) * (1.0f / 32768.0f);
}

float pcm24_to_float(const uint8_t* p) noexcept
{
    uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    // Sign-extend from bit 23.
    const auto v = static_cast<int32_t>((u ^ 0x800000u) - 0x800000u);
    return float(v) * (1.0f / 8388608.0f);
}

}  // namespace

void decoder_pcm_16_t::decode_impl(const uint8_t* data, size_t size)
{
    const int channels = format_.num_channels;
    if (channels <= 0)
        return;
    const size_t frames = size / 2 / size_t(channels);
    if (frames == 0 || !fits_ring(frames, "decoder_pcm_16_t"))
        return;
    const uint64_t w = write_position();
    for (int c = 0; c < channels; ++c)
        write_planar<2>(ring(c), ring_mask(), w, data + size_t(c) * frames * 2, frames, pcm16_to_float);
    commit_frames(frames);
}

void decoder_pcm_24_t::decode_impl(const uint8_t* data, size_t size)
{
    const int channels = format_.num_channels;
    if (channels <= 0)
        return;
    const size_t frames = size / 3 / size_t(channels);
    if (frames == 0 || !fits_ring(frames, "decoder_pcm_24_t"))
        return;
    const uint64_t w = write_position();
    for (int c = 0; c < channels; ++c)
        write_planar<3>(ring(c), ring_mask(), w, data + size_t(c) * frames * 3, frames, pcm24_to_float);
    commit_frames(frames);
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
    const uint64_t w = write_position();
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
