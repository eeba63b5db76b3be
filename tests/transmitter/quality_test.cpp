// The quality list, its texts and the format each choice gives.
#include <gtest/gtest.h>

#include "transmitter/quality_options.h"

namespace {

// Rebuilding throws away whatever the list held before (the MP3 entry here), and it gives the same
// eight choices for 0, 2 or 200 channels.
TEST(quality_options, the_eight_choices_in_order_whatever_the_channel_count) {
    const std::vector<std::string> texts = {"OPUS 256 Kbps", "OPUS 128 Kbps", "AAC 192 Kbps", "AAC 128 Kbps",
                                            "AAC 96 Kbps",   "PCM 32 Bit",    "PCM 24 Bit",   "PCM 16 Bit"};
    for (uint32_t channels : {0u, 2u, 200u}) {
        quality_options_set_t set;
        set.options.push_back({audio_codec_mp3, 0, 1});
        set.rebuild(channels);
        ASSERT_EQ(set.options.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(set.options[i].to_text(), texts[i]) << i;
    }
    quality_options_set_t set;
    set.rebuild(2);
    // The default index points at the OPUS 128 Kbps entry.
    EXPECT_EQ(set.options[static_cast<size_t>(default_quality_index())], (quality_option_t{audio_codec_opus, 0, 128000}));
}

// PCM choices compare only their depth, and other codecs compare their codec and bitrate, so AAC
// 96000 at depth 1 equals AAC 96000 at depth 2.
TEST(quality_options, equality_looks_at_the_depth_for_pcm_and_the_bitrate_otherwise) {
    EXPECT_EQ((quality_option_t{audio_codec_raw, 24, 1}), (quality_option_t{audio_codec_raw, 24, 2}));
    EXPECT_NE((quality_option_t{audio_codec_raw, 24, 0}), (quality_option_t{audio_codec_raw, 16, 0}));
    EXPECT_EQ((quality_option_t{audio_codec_aac, 1, 96000}), (quality_option_t{audio_codec_aac, 2, 96000}));
    EXPECT_NE((quality_option_t{audio_codec_aac, 0, 96000}), (quality_option_t{audio_codec_opus, 0, 96000}));
}

TEST(quality_options, codec_names_and_the_error_for_an_unknown_codec) {
    EXPECT_EQ(get_codec_human_name(0), "PCM");
    EXPECT_EQ(get_codec_human_name(1), "MP3");
    EXPECT_EQ(get_codec_human_name(2), "AAC");
    EXPECT_EQ(get_codec_human_name(3), "OPUS");
    // An unknown codec (9) is named "PCM", and one error line is written to stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_codec_human_name(9), "PCM");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: SharedData::get_codec_human_name new codec ?\n");
}

// For PCM, the bitrate is 24 × 48000 × 8 = 9,216,000 and the samples are float. For AAC, the
// bitrate comes from the choice and the bit depth and channel mask are 0.
TEST(quality_options, pcm_bitrate_is_depth_times_rate_times_channels_and_compressed_codecs_carry_no_depth) {
    const audio_format_t pcm = quality_stream_format({audio_codec_raw, 24, 0}, 48000, 8);
    EXPECT_EQ(pcm.bit_depth, 24);
    EXPECT_EQ(pcm.bitrate, 24.0 * 48000 * 8);
    EXPECT_TRUE(pcm.is_float);
    EXPECT_EQ(pcm.num_channels, 8);
    EXPECT_EQ(pcm.codec, audio_codec_raw);
    const audio_format_t aac = quality_stream_format({audio_codec_aac, 16, 96000}, 44100, 2);
    EXPECT_EQ(aac.bit_depth, 0);
    EXPECT_EQ(aac.bitrate, 96000);
    EXPECT_EQ(aac.sample_rate, 44100);
    EXPECT_EQ(aac.channel_mask, 0u);
}

}  // namespace
