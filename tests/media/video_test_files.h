// Video files for the converter and view tests, made by the `ffmpeg`
// program: colour bars tagged with a colour matrix and range, the first
// picture of a file through the reader, and ffmpeg's own RGB conversion of
// it as the reference.
#pragma once

#include "media/media_file_reader.h"
#include "media_test_files.h"
#include "support/run_program.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

namespace media_test {

struct colour_case_t {
    const char* name;                // also the file name
    std::vector<std::string> encode;  // pixel format, codec and tags
    const char* matrix;              // for ffmpeg's scale filter
    const char* range;               // "tv" or "pc"
};

inline constexpr int bars_width = 320;
inline constexpr int bars_height = 240;

inline std::vector<colour_case_t> colour_cases()
{
    const std::vector<std::string> x264{"-c:v", "libx264", "-qp", "10"};
    auto tags = [](const std::string& space, const std::string& primaries, const std::string& trc,
                   const std::string& range) {
        return std::vector<std::string>{"-colorspace", space, "-color_primaries", primaries,
                                        "-color_trc",  trc,   "-color_range",     range};
    };
    return {
        {"bars_709_tv.mkv", std::vector<std::string>{"-pix_fmt", "yuv420p"} + x264 + tags("bt709", "bt709", "bt709", "tv"), "bt709", "tv"},
        {"bars_470bg_tv.mkv", std::vector<std::string>{"-pix_fmt", "yuv420p"} + x264 + tags("bt470bg", "bt470bg", "gamma28", "tv"), "bt470bg", "tv"},
        {"bars_709_pc.mkv", std::vector<std::string>{"-pix_fmt", "yuv420p"} + x264 + tags("bt709", "bt709", "bt709", "pc"), "bt709", "pc"},
        {"bars_j.mkv", std::vector<std::string>{"-pix_fmt", "yuvj420p", "-c:v", "mjpeg", "-q:v", "2"}, "bt470bg", "pc"},
        {"bars_10bit.mkv", std::vector<std::string>{"-pix_fmt", "yuv420p10le", "-c:v", "ffv1"} + tags("bt709", "bt709", "bt709", "tv"), "bt709", "tv"},
        // A matrix and transfer, but no primaries: what some cameras write.
        {"bars_709_noprim.mkv", std::vector<std::string>{"-pix_fmt", "yuv420p"} + x264 + tags("bt709", "unspecified", "bt709", "tv"), "bt709", "tv"},
    };
}

inline std::vector<std::string> colour_source()
{
    return lavfi("smptebars=size=" + std::to_string(bars_width) + "x" + std::to_string(bars_height) +
                 ":rate=25:duration=0.2");
}

// The first use makes every case's file in one ffmpeg run, one output per
// case: starting ffmpeg costs more than encoding these few pictures, and a
// loaded machine pays that start many times over.
inline std::string make_colour_file(const colour_case_t& c)
{
    static const bool all_made = [] {
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y"};
        args = args + colour_source();
        std::vector<std::string> paths;
        for (const colour_case_t& each : colour_cases()) {
            paths.push_back(files_dir().file(each.name));
            args = args + each.encode;
            args.push_back(paths.back());
        }
        if (test::run_program(args).status != 0) return false;
        for (const std::string& p : paths)
            if (!was_made(p)) made_files().push_back(p);
        return true;
    }();
    (void)all_made;  // on failure each file is tried alone below
    return make_file(c.name, colour_source() + c.encode);
}

// The scale filter of ffmpeg's reference conversion.
inline std::string reference_filter(const std::string& matrix, const std::string& range)
{
    return "scale=in_color_matrix=" + matrix + ":in_range=" + range +
           ":out_range=pc:flags=accurate_rnd+full_chroma_int,format=rgb24";
}

// ffmpeg's RGB24 of the first picture, converted with the given matrix and
// range. The first call for a colour case's file converts every case's file
// with its own matrix and range in one ffmpeg run (see make_colour_file).
inline std::vector<uint8_t> reference_rgb(const std::string& path, const std::string& matrix, const std::string& range)
{
    using key_t = std::vector<std::string>;
    static std::vector<std::pair<key_t, std::vector<uint8_t>>> kept;
    static bool batch_tried = false;
    auto find = [&]() -> const std::vector<uint8_t>* {
        for (const auto& [k, v] : kept)
            if (k == key_t{path, matrix, range}) return &v;
        return nullptr;
    };
    if (!batch_tried) {
        bool is_case = false;
        for (const colour_case_t& c : colour_cases()) is_case = is_case || files_dir().file(c.name) == path;
        if (is_case) {
            batch_tried = true;
            std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y"};
            std::vector<std::string> inputs;
            for (const colour_case_t& c : colour_cases()) {
                inputs.push_back(files_dir().file(c.name));
                args.push_back("-i");
                args.push_back(inputs.back());
            }
            std::vector<std::string> outputs;
            for (size_t i = 0; i < inputs.size(); ++i) {
                const colour_case_t c = colour_cases()[i];
                outputs.push_back(files_dir().file(std::string(c.name) + ".reference.rgb"));
                args = args + std::vector<std::string>{"-map", std::to_string(i) + ":v", "-frames:v", "1", "-vf",
                                                       reference_filter(c.matrix, c.range), "-f", "rawvideo",
                                                       outputs.back()};
            }
            bool inputs_made = true;
            for (const std::string& in : inputs) inputs_made = inputs_made && was_made(in);
            if (inputs_made && test::run_program(args).status == 0) {
                for (size_t i = 0; i < inputs.size(); ++i) {
                    const colour_case_t c = colour_cases()[i];
                    std::ifstream f(outputs[i], std::ios::binary);
                    kept.push_back({key_t{inputs[i], c.matrix, c.range},
                                    std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {})});
                }
            }
        }
    }
    if (const auto* v = find()) return *v;
    const auto r = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-vf",
                                      reference_filter(matrix, range), "-f", "rawvideo", "-"});
    return std::vector<uint8_t>(r.output.begin(), r.output.end());
}

// The first picture of the file through the reader; null when none came.
inline std::shared_ptr<md::frame_t> first_picture(md::file_reader_t& reader)
{
    for (int guard = 0; guard < 1000; ++guard) {
        auto p = reader.next_video_packet(true);
        if (!p->has_data) return nullptr;
        for (;;) {
            const auto r = reader.decode_packet(p);
            if (r.status == md::decode_status_e::picture) return r.frame;
            if (r.status == md::decode_status_e::send_again) continue;
            if (r.status != md::decode_status_e::need_more) return nullptr;
            break;
        }
    }
    return nullptr;
}

// Points in the middle of the seven upper bars of smptebars, away from
// their edges.
inline std::vector<std::pair<int, int>> bar_points(int width, int height)
{
    std::vector<std::pair<int, int>> points;
    for (int i = 0; i < 7; ++i) points.emplace_back(int((i + 0.5) * width / 7.0), height / 4);
    return points;
}

}  // namespace media_test
