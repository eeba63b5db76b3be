// Video files for the converter and view tests, made by the `ffmpeg`
// program: colour bars tagged with a colour matrix and range, the first
// picture of a file through the reader, and ffmpeg's own RGB conversion of
// it as the reference.
#pragma once

#include "media/media_file_reader.h"
#include "media_test_files.h"
#include "support/run_program.h"

#include <cstdint>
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
    };
}

inline std::string make_colour_file(const colour_case_t& c)
{
    return make_file(c.name, lavfi("smptebars=size=" + std::to_string(bars_width) + "x" + std::to_string(bars_height) +
                                   ":rate=25:duration=0.2") +
                                 c.encode);
}

// ffmpeg's RGB24 of the first picture, converted with the given matrix and range.
inline std::vector<uint8_t> reference_rgb(const std::string& path, const std::string& matrix, const std::string& range)
{
    const auto r = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-vf",
                                      "scale=in_color_matrix=" + matrix + ":in_range=" + range +
                                          ":out_range=pc:flags=accurate_rnd+full_chroma_int,format=rgb24",
                                      "-f", "rawvideo", "-"});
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
