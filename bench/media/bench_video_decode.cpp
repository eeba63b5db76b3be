// The receiving side's video path per picture of a 1080p30 H.264 file made
// here by the ffmpeg program: md::decoder_t, then the upload into the video
// view's GL textures, of the planes as they are (8-bit into 8-bit textures,
// 10-bit into 16-bit ones: the view's path) or, for the 10-bit file, of the
// pixel converter's RGBA (the path of the cairo view and of PQ and HLG
// material). The floor beside it, in the same run and with the same one
// decoder thread: a bare libavcodec decode loop over the same packets.
//
// GL runs in a surfaceless EGL context (Mesa), so no display is needed; the
// GL benchmarks are skipped when none can be made. Each iteration decodes
// the whole file (60 pictures; the packets are read into memory first); the
// rate counter "frames" gives pictures per second. CPU time is the whole
// process's, so the converter's filter threads and GL's count too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "foundation/text.h"
#include "media/media_file_reader.h"
#include "media/video/video_pixel_converter.h"
#include "media/video_decoder.h"
#include "views/video/video_gl_upload.h"

namespace {

struct clip_t {
    nlohmann::json description;
    std::vector<std::vector<uint8_t>> packets;
    int codec_id = 0;
    std::vector<uint8_t> extradata;
};

std::string make_clip(bool ten_bit)
{
    const auto dir = std::filesystem::temp_directory_path() / "veltrano-bench-media";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (ten_bit ? "clip_1080p30_10bit.mp4" : "clip_1080p30.mp4")).string();
    if (std::filesystem::exists(path)) return path;
    const std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 "
                                        "-c:v libx264 -preset veryfast -g 30 -bf 0 -pix_fmt ") +
                            (ten_bit ? "yuv420p10le -profile:v high10 " : "yuv420p ") + path;
    if (std::system(cmd.c_str()) != 0) return std::string();
    return path;
}

const clip_t& clip(bool ten_bit)
{
    static clip_t clips[2];
    static bool loaded[2] = {false, false};
    clip_t& c = clips[ten_bit ? 1 : 0];
    if (loaded[ten_bit ? 1 : 0]) return c;
    loaded[ten_bit ? 1 : 0] = true;
    md::file_reader_t reader;
    const std::string path = make_clip(ten_bit);
    if (path.empty() || !reader.open(path, 0)) return c;
    c.description = reader.video_format_description();
    c.codec_id = c.description["ffmpeg_codec_id"].get<int>();
    if (c.description.contains("extradata"))
        c.extradata = shared::base64_decode_bytes(c.description["extradata"].get<std::string>());
    for (;;) {
        auto p = reader.next_video_packet(true);
        if (!p->has_data || p->packet->size == 0) break;
        c.packets.emplace_back(p->packet->data, p->packet->data + p->packet->size);
    }
    return c;
}

// A surfaceless GL 3.3 core context, current on the calling thread for the
// program's life; false when Mesa cannot make one.
bool gl_context()
{
    static const bool ok = [] {
        if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base") ||
            !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
            return false;
        EGLDisplay d = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API)) return false;
        const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        eglChooseConfig(d, config_attributes, &config, 1, &count);
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        EGLContext context = eglCreateContext(d, count > 0 ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        return context != EGL_NO_CONTEXT && eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
    }();
    return ok;
}

void run_bare(benchmark::State& state, bool ten_bit)
{
    const clip_t& c = clip(ten_bit);
    if (c.packets.empty()) return state.SkipWithError("no clip (is the ffmpeg program installed?)");
    const AVCodec* codec = avcodec_find_decoder(AVCodecID(c.codec_id));
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t frames = 0;
    for (auto _ : state) {
        AVCodecContext* cx = avcodec_alloc_context3(codec);
        cx->thread_count = 1;
        cx->extradata = static_cast<uint8_t*>(av_mallocz(c.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(c.extradata.begin(), c.extradata.end(), cx->extradata);
        cx->extradata_size = int(c.extradata.size());
        avcodec_open2(cx, codec, nullptr);
        for (const auto& p : c.packets) {
            packet->data = const_cast<uint8_t*>(p.data());
            packet->size = int(p.size());
            avcodec_send_packet(cx, packet);
            if (avcodec_receive_frame(cx, frame) == 0) {
                ++frames;
                benchmark::DoNotOptimize(frame->data[0][0]);
                av_frame_unref(frame);
            }
        }
        avcodec_free_context(&cx);
    }
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    av_frame_free(&frame);
    av_packet_free(&packet);
}

enum class path_e { planes, convert };

// decoder_t, then planes or the converter, then the upload; glFinish makes
// each upload complete before the next picture.
void run_ours(benchmark::State& state, bool ten_bit, path_e path)
{
    const clip_t& c = clip(ten_bit);
    if (c.packets.empty()) return state.SkipWithError("no clip (is the ffmpeg program installed?)");
    if (!gl_context()) return state.SkipWithError("no surfaceless EGL context");
    md::video_gl_picture_t textures;
    textures.create();
    std::shared_ptr<md::converter_cx_t> converter;
    int64_t frames = 0;
    for (auto _ : state) {
        md::decoder_t decoder(c.description);
        for (const auto& p : c.packets) {
            if (decoder.parse_packet(p.data(), p.size()) != md::decoder_frame_ready) continue;
            const auto frame = decoder.current_frame();
            if (path == path_e::planes) {
                if (!textures.upload_planes(frame->frame)) return state.SkipWithError("the planes were not uploaded");
            } else {
                if (!converter || !md::converter_fits(*converter, frame))
                    converter = md::converter_init(md::converter_input_of(*decoder.view_parameters(), frame),
                                                   md::converter_output_e::rgba);
                if (!converter) return state.SkipWithError("no converter");
                const auto out = md::convert(converter, frame);
                if (out->has_data) textures.upload_rgba(out->frame);
            }
            glFinish();
            ++frames;
        }
    }
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    textures.release();
}

void BM_bare_decode_8bit(benchmark::State& state) { run_bare(state, false); }
void BM_decode_planes_upload_8bit(benchmark::State& state) { run_ours(state, false, path_e::planes); }
void BM_bare_decode_10bit(benchmark::State& state) { run_bare(state, true); }
void BM_decode_planes_upload_10bit(benchmark::State& state) { run_ours(state, true, path_e::planes); }
void BM_decode_convert_upload_10bit(benchmark::State& state) { run_ours(state, true, path_e::convert); }

BENCHMARK(BM_bare_decode_8bit)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime();
BENCHMARK(BM_decode_planes_upload_8bit)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime();
BENCHMARK(BM_bare_decode_10bit)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime();
BENCHMARK(BM_decode_planes_upload_10bit)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime();
BENCHMARK(BM_decode_convert_upload_10bit)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime();

}  // namespace
