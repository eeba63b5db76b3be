// The video pixel converter: an FFmpeg filter graph that turns decoded
// pictures of any format into 8-bit RGBA (or BGRA for cairo), BT.709
// primaries, transfer and matrix, full range, with zscale. The surfaces are
// 8-bit SDR, so high-bit-depth material targets BT.709 as well: PQ and HLG
// highlights clip.
//
// Colours follow the picture: its matrix (BT.601 for smpte170m and
// bt470bg, BT.709 for bt709, BT.2020 ncl), its range (limited unless the
// picture states full or has a J format); unspecified values count as
// BT.709, limited range. SDR primaries and transfers are kept as they are,
// as the YUV shader keeps them; only PQ and HLG are converted.
//
// The graph's buffer source is fixed to one picture size and format: a
// picture that differs needs a new converter (`converter_fits`).
//
// Threads: no lock of its own; the owner (the video view, under its mutex)
// serialises the calls. The graph runs two threads inside FFmpeg.
// Failures: `converter_init` logs and answers null; `convert` never fails
// outwardly, its output simply holds no picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/media_common.h"

struct AVFilterContext;
struct AVFilterGraph;

namespace md {

enum class converter_output_e : int32_t {
    rgba,  // bytes R, G, B, A: for GL textures
    bgra,  // bytes B, G, R, A: cairo's ARGB32 on a little-endian machine
};

// What the graph is built for: the picture's own facts where it has them,
// else the stream's.
struct converter_input_t {
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = -1;       // AVPixelFormat
    int32_t color_space = 2;   // AVColorSpace (2: unspecified)
    int32_t color_trc = 2;     // AVColorTransferCharacteristic
    int32_t color_primaries = 2;  // AVColorPrimaries (2: unspecified)
    int32_t color_range = 0;   // AVColorRange
    time_base_t time_base{1, 90000};
    int32_t sar_num = 1;
    int32_t sar_den = 1;
};

struct converter_cx_t {
    converter_cx_t();
    ~converter_cx_t();
    converter_cx_t(const converter_cx_t&) = delete;
    converter_cx_t& operator=(const converter_cx_t&) = delete;

    AVFilterContext* sink = nullptr;    // "buffersink", named "out"
    AVFilterContext* source = nullptr;  // "buffer", named "in"
    AVFilterGraph* graph = nullptr;     // owned; frees both filters
    std::shared_ptr<frame_t> output;    // reused by every conversion
    converter_input_t input;
    converter_output_e output_format = converter_output_e::rgba;
    std::string description;            // the filter description the graph was built from
};

// The input of a stream's pictures: from `frame` when it holds one, the
// rest from the parameters.
converter_input_t converter_input_of(const video_view_parameters_t& parameters,
                                     const std::shared_ptr<frame_t>& frame);
// The zscale description for an input: "zscale=p=709:t=709:m=709:c=left:
// range=full", then ":min=709" for an unspecified matrix, ":pin=709:tin=
// 709:cin=left" for an unspecified matrix and for SDR material not stated
// as BT.709 (its primaries and transfer are left as they are),
// ":rin=limited" (":rin=full" for a J format) for an unspecified range.
std::string converter_description(const converter_input_t& input);

std::shared_ptr<converter_cx_t> converter_init(const converter_input_t& input, converter_output_e output);
// The converter was built for pictures of this size and format.
bool converter_fits(const converter_cx_t& converter, const std::shared_ptr<frame_t>& frame);
// Converts one picture; the input is left untouched. The output frame
// belongs to the converter: the next conversion replaces it.
std::shared_ptr<frame_t> convert(const std::shared_ptr<converter_cx_t>& converter,
                                 const std::shared_ptr<frame_t>& input);

}  // namespace md
