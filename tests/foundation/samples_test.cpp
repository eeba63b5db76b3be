/*
 * Tests the sample helpers: decibel conversion in both directions, interleaving and deinterleaving
 * of four-byte samples, peak search, and in-place scaling by a gain. Counts of zero or below leave
 * every buffer untouched. The scaling test holds the vector loop to a plain element-by-element
 * multiply and compares the two results as raw bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/samples.h"

namespace {

using namespace shared;

TEST(samples, gains_and_decibels) {
    const float gains[] = {1.0f, 0.5f, 0.0f, 2.0f};
    float db[4];
    // Gains map to 20·log10(gain) decibels: 0.5 gives about -6.02 dB and 2 gives about +6.02 dB. A
    // gain of 0 gives minus infinity rather than a finite floor.
    gains_to_db(db, gains, 4);
    EXPECT_FLOAT_EQ(db[0], 0.0f);
    EXPECT_NEAR(db[1], -6.0206f, 1e-4);
    EXPECT_EQ(db[2], -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(db[3], 6.0206f, 1e-4);
    const float back_in[] = {-6.0206f, 0.0f};
    float back[2];
    // db_to_gains is the inverse, so -6.0206 dB comes back to 0.5 within 1e-5.
    db_to_gains(back, back_in, 2);
    EXPECT_NEAR(back[0], 0.5f, 1e-5);
    EXPECT_FLOAT_EQ(back[1], 1.0f);
}

TEST(samples, layout_round_trip_is_bit_exact) {
    // Channel counts run from mono up to 128, and the frame counts include odd ones.
    for (int16_t channels : {1, 2, 7, 128}) {
        for (int32_t frames : {1, 33, 256}) {
            std::vector<uint32_t> inter(static_cast<size_t>(frames) * channels);
            // Each slot gets a value derived from its index, so a misplaced sample shows up in the
            // comparison.
            for (size_t i = 0; i < inter.size(); ++i) inter[i] = static_cast<uint32_t>(i * 2654435761u);
            std::vector<std::vector<uint32_t>> planar(channels, std::vector<uint32_t>(frames));
            std::vector<void*> ptrs;
            for (auto& ch : planar) ptrs.push_back(ch.data());
            // Planar channel c at frame f receives interleaved element f * channels + c, as the
            // check on the last frame below confirms.
            EXPECT_EQ(deinterleave(ptrs.data(), inter.data(), frames, channels), 0);
            for (int16_t c = 0; c < channels; ++c)
                ASSERT_EQ(planar[c][frames - 1], inter[static_cast<size_t>(frames - 1) * channels + c]);
            std::vector<uint32_t> again(inter.size(), 0);
            // Interleaving the planar copy must restore the original buffer bit for bit.
            interleave(again.data(), reinterpret_cast<const void* const*>(ptrs.data()), frames, channels);
            ASSERT_EQ(again, inter) << channels << " x " << frames;
        }
    }
}

TEST(samples, zero_or_negative_counts_do_nothing) {
    float x[2] = {1.0f, 2.0f};
    // A negative count must act like zero, not like a huge length.
    scale_samples(x, 0, 5.0f);
    scale_samples(x, -3, 5.0f);
    EXPECT_EQ(x[0], 1.0f);
    void* planar[1] = {x};
    uint32_t inter[2] = {7, 7};
    deinterleave(planar, inter, 0, 1);
    interleave(inter, reinterpret_cast<const void* const*>(planar), -1, 1);
    EXPECT_EQ(x[0], 1.0f);
    EXPECT_EQ(inter[0], 7u);
}

TEST(samples, peak_and_scale) {
    const float mixed[] = {0.25f, -0.75f, 0.5f};
    EXPECT_FLOAT_EQ(peak_abs(mixed, 3), 0.75f);
    const float negative[] = {-0.1f, -0.9f, -0.3f};
    EXPECT_FLOAT_EQ(peak_abs(negative, 3), 0.9f);
    const float positive[] = {0.1f, 0.2f};
    EXPECT_FLOAT_EQ(peak_abs(positive, 2), 0.2f);
    // An empty range gives the largest finite float, not 0.
    EXPECT_FLOAT_EQ(peak_abs(mixed, 0), 3.4028235e38f);

    // 37 is not a multiple of eight, so the tail after the whole blocks is scaled too.
    std::vector<float> v(37, 2.0f);
    scale_samples(v.data(), 37, 0.5f);
    for (float s : v) EXPECT_FLOAT_EQ(s, 1.0f);
}

// The vector loop against the plain one, to the bit: every length of a few
// vector widths (whole blocks of eight, and each tail), starts off the
// 16-byte line, gains that round, flush to zero or overflow, and samples
// that are denormal, infinite, NaN or negative zero. Nothing past the end
// is touched.
TEST(samples, scale_is_bit_identical_to_the_plain_loop_at_every_length_and_tail) {
    const float inf = std::numeric_limits<float>::infinity();
    const float gains[] = {0.5f, -1.7f, 0.0f, 1.0f / 3.0f, 1e-30f, 3e30f, inf, -inf};
    const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-42f, inf, -inf, std::nanf("7"), 1.0f, -0.3333333f};
    for (float gain : gains) {
        for (int32_t count : {1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 255, 257, 1023}) {
            for (int32_t start : {0, 1, 2, 3}) {
                // Up to three samples before the range and four spare ones after it must come out
                // unchanged.
                std::vector<float> in(static_cast<size_t>(start + count + 4));
                // Every fifth sample is a special value; the rest follow a sine, so the ordinary
                // values vary.
                for (size_t i = 0; i < in.size(); ++i)
                    in[i] = i % 5 == 4 ? specials[i / 5 % std::size(specials)]
                                       : static_cast<float>(std::sin(0.37 * static_cast<double>(i))) * 1.7f;
                std::vector<float> want = in, got = in;
                for (int32_t k = 0; k < count; ++k) want[static_cast<size_t>(start + k)] *= gain;
                scale_samples(got.data() + start, count, gain);
                // memcmp compares raw bits, so NaN payloads and the sign of zero must match too,
                // which == on floats would not check.
                ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * got.size()), 0)
                    << "gain " << gain << ", " << count << " samples from " << start;
            }
        }
    }
}

}  // namespace
