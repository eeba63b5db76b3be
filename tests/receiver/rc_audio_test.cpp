// The receiver's audio callback on the channel mixer: sessions on their
// receive channels, local mute, disabled remote recording, receive channels
// following each session's format within the limit of 128, no allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mixer/mixer_fakes.h"
#include "rc_mixer_fixture.h"
#include "support/alloc_probe.h"

namespace {

using namespace rc_test;

constexpr int32_t block_frames = 256;

class rc_audio_t : public rc_mixer_fixture_t {
protected:
    // One output block; true when it was processed.
    void block() {
        mixer_test::block_data_t b(0, 2, block_frames);
        b.block.device = out_dev_;
        rp_->process_block(&b.block);
        // The wall clock moves with the audio, so the anchor holds.
        env_->wall = env_->wall.load() + double(block_frames) / 48000.0;
    }
    float level(int32_t channel) { return mixer_->rc_buffers.at(size_t(channel))[block_frames - 1]; }
    // Blocks until the channels carry the sessions' levels.
    bool play_until(const std::function<bool()>& done) {
        return wait_for([&] {
            block();
            return done();
        });
    }
};

TEST_F(rc_audio_t, sessions_land_on_their_channels_mute_and_recording) {
    const int32_t a = join("s1");
    const int32_t b = join("s2");
    ASSERT_TRUE(announce_pcm("s1", 2));
    ASSERT_TRUE(announce_pcm("s2", 4));
    ASSERT_TRUE(wait_for([&] { return rp_->is_session_streaming(a) && rp_->is_session_streaming(b); }));
    // What the GUI does on each format: the receive channels follow.
    gui_.clear();
    rp_->update_rc_stream_channels_list(a);
    rp_->update_rc_stream_channels_list(b);
    EXPECT_EQ(gui_.count("channels_list"), 2u);
    EXPECT_EQ(gui_.count("connect_button"), 2u);
    ASSERT_EQ(mixer_->channel_count(current_tab_receive), 6);
    EXPECT_EQ(mixer_->count_rc_channels_of_session(a), 2);
    EXPECT_EQ(mixer_->count_rc_channels_of_session(b), 4);
    // The channel change prepared the decoders again; the audio follows.
    ASSERT_TRUE(send_pcm("s1", 2, 3.0));
    ASSERT_TRUE(send_pcm("s2", 4, 3.0));

    const float one = 1.0f / 16, two = 2.0f / 16, three = 3.0f / 16, four = 4.0f / 16;
    ASSERT_TRUE(play_until([&] { return level(0) == one && level(2) == one; }))
        << level(0) << " " << level(2) << " out " << (mixer_->output_device_id() == out_dev_.get()) << " n "
        << mixer_->rc_buffers.size() << " rate " << mixer_->get_output_sample_rate();
    EXPECT_EQ(level(1), two);
    EXPECT_EQ(level(3), two);
    EXPECT_EQ(level(4), three);
    EXPECT_EQ(level(5), four);

    // No allocation on the audio path once warm.
    {
        test::alloc_probe_t probe;
        for (int i = 0; i < 20; ++i) block();
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }

    // Muting the first session here leaves its channels silent only.
    rp_->toggle_session_mute(a);
    block();
    EXPECT_EQ(level(0), 0.0f);
    EXPECT_EQ(level(1), 0.0f);
    EXPECT_EQ(level(2), one);
    rp_->toggle_session_mute(a);

    // Remote recording disabled on the second: heard, recorded as silence.
    ASSERT_TRUE(send_frames(json::array({text_frame({{"message_type", "s2a_disable_remote_recorder"}, {"value", true}})}),
                            "s2"));
    ASSERT_TRUE(wait_for([&] { return rp_->session_status(b).remote_recorder_disabled; }));
    block();
    EXPECT_EQ(level(2), one);
    for (size_t ch = 2; ch < 6; ++ch) EXPECT_EQ(mixer_->rc_record_buffers[ch], mixer_silence_buffer()) << ch;
    EXPECT_NE(mixer_->rc_record_buffers[0], mixer_silence_buffer());
}

// The block writes every receive channel itself: channels no session pulls
// into (a muted session's, and those of a session that left before the GUI
// dropped them) are silent in every sample, never the previous block's audio.
TEST_F(rc_audio_t, channels_no_session_pulls_into_are_silent_in_every_sample) {
    const int32_t a = join("s1");
    const int32_t b = join("s2");
    ASSERT_TRUE(announce_pcm("s1", 2));
    ASSERT_TRUE(announce_pcm("s2", 4));
    ASSERT_TRUE(wait_for([&] { return rp_->is_session_streaming(a) && rp_->is_session_streaming(b); }));
    rp_->update_rc_stream_channels_list(a);
    rp_->update_rc_stream_channels_list(b);
    ASSERT_EQ(mixer_->channel_count(current_tab_receive), 6);
    ASSERT_TRUE(send_pcm("s1", 2, 3.0));
    ASSERT_TRUE(send_pcm("s2", 4, 3.0));
    const float one = 1.0f / 16;
    ASSERT_TRUE(play_until([&] { return level(0) == one && level(2) == one; }));
    auto silent = [&](int32_t channel) {
        const float* x = mixer_->rc_buffers.at(size_t(channel));
        return std::all_of(x, x + block_frames, [](float v) { return v == 0.0f; });
    };

    rp_->toggle_session_mute(a);
    block();
    EXPECT_TRUE(silent(0));
    EXPECT_TRUE(silent(1));
    EXPECT_EQ(level(2), one);
    rp_->toggle_session_mute(a);
    block();
    EXPECT_EQ(level(0), one);

    rp_->remove_session(b);
    ASSERT_EQ(mixer_->channel_count(current_tab_receive), 6);
    block();
    EXPECT_EQ(level(0), one);
    for (int32_t ch = 2; ch < 6; ++ch) EXPECT_TRUE(silent(ch)) << ch;
}

// A session's format can come after a later-joined one's (a password or an
// approval held it back): every receive channel still carries its own
// session's channel, also after a change of channel count, a leave and a
// join again. Each session's channels have levels of their own.
TEST_F(rc_audio_t, each_receive_channel_carries_its_own_sessions_channel_whatever_order_formats_come_in) {
    struct playing_t {
        std::string sess;
        int channels, first;  // its channel k at level (first + k) / 16
    };
    std::map<int32_t, playing_t> playing;
    // Each channel's session and level (in 1/16) in the last block that
    // carried audio and did not match.
    std::string mismatch;
    auto rows_match = [&] {
        const size_t n = mixer_->rc_channels.size();
        std::map<int32_t, int> place;
        bool match = n > 0, sound = false;
        std::string text;
        for (size_t i = 0; i < n; ++i) {
            const int32_t s = mixer_->rc_channels[i]->session_id;
            const float x = level(int32_t(i));
            match = match && playing.count(s) && x == float(playing[s].first + place[s]++) / 16;
            sound = sound || x != 0.0f;
            text += " " + std::to_string(s) + ":" + std::to_string(x * 16);
        }
        if (!match && sound) mismatch = text;
        return match;
    };
    // The format arrives and the GUI makes the channels.
    auto announce = [&](const std::string& sess, int32_t id, int channels, int first) {
        EXPECT_TRUE(announce_pcm(sess, channels));
        EXPECT_TRUE(wait_for([&] { return rp_->session_audio_format(id).first.num_channels == channels; }));
        rp_->update_rc_stream_channels_list(uint32_t(id));
        EXPECT_EQ(mixer_->count_rc_channels_of_session(uint32_t(id)), channels);
        playing[id] = {sess, channels, first};
    };

    const int32_t a = join("s1");
    const int32_t b = join("s2");
    int32_t again = 0;
    struct step_t {
        const char* name;
        std::function<void()> act;
    };
    const step_t steps[] = {
        {"the later-joined session's format first", [&] { announce("s2", b, 1, 9); }},
        {"then the earlier one's", [&] { announce("s1", a, 3, 1); }},
        {"the first-listed session grows", [&] { announce("s2", b, 2, 9); }},
        {"the earlier session shrinks", [&] { announce("s1", a, 2, 4); }},
        {"the earlier session leaves",
         [&] {
             rp_->remove_session(a);
             ASSERT_TRUE(release_retired());  // its client goes, and with it its connection
             rp_->update_rc_stream_channels_list(uint32_t(a));
             EXPECT_EQ(mixer_->count_rc_channels_of_session(uint32_t(a)), 0);
             playing.erase(a);
         }},
        {"and joins again",
         [&] {
             again = join("s1");
             announce("s1", again, 3, 12);
         }},
    };
    for (const step_t& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // A change of the channels prepares the decoders again: the audio
        // follows it.
        for (const auto& [id, p] : playing) ASSERT_TRUE(send_pcm(p.sess, p.channels, 3.0, p.first));
        EXPECT_TRUE(play_until(rows_match)) << mismatch;
    }
    EXPECT_EQ(mixer_->channel_count(current_tab_receive), 5);
    EXPECT_EQ(mixer_->rc_channels.front()->session_id, b);
}

TEST_F(rc_audio_t, receive_channels_follow_the_format_within_128) {
    const int32_t a = join("s1");
    auto announce = [&](int channels) {
        json format = pcm_format;
        format["num_channels"] = channels;
        format["channel_names"] = json::array();
        gui_.clear();
        EXPECT_TRUE(send_frames(json::array({text_frame(format)}), "s1"));
        EXPECT_TRUE(wait_for([&] { return rp_->session_audio_format(a).first.num_channels == channels; }));
        rp_->update_rc_stream_channels_list(a);
        return mixer_->count_rc_channels_of_session(a);
    };
    for (int n : {8, 6, 10}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(announce(n), n);
        EXPECT_EQ(gui_.count("channels_list"), 1u);
        EXPECT_EQ(gui_.count("connect_button"), 1u);
    }
    // The same format again: nothing to do, nothing told.
    EXPECT_EQ(announce(10), 10);
    EXPECT_EQ(gui_.count("channels_list"), 0u);

    // 120 channels of another session in use: 8 more fit (128), 16 do not.
    rp_->remove_session(a);
    ASSERT_TRUE(release_retired());  // its client goes, and with it its connection
    rp_->update_rc_stream_channels_list(a);
    EXPECT_EQ(mixer_->channel_count(current_tab_receive), 0);
    mixer_->add_rc_channels(120, 9999);
    const int32_t b = join("s2");
    json format = pcm_format;
    format["num_channels"] = 8;
    ASSERT_TRUE(send_frames(json::array({text_frame(format)}), "s2"));
    ASSERT_TRUE(wait_for([&] { return rp_->session_audio_format(b).first.num_channels == 8; }));
    rp_->update_rc_stream_channels_list(b);
    EXPECT_EQ(mixer_->channel_count(current_tab_receive), 128);
    rp_->remove_session(b);
    ASSERT_TRUE(release_retired());
    rp_->update_rc_stream_channels_list(b);

    const int32_t c = join("s2");
    format["num_channels"] = 16;
    ASSERT_TRUE(send_frames(json::array({text_frame(format)}), "s2"));
    ASSERT_TRUE(wait_for([&] { return rp_->session_audio_format(c).first.num_channels == 16; }));
    gui_.clear();
    rp_->update_rc_stream_channels_list(c);
    EXPECT_EQ(mixer_->channel_count(current_tab_receive), 120);
    EXPECT_EQ(rp_->session_info(c), nullptr) << "the session is dropped";
    const auto panels = gui_.panels();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].text, "Channel limit reached. The maximum number of streaming channels allowed is 128");
    EXPECT_EQ(panels[0].timer_time_ms, 5000);
    // Its client goes on a GUI tick, once no other thread holds it.
    EXPECT_GT(rp_->retired_count(), 0u);
    EXPECT_TRUE(release_retired());
}

TEST_F(rc_audio_t, a_zero_frame_block_changes_nothing_and_a_listenback_block_only_its_outputs) {
    mixer_test::block_data_t b(0, 2, 0);
    b.out[0].assign(4, 7.0f);
    b.out_ptrs[0] = b.out[0].data();
    b.block.outputs = b.out_ptrs.data();
    b.block.device = out_dev_;
    rp_->process_block(&b.block);
    EXPECT_EQ(b.out[0][0], 7.0f);

    // A block of another device (a separate listenback device): zeroed outputs.
    mixer_test::block_data_t other(0, 2, block_frames);
    std::fill(other.out[0].begin(), other.out[0].end(), 5.0f);
    other.block.device = mixer_test::detached_handle();
    rp_->process_block(&other.block);
    EXPECT_EQ(other.out[0][0], 0.0f);
}

}  // namespace
