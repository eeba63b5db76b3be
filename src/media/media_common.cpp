/*
 * Connects FFmpeg to the media sources: it sends FFmpeg's log lines to the program's logger, wraps
 * AVFrame, AVPacket and codec parameters in owners that free them on destruction, converts between
 * ticks and seconds, and names or classifies codecs, side data, colour, transfer and pixel
 * formats. The frame helpers treat a null or empty frame as 0 or as no value, and `has_data` is
 * what decides whether a destructor unreferences its data. The display-matrix reader turns
 * rotation side data into the size at which the video is shown.
 */
#include "media/media_common.h"

#include "media/ffmpeg_compat.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "foundation/logger.h"

namespace md {

namespace {

// FFmpeg log levels shrink as severity grows, so the first test drops verbose and debug lines.
// Errors and anything worse go out as messages; warnings and info go out as debug lines.
void ffmpeg_line_to_log(void* context, int level, const char* fmt, va_list args)
{
    // The level FFmpeg is set to still applies; below notes nothing comes through.
    if (level > AV_LOG_INFO || level > av_log_get_level()) return;
    char line[1024];
    // A fresh prefix state per call: each call is a line of its own here.
    int print_prefix = 1;
    // The line is cut to fit the 1024-byte buffer, and a negative result means formatting failed,
    // so nothing is logged.
    const int n = av_log_format_line2(context, level, fmt, args, line, int(sizeof line), &print_prefix);
    if (n < 0) return;
    size_t len = std::strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    // A call that carried only a newline leaves nothing after trimming and is dropped.
    if (len == 0) return;
    if (level <= AV_LOG_ERROR)
        lgr_message(lgr_area_av, "ffmpeg - %s", line);
    else
        lgr_debug(lgr_area_av, "ffmpeg - %s", line);
}

}  // namespace

void route_ffmpeg_log_to_log()
{
    static std::once_flag once;
    // `call_once` installs the callback only once, even when several threads call this at the same
    // time.
    std::call_once(once, [] { av_log_set_callback(&ffmpeg_line_to_log); });
}

frame_t::frame_t() : frame(av_frame_alloc()) {}

frame_t::~frame_t()
{
    // Only a frame marked as holding data is unreferenced; the free then releases the frame itself
    // and accepts null.
    if (frame != nullptr && has_data) av_frame_unref(frame);
    av_frame_free(&frame);
}

std::shared_ptr<frame_t> frame_reference(const std::shared_ptr<frame_t>& frame)
{
    // Returns null when the source is empty or the allocation or reference fails. On success the
    // copy shares the source's buffers through FFmpeg's reference counting.
    if (!frame_has_data(frame)) return nullptr;
    auto copy = std::make_shared<frame_t>();
    if (copy->frame == nullptr || av_frame_ref(copy->frame, frame->frame) < 0) return nullptr;
    copy->has_data = true;
    return copy;
}

packet_t::~packet_t()
{
    if (packet != nullptr && has_data) av_packet_unref(packet);
    av_packet_free(&packet);
}

std::shared_ptr<packet_t> packet_t::make_read()
{
    auto p = std::make_shared<packet_t>();
    p->packet = av_packet_alloc();
    // Here `has_data` records only that the allocation succeeded, so the destructor unreferences
    // the packet even if it was never filled.
    p->has_data = p->packet != nullptr;
    return p;
}

video_view_parameters_t::video_view_parameters_t() : codec_parameters(avcodec_parameters_alloc()) {}

video_view_parameters_t::~video_view_parameters_t()
{
    avcodec_parameters_free(&codec_parameters);
    av_buffer_unref(&hw_device);
    av_buffer_unref(&hw_frames);
}

double ticks_to_sec(int64_t ticks, time_base_t tb) noexcept
{
    if (tb.den == 0) return 0.0;
    // A zero denominator gives 0. For example, 90000 ticks at 1/90000 give 1.0 s.
    return double(ticks) / double(tb.den) * double(tb.num);
}

int64_t sec_to_ticks(double seconds, time_base_t tb) noexcept
{
    if (tb.num == 0) return 0;
    // The result is truncated toward zero. For example, 1.5 s at 1/1000 gives 1500 ticks, and
    // -0.0015 s gives -1.5, which becomes -1.
    const double t = std::trunc(double(tb.den) * seconds / double(tb.num));
    // A NaN or a value beyond int64 has no tick count.
    if (!(t > -9.2e18 && t < 9.2e18)) return 0;
    return int64_t(t);
}

std::string av_error_text(int32_t code)
{
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string av_error_text_with_code(int32_t code)
{
    char text[256] = {};
    // When FFmpeg has no description for the code, the number is still kept in the text.
    if (av_strerror(code, text, sizeof text) < 0) return std::to_string(code) + " : unkown averr";
    return std::to_string(code) + " : " + text;
}

const AVCodec* find_video_decoder(int32_t codec_id) noexcept
{
    // Returns the first decoder for the id that is neither hardware nor hybrid. Failing that it
    // returns the first decoder of any kind, and null when none exists.
    const AVCodec* first = nullptr;
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
        if (!av_codec_is_decoder(c) || int32_t(c->id) != codec_id) continue;
        if (first == nullptr) first = c;
        if ((c->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID)) == 0) return c;
    }
    return first;
}

// The lists hold FFmpeg's values as plain integers: a peer's number is
// compared as it came, since converting a number outside an enumeration's
// range to it is undefined.
bool is_streamable_video_codec(int32_t codec_id) noexcept
{
    static constexpr int32_t streamable[] = {AV_CODEC_ID_H264,       AV_CODEC_ID_HEVC,       AV_CODEC_ID_VP8,
                                             AV_CODEC_ID_VP9,        AV_CODEC_ID_AV1,        AV_CODEC_ID_MPEG4,
                                             AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MJPEG};
    return std::find(std::begin(streamable), std::end(streamable), codec_id) != std::end(streamable);
}

bool is_streamable_side_data(int32_t type) noexcept
{
    static constexpr int32_t streamable[] = {
        AV_PKT_DATA_DISPLAYMATRIX,      AV_PKT_DATA_STEREO3D,          AV_PKT_DATA_SPHERICAL,
        AV_PKT_DATA_MASTERING_DISPLAY_METADATA, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, AV_PKT_DATA_DOVI_CONF,
        AV_PKT_DATA_CPB_PROPERTIES,     AV_PKT_DATA_ICC_PROFILE};
    return std::find(std::begin(streamable), std::end(streamable), type) != std::end(streamable);
}

// Searches the descriptor list linearly; an id not in the list gets the fixed fallback name.
std::string video_codec_name(int32_t codec_id)
{
    // Only an id FFmpeg describes becomes an AVCodecID.
    for (const AVCodecDescriptor* d = avcodec_descriptor_next(nullptr); d != nullptr; d = avcodec_descriptor_next(d))
        if (int32_t(d->id) == codec_id) return d->name;
    return "unknown_codec";
}

void apply_display_matrix(video_view_parameters_t& parameters, const AVCodecContext* context) noexcept
{
    static constexpr float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float w = float(context->width);
    const float h = float(context->height);
    parameters.display_width = w;
    parameters.display_height = h;
    for (int i = 0; i < 9; ++i) parameters.display_matrix[i] = identity[i];
    for (int i = 0; i < context->nb_coded_side_data; ++i) {
        const AVPacketSideData& sd = context->coded_side_data[i];
        // A display matrix is nine int32 values, 36 bytes. Entries of any other size are skipped,
        // and when there are several matrices the last one decides.
        if (sd.type != AV_PKT_DATA_DISPLAYMATRIX || sd.size != 36 || sd.data == nullptr) continue;
        for (int k = 0; k < 9; ++k) {
            int32_t v = 0;
            std::memcpy(&v, sd.data + 4 * k, 4);  // native byte order, as libavutil stores it
            const bool w_column = k == 2 || k == 5 || k == 8;
            // Indices 0, 1, 3, 4, 6 and 7 are 16.16 fixed point, and the third column is 2.30. For
            // example, a 90° matrix gives m[0]=0, m[1]=1, m[3]=-1 and m[4]=0.
            parameters.display_matrix[k] = float(double(v) / (w_column ? double(1 << 30) : double(1 << 16)));
        }
        const float* m = parameters.display_matrix;
        // With that matrix a 1920x1080 picture gives width |0 - 1080| = 1080 and height |1920 + 0|
        // = 1920, so the two sides swap.
        parameters.display_width = std::fabs(w * m[0] + h * m[3]);
        parameters.display_height = std::fabs(w * m[1] + h * m[4]);
    }
}

bool frame_has_data(const std::shared_ptr<frame_t>& frame) noexcept
{
    return frame != nullptr && frame->has_data;
}

int64_t frame_pts(const std::shared_ptr<frame_t>& frame) noexcept
{
    return frame_has_data(frame) ? frame->frame->pts : 0;
}

std::optional<int64_t> frame_timestamp(const std::shared_ptr<frame_t>& frame) noexcept
{
    if (!frame_has_data(frame)) return std::nullopt;
    const AVFrame* f = frame->frame;
    // The best-effort timestamp is preferred over pts; a frame with neither gives no value.
    if (f->best_effort_timestamp != AV_NOPTS_VALUE) return f->best_effort_timestamp;
    if (f->pts != AV_NOPTS_VALUE) return f->pts;
    return std::nullopt;
}

int64_t frame_duration(const std::shared_ptr<frame_t>& frame) noexcept
{
    return frame_has_data(frame) ? compat::frame_duration(frame->frame) : 0;
}

std::pair<int32_t, int32_t> frame_size(const std::shared_ptr<frame_t>& frame) noexcept
{
    if (frame == nullptr || frame->frame == nullptr) return {0, 0};
    // The pair is height first, then width.
    return {frame->frame->height, frame->frame->width};
}

int32_t color_space_kind(int32_t av_color_space) noexcept
{
    // Groups the colour spaces into three kinds: 0 for RGB, BT.709 and unspecified, 1 for both
    // BT.2020 variants, and 2 for everything else.
    switch (AVColorSpace(av_color_space)) {
    case AVCOL_SPC_RGB:
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_UNSPECIFIED: return 0;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return 1;
    default: return 2;
    }
}

int32_t transfer_kind(int32_t av_color_transfer) noexcept
{
    // Transfer kinds are 0, 1, 2 or 4; kind 3 never comes out of this switch.
    switch (AVColorTransferCharacteristic(av_color_transfer)) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_UNSPECIFIED: return 0;
    case AVCOL_TRC_SMPTE2084: return 1;
    case AVCOL_TRC_ARIB_STD_B67: return 2;
    default: return 4;
    }
}

int32_t pixel_format_kind(int32_t av_pixel_format) noexcept
{
    switch (AVPixelFormat(av_pixel_format)) {
    case AV_PIX_FMT_RGB24: return 0;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12: return 2;
    case AV_PIX_FMT_YUV420P10LE: return 3;
    case AV_PIX_FMT_YUV420P16LE: return 4;
    default: return 5;
    }
}

bool is_full_range(const video_view_parameters_t& parameters) noexcept
{
    // Any range other than limited (MPEG), including unspecified, counts as full. A missing
    // parameter set gives false.
    return parameters.codec_parameters != nullptr && parameters.codec_parameters->color_range != AVCOL_RANGE_MPEG;
}

bool is_high_bit_depth(const video_view_parameters_t& parameters) noexcept
{
    int format = AV_PIX_FMT_NONE;
    // When a hardware frames context is present, its software format takes precedence over the
    // codec parameters' format.
    if (parameters.hw_frames != nullptr && parameters.hw_frames->data != nullptr)
        format = reinterpret_cast<const AVHWFramesContext*>(parameters.hw_frames->data)->sw_format;
    else if (parameters.codec_parameters != nullptr)
        format = parameters.codec_parameters->format;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(format));
    // Only the depth of the first component is checked. For example, YUV420P10LE has depth 10 and
    // gives true, while an unknown format has no descriptor and gives false.
    return d != nullptr && d->nb_components > 0 && d->comp[0].depth > 8;
}

}  // namespace md
