/*
 * Checks the audio format helpers against fixed values: the default record, codec names in both
 * directions, the conversion of a double sample rate to an int, the starting block size and the
 * resampler delay table. Most tests call a helper and compare its result with a listed value. The
 * last test also counts log lines, so it runs in a child process.
 */
#include "codec_test_support.h"
#include "codecs/audio_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

TEST(audio_format, default_record_is_all_zeros)
{
    const audio_format_t f;
    EXPECT_EQ(f.sample_rate, 0.0);
    EXPECT_EQ(f.bit_depth, 0);
    EXPECT_FALSE(f.is_float);
    EXPECT_EQ(f.num_channels, 0);
    EXPECT_EQ(f.codec, audio_codec_raw);
    EXPECT_EQ(f.bitrate, 0.0);
    EXPECT_EQ(f.channel_mask, 0u);
    EXPECT_EQ(sizeof(audio_codec_e), 4u);
}

TEST(audio_format, codec_wire_names_round_trip)
{
    const struct {
        audio_codec_e codec;
        const char* name;
    } cases[] = {{audio_codec_raw, "raw"}, {audio_codec_mp3, "mp3"}, {audio_codec_aac, "aac"}, {audio_codec_opus, "opus"}};
    for (const auto& c : cases) {
        EXPECT_EQ(audio_codec_name(c.codec), c.name);
        // Starts at 99, outside the named codecs, so a lookup that reports success without writing
        // the result fails the next check.
        audio_codec_e back = audio_codec_e(99);
        EXPECT_TRUE(audio_codec_from_name(c.name, back));
        EXPECT_EQ(back, c.codec);
    }
    // Values outside the four codecs, above or below, give an empty name.
    EXPECT_EQ(audio_codec_name(audio_codec_e(4)), "");
    EXPECT_EQ(audio_codec_name(audio_codec_e(-1)), "");
    // Failed lookups leave the output as it was, and matching is case-sensitive, so "AAC" is
    // refused.
    audio_codec_e untouched = audio_codec_opus;
    EXPECT_FALSE(audio_codec_from_name("AAC", untouched));
    EXPECT_FALSE(audio_codec_from_name("", untouched));
    EXPECT_EQ(untouched, audio_codec_opus);
}

TEST(audio_format, sample_rate_as_int_truncates_or_gives_zero)
{
    EXPECT_EQ(sample_rate_as_int(48000.9), 48000);
    // Truncates toward zero: 48000.9 gives 48000 and -1.5 gives -1.
    EXPECT_EQ(sample_rate_as_int(-1.5), -1);
    // Rates that do not fit in an int, and NaN, give 0.
    EXPECT_EQ(sample_rate_as_int(1e300), 0);
    EXPECT_EQ(sample_rate_as_int(-1e300), 0);
    EXPECT_EQ(sample_rate_as_int(std::nan("")), 0);
}

TEST(audio_format, max_block_size_starts_at_1024)
{
    EXPECT_EQ(max_block_size.load(), 1024);
}

TEST(input_sample_delay_soxr, table_entries)
{
    const struct {
        int in, out, delay;
    } cases[] = {
        {44100, 48000, 921}, {48000, 44100, 912}, {96000, 48000, 1853}, {48000, 48000, 0},
        {11025, 11025, 0},   {384000, 384000, 0}, {11025, 16000, 921},  {16000, 11025, 876},
        {384000, 11025, 29086}, {11025, 384000, 916}, {352800, 16000, 30438}, {16000, 96000, 1263},
    };
    for (const auto& c : cases)
        EXPECT_EQ(input_sample_delay_soxr(c.in, c.out), c.delay) << c.in << " -> " << c.out;
}

TEST(input_sample_delay_soxr, every_equal_pair_is_zero)
{
    for (int rate : {11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000})
        EXPECT_EQ(input_sample_delay_soxr(rate, rate), 0) << rate;
}

// The once-only line is process state, so it is checked in a fresh process.
TEST(input_sample_delay_soxr_death, unknown_pairs_give_zero_and_log_once)
{
    // The "threadsafe" style re-runs the test binary for the child, so the child starts with no
    // log lines already written.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both unknown pairs must give 0, but only the first one's message appears. The second pair
    // adds no line with the function name and no second " err " line.
    EXPECT_EXIT(
        {
            test::captured_log_t log;
            const int a = input_sample_delay_soxr(8000, 48000);
            const int b = input_sample_delay_soxr(12345, 44100);
            const bool ok = a == 0 && b == 0 &&
                            log.count("input_sample_delay_soxr - real delay for sample rate conversion from 8000 to "
                                      "48000 is unknown. 0 assumed") == 1 &&
                            log.count("input_sample_delay_soxr") == 1 && log.count(" err ") == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
