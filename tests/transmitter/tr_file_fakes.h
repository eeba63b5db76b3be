// What the file slot tests share: small float WAV files written on the spot
// and a video file player that plays constants.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/video_player.h"
#include "video/video_player.h"

namespace tr_test {

// The constant of channel c in the files written by `write_wav` without a
// sample function: 0.1 * (c + 1).
inline float channel_value(int32_t c) { return 0.1f * static_cast<float>(c + 1); }

// A 32-bit float WAV file of `seconds` at `rate`; sample `i` of channel `c`
// is value(c, i), by default the channel's constant.
inline void write_wav(const std::string& path, int32_t channels, double seconds,
                      const std::function<float(int32_t, uint32_t)>& value = {}, uint32_t rate = 48000) {
    const auto u32 = [](std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [](std::ofstream& out, uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t data = frames * static_cast<uint32_t>(channels) * 4;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    u32(out, 36 + data);
    out.write("WAVEfmt ", 8);
    u32(out, 16);
    u16(out, 3);  // IEEE float
    u16(out, static_cast<uint16_t>(channels));
    u32(out, rate);
    u32(out, rate * static_cast<uint32_t>(channels) * 4);
    u16(out, static_cast<uint16_t>(channels * 4));
    u16(out, 32);
    out.write("data", 4);
    u32(out, data);
    std::vector<float> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    for (uint32_t f = 0; f < frames; ++f)
        for (int32_t c = 0; c < channels; ++c)
            samples[static_cast<size_t>(f) * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                value ? value(c, f) : channel_value(c);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

// The audio of a fake video file: two channels of constants (0.7, 0.8)
// for `frames_left` frames.
class fake_video_file_t : public md::video_file_player_t {
public:
    bool is_loaded() const override { return loaded; }
    int32_t num_channels() const override { return loaded ? 2 : 0; }
    int32_t read_samples(float** channels, int32_t frames, int32_t count) override {
        const int32_t n = std::min(frames, frames_left);
        for (int32_t c = 0; c < std::min(count, 2); ++c)
            for (int32_t f = 0; f < n; ++f) channels[c][f] = 0.7f + 0.1f * static_cast<float>(c);
        frames_left -= n;
        ++reads;
        return n;
    }
    bool loaded = false;
    int32_t frames_left = 0;
    int reads = 0;
};

// A video file player whose files open when their name holds "good".
class fake_video_player_t : public video_player_t {
public:
    fake_video_player_t() : video_player_t(std::make_unique<fake_video_file_t>()), file(static_cast<fake_video_file_t&>(file_player())) {}
    bool open_file(const std::string& path, int32_t output_rate) override {
        opened = path;
        opened_rate = output_rate;
        file.loaded = path.find("good") != std::string::npos;
        return file.loaded;
    }
    void close_file() override {
        file.loaded = false;
        playing = false;
    }
    bool is_loaded() const override { return file.loaded; }
    bool is_playing() const override { return playing; }
    void rewind() override { ++rewinds; }
    void seek_fraction(double f) override { fractions.push_back(f); }
    nlohmann::json video_description() const override { return {{"codec", "h264"}, {"width", 640}}; }
    md::video_packet_sink_it* sink() const { return video_packet_sink(); }

    fake_video_file_t& file;
    std::string opened;
    int32_t opened_rate = 0;
    bool playing = false;
    int rewinds = 0;
    std::vector<double> fractions;
};

}  // namespace tr_test
