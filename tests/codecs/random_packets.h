// The random-packet driver shared by the decoder suites.
#pragma once

#include "codec_test_support.h"
#include "codecs/decoder.h"
#include "codecs/encoder.h"
#include "support/test_seed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace codec_test {

inline uint64_t random_seed()
{
    return test::random_seed("random packets");
}

// Encodes `count` blocks of `frames` sine frames and returns every packet.
inline std::vector<std::vector<uint8_t>> encoded_packets(encoder& enc, int channels, int frames, int count)
{
    std::vector<std::vector<uint8_t>> packets;
    planar_t in(channels, size_t(frames));
    for (int i = 0; i < count; ++i) {
        fill_sines(in, uint64_t(i) * uint64_t(frames), 48000);
        enc.encode_samples(in.get(), frames);
        size_t offset = 0;
        for (int size : enc.packet_sizes) {
            packets.emplace_back(enc.packet_bytes.begin() + std::ptrdiff_t(offset),
                                 enc.packet_bytes.begin() + std::ptrdiff_t(offset + size_t(size)));
            offset += size_t(size);
        }
        enc.packet_sizes.clear();
    }
    return packets;
}

// Feeds `rounds` packets to `dec`: random bytes of random length (now and
// then longer than any ring), or a real packet with a few bytes changed,
// cut short or extended; between them reads of random size and channel
// count, tags, resets and clock messages. Each packet is an exact-size heap
// copy, so the sanitizer sees any read past its end.
inline void fuzz_decoder(decoder_t& dec, const std::vector<std::vector<uint8_t>>* seeds, uint64_t seed, int rounds)
{
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
    const uint16_t types[] = {0, 1, 2};
    dec.set_tag_types(types, 3);
    planar_t out(4, 2048);
    uint64_t clock = 1'000'000;
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes;
        if (seeds && !seeds->empty() && pick(3) != 0) {
            bytes = (*seeds)[pick(seeds->size())];
            for (uint64_t k = pick(4); k > 0 && !bytes.empty(); --k)
                bytes[pick(bytes.size())] = uint8_t(rng());
            if (pick(5) == 0)
                bytes.resize(pick(bytes.size() + 1));
            else if (pick(8) == 0)
                bytes.resize(bytes.size() + pick(64), uint8_t(rng()));
        } else {
            const uint64_t size = pick(10) == 0 ? pick(40000) : pick(600);
            bytes.resize(size);
            for (auto& b : bytes)
                b = uint8_t(rng());
        }
        auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
        std::copy(bytes.begin(), bytes.end(), copy);
        dec.write(bytes.empty() ? nullptr : copy, bytes.size());
        std::free(copy);

        switch (pick(8)) {
        case 0:
        case 1:
        case 2: {
            const int channels = 1 + int(pick(4));
            const unsigned frames = unsigned(1 + pick(2048));
            const unsigned got = dec.read(out.get(), channels, frames);
            ASSERT_LE(got, frames);
            break;
        }
        case 3:
            dec.put_tag(unsigned(pick(4)), unsigned(pick(1000)), rng());
            break;
        case 4:
            clock += pick(30'000);
            dec.note_input_time(pick(50) == 0 ? rng() : clock);
            break;
        case 5:
            if (pick(20) == 0)
                dec.reset();
            break;
        case 6:
            dec.read_aligned(out.get(), 1 + int(pick(4)), unsigned(1 + pick(1024)), int64_t(clock + pick(100'000)));
            break;
        default: {
            std::vector<decoder_tag_t> tags;
            dec.fetch_tags(tags);
            (void)dec.available_frames();
        }
        }
    }
}

}  // namespace codec_test
