// The whole transmit routing and receive mix, monitor converter included,
// at three rates and three block sizes, on devices of the scripted driver.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "devices/frontend/frontend_fixture.h"
#include "mixer_fakes.h"

namespace {

using namespace mixer_test;

// Parameters are (input rate, block frames); Combine gives nine runs.
class mixer_matrix : public frontend_test::frontend_fixture_t,
                     public ::testing::WithParamInterface<std::tuple<double, int32_t>> {};

TEST_P(mixer_matrix, routing_and_mix_carry_the_inputs_to_the_outputs) {
    const double rate = std::get<0>(GetParam());
    const int32_t frames = std::get<1>(GetParam());
    // The input device runs at the case's rate, but the output device only offers 48000 Hz.
    alpha->rates = {44100, 48000, 96000};
    alpha->rate = rate;  // input device
    beta->rates = {48000};
    beta->rate = 48000;  // output device
    for (auto* d : {alpha.get(), beta.get()}) {
        // The allowed block sizes cover every size in the matrix, from 32 to 4096.
        d->min_size = 16;
        d->max_size = 8192;
    }
    auto in = listed("{drv-a}", true);
    auto out = listed("{drv-b}", false);
    ASSERT_TRUE(in && out);

    ad_set_buffer_size(in, frames);
    ad_set_buffer_size(out, frames);
    ASSERT_EQ(ad_buffer_size(in), frames);
    fake_tr_t tr;
    fake_rc_t rc;
    channels_mixer_t mixer(tr, rc, nullptr);
    mixer.input_device = in;
    mixer.output_device = out;
    mixer.buffer_size = frames;
    mixer.input_buffer_size = frames;
    mixer.output_buffer_size = frames;
    mixer.refresh_device_state();
    ASSERT_EQ(mixer.get_input_sample_rate(), rate);
    ASSERT_EQ(mixer.input_channel_count, 4);
    mixer.add_tr_channels(3);
    mixer.add_rc_channels(2, 1);
    ASSERT_TRUE(mixer.get_monitor_resampler());
    // Transmit channels start muted in the mix, so they are unmuted to reach the master. Channel 1
    // is panned hard left, receive channel 0 also plays directly on output 1, and the master
    // starts on output 0.
    for (auto& c : mixer.tr_channels) c->mixer_muted = false;
    mixer.tr_channels[1]->panner_val = -1.0;
    mixer.rc_channels[0]->actual_output = 1;
    mixer.master_output_left = 0;

    block_data_t ib(4, 0, frames);
    ib.block.device = in;
    // Only input 1 carries signal, so the master and the meter show transmit channel 1 alone.
    ib.fill_input(1, 0.25f);  // transmit channel 1 takes input 1
    block_data_t ob(0, 2, frames);
    ob.block.device = out;
    float master_left = 0.0f;
    // At least 40 blocks, or 65536 frames' worth: 2048 blocks at 32 frames and 256 at 256; at 4096
    // frames, 65536 / 4096 = 16 is below 40, so 40 blocks run. This gives the converter room to
    // prime.
    for (int k = 0, n = std::max(40, 65536 / frames); k < n; ++k) {
        mixer.process_tr_input(&ib.block);
        ASSERT_FLOAT_EQ(mixer.tr_buffers[1][frames / 2], 0.25f);
        // The receive-side calls ending in _unlocked run while this shared lock on mixer_lock is
        // held.
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        ASSERT_TRUE(mixer.prepare_rc_block_unlocked(frames));
        // Receive channel 0 is filled after the block is prepared, so the mix sees 0.5 in every
        // frame.
        std::fill(mixer.rc_buffers[0], mixer.rc_buffers[0] + frames, 0.5f);
        mixer.process_rc_output_unlocked(&ob.block);
        // The maximum of each block's last frame is kept, since the monitored transmit signal
        // appears only once the converter has filled.
        master_left = std::max(master_left, ob.out[0][frames - 1]);
        ASSERT_FLOAT_EQ(ob.out[1][0], 0.5f);  // the direct output
    }
    // The master's left carries the receive channel (hard left) and, once
    // the converter primed, the monitored transmit channel.
    EXPECT_NEAR(master_left, 0.75f, 0.05f);
    std::vector<float> db;
    // One meter value per transmit channel, in dB: 20 * log10(0.25) is about -12.04 for the
    // channel carrying 0.25.
    mixer.get_meter_data(db, mmk_tr_streaming, false);
    ASSERT_EQ(db.size(), 3u);
    EXPECT_NEAR(db[1], 20.0f * std::log10(0.25f), 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(rates_and_blocks, mixer_matrix,
                         ::testing::Combine(::testing::Values(44100.0, 48000.0, 96000.0),
                                            ::testing::Values(32, 256, 4096)));

}  // namespace
