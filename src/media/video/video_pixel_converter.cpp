/*
 * Builds and runs a zscale filter graph that turns one decoded picture at a time into RGBA or
 * BGRA. `converter_input_of` gathers the picture's size, format and colour facts, and
 * `converter_description` turns them into zscale options. `converter_init` wires a buffer source,
 * the zscale chain and a buffer sink into a configured graph, and stores the graph with the facts
 * it was built for. `converter_fits` checks whether a later picture still matches those facts.
 * `convert` pushes one picture through the graph into the converter's single reusable output
 * frame.
 */
#include "media/video/video_pixel_converter.h"

#include "foundation/logger.h"
#include "media/ffmpeg_compat.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include <cstdio>

namespace md {

namespace {

// The J formats are the full-range YUV variants; with no stated range they select ":rin=full" in
// the description.
bool is_j_format(int32_t format)
{
    switch (AVPixelFormat(format)) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: return false;
    }
}

}  // namespace

converter_cx_t::converter_cx_t() : output(std::make_shared<frame_t>()) {}

converter_cx_t::~converter_cx_t()
{
    output.reset();
    avfilter_graph_free(&graph);
}

converter_input_t converter_input_of(const video_view_parameters_t& parameters, const std::shared_ptr<frame_t>& frame)
{
    // Defaults come from `converter_input_t`, so a missing codec parameter block and a missing
    // frame still give an input, which `converter_init` then refuses for its zero size.
    converter_input_t in;
    if (const AVCodecParameters* par = parameters.codec_parameters) {
        in.width = par->width;
        in.height = par->height;
        in.format = par->format;
        in.color_space = par->color_space;
        in.color_trc = par->color_trc;
        in.color_primaries = par->color_primaries;
        in.color_range = par->color_range;
        // The sample aspect ratio is taken only when both parts are positive; 0/1 (unknown) keeps
        // the default 1/1 that the buffer source needs.
        if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0) {
            in.sar_num = par->sample_aspect_ratio.num;
            in.sar_den = par->sample_aspect_ratio.den;
        }
    }
    if (parameters.time_base.num > 0 && parameters.time_base.den > 0) in.time_base = parameters.time_base;
    // The frame's size and format always override the stream's, but each colour fact does so only
    // when the frame states it. For example, a frame tagged bt709 in a stream whose colour space
    // is unspecified yields bt709.
    if (frame_has_data(frame)) {
        const AVFrame* f = frame->frame;
        in.width = f->width;
        in.height = f->height;
        in.format = f->format;
        if (f->colorspace != AVCOL_SPC_UNSPECIFIED) in.color_space = f->colorspace;
        if (f->color_trc != AVCOL_TRC_UNSPECIFIED) in.color_trc = f->color_trc;
        if (f->color_primaries != AVCOL_PRI_UNSPECIFIED) in.color_primaries = f->color_primaries;
        if (f->color_range != AVCOL_RANGE_UNSPECIFIED) in.color_range = f->color_range;
    }
    return in;
}

std::string converter_description(const converter_input_t& in)
{
    // Example: an 8-bit yuv420p picture with nothing specified gives
    // "zscale=p=709:t=709:m=709:c=left:range=full:min=709:pin=709:tin=709:cin=left:rin=limited".
    std::string d = "zscale=p=709:t=709:m=709:c=left:range=full";
    const bool no_matrix = in.color_space == AVCOL_SPC_UNSPECIFIED;
    if (no_matrix) d += ":min=709";
    // An SDR picture is shown as the YUV shader shows it: its own matrix and
    // range, with no change of primaries or transfer. Only PQ and HLG
    // material is converted to the BT.709 transfer, where its highlights clip.
    const bool hdr = in.color_trc == AVCOL_TRC_SMPTE2084 || in.color_trc == AVCOL_TRC_ARIB_STD_B67;
    const bool stated_709 = in.color_space == AVCOL_SPC_BT709 && in.color_trc == AVCOL_TRC_BT709;
    // Declaring the input primaries, transfer and chroma location equal to the output's leaves
    // zscale only the matrix and range to convert. A bt470bg SDR picture therefore keeps its
    // primaries and transfer.
    if (no_matrix || (!hdr && !stated_709)) {
        d += ":pin=709:tin=709:cin=left";
    } else if (in.color_primaries == AVCOL_PRI_UNSPECIFIED) {
        // A matrix and transfer without primaries: the scaler finds no path
        // between the colour spaces unless told them (HDR material is BT.2020).
        d += hdr ? ":pin=2020" : ":pin=709";
    }
    if (in.color_range == AVCOL_RANGE_UNSPECIFIED) d += is_j_format(in.format) ? ":rin=full" : ":rin=limited";
    return d;
}

std::shared_ptr<converter_cx_t> converter_init(const converter_input_t& input, converter_output_e output)
{
    // The description is stored before the checks, but a failing path returns null and the graph
    // is freed with `cx`.
    auto cx = std::make_shared<converter_cx_t>();
    cx->input = input;
    cx->output_format = output;
    cx->description = converter_description(input);
    // A size of 0 and an unknown pixel format are refused here, before FFmpeg gets them.
    if (cx->output->frame == nullptr || input.width <= 0 || input.height <= 0 ||
        av_pix_fmt_desc_get(AVPixelFormat(input.format)) == nullptr) {
        lgr_log(lgr_area_video, lgr_lod_err,
                "video_pixel_converter_cpp, converter_init, no picture to convert: %d x %d px, format %d", input.width,
                input.height, input.format);
        return nullptr;
    }
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    const AVFilter* buffersink = avfilter_get_by_name("buffersink");
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    cx->graph = avfilter_graph_alloc();
    auto free_inouts = [&] {
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
    };
    // On any early return `cx` is dropped, and its destructor frees the graph with whatever
    // filters were already created in it; only the in/out lists are freed by hand.
    if (buffer == nullptr || buffersink == nullptr || outputs == nullptr || inputs == nullptr || cx->graph == nullptr) {
        free_inouts();
        return nullptr;
    }
    cx->graph->nb_threads = 2;
    // FFmpeg 5.1's buffer source takes no colour options: each picture
    // carries its own, and zscale reads them from there.
    char args[256];
    // Example args: "video_size=1920x1080:pix_fmt=0:time_base=1/90000:sar=1/1"; the pixel format
    // goes in as its number.
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:sar=%d/%d", input.width,
                  input.height, input.format, input.time_base.num, input.time_base.den, input.sar_num, input.sar_den);
    int r = avfilter_graph_create_filter(&cx->source, buffer, "in", args, nullptr, cx->graph);
    if (r < 0) {
        lgr_log(lgr_area_video, lgr_lod_err, "video_pixel_converter_cpp, converter_init, Cannot create buffer source, ffmpeg err: %s",
                av_error_text_with_code(r).c_str());
        free_inouts();
        return nullptr;
    }
    r = avfilter_graph_create_filter(&cx->sink, buffersink, "out", nullptr, nullptr, cx->graph);
    if (r < 0) {
        lgr_log(lgr_area_video, lgr_lod_err, "video_pixel_converter_cpp, converter_init, Cannot create buffer sink, ffmpeg err: %s",
                av_error_text_with_code(r).c_str());
        free_inouts();
        return nullptr;
    }
    const AVPixelFormat formats[] = {output == converter_output_e::rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA,
                                     AV_PIX_FMT_NONE};
    // A one-entry list leaves the sink a single acceptable format, so zscale's output is converted
    // to exactly RGBA or BGRA.
    r = av_opt_set_int_list(cx->sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    if (r < 0) {
        lgr_log(lgr_area_video, lgr_lod_err, "video_pixel_converter_cpp, converter_init, Cannot set output pixel format. %s",
                av_error_text_with_code(r).c_str());
        free_inouts();
        return nullptr;
    }
    // "outputs" names the source's open output pad "in" and "inputs" the sink's open input pad
    // "out". The unlabelled ends of the description link to them: source → zscale → sink.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = cx->source;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = cx->sink;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    r = avfilter_graph_parse_ptr(cx->graph, cx->description.c_str(), &inputs, &outputs, nullptr);
    // The graph is configured only when parsing succeeded, so `r` holds the first failure of the
    // two.
    if (r >= 0) r = avfilter_graph_config(cx->graph, nullptr);
    // Parsing may consume or change the lists; whatever remains is freed on both outcomes.
    free_inouts();
    if (r < 0) {
        lgr_log(lgr_area_video, lgr_lod_err,
                "video_pixel_converter_cpp, converter_init, the graph \"%s\" cannot be built, ffmpeg err: %s",
                cx->description.c_str(), av_error_text_with_code(r).c_str());
        return nullptr;
    }
    return cx;
}

bool converter_fits(const converter_cx_t& converter, const std::shared_ptr<frame_t>& frame)
{
    // A frame with no picture fits any converter, so `convert` returns an empty output for it
    // instead of calling for a new converter.
    if (!frame_has_data(frame)) return true;
    const AVFrame* f = frame->frame;
    return f->width == converter.input.width && f->height == converter.input.height &&
           f->format == converter.input.format;
}

std::shared_ptr<frame_t> convert(const std::shared_ptr<converter_cx_t>& converter, const std::shared_ptr<frame_t>& input)
{
    frame_t& out = *converter->output;
    // The previous picture is released first, so a failed conversion returns an output with
    // `has_data` false, never a stale picture.
    if (out.has_data) av_frame_unref(out.frame);
    out.has_data = false;
    if (!frame_has_data(input) || !converter_fits(*converter, input)) return converter->output;
    // KEEP_REF has the source take its own reference, leaving the caller's frame untouched.
    if (av_buffersrc_add_frame_flags(converter->source, input->frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
        return converter->output;
    // Only one picture is taken per call; if the sink has none yet, the output stays empty.
    if (av_buffersink_get_frame(converter->sink, out.frame) >= 0) out.has_data = true;
    return converter->output;
}

}  // namespace md
