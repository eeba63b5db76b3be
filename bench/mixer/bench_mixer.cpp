// The mixer's two audio paths at full width: 128 transmit channels routed
// from a 128-input block, and 128 receive channels mixed to the stereo
// master plus 32 direct outputs; 256-frame blocks at 48 kHz. The counter
// "x_realtime" is seconds of audio handled per second of one core. The
// "_worst" cases run blocks paced like a device and give the worst block
// (support/paced_blocks.h); the monitor converter is measured here too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <vector>

#include "codecs/resampler.h"
#include "mixer/mixer_fakes.h"
#include "support/paced_blocks.h"

namespace {

constexpr int32_t frames = 256;
constexpr double rate = 48000.0;

void set_realtime(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(frames / rate, benchmark::Counter::kIsIterationInvariantRate);
}

void bm_transmit_routing_128(benchmark::State& state) {
    mixer_test::fake_tr_t tr;
    mixer_test::fake_rc_t rc;
    channels_mixer_t mixer(tr, rc, nullptr);
    mixer.input_channel_count = 128;
    mixer.add_tr_channels(128);
    mixer.tr_channels[3]->streaming_muted = true;
    mixer_test::block_data_t b(128, 0, frames);
    for (int32_t c = 0; c < 128; ++c) b.fill_input(c, 0.001f * static_cast<float>(c));
    for (auto _ : state) {
        mixer.process_tr_input(&b.block);
        benchmark::DoNotOptimize(mixer.tr_buffers.data());
    }
    set_realtime(state);
}
BENCHMARK(bm_transmit_routing_128);

// The receive side at full width: 8 sessions of 16 channels on the stereo
// master, the first 32 also on direct outputs, one muted. `faded`: every
// fader at -6 dB and the pans spread from left to right (the usual case,
// which runs the gain pass), else all at unity and centre.
struct rc_rig_t {
    explicit rc_rig_t(bool faded) : b(0, 34, frames) {
        dev = mixer_test::detached_handle();
        mixer.output_device = dev;
        mixer.refresh_device_state();
        for (uint32_t s = 1; s <= 8; ++s) mixer.add_rc_channels(16, s);
        mixer.master_output_left = 0;
        mixer.master_output_right = 1;
        for (int32_t i = 0; i < 32; ++i) mixer.rc_channels[i]->actual_output = 2 + i;
        mixer.rc_channels[5]->mixer_muted = true;
        if (faded) {
            const double minus_6_db = std::pow(10.0, -6.0 / 20.0);
            const size_t n = mixer.rc_channels.size();
            for (size_t i = 0; i < n; ++i) {
                mixer.rc_channels[i]->volume_val = minus_6_db;
                mixer.rc_channels[i]->panner_val = -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1);
            }
        }
        b.block.device = dev;
    }
    void block() {
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        mixer.prepare_rc_block_unlocked(frames);
        for (size_t i = 0; i < mixer.rc_buffers.size(); ++i) mixer.rc_buffers[i][i] = 0.5f;
        mixer.process_rc_output_unlocked(&b.block);
        benchmark::DoNotOptimize(b.out[0].data());
    }
    mixer_test::fake_tr_t tr;
    mixer_test::fake_rc_t rc;
    channels_mixer_t mixer{tr, rc, nullptr};
    std::shared_ptr<ad_cx_t> dev;
    mixer_test::block_data_t b;
};

void bm_receive_mix_128(benchmark::State& state) {
    rc_rig_t rig(false);
    for (auto _ : state) rig.block();
    set_realtime(state);
}
BENCHMARK(bm_receive_mix_128);

void bm_receive_mix_128_faded(benchmark::State& state) {
    rc_rig_t rig(true);
    for (auto _ : state) rig.block();
    set_realtime(state);
}
BENCHMARK(bm_receive_mix_128_faded);

}  // namespace

// ---- worst blocks, paced like a device ----
//
// The receive mix beside its floor: the same memory traffic and sums in
// plain loops the compiler vectorises (clear the channel buffers, two
// peaks per channel for the meters, the stereo multiply-add, the master
// gain, the copies to the outputs).
namespace {

// Largest and smallest sample, eight at a time (as the meters take them).
float floor_peak(const float* x, int32_t n) {
    __m128 h0 = _mm_setzero_ps(), h1 = h0, l0 = h0, l1 = h0;
    for (int32_t i = 0; i + 8 <= n; i += 8) {
        const __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(x + i + 4);
        h0 = _mm_max_ps(a, h0);
        h1 = _mm_max_ps(b, h1);
        l0 = _mm_min_ps(a, l0);
        l1 = _mm_min_ps(b, l1);
    }
    alignas(16) float hs[4], ls[4];
    _mm_store_ps(hs, _mm_max_ps(h0, h1));
    _mm_store_ps(ls, _mm_min_ps(l0, l1));
    float h = 0.0f;
    for (int k = 0; k < 4; ++k) h = std::max({h, hs[k], -ls[k]});
    return h;
}

void floor_mac(float* __restrict l, float* __restrict r, const float* __restrict x, float gl, float gr, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        l[i] += gl * x[i];
        r[i] += gr * x[i];
    }
}

struct rc_floor_t {
    static constexpr int32_t channels = 128, outputs = 34;
    std::vector<float> samples = std::vector<float>(channels * frames);
    std::vector<float> master = std::vector<float>(2 * frames);
    std::vector<std::vector<float>> outs = std::vector<std::vector<float>>(outputs, std::vector<float>(frames));
    std::vector<float> peaks = std::vector<float>(2 * channels + 2);

    void block() {
        std::memset(samples.data(), 0, samples.size() * sizeof(float));
        for (int32_t c = 0; c < channels; ++c) samples[static_cast<size_t>(c * frames + c)] = 0.5f;
        for (int32_t c = 0; c < channels; ++c) peaks[static_cast<size_t>(c)] = floor_peak(ch(c), frames);
        for (int32_t c = 0; c < channels; ++c) peaks[static_cast<size_t>(channels + c)] = floor_peak(ch(c), frames);
        float* l = master.data();
        float* r = l + frames;
        std::memset(l, 0, master.size() * sizeof(float));
        for (int32_t c = 0; c < channels; ++c)
            if (c != 5) floor_mac(l, r, ch(c), 1.0f, 1.0f, frames);
        for (int32_t i = 0; i < 2 * frames; ++i) l[i] *= 0.9f;
        peaks[2 * channels] = floor_peak(l, frames);
        peaks[2 * channels + 1] = floor_peak(r, frames);
        for (auto& o : outs) std::memset(o.data(), 0, o.size() * sizeof(float));
        std::memcpy(outs[0].data(), l, frames * sizeof(float));
        std::memcpy(outs[1].data(), r, frames * sizeof(float));
        for (int32_t c = 0; c < 32; ++c) std::memcpy(outs[2 + c].data(), ch(c), frames * sizeof(float));
        benchmark::DoNotOptimize(peaks.data());
        benchmark::DoNotOptimize(outs[0].data());
    }
    const float* ch(int32_t c) const { return samples.data() + static_cast<size_t>(c) * frames; }
};

void bm_receive_mix_floor_128(benchmark::State& state) {
    rc_floor_t f;
    for (auto _ : state) f.block();
    set_realtime(state);
}
BENCHMARK(bm_receive_mix_floor_128);

constexpr auto period = std::chrono::nanoseconds(static_cast<int64_t>(frames * 1e9 / rate));

void bm_receive_mix_128_worst(benchmark::State& state) {
    rc_rig_t rig(false);
    rc_floor_t f;
    bench::paced_blocks_t run(period);
    run.add("mix", [&] { rig.block(); });
    run.add("floor", [&] { f.block(); });
    for (auto _ : state) run.run();
    run.report(state);
}
BENCHMARK(bm_receive_mix_128_worst)->Iterations(1)->Unit(benchmark::kMillisecond);

// The monitor converter as the mixer makes it when both devices exist: the
// transmit channels from a 44.1 kHz input device to a 48 kHz output device,
// 256-frame blocks on both sides, without and with drift compensation (the
// clocks of the two devices differ). One block is what the output device
// pulls plus the input blocks that came meanwhile (the input side's push is
// a copy; counted here so that the figure is the converter's whole cost).
struct monitor_rig_t {
    static constexpr int32_t channels = 128;
    explicit monitor_rig_t(bool drift) : in(channels * frames), out(channels * frames) {
        const resampler_params_t src{44100.0, &in_device, drift ? &in_device : nullptr, frames};
        const resampler_params_t dst{48000.0, &out_device, drift ? &out_device : nullptr, frames};
        r = shared::resampler_create(channels, src, dst);
        for (int32_t c = 0; c < channels; ++c) {
            for (int32_t i = 0; i < frames; ++i)
                in[static_cast<size_t>(c * frames + i)] = 0.5f * std::sin(0.01f * static_cast<float>(i * (c + 1)));
            in_ptrs.push_back(in.data() + c * frames);
            out_ptrs.push_back(out.data() + c * frames);
        }
        this->drift = drift;
        while (!shared::resampler_has_enough_input(r)) push();
    }
    void push() {
        const ad_fraction_t tick = ad_duration_fraction(44100);
        const block_time_t t{in_blocks * frames, tick.num, tick.den,
                             static_cast<uint64_t>(static_cast<double>(in_blocks * frames) / 44100.0 * 1e9), 1, 1};
        shared::resampler_push(r, {in_ptrs.data(), channels, frames}, drift ? &t : nullptr);
        ++in_blocks;
        owed -= frames;
    }
    void block() {
        owed += frames * 44100.0 / 48000.0;
        while (owed >= frames) push();
        const ad_fraction_t tick = ad_duration_fraction(48000);
        const block_time_t t{out_blocks * frames, tick.num, tick.den,
                             static_cast<uint64_t>(static_cast<double>(out_blocks * frames) / 48000.0 * 1e9), 1, 1};
        benchmark::DoNotOptimize(shared::resampler_pull(r, {out_ptrs.data(), channels, frames}, drift ? &t : nullptr));
        ++out_blocks;
    }
    int in_device = 0, out_device = 0;
    bool drift = false;
    std::vector<float> in, out;
    std::vector<float*> in_ptrs, out_ptrs;
    std::shared_ptr<shared::resampler_t> r;
    uint64_t in_blocks = 0, out_blocks = 0;
    double owed = 0;
};

void bm_monitor_converter_128(benchmark::State& state) {
    monitor_rig_t rig(state.range(0) != 0);
    for (auto _ : state) rig.block();
    set_realtime(state);
}
BENCHMARK(bm_monitor_converter_128)->ArgName("drift")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void bm_monitor_converter_128_worst(benchmark::State& state) {
    monitor_rig_t fixed(false), drift(true);
    bench::paced_blocks_t run(period);
    run.add("fixed", [&] { fixed.block(); });
    run.add("drift", [&] { drift.block(); });
    for (auto _ : state) run.run();
    run.report(state);
}
BENCHMARK(bm_monitor_converter_128_worst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
