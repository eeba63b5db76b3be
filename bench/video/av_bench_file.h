// The A/V benchmarks' shared pieces: how long they run and the 1080p30 test
// file both sides play (made once with the ffmpeg command-line tool, kept in
// the temporary folder under a name that says its length).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace av_bench {

// VELTRANO_BENCH_SECONDS, else 60.
inline int bench_seconds()
{
    const char* s = std::getenv("VELTRANO_BENCH_SECONDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 60;
}

// The path of the test file, made when missing; empty when ffmpeg failed.
inline std::string make_file(int seconds)
{
    const auto dir = std::filesystem::temp_directory_path() / "veltrano-bench-video";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / ("av_1080p30_" + std::to_string(seconds) + "s.mp4")).string();
    if (std::filesystem::exists(path)) return path;
    const std::string d = std::to_string(seconds);
    // The frame number burnt in; a 10 ms 1 kHz click at each whole second.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=1920x1080:rate=30:duration=" + d +
        ",drawtext=text='%{n}':fontsize=120:fontcolor=white:x=40:y=40\" -f lavfi -i "
        "\"aevalsrc='if(lt(mod(t\\,1)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=" + d +
        "\" -c:v libx264 -preset veryfast -g 30 -bf 0 -pix_fmt yuv420p -c:a aac -shortest " + path;
    if (std::system(cmd.c_str()) != 0) return std::string();
    return path;
}

}  // namespace av_bench
