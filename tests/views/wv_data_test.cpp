// Waveform points: quantisation, point lengths at common rates, block
// boundaries and the end of the signal, slices and tails, live recordings.
#include "views/wv_data.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes_t = std::vector<int8_t>;

std::shared_ptr<wv_data_t> make_data(double pps = 20.0) {
    return std::make_shared<wv_data_t>("/x/y.wav", pps);
}

// Lengths of the points made from `total` samples pushed one at a time.
std::vector<int> point_lengths(double rate, int total) {
    auto data = make_data();
    wv_peak_builder_t b;
    std::vector<int> lengths;
    int since = 0;
    const float s = 0.5f;
    for (int i = 0; i < total; ++i) {
        ++since;
        const size_t before = data->size();
        b.push_samples(*data, &s, 1, rate / 20.0);
        if (data->size() != before) {
            lengths.push_back(since);
            since = 0;
        }
    }
    return lengths;
}

// A data object holding the given points.
std::shared_ptr<wv_data_t> with_points(const bytes_t& mins, const bytes_t& maxs, double pps = 20.0) {
    auto d = make_data(pps);
    for (size_t i = 0; i < mins.size(); ++i) d->append(mins[i], maxs[i]);
    return d;
}

constexpr int8_t E = wv_no_data_max;  // the "no data" maximum, -1

}  // namespace

TEST(wv_data, quantisation_table) {
    const struct {
        float in;
        int8_t out;
    } cases[] = {{1.0f, 127},   {-1.0f, -127}, {0.999f, 126}, {2.5f, 127},  {-7.0f, -127},
                 {0.5f, 63},    {-0.5f, -63},  {0.0f, 0},     {0.007f, 0},  {-0.007f, 0},
                 {std::numeric_limits<float>::infinity(), 127}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) EXPECT_EQ(wv_quantise(c.in), c.out) << c.in;
}

TEST(wv_data, point_lengths_follow_the_sample_rate) {
    for (int len : point_lengths(48000, 48000)) EXPECT_EQ(len, 2400);
    EXPECT_EQ(point_lengths(48000, 48000).size(), 20u);
    for (int len : point_lengths(44100, 44100)) EXPECT_EQ(len, 2205);
    EXPECT_EQ(point_lengths(44100, 44100).size(), 20u);
    // 1102.5 samples a point: lengths alternate and average out.
    const auto l = point_lengths(22050, 22050);
    ASSERT_EQ(l.size(), 20u);
    for (size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i], i % 2 == 0 ? 1102 : 1103) << i;
}

TEST(wv_data, block_size_does_not_change_the_points) {
    // A signal whose extremes move through the points.
    std::vector<float> signal(10000);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = 1.2f * std::sin(0.0031f * i) * std::cos(0.00071f * i);
    bytes_t ref_min, ref_max;
    for (int block : {1, 7, 100, 1103, 4096, 10000}) {
        auto data = make_data();
        wv_peak_builder_t b;
        for (size_t at = 0; at < signal.size(); at += block) {
            const int n = static_cast<int>(std::min<size_t>(block, signal.size() - at));
            b.push_samples(*data, signal.data() + at, n, 22050 / 20.0);
        }
        b.flush(*data);
        bytes_t mins, maxs;
        data->copy_points(mins, maxs);
        ASSERT_EQ(mins.size(), 10u) << block;  // 9 whole points of 1102.5 and a partial one
        if (ref_min.empty()) {
            ref_min = mins;
            ref_max = maxs;
        }
        EXPECT_EQ(mins, ref_min) << block;
        EXPECT_EQ(maxs, ref_max) << block;
        for (size_t i = 0; i < mins.size(); ++i) {
            EXPECT_LE(mins[i], 0);
            EXPECT_GE(maxs[i], 0);
        }
    }
}

TEST(wv_data, end_of_signal) {
    const std::vector<float> ones(4800, 1.0f);
    const std::vector<float> negatives(100, -0.5f);
    {
        // Ends on a point boundary: exactly two points, no empty extra one.
        auto data = make_data();
        wv_peak_builder_t b;
        b.push_samples(*data, ones.data(), 4800, 2400.0);
        b.push_samples(*data, ones.data(), 0, 2400.0);
        b.flush(*data);
        bytes_t mins, maxs;
        data->copy_points(mins, maxs);
        EXPECT_EQ(mins, (bytes_t{0, 0}));
        EXPECT_EQ(maxs, (bytes_t{127, 127}));
    }
    {
        // A partial last point is kept; silence and positive-only points keep 0 in range.
        auto data = make_data();
        wv_peak_builder_t b;
        b.push_samples(*data, ones.data(), 2400, 2400.0);
        b.push_samples(*data, negatives.data(), 100, 2400.0);
        EXPECT_EQ(data->size(), 1u);
        b.flush(*data);
        bytes_t mins, maxs;
        data->copy_points(mins, maxs);
        EXPECT_EQ(mins, (bytes_t{0, -63}));
        EXPECT_EQ(maxs, (bytes_t{127, 0}));
    }
    {
        // Nothing pushed, nothing flushed; under one sample a point makes no points and ends.
        auto data = make_data();
        wv_peak_builder_t b;
        b.flush(*data);
        b.push_samples(*data, ones.data(), 100, 0.0);
        b.push_samples(*data, ones.data(), 100, 0.5);
        b.flush(*data);
        EXPECT_EQ(data->size(), 0u);
    }
}

TEST(wv_data, slice_windows) {
    // Points 0..9 with mins -i and maxs i.
    bytes_t mins, maxs;
    for (int i = 0; i < 10; ++i) {
        mins.push_back(static_cast<int8_t>(-i));
        maxs.push_back(static_cast<int8_t>(i));
    }
    auto data = with_points(mins, maxs, 16.0);  // 16 points a second keeps the times exact
    const struct {
        double time;
        int width;
        std::vector<int> shown;  // point per column, -1: empty
        double ret;
    } cases[] = {
        {0.0, 4, {-1, -1, 0, 1}, 0.0},       // time 0, even width: the left half is empty
        {0.125, 4, {0, 1, 2, 3}, 0.0},       // x = 0
        {0.0625, 4, {-1, 0, 1, 2}, 0.0},     // x = -1
        {0.03125, 4, {-1, -1, 0, 1}, 0.5},   // x = -1.5: column i shows floor(x + i)
        {0.59375, 4, {7, 8, 9, -1}, 0.5},    // x = 7.5: past the end, padded on the right
        {0.25, 3, {2, 3, 4}, 0.5},           // odd width, x = 2.5
        {5.0, 4, {-1, -1, -1, -1}, 0.0},     // far past the end
        {-3.0, 4, {-1, -1, -1, -1}, 0.0},    // far before the start
    };
    for (const auto& c : cases) {
        bytes_t omin(c.width, 99), omax(c.width, 99);
        const double r = data->slice(omin.data(), omax.data(), c.time, c.width);
        EXPECT_NEAR(r, c.ret, 1e-9) << c.time;
        for (int i = 0; i < c.width; ++i) {
            if (c.shown[i] < 0) {
                EXPECT_EQ(omin[i], 0) << c.time << " column " << i;
                EXPECT_EQ(omax[i], E) << c.time << " column " << i;
            } else {
                EXPECT_EQ(omin[i], -c.shown[i]) << c.time << " column " << i;
                EXPECT_EQ(omax[i], c.shown[i]) << c.time << " column " << i;
            }
        }
    }
    // An empty waveform slices to empty columns only.
    auto empty = make_data();
    bytes_t omin(6, 99), omax(6, 99);
    empty->slice(omin.data(), omax.data(), 0.3, 6);
    EXPECT_EQ(omin, bytes_t(6, 0));
    EXPECT_EQ(omax, bytes_t(6, E));
}

TEST(wv_data, tail_shows_the_newest_points) {
    auto data = with_points({-1, -2, -3, -4, -5}, {1, 2, 3, 4, 5});
    bytes_t omin(6), omax(6);
    data->tail(omin.data(), omax.data(), 6, 3);  // the newest points end at the centre
    EXPECT_EQ(omin, (bytes_t{-3, -4, -5, 0, 0, 0}));
    EXPECT_EQ(omax, (bytes_t{3, 4, 5, E, E, E}));
    bytes_t wmin(8), wmax(8);
    data->tail(wmin.data(), wmax.data(), 8, 0);  // too few points: empty on the left
    EXPECT_EQ(wmin, (bytes_t{0, 0, 0, -1, -2, -3, -4, -5}));
    EXPECT_EQ(wmax, (bytes_t{E, E, E, 1, 2, 3, 4, 5}));
    data->tail(wmin.data(), wmax.data(), 8, 8);
    EXPECT_EQ(wmax, bytes_t(8, E));
}

TEST(wv_data, recording_mixes_channels_without_growing_its_storage) {
    auto data = make_data();
    wv_recorded_data_t rec(data, 48000, 1000);
    const size_t capacity = data->mins.capacity();
    ASSERT_GE(capacity, 1000u);
    std::vector<float> left(3000, 1.0f), right(3000, -0.5f);
    const float* channels[2] = {left.data(), right.data()};
    for (int i = 0; i < 8; ++i) rec.add_block(0, channels, 2, 3000);  // 24000 frames: 10 points
    rec.add_block(0, channels, 2, 100);                                // an open point is not appended
    bytes_t mins, maxs;
    data->copy_points(mins, maxs);
    EXPECT_EQ(mins, bytes_t(10, 0));
    EXPECT_EQ(maxs, bytes_t(10, 31));  // (1.0 - 0.5) / 2 = 0.25
    EXPECT_EQ(data->mins.capacity(), capacity);
    EXPECT_EQ(rec.get_data(), data);
}
