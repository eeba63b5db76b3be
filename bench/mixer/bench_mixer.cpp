// The mixer's two audio paths at full width: 128 transmit channels routed
// from a 128-input block, and 128 receive channels mixed to the stereo
// master plus 32 direct outputs; 256-frame blocks at 48 kHz. The counter
// "x_realtime" is seconds of audio handled per second of one core.
#include <benchmark/benchmark.h>

#include "mixer/mixer_fakes.h"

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

void bm_receive_mix_128(benchmark::State& state) {
    mixer_test::fake_tr_t tr;
    mixer_test::fake_rc_t rc;
    channels_mixer_t mixer(tr, rc, nullptr);
    auto dev = mixer_test::detached_handle();
    mixer.output_device = dev;
    mixer.refresh_device_state();
    for (uint32_t s = 1; s <= 8; ++s) mixer.add_rc_channels(16, s);
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    for (int32_t i = 0; i < 32; ++i) mixer.rc_channels[i]->actual_output = 2 + i;
    mixer.rc_channels[5]->mixer_muted = true;
    mixer_test::block_data_t b(0, 34, frames);
    b.block.device = dev;
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        mixer.prepare_rc_block_unlocked(frames);
        for (size_t i = 0; i < mixer.rc_buffers.size(); ++i) mixer.rc_buffers[i][i] = 0.5f;
        mixer.process_rc_output_unlocked(&b.block);
        benchmark::DoNotOptimize(b.out[0].data());
    }
    set_realtime(state);
}
BENCHMARK(bm_receive_mix_128);

}  // namespace
