// Ten simulated minutes of two devices on their own clocks, fed to a
// drift-compensating resampler block by block with the time records the
// device layer would attach. No real time passes: the block times are
// computed, and the two device callbacks are interleaved in counter order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "codecs/resampler.h"
#include "foundation/block_time.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"

namespace {

struct sim_result_t {
    int underruns = 0;
    int max_fill = 0;
    std::vector<double> fill;  // mean buffered frames of each 10 s of counter time
    std::vector<double> ratios;  // the converter's ratio after each change
};

struct device_clock_t {
    double rate;
    double speed;  // true rate / nominal rate
    int block;
    ad_fraction_t tick;
    uint64_t blocks = 0;

    // Counter time (ns) at which block `blocks` is delivered.
    uint64_t next_ns() const { return uint64_t(std::llround(double(blocks) * block * 1e9 / (rate * speed))); }
    block_time_t time() const {
        return block_time_t{blocks * uint64_t(block), tick.num, tick.den, next_ns(), 1, 1};
    }
};

struct sim_params_t {
    double src_rate = 44100.0, dst_rate = 48000.0;
    int src_block = 512, dst_block = 512;
    double src_ppm = 0.0, dst_ppm = 0.0;
    double seconds = 10.0;
    double probe_after_s = -1.0;  // from then on push and pull run as real-time threads
};

sim_result_t simulate(const sim_params_t& p, test::alloc_probe_t* probe = nullptr) {
    int src_device = 0, dst_device = 0;
    resampler_params_t src{p.src_rate, &src_device, &src_device, p.src_block};
    resampler_params_t dst{p.dst_rate, &dst_device, &dst_device, p.dst_block};
    auto r = shared::resampler_create(1, src, dst);
    device_clock_t in{p.src_rate, 1.0 + p.src_ppm * 1e-6, p.src_block, ad_duration_fraction(uint32_t(p.src_rate))};
    device_clock_t out{p.dst_rate, 1.0 + p.dst_ppm * 1e-6, p.dst_block, ad_duration_fraction(uint32_t(p.dst_rate))};

    std::vector<float> in_buf(size_t(p.src_block)), out_buf(size_t(p.dst_block));
    float* in_ptr = in_buf.data();
    float* out_ptr = out_buf.data();
    sim_result_t result;
    double last_ratio = r->current_ratio();
    std::vector<double> fill_sum(size_t(p.seconds / 10) + 1);
    std::vector<int> fill_n(fill_sum.size());
    result.ratios.reserve(64);
    bool primed = false;
    const uint64_t end_ns = uint64_t(p.seconds * 1e9);
    const uint64_t probe_ns = p.probe_after_s < 0 ? end_ns : uint64_t(p.probe_after_s * 1e9);
    while (std::min(in.next_ns(), out.next_ns()) < end_ns) {
        const bool rt = probe != nullptr && std::min(in.next_ns(), out.next_ns()) >= probe_ns;
        test::alloc_probe_t::mark_realtime_thread(rt);
        if (in.next_ns() <= out.next_ns()) {
            const block_time_t t = in.time();
            for (int i = 0; i < p.src_block; ++i)
                in_buf[size_t(i)] = float(std::sin(0.01 * double(in.blocks * uint64_t(p.src_block) + uint64_t(i))));
            shared::resampler_push(r, {&in_ptr, 1, p.src_block}, &t);
            ++in.blocks;
            test::alloc_probe_t::mark_realtime_thread(false);
            continue;
        }
        const block_time_t t = out.time();
        const double now_s = double(out.next_ns()) * 1e-9;
        const int got = shared::resampler_pull(r, {&out_ptr, 1, p.dst_block}, &t);
        test::alloc_probe_t::mark_realtime_thread(false);
        ++out.blocks;
        if (got > 0) primed = true;
        if (primed && got < p.dst_block) ++result.underruns;
        const int fill = r->buffered();
        result.max_fill = std::max(result.max_fill, fill);
        fill_sum[size_t(now_s / 10)] += fill;
        ++fill_n[size_t(now_s / 10)];
        if (r->current_ratio() != last_ratio) {
            last_ratio = r->current_ratio();
            result.ratios.push_back(last_ratio);
        }
    }
    for (size_t i = 0; i < fill_sum.size(); ++i) result.fill.push_back(fill_sum[i] / std::max(fill_n[i], 1));
    return result;
}

// About 20 ppm apart (src 10 ppm fast, dst 9.9 ppm slow against the
// counter): left alone the ring would gain 0.88 frames a second, 430 frames
// from the first correction to the end. The first correction comes after 90 s and
// holds the fill from then on.
TEST(resampler_drift_sim, twenty_ppm_apart_is_measured_and_compensated) {
    test::captured_log_t log;
    const sim_result_t s = simulate({.src_ppm = 10.0, .dst_ppm = -9.9, .seconds = 600.0});
    const double truth = (1.0 + 10e-6) / (1.0 - 9.9e-6);
    const double nominal = 44100.0 / 48000.0;
    ASSERT_GE(s.ratios.size(), 5u);  // a fresh measurement every 90 s or so
    ASSERT_LE(s.ratios.size(), 7u);
    for (double ratio : s.ratios) EXPECT_NEAR(ratio / nominal, truth, 1e-9);
    EXPECT_EQ(s.underruns, 0);
    EXPECT_LT(s.max_fill, 4096);
    // From the first correction on, the fill holds.
    for (size_t i = 11; i < 60; ++i) EXPECT_NEAR(s.fill[i], s.fill[10], 20.0) << "at " << i * 10 << " s";
    EXPECT_EQ(log.count("suspicious"), 0u) << log.text();
}

// 100 ppm apart is beyond what the estimator believes: every measurement is
// logged as suspicious and thrown away, the ratio stays nominal and the fill
// drifts as the clocks do.
TEST(resampler_drift_sim, a_hundred_ppm_apart_resets_the_estimator) {
    test::captured_log_t log;
    const sim_result_t s = simulate({.src_ppm = 50.0, .dst_ppm = -50.0, .seconds = 600.0});
    const size_t suspicious = log.count(
        "resampler_time_drift_conclude_ratio - device drift ratio is suspicious: 1.000100, we will assume it's 1.0 and "
        "reset the estimator");
    EXPECT_GE(suspicious, 5u) << log.text();
    EXPECT_LE(suspicious, 7u);
    for (double ratio : s.ratios) EXPECT_DOUBLE_EQ(ratio, 44100.0 / 48000.0);
    // 4.41 frames a second, until the ring is full near the end.
    EXPECT_NEAR(s.fill[50] - s.fill[10], 4.41 * 400, 20.0);
    EXPECT_LT(s.max_fill, 4096);
}

// Every pair of common rates, a drifting pair of equal rates, and block sizes
// from 32 to 4096 frames: once primed the consumer never runs short, the ring
// stays bounded, and after the first second neither side allocates.
TEST(resampler_drift_sim, rates_and_block_sizes_run_without_underruns_or_allocations) {
    test::captured_log_t log;
    struct pair_t { double src, dst, src_ppm, dst_ppm; };
    const pair_t pairs[] = {
        {44100, 48000, 0, 0}, {48000, 44100, 0, 0}, {48000, 96000, 0, 0},
        {96000, 44100, 0, 0}, {48000, 48000, 30, -30},
    };
    for (const pair_t& pr : pairs) {
        for (const int block : {32, 256, 4096}) {
            for (const int other : {block, block == 32 ? 4096 : 32}) {
                test::alloc_probe_t probe;
                const sim_result_t s = simulate({.src_rate = pr.src, .dst_rate = pr.dst, .src_block = block,
                                                 .dst_block = other, .src_ppm = pr.src_ppm, .dst_ppm = pr.dst_ppm,
                                                 .seconds = 5.0, .probe_after_s = 1.0},
                                                &probe);
                const std::string what = std::to_string(int(pr.src)) + " -> " + std::to_string(int(pr.dst)) +
                                         ", blocks " + std::to_string(block) + " / " + std::to_string(other);
                EXPECT_EQ(s.underruns, 0) << what;
                EXPECT_LT(s.max_fill, 4 * std::max(block, other) * int(std::max(pr.src / pr.dst, 1.0)) + 8192)
                    << what;
                EXPECT_EQ(probe.count(), 0u) << probe.report() << ", " << what;
            }
        }
    }
    EXPECT_EQ(log.count("suspicious"), 0u) << log.text();
}

}  // namespace
