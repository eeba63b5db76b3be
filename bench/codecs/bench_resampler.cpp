// Cost of the device-to-device resampler for 32 channels, 44.1 → 48 kHz,
// fixed-rate and drift-compensating, beside bare libsoxr doing the same
// conversion on the same blocks. The resampler runs its own windowed-sinc
// converter (resampler_vr.h) in both cases: beside it, libsoxr's fixed-rate
// engine (cheap on average, but it filters in batches that land on a few
// blocks; bench/mixer's worst-block case shows them) and its variable-rate
// engine. Also the device ring buffer's push and pull of the same channels.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <vector>

#include "codecs/resampler.h"
#include "foundation/block_time.h"
#include "foundation/device_buffer.h"

namespace {

constexpr int channels = 32;
constexpr int in_block = 441;   // 10 ms at 44.1 kHz
constexpr int out_block = 480;  // 10 ms at 48 kHz

struct planes_t {
    explicit planes_t(int frames) : data(size_t(channels), std::vector<float>(size_t(frames))) {
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < frames; ++i) data[size_t(c)][size_t(i)] = float(std::sin(0.01 * (i + c)));
            ptrs.push_back(data[size_t(c)].data());
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

void run_resampler(benchmark::State& state, bool drift) {
    int in_device = 0, out_device = 0;
    const resampler_params_t src{44100.0, &in_device, drift ? &in_device : nullptr, in_block};
    const resampler_params_t dst{48000.0, &out_device, drift ? &out_device : nullptr, out_block};
    auto r = shared::resampler_create(channels, src, dst);
    planes_t in(in_block), out(out_block);
    const ad_fraction_t in_tick = ad_duration_fraction(44100), out_tick = ad_duration_fraction(48000);
    uint64_t blocks = 0;
    // Prime the ring.
    for (int k = 0; k < 8; ++k) shared::resampler_push(r, {in.ptrs.data(), channels, in_block}, nullptr);
    for (auto _ : state) {
        const uint64_t now_ns = blocks * 10'000'000ull;
        const block_time_t in_time{blocks * in_block, in_tick.num, in_tick.den, now_ns, 1, 1};
        const block_time_t out_time{blocks * out_block, out_tick.num, out_tick.den, now_ns, 1, 1};
        shared::resampler_push(r, {in.ptrs.data(), channels, in_block}, drift ? &in_time : nullptr);
        const int got = shared::resampler_pull(r, {out.ptrs.data(), channels, out_block}, drift ? &out_time : nullptr);
        benchmark::DoNotOptimize(got);
        ++blocks;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * in_block * channels);
}

void bm_resampler_fixed(benchmark::State& state) { run_resampler(state, false); }
void bm_resampler_drift(benchmark::State& state) { run_resampler(state, true); }

// The same conversion straight through libsoxr with the resampler's settings.
void run_soxr(benchmark::State& state, bool drift) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_HI_PREC_CLOCK | (drift ? SOXR_VR : 0u));
    soxr_error_t error = nullptr;
    soxr_t s = drift ? soxr_create(44100.0 / 1.00002, 48000.0 * 1.00002, channels, &error, &io, &quality, nullptr)
                     : soxr_create(44100.0, 48000.0, channels, &error, &io, &quality, nullptr);
    if (drift) soxr_set_io_ratio(s, 44100.0 / 48000.0, 0);
    planes_t in(in_block), out(out_block);
    std::vector<const void*> in_ptrs(in.ptrs.begin(), in.ptrs.end());
    std::vector<void*> out_ptrs(out.ptrs.begin(), out.ptrs.end());
    for (auto _ : state) {
        size_t in_done = 0, out_done = 0;
        soxr_process(s, in_ptrs.data(), in_block, &in_done, out_ptrs.data(), out_block, &out_done);
        benchmark::DoNotOptimize(out_done);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * in_block * channels);
    soxr_delete(s);
}

void bm_soxr_fixed(benchmark::State& state) { run_soxr(state, false); }
void bm_soxr_drift(benchmark::State& state) { run_soxr(state, true); }

void bm_device_buffer(benchmark::State& state) {
    device_buffer2_t b({channels, 256}, {channels, 480});
    planes_t in(256), out(480);
    std::vector<const float*> in_ptrs(in.ptrs.begin(), in.ptrs.end());
    int pending = 0;
    for (auto _ : state) {
        b.push(in_ptrs.data(), 256, channels);
        pending += 256;
        if (pending >= 480) {
            benchmark::DoNotOptimize(b.pull(out.ptrs.data(), 480, channels, 0, 0));
            pending -= 480;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 256 * channels);
}

}  // namespace

BENCHMARK(bm_soxr_fixed);
BENCHMARK(bm_resampler_fixed);
BENCHMARK(bm_soxr_drift);
BENCHMARK(bm_resampler_drift);
BENCHMARK(bm_device_buffer);
