// The variable-ratio converter: its response (pass band, stop band) and
// that a changing ratio follows the input without a glitch.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codecs/resampler.h"
#include "codecs/resampler_vr.h"

namespace {

const double pi = std::acos(-1.0);

// Runs `seconds` of a tone of `freq` Hz at `in_rate` through a one-channel
// converter to `out_rate` in blocks of 256 input frames; the output.
std::vector<float> convert_tone(double in_rate, double out_rate, double freq, double seconds) {
    shared::vr_converter_t conv(1, in_rate, out_rate, 4096);
    std::vector<float> out, in(256), block(8192);
    const int blocks = int(seconds * in_rate / 256);
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < 256; ++i) in[size_t(i)] = float(std::sin(2 * pi * freq * (b * 256 + i) / in_rate));
        const float* ip = in.data();
        float* op = block.data();
        size_t in_done = 0, out_done = 0;
        conv.process(&ip, 256, &in_done, &op, block.size(), &out_done);
        EXPECT_EQ(in_done, 256u);
        out.insert(out.end(), block.begin(), block.begin() + std::ptrdiff_t(out_done));
    }
    return out;
}

// Amplitude of the component at `freq` Hz, past the first 4096 frames,
// through a Hann window (so that a strong tone elsewhere does not leak in).
double amplitude(const std::vector<float>& x, double rate, double freq) {
    const size_t start = 4096;
    const size_t n = x.size() - start;
    double re = 0, im = 0, wsum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * pi * double(i) / double(n));
        re += w * x[start + i] * std::cos(2 * pi * freq * double(i) / rate);
        im += w * x[start + i] * std::sin(2 * pi * freq * double(i) / rate);
        wsum += w;
    }
    return 2.0 * std::hypot(re, im) / wsum;
}

double db(double a) { return 20.0 * std::log10(std::max(a, 1e-12)); }

// Eight times upsampling shows the converter's whole response: a tone at f
// in the input leaves images at k × in_rate ± f, which the low-pass must
// remove. Fn is the input's Nyquist frequency, 3 kHz here.
TEST(resampler_vr, pass_band_and_stop_band) {
    const double in_rate = 6000, out_rate = 48000, fn = 3000;
    struct case_t {
        double tone;   // as a fraction of Fn
        double image;  // where its first image lands, as a fraction of Fn
    };
    const case_t cases[] = {{0.1, 1.9}, {0.5, 1.5}, {0.8, 1.2}, {0.9, 1.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tone);
        const auto out = convert_tone(in_rate, out_rate, c.tone * fn, 4.0);
        EXPECT_NEAR(db(amplitude(out, out_rate, c.tone * fn)), 0.0, 0.02);
        EXPECT_LT(db(amplitude(out, out_rate, c.image * fn)), -90.0);
    }
}

// The common pairs keep a tone's level and put nothing audible elsewhere.
TEST(resampler_vr, common_rates_keep_the_tone_and_add_no_alias) {
    struct case_t {
        double in_rate, out_rate, tone, alias;
    };
    // The first image of the tone, in_rate - tone, folded back at out_rate.
    const case_t cases[] = {
        {44100, 48000, 10000, 48000 - (44100 - 10000)},
        {48000, 44100, 19000, 44100 - (48000 - 19000)},
        {44100, 48000, 19000, 48000 - (44100 - 19000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_rate);
        SCOPED_TRACE(c.out_rate);
        const auto out = convert_tone(c.in_rate, c.out_rate, c.tone, 2.0);
        EXPECT_NEAR(db(amplitude(out, c.out_rate, c.tone)), 0.0, 0.1);
        EXPECT_LT(db(amplitude(out, c.out_rate, c.alias)), -80.0);
    }
}

// The device-to-device resampler converts through it at the fixed ratio of
// two devices on one clock: pushed 256 input frames at a time and pulled a
// little more than that brings, as a device pair would, the tone keeps its
// level and what folds back is far down; converting down, a tone beyond the
// lower Nyquist frequency leaves nothing behind.
TEST(resampler_vr, the_device_resampler_on_one_clock_keeps_the_tone_and_adds_no_alias) {
    struct case_t {
        double in_rate, out_rate, tone;
        bool passes;         // the tone lies in the pass band
        double alias;        // where the tone or its first image folds back (0: nowhere apart)
        double alias_db;     // the most that may be left there
    };
    const case_t cases[] = {
        {44100, 48000, 19000, true, 48000 - (44100 - 19000), -80.0},
        {48000, 44100, 19000, true, 44100 - (48000 - 19000), -80.0},
        {96000, 48000, 20000, true, 0, 0},
        {96000, 48000, 26400, false, 48000 - 26400, -90.0},  // 1.10 Fn
    };
    int device_a = 0, device_b = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_rate);
        SCOPED_TRACE(c.tone);
        const int32_t pull = int32_t(std::ceil(256 * c.out_rate / c.in_rate)) + 16;
        auto r = shared::resampler_create(1, {c.in_rate, &device_a, nullptr, 256}, {c.out_rate, &device_b, nullptr, pull});
        ASSERT_TRUE(r->has_converter());
        std::vector<float> in(256), out;
        std::vector<float> block(static_cast<size_t>(pull));
        float* ip = in.data();
        float* op = block.data();
        for (int b = 0; b < int(2.0 * c.in_rate / 256); ++b) {
            for (int i = 0; i < 256; ++i) in[size_t(i)] = float(std::sin(2 * pi * c.tone * (b * 256 + i) / c.in_rate));
            shared::resampler_push(r, {&ip, 1, 256}, nullptr);
            // A pull that runs short starts priming again; what it gave still
            // continues the stream.
            const int32_t got = shared::resampler_pull(r, {&op, 1, pull}, nullptr);
            out.insert(out.end(), block.begin(), block.begin() + got);
        }
        ASSERT_GT(double(out.size()), 1.9 * c.out_rate);
        if (c.passes) {
            EXPECT_NEAR(db(amplitude(out, c.out_rate, c.tone)), 0.0, 0.1);
        }
        if (c.alias > 0) {
            EXPECT_LT(db(amplitude(out, c.out_rate, c.alias)), c.alias_db);
        }
    }
}

// Output frame k stands at input time t_k, the sum of the ratios before it;
// the ratio slews linearly to each new value. A 1 kHz tone must come out as
// the tone sampled at those times.
TEST(resampler_vr, a_changing_ratio_follows_the_tone_without_a_glitch) {
    const double rate = 48000, freq = 1000;
    shared::vr_converter_t conv(2, rate, rate, 4096);
    std::vector<float> in0(256), in1(256), out0(1024), out1(1024);
    double t = 0.0;       // input time of the next output frame
    double ratio = 1.0;   // as the converter runs it
    double target = 1.0, step = 0.0;
    size_t slew_left = 0;
    int in_frames = 0, checked = 0;
    double worst = 0;
    for (int b = 0; b < 400; ++b) {
        if (b % 50 == 10) {  // a new ratio now and then, slewed over 256 frames
            target = b % 100 == 10 ? 1.0001 : 0.9999;
            conv.set_io_ratio(target, 256);
            step = (target - ratio) / 256.0;
            slew_left = 256;
        }
        for (int i = 0; i < 256; ++i) {
            in0[size_t(i)] = float(std::sin(2 * pi * freq * (in_frames + i) / rate));
            in1[size_t(i)] = -in0[size_t(i)];
        }
        in_frames += 256;
        const float* ip[2] = {in0.data(), in1.data()};
        float* op[2] = {out0.data(), out1.data()};
        size_t in_done = 0, out_done = 0;
        conv.process(ip, 256, &in_done, op, out0.size(), &out_done);
        ASSERT_EQ(in_done, 256u);
        for (size_t k = 0; k < out_done; ++k) {
            const double want = std::sin(2 * pi * freq * t / rate);
            if (t > 64) {  // past the silence before the first frame
                worst = std::max(worst, std::fabs(out0[k] - want));
                ASSERT_EQ(out1[k], -out0[k]);
                ++checked;
            }
            t += ratio;
            if (slew_left > 0 && --slew_left == 0)
                ratio = target;
            else if (slew_left > 0)
                ratio += step;
        }
    }
    EXPECT_GT(checked, 90000);
    EXPECT_LT(db(worst), -80.0);
}

}  // namespace
