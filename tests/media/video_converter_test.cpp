// The pixel converter's descriptions and pictures against the ffmpeg
// program's own RGB conversion, and the fit and orientation of a picture
// on its surface.
#include "media/video/video_pixel_converter.h"
#include "media/video_colour.h"
#include "media/video_geometry.h"
#include "video_test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using namespace media_test;

// Each case gives a stream's pixel format, matrix, transfer, primaries and range as FFmpeg enum
// values, with the exact zscale option string converter_description must return. The target part
// never changes; only the input options after it vary. Unstated primaries are named 709 for a
// BT.709 stream but 2020 for the BT.2020 PQ stream. An unstated range becomes rin=limited for
// yuv420p but rin=full for the J format.
TEST(video_converter, descriptions_target_bt709_and_name_what_the_stream_leaves_unsaid)
{
    struct case_t {
        const char* name;
        // Plain ints hold the FFmpeg enum values, so one table can mix pixel formats, colour
        // spaces, transfers, primaries and ranges.
        int format, space, trc, primaries, range;
        // Expected string, compared character for character, so the order of the options is part
        // of what is checked.
        const char* description;
    } cases[] = {
        {"stated 709, limited", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_MPEG,
         "zscale=p=709:t=709:m=709:c=left:range=full"},
        {"709 matrix and transfer, primaries unsaid", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_TRC_BT709,
         AVCOL_PRI_UNSPECIFIED, AVCOL_RANGE_MPEG, "zscale=p=709:t=709:m=709:c=left:range=full:pin=709"},
        {"nothing stated", AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_PRI_UNSPECIFIED,
         AVCOL_RANGE_MPEG, "zscale=p=709:t=709:m=709:c=left:range=full:min=709:pin=709:tin=709:cin=left"},
        {"transfer stated, matrix not", AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_TRC_BT709, AVCOL_PRI_BT709,
         AVCOL_RANGE_MPEG, "zscale=p=709:t=709:m=709:c=left:range=full:min=709:pin=709:tin=709:cin=left"},
        {"matrix stated, transfer not", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, AVCOL_TRC_UNSPECIFIED, AVCOL_PRI_BT470BG,
         AVCOL_RANGE_MPEG, "zscale=p=709:t=709:m=709:c=left:range=full:pin=709:tin=709:cin=left"},
        {"another SDR transfer is kept", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, AVCOL_TRC_GAMMA28, AVCOL_PRI_BT470BG,
         AVCOL_RANGE_MPEG, "zscale=p=709:t=709:m=709:c=left:range=full:pin=709:tin=709:cin=left"},
        {"10-bit PQ still targets 709", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_TRC_SMPTE2084,
         AVCOL_PRI_BT2020, AVCOL_RANGE_MPEG, "zscale=p=709:t=709:m=709:c=left:range=full"},
        {"PQ, primaries unsaid", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_TRC_SMPTE2084,
         AVCOL_PRI_UNSPECIFIED, AVCOL_RANGE_MPEG, "zscale=p=709:t=709:m=709:c=left:range=full:pin=2020"},
        {"range unsaid is limited", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_TRC_BT709, AVCOL_PRI_BT709,
         AVCOL_RANGE_UNSPECIFIED, "zscale=p=709:t=709:m=709:c=left:range=full:rin=limited"},
        {"a J format is full", AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT709, AVCOL_TRC_BT709, AVCOL_PRI_BT709,
         AVCOL_RANGE_UNSPECIFIED, "zscale=p=709:t=709:m=709:c=left:range=full:rin=full"},
    };
    // Only the five colour fields are set; the rest of converter_input_t keeps its defaults, so
    // the description must not depend on the picture size.
    for (const auto& c : cases) {
        md::converter_input_t in;
        in.format = c.format;
        in.color_space = c.space;
        in.color_trc = c.trc;
        in.color_primaries = c.primaries;
        in.color_range = c.range;
        // Streaming the case name into the failure message names the row that failed, since all
        // rows share one EXPECT.
        EXPECT_EQ(md::converter_description(in), c.description) << c.name;
    }
}

// For every colour case, a file is made and its first picture decoded, then converted to RGBA and
// to BGRA. Each sampled bar point must be within 3 codes per channel of what the ffmpeg program
// gives with the stream's own matrix and range, with alpha at 255.
TEST(video_converter, colour_bars_match_ffmpegs_conversion_with_the_streams_matrix_and_range)
{
    for (const auto& c : colour_cases()) {
        SCOPED_TRACE(c.name);
        // An empty path means the file could not be made, and this case stops there.
        const std::string path = make_colour_file(c);
        ASSERT_FALSE(path.empty());
        md::file_reader_t reader;
        ASSERT_TRUE(reader.open(path, 0));
        const auto picture = first_picture(reader);
        ASSERT_NE(picture, nullptr);
        const auto reference = reference_rgb(path, c.matrix, c.range);
        // The reference is packed RGB, three bytes a pixel with no row padding, so its size must
        // be exactly width × height × 3.
        ASSERT_EQ(reference.size(), size_t(bars_width * bars_height * 3));
        for (auto output : {md::converter_output_e::rgba, md::converter_output_e::bgra}) {
            // The converter is built from the reader's view parameters together with the decoded
            // picture, once for each output order.
            auto cx = md::converter_init(md::converter_input_of(*reader.video_view_parameters(), picture), output);
            ASSERT_NE(cx, nullptr);
            const auto out = md::convert(cx, picture);
            ASSERT_TRUE(out->has_data) << cx->description;
            ASSERT_EQ(out->frame->width, bars_width);
            const bool bgra = output == md::converter_output_e::bgra;
            for (auto [x, y] : bar_points(bars_width, bars_height)) {
                // Converted rows may be padded, so the row offset uses linesize[0] while the
                // reference uses bars_width; each converted pixel is 4 bytes.
                const uint8_t* px = out->frame->data[0] + y * out->frame->linesize[0] + x * 4;
                const uint8_t* ref = reference.data() + (y * bars_width + x) * 3;
                // Puts the pixel into R, G, B order. In BGRA red is byte 2 and blue byte 0, in
                // RGBA the reverse; green is byte 1 in both.
                const int rgb[3] = {px[bgra ? 2 : 0], px[1], px[bgra ? 0 : 2]};
                // The allowance of 3 codes absorbs rounding differences between the two
                // conversions, while still catching a wrong matrix or range.
                for (int k = 0; k < 3; ++k)
                    EXPECT_LE(std::abs(rgb[k] - int(ref[k])), 3) << cx->description << " at " << x << "," << y
                                                                << " channel " << k;
                EXPECT_EQ(px[3], 255);
            }
        }
    }
}

// A converter hands back the same output frame on every call. It refuses a picture whose size
// differs from the one it was set up for, returning a frame without data rather than failing.
TEST(video_converter, the_output_is_reused_and_a_picture_of_another_size_is_not_converted)
{
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(make_colour_file(colour_cases()[0]), 0));
    const auto picture = first_picture(reader);
    ASSERT_NE(picture, nullptr);
    auto cx = md::converter_init(md::converter_input_of(*reader.video_view_parameters(), picture),
                                 md::converter_output_e::rgba);
    ASSERT_NE(cx, nullptr);
    const auto first = md::convert(cx, picture);
    EXPECT_TRUE(first->has_data);
    const auto second = md::convert(cx, picture);
    // Pointer equality: the second call returns the converter's own frame again, not a new one, so
    // an earlier result's pixels are those of the latest conversion.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_TRUE(second->has_data);

    // A 64x48 yuv420p picture with a buffer of its own. has_data is set by hand because nothing
    // decoded it.
    auto other = std::make_shared<md::frame_t>();
    other->frame->width = 64;
    other->frame->height = 48;
    other->frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_GE(av_frame_get_buffer(other->frame, 0), 0);
    other->has_data = true;
    // The converter was set up for the bars' size, so this picture does not fit.
    EXPECT_FALSE(md::converter_fits(*cx, other));
    EXPECT_FALSE(md::convert(cx, other)->has_data);
    // A default input names no format or size, and no converter is made for it.
    EXPECT_EQ(md::converter_init(md::converter_input_t{}, md::converter_output_e::rgba), nullptr);
}

// video_fit gives per-axis scales that keep the display's shape on the surface: the axis where the
// picture is relatively shorter is scaled below 1. For example, 16:9 (1.778) in 400x300 (1.333)
// keeps sx = 1 and gives sy = 1.333 / 1.778 = 0.75.
TEST(video_geometry, a_picture_keeps_its_shape_with_bars_on_the_short_side)
{
    struct case_t {
        // dw, dh: display size of the picture; sw, sh: surface size; sx, sy: expected scales.
        float dw, dh, sw, sh, sx, sy;
    } cases[] = {
        {1920, 1080, 400, 300, 1.0f, 0.75f},   // 16:9 in 4:3: bars above and below
        {640, 480, 1600, 900, 0.75f, 1.0f},    // 4:3 in 16:9: bars left and right
        {640, 480, 320, 240, 1.0f, 1.0f},      // same shape
        {1080.9f, 1920.2f, 100, 100, 0.5625f, 1.0f},  // the display size is truncated first
        {0, 0, 100, 100, 1.0f, 1.0f},          // nothing known: unscaled
        {640, 480, 0, 0, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        // In the truncation case, 1080.9x1920.2 becomes 1080x1920, aspect 0.5625. The untruncated
        // ratio, about 0.56291, would fail the float comparison. A zero display or surface size
        // leaves both scales at 1.
        const auto f = md::video_fit(c.dw, c.dh, c.sw, c.sh);
        EXPECT_FLOAT_EQ(f.sx, c.sx) << c.dw << "x" << c.dh << " in " << c.sw << "x" << c.sh;
        EXPECT_FLOAT_EQ(f.sy, c.sy) << c.dw << "x" << c.dh << " in " << c.sw << "x" << c.sh;
    }
}

TEST(video_geometry, the_transform_turns_the_corners_with_the_display_matrix_and_scales_them)
{
    // Applies the 4x4 result, read in row-major order, to the point (x, y, 0, 1). Row 0 uses
    // entries 0, 1 and translation 3; row 1 uses entries 4, 5 and 7.
    auto apply = [](const std::array<float, 16>& m, float x, float y) {
        return std::pair<float, float>{m[0] * x + m[1] * y + m[3], m[4] * x + m[5] * y + m[7]};
    };
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // With the identity, the scale alone moves the corners: (-1, 1) goes to (-1, 0.75).
    const auto plain = md::video_to_ndc(identity, {1.0f, 0.75f});
    EXPECT_EQ(apply(plain, -1, 1), std::make_pair(-1.0f, 0.75f));
    EXPECT_EQ(apply(plain, 1, -1), std::make_pair(1.0f, -0.75f));
    // The z and w diagonal entries stay 1, so depth and the homogeneous coordinate pass through
    // unchanged.
    EXPECT_FLOAT_EQ(plain[10], 1.0f);
    EXPECT_FLOAT_EQ(plain[15], 1.0f);
    // A quarter turn: m0 = 0, m1 = -1, m3 = 1, m4 = 0.
    const float turn[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    // Traced: x' = 0.5·(0·x − 1·y) and y' = 1·(1·x + 0·y). So (−1, 1) lands at (−0.5, −1) and (1,
    // 1) at (−0.5, 1): the turn comes first and the scale then applies to the turned axes.
    const auto turned = md::video_to_ndc(turn, {0.5f, 1.0f});
    EXPECT_EQ(apply(turned, -1, 1), std::make_pair(-0.5f, -1.0f));
    EXPECT_EQ(apply(turned, 1, 1), std::make_pair(-0.5f, 1.0f));
}

TEST(video_colour, black_white_and_grey_of_each_depth_and_range_come_out_exact)
{
    // Code values of black, white and the chroma zero, and what the shader's
    // rgb = matrix * (code / (2^bits - 1) - offset) must make of them. A
    // 10-bit picture with the 8-bit offsets would miss black by 0.02 %
    // (invisible in 8-bit pixels, but a step in a 10-bit gradient).
    struct case_t {
        const char* name;
        int format, range;
        // top is 2^bits − 1, the divisor that turns a code into the 0..1 value the shader samples.
        double black, white, zero, top;
    } cases[] = {
        {"8-bit limited", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 16, 235, 128, 255},
        {"8-bit full", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 0, 255, 128, 255},
        {"8-bit J format", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, 0, 255, 128, 255},
        {"nv12 limited", AV_PIX_FMT_NV12, AVCOL_RANGE_UNSPECIFIED, 16, 235, 128, 255},
        {"10-bit limited", AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 64, 940, 512, 1023},
        {"10-bit full", AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, 0, 1023, 512, 1023},
        {"p010 limited", AV_PIX_FMT_P010LE, AVCOL_RANGE_UNSPECIFIED, 64, 940, 512, 1023},
    };
    for (const auto& c : cases) {
        for (int space : {AVCOL_SPC_BT709, AVCOL_SPC_BT470BG, AVCOL_SPC_BT2020_NCL}) {
            // The same case is checked under three matrices: black, white and grey must not depend
            // on the matrix. Offsets come from range and format together; here nv12 and p010 with
            // an unstated range behave as limited.
            const md::yuv_colour_t colour = md::yuv_colour_of(space, c.range, c.format);
            for (double luma : {c.black, c.white, (c.black + c.white) / 2}) {
                // Chroma sits at its zero code, so after the offset its terms should vanish and
                // every row sees luma alone.
                const double yuv[3] = {luma / c.top - colour.offset[0], c.zero / c.top - colour.offset[1],
                                       c.zero / c.top - colour.offset[2]};
                // Linear from black to white; for 8-bit limited, Y 16 gives 0, 235 gives 1 and the
                // midpoint 125.5 gives 0.5. All three rows, R, G and B, must equal it for a grey.
                const double expected = (luma - c.black) / (c.white - c.black);
                for (int row = 0; row < 3; ++row) {
                    const double v = colour.matrix[size_t(row) * 3] * yuv[0] + colour.matrix[size_t(row) * 3 + 1] * yuv[1] +
                                     colour.matrix[size_t(row) * 3 + 2] * yuv[2];
                    EXPECT_NEAR(v, expected, 2e-5) << c.name << ", space " << space << ", Y " << luma << ", row " << row;
                }
            }
        }
    }
    // A red of BT.709 limited 10-bit (Y 250, Cb 409, Cr 960): full red.
    const md::yuv_colour_t c709 = md::yuv_colour_of(AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P10LE);
    // These codes are whole numbers, so the result only comes near exact red, and the tolerance
    // below is looser than the grey checks.
    const double red[3] = {250 / 1023.0 - c709.offset[0], 409 / 1023.0 - c709.offset[1], 960 / 1023.0 - c709.offset[2]};
    for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(c709.matrix[size_t(row) * 3] * red[0] + c709.matrix[size_t(row) * 3 + 1] * red[1] +
                        c709.matrix[size_t(row) * 3 + 2] * red[2],
                    row == 0 ? 1.0 : 0.0, 2e-3)
            << "row " << row;
}
