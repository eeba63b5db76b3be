// Helpers shared by the codec tests: planar test signals and
// a decoder reader.
#pragma once

#include "codecs/decoder.h"
#include "codecs/encoder.h"
#include "foundation/logger.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace codec_test {

// The packets of the encoder's last output, one vector each.
inline std::vector<std::vector<uint8_t>> packets_of(const encoder& enc)
{
    std::vector<std::vector<uint8_t>> packets;
    size_t offset = 0;
    for (int size : enc.packet_sizes) {
        packets.emplace_back(enc.packet_bytes.begin() + std::ptrdiff_t(offset),
                             enc.packet_bytes.begin() + std::ptrdiff_t(offset + size_t(size)));
        offset += size_t(size);
    }
    EXPECT_LE(offset, enc.packet_bytes.size());
    return packets;
}

// Planar float block with owned storage and a pointer array.
struct planar_t {
    planar_t(int channels, size_t frames) : data(size_t(channels), std::vector<float>(frames)), ptrs(size_t(channels))
    {
        for (size_t c = 0; c < data.size(); ++c)
            ptrs[c] = data[c].data();
    }
    float** get() { return ptrs.data(); }
    int channels() const { return int(data.size()); }
    size_t frames() const { return data.empty() ? 0 : data[0].size(); }

    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

// A distinct sine per channel, continuous across blocks starting at `start`.
inline void fill_sines(planar_t& block, uint64_t start, double rate, float amplitude = 0.5f)
{
    for (int c = 0; c < block.channels(); ++c) {
        const double freq = 220.0 + 37.0 * c;
        for (size_t f = 0; f < block.frames(); ++f)
            block.data[size_t(c)][f] =
                amplitude * float(std::sin(2.0 * M_PI * freq * double(start + f) / rate));
    }
}

inline audio_format_t make_format(audio_codec_e codec, int channels, double rate, int bit_depth = 16,
                                  double bitrate = 0)
{
    audio_format_t f;
    f.codec = codec;
    f.num_channels = channels;
    f.sample_rate = rate;
    f.bit_depth = bit_depth;
    f.bitrate = bitrate;
    return f;
}

// Largest normalised cross-correlation of `b` against `a` over lags
// [0, max_lag]; returns the best lag through `lag`.
inline double best_correlation(const std::vector<float>& a, const std::vector<float>& b, int max_lag, int& lag)
{
    double best = -2.0;
    for (int l = 0; l <= max_lag; ++l) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i + size_t(l) < b.size() && i < a.size(); ++i) {
            ab += double(a[i]) * b[i + size_t(l)];
            aa += double(a[i]) * a[i];
            bb += double(b[i + size_t(l)]) * b[i + size_t(l)];
        }
        const double r = (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
        if (r > best) {
            best = r;
            lag = l;
        }
    }
    return best;
}

}  // namespace codec_test
