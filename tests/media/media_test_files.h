// Media files for the media tests, made by the `ffmpeg` program into a
// folder that lives as long as the test program, and small measures of what
// a reader delivers.
#pragma once

#include "support/run_program.h"
#include "support/temp_dir.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace media_test {

// The folder every suite's files go to, removed at exit.
inline test::temp_dir_t& files_dir()
{
    static test::temp_dir_t dir;
    return dir;
}

// Runs ffmpeg quietly with `args` before the output file; true when it
// made the file.
inline bool ffmpeg(const std::vector<std::string>& args, const std::string& path)
{
    std::vector<std::string> all{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path);
    return test::run_program(all).status == 0;
}

// A lavfi source of `channels` channels of a sine of `frequency` Hz at half
// scale, `seconds` long.
inline std::string tone_source(double frequency, int rate, int channels, double seconds)
{
    std::string expr;
    for (int c = 0; c < channels; ++c) {
        if (c > 0) expr += "|";
        expr += "0.5*sin(2*PI*" + std::to_string(frequency) + "*t)";
    }
    return "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

// 440 Hz for the first two seconds, 880 Hz for the next two.
inline std::string steps_source(int rate)
{
    return "aevalsrc=0.5*sin(2*PI*if(lt(t\\,2)\\,440\\,880)*t):s=" + std::to_string(rate) + ":d=4";
}

// The files made so far by this program.
inline std::vector<std::string>& made_files()
{
    static std::vector<std::string> made;
    return made;
}

inline bool was_made(const std::string& path)
{
    for (const auto& m : made_files())
        if (m == path) return true;
    return false;
}

// Makes `name` in the files folder once per program from a lavfi input
// and the encoding arguments; the path, or empty when ffmpeg failed.
inline std::string make_file(const std::string& name, const std::vector<std::string>& args)
{
    const std::string path = files_dir().file(name);
    if (was_made(path)) return path;
    if (!ffmpeg(args, path)) return std::string();
    made_files().push_back(path);
    return path;
}

inline std::vector<std::string> lavfi(const std::string& source) { return {"-f", "lavfi", "-i", source}; }

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The frequency of a tone from its rising zero crossings.
inline double tone_frequency(const float* samples, size_t count, double rate)
{
    size_t first = 0;
    size_t last = 0;
    int crossings = 0;
    for (size_t i = 1; i < count; ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return double(crossings - 1) * rate / double(last - first);
}

}  // namespace media_test
