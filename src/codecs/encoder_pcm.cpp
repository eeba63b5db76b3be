#include "codecs/encoder_pcm.h"

#include <algorithm>

int16_t pcm16_from_float(float x) noexcept
{
    // Clamp in float before converting: a float-to-int cast of an out-of-range
    // value is undefined, and NaN must land somewhere defined too.
    float v = x * 32768.0f;
    if (!(v > -32768.0f))
        v = v == v ? -32768.0f : 0.0f;
    if (v > 32767.0f)
        v = 32767.0f;
    return static_cast<int16_t>(v);
}

int32_t pcm24_from_float(float x) noexcept
{
    double v = double(x) * 8388608.0;
    if (!(v > -8388608.0))
        v = v == v ? -8388608.0 : 0.0;
    if (v > 8388607.0)
        v = 8388607.0;
    return static_cast<int32_t>(v);
}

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

void encoder_pcm16::encode_samples(float** channels, int frames)
{
    const int num_channels = format.num_channels;
    if (frames < 0 || num_channels <= 0) {
        packet_sizes.clear();
        return;
    }
    uint8_t* out = begin_packet(*this, size_t(frames) * size_t(num_channels) * 2);
    for (int c = 0; c < num_channels; ++c) {
        const float* in = channels[c];
        for (int f = 0; f < frames; ++f) {
            const auto v = static_cast<uint16_t>(pcm16_from_float(in[f]));
            out[0] = uint8_t(v);
            out[1] = uint8_t(v >> 8);
            out += 2;
        }
    }
}

void encoder_pcm24::encode_samples(float** channels, int frames)
{
    const int num_channels = format.num_channels;
    if (frames < 0 || num_channels <= 0) {
        packet_sizes.clear();
        return;
    }
    uint8_t* out = begin_packet(*this, size_t(frames) * size_t(num_channels) * 3);
    for (int c = 0; c < num_channels; ++c) {
        const float* in = channels[c];
        for (int f = 0; f < frames; ++f) {
            const auto v = static_cast<uint32_t>(pcm24_from_float(in[f]));
            out[0] = uint8_t(v);
            out[1] = uint8_t(v >> 8);
            out[2] = uint8_t(v >> 16);
            out += 3;
        }
    }
}
