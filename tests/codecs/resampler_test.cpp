/*
 * Exercises the resampler's buffering and conversion through its free functions: the input needed
 * before output starts, ring sizes, priming and repriming after underruns, overflow, ring rebuilds
 * when parameters change, transactions that defer changes, and conversion of a sine. Each test
 * builds a resampler from two side descriptions, pushes planar blocks whose values encode their
 * stream position, and pulls blocks back to check counts and values. Log lines are counted with
 * captured_log_t to check that each warning appears once per run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codecs/resampler.h"
#include "support/captured_log.h"

namespace {

using shared::resampler_block_t;

// Only the addresses matter: they tell the resampler whether the two sides share a device or a
// clock.
int device_a = 0, device_b = 0;

// Two null clocks count as one clock in these tests: equal rates on two devices then copy without
// a converter.
resampler_params_t side(double rate, const void* device, const void* clock, int32_t block) {
    resampler_params_t p;
    p.rate = rate;
    p.device = device;
    p.clock = clock;
    p.block_size = block;
    return p;
}

// Planar audio of `channels` channels and `frames` frames.
struct planes_t {
    planes_t(int channels, int frames, float value = 0.0f)
        : data(size_t(channels), std::vector<float>(size_t(frames), value)) {
        for (auto& d : data) ptrs.push_back(d.data());
    }
    // Takes the frame count from the first channel; block(frames) passes a shorter length over the
    // same buffers and must not exceed it.
    resampler_block_t block() { return {ptrs.data(), int32_t(ptrs.size()), int32_t(data[0].size())}; }
    resampler_block_t block(int frames) { return {ptrs.data(), int32_t(ptrs.size()), frames}; }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

// Channel c of stream frame i holds i * 4 + c.
planes_t counting(int channels, int frames, int start) {
    planes_t p(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) p.data[size_t(c)][size_t(i)] = float((start + i) * 4 + c);
    return p;
}

// With a converter, required input is twice the larger of the source block and the destination
// block in source frames, plus the converter's delay: 48 to 44.1 with blocks 256 / 1024 gives
// ceil(1024 × 48000 / 44100) = 1115, so 2 × 1115 + 36. Without one it is the larger block on one
// device and two blocks across devices. In these cases a converter appears when the rates differ
// or the sides name different clocks.
TEST(resampler, sizes_and_required_input) {
    struct case_t {
        const char* name;
        resampler_params_t src, dst;
        bool converter;
        int32_t required;
        int ring;
    };
    const case_t cases[] = {
        {"equal rates, same device", side(48000, &device_a, nullptr, 512), side(48000, &device_a, nullptr, 512), false,
         512, 2048},
        {"equal rates, two devices", side(48000, &device_a, nullptr, 512), side(48000, &device_b, nullptr, 512), false,
         1024, 4096},
        // A converter's own delay (half its kernel, longer when converting
        // down) counts, with one clock or two.
        {"44.1 to 48, two devices", side(44100, &device_a, nullptr, 512), side(48000, &device_b, nullptr, 512), true,
         2 * 512 + 32, 4096},
        {"48 to 44.1, blocks 256 / 1024", side(48000, &device_a, nullptr, 256), side(44100, &device_b, nullptr, 1024),
         true, 2 * 1115 + 36, 4096},
        {"44.1 to 48, two clocks", side(44100, &device_a, &device_a, 512), side(48000, &device_b, &device_b, 512),
         true, 2 * 512 + 32, 4096},
        {"equal rates, two clocks", side(48000, &device_a, &device_a, 480), side(48000, &device_b, &device_b, 480),
         true, 2 * 480 + 32, 2048},
        {"48 to 44.1, two clocks", side(48000, &device_a, &device_a, 512), side(44100, &device_b, &device_b, 512),
         true, 2 * 558 + 36, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = shared::resampler_create(2, c.src, c.dst);
        EXPECT_EQ(r->has_converter(), c.converter);
        EXPECT_EQ(r->ring_size(), c.ring);
        EXPECT_EQ(shared::resampler_get_src_params(r), c.src);
        EXPECT_EQ(shared::resampler_get_dst_params(r), c.dst);
        // Priming ends exactly at the required input.
        planes_t in(2, c.required - 1);
        shared::resampler_push(r, in.block(), nullptr);
        EXPECT_FALSE(shared::resampler_has_enough_input(r));
        planes_t one(2, 1);
        shared::resampler_push(r, one.block(), nullptr);
        EXPECT_TRUE(shared::resampler_has_enough_input(r));
        // With two clocks the converter starts at the nominal ratio of source rate to destination
        // rate.
        if (c.src.clock != c.dst.clock) {
            EXPECT_DOUBLE_EQ(r->current_ratio(), c.src.rate / c.dst.rate);
        }
    }
}

TEST(resampler, copies_without_converter_prime_and_reprime_after_an_underrun) {
    test::captured_log_t log;
    // Two devices with 256-frame blocks need 512 frames before the first output.
    auto r = shared::resampler_create(2, side(48000, &device_a, nullptr, 256), side(48000, &device_b, nullptr, 256));
    ASSERT_FALSE(r->has_converter());  // required input 512
    int pushed = 0, pulled = 0;
    planes_t out(2, 256, -1.0f);

    planes_t first = counting(2, 256, pushed);
    shared::resampler_push(r, first.block(), nullptr);
    pushed += 256;
    // Only 256 of the 512 frames are buffered, so the pull returns 0.
    EXPECT_EQ(shared::resampler_pull(r, out.block(), nullptr), 0);
    EXPECT_EQ(out.data[0][0], -1.0f);  // untouched while priming

    planes_t second = counting(2, 256, pushed);
    shared::resampler_push(r, second.block(), nullptr);
    pushed += 256;
    // Once primed, both pulls return frames in push order.
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(shared::resampler_pull(r, out.block(), nullptr), 256);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i) ASSERT_EQ(out.data[size_t(c)][size_t(i)], float((pulled + i) * 4 + c));
        pulled += 256;
    }

    // 100 more frames: primed, so the pull delivers them and underruns.
    planes_t third = counting(2, 100, pushed);
    shared::resampler_push(r, third.block(), nullptr);
    pushed += 100;
    std::fill(out.data[0].begin(), out.data[0].end(), -1.0f);
    EXPECT_EQ(shared::resampler_pull(r, out.block(), nullptr), 100);
    EXPECT_EQ(out.data[0][99], float((pulled + 99) * 4));
    EXPECT_EQ(out.data[0][100], -1.0f);  // beyond the produced frames: left as it was
    pulled += 100;
    EXPECT_EQ(log.count("resampler_pull: buffer underflow gotten: 100 samples instead of: 256\n"), 1u);

    // Priming again: nothing until 512 frames are buffered.
    planes_t fourth = counting(2, 511, pushed);
    shared::resampler_push(r, fourth.block(), nullptr);
    pushed += 511;
    // The short pull started priming again: 511 frames are not enough, and pulls that return
    // nothing add no log line.
    EXPECT_EQ(shared::resampler_pull(r, out.block(), nullptr), 0);
    EXPECT_EQ(shared::resampler_pull(r, out.block(), nullptr), 0);
    EXPECT_EQ(log.count("resampler_pull: buffer underflow"), 1u);
    planes_t fifth = counting(2, 1, pushed);
    shared::resampler_push(r, fifth.block(), nullptr);
    EXPECT_EQ(shared::resampler_pull(r, out.block(), nullptr), 256);
    // 356 frames have been pulled, so channel 1 of the first output frame holds 356 × 4 + 1.
    EXPECT_EQ(out.data[1][0], float(pulled * 4 + 1));

    // Primed again and short again: still one line until the next reset.
    planes_t sixth = counting(2, 100, pushed + 1);
    shared::resampler_push(r, sixth.block(), nullptr);
    shared::resampler_pull(r, out.block(), nullptr);
    // 256 frames left after the full pull plus these 100 make the second pull short, but the
    // warning is not repeated.
    shared::resampler_pull(r, out.block(), nullptr);
    EXPECT_EQ(log.count("resampler_pull: buffer underflow"), 1u);
    shared::resampler_reset(r);
    planes_t seventh = counting(2, 600, 0);
    // 600 frames pass the 512 needed; the pulls return 256, 256 and 88, and the short third pull
    // logs again because reset began a new run.
    shared::resampler_push(r, seventh.block(), nullptr);
    shared::resampler_pull(r, out.block(), nullptr);
    shared::resampler_pull(r, out.block(), nullptr);
    shared::resampler_pull(r, out.block(), nullptr);
    EXPECT_EQ(log.count("resampler_pull: buffer underflow"), 2u) << "a reset starts a new run";
}

TEST(resampler, overflow_drops_the_newest_frames_and_logs_once) {
    test::captured_log_t log;
    // One device with 512-frame blocks gives a 2048-frame ring that holds at most 2047 frames.
    auto r = shared::resampler_create(1, side(48000, &device_a, nullptr, 512), side(48000, &device_a, nullptr, 512));
    ASSERT_EQ(r->ring_size(), 2048);
    planes_t fill = counting(1, 1547, 0);
    shared::resampler_push(r, fill.block(), nullptr);
    EXPECT_TRUE(r->all_accepted());
    EXPECT_TRUE(shared::resampler_has_room(r));  // 500 free, but the last push fit

    planes_t big = counting(1, 600, 1547);
    // Only 500 of the 600 frames fit; the last 100 are dropped and the ring is full.
    shared::resampler_push(r, big.block(), nullptr);
    EXPECT_FALSE(r->all_accepted());
    EXPECT_FALSE(shared::resampler_has_room(r));
    EXPECT_EQ(r->buffered(), 2047);
    const size_t lines = log.count("resamples, rb_copy_from - buffer overflow, sound drops will be heard");
    EXPECT_LE(lines, 1u);  // once per process: an earlier test may have had it
    // Pushing into a full ring drops the whole block and logs nothing more.
    shared::resampler_push(r, big.block(), nullptr);
    EXPECT_EQ(log.count("resamples, rb_copy_from - buffer overflow"), lines);

    // The oldest frames are intact; the stream ends where the room did.
    planes_t out(1, 2047);
    ASSERT_EQ(shared::resampler_pull(r, out.block(), nullptr), 2047);
    // Frames 0 to 1546 come from the first push and 1547 to 2046 from the first 500 of the second.
    for (int i = 0; i < 2047; ++i) ASSERT_EQ(out.data[0][size_t(i)], float(i * 4));
    EXPECT_TRUE(shared::resampler_has_room(r));
}

TEST(resampler, a_new_block_size_rebuilds_the_ring_and_keeps_the_oldest_frames) {
    for (int lead : {0, 1500}) {  // the second run puts the buffered span across the ring end
        SCOPED_TRACE(lead);
        auto r = shared::resampler_create(2, side(48000, &device_a, nullptr, 512), side(48000, &device_a, nullptr, 512));
        planes_t scratch(2, 1500);
        if (lead != 0) {
            // Pushing and pulling 1500 frames moves the read position, so the next 1200 frames
            // wrap past the 2048-frame ring end.
            shared::resampler_push(r, scratch.block(lead), nullptr);
            ASSERT_EQ(shared::resampler_pull(r, scratch.block(lead), nullptr), lead);
        }
        planes_t in = counting(2, 1200, 0);
        shared::resampler_push(r, in.block(), nullptr);
        planes_t out(2, 200);
        // 1000 frames, stream frames 200 to 1199, stay buffered.
        ASSERT_EQ(shared::resampler_pull(r, out.block(), nullptr), 200);

        // A 2048-frame destination block doubles the ring and raises the required input to 2048,
        // keeping the buffered frames in order.
        shared::resampler_set_dst_params(r, side(48000, &device_a, nullptr, 2048));
        EXPECT_EQ(r->ring_size(), 4096);
        EXPECT_EQ(r->buffered(), 1000);
        EXPECT_FALSE(shared::resampler_has_enough_input(r));  // priming again: 2048 needed
        planes_t more = counting(2, 1048, 1200);
        // 1048 more frames bring the buffer to exactly 2048, so one pull returns frames 200 to
        // 2247 without a gap.
        shared::resampler_push(r, more.block(), nullptr);
        planes_t all(2, 2048);
        ASSERT_EQ(shared::resampler_pull(r, all.block(), nullptr), 2048);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 2048; ++i) ASSERT_EQ(all.data[size_t(c)][size_t(i)], float((200 + i) * 4 + c)) << i;
    }
}

TEST(resampler, a_smaller_ring_keeps_what_fits) {
    auto r = shared::resampler_create(1, side(44100, &device_a, nullptr, 512), side(48000, &device_b, nullptr, 512));
    ASSERT_EQ(r->ring_size(), 4096);
    planes_t in = counting(1, 3000, 0);
    // 3000 frames fit in the 4096-frame ring of the converting setup.
    shared::resampler_push(r, in.block(), nullptr);
    // Same rate and device on both sides: 2048 frames, keeping 2048 − 1024.
    shared::resampler_set_src_params(r, side(48000, &device_b, nullptr, 512));
    EXPECT_FALSE(r->has_converter());
    EXPECT_EQ(r->ring_size(), 2048);
    EXPECT_EQ(r->buffered(), 1024);
    planes_t out(1, 1024);
    // The pulled values are the pushed ones from the stream start, so the ring held unconverted
    // input and the shrink kept the oldest frames.
    ASSERT_EQ(shared::resampler_pull(r, out.block(), nullptr), 1024);
    EXPECT_EQ(out.data[0][0], 0.0f);
    EXPECT_EQ(out.data[0][1023], float(1023 * 4));
}

TEST(resampler, changes_inside_a_transaction_commit_once_at_its_end) {
    auto r = shared::resampler_create(2, side(48000, &device_a, nullptr, 512), side(48000, &device_a, nullptr, 512));
    auto other = shared::resampler_create(2, side(48000, &device_a, nullptr, 512), side(48000, &device_a, nullptr, 512));
    const auto src = side(44100, &device_a, nullptr, 256);
    const auto dst = side(48000, &device_b, nullptr, 1024);
    {
        // The outer transaction holds both changes; the inner one ends without committing.
        shared::resampler_transaction_t t(r);
        shared::resampler_set_src_params(r, src);
        {
            shared::resampler_transaction_t inner(r);  // joins the outer one
            shared::resampler_set_dst_params(r, dst);
        }
        // Inside the transaction the old source parameters and the copy-only setup still apply.
        EXPECT_EQ(shared::resampler_get_src_params(r).rate, 48000.0);
        EXPECT_FALSE(r->has_converter());
        // Another resampler changed meanwhile commits at once.
        shared::resampler_set_dst_params(other, side(44100, &device_b, nullptr, 512));
        EXPECT_TRUE(other->has_converter());
    }
    // Leaving the outer transaction commits both sides together; the rates now differ, so a
    // converter exists.
    EXPECT_EQ(shared::resampler_get_src_params(r), src);
    EXPECT_EQ(shared::resampler_get_dst_params(r), dst);
    EXPECT_TRUE(r->has_converter());
    // 2 × max(256, ceil(1024 × 0.91875) = 941) + 32 = 1914; + 512 → 4096.
    EXPECT_EQ(r->ring_size(), 4096);
}

TEST(resampler, converts_44100_to_48000_keeping_pitch_and_rate) {
    // 441 frames at 44.1 kHz and 480 at 48 kHz are both 10 ms, so one push and one pull per step
    // keep pace; 200 steps are 2 s.
    auto r = shared::resampler_create(2, side(44100, &device_a, nullptr, 441), side(48000, &device_b, nullptr, 480));
    const double pi = std::acos(-1.0);
    int in_frames = 0, out_frames = 0, crossings = 0;
    float last = 0.0f;
    planes_t out(2, 480);
    for (int k = 0; k < 200; ++k) {  // 2 s
        planes_t in(2, 441);
        for (int i = 0; i < 441; ++i) {
            // Channel 1 is the negation of channel 0, so opposite signs at the output show both
            // channels are filtered alike.
            const float v = float(0.5 * std::sin(2 * pi * 1000.0 * (in_frames + i) / 44100.0));
            in.data[0][size_t(i)] = v;
            in.data[1][size_t(i)] = -v;
        }
        in_frames += 441;
        shared::resampler_push(r, in.block(), nullptr);
        const int got = shared::resampler_pull(r, out.block(), nullptr);
        for (int i = 0; i < got; ++i) {
            const float v = out.data[0][size_t(i)];
            ASSERT_NEAR(out.data[1][size_t(i)], -v, 1e-6f);
            // The input amplitude is 0.5; 0.6 leaves room for the converter's ripple but catches a
            // gain error.
            ASSERT_LT(std::fabs(v), 0.6f);
            // Crossings are counted only after the first 4800 output frames, 0.1 s, past priming
            // and the filter's onset.
            if (out_frames + i > 4800 && (last < 0.0f) != (v < 0.0f)) ++crossings;
            last = v;
        }
        out_frames += got;
    }
    // Everything converted but the priming, at 480 frames per 441.
    EXPECT_GE(out_frames, 190 * 480);
    // 1 kHz: two crossings per millisecond of output after the first 0.1 s.
    const double ms = (out_frames - 4800) / 48.0;
    // A wrong ratio would shift the pitch and so the crossing count; 4 allows for the ends of the
    // counted span.
    EXPECT_NEAR(crossings, 2 * ms, 4.0);
}

TEST(resampler, blocks_with_fewer_channels_use_the_ones_they_have) {
    auto r = shared::resampler_create(4, side(44100, &device_a, nullptr, 512), side(48000, &device_b, nullptr, 512));
    // Blocks carry 2 of the 4 configured channels; 6 pushes give 3072 frames at a constant 0.25.
    planes_t in(2, 512, 0.25f);
    for (int k = 0; k < 6; ++k) shared::resampler_push(r, in.block(), nullptr);
    planes_t out(1, 2000, 9.0f);  // more frames than the spare channel buffer at once
    const int got = shared::resampler_pull(r, out.block(), nullptr);
    EXPECT_GT(got, 1024);
    // A constant input leaves the converter near its own value, so the last produced frame is
    // close to 0.25.
    EXPECT_NEAR(out.data[0][size_t(got - 1)], 0.25f, 0.01f);
}

TEST(resampler, a_converter_that_cannot_be_made_is_logged_and_copying_goes_on) {
    test::captured_log_t log;
    // A source rate of 0 keeps the converter from being made; the failure is logged with the error
    // code and both rates.
    auto r = shared::resampler_create(1, side(0.0, &device_a, nullptr, 64), side(48000, &device_a, nullptr, 64));
    EXPECT_FALSE(r->has_converter());
    EXPECT_EQ(log.count("resampler, resampler_commit_transaction - soxr failed with error: -1 src SR: 0, dst SR: 48000, "
                        "num_channels: 1"),
              1u)
        << log.text();
    planes_t in = counting(1, 128, 0);
    shared::resampler_push(r, in.block(), nullptr);
    planes_t out(1, 64);
    // Without a converter frames are copied: with 64 frames required and 128 pushed, the pull
    // returns frames 0 to 63 unchanged.
    EXPECT_EQ(shared::resampler_pull(r, out.block(), nullptr), 64);
    EXPECT_EQ(out.data[0][63], float(63 * 4));
}

TEST(resampler, reset_empties_and_primes_again) {
    auto r = shared::resampler_create(1, side(48000, &device_a, nullptr, 64), side(48000, &device_a, nullptr, 64));
    planes_t in(1, 200);
    shared::resampler_push(r, in.block(), nullptr);
    EXPECT_TRUE(shared::resampler_has_enough_input(r));
    // Reset drops every buffered frame and restarts priming, so the 64-frame requirement applies
    // again.
    shared::resampler_reset(r);
    EXPECT_EQ(r->buffered(), 0);
    EXPECT_FALSE(shared::resampler_has_enough_input(r));
    EXPECT_TRUE(shared::resampler_has_room(r));
}

}  // namespace
