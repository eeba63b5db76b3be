/*
 * Tests device_buffer2_t, a power-of-two ring of planar float audio that a source fills by push
 * and a sink empties by pull. The tests cover sizing from the two block sizes, the silent prefill
 * up to the target fill, invalid settings, overflow and underflow, channel windows, wrap-around,
 * extra delay, fixed sizes, and a two-thread stream. planes_t holds the planar sample vectors plus
 * the pointer array that push and pull take. counting writes values that encode frame and channel,
 * so order and mapping faults show. drain removes the prefill so later pulls return pushed frames
 * first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "foundation/device_buffer.h"
#include "support/captured_log.h"
#include "support/test_seed.h"

namespace {

// Planar test audio: `channels` vectors of `frames` samples.
struct planes_t {
    // The initial value fills every sample, so any output sample pull leaves untouched keeps it
    // and shows. ptrs points into data, whose inner vectors are not resized afterwards.
    planes_t(int channels, uint32_t frames, float value = 0.0f)
        : data(size_t(channels), std::vector<float>(frames, value)) {
        for (auto& d : data) ptrs.push_back(d.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    float* const* get() { return ptrs.data(); }
};

// Channel c of frame i holds (start + i) * 10 + c, so order and channel
// mapping both show.
planes_t counting(int channels, uint32_t frames, uint32_t start) {
    // Example: start 5, frame 2, channel 1 holds (5 + 2) * 10 + 1 = 71.
    planes_t p(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < frames; ++i) p.data[size_t(c)][i] = float((start + i) * 10 + uint32_t(c));
    return p;
}

// Pulls and drops the prefill of silence.
void drain(device_buffer2_t& b, int channels) {
    // Pulls exactly the target fill; the assertion fails if the prefill held fewer frames.
    const uint32_t frames = uint32_t(b.target_fill());
    planes_t sink(channels, frames);
    ASSERT_EQ(b.pull(sink.get(), frames, channels, 0, 0), frames);
}

TEST(device_buffer, sizes_follow_both_block_sizes) {
    struct case_t {
        int32_t source_block, sink_block, extra_delay, fixed;
        int32_t target;
        uint32_t size;
    };
    // The rows fit a target of twice the larger block plus the extra delay and a ring of the
    // smallest power of two at least twice the target. For example, 256/480 gives 960, and 2048 is
    // the first power of two not below 1920. With 64/64 + 100 the target is 228 and the ring 512.
    const case_t cases[] = {
        {256, 480, 0, 0, 960, 2048},
        {512, 512, 0, 0, 1024, 2048},
        {480, 256, 0, 0, 960, 2048},
        {64, 64, 100, 0, 228, 512},
        {256, 480, 0, 8192, 960, 8192},  // a fixed size is used as given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source_block << " / " << c.sink_block << " + " << c.extra_delay);
        device_buffer2_t b;
        b.set_fixed_size(c.fixed);
        b.set_source_param({2, c.source_block});
        b.set_sink_param({2, c.sink_block});
        if (c.extra_delay != 0) {
            b.set_extra_delay(c.extra_delay);
            // The fill then starts at the extra delay itself.
            EXPECT_EQ(b.fill_level(), double(c.extra_delay));
            // Brings the fill back from the extra delay to the full target fill before the common
            // checks.
            b.reset();
        }
        EXPECT_TRUE(b.valid());
        EXPECT_EQ(b.target_fill(), c.target);
        EXPECT_EQ(b.size(), c.size);
        // The ring size is a power of two, so the mask is size - 1.
        EXPECT_EQ(b.mask(), c.size - 1);
        EXPECT_EQ(b.fill_level(), double(c.target));
        EXPECT_TRUE(b.is_filled());
    }
}

TEST(device_buffer, constructor_prefills_with_silence) {
    // Source 256 and sink 480 give a target of 960, all of it silence. Pulling it all leaves the
    // buffer no longer filled.
    device_buffer2_t b({2, 256}, {2, 480});
    planes_t out(2, 960, 7.0f);
    EXPECT_EQ(b.pull(out.get(), 960, 2, 0, 0), 960u);
    for (auto& ch : out.data)
        for (float v : ch) ASSERT_EQ(v, 0.0f);
    EXPECT_FALSE(b.is_filled());
}

TEST(device_buffer, invalid_block_size_refuses_push_and_pulls_silence) {
    test::captured_log_t log;
    // A sink block of 0 leaves the buffer invalid and logs the message exactly once.
    device_buffer2_t b({2, 256}, {2, 0});
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(log.count("device_buffer2_t::update_sn, invalid buffer size: m_source_param.buffer_size: 256, "
                        "m_sink_param.buffer_size: 0"),
              1u);
    planes_t in = counting(2, 64, 1);
    EXPECT_FALSE(b.push(in.get(), 64, 2));
    planes_t out(2, 64, 5.0f);
    // An invalid buffer delivers no frames but still writes zeros over the 5.0 fill.
    EXPECT_EQ(b.pull(out.get(), 64, 2, 0, 0), 0u);
    for (auto& ch : out.data)
        for (float v : ch) ASSERT_EQ(v, 0.0f);
    EXPECT_FALSE(b.is_filled());

    // A later valid configuration brings it to life.
    b.set_sink_param({2, 256});
    EXPECT_TRUE(b.valid());
    EXPECT_TRUE(b.push(in.get(), 64, 2));
}

TEST(device_buffer, oversized_block_keeps_its_last_block_size_frames) {
    test::captured_log_t log;
    device_buffer2_t b({1, 256}, {1, 256});
    drain(b, 1);
    planes_t in = counting(1, 600, 0);
    // 600 frames into a 256-frame block are accepted with one log line. Only the last 256 are
    // kept, frames 600 - 256 = 344 to 599, and the fill becomes exactly 256.
    EXPECT_TRUE(b.push(in.get(), 600, 1));
    EXPECT_EQ(log.count("device_buffer2_t::push: to many samples received - buffer size: 256, num received frames: 600"),
              1u);
    EXPECT_EQ(b.fill_level(), 256.0);
    planes_t out(1, 256);
    EXPECT_EQ(b.pull(out.get(), 256, 1, 0, 0), 256u);
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(out.data[0][i], float((344 + i) * 10)) << i;
}

TEST(device_buffer, overflow_drops_the_oldest_and_keeps_the_new_block) {
    // A 256-frame block gives a target of 512 and a 1024-frame ring.
    device_buffer2_t b({1, 256}, {1, 256});  // target 512, ring 1024
    uint32_t next = 1;
    bool accepted = true;
    int pushes = 0;
    while (accepted) {
        planes_t in = counting(1, 256, next);
        // Pushes 1 and 2 take the fill from 512 to 768 and then to 1024. Push 3 does not fit and
        // returns false. ASSERT_LT stops the loop if push never refuses.
        accepted = b.push(in.get(), 256, 1);
        next += 256;
        ASSERT_LT(++pushes, 10);
    }
    EXPECT_EQ(pushes, 3);  // 512 + 256 + 256 fits exactly, the third block does not
    // The refused block is still stored: the oldest frames are dropped until the fill is the
    // target plus 256, which is 768. Those are exactly the three pushed blocks, frames 1 to 768,
    // because the prefill silence was dropped.
    EXPECT_EQ(b.fill_level(), double(b.target_fill() + 256));
    // What remains ends with the new block, preceded by the target fill.
    planes_t out(1, 768);
    EXPECT_EQ(b.pull(out.get(), 768, 1, 0, 0), 768u);
    EXPECT_EQ(out.data[0][767], float((next - 1) * 10));
    EXPECT_EQ(out.data[0][0], float((next - 768) * 10));
}

TEST(device_buffer, underflow_delivers_what_there_is_and_pads_with_silence) {
    device_buffer2_t b({2, 128}, {2, 128});
    drain(b, 2);
    planes_t in = counting(2, 100, 0);
    ASSERT_TRUE(b.push(in.get(), 100, 2));
    planes_t out(2, 128, 9.0f);
    // Only 100 of the 128 frames exist. Pull returns 100 and zeroes the other 28, which were
    // filled with 9.
    EXPECT_EQ(b.pull(out.get(), 128, 2, 0, 0), 100u);
    for (int c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(out.data[size_t(c)][i], float(i * 10 + uint32_t(c)));
        for (uint32_t i = 100; i < 128; ++i) ASSERT_EQ(out.data[size_t(c)][i], 0.0f);
    }
    EXPECT_EQ(b.fill_level(), 0.0);
}

TEST(device_buffer, channel_windows_map_sources_to_outputs) {
    struct case_t {
        int32_t outputs, first_source, first_output;
        std::vector<int> source_of;  // per output: source channel, or -1 for silence
    };
    // Each row gives the output count, the first source channel and the first output channel.
    // Copying pairs source first_source + k with output first_output + k while both stay in range,
    // here 2 source channels and the row's outputs. Every other output gets silence, and a start
    // outside those ranges copies nothing.
    const case_t cases[] = {
        {4, 0, 1, {-1, 0, 1, -1}},
        {2, 1, 0, {1, -1}},
        {1, 0, 0, {0}},
        {3, 2, 0, {-1, -1, -1}},      // first source at the end: nothing to copy
        {2, 0, 2, {-1, -1}},          // first output at the end
        {2, 5, 0, {-1, -1}},          // outside the ranges: refused, all silence
        {2, 0, 7, {-1, -1}},
        {2, -1, 0, {-1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.outputs << " outputs from " << c.first_source << " to " << c.first_output);
        device_buffer2_t b({2, 64}, {2, 64});
        drain(b, 2);
        planes_t in = counting(2, 64, 0);
        ASSERT_TRUE(b.push(in.get(), 64, 2));
        planes_t out(c.outputs, 64, 3.0f);
        b.pull(out.get(), 64, c.outputs, c.first_source, c.first_output);
        for (int o = 0; o < c.outputs; ++o)
            for (uint32_t i = 0; i < 64; ++i) {
                const int s = c.source_of[size_t(o)];
                ASSERT_EQ(out.data[size_t(o)][i], s < 0 ? 0.0f : float(i * 10 + uint32_t(s))) << "output " << o;
            }
        // The 64 frames count as read whether or not any channel was copied.
        EXPECT_EQ(b.fill_level(), 0.0);  // consumed even when nothing was copied
    }
}

TEST(device_buffer, missing_source_channels_are_written_as_silence) {
    // The ring holds 3 channels, but push supplies only 1. The other two are read back as zeros,
    // not the 4.0 fill.
    device_buffer2_t b({3, 64}, {3, 64});
    drain(b, 3);
    planes_t in = counting(1, 64, 0);
    ASSERT_TRUE(b.push(in.get(), 64, 1));
    planes_t out(3, 64, 4.0f);
    ASSERT_EQ(b.pull(out.get(), 64, 3, 0, 0), 64u);
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(out.data[0][i], float(i * 10));
        ASSERT_EQ(out.data[1][i], 0.0f);
        ASSERT_EQ(out.data[2][i], 0.0f);
    }
}

// Blocks of odd sizes walk the indices across the ring end many times; the
// stream must come out as it went in.
TEST(device_buffer, wrapping_copies_equal_the_unwrapped_stream) {
    // Source 100 and sink 70 give a target of 200 and a ring of 512. 40 rounds write 4000 frames,
    // wrapping the ring about eight times.
    device_buffer2_t b({2, 100}, {2, 70});  // target 200, ring 512
    drain(b, 2);
    uint32_t written = 0, read = 0;
    for (int round = 0; round < 40; ++round) {
        planes_t in = counting(2, 100, written);
        ASSERT_TRUE(b.push(in.get(), 100, 2));
        written += 100;
        // Pulls only while at least 70 pushed frames remain unread, so every pull is full and
        // carries no padding.
        while (written - read >= 70) {
            planes_t out(2, 70);
            ASSERT_EQ(b.pull(out.get(), 70, 2, 0, 0), 70u);
            for (int c = 0; c < 2; ++c)
                for (uint32_t i = 0; i < 70; ++i)
                    ASSERT_EQ(out.data[size_t(c)][i], float((read + i) * 10 + uint32_t(c))) << round;
            read += 70;
        }
    }
}

TEST(device_buffer, extra_delay_recomputes_and_starts_at_the_delay) {
    device_buffer2_t b({2, 256}, {2, 480});
    // 2 * 480 + 100 = 1060, and the ring grows to 4096 because 2120 exceeds 2048. The fill
    // restarts at the delay value, not the new target.
    b.set_extra_delay(100);
    EXPECT_EQ(b.target_fill(), 1060);
    EXPECT_EQ(b.size(), 4096u);
    EXPECT_EQ(b.fill_level(), 100.0);
    EXPECT_FALSE(b.is_filled());
    b.set_extra_delay(100);  // unchanged: nothing moves
    EXPECT_EQ(b.fill_level(), 100.0);
    b.reset();
    EXPECT_EQ(b.fill_level(), 1060.0);
}

TEST(device_buffer, unusable_fixed_size_falls_back_to_the_computed_one) {
    // Each value is refused with one log line and the computed 2048-frame ring is used.
    for (int32_t fixed : {1000, 512, 256}) {  // not a power of two; not above the target fill 960
        test::captured_log_t log;
        device_buffer2_t b;
        b.set_fixed_size(fixed);
        b.set_source_param({2, 256});
        b.set_sink_param({2, 480});
        EXPECT_TRUE(b.valid());
        EXPECT_EQ(b.size(), 2048u) << fixed;
        EXPECT_EQ(log.count("device_buffer2_t::update_sn, fixed size"), 1u);
    }
}

TEST(device_buffer, negative_extra_delay_that_eats_the_prefill_invalidates) {
    test::captured_log_t log;
    device_buffer2_t b({1, 64}, {1, 64});
    // Twice the 64-frame block is 128, so a delay of -128 leaves no target fill. The buffer
    // becomes invalid and refuses push.
    b.set_extra_delay(-128);
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(log.count("device_buffer2_t::update_sn, invalid target fill"), 1u);
    planes_t in(1, 64);
    EXPECT_FALSE(b.push(in.get(), 64, 1));
}

// A writer pushes a counter in random-sized blocks, a reader pulls random
// sized blocks and checks the sequence. The writer never lets the ring
// overflow, so nothing may be lost, repeated or reordered.
TEST(device_buffer, two_threads_keep_the_sequence) {
    const uint32_t seed = test::random_seed("device_buffer stress");
    // Up to 2^24 every counter value is an exact float, so the equality checks cannot be fooled by
    // rounding.
    constexpr uint32_t total = 1u << 22;  // floats count exactly up to 2^24
    constexpr int channels = 2;
    device_buffer2_t b({channels, 256}, {channels, 192});
    const uint32_t size = b.size();
    const uint32_t prefill = uint32_t(b.target_fill());
    std::atomic<bool> failed{false};

    std::thread writer([&] {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<uint32_t> len(1, 512);
        std::vector<float> buf0(512), buf1(512);
        // Channel 1 carries the negated counter, so swapped or duplicated channels fail.
        const float* ptrs[channels] = {buf0.data(), buf1.data()};
        uint32_t next = 1;
        while (next <= total && !failed) {
            const uint32_t n = std::min(len(rng), total - next + 1);
            // The writer waits while the block would not fit in the ring, so the overflow drop is
            // never triggered and every frame must arrive.
            if (b.fill_level() + n > size) {
                std::this_thread::yield();
                continue;
            }
            for (uint32_t i = 0; i < n; ++i) {
                buf0[i] = float(next + i);
                buf1[i] = -float(next + i);
            }
            if (!b.push(ptrs, n, channels)) failed = true;
            next += n;
        }
    });

    // Different seed, so reader and writer block sizes do not line up.
    std::mt19937 rng(seed ^ 0x9e3779b9u);
    std::uniform_int_distribution<uint32_t> len(1, 400);
    std::vector<float> out0(400), out1(400);
    float* ptrs[channels] = {out0.data(), out1.data()};
    uint32_t silence = 0, expected = 1;
    while (expected <= total && !failed) {
        const uint32_t n = len(rng);
        const uint32_t got = b.pull(ptrs, n, channels, 0, 0);
        for (uint32_t i = 0; i < got; ++i) {
            // The first target-fill frames are prefill silence and are checked only for being
            // zero.
            if (silence < prefill) {
                if (out0[i] != 0.0f) failed = true;
                ++silence;
                continue;
            }
            if (out0[i] != float(expected) || out1[i] != -float(expected)) {
                ADD_FAILURE() << "at " << expected << " got " << out0[i] << " / " << out1[i];
                // The atomic flag also stops the writer loop, so a failure ends both threads.
                failed = true;
                break;
            }
            ++expected;
        }
        // An empty pull means the writer has not caught up; yield instead of spinning.
        if (got == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_FALSE(failed);
    // Only reached when all 2^22 values arrived in order.
    EXPECT_EQ(expected, total + 1);
}

}  // namespace
