// The rate conversion in front of the Opus and AAC encoders: its output is a
// fresh libsoxr converter's (the warming burst leaves no trace in the
// stream), and an encoder fed on the audio thread allocates nothing there
// from its first block on, whatever the input rate and block size.
#include <gtest/gtest.h>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "codecs/encode_converter.h"
#include "codecs/encode_pipeline.h"
#include "codecs/encoder_aac.h"
#include "codecs/encoder_opus.h"
#include "support/alloc_probe.h"

namespace {

using codec_test::fill_sines;
using codec_test::planar_t;

// The whole output of a fresh libsoxr converter fed the same blocks, and
// how much of it there was after each block.
std::vector<float> fresh_output(int in_rate, double out_rate, const std::vector<float>& input, size_t block,
                                std::vector<size_t>& after_block) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_t s = soxr_create(in_rate, out_rate, 1, nullptr, &io, nullptr, nullptr);
    std::vector<float> out;
    std::vector<float> room(block * 4 + 4096);
    for (size_t at = 0; at < input.size(); at += block) {
        const size_t n = std::min(block, input.size() - at);
        const float* in = input.data() + at;
        float* o = room.data();
        size_t done = 0;
        soxr_process(s, &in, n, nullptr, &o, room.size(), &done);
        out.insert(out.end(), room.begin(), room.begin() + std::ptrdiff_t(done));
        after_block.push_back(out.size());
    }
    soxr_delete(s);
    return out;
}

TEST(encode_converter, output_is_that_of_a_fresh_converter) {
    const struct {
        int in_rate;
        double out_rate;
        size_t block;
    } cases[] = {{44100, 48000, 64}, {44100, 48000, 441}, {96000, 48000, 1024}, {22050, 44100, 256},
                 {32000, 48000, 1000}, {88200, 48000, 128}, {192000, 48000, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " Hz, blocks of " + std::to_string(c.block));
        planar_t all(1, size_t(c.in_rate) * 2);  // two seconds
        fill_sines(all, 0, c.in_rate);
        std::vector<size_t> want_after;
        const std::vector<float> want = fresh_output(c.in_rate, c.out_rate, all.data[0], c.block, want_after);

        encode_converter_t conv(c.in_rate, c.out_rate, 1, 1024, "");
        std::vector<float> got;
        double most_behind = 0.0;
        for (size_t at = 0, b = 0; at < all.frames(); at += c.block, ++b) {
            float* in = all.data[0].data() + at;
            size_t n = 0;
            float* const* out = conv.convert(&in, int(std::min(c.block, all.frames() - at)), n);
            got.insert(got.end(), out[0], out[0] + n);
            most_behind = std::max(most_behind, double(want_after[b]) - double(got.size()));
        }
        // Sample for sample the same stream, at most a fraction of a frame
        // apart (the warming burst need not be a whole number of the rates'
        // common periods) ...
        ASSERT_GT(want.size(), 10000u);
        const size_t n = std::min(got.size(), want.size());
        float worst = 0.0f;
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
        EXPECT_LT(worst, 0.02f);
        // ... and never later than a fresh one by more than one of libsoxr's
        // batches (a warmed converter that kept the burst's lead-in would be
        // that much late; one that fell behind more and more would pile
        // input up inside libsoxr). It starts sooner: a fresh one first
        // fills its filter.
        EXPECT_LE(most_behind, 0.01 * c.out_rate) << got.size() << " " << want.size();
    }
}

TEST(encode_converter, refused_rates_throw_with_the_prefix) {
    for (int rate : {0, -44100}) {
        try {
            encode_converter_t conv(rate, 48000, 2, 1024, "converter: ");
            ADD_FAILURE() << rate << " made a converter";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("converter: ", 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(encoder_opus(codec_test::make_format(audio_codec_opus, 2, -1.0), 960, 0), std::runtime_error);
}

// An encode pipeline fed blocks as an audio thread feeds them, from the
// encoder's first block on.
TEST(encode_converter, encoders_fed_on_the_audio_thread_allocate_nothing) {
    const int saved_max_block = max_block_size.load();
    max_block_size.store(1024);
    const struct {
        audio_codec_e codec;
        int rate;
        int block;
    } cases[] = {{audio_codec_opus, 44100, 64},  {audio_codec_opus, 44100, 441}, {audio_codec_opus, 96000, 1024},
                 {audio_codec_opus, 32000, 256}, {audio_codec_aac, 96000, 512},  {audio_codec_aac, 22050, 1024},
                 {audio_codec_aac, 88200, 128},  {audio_codec_aac, 32000, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(audio_codec_name(c.codec)) + " " + std::to_string(c.rate) + " Hz, blocks of " +
                     std::to_string(c.block));
        const int channels = 8;
        const auto fmt = codec_test::make_format(c.codec, channels, c.rate, 16, 64000);
        std::shared_ptr<encoder> enc;
        if (c.codec == audio_codec_opus)
            enc = std::make_shared<encoder_opus>(fmt, 960, 0);
        else
            enc = std::make_shared<encoder_aac_ffmpeg>(fmt);
        encode_pipeline_options_t o;
        o.workers = 2;
        encode_pipeline_t p(enc, o);
        planar_t block(channels, size_t(c.block));
        size_t packets = 0;
        int dropped = 0;
        const auto take = [&](const uint8_t*, size_t) { ++packets; };
        test::alloc_probe_t probe;
        {
            test::realtime_scope_t rt;
            for (int64_t at = 0; at < 2 * int64_t(c.rate); at += c.block) {  // two seconds
                fill_sines(block, uint64_t(at), c.rate);
                dropped += p.feed(block.get(), c.block);
                p.drain(take);
            }
        }
        EXPECT_EQ(probe.count(), 0u) << probe.report();
        EXPECT_GT(packets + size_t(dropped), 0u);
    }
    max_block_size.store(saved_max_block);
}

}  // namespace
