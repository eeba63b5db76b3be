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
    gains_to_db(db, gains, 4);
    EXPECT_FLOAT_EQ(db[0], 0.0f);
    EXPECT_NEAR(db[1], -6.0206f, 1e-4);
    EXPECT_EQ(db[2], -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(db[3], 6.0206f, 1e-4);
    const float back_in[] = {-6.0206f, 0.0f};
    float back[2];
    db_to_gains(back, back_in, 2);
    EXPECT_NEAR(back[0], 0.5f, 1e-5);
    EXPECT_FLOAT_EQ(back[1], 1.0f);
}

TEST(samples, layout_round_trip_is_bit_exact) {
    for (int16_t channels : {1, 2, 7, 128}) {
        for (int32_t frames : {1, 33, 256}) {
            std::vector<uint32_t> inter(static_cast<size_t>(frames) * channels);
            for (size_t i = 0; i < inter.size(); ++i) inter[i] = static_cast<uint32_t>(i * 2654435761u);
            std::vector<std::vector<uint32_t>> planar(channels, std::vector<uint32_t>(frames));
            std::vector<void*> ptrs;
            for (auto& ch : planar) ptrs.push_back(ch.data());
            EXPECT_EQ(deinterleave(ptrs.data(), inter.data(), frames, channels), 0);
            for (int16_t c = 0; c < channels; ++c)
                ASSERT_EQ(planar[c][frames - 1], inter[static_cast<size_t>(frames - 1) * channels + c]);
            std::vector<uint32_t> again(inter.size(), 0);
            interleave(again.data(), reinterpret_cast<const void* const*>(ptrs.data()), frames, channels);
            ASSERT_EQ(again, inter) << channels << " x " << frames;
        }
    }
}

TEST(samples, zero_or_negative_counts_do_nothing) {
    float x[2] = {1.0f, 2.0f};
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
    EXPECT_FLOAT_EQ(peak_abs(mixed, 0), 3.4028235e38f);

    std::vector<float> v(37, 2.0f);
    scale_samples(v.data(), 37, 0.5f);
    for (float s : v) EXPECT_FLOAT_EQ(s, 1.0f);
}

}  // namespace
