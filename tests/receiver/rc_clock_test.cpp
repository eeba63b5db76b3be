// The receiver's output clock against the local test service: the pull's
// time stamps follow the rendered audio from an anchor, which is taken anew
// after `prepare` and after a wall-clock jump of more than a second; MIDI
// time code goes out only while its source session streams with a stream
// clock.
#include <gtest/gtest.h>

#include <atomic>

#include "devices/midi/midi_device_manager.h"
#include "mixer/mixer_fakes.h"
#include "rc_mixer_fixture.h"

namespace rc_clock_suite {

using namespace rc_test;

constexpr int32_t block_frames = 256;
constexpr double block_seconds = block_frames / 48000.0;

// The processor with the wall time of the last stream position it was told.
class clock_watch_t : public receiver_processor_t {
public:
    using receiver_processor_t::receiver_processor_t;
    // The clients stop before this part goes: their threads call the slot.
    ~clock_watch_t() override { shutdown(); }
    void stream_position(uint32_t session, double stream_seconds, double wall_seconds) override {
        last_wall.store(wall_seconds);
        positions.fetch_add(1);
        receiver_processor_t::stream_position(session, stream_seconds, wall_seconds);
    }
    std::atomic<double> last_wall{0.0};
    std::atomic<int> positions{0};
};

class rc_clock_t : public rc_mixer_fixture_t {
protected:
    std::unique_ptr<receiver_processor_t> make_processor() override {
        rc_session_setup_t setup = env_->setup();
        // The sessions time their packets' arrivals by the output blocks
        // played. On the machine's own clock a stall of this thread on
        // loaded cores looks like a pause of the stream, and the time base
        // sent with the audio after it is shed with the backlog.
        setup.client_clocks.perf_us = [this] { return played_us_.load(); };
        auto p = std::make_unique<clock_watch_t>(std::move(setup), env_->clocks());
        watch_ = p.get();
        return p;
    }

    // A streaming two-channel session on receive channels 0 and 1.
    int32_t streaming_session() {
        const int32_t id = join("s1");
        EXPECT_TRUE(announce_pcm("s1", 2));
        EXPECT_TRUE(wait_for([&] { return rp_->is_session_streaming(id); }));
        rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id));
        EXPECT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id)), 2);
        return id;
    }
    // A time base, then `seconds` of audio (less than the decoder's ring,
    // which would skip the time base).
    bool send_timed_audio(double seconds) {
        return send_frames(json::array({text_frame({{"message_type", "s2b_sync"}, {"sec", 10.0}, {"eo", 0.0}})}),
                           "s1") &&
               send_pcm("s1", 2, seconds);
    }
    // One output block at the current wall time, which then moves on by
    // the block's length.
    void block() {
        mixer_test::block_data_t b(0, 2, block_frames);
        b.block.device = out_dev_;
        rp_->process_block(&b.block);
        env_->wall = env_->wall.load() + block_seconds;
        played_us_ += static_cast<uint64_t>(block_seconds * 1e6);
    }
    // Blocks until one reports a stream position; the wall time of that
    // block's start.
    double next_position_wall() {
        double wall = 0;
        const int before = watch_->positions.load();
        EXPECT_TRUE(wait_for([&] {
            wall = env_->wall.load();
            block();
            return watch_->positions.load() > before;
        }));
        return wall;
    }

    clock_watch_t* watch_ = nullptr;
    std::atomic<uint64_t> played_us_{1'000'000};
};

TEST_F(rc_clock_t, the_anchor_is_taken_after_prepare_and_after_a_wall_jump_beyond_a_second) {
    streaming_session();
    ASSERT_TRUE(send_timed_audio(1.0));
    // The pull's stamps are the block starts on the wall clock (within the
    // rounding of many additions to a time of 1.8e9 s).
    double wall = next_position_wall();
    EXPECT_NEAR(watch_->last_wall.load(), wall, 1e-4);
    wall = next_position_wall();
    EXPECT_NEAR(watch_->last_wall.load(), wall, 1e-4);

    // Half a second off: the audio clock holds, the stamps keep to it.
    env_->wall = env_->wall.load() + 0.5;
    wall = next_position_wall();
    EXPECT_NEAR(watch_->last_wall.load(), wall - 0.5, 1e-4);
    wall = next_position_wall();
    EXPECT_NEAR(watch_->last_wall.load(), wall - 0.5, 1e-4);

    // A second more (1.5 s in all): a new anchor at the next block.
    env_->wall = env_->wall.load() + 1.0;
    wall = next_position_wall();
    EXPECT_NEAR(watch_->last_wall.load(), wall, 1e-4);

    // Off by 0.7 s, then `prepare`: the first block after it anchors anew
    // (its decoder is reset, so the stamps show once a new time base plays).
    env_->wall = env_->wall.load() - 0.7;
    block();
    rp_->prepare(block_frames, 48000.0);
    ASSERT_TRUE(send_timed_audio(1.0));
    wall = next_position_wall();
    EXPECT_NEAR(watch_->last_wall.load(), wall, 1e-4);
}

TEST_F(rc_clock_t, time_code_goes_out_only_while_the_source_streams_with_a_stream_clock) {
    env_->ports->plug_output("MTC Out", 12);
    rp_->set_mtcg_output(md_name_key("MTC Out"));
    const uint8_t quarter_frame[2] = {0xF1, 0x10};
    auto sent = [&] { return env_->ports->sent().size(); };
    auto offer = [&] {
        rp_->on_mtc_bytes(quarter_frame, 2);
        timecode_t tc;
        rp_->on_mtc_timecode(tc);
    };

    offer();
    EXPECT_EQ(sent(), 0u) << "no source session";

    const int32_t id = join("s1");
    rp_->set_mtcg_source_session(id);
    offer();
    EXPECT_EQ(sent(), 0u) << "connected, not streaming";

    ASSERT_TRUE(announce_pcm("s1", 2));
    ASSERT_TRUE(wait_for([&] { return rp_->is_session_streaming(id); }));
    EXPECT_EQ(rp_->mtcg_source_session(), id);
    rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id));
    offer();
    EXPECT_EQ(sent(), 0u) << "streaming without a stream clock";
    EXPECT_EQ(rp_->last_mtc_time_ms(), 0u);

    // The time base is heard: the stream clock is known.
    ASSERT_TRUE(send_timed_audio(1.0));
    next_position_wall();
    ASSERT_TRUE(rp_->session_client(id)->has_stream_clock());
    offer();
    ASSERT_EQ(sent(), 1u);
    const std::vector<uint8_t> bytes = env_->ports->sent()[0].bytes;
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xF1);
    EXPECT_EQ(bytes[1], 0x10);
    EXPECT_EQ(rp_->last_mtc_time_ms(), static_cast<uint64_t>(env_->wall.load() * 1000.0));
    ASSERT_TRUE(wait_for([&] { return gui_.count("text rc_mtcg_generator_clock ") == 1; }));

    // The transmitter's connection goes: nothing more.
    ASSERT_EQ(service().command({{"cmd", "b2s_close"}, {"code", 1001}}), true);
    ASSERT_TRUE(wait_for([&] { return !rp_->is_session_streaming(id); }));
    offer();
    EXPECT_EQ(sent(), 1u);
}

}  // namespace rc_clock_suite
