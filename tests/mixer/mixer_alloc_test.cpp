// The mixer's audio paths allocate nothing once warmed up: transmit routing
// with a player source and the monitor converter, talkback send, listenback
// on the output device and on a device of its own, the receive mix with a
// recording running (the writer's FIFO and a live waveform), meters on, at
// block sizes from 32 to 4096 frames changed between runs. A recording the
// receive list stops matching is stopped without allocating as well.
// File playback is not run here (the player stays unloaded).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "devices/frontend/frontend_fixture.h"
#include "mixer/rc_audio_media.h"
#include "mixer_fakes.h"
#include "support/alloc_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace mixer_test;

// The live waveform of a recording: counts its blocks.
class counting_live_waveform_t : public rc_live_waveform_it {
public:
    void add_block(const float* const*, int32_t, int32_t, uint32_t) override {
        blocks.fetch_add(1, std::memory_order_relaxed);
    }
    std::shared_ptr<wv_data_source_it> data_source() override { return nullptr; }
    std::atomic<int> blocks{0};
};

class live_store_t : public rc_waveform_store_it {
public:
    std::shared_ptr<rc_live_waveform_it> create_recording_data(const std::string&, double, double) override {
        live = std::make_shared<counting_live_waveform_t>();
        return live;
    }
    std::shared_ptr<counting_live_waveform_t> live;
};

class one_session_t : public fake_rc_t {
public:
    std::vector<int32_t> session_ids() override { return {1}; }
    std::string session_name(int32_t) override { return "Probe"; }
};

class mixer_alloc : public frontend_test::frontend_fixture_t {
protected:
    void SetUp() override {
        frontend_fixture_t::SetUp();
        alpha->rates = {44100};
        alpha->rate = 44100;  // the monitor converts from 44.1 to 48 kHz
        beta->rates = {48000};
        beta->rate = 48000;
        for (auto* d : {alpha.get(), beta.get()}) {
            d->min_size = 16;
            d->max_size = 8192;
        }
        in = listed("{drv-a}", true);
        out = listed("{drv-b}", false);
        ASSERT_TRUE(in && out);

        mixer = std::make_unique<channels_mixer_t>(tr, rc, nullptr);
        mixer->set_gui(&gui_fake);
        mixer->set_talkback_timer(std::make_unique<fake_timer_t>());
        auto timer = std::make_unique<fake_timer_t>();
        media_timer = timer.get();
        mixer->rc_audio_media().set_timer(std::move(timer));
        mixer->set_rc_waveform_store(&store);
        mixer->input_device = in;
        mixer->output_device = out;
        mixer->talkback_device = in;
        mixer->refresh_device_state();

        // Four transmit channels: three device inputs and one player channel.
        tr.audio_channels = 1;
        tr.players[1000] = std::vector<float>(mixer_max_block_frames, 0.125f);
        mixer->add_tr_channels(4);
        mixer->set_tr_channel_input(3, 1000);
        for (auto& c : mixer->tr_channels) c->mixer_muted = false;
        mixer->tr_channels[1]->streaming_muted = true;
        mixer->tr_channels[2]->volume_val = 0.5;
        // Three receive channels of one session, one on a direct output.
        mixer->add_rc_channels(3, 1);
        mixer->rc_channels[0]->actual_output = 2;
        mixer->rc_channels[1]->volume_val = 0.25;
        mixer->master_output_left = 0;
        mixer->master_output_right = 1;

        mixer->talkback_input_channel_index = 0;
        mixer->talkback_enabled = true;
        for (uint32_t id : {0u, 1u, 2u}) {
            talkbacks.push_back(std::make_shared<quiet_talkback_t>(0.01f * static_cast<float>(id + 1)));
            mixer->set_talkback_connection(id, talkbacks.back());
        }
        ASSERT_TRUE(mixer->get_monitor_resampler());
    }

    void TearDown() override {
        if (mixer) {
            mixer->stop_rc_audio_recording();
            mixer->set_gui(nullptr);
            mixer.reset();
        }
        frontend_fixture_t::TearDown();
    }

    // One block of every audio path at the mixer's block size, in the order
    // the processors run them.
    void run_blocks(int count) {
        const int32_t n = mixer->buffer_size;
        for (int k = 0; k < count; ++k) {
            mixer->process_tr_input(&input->block);
            mixer->process_talkback_send(&input->block);
            {
                std::shared_lock<std::shared_mutex> lock(mixer->mixer_lock);
                ASSERT_TRUE(mixer->prepare_rc_block_unlocked(n));
                for (size_t i = 0; i < mixer->rc_buffers.size(); ++i)
                    std::fill(mixer->rc_buffers[i], mixer->rc_buffers[i] + n, 0.1f * static_cast<float>(i + 1));
                if (mixer->listenback_device == mixer->output_device) mixer->process_listenback(&output->block);
                mixer->process_rc_output_unlocked(&output->block);
            }
            if (mixer->listenback_device && mixer->listenback_device != mixer->output_device)
                mixer->process_listenback(&side->block);
        }
    }

    // Blocks of `frames` for the input, output and separate listenback devices.
    void make_blocks(int32_t frames) {
        input = std::make_unique<block_data_t>(4, 0, frames);
        input->block.device = in;
        for (int32_t c = 0; c < 4; ++c) input->fill_input(c, 0.2f + 0.1f * static_cast<float>(c));
        output = std::make_unique<block_data_t>(0, 4, frames);
        output->block.device = out;
        side = std::make_unique<block_data_t>(0, 2, frames);
        side->block.device = side_device;
    }

    fake_tr_t tr;
    one_session_t rc;
    fake_gui_t gui_fake;
    live_store_t store;
    fake_timer_t* media_timer = nullptr;
    std::shared_ptr<ad_cx_t> in, out;
    std::shared_ptr<ad_cx_t> side_device = detached_handle();
    std::vector<std::shared_ptr<quiet_talkback_t>> talkbacks;
    std::unique_ptr<channels_mixer_t> mixer;
    std::unique_ptr<block_data_t> input, output, side;
    test::temp_dir_t dir;
};

TEST_F(mixer_alloc, every_audio_path_at_every_block_size_allocates_nothing_after_warm_up) {
    mixer->start_recording_audio_file(dir.file("recordings"));
    ASSERT_TRUE(mixer->rc_audio_recording);
    ASSERT_TRUE(store.live);

    test::alloc_probe_t probe;
    int run = 0;
    for (int32_t frames : {256, 32, 4096, 64, 1024, 128, 2048, 512}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        // Listenback alternates between the output device (into the master)
        // and a device of its own; a change of either is a GUI-thread change
        // made between runs, as the block size's is.
        const bool on_output = run++ % 2 == 0;
        mixer->listenback_device = on_output ? out : side_device;
        mixer->listenback_output_channel_left = on_output ? -2 : 0;
        mixer->listenback_output_channel_right = on_output ? -2 : 1;
        mixer->set_buffer_size(frames);
        ASSERT_EQ(mixer->buffer_size, frames);
        ASSERT_EQ(mixer->block_capacity(), frames);
        make_blocks(frames);

        run_blocks(8);  // warm-up after the change
        const size_t before = probe.count();
        const int live_before = store.live->blocks;
        // Over a second of audio, so the time display's refresh is asked for.
        const int blocks = std::max(40, 48000 / frames + 8);
        {
            test::realtime_scope_t rt;
            run_blocks(blocks);
        }
        EXPECT_EQ(probe.count(), before) << probe.report();
        EXPECT_EQ(store.live->blocks, live_before + blocks);
        EXPECT_GT(output->out[0][frames - 1], 0.0f);  // the master carries the mix
        EXPECT_FLOAT_EQ(output->out[2][0], 0.1f);      // the direct output
        if (!on_output) {
            EXPECT_FLOAT_EQ(side->out[0][0], 0.06f);  // the raw listenback bus
        }
        // The GUI thread takes up the time refresh the audio thread asked for.
        media_timer->fire();
    }
    EXPECT_EQ(talkbacks[0]->last_pushed, 0.2f);
    std::vector<float> db;
    mixer->get_meter_data(db, mmk_tr_streaming, false);
    ASSERT_EQ(db.size(), 4u);
    EXPECT_NEAR(db[3], 20.0f * std::log10(0.125f), 1e-3f);  // the player channel
    EXPECT_TRUE(mixer->rc_audio_recording);
}

TEST_F(mixer_alloc, a_recording_the_receive_list_no_longer_matches_stops_without_allocating) {
    mixer->set_buffer_size(256);
    make_blocks(256);
    mixer->start_recording_audio_file(dir.file("recordings"));
    ASSERT_TRUE(mixer->rc_audio_recording);
    run_blocks(8);
    test::alloc_probe_t probe;
    mixer->add_rc_channels(1, 2);  // a second session joins mid-recording
    {
        test::realtime_scope_t rt;
        run_blocks(20);
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    // The audio thread stopped writing at once; the GUI thread closes the
    // file at its next tick, and the timer stops with nothing left to do.
    EXPECT_FALSE(mixer->rc_audio_recording);
    EXPECT_TRUE(media_timer->running);
    media_timer->fire();
    EXPECT_FALSE(media_timer->running);
    EXPECT_EQ(mixer->rc_audio_media().recorder_channels(), 0);
}

}  // namespace
