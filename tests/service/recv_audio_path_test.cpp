#include "service/recv_audio_path.h"

#include "codecs/codec_factory.h"
#include "codecs/decoder.h"
#include "service/recording_recv_events.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using service_test::recording_recv_events_t;

audio_format_t pcm16_mono()
{
    audio_format_t f;
    f.sample_rate = 48000;
    f.bit_depth = 16;
    f.num_channels = 1;
    return f;
}

// One packet of `frames` frames at 0.25.
std::vector<uint8_t> packet(unsigned frames)
{
    std::shared_ptr<encoder> enc = encoder_create(pcm16_mono());
    std::vector<float> x(frames, 0.25f);
    float* ch[] = {x.data()};
    enc->encode_samples(ch, int(frames));
    return std::vector<uint8_t>(enc->packet_bytes.begin(), enc->packet_bytes.begin() + enc->packet_sizes.at(0));
}

class recv_audio_path_test_t : public ::testing::Test {
protected:
    recv_audio_path_test_t()
    {
        events_.expected_session = 3;
        recv_clocks_t clocks;
        clocks.perf_us = [this] { return now_; };
        clocks.wall_us = [] { return int64_t(1'700'000'000'000'000); };
        path_ = std::make_unique<recv_audio_path_t>(3, &events_, 48000.0, clocks);
    }
    unsigned pull(unsigned frames = 480)
    {
        buffer_.assign(frames, 9.0f);
        float* ch[] = {buffer_.data()};
        return path_->pull(ch, 1, frames, {2'000'000, 5'000'000});
    }
    void arrive(unsigned frames = 480)
    {
        const auto p = packet(frames);
        path_->packet(p.data(), p.size());
    }

    uint64_t now_ = 1'000'000;
    recording_recv_events_t events_;
    std::unique_ptr<recv_audio_path_t> path_;
    std::vector<float> buffer_;
};

TEST_F(recv_audio_path_test_t, preroll_restarts_after_a_gap_longer_than_the_latency)
{
    path_->store_latency(0.1);
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    arrive(4800);
    EXPECT_EQ(pull(), 0u);  // inside the pre-roll: silence
    EXPECT_EQ(buffer_[0], 0.0f);
    now_ += 100'000;
    EXPECT_EQ(pull(), 480u);
    EXPECT_FLOAT_EQ(buffer_[0], 0.25f);
    // A pause of 0.2 s, then the stream comes back: one latency again.
    now_ += 200'000;
    arrive(4800);
    EXPECT_EQ(pull(), 0u);
    now_ += 99'000;
    EXPECT_EQ(pull(), 0u);
    now_ += 1'000;
    EXPECT_EQ(pull(), 480u);
}

TEST_F(recv_audio_path_test_t, muted_pulls_consume_audio_and_give_silence)
{
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    arrive(960);
    now_ += 600'000;
    path_->set_muted(true);
    EXPECT_EQ(pull(), 480u);
    EXPECT_EQ(buffer_[100], 0.0f);
    path_->set_muted(false);
    EXPECT_EQ(pull(), 480u);
    EXPECT_FLOAT_EQ(buffer_[100], 0.25f);
    EXPECT_EQ(pull(), 0u);  // the muted block was taken
}

TEST_F(recv_audio_path_test_t, new_latency_remakes_the_decoder_and_keeps_pending_tags)
{
    EXPECT_FALSE(path_->set_latency(0.5));  // the current one: nothing
    path_->set_sample_rate(44100);          // before any format: only stored
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    EXPECT_EQ(path_->decoder()->output_rate(), 44100.0);
    path_->set_sample_rate(48000);
    arrive(480);
    path_->put_time(42.0);
    path_->put_transport(false);
    const std::shared_ptr<decoder_t> before = path_->decoder();
    ASSERT_TRUE(path_->set_latency(0.25));
    EXPECT_NE(path_->decoder(), before);
    EXPECT_EQ(path_->decoder()->buffer_seconds(), 0.25);
    // The pending tags come out of the new decoder at the next pull, marked
    // as passed over (their audio stayed in the old one): the tracker skips
    // them and takes the next time base.
    arrive(480);
    path_->put_time(50.0);
    arrive(480);
    now_ += 300'000;
    EXPECT_EQ(pull(960), 960u);
    EXPECT_EQ(events_.events(), (std::vector<std::string>{"position:50"}));
    EXPECT_TRUE(path_->has_stream_clock());
}

TEST_F(recv_audio_path_test_t, transport_tag_reports_its_offset_in_the_block)
{
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    path_->put_time(10.0);
    arrive(240);
    path_->put_transport(true);
    arrive(480);
    now_ += 600'000;
    EXPECT_EQ(pull(480), 480u);
    EXPECT_EQ(events_.events(), (std::vector<std::string>{"position:10", "transport:1@-0.005"}));
}

TEST_F(recv_audio_path_test_t, nothing_without_a_decoder)
{
    std::vector<float> untouched(16, 9.0f);
    float* ch[] = {untouched.data()};
    EXPECT_EQ(path_->pull(ch, 1, 16, {}), 0u);
    EXPECT_EQ(untouched[0], 9.0f);
    EXPECT_FALSE(path_->push_video_packet(reinterpret_cast<const uint8_t*>("x"), 1));
    arrive(480);  // counted by the caller, dropped here
    audio_format_t bad = pcm16_mono();
    bad.codec = audio_codec_mp3;
    EXPECT_FALSE(path_->install_format(bad));
    EXPECT_EQ(path_->decoder(), nullptr);
}

}  // namespace
