// FFmpeg inside the codec sources: the C headers and small helpers. Include
// only from .cpp files.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <string>

inline std::string ffmpeg_error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct ffmpeg_context_deleter_t {
    void operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
};
struct ffmpeg_frame_deleter_t {
    void operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
};
struct ffmpeg_packet_deleter_t {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
