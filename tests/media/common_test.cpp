// Time-base arithmetic, error texts, FFmpeg's messages in our log, the
// choice of decoder and the video view's classifications.
#include "media/media_common.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "support/captured_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

TEST(media_common, time_bases_convert_both_ways_and_survive_empty_ones)
{
    // Ticks times the time base: 90000 ticks at 1/90000 are 1.0 s, and 1.5 s at 1/1000 is 1500
    // ticks.
    EXPECT_EQ(md::ticks_to_sec(90000, {1, 90000}), 1.0);
    EXPECT_EQ(md::sec_to_ticks(1.5, {1, 1000}), 1500);
    // -0.0015 s is -1.5 ticks at 1/1000, which comes out as -1.
    EXPECT_EQ(md::sec_to_ticks(-0.0015, {1, 1000}), -1);
    // A zero time base, whether from a zero denominator or a zero numerator, gives 0 instead of a
    // division by zero.
    EXPECT_EQ(md::ticks_to_sec(5, {0, 0}), 0.0);
    EXPECT_EQ(md::sec_to_ticks(2.0, {0, 1}), 0);
    // A tick count beyond int64 range yields 0.
    EXPECT_EQ(md::sec_to_ticks(1e300, {1, 1000}), 0);
}

TEST(media_common, error_texts_carry_the_code)
{
    const std::string text = md::av_error_text_with_code(AVERROR_EOF);
    // rfind at position 0 tests that the text starts with the numeric code followed by " : ".
    EXPECT_EQ(text.rfind(std::to_string(AVERROR_EOF) + " : ", 0), 0u);
    EXPECT_EQ(md::av_error_text(AVERROR_EOF), "End of file");
}

TEST(media_common, ffmpeg_messages_go_to_our_log_by_level)
{
    // Routing is set up twice to show the second call is harmless.
    md::route_ffmpeg_log_to_log();
    md::route_ffmpeg_log_to_log();  // a second call changes nothing
    // FFmpeg's level is global, so it is saved and restored around each case to keep it from
    // leaking into other cases and tests.
    const int before = av_log_get_level();
    struct case_t {
        int ffmpeg_level;  // what FFmpeg is set to
        int level;         // what the message is sent at
        const char* text;
        const char* expected_level;  // the log line's level; null: not logged
        const char* expected;
    };
    // Fatal and error messages log at "msg", and warning and info at "dbg". Verbose and debug
    // messages are not logged. A message below FFmpeg's own level is filtered out before routing,
    // and one that is only a newline logs nothing.
    const case_t cases[] = {
        {AV_LOG_DEBUG, AV_LOG_FATAL, "fatal one\n", "msg", "ffmpeg - fatal one"},
        {AV_LOG_DEBUG, AV_LOG_ERROR, "error one\n", "msg", "ffmpeg - error one"},
        {AV_LOG_DEBUG, AV_LOG_WARNING, "warning one\n", "dbg", "ffmpeg - warning one"},
        {AV_LOG_DEBUG, AV_LOG_INFO, "Qavg: 123.4\n", "dbg", "ffmpeg - Qavg: 123.4"},
        {AV_LOG_DEBUG, AV_LOG_VERBOSE, "verbose one\n", nullptr, nullptr},
        {AV_LOG_DEBUG, AV_LOG_DEBUG, "debug one\n", nullptr, nullptr},
        {AV_LOG_ERROR, AV_LOG_WARNING, "warning two\n", nullptr, nullptr},  // below FFmpeg's own level
        {AV_LOG_ERROR, AV_LOG_ERROR, "no newline", "msg", "ffmpeg - no newline"},
        {AV_LOG_INFO, AV_LOG_INFO, "\n", nullptr, nullptr},  // nothing left to say
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh capture per case keeps each case's text separate.
        test::captured_log_t log;
        av_log_set_level(c.ffmpeg_level);
        av_log(nullptr, c.level, "%s", c.text);
        // The level is restored before any expectation can fail and skip the restore.
        av_log_set_level(before);
        const std::string text = log.text();
        if (c.expected_level == nullptr) {
            EXPECT_EQ(text, "");
            continue;
        }
        // Checks both the level word between spaces and the "ffmpeg - " prefix ahead of the
        // trimmed text.
        EXPECT_NE(text.find(std::string(" ") + c.expected_level + " "), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(": ") + c.expected + "\n"), std::string::npos) << text;
        // Exactly one line: a trailing newline is not doubled, and a message without one still
        // ends in one.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // The prefix is added once even when the routing is set up twice.
        EXPECT_EQ(text.find("ffmpeg - ffmpeg"), std::string::npos) << text;
    }

    // A message about a context names it, as FFmpeg's own lines do.
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ASSERT_NE(context, nullptr);
    {
        test::captured_log_t log;
        av_log(context, AV_LOG_ERROR, "broken slice %d\n", 7);
        // A message with a context gets the "[codec @ address]" prefix that FFmpeg's own log lines
        // carry.
        EXPECT_NE(log.text().find("ffmpeg - [h264 @ 0x"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("] broken slice 7\n"), std::string::npos) << log.text();
    }
    avcodec_free_context(&context);
}

TEST(media_common, the_video_decoder_is_a_software_one)
{
    // H264 resolves to FFmpeg's software decoder named "h264". AV_CODEC_ID_NONE resolves to no
    // decoder.
    const AVCodec* c = md::find_video_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "h264");
    EXPECT_EQ(md::find_video_decoder(AV_CODEC_ID_NONE), nullptr);
}

// A peer's codec id and side-data type are any int32: each is compared as
// a number, a value outside FFmpeg's enumerations among them (converting
// one to the enumeration would be undefined; clang's UBSan reports it).
TEST(media_common, peer_numbers_outside_the_enumerations_are_refused)
{
    constexpr int32_t min = std::numeric_limits<int32_t>::min();
    constexpr int32_t max = std::numeric_limits<int32_t>::max();
    // Side-data types that are negative, too large, or at the int32 extremes are refused without
    // being cast to the enum.
    for (const int32_t type : {-1, 64, 1000, min, max}) EXPECT_FALSE(md::is_streamable_side_data(type)) << type;
    // Codec ids outside the enumeration get no decoder, are not streamable, and are named
    // "unknown_codec".
    for (const int32_t id : {-1, 1000, 0x7ffff, min, max}) {
        EXPECT_FALSE(md::is_streamable_video_codec(id)) << id;
        EXPECT_EQ(md::find_video_decoder(id), nullptr) << id;
        EXPECT_EQ(md::video_codec_name(id), "unknown_codec") << id;
    }
    EXPECT_TRUE(md::is_streamable_side_data(AV_PKT_DATA_DISPLAYMATRIX));
    EXPECT_TRUE(md::is_streamable_side_data(AV_PKT_DATA_ICC_PROFILE));
    // Known values are still filtered by their table: PALETTE side data and the FFV1 codec are
    // refused.
    EXPECT_FALSE(md::is_streamable_side_data(AV_PKT_DATA_PALETTE));
    EXPECT_TRUE(md::is_streamable_video_codec(AV_CODEC_ID_MJPEG));
    EXPECT_FALSE(md::is_streamable_video_codec(AV_CODEC_ID_FFV1));
    EXPECT_EQ(md::video_codec_name(AV_CODEC_ID_HEVC), "hevc");
}

TEST(media_common, classifications_follow_their_tables)
{
    struct row_t {
        // Each classifier takes and returns a plain int32 and is noexcept, so one table covers
        // color space, transfer and pixel-format kinds.
        int32_t (*fn)(int32_t) noexcept;
        int32_t in;
        int32_t out;
    };
    const row_t rows[] = {
        {md::color_space_kind, AVCOL_SPC_RGB, 0},          {md::color_space_kind, AVCOL_SPC_BT709, 0},
        {md::color_space_kind, AVCOL_SPC_UNSPECIFIED, 0},  {md::color_space_kind, AVCOL_SPC_BT2020_NCL, 1},
        {md::color_space_kind, AVCOL_SPC_BT2020_CL, 1},    {md::color_space_kind, AVCOL_SPC_SMPTE170M, 2},
        {md::transfer_kind, AVCOL_TRC_BT709, 0},           {md::transfer_kind, AVCOL_TRC_UNSPECIFIED, 0},
        {md::transfer_kind, AVCOL_TRC_SMPTE2084, 1},       {md::transfer_kind, AVCOL_TRC_ARIB_STD_B67, 2},
        {md::transfer_kind, AVCOL_TRC_GAMMA22, 4},         {md::pixel_format_kind, AV_PIX_FMT_RGB24, 0},
        {md::pixel_format_kind, AV_PIX_FMT_YUV420P, 2},    {md::pixel_format_kind, AV_PIX_FMT_YUVJ420P, 2},
        {md::pixel_format_kind, AV_PIX_FMT_NV12, 2},       {md::pixel_format_kind, AV_PIX_FMT_YUV420P10LE, 3},
        {md::pixel_format_kind, AV_PIX_FMT_YUV420P16LE, 4}, {md::pixel_format_kind, AV_PIX_FMT_BGRA, 5},
    };
    // The input value is streamed on failure to show which row broke.
    for (const auto& r : rows) EXPECT_EQ(r.fn(r.in), r.out) << r.in;

    md::video_view_parameters_t p;
    // codec_parameters is used through a pointer, so the parameters object must own one from
    // construction.
    p.codec_parameters->format = AV_PIX_FMT_YUV420P10LE;
    p.codec_parameters->color_range = AVCOL_RANGE_MPEG;
    // 10-bit 4:2:0 counts as high bit depth, and the MPEG (limited) range is not full range.
    EXPECT_TRUE(md::is_high_bit_depth(p));
    EXPECT_FALSE(md::is_full_range(p));
    p.codec_parameters->format = AV_PIX_FMT_NV12;
    // 8-bit NV12 is not high depth, and the JPEG range is full range.
    p.codec_parameters->color_range = AVCOL_RANGE_JPEG;
    EXPECT_FALSE(md::is_high_bit_depth(p));
    EXPECT_TRUE(md::is_full_range(p));
    p.codec_parameters->format = AV_PIX_FMT_NONE;
    EXPECT_FALSE(md::is_high_bit_depth(p));
    // A null frame has no data. A default-constructed frame reports pts 0.
    EXPECT_FALSE(md::frame_has_data(nullptr));
    EXPECT_EQ(md::frame_pts(std::make_shared<md::frame_t>()), 0);
}
