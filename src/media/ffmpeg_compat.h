// FFmpeg inside the media sources: the C headers and the few places where
// the FFmpeg 5.1 that Debian 12 ships differs from later releases. Include
// only from .cpp files of this folder.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

namespace md::compat {

// The length of a frame in its time base. Before libavutil 57.30 the field
// was called pkt_duration.
inline int64_t frame_duration(const AVFrame* frame) noexcept
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

// Later releases copy a stream's side data (the display matrix among it)
// into the decoder context's coded side data in avcodec_parameters_to_context.
// On older ones the stream keeps it, so it is copied here; the context frees
// the copies itself. Returns false only when memory runs out.
inline bool copy_stream_side_data(AVCodecContext* context, const AVStream* stream) noexcept
{
#if LIBAVCODEC_VERSION_INT < AV_VERSION_INT(60, 30, 100)
    for (int i = 0; i < stream->nb_side_data; ++i) {
        const AVPacketSideData& sd = stream->side_data[i];
        if (sd.type != AV_PKT_DATA_DISPLAYMATRIX || sd.data == nullptr) continue;
        auto* list = static_cast<AVPacketSideData*>(
            av_realloc_array(context->coded_side_data, size_t(context->nb_coded_side_data) + 1, sizeof(AVPacketSideData)));
        if (list == nullptr) return false;
        context->coded_side_data = list;
        auto* copy = static_cast<uint8_t*>(av_malloc(sd.size));
        if (copy == nullptr) return false;
        std::memcpy(copy, sd.data, sd.size);
        list[context->nb_coded_side_data] = AVPacketSideData{copy, sd.size, sd.type};
        ++context->nb_coded_side_data;
    }
#else
    (void)context;
    (void)stream;
#endif
    return true;
}

}  // namespace md::compat

namespace md::compat {

// Appends one entry to a side-data list (a codec context's coded side data),
// taking ownership of `data` (from av_malloc) on success; null when memory
// runs out, `data` then stays the caller's. libavcodec 60.29 brought
// av_packet_side_data_add; before it the list is grown here the same way.
inline AVPacketSideData* packet_side_data_add(AVPacketSideData** list, int* count, int type, void* data,
                                              size_t size) noexcept
{
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    return av_packet_side_data_add(list, count, AVPacketSideDataType(type), data, size, 0);
#else
    if (*count < 0 || size > size_t(INT32_MAX)) return nullptr;
    auto* grown = static_cast<AVPacketSideData*>(av_realloc_array(*list, size_t(*count) + 1, sizeof(AVPacketSideData)));
    if (grown == nullptr) return nullptr;
    *list = grown;
    AVPacketSideData& entry = grown[*count];
    entry.data = static_cast<uint8_t*>(data);
    entry.size = static_cast<decltype(entry.size)>(size);
    entry.type = AVPacketSideDataType(type);
    ++*count;
    return &entry;
#endif
}

}  // namespace md::compat
