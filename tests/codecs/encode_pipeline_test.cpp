// Encoding on workers: the Opus encoder's packets are the multistream
// encoder's bytes; the pipeline gives the same packets in the same order
// whatever order its workers finish in, drops whole frames without waiting
// when they stall, and joins every worker when destroyed with frames in
// flight.
#include <gtest/gtest.h>
#include <opus/opus_multistream.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "codecs/encode_pipeline.h"
#include "codecs/encoder_aac.h"
#include "codecs/encoder_opus.h"
#include "support/alloc_probe.h"
#include "support/test_seed.h"

namespace {

// Blocks of 256 frames, a different tone on every channel.
class tones_t {
public:
    explicit tones_t(int channels) : data_(size_t(channels), std::vector<float>(256)), ptrs_(size_t(channels)) {}
    float** next() {
        for (size_t c = 0; c < data_.size(); ++c) {
            for (size_t i = 0; i < 256; ++i)
                data_[c][i] = float(0.4 * std::sin(0.0005 * double(c + 1) * double(pos_ + i)) +
                                    0.02 * std::sin(0.31 * double(i * (c + 3))));
            ptrs_[c] = data_[c].data();
        }
        pos_ += 256;
        return ptrs_.data();
    }

private:
    std::vector<std::vector<float>> data_;
    std::vector<float*> ptrs_;
    size_t pos_ = 0;
};

using packet_t = std::vector<uint8_t>;

audio_format_t pipeline_opus_format(int channels) { return {48000.0, 16, false, channels, audio_codec_opus, 128000.0, 0}; }

// The packets an encoder on this thread makes of `blocks` blocks.
std::vector<packet_t> encode_here(encoder& e, int channels, int blocks) {
    tones_t tones(channels);
    std::vector<packet_t> out;
    for (int b = 0; b < blocks; ++b) {
        e.encode_samples(tones.next(), 256);
        size_t at = 0;
        for (int size : e.packet_sizes) {
            out.emplace_back(e.packet_bytes.begin() + std::ptrdiff_t(at), e.packet_bytes.begin() + std::ptrdiff_t(at + size_t(size)));
            at += size_t(size);
        }
        e.packet_sizes.clear();
    }
    return out;
}

TEST(encoder_opus, packets_are_the_bytes_of_the_multistream_encoder) {
    for (int channels : {1, 8, 128}) {
        SCOPED_TRACE(channels);
        encoder_opus ours(pipeline_opus_format(channels), 960, 0);
        const auto got = encode_here(ours, channels, 40);

        // libopus's multistream encoder as the stream was made before: N
        // mono streams, the total rate, music.
        std::vector<unsigned char> mapping(static_cast<size_t>(channels));
        for (int c = 0; c < channels; ++c) mapping[size_t(c)] = uint8_t(c);
        int err = 0;
        OpusMSEncoder* ms =
            opus_multistream_encoder_create(48000, channels, channels, 0, mapping.data(), OPUS_APPLICATION_AUDIO, &err);
        ASSERT_EQ(err, OPUS_OK);
        opus_multistream_encoder_ctl(ms, OPUS_SET_BITRATE(128000 * channels));
        opus_multistream_encoder_ctl(ms, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
        opus_multistream_encoder_ctl(ms, OPUS_SET_INBAND_FEC(0));
        tones_t tones(channels);
        std::vector<float> frame;
        std::vector<packet_t> want;
        std::vector<uint8_t> buf(size_t(channels) * 4000);
        for (int b = 0; b < 40; ++b) {
            float** block = tones.next();
            for (int i = 0; i < 256; ++i)
                for (int c = 0; c < channels; ++c) frame.push_back(block[c][i]);
            if (frame.size() >= size_t(960 * channels)) {
                const int n = opus_multistream_encode_float(ms, frame.data(), 960, buf.data(), opus_int32(buf.size()));
                ASSERT_GT(n, 0);
                want.emplace_back(buf.begin(), buf.begin() + n);
                frame.erase(frame.begin(), frame.begin() + 960 * channels);
            }
        }
        opus_multistream_encoder_destroy(ms);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], want[k]) << "packet " << k;
    }
}

// Feeds `blocks` blocks, draining after each, then drains until every
// frame handed to the workers came back (or `expect` packets did).
std::vector<packet_t> run_pipeline(encode_pipeline_t& p, int channels, int blocks, size_t expect, int* dropped) {
    tones_t tones(channels);
    std::vector<packet_t> out;
    const auto take = [&](const uint8_t* bytes, size_t size) { out.emplace_back(bytes, bytes + size); };
    for (int b = 0; b < blocks; ++b) {
        const int d = p.feed(tones.next(), 256);
        if (dropped != nullptr) *dropped += d;
        p.drain(take);
    }
    while (out.size() < expect) {
        p.drain(take);
        std::this_thread::yield();
    }
    return out;
}

TEST(encode_pipeline, workers_finishing_out_of_order_give_the_packets_in_order) {
    const uint32_t seed = test::random_seed("encode_pipeline.out_of_order");
    struct case_t {
        const char* name;
        int channels;
        int blocks;
        std::function<std::shared_ptr<encoder>()> make;
    };
    const case_t cases[] = {
        // With the packet header, so that the sequence numbers are checked too.
        {"opus", 128, 120,
         [] { return std::make_shared<encoder_opus>(pipeline_opus_format(128), 960, opus_flag_header); }},
        {"aac", 8, 80,
         [] {
             return std::make_shared<encoder_aac_ffmpeg>(
                 audio_format_t{48000.0, 16, false, 8, audio_codec_aac, 128000.0, 0});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reference = c.make();
        const auto want = encode_here(*reference, c.channels, c.blocks);
        ASSERT_GE(want.size(), 15u);

        encode_pipeline_options_t o;
        o.workers = 5;
        o.frames_in_flight = 64;  // room for every frame: nothing is dropped
        std::atomic<uint32_t> state{seed};
        o.before_group = [&](int, uint64_t) {
            // A different sleep for every group, so that groups and frames
            // end in a shuffled order.
            uint32_t s = state.fetch_add(0x9e3779b9u);
            s ^= s >> 15;
            s *= 0x2c1b3c6du;
            std::this_thread::sleep_for(std::chrono::microseconds(s % 700));
        };
        encode_pipeline_t p(c.make(), std::move(o));
        int dropped = 0;
        const auto got = run_pipeline(p, c.channels, c.blocks, want.size(), &dropped);
        EXPECT_EQ(dropped, 0);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], want[k]) << "packet " << k;
        EXPECT_GT(p.latency_max_ms(), 0.0);
    }
}

TEST(encode_pipeline, stalled_workers_cost_whole_frames_and_never_hold_the_feed) {
    const int channels = 8;
    auto enc = std::make_shared<encoder_opus>(pipeline_opus_format(channels), 960, 0);
    std::atomic<bool> stalled{true};
    encode_pipeline_options_t o;
    o.workers = 2;
    o.frames_in_flight = 3;
    o.before_group = [&](int, uint64_t) {
        while (stalled.load()) stalled.wait(true);
    };
    encode_pipeline_t p(enc, std::move(o));
    tones_t tones(channels);
    std::vector<packet_t> out;
    const auto take = [&](const uint8_t* bytes, size_t size) { out.emplace_back(bytes, bytes + size); };
    for (int b = 0; b < 8; ++b) p.feed(tones.next(), 256);  // warm-up: two frames into slots
    int dropped = 0;
    {
        test::alloc_probe_t probe;
        test::realtime_scope_t rt;
        for (int b = 8; b < 120; ++b) {  // frames 2 to 31
            dropped += p.feed(tones.next(), 256);
            p.drain(take);
        }
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }
    EXPECT_TRUE(out.empty());
    // Three slots: frames 0, 1 and 2 wait for the workers; 3 to 31 are gone.
    EXPECT_EQ(dropped, 29);
    stalled.store(false);
    stalled.notify_all();
    while (out.size() < 3) {
        p.drain(take);
        std::this_thread::yield();
    }
    // They are the first three frames of the stream, as coded on one thread.
    encoder_opus reference(pipeline_opus_format(channels), 960, 0);
    const auto want = encode_here(reference, channels, 12);
    ASSERT_EQ(out.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(out[k], want[k]) << "packet " << k;
    // And coding goes on.
    dropped = 0;
    const auto more = run_pipeline(p, channels, 8, 2, &dropped);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(more.size(), 2u);
}

// The frame slots hold the session latency of frames and two more, so that
// workers held for less lose nothing; four at least; never more than the
// byte bound, which still holds the largest latency the user can choose (3 s)
// of 128 channels.
TEST(encode_pipeline, frame_slots_follow_the_latency_within_the_byte_bound) {
    struct case_t {
        int channels;
        double latency;
        int frames;  // 0: as many as the bound holds
    };
    const double nan = std::nan("");
    const case_t cases[] = {
        {8, 0.0, 4},    {8, -1.0, 4},   {8, nan, 4},    {8, 0.04, 4},   {8, 0.25, 15},
        {8, 0.5, 27},   {8, 0.51, 28},  {16, 3.0, 152}, {128, 3.0, 152}, {128, 3600.0, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.latency << " s");
        const encoder_opus enc(pipeline_opus_format(c.channels), 960, opus_flag_header);
        const int frames = encode_pipeline_frames_for(enc, c.latency);
        const size_t bytes = encode_pipeline_slot_bytes(enc) * size_t(frames);
        if (c.frames > 0) {
            EXPECT_EQ(frames, c.frames);
        } else {
            EXPECT_GT(bytes + encode_pipeline_slot_bytes(enc), encode_pipeline_room_bytes);
        }
        EXPECT_LE(bytes, encode_pipeline_room_bytes);
    }
    // A slot holds the frame's samples and room for its packet: for 128
    // channels of 20 ms, 480 KiB of samples and 1.3 KiB of packet a channel.
    const encoder_opus wide(pipeline_opus_format(128), 960, opus_flag_header);
    EXPECT_LT(encode_pipeline_slot_bytes(wide), size_t(128 * 960 * 4 + 128 * 1400 + 4096));
}

// A pipeline remade for another latency takes over the stream of the one
// before: its workers start once the old ones are gone, and the frames go on
// with the next number and the same bytes as one encoder coding them all.
TEST(encode_pipeline, a_pipeline_continuing_another_numbers_its_frames_on) {
    const int channels = 16;
    encoder_opus reference(pipeline_opus_format(channels), 960, opus_flag_header);
    const auto want = encode_here(reference, channels, 30);  // 8 frames
    ASSERT_EQ(want.size(), 8u);

    auto enc = std::make_shared<encoder_opus>(pipeline_opus_format(channels), 960, opus_flag_header);
    tones_t tones(channels);
    std::vector<packet_t> out;
    const auto take = [&](const uint8_t* bytes, size_t size) { out.emplace_back(bytes, bytes + size); };
    encode_pipeline_options_t first_options;
    first_options.workers = 2;
    auto first = std::make_unique<encode_pipeline_t>(enc, std::move(first_options));
    for (int b = 0; b < 15; ++b) {  // frames 0 to 3, nothing left over
        EXPECT_EQ(first->feed(tones.next(), 256), 0);
        first->drain(take);
    }
    while (out.size() < 4) {
        first->drain(take);
        std::this_thread::yield();
    }
    encode_pipeline_options_t o;
    o.workers = 2;
    o.frames_in_flight = 30;
    o.workers_held = true;
    encode_pipeline_t second(enc, std::move(o));
    EXPECT_EQ(second.workers(), 0);
    EXPECT_EQ(second.frames_in_flight(), 30);
    second.continue_after(*first);
    first.reset();
    for (int b = 15; b < 30; ++b) EXPECT_EQ(second.feed(tones.next(), 256), 0);  // waits for its workers
    EXPECT_EQ(second.drain(take), 0);
    second.start_workers();
    EXPECT_EQ(second.workers(), 2);
    while (out.size() < 8) {
        second.drain(take);
        std::this_thread::yield();
    }
    ASSERT_EQ(out.size(), want.size());
    for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], want[k]) << "packet " << k;
}

// Idle workers look for frames on their own for a while, so the feed wakes
// nobody; workers that went to sleep are woken by the feed of the next
// frame, once per frame. The packets are the same either way.
TEST(encode_pipeline, feed_wakes_only_sleeping_workers) {
    const int channels = 8;
    const int blocks = 40;  // ten frames of 960
    encoder_opus reference(pipeline_opus_format(channels), 960, 0);
    const auto want = encode_here(reference, channels, blocks);
    ASSERT_EQ(want.size(), 10u);
    struct case_t {
        const char* name;
        std::chrono::milliseconds quiet;
    };
    for (const case_t& c : {case_t{"looking", std::chrono::hours(1)}, case_t{"asleep", std::chrono::milliseconds(0)}}) {
        SCOPED_TRACE(c.name);
        encode_pipeline_options_t o;
        o.workers = 2;
        o.poll_period = std::chrono::microseconds(200);
        o.quiet_before_sleeping = c.quiet;
        encode_pipeline_t p(std::make_shared<encoder_opus>(pipeline_opus_format(channels), 960, 0), std::move(o));
        const bool asleep = c.quiet.count() == 0;
        tones_t tones(channels);
        std::vector<packet_t> out;
        const auto take = [&](const uint8_t* bytes, size_t size) { out.emplace_back(bytes, bytes + size); };
        size_t frames = 0;
        for (int b = 0; b < blocks; ++b) {
            // The sleeping case feeds only once every worker sleeps, so each
            // frame needs its wake.
            while (asleep && p.sleeping_workers() < p.workers()) std::this_thread::yield();
            const uint64_t wakes = p.worker_wakes();
            p.feed(tones.next(), 256);
            if (size_t((b + 1) * 256 / 960) == frames) continue;
            ++frames;
            EXPECT_EQ(p.worker_wakes(), asleep ? wakes + 1 : 0u) << "block " << b;
            while (out.size() < frames) {
                p.drain(take);
                std::this_thread::yield();
            }
        }
        ASSERT_EQ(out.size(), want.size());
        for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], want[k]) << "packet " << k;
    }
}

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(encode_pipeline, destruction_with_frames_in_flight_joins_every_worker) {
    const size_t before = thread_count();
    for (int round = 0; round < 3; ++round) {
        auto enc = std::make_shared<encoder_opus>(pipeline_opus_format(32), 960, 0);
        std::atomic<int> coded{0};
        encode_pipeline_options_t o;
        o.workers = 3;
        o.before_group = [&](int, uint64_t) {
            coded.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        auto p = std::make_unique<encode_pipeline_t>(enc, std::move(o));
        EXPECT_EQ(p->workers(), 3);
        EXPECT_EQ(thread_count(), before + 3);
        tones_t tones(32);
        for (int b = 0; b < 15; ++b) p->feed(tones.next(), 256);  // three frames for the workers
        while (coded.load() == 0) std::this_thread::yield();
        p.reset();  // while frames are still being coded
        EXPECT_EQ(thread_count(), before);
    }
}

}  // namespace
