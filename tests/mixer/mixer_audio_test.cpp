// The two audio paths on golden blocks: pan law, master, solo and mute of
// both kinds, direct outputs, listenback, talkback, file playback, sources.
#include <gtest/gtest.h>

#include <cmath>

#include "mixer_fakes.h"

namespace {

using namespace mixer_test;

// Every block in this suite is 64 frames long; the position checks divide it by 48000, so one
// block advances the playback or recording position by about 0.00133 s.
constexpr int32_t frames = 64;

// Each test gets a fresh mixer wired to fake transmit, receive, GUI and media objects. Its output
// device is a detached handle, so no driver is involved.
class mixer_audio : public ::testing::Test {
protected:
    // refresh_device_state runs after output_device is set. Tests that later point
    // listenback_device somewhere call it again before mixing.
    void SetUp() override {
        mixer.set_gui(&gui);
        mixer.output_device = out_dev;
        mixer.refresh_device_state();
        mixer.set_rc_media(&media);
    }

    // One output block as the receiver runs it: receive channel i carries
    // `values[i]`; the listenback bus is filled first when it plays on the
    // output device.
    block_data_t rc_block(const std::vector<float>& values, int32_t outputs = 4) {
        block_data_t b(0, outputs, frames);
        b.block.device = out_dev;
        // The shared lock on mixer_lock is held from prepare until the block is returned, the same
        // way the allocation test drives the _unlocked calls.
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        // prepare returns false when the block is larger than the block memory. EXPECT rather than
        // ASSERT lets the helper still return a block.
        EXPECT_TRUE(mixer.prepare_rc_block_unlocked(frames));
        // Values past the channel count are dropped, and channels past the end of `values` are
        // left as prepare set them.
        for (size_t i = 0; i < values.size() && i < mixer.rc_buffers.size(); ++i)
            std::fill(mixer.rc_buffers[i], mixer.rc_buffers[i] + frames, values[i]);
        // Listenback runs before the receive mix, so that when its outputs are the master (-2) the
        // bus is already filled when the mix adds it.
        if (mixer.listenback_device == mixer.output_device) mixer.process_listenback(&b.block);
        mixer.process_rc_output_unlocked(&b.block);
        return b;
    }
    // Returns the dB readings for one meter kind. For a kind outside the valid range,
    // get_meter_data leaves the vector untouched, so the result here is empty.
    std::vector<float> meter(int kind, bool peak = false) {
        std::vector<float> v;
        mixer.get_meter_data(v, kind, peak);
        return v;
    }

    fake_tr_t tr;
    fake_rc_t rc;
    fake_gui_t gui;
    fake_media_t media;
    std::shared_ptr<ad_cx_t> out_dev = detached_handle();
    channels_mixer_t mixer{tr, rc, nullptr};
};

TEST_F(mixer_audio, pan_law_and_master_gain_table) {
    struct case_t {
        double pan, volume, master_pan, master_volume;
        float left, right;
    };
    mixer.add_rc_channels(1, 1);
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    for (const case_t& c : {case_t{0, 1, 0, 1, 1, 1}, case_t{-1, 1, 0, 1, 1, 0}, case_t{1, 1, 0, 1, 0, 1},
                            case_t{-0.5, 1, 0, 1, 1, 0.5}, case_t{0.25, 1, 0, 1, 0.75, 1},
                            case_t{0, 0.5, 0, 1, 0.5, 0.5}, case_t{0, 1, 1, 1, 0, 1}, case_t{-1, 1, 1, 1, 0, 0},
                            case_t{0, 1, -0.5, 2, 2, 1}}) {
        SCOPED_TRACE(testing::Message() << "pan " << c.pan << " master pan " << c.master_pan);
        auto& ch = *mixer.rc_channels[0];
        ch.panner_val = c.pan;
        ch.volume_val = c.volume;
        mixer.master_panner = c.master_pan;
        mixer.master_volume = c.master_volume;
        block_data_t b = rc_block({1.0f});
        EXPECT_FLOAT_EQ(b.out[0][frames - 1], c.left);
        EXPECT_FLOAT_EQ(b.out[1][frames - 1], c.right);
        // The channel has no direct output, so output 2 beyond the master pair stays zero.
        EXPECT_EQ(b.out[2][0], 0.0f);
    }
}

TEST_F(mixer_audio, mixer_and_streaming_mute_act_on_different_outputs) {
    struct case_t {
        const char* name;
        bool mixer_muted, streaming_muted;
        double volume;
        float master, direct;
    };
    mixer.add_rc_channels(1, 1);
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    auto& ch = *mixer.rc_channels[0];
    ch.panner_val = 0.0;
    ch.actual_output = 2;
    // The streaming-muted case comes first, while its meter has seen nothing.
    for (const case_t& c : {case_t{"streaming muted: master only", false, true, 1.0, 1.0f, 0.0f},
                            case_t{"audible", false, false, 1.0, 1.0f, 1.0f},
                            case_t{"mixer muted: direct at unity", true, false, 0.5, 0.0f, 1.0f},
                            case_t{"volume reaches the direct output", false, false, 0.5, 0.5f, 0.5f}}) {
        SCOPED_TRACE(c.name);
        ch.mixer_muted = c.mixer_muted;
        ch.streaming_muted = c.streaming_muted;
        ch.volume_val = c.volume;
        block_data_t b = rc_block({1.0f});
        EXPECT_FLOAT_EQ(b.out[0][5], c.master);
        EXPECT_FLOAT_EQ(b.out[2][5], c.direct);
        // The streaming meter follows the streaming mute: a muted channel reads the meter floor,
        // and an audible 1.0 signal reads 0 dB.
        const float streaming_db = meter(mmk_rc_streaming).at(0);
        if (c.streaming_muted)
            EXPECT_FLOAT_EQ(streaming_db, 20.0f * std::log10(mixer_meter_floor()));
        else
            EXPECT_NEAR(streaming_db, 0.0f, 1e-4f);
    }
}

// Both channels write output 0 directly, and channel 1 runs later. Its 0.5 therefore overwrites
// channel 0's 0.25 even though channel 1 is mixer-muted, because direct outputs ignore the mixer
// mute.
TEST_F(mixer_audio, direct_outputs_replace_the_master_and_later_channels_win) {
    mixer.add_rc_channels(2, 1);
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    mixer.rc_channels[0]->actual_output = 0;
    mixer.rc_channels[1]->actual_output = 0;
    mixer.rc_channels[1]->mixer_muted = true;
    block_data_t b = rc_block({0.25f, 0.5f});
    EXPECT_FLOAT_EQ(b.out[0][0], 0.5f);
    // Outputs outside the device are skipped silently.
    mixer.master_output_left = 7;
    // With the master's left at 7 (past 4 outputs) and channel 1 off any direct output, only
    // channel 0's direct 0.25 reaches output 0.
    mixer.rc_channels[1]->actual_output = -1;
    block_data_t c = rc_block({0.25f, 0.5f});
    EXPECT_FLOAT_EQ(c.out[0][0], 0.25f);
}

TEST_F(mixer_audio, a_mixer_solo_on_either_tab_solos_across_both) {
    mixer.add_tr_channels(1);
    mixer.add_rc_channels(2, 1);
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    for (auto& c : mixer.rc_channels) c->panner_val = 0.0;
    mixer.tr_channels[0]->mixer_solo = true;
    // A transmit-side mixer solo silences the receive channels' share of the master.
    EXPECT_FLOAT_EQ(rc_block({1.0f, 1.0f}).out[0][0], 0.0f);
    mixer.tr_channels[0]->mixer_solo = false;
    mixer.rc_channels[1]->mixer_solo = true;
    // Only the soloed channel 1 (0.5 at centre pan) reaches the master; channel 0's 0.25 is left
    // out.
    EXPECT_FLOAT_EQ(rc_block({0.25f, 0.5f}).out[0][0], 0.5f);
    mixer.rc_channels[1]->mixer_muted = true;  // soloed and muted: silent
    EXPECT_FLOAT_EQ(rc_block({0.25f, 0.5f}).out[0][0], 0.0f);
}

TEST_F(mixer_audio, streaming_solo_acts_per_list) {
    mixer.add_rc_channels(2, 1);
    mixer.rc_channels[0]->actual_output = 2;
    mixer.rc_channels[1]->actual_output = 3;
    mixer.rc_channels[1]->streaming_solo = true;
    // Channel 0 is not streaming-soloed, so its direct output is silent, while the soloed channel
    // 1 passes.
    block_data_t b = rc_block({0.25f, 0.5f});
    EXPECT_FLOAT_EQ(b.out[2][0], 0.0f);
    EXPECT_FLOAT_EQ(b.out[3][0], 0.5f);
    // What is recorded is the signal before streaming solo and mute.
    media.recorder_count = 2;
    mixer.rc_audio_recording = true;
    rc_block({0.25f, 0.5f});
    ASSERT_EQ(media.recorded.size(), 1u);
    // The recorder gets one entry holding both channels' unsoloed values, matching recorder_count
    // 2 to the two receive channels.
    EXPECT_EQ(media.recorded[0], (std::vector<float>{0.25f, 0.5f}));
    EXPECT_DOUBLE_EQ(mixer.rc_audio_position, frames / 48000.0);
    media.recorder_count = 3;  // the list changed during the recording
    rc_block({0.25f, 0.5f});
    // Three recorder channels against two receive channels counts one mismatch, and nothing more
    // is recorded.
    EXPECT_EQ(media.mismatches, 1);
    EXPECT_EQ(media.recorded.size(), 1u);
}

TEST_F(mixer_audio, master_mute_silences_the_pair_and_its_meter) {
    mixer.add_rc_channels(1, 1);
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    mixer.master_mute = true;
    block_data_t b = rc_block({1.0f});
    EXPECT_EQ(b.out[0][0], 0.0f);
    // A silent, muted master reads -72 dB, the same value these tests expect for silence on every
    // meter kind.
    EXPECT_FLOAT_EQ(meter(mmk_master_loudest).at(0), -72.0f);
}

TEST_F(mixer_audio, no_channels_leave_the_master_silent_and_the_channel_meters_empty) {
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    // With no channels, prepare still succeeds and the master pair is written as silence.
    block_data_t b = rc_block({});
    EXPECT_EQ(b.out[0][0], 0.0f);
    EXPECT_TRUE(meter(mmk_tr_mixer).empty());
    EXPECT_TRUE(meter(mmk_rc_mixer).empty());
}

TEST_F(mixer_audio, listenback_into_the_master_with_its_pan_and_volume) {
    auto talk = std::make_shared<fake_talkback_t>(0.25f);
    // Connections 0 and 5 each supply 0.25, so the listenback bus is 0.5 before volume.
    mixer.set_talkback_connection(0, talk);
    mixer.set_talkback_connection(5, std::make_shared<fake_talkback_t>(0.25f));
    mixer.listenback_device = out_dev;
    mixer.refresh_device_state();
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    mixer.listenback_output_channel_left = -2;
    mixer.listenback_volume = 0.5;
    mixer.listenback_panner = -1.0;
    block_data_t b = rc_block({});
    EXPECT_FLOAT_EQ(b.out[0][0], 0.25f);  // (0.25 + 0.25) x 0.5, all to the left
    EXPECT_FLOAT_EQ(b.out[1][0], 0.0f);
    // The listenback meter reads the bus before volume (0.5, about -6.02 dB); listenback_out reads
    // it after volume (0.25, about -12.04 dB).
    EXPECT_NEAR(meter(mmk_listenback).at(0), 20.0f * std::log10(0.5f), 1e-4f);
    EXPECT_NEAR(meter(mmk_listenback_out).at(0), 20.0f * std::log10(0.25f), 1e-4f);

    // On outputs of its own the bus replaces what is there, after its volume.
    mixer.listenback_output_channel_left = 3;
    mixer.listenback_output_channel_right = 0;
    block_data_t c = rc_block({});
    // Both own outputs get 0.25 although the panner is -1: pan applies only on the way into the
    // master.
    EXPECT_FLOAT_EQ(c.out[3][0], 0.25f);
    EXPECT_FLOAT_EQ(c.out[0][0], 0.25f);

    // Switched off: not routed, and its output meter falls (it meters silence).
    const float before = meter(mmk_listenback_out).at(0);
    mixer.listenback_enabled = false;
    block_data_t d = rc_block({});
    EXPECT_FLOAT_EQ(d.out[3][0], 0.0f);
    EXPECT_LT(meter(mmk_listenback_out).at(0), before);
    // The level meter decays toward silence while the peak meter still holds the earlier value.
    EXPECT_FLOAT_EQ(meter(mmk_listenback_out, true).at(0), before);  // the peak holds
}

// The mix runs four samples at a time with a scalar tail: a block whose
// length is no multiple of four, with every sample different, faders, pans,
// master gain and listenback, must come out exactly as one sample at a time
// in channel order would make it.
TEST_F(mixer_audio, an_odd_length_block_mixes_every_sample_as_one_at_a_time) {
    // 67 frames make 16 groups of four plus a 3-sample scalar tail.
    constexpr int32_t n = 67;
    const std::vector<double> volumes = {0.5, 0.25, 1.0, 0.7, 0.9, 0.3};
    const std::vector<double> pans = {-1.0, -0.5, 0.0, 0.25, 0.8, 1.0};
    const size_t count = volumes.size();
    mixer.add_rc_channels(static_cast<int32_t>(count), 1);
    for (size_t i = 0; i < count; ++i) {
        mixer.rc_channels[i]->volume_val = volumes[i];
        mixer.rc_channels[i]->panner_val = pans[i];
    }
    mixer.rc_channels[0]->actual_output = 2;
    mixer.master_output_left = 0;
    mixer.master_output_right = 1;
    mixer.master_panner = 0.3;
    mixer.master_volume = 0.8;
    mixer.set_talkback_connection(0, std::make_shared<fake_talkback_t>(0.25f));
    mixer.set_talkback_connection(5, std::make_shared<fake_talkback_t>(0.125f));
    mixer.listenback_device = out_dev;
    mixer.refresh_device_state();
    mixer.listenback_output_channel_left = -2;
    mixer.listenback_volume = 0.37;
    mixer.listenback_panner = -0.4;

    // (f x 37 + ch x 11) mod 101 lies in 0 to 100, so samples span -1 to 1 and differ across
    // channels and frames. For example, channel 0, frame 1 gives 37 / 50 - 1 = -0.26.
    auto sample = [](size_t ch, int32_t f) { return static_cast<float>((f * 37 + static_cast<int32_t>(ch) * 11) % 101) / 50.0f - 1.0f; };
    block_data_t b(0, 3, n);
    b.block.device = out_dev;
    {
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        ASSERT_TRUE(mixer.prepare_rc_block_unlocked(n));
        for (size_t i = 0; i < count; ++i)
            for (int32_t f = 0; f < n; ++f) mixer.rc_buffers[i][f] = sample(i, f);
        // Listenback is processed first because its outputs are the master (-2), matching the
        // order in rc_block.
        mixer.process_listenback(&b.block);
        mixer.process_rc_output_unlocked(&b.block);
    }

    // Reference pan law in double, rounded to float, as the mixer's gains must be for exact
    // equality.
    const auto left_of = [](double p) { return static_cast<float>(std::min(1.0 - p, 1.0)); };
    const auto right_of = [](double p) { return static_cast<float>(std::min(1.0 + p, 1.0)); };
    // The bus is the two talkback values summed in float, widened to double for the 0.37 volume,
    // then narrowed. This rounding is what exact equality requires.
    const float bus = static_cast<float>(static_cast<double>(0.25f + 0.125f) * 0.37);
    for (int32_t f = 0; f < n; ++f) {
        float l = 0.0f, r = 0.0f;
        for (size_t i = 0; i < count; ++i) {
            const float gain = static_cast<float>(volumes[i]);
            // At unity gain the reference skips the multiply.
            const float x = gain != 1.0f ? sample(i, f) * gain : sample(i, f);
            l += left_of(pans[i]) * x;
            r += right_of(pans[i]) * x;
            if (i == 0) {
                // The direct output gets the post-fader sample with no pan applied.
                ASSERT_EQ(b.out[2][f], x) << "direct output, frame " << f;
            }
        }
        // The bus is added after all channels, then master pan and gain are applied last.
        // ASSERT_EQ compares floats exactly, so this order of additions is part of what is
        // checked.
        l += left_of(-0.4) * bus;
        r += right_of(-0.4) * bus;
        l *= static_cast<float>(std::min(1.0 - 0.3, 1.0) * 0.8);
        r *= static_cast<float>(std::min(1.0 + 0.3, 1.0) * 0.8);
        ASSERT_EQ(b.out[0][f], l) << "left, frame " << f;
        ASSERT_EQ(b.out[1][f], r) << "right, frame " << f;
    }
}

TEST_F(mixer_audio, a_separate_listenback_device_gets_the_raw_bus) {
    auto lb_dev = detached_handle();
    mixer.set_talkback_connection(3, std::make_shared<fake_talkback_t>(0.5f));
    mixer.listenback_device = lb_dev;
    mixer.refresh_device_state();
    mixer.listenback_output_channel_left = 1;
    mixer.listenback_output_channel_right = 9;  // beyond the device: skipped
    mixer.listenback_volume = 0.1;
    block_data_t b(0, 2, frames);
    b.block.device = lb_dev;
    mixer.process_listenback(&b.block);
    // A device of its own gets the bus at 0.5 despite volume 0.1. Output 9 is past the two outputs
    // and skipped, and output 0 stays untouched.
    EXPECT_FLOAT_EQ(b.out[1][0], 0.5f);
    EXPECT_FLOAT_EQ(b.out[0][0], 0.0f);
}

TEST_F(mixer_audio, talkback_send_meters_the_microphone_and_sends_silence_while_off) {
    auto own = std::make_shared<fake_talkback_t>();
    auto other = std::make_shared<fake_talkback_t>();
    mixer.set_talkback_connection(0, own);
    mixer.set_talkback_connection(4, other);
    mixer.talkback_input_channel_index = 1;
    block_data_t b(2, 0, frames);
    b.fill_input(1, 0.5f);
    mixer.process_talkback_send(&b.block);
    ASSERT_EQ(own->pushed.size(), 1u);
    ASSERT_EQ(other->pushed.size(), 1u);
    EXPECT_EQ(own->pushed[0].size(), static_cast<size_t>(frames));
    // With talkback off, every connection still gets one full block, all zeros, while the meter
    // reads the microphone (0.5, about -6.02 dB).
    EXPECT_EQ(own->pushed[0][0], 0.0f);
    EXPECT_NEAR(meter(mmk_talkback).at(0), 20.0f * std::log10(0.5f), 1e-4f);
    mixer.talkback_enabled = true;
    mixer.process_talkback_send(&b.block);
    EXPECT_EQ(own->pushed[1][0], 0.5f);
    EXPECT_EQ(other->pushed[1][0], 0.5f);
    // Only connection 4 is listed, not connection 0.
    EXPECT_EQ(mixer.talkback_session_ids(), (std::vector<uint32_t>{4}));
    mixer.talkback_input_channel_index = 2;  // not an input of this device
    mixer.process_talkback_send(&b.block);
    // Input index 2 is past this block's two inputs, so silence is sent.
    EXPECT_EQ(own->pushed[2][0], 0.0f);
    // Setting a null connection removes it, and the other connection is kept.
    mixer.set_talkback_connection(4, nullptr);
    EXPECT_EQ(mixer.get_talkback_connection(4), nullptr);
    EXPECT_EQ(mixer.get_talkback_connection(0), own);
}

TEST_F(mixer_audio, transmit_sources_table) {
    tr.audio_channels = 1;
    tr.players[1000] = std::vector<float>(frames, 0.75f);
    mixer.input_channel_count = 2;
    mixer.add_tr_channels(5);
    struct case_t {
        int32_t actual;
        float expected;
        bool silence;
    };
    // With two device inputs and one player, 1000: input 1 gives 0.5, and -1 gives zeros but not
    // the shared silence buffer. Input 3 (past the inputs) and player 1001 (unknown) get the
    // silence buffer.
    const case_t cases[] = {{1, 0.5f, false}, {-1, 0.0f, false}, {3, 0.0f, true}, {1000, 0.75f, false},
                            {1001, 0.0f, true}};
    for (size_t j = 0; j < 5; ++j) mixer.tr_channels[j]->actual_input = cases[j].actual;
    block_data_t b(2, 0, frames);
    b.fill_input(1, 0.5f);
    mixer.process_tr_input(&b.block);
    for (size_t j = 0; j < 5; ++j) {
        SCOPED_TRACE(cases[j].actual);
        EXPECT_EQ(mixer.tr_buffers[j][frames - 1], cases[j].expected);
        EXPECT_EQ(mixer.tr_buffers[j] == mixer_silence_buffer(), cases[j].silence);
    }
    EXPECT_EQ(mixer.tr_buffers[3], tr.players[1000].data());  // passed by pointer, not copied
    EXPECT_EQ(mixer.tr_buffers[0], b.block.inputs[1]);           // so are the device's inputs
}

TEST_F(mixer_audio, streaming_solo_and_mute_on_the_transmit_list) {
    mixer.input_channel_count = 2;
    mixer.add_tr_channels(2);
    block_data_t b(2, 0, frames);
    b.fill_input(0, 0.5f);
    b.fill_input(1, 0.25f);
    mixer.tr_channels[0]->streaming_muted = true;
    mixer.process_tr_input(&b.block);
    // A streaming-muted channel is pointed at the silence buffer, and its streaming meter reads
    // -72 dB.
    EXPECT_EQ(mixer.tr_buffers[0], mixer_silence_buffer());
    EXPECT_EQ(mixer.tr_buffers[1][0], 0.25f);
    auto db = meter(mmk_tr_streaming);
    EXPECT_FLOAT_EQ(db.at(0), -72.0f);
    mixer.tr_channels[0]->streaming_muted = false;
    mixer.tr_channels[0]->streaming_solo = true;
    mixer.process_tr_input(&b.block);
    EXPECT_EQ(mixer.tr_buffers[0][0], 0.5f);
    // A streaming solo on channel 0 sends channel 1 to the silence buffer.
    EXPECT_EQ(mixer.tr_buffers[1], mixer_silence_buffer());
}

TEST_F(mixer_audio, receive_file_playback_at_its_end_with_and_without_repeat) {
    mixer.add_rc_channels(2, 1);
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat);
        media.values = {0.5f};  // a mono file into two channels
        // The file is 74 samples long: the first block plays 64, the second plays the last 10 and
        // zeros from index 10 on.
        media.length = frames + 10;
        media.position = 0;
        media.ended = 0;
        mixer.rc_audio_repeat = repeat;
        mixer.process_rc_audio_file(frames);
        EXPECT_EQ(mixer.rc_buffers[0][0], 0.5f);
        // The mono file fills channel 0 only; channel 1 gets zeros.
        EXPECT_EQ(mixer.rc_buffers[1][0], 0.0f);
        EXPECT_DOUBLE_EQ(mixer.rc_audio_position, frames / 48000.0);
        mixer.process_rc_audio_file(frames);  // reaches the end
        EXPECT_EQ(mixer.rc_buffers[0][9], 0.5f);
        EXPECT_EQ(mixer.rc_buffers[0][10], 0.0f);
        EXPECT_EQ(mixer.rc_audio_position, 0.0);
        EXPECT_EQ(media.position, 0);
        // Reaching the end rewinds both positions to 0. The end is reported to media only when
        // repeat is off.
        EXPECT_EQ(media.ended, repeat ? 0 : 1);
    }
}

TEST_F(mixer_audio, a_block_larger_than_the_block_memory_is_not_mixed) {
    mixer.add_rc_channels(1, 1);
    mixer.add_tr_channels(1);
    // One frame past the block capacity.
    const int32_t big = mixer.block_capacity() + 1;
    block_data_t b(1, 2, big);
    b.fill_input(0, 1.0f);
    mixer.tr_channels[0]->actual_input = 0;
    mixer.process_tr_input(&b.block);
    // The oversized transmit block leaves the channel on the silence buffer instead of its input.
    EXPECT_EQ(mixer.tr_buffers[0], mixer_silence_buffer());
    std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
    EXPECT_FALSE(mixer.prepare_rc_block_unlocked(big));
}

TEST_F(mixer_audio, meter_data_in_db_for_every_kind) {
    mixer.input_channel_count = 1;
    mixer.add_tr_channels(1);
    mixer.add_rc_channels(1, 1);
    mixer.talkback_input_channel_index = 0;
    block_data_t in(1, 0, frames);
    // A value of 8 would be about +18 dB; the expected readings for the transmit-streaming and
    // talkback kinds are clamped at 12 dB.
    in.fill_input(0, 8.0f);  // above the ceiling
    mixer.process_tr_input(&in.block);
    mixer.process_talkback_send(&in.block);
    rc_block({0.0f});  // silence on the receive side
    struct case_t {
        int kind;
        size_t size;
        float db;
    };
    for (const case_t& c : {case_t{mmk_tr_streaming, 1, 12.0f}, case_t{mmk_tr_mixer, 1, -72.0f},
                            case_t{mmk_rc_streaming, 1, -72.0f}, case_t{mmk_rc_mixer, 1, -72.0f},
                            case_t{mmk_master, 2, -72.0f}, case_t{mmk_master_loudest, 1, -72.0f},
                            case_t{mmk_talkback, 1, 12.0f}, case_t{mmk_listenback, 1, -72.0f},
                            case_t{mmk_listenback_out, 1, -72.0f}}) {
        for (bool peak : {false, true}) {
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << " peak " << peak);
            auto v = meter(c.kind, peak);
            // Master has two readings, left and right; every other kind has one per channel or
            // bus.
            ASSERT_EQ(v.size(), c.size);
            for (float x : v) EXPECT_NEAR(x, c.db, 1e-4f);
        }
    }
    // Kind 5 takes the loudest master channel, peaks when asked.
    mixer.master_output_left = 0;
    mixer.rc_channels[0]->panner_val = -1.0;
    rc_block({0.5f});
    // The 0.5 block then the 0.25 block, all to the left output through pan -1.
    rc_block({0.25f});
    // The peak still holds 0.5 (about -6.02 dB), while the level has fallen below it.
    EXPECT_NEAR(meter(mmk_master_loudest, true).at(0), 20.0f * std::log10(0.5f), 1e-4f);
    EXPECT_LT(meter(mmk_master_loudest, false).at(0), 20.0f * std::log10(0.5f));
    // Kinds -1 and 9 are out of range, so the vector passed in comes back unchanged.
    for (int kind : {-1, 9}) {
        std::vector<float> untouched{1.0f, 2.0f};
        mixer.get_meter_data(untouched, kind, false);
        EXPECT_EQ(untouched, (std::vector<float>{1.0f, 2.0f}));
    }
}

}  // namespace
