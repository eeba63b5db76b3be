// A decoder whose packets are frame counts: each packet is a little-endian
// uint32 n and adds n silent frames. It lets tests place tags at exact
// positions without a codec.
#pragma once

#include "codecs/decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace test {

class frame_decoder_t : public decoder_t {
public:
    frame_decoder_t(double rate, double buffer_seconds, int channels = 1)
        : decoder_t(make_format(rate, channels), rate, buffer_seconds) {}

    // Writes n frames (in packets no longer than the ring).
    void add_frames(uint64_t n)
    {
        while (n > 0) {
            const uint32_t k = uint32_t(std::min<uint64_t>(n, ring_size() / 2));
            uint8_t packet[4];
            std::memcpy(packet, &k, 4);
            write(packet, 4);
            n -= k;
        }
    }

    // Reads n frames on channel 0..channels-1; returns the frames read.
    unsigned read_frames(unsigned n)
    {
        scratch_.assign(size_t(n) * size_t(format().num_channels), 0.0f);
        std::vector<float*> ptrs;
        for (int c = 0; c < format().num_channels; ++c)
            ptrs.push_back(scratch_.data() + size_t(c) * n);
        return read(ptrs.data(), format().num_channels, n);
    }

    static std::shared_ptr<frame_decoder_t> make(double rate = 48000.0, double buffer_seconds = 0.5)
    {
        auto d = std::make_shared<frame_decoder_t>(rate, buffer_seconds);
        static const uint16_t types[] = {0, 1, 2, 3, 4};
        d->set_tag_types(types, 5);
        return d;
    }

protected:
    void decode_impl(const uint8_t* data, size_t size) override
    {
        if (size != 4)
            return;
        uint32_t n = 0;
        std::memcpy(&n, data, 4);
        const uint64_t w = write_position();
        for (int c = 0; c < format().num_channels; ++c)
            zero_ring(c, w, n);
        commit_frames(n);
    }

private:
    static audio_format_t make_format(double rate, int channels)
    {
        audio_format_t f;
        f.sample_rate = rate;
        f.bit_depth = 32;
        f.is_float = true;
        f.num_channels = channels;
        return f;
    }
    std::vector<float> scratch_;
};

}  // namespace test
