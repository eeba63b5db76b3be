// The video view on an X display: what it draws is read back inside
// "render" (GL) or drawn into an image (cairo) and compared with the ffmpeg
// program's own RGB conversion of the same pictures; the fit, a turned
// stream, clearing, resizing, a size change, a new GL context, and the
// cairo path without GL.
#include "views/video/video_view.h"
#include "media/video/video_pixel_converter.h"
#include "media/video_decoder.h"
#include "views/video/video_gl_upload.h"

#include <cstdlib>
#include <functional>
#include <thread>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <optional>

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "media/video_test_files.h"
#include "support/captured_log.h"
#include "support/gtk_display.h"
#include "support/gtk_page_button.h"

using namespace media_test;
using test::gtk_spin_until;

namespace {

// The view's pixels, top row first, RGBA.
struct picture_t {
    // Sizes are in device pixels; at() indexes row-major with 4 bytes per pixel and does no range
    // check, so callers keep x and y inside the picture.
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t* at(int x, int y) const { return rgba.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
};

// Reads the GL area's framebuffer at the end of each "render".
class readback_t {
public:
    // The handler runs after the area's own "render" handler, so it reads the frame the view has
    // just drawn; it holds a raw pointer to this object, which the tests therefore keep alive
    // while the widget can still render.
    explicit readback_t(GtkWidget* area)
    {
        g_signal_connect_after(area, "render", G_CALLBACK(+[](GtkGLArea* a, GdkGLContext*, gpointer data) -> gboolean {
                                   auto* self = static_cast<readback_t*>(data);
                                   // The allocation is in logical pixels; times the scale factor
                                   // it gives the size of the framebuffer in device pixels, e.g.
                                   // 160 x 120 at scale 2 reads 320 x 240.
                                   const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(a));
                                   picture_t p;
                                   p.width = gtk_widget_get_allocated_width(GTK_WIDGET(a)) * scale;
                                   p.height = gtk_widget_get_allocated_height(GTK_WIDGET(a)) * scale;
                                   std::vector<uint8_t> up(size_t(p.width) * size_t(p.height) * 4);
                                   // Rows come back tightly packed, matching the row size used for
                                   // the flip below.
                                   glPixelStorei(GL_PACK_ALIGNMENT, 1);
                                   glReadPixels(0, 0, p.width, p.height, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
                                   p.rgba.resize(up.size());
                                   const size_t row = size_t(p.width) * 4;
                                   // glReadPixels returns the bottom row first; copying row
                                   // p.height - 1 - y into row y puts the top row first, so at(x,
                                   // y) uses the widget's coordinates.
                                   for (int y = 0; y < p.height; ++y)
                                       std::memcpy(p.rgba.data() + size_t(y) * row,
                                                   up.data() + size_t(p.height - 1 - y) * row, row);
                                   self->last = std::move(p);
                                   ++self->renders;
                                   // FALSE leaves the signal unhandled, so any later handlers
                                   // still run.
                                   return FALSE;
                               }),
                               this);
    }
    picture_t last;
    int renders = 0;
};

// A nullptr result means the file could not be opened or gave no picture; the reader is passed in
// so the caller can then take its stream parameters.
std::shared_ptr<md::frame_t> picture_of(md::file_reader_t& reader, const std::string& path)
{
    if (!reader.open(path, 0)) return nullptr;
    return first_picture(reader);
}

// Compares the seven bars of a bars picture drawn at the view's full size
// with ffmpeg's reference.
void expect_bars(const picture_t& drawn, const std::vector<uint8_t>& reference, const char* what)
{
    // The reference is packed RGB24 at the bars picture's own size, 3 bytes per pixel.
    ASSERT_EQ(reference.size(), size_t(bars_width * bars_height * 3)) << what;
    for (auto [x, y] : bar_points(drawn.width, drawn.height)) {
        // Each drawn pixel maps to a reference pixel by scaling its coordinates, so at the bars
        // size the mapping is one to one, and a view twice as wide reads reference column x / 2.
        const int rx = x * bars_width / drawn.width;
        const int ry = y * bars_height / drawn.height;
        const uint8_t* px = drawn.at(x, y);
        const uint8_t* ref = reference.data() + (size_t(ry) * bars_width + size_t(rx)) * 3;
        for (int k = 0; k < 3; ++k)
            EXPECT_LE(std::abs(int(px[k]) - int(ref[k])), 3) << what << " at " << x << "," << y << " channel " << k;
        // Inside the picture every pixel must be fully opaque.
        EXPECT_EQ(px[3], 255) << what;
    }
}

// Only alpha is looked at: 0 means the pixel shows what lies below the view.
bool transparent(const picture_t& p, int x, int y) { return p.at(x, y)[3] == 0; }

// A picture made in memory: one colour (Y, U, V) in yuv420p.
std::shared_ptr<md::frame_t> flat_picture(int width, int height, uint8_t y, uint8_t u, uint8_t v)
{
    // av_frame_get_buffer may pad each row past its width, so the planes are filled one row at a
    // time through linesize.
    auto f = std::make_shared<md::frame_t>();
    f->frame->width = width;
    f->frame->height = height;
    f->frame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(f->frame, 0) < 0) return nullptr;
    for (int r = 0; r < height; ++r) std::memset(f->frame->data[0] + r * f->frame->linesize[0], y, size_t(width));
    // The chroma planes are half size in both directions, rounded up: a picture 161 wide and 121
    // high has 81 x 61 chroma samples.
    for (int r = 0; r < (height + 1) / 2; ++r) {
        std::memset(f->frame->data[1] + r * f->frame->linesize[1], u, size_t(width + 1) / 2);
        std::memset(f->frame->data[2] + r * f->frame->linesize[2], v, size_t(width + 1) / 2);
    }
    // has_data is set by hand because no decoder made this frame.
    f->has_data = true;
    return f;
}

// A picture made in memory: one colour (Y, U, V as 10-bit code values) in
// yuv420p10le or p010le (the values in the high bits), with its colour facts.
std::shared_ptr<md::frame_t> flat_picture_10(int format, int width, int height, uint16_t y, uint16_t u, uint16_t v,
                                             int space, int range, int trc = AVCOL_TRC_UNSPECIFIED)
{
    // The colour facts go on the frame itself, because a view given default stream parameters
    // takes the matrix, range and transfer from the picture.
    auto f = std::make_shared<md::frame_t>();
    AVFrame* a = f->frame;
    a->width = width;
    a->height = height;
    a->format = format;
    a->colorspace = AVColorSpace(space);
    a->color_range = AVColorRange(range);
    a->color_trc = AVColorTransferCharacteristic(trc);
    if (av_frame_get_buffer(a, 0) < 0) return nullptr;
    const bool p010 = format == AV_PIX_FMT_P010LE;
    // P010 keeps the 10 bits at the top of each 16-bit sample, so code 1023 is stored as 1023 << 6
    // = 65472; yuv420p10le keeps them at the bottom.
    const int shift = p010 ? 6 : 0;
    // Writes `count` groups of the given values one after another, so two values make the
    // interleaved U, V pairs of the P010 chroma plane and one value fills a plane of its own.
    auto fill = [](uint8_t* row, int count, std::initializer_list<uint16_t> values) {
        auto* out = reinterpret_cast<uint16_t*>(row);
        for (int i = 0; i < count; ++i)
            for (uint16_t value : values) *out++ = value;
    };
    for (int r = 0; r < height; ++r) fill(a->data[0] + r * a->linesize[0], width, {uint16_t(y << shift)});
    for (int r = 0; r < (height + 1) / 2; ++r) {
        if (p010) {
            fill(a->data[1] + r * a->linesize[1], (width + 1) / 2, {uint16_t(u << shift), uint16_t(v << shift)});
        } else {
            // yuv420p10le keeps U and V in separate planes 1 and 2.
            fill(a->data[1] + r * a->linesize[1], (width + 1) / 2, {u});
            fill(a->data[2] + r * a->linesize[2], (width + 1) / 2, {v});
        }
    }
    f->has_data = true;
    return f;
}

// RGB in 0..255 of 10-bit code values, from the standard's equations.
std::array<double, 3> rgb_of_10_bit(double y, double u, double v, int space, bool full)
{
    // BT.709 is the default, so any other space, unspecified included, is computed with the 709
    // weights.
    double kr = 0.2126, kb = 0.0722;
    if (space == AVCOL_SPC_BT470BG || space == AVCOL_SPC_SMPTE170M) kr = 0.299, kb = 0.114;
    if (space == AVCOL_SPC_BT2020_NCL) kr = 0.2627, kb = 0.0593;
    // Limited range puts luma 64 ... 940 (876 steps) and chroma 512 +/- 448 (896 steps). For the
    // "709 limited red" case (250, 409, 960): luma 186 / 876 = 0.212 and cr 0.5, so r = 0.212 + 2
    // * 0.787 * 0.5 = 1.0, giving 255; b and g come out just below 0 and clamp to 0.
    const double luma = full ? y / 1023 : (y - 64) / 876;
    const double cb = full ? (u - 512) / 1023 : (u - 512) / 896;
    const double cr = full ? (v - 512) / 1023 : (v - 512) / 896;
    const double r = luma + 2 * (1 - kr) * cr;
    const double b = luma + 2 * (1 - kb) * cb;
    // G follows from luma = kr R + kg G + kb B, where kg = 1 - kr - kb.
    const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
    // The result is clamped but not rounded, so the callers compare it with a tolerance.
    auto to_8 = [](double c) { return std::clamp(c, 0.0, 1.0) * 255; };
    return {to_8(r), to_8(g), to_8(b)};
}

// The window's default size leaves room for the views. The "page" label is the overlay's main
// child, so each view is an overlay laid over a page.
class video_view_gtk : public test::gtk_window_test_tt<> {
protected:
    void SetUp() override
    {
        gtk_window_test_tt::SetUp();
        // The base fixture may skip, e.g. when no display is open; window_ must not be touched
        // then.
        if (IsSkipped()) return;
        gtk_window_set_default_size(GTK_WINDOW(window_), 700, 500);
        gtk_container_add(GTK_CONTAINER(overlay_), gtk_label_new("page"));
    }

    // Shows the window and waits for the view's first render.
    std::unique_ptr<md::video_view_t> make_view(int width, int height,
                                                std::optional<md::video_backdrop_t> backdrop = std::nullopt)
    {
        // The readback is connected before the view is shown, so the first render is already
        // caught.
        auto view = std::make_unique<md::video_view_t>(width, height, overlay_, backdrop);
        readback_ = std::make_unique<readback_t>(view->widget());
        view->show(true);
        gtk_widget_show_all(window_);
        EXPECT_TRUE(gtk_spin_until([&] { return readback_->renders > 0; }));
        // ADD_FAILURE lets the test run on without GL, so the later checks still say what the view
        // drew.
        if (!view->draws_with_gl()) ADD_FAILURE() << "the view has no GL on this display";
        return view;
    }

    // Waits for a render after `action` whose picture is `width` wide.
    const picture_t& render_after(const std::function<void()>& action, int width = -1)
    {
        // Renders are counted from before the action, so a render done earlier does not count.
        // With a width given, renders still at the old size are passed over, since one can come
        // before the resize takes effect.
        const int before = readback_->renders;
        action();
        EXPECT_TRUE(gtk_spin_until([&] {
            return readback_->renders > before && (width < 0 || readback_->last.width == width);
        }));
        // This reference is overwritten by the next render, so callers that keep a picture across
        // renders copy it.
        return readback_->last;
    }

    std::unique_ptr<readback_t> readback_;
};

}  // namespace

TEST_F(video_view_gtk, colour_bars_match_ffmpegs_conversion_with_each_streams_matrix_and_range)
{
    auto view = make_view(bars_width, bars_height);
    for (const auto& c : colour_cases()) {
        const std::string path = make_colour_file(c);
        md::file_reader_t reader;
        const auto frame = picture_of(reader, path);
        ASSERT_NE(frame, nullptr) << c.name;
        // The stream's parameters go to the view before the picture, so the picture is drawn with
        // that stream's matrix and range.
        view->set_stream_parameters(reader.video_view_parameters());
        const picture_t& drawn = render_after([&] { view->display_frame(frame); });
        ASSERT_EQ(drawn.width, bars_width);
        expect_bars(drawn, reference_rgb(path, c.matrix, c.range), c.name);
    }
}

TEST_F(video_view_gtk, ten_bit_planes_go_into_16_bit_textures_sample_for_sample)
{
    // In the view's own context: a ramp over all 1024 code values, odd
    // sizes, each format's plane layout. Converting to 8 bits first (or into
    // 8-bit textures) would lose the two low bits.
    auto view = make_view(160, 120);
    // The texture calls below run outside "render", so the area's context is made current first,
    // and a context that failed to be made would show up as an error here.
    gtk_gl_area_make_current(GTK_GL_AREA(view->widget()));
    ASSERT_EQ(gtk_gl_area_get_error(GTK_GL_AREA(view->widget())), nullptr);
    struct case_t {
        int format;
        int width, height;
        bool interleaved;
        float scale;
    } cases[] = {
        {AV_PIX_FMT_YUV420P10LE, 67, 33, false, 65535.0f / 1023.0f},
        {AV_PIX_FMT_P010LE, 67, 33, true, 65535.0f / 65472.0f},
        {AV_PIX_FMT_YUV420P10LE, 1024, 2, false, 65535.0f / 1023.0f},
    };
    // The textures are made in the area's context and freed at the end, while that context is
    // still current.
    md::video_gl_picture_t textures;
    textures.create();
    for (const auto& c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name(AVPixelFormat(c.format)) + std::string(" ") + std::to_string(c.width));
        auto picture = flat_picture_10(c.format, c.width, c.height, 0, 0, 0, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
        ASSERT_NE(picture, nullptr);
        AVFrame* f = picture->frame;
        const int shift = c.interleaved ? 6 : 0;
        for (int plane = 0; plane < (c.interleaved ? 2 : 3); ++plane) {
            // For P010 the chroma plane holds U, V pairs, so its width in samples is twice the
            // pair count: 67 wide gives 34 pairs, 68 samples.
            const int w = plane == 0 ? c.width : (c.width + 1) / 2 * (c.interleaved ? 2 : 1);
            const int h = plane == 0 ? c.height : (c.height + 1) / 2;
            for (int r = 0; r < h; ++r) {
                auto* row = reinterpret_cast<uint16_t*>(f->data[plane] + r * f->linesize[plane]);
                // The ramp wraps at 1024. Because 7 and 1024 have no common factor, the row 1024
                // wide holds each code value exactly once.
                for (int x = 0; x < w; ++x) row[x] = uint16_t(((x * 7 + r * 131 + plane * 300) % 1024) << shift);
            }
        }
        ASSERT_TRUE(textures.upload_planes(f));
        EXPECT_EQ(textures.interleaved(), c.interleaved);
        // R16 normalises by 65535, so the scale brings the top code value back to 1.0: 65535 /
        // 1023 for low-bit samples, 65535 / 65472 for P010.
        EXPECT_FLOAT_EQ(textures.sample_scale(), c.scale);
        for (int plane = 0; plane < (c.interleaved ? 2 : 3); ++plane) {
            const int channels = plane > 0 && c.interleaved ? 2 : 1;
            // For P010 the texture width counts pairs (texels of two channels), unlike the sample
            // count used when filling.
            const int w = plane == 0 ? c.width : (c.width + 1) / 2;
            const int h = plane == 0 ? c.height : (c.height + 1) / 2;
            glBindTexture(GL_TEXTURE_2D, textures.texture(md::video_gl_picture_t::texture_e(plane)));
            GLint internal = 0;
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
            EXPECT_EQ(internal, channels == 2 ? GL_RG16 : GL_R16) << "plane " << plane;
            std::vector<uint16_t> back(size_t(w) * size_t(h) * size_t(channels));
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glGetTexImage(GL_TEXTURE_2D, 0, channels == 2 ? GL_RG : GL_RED, GL_UNSIGNED_SHORT, back.data());
            int wrong = 0;
            for (int r = 0; r < h; ++r) {
                const auto* row = reinterpret_cast<const uint16_t*>(f->data[plane] + r * f->linesize[plane]);
                // The frame's rows are padded to linesize while the texture comes back tight, so
                // each row is compared on its own; every row that differs adds one to `wrong`.
                wrong += std::equal(row, row + w * channels, back.data() + size_t(r) * size_t(w * channels)) ? 0 : 1;
            }
            EXPECT_EQ(wrong, 0) << "rows differ in plane " << plane;
        }
    }
    textures.release();
}

TEST_F(video_view_gtk, ten_bit_pictures_are_drawn_with_their_matrix_and_range)
{
    auto view = make_view(160, 120);
    // Default stream parameters leave each picture's own colour facts to decide its matrix and
    // range.
    view->set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
    struct case_t {
        const char* name;
        int format, space, range;
        uint16_t y, u, v;
    } cases[] = {
        {"709 limited red", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 250, 409, 960},
        {"709 limited grey", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 502, 512, 512},
        {"601 full orange", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 620, 300, 760},
        {"2020 limited teal, p010", AV_PIX_FMT_P010LE, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, 500, 600, 380},
        {"709 limited blue, p010", AV_PIX_FMT_P010LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 127, 960, 471},
        {"unstated: 709 limited", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 700, 420, 600},
    };
    for (const auto& c : cases) {
        const auto picture = flat_picture_10(c.format, 160, 120, c.y, c.u, c.v, c.space, c.range);
        ASSERT_NE(picture, nullptr) << c.name;
        const picture_t drawn = render_after([&] { view->display_frame(picture); });
        const auto expected = rgb_of_10_bit(c.y, c.u, c.v, c.space, c.range == AVCOL_RANGE_JPEG);
        // The picture is one flat colour, so the centre and two points near opposite corners must
        // all show it.
        for (auto [x, y] : {std::pair{80, 60}, std::pair{3, 3}, std::pair{156, 116}}) {
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(drawn.at(x, y)[k], expected[size_t(k)], 1.5) << c.name << " at " << x << "," << y
                                                                          << " channel " << k;
            EXPECT_EQ(drawn.at(x, y)[3], 255) << c.name;
        }
    }
    // PQ material goes through the converter, which maps its transfer to
    // BT.709: the view shows what the converter makes, not the raw shader.
    const auto pq = flat_picture_10(AV_PIX_FMT_YUV420P10LE, 160, 120, 520, 480, 560, AVCOL_SPC_BT2020_NCL,
                                    AVCOL_RANGE_MPEG, AVCOL_TRC_SMPTE2084);
    ASSERT_NE(pq, nullptr);
    // The converter needs stated primaries along with a stated transfer.
    pq->frame->color_primaries = AVCOL_PRI_BT2020;
    // The converter, run on the CPU into RGBA, gives the reference that the view's drawing must
    // match.
    const auto cx = md::converter_init(md::converter_input_of(md::video_view_parameters_t{}, pq),
                                       md::converter_output_e::rgba);
    ASSERT_NE(cx, nullptr);
    const auto converted = md::convert(cx, pq);
    ASSERT_TRUE(converted->has_data);
    // The pixel at (80, 60): row 60 through linesize, then 4 bytes per RGBA pixel.
    const uint8_t* reference = converted->frame->data[0] + 60 * converted->frame->linesize[0] + 80 * 4;
    const picture_t drawn = render_after([&] { view->display_frame(pq); });
    const auto raw = rgb_of_10_bit(520, 480, 560, AVCOL_SPC_BT2020_NCL, false);
    // The red that the shader would give from the raw values must differ from the converter's by
    // more than 10, or matching the converter would prove nothing.
    ASSERT_GT(std::abs(raw[0] - reference[0]), 10.0) << "the case does not tell the paths apart";
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(drawn.at(80, 60)[k], reference[k], 1.5) << "PQ channel " << k;
}

TEST_F(video_view_gtk, ten_bit_planes_gl_cannot_step_through_are_converted_and_logged_once)
{
    // Bottom-up planes (negative line sizes): GL takes no negative row
    // length, so the stream's pictures go through the converter, drawn
    // with the same colours.
    auto view = make_view(160, 120);
    view->set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
    test::captured_log_t log;
    const auto expected = rgb_of_10_bit(250, 409, 960, AVCOL_SPC_BT709, false);
    for (int i = 0; i < 2; ++i) {
        auto picture = flat_picture_10(AV_PIX_FMT_YUV420P10LE, 160, 120, 250, 409, 960, AVCOL_SPC_BT709,
                                       AVCOL_RANGE_MPEG, AVCOL_TRC_BT709);
        ASSERT_NE(picture, nullptr);
        AVFrame* f = picture->frame;
        f->color_primaries = AVCOL_PRI_BT709;  // the converter needs them with a stated transfer
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? f->height : (f->height + 1) / 2;
            // Each plane now starts at its last row and steps upward: for luma, data moves on by
            // 119 rows and linesize turns negative. The picture stays the same, only its storage
            // runs bottom-up.
            f->data[plane] += (rows - 1) * f->linesize[plane];
            f->linesize[plane] = -f->linesize[plane];
        }
        const picture_t drawn = render_after([&] { view->display_frame(picture); });
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(drawn.at(80, 60)[k], expected[size_t(k)], 1.5) << "channel " << k;
    }
    // Two such pictures log the fallback one time only.
    EXPECT_EQ(log.count("converted on the CPU"), 1u);
}

TEST(video_gl_path, each_format_and_transfer_takes_its_path)
{
    using md::video_gl_path_e;
    // Fields in order: planes, interleaved, bytes per sample, sample scale, as compared below.
    const md::video_gl_layout_t eight{true, false, 1, 1.0f};
    const md::video_gl_layout_t nv12{true, true, 1, 1.0f};
    const md::video_gl_layout_t ten{true, false, 2, 65535.0f / 1023.0f};
    const md::video_gl_layout_t p010{true, true, 2, 65535.0f / 65472.0f};
    const md::video_gl_layout_t none{};
    struct case_t {
        int format, trc;
        video_gl_path_e path;
        md::video_gl_layout_t layout;
    } cases[] = {
        {AV_PIX_FMT_YUV420P, AVCOL_TRC_BT709, video_gl_path_e::planes, eight},
        {AV_PIX_FMT_YUVJ420P, AVCOL_TRC_UNSPECIFIED, video_gl_path_e::planes, eight},
        {AV_PIX_FMT_NV12, AVCOL_TRC_BT709, video_gl_path_e::planes, nv12},
        // The 8-bit path stays as it was: even PQ is drawn from its planes.
        {AV_PIX_FMT_YUV420P, AVCOL_TRC_SMPTE2084, video_gl_path_e::planes, eight},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_TRC_BT709, video_gl_path_e::planes, ten},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_TRC_UNSPECIFIED, video_gl_path_e::planes, ten},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_TRC_BT2020_10, video_gl_path_e::planes, ten},
        {AV_PIX_FMT_P010LE, AVCOL_TRC_BT709, video_gl_path_e::planes, p010},
        // 10-bit PQ and HLG: the converter maps the transfer.
        {AV_PIX_FMT_YUV420P10LE, AVCOL_TRC_SMPTE2084, video_gl_path_e::convert, ten},
        {AV_PIX_FMT_P010LE, AVCOL_TRC_ARIB_STD_B67, video_gl_path_e::convert, p010},
        // Formats the textures do not take.
        {AV_PIX_FMT_YUV420P10BE, AVCOL_TRC_BT709, video_gl_path_e::convert, none},
        {AV_PIX_FMT_YUV422P10LE, AVCOL_TRC_BT709, video_gl_path_e::convert, none},
        {AV_PIX_FMT_YUV420P12LE, AVCOL_TRC_BT709, video_gl_path_e::convert, none},
        {AV_PIX_FMT_YUV444P, AVCOL_TRC_BT709, video_gl_path_e::convert, none},
        {AV_PIX_FMT_RGB24, AVCOL_TRC_UNSPECIFIED, video_gl_path_e::convert, none},
        {AV_PIX_FMT_NONE, AVCOL_TRC_UNSPECIFIED, video_gl_path_e::convert, none},
    };
    for (const auto& c : cases) {
        // av_get_pix_fmt_name gives NULL for AV_PIX_FMT_NONE, so that case gets its own name
        // before being made into a std::string.
        const char* name = c.format == AV_PIX_FMT_NONE ? "none" : av_get_pix_fmt_name(AVPixelFormat(c.format));
        SCOPED_TRACE(std::string(name) + ", transfer " + std::to_string(c.trc));
        EXPECT_EQ(md::video_gl_path_of(c.format, c.trc), c.path);
        const md::video_gl_layout_t layout = md::video_gl_layout_of(c.format);
        EXPECT_EQ(layout.planes, c.layout.planes);
        EXPECT_EQ(layout.interleaved, c.layout.interleaved);
        EXPECT_EQ(layout.bytes_per_sample, c.layout.bytes_per_sample);
        EXPECT_FLOAT_EQ(layout.sample_scale, c.layout.sample_scale);
    }
}

// The program makes its views once a picture needs one, long after its
// window is on the screen: adding the area to a realized window realizes it
// at once, and it must still get its programs and draw.
TEST_F(video_view_gtk, a_view_made_in_a_window_already_on_the_screen_draws)
{
    gtk_widget_show_all(window_);
    // The overlay must already be realized, so the view joins a window that is on the screen.
    ASSERT_TRUE(gtk_spin_until([&] { return gtk_widget_get_realized(overlay_); }));
    auto view = std::make_unique<md::video_view_t>(160, 120, overlay_);
    // The fixture's readback_ is set here so that render_after can be used without make_view.
    readback_ = std::make_unique<readback_t>(view->widget());
    view->show(true);
    const auto grey = flat_picture(160, 120, 128, 128, 128);
    ASSERT_NE(grey, nullptr);
    const picture_t& drawn = render_after([&] { view->display_frame(grey); });
    EXPECT_TRUE(view->draws_with_gl());
    ASSERT_EQ(drawn.width, 160);
    // A flat grey picture must leave the centre opaque; transparent there means nothing was drawn.
    EXPECT_FALSE(transparent(drawn, 80, 60)) << "the picture was not drawn";
}

TEST_F(video_view_gtk, a_picture_keeps_its_shape_with_bars_transparent_or_of_the_backdrop)
{
    // A view in its parent's window leaves the bars transparent (a page
    // above it shows there); one in a window of its own paints them opaque
    // in its backdrop colour, never black.
    const md::video_backdrop_t backdrop{27 / 255.0f, 28 / 255.0f, 31 / 255.0f};
    // No backdrop stands for a view in its parent's window, a backdrop for one in a window of its
    // own.
    for (const std::optional<md::video_backdrop_t>& mode : {std::optional<md::video_backdrop_t>{}, std::optional{backdrop}}) {
        SCOPED_TRACE(mode ? "own window" : "parent's window");
        // A bar pixel is fully transparent in the parent's window, and exactly the opaque backdrop
        // colour in a window of its own.
        auto bar = [&](const picture_t& p, int x, int y) {
            const uint8_t* px = p.at(x, y);
            if (!mode) return px[3] == 0;
            return px[0] == 27 && px[1] == 28 && px[2] == 31 && px[3] == 255;
        };
        auto view = make_view(240, 180, mode);  // 4:3
        // Only a view with a backdrop gets a native GDK window.
        EXPECT_EQ(gdk_window_has_native(gtk_widget_get_window(view->widget())), mode.has_value());
        md::file_reader_t reader;
        // 16:9 in 4:3: sy = 0.75, bars above and below (22.5 rows each).
        const auto wide = picture_of(reader, make_file("wide.mkv", lavfi("color=c=white:size=320x180:duration=0.1") +
                                                                       std::vector<std::string>{"-c:v", "ffv1"}));
        ASSERT_NE(wide, nullptr);
        view->set_stream_parameters(reader.video_view_parameters());
        const picture_t a = render_after([&] { view->display_frame(wide); });
        // 320 x 180 scaled into 240 wide is 135 high, with 22.5 rows above and below: rows 20 and
        // 159 are bar, rows 25 and 154 picture, and the full width is picture.
        EXPECT_TRUE(bar(a, 120, 20));
        EXPECT_FALSE(bar(a, 120, 25));
        EXPECT_EQ(a.at(120, 25)[3], 255);
        EXPECT_FALSE(bar(a, 120, 154));
        EXPECT_TRUE(bar(a, 120, 159));
        EXPECT_FALSE(bar(a, 1, 90));
        EXPECT_FALSE(bar(a, 238, 90));

        // 4:3 in 16:9: sx = 0.75, bars left and right (40 columns each).
        view->set_size(320, 180);
        md::file_reader_t second;
        const auto narrow = picture_of(second, make_colour_file(colour_cases()[0]));
        view->set_stream_parameters(second.video_view_parameters());
        // The width filter waits for a render at 320, so an earlier render at 240 is not taken.
        const picture_t b = render_after([&] { view->display_frame(narrow); }, 320);
        EXPECT_TRUE(bar(b, 38, 90));
        EXPECT_FALSE(bar(b, 42, 90));
        EXPECT_FALSE(bar(b, 277, 90));
        EXPECT_TRUE(bar(b, 281, 90));
        // Cleared, the whole view is bar.
        const picture_t c = render_after([&] { view->clear(); });
        EXPECT_TRUE(bar(c, 160, 90));
        // Both are dropped each round, so the next mode starts with a new view and a new readback.
        view.reset();
        readback_.reset();
    }
}

TEST_F(video_view_gtk, a_turned_stream_is_drawn_as_ffmpeg_turns_it)
{
    // A red box in the top-left corner of a blue 320 x 240 picture, stored
    // with a quarter turn in the file's display matrix.
    const std::string plain = make_file(
        "upright.mp4", lavfi("color=c=blue:size=320x240:duration=0.2,drawbox=x=0:y=0:w=80:h=60:color=red:t=fill") +
                           std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const std::string path = files_dir().file("turned.mp4");
    // The stream is copied unchanged; only the rotate tag is added, which ffmpeg stores as the
    // display matrix.
    ASSERT_TRUE(ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"}, path));
    md::file_reader_t reader;
    const auto frame = picture_of(reader, path);
    ASSERT_NE(frame, nullptr);
    // The display size swaps the stored 320 x 240 because of the quarter turn.
    ASSERT_EQ(reader.video_display_size(), std::make_pair(240, 320));
    // ffmpeg's upright picture (its automatic turn), 240 x 320.
    const auto r = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-f",
                                      "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(r.output.size(), size_t(240 * 320 * 3));
    auto view = make_view(240, 320);
    view->set_stream_parameters(reader.video_view_parameters());
    const picture_t drawn = render_after([&] { view->display_frame(frame); });
    ASSERT_EQ(drawn.width, 240);
    int checked = 0;
    // A grid every 20 pixels from (10, 10) is sampled. Only "is it red" is compared, since the two
    // paths scale and convert the encoded colours differently.
    for (int y = 10; y < 320; y += 20) {
        for (int x = 10; x < 240; x += 20) {
            const auto* ref = reinterpret_cast<const uint8_t*>(r.output.data()) + (size_t(y) * 240 + size_t(x)) * 3;
            const bool ref_red = ref[0] > 128 && ref[2] < 128;
            const bool drawn_red = drawn.at(x, y)[0] > 128 && drawn.at(x, y)[2] < 128;
            EXPECT_EQ(drawn_red, ref_red) << "at " << x << "," << y;
            checked += ref_red ? 1 : 0;
        }
    }
    // The 80 x 60 box turned to 60 x 80 covers about a dozen grid points, so more than 4 red ones
    // shows that the box was found at all.
    EXPECT_GT(checked, 4);
}

TEST_F(video_view_gtk, clear_draws_transparent_and_a_later_redraw_shows_the_kept_picture)
{
    auto view = make_view(160, 120);
    view->set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
    const auto grey = flat_picture(160, 120, 180, 128, 128);  // limited range: 180 -> 191
    const picture_t shown = render_after([&] { view->display_frame(grey); });
    EXPECT_NEAR(shown.at(80, 60)[0], 191, 2);
    EXPECT_EQ(shown.at(80, 60)[3], 255);

    // Resizing redraws the kept picture at the new size without a new frame; the near corner (190,
    // 140) is still grey.
    const picture_t resized = render_after([&] { view->set_size(200, 150); }, 200);
    EXPECT_EQ(resized.height, 150);
    EXPECT_NEAR(resized.at(190, 140)[1], 191, 2);

    // Clearing leaves the whole view transparent, corners and centre alike.
    const picture_t cleared = render_after([&] { view->clear(); });
    for (auto [x, y] : {std::pair{0, 0}, std::pair{100, 75}, std::pair{199, 149}})
        EXPECT_EQ(cleared.at(x, y)[3], 0);
    // The picture stays with the view: a redraw after clear (here a resize)
    // draws it again without a new picture.
    const picture_t again = render_after([&] { view->set_size(180, 150); }, 180);
    EXPECT_EQ(again.at(90, 75)[3], 255);
    EXPECT_NEAR(again.at(90, 75)[0], 191, 2);
    // A new picture after a clear is drawn opaque again.
    const picture_t next = render_after([&] { view->display_frame(grey); });
    EXPECT_EQ(next.at(90, 75)[3], 255);
}

TEST_F(video_view_gtk, a_size_change_mid_stream_is_drawn_at_each_size)
{
    auto view = make_view(320, 240);
    view->set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
    // 4:3 fills the 4:3 view; 16:9 then leaves bars above and below.
    const picture_t a = render_after([&] { view->display_frame(flat_picture(320, 240, 180, 128, 128)); });
    // The 4:3 picture fills the 4:3 view, so row 5 is picture.
    EXPECT_FALSE(transparent(a, 160, 5));
    const picture_t b = render_after([&] { view->display_frame(flat_picture(640, 360, 100, 128, 128)); });
    // 640 x 360 into 320 wide is 180 high, leaving 30 rows above and below, so row 5 is bar.
    EXPECT_TRUE(transparent(b, 160, 5));
    EXPECT_NEAR(b.at(160, 120)[0], 98, 2);  // (100 - 16) * 255 / 219
    // And a 10-bit picture of a new size is drawn from 16-bit textures made anew.
    md::file_reader_t reader;
    const auto ten = picture_of(reader, make_colour_file(colour_cases()[4]));
    ASSERT_NE(ten, nullptr);
    const picture_t c = render_after([&] { view->display_frame(ten); });
    EXPECT_FALSE(transparent(c, 160, 5));
}

TEST_F(video_view_gtk, pictures_from_another_thread_are_drawn_on_the_gui_thread_newest_first)
{
    auto view = make_view(160, 120);
    view->set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
    // A decoding thread hands over pictures while the GUI thread draws; the
    // last one handed over is the one that stays.
    std::vector<std::shared_ptr<md::frame_t>> pictures;
    // Luma runs 40, 43, ... 157, so each picture is told apart by its grey.
    for (int i = 0; i < 40; ++i) pictures.push_back(flat_picture(160, 120, uint8_t(40 + 3 * i), 128, 128));
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        for (const auto& p : pictures) view->display_frame(p);
        done = true;
    });
    // Spinning the main loop lets the GUI thread draw while the decoding thread is still handing
    // over pictures.
    ASSERT_TRUE(gtk_spin_until([&] { return done.load(); }));
    decoder.join();
    pictures.clear();  // the view keeps its own reference
    // In integer arithmetic (157 - 16) * 255 / 219 is 164; adding 0.5 and truncating keeps 164.
    const uint8_t expected = uint8_t((40 + 3 * 39 - 16) * 255 / 219 + 0.5);
    // Pictures handed over in between may be drawn first, so the test waits until a render shows
    // the last one.
    ASSERT_TRUE(gtk_spin_until([&] {
        return readback_->renders > 0 && std::abs(int(readback_->last.at(80, 60)[0]) - int(expected)) <= 2;
    }));
}

TEST_F(video_view_gtk, a_received_stream_that_changes_size_is_drawn_at_each_size)
{
    // Two MPEG-TS parts joined, 320 x 240 then 640 x 360, through the
    // receiving decoder into the view.
    auto ts = [](const std::string& name, const std::string& size) {
        const std::string path = make_file(name, lavfi("testsrc=size=" + size + ":rate=25:duration=0.4") +
                                                     std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                                              "-g", "5", "-f", "mpegts"});
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto bytes = ts("part_small.ts", "320x240");
    const auto large = ts("part_large.ts", "640x360");
    ASSERT_FALSE(bytes.empty() || large.empty());
    bytes.insert(bytes.end(), large.begin(), large.end());
    md::decoder_t decoder(nlohmann::json{{"container", "mpegts"}});
    auto view = make_view(320, 240);
    view->set_stream_parameters(decoder.view_parameters());
    std::vector<int> widths_drawn;
    // Chunks of 188 * 40 = 7520 bytes, forty TS packets each; the last chunk takes whatever is
    // left.
    for (size_t at = 0; at < bytes.size(); at += 188 * 40) {
        const size_t n = std::min<size_t>(188 * 40, bytes.size() - at);
        // An empty chunk takes out the pictures the bytes so far hold.
        for (int32_t status = decoder.parse_packet(bytes.data() + at, n); status == md::decoder_frame_ready;
             status = decoder.parse_packet(nullptr, 0)) {
            const auto frame = decoder.current_frame();
            const int w = frame->frame->width;
            // Only the first picture of each width is drawn, so there is one render per size.
            if (!widths_drawn.empty() && widths_drawn.back() == w) continue;
            const picture_t drawn = render_after([&] { view->display_frame(frame); });
            // 4:3 fills the view; 16:9 leaves bars above and below.
            EXPECT_EQ(transparent(drawn, 160, 5), w == 640) << w;
            EXPECT_FALSE(transparent(drawn, 160, 120)) << w;
            widths_drawn.push_back(w);
        }
    }
    // Each part's size appears exactly once, in order.
    EXPECT_EQ(widths_drawn, (std::vector<int>{320, 640}));
}

TEST_F(video_view_gtk, a_new_gl_context_rebuilds_and_draws_the_kept_picture)
{
    auto view = make_view(160, 120);
    view->set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
    render_after([&] { view->display_frame(flat_picture(160, 120, 180, 128, 128)); });
    // Taking the widget out and back unrealizes it (its context goes) and
    // realizes it again.
    GtkWidget* w = view->widget();
    const picture_t redrawn = render_after([&] {
        // The extra reference keeps the widget alive between its removal from the container and
        // its return.
        g_object_ref(w);
        gtk_container_remove(GTK_CONTAINER(overlay_), w);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), w);
        g_object_unref(w);
    });
    EXPECT_TRUE(view->draws_with_gl());
    // The picture kept from before the new context is drawn again, still 191 after the
    // limited-range expansion.
    EXPECT_NEAR(redrawn.at(80, 60)[0], 191, 2);
}

TEST_F(video_view_gtk, a_picture_over_the_size_limit_is_not_drawn)
{
    auto view = make_view(160, 120);
    view->set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
    test::captured_log_t log;
    // 9000 columns are over the view's size limit, while 4 rows keep the buffer small.
    const auto huge = flat_picture(9000, 4, 180, 128, 128);
    ASSERT_NE(huge, nullptr);
    const picture_t p = render_after([&] { view->display_frame(huge); });
    // The picture is not drawn, so the centre stays transparent, and the log says why once.
    EXPECT_EQ(p.at(80, 60)[3], 0);
    EXPECT_EQ(log.count("is larger than"), 1u);
}

namespace {

// Records each call's context and paths and answers as told.
struct recording_sink_t : md::video_view_drag_and_drop_sink_it {
    bool on_files_dropped(void* context, const std::vector<std::string>& paths) override
    {
        contexts.push_back(context);
        calls.push_back(paths);
        return answer;
    }
    std::vector<void*> contexts;
    std::vector<std::vector<std::string>> calls;
    bool answer = true;
};

}  // namespace

TEST_F(video_view_gtk, dropped_files_reach_the_sink_first_path_only)
{
    md::video_view_t view(100, 100, overlay_);
    // An overlay child that lets input through: a drop lands on the page,
    // whose host calls `files_dropped`.
    EXPECT_EQ(gtk_widget_get_parent(view.widget()), overlay_);
    // Pass-through lets the pointer reach the page, which is why a drop goes through files_dropped
    // rather than through the view's own widget.
    EXPECT_TRUE(gtk_overlay_get_overlay_pass_through(GTK_OVERLAY(overlay_), view.widget()));
    // With no sink set, a drop is refused.
    EXPECT_FALSE(view.files_dropped({"/a.mp4"}));  // no sink
    recording_sink_t sink;
    int context = 0;
    view.set_drag_and_drop_sink(&sink, &context);
    // Of three dropped paths only the first reaches the sink, along with the context given when
    // the sink was set.
    EXPECT_TRUE(view.files_dropped({"/a.mp4", "/b.mp4", "/c.mp4"}));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0], std::vector<std::string>{"/a.mp4"});
    EXPECT_EQ(sink.contexts[0], &context);
    sink.answer = false;
    EXPECT_FALSE(view.files_dropped({"/d.mp4"}));
    EXPECT_FALSE(view.files_dropped({}));
    // The empty list is refused without calling the sink, so the count stays at two.
    EXPECT_EQ(sink.calls.size(), 2u);
}

namespace {

class video_view_clicks : public test::gtk_page_button_test_t {
protected:
    void SetUp() override
    {
        gtk_page_button_test_t::SetUp();
        // The larger default size leaves page around the view to click beside.
        if (!IsSkipped()) gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    }
};

}  // namespace

TEST_F(video_view_clicks, a_click_on_a_shown_picture_reaches_the_page_below_in_either_window)
{
    // The first view is made before the window is first shown, the others
    // in a shown window (realized as they join the overlay).
    const md::video_backdrop_t grey{0.1f, 0.1f, 0.1f};
    const std::pair<std::optional<md::video_backdrop_t>, const char*> cases[] = {
        {grey, "own window, made before the window shows"},
        {grey, "own window, made in a shown window"},
        {std::nullopt, "parent's window, made in a shown window"},
    };
    for (const auto& [mode, name] : cases) {
        SCOPED_TRACE(name);
        // The 200 x 150 view at (40, 30) covers the middle of the page.
        md::video_view_t view(200, 150, overlay_, mode);
        view.set_position(40, 30);
        view.set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
        // The picture is given before show, so it must be drawn once the widget is realized.
        view.display_frame(flat_picture(160, 120, 180, 128, 128));
        view.show(true);
        gtk_widget_show_all(window_);
        ASSERT_TRUE(gtk_spin_until([&] { return view.draws_with_gl(); }));
        EXPECT_EQ(gdk_window_has_native(gtk_widget_get_window(view.widget())), mode.has_value());
        // Real pointer clicks: beside the view until the page takes one (the
        // window is up), then one in the middle of the picture.
        int before = clicks_;
        // Each attempt clicks 20 pixels above and left of the view and runs the main loop for up
        // to 200 ms, sleeping 1 ms when idle, then tries again until the page counts the click.
        ASSERT_TRUE(gtk_spin_until([&] {
            if (clicks_ > before) return true;
            click_at(view.widget(), -20, -20);
            const gint64 end = g_get_monotonic_time() + 200 * 1000;
            while (clicks_ == before && g_get_monotonic_time() < end)
                if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
            return clicks_ > before;
        })) << "the page never took a click beside the view";
        before = clicks_;
        // (100, 75) is the middle of the 200 x 150 view.
        click_at(view.widget(), 100, 75);
        EXPECT_TRUE(gtk_spin_until([&] { return clicks_ > before; })) << "the click on the view did not reach the page";
    }
}

namespace {

// GTK without GL: GDK_GL=disable is read when GTK starts, so this suite runs
// in its own process (one CTest test per suite).
class video_view_cairo : public test::gtk_window_test_tt<> {
protected:
    static void SetUpTestSuite()
    {
        // The variable has to be set before the base fixture starts GTK, since it is read only
        // then; it is removed again when the suite ends.
        setenv("GDK_GL", "disable", 1);
        gtk_window_test_tt::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        gtk_window_test_tt::TearDownTestSuite();
        unsetenv("GDK_GL");
    }
};

picture_t draw_into_image(GtkWidget* widget)
{
    picture_t p;
    // The allocated size, without the scale factor, matches the view's size in these tests.
    p.width = gtk_widget_get_allocated_width(widget);
    p.height = gtk_widget_get_allocated_height(widget);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height);
    cairo_t* cr = cairo_create(s);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    // The surface is flushed so its data holds what cairo drew before it is read.
    cairo_surface_flush(s);
    const uint8_t* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    p.rgba.resize(size_t(p.width) * size_t(p.height) * 4);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* b = data + y * stride + x * 4;  // B, G, R, A
            uint8_t* o = p.rgba.data() + (size_t(y) * size_t(p.width) + size_t(x)) * 4;
            o[0] = b[2];
            o[1] = b[1];
            o[2] = b[0];
            // ARGB32 is premultiplied, but the tests check only opaque pixels, or alpha alone, so
            // the copied values are the colours themselves.
            o[3] = b[3];
        }
    cairo_surface_destroy(s);
    return p;
}

}  // namespace

TEST_F(video_view_cairo, without_gl_the_view_logs_once_and_draws_the_same_pictures_with_cairo)
{
    test::captured_log_t log;
    md::video_view_t view(bars_width, bars_height, overlay_);
    view.show(true);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(gtk_spin_until([&] { return gtk_widget_get_realized(view.widget()); }));
    // GTK reads GDK_GL only when it starts, so a process that started GTK earlier with GL cannot
    // test the cairo path.
    if (view.draws_with_gl()) GTEST_SKIP() << "GTK started with GL before this suite; run it alone";
    EXPECT_EQ(log.count("OpenGL is not available"), 1u);
    for (const auto& c : {colour_cases()[1], colour_cases()[4]}) {
        const std::string path = make_colour_file(c);
        md::file_reader_t reader;
        const auto frame = picture_of(reader, path);
        ASSERT_NE(frame, nullptr);
        view.set_stream_parameters(reader.video_view_parameters());
        // No render to wait for: draw_into_image draws the widget at once.
        view.display_frame(frame);
        const picture_t drawn = draw_into_image(view.widget());
        ASSERT_EQ(drawn.width, bars_width);
        expect_bars(drawn, reference_rgb(path, c.matrix, c.range), c.name);
    }
    view.clear();
    EXPECT_EQ(draw_into_image(view.widget()).at(100, 100)[3], 0);
    // Further drawing without GL does not log again.
    EXPECT_EQ(log.count("OpenGL is not available"), 1u);
}

TEST_F(video_view_cairo, without_gl_a_view_in_its_own_window_paints_its_backdrop_around_the_picture)
{
    md::video_view_t view(240, 180, overlay_, md::video_backdrop_t{27 / 255.0f, 28 / 255.0f, 31 / 255.0f});
    view.show(true);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(gtk_spin_until([&] { return gtk_widget_get_realized(view.widget()); }));
    if (view.draws_with_gl()) GTEST_SKIP() << "GTK started with GL before this suite; run it alone";
    view.set_stream_parameters(std::make_shared<md::video_view_parameters_t>());
    view.display_frame(flat_picture(320, 180, 180, 128, 128));  // 16:9 in 4:3: bars above and below
    const picture_t drawn = draw_into_image(view.widget());
    // 320 x 180 scaled into 240 wide is 135 high, with 22.5 rows above and below, so rows 10 and
    // 170 show the backdrop.
    for (auto [x, y] : {std::pair{120, 10}, std::pair{120, 170}}) {
        const uint8_t* px = drawn.at(x, y);
        EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{27, 28, 31, 255})) << x << "," << y;
    }
    // The grey 180 is drawn at 191 after the limited-range expansion.
    EXPECT_NEAR(drawn.at(120, 90)[0], 191, 2);
    view.clear();
    const picture_t cleared = draw_into_image(view.widget());
    // Cleared, a view in its own window shows its backdrop rather than transparency.
    EXPECT_EQ(std::vector<int>(cleared.at(120, 90), cleared.at(120, 90) + 4), (std::vector<int>{27, 28, 31, 255}));
}
