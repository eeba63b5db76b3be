// Makes the seed corpus of fuzz_rx_video: a tiny clip of every codec
// streams carry (md::is_streamable_video_codec), made by the ffmpeg program,
// read as the transmitter reads a file (md::file_reader_t), and written as
// the target's input: the video format message, then every packet with its
// trailer (the H.264 clip also with side data in its format); one MPEG-TS
// stream sent as container chunks, and the same joined after its first
// tables, behind an empty chunk; one input that seeks, turns the view off
// and on and changes codec midway; and one whose first format is refused,
// its packets sent all the same, before a format that decodes.
//
//   build/test/tests/fuzz/fuzz_rx_video/fuzz_rx_video_seeds tests/fuzz/corpus/fuzz_rx_video
//
// Exits 1 when a clip cannot be made or read.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_file_reader.h"
#include "media/video_player.h"
#include "service/midi_json.h"
#include "support/run_program.h"

namespace {

struct clip_t {
    const char* name;  // the seed's file name; the clip's is name.extension
    const char* extension;
    std::vector<std::string> encode;
};

// 64 x 48, five pictures: a key frame and the frames after it.
const std::vector<clip_t>& clips()
{
    static const std::vector<clip_t> all = {
        {"h264", "mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast"}},
        {"hevc", "mp4", {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-x265-params", "log-level=none"}},
        {"vp8", "webm", {"-c:v", "libvpx", "-b:v", "100k"}},
        {"vp9", "webm", {"-c:v", "libvpx-vp9", "-b:v", "100k", "-deadline", "realtime"}},
        {"av1", "mkv", {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "100k"}},
        {"mpeg4", "mp4", {"-c:v", "mpeg4", "-q:v", "10"}},
        {"mpeg1video", "mpg", {"-c:v", "mpeg1video", "-q:v", "10", "-f", "mpeg"}},
        {"mpeg2video", "mpg", {"-c:v", "mpeg2video", "-q:v", "10", "-f", "mpeg"}},
        {"mjpeg", "mkv", {"-c:v", "mjpeg", "-q:v", "20", "-pix_fmt", "yuvj420p"}},
    };
    return all;
}

bool make_clip(const std::string& path, const std::vector<std::string>& encode)
{
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=64x48:rate=25:duration=0.2", "-g", "5"};
    args.insert(args.end(), encode.begin(), encode.end());
    args.push_back(path);
    return test::run_program(args).status == 0 && std::filesystem::exists(path);
}

void put_frame(std::vector<uint8_t>& seed, unsigned op, std::vector<uint8_t> bytes)
{
    if (bytes.size() > 0xffff) bytes.resize(0xffff);
    seed.push_back(uint8_t(op));
    seed.push_back(uint8_t(bytes.size() & 0xff));
    seed.push_back(uint8_t(bytes.size() >> 8));
    seed.insert(seed.end(), bytes.begin(), bytes.end());
}

void put_message(std::vector<uint8_t>& seed, nlohmann::json message, const char* type)
{
    message["message_type"] = type;
    const std::string text = message.dump();
    put_frame(seed, 0, std::vector<uint8_t>(text.begin(), text.end()));
}

void put_packet(std::vector<uint8_t>& seed, std::vector<uint8_t> bytes, bool key)
{
    video_tag_append(bytes, key);
    put_frame(seed, 1, std::move(bytes));
}

// The format message and the packets of the clip at `path`, as the
// transmitter sends them, with the keys of `extra` added to the format;
// empty when the file cannot be read.
std::vector<uint8_t> sent_clip(const std::string& path, const nlohmann::json& extra = nlohmann::json::object())
{
    md::file_reader_t reader;
    if (!reader.open(path, 0) || !reader.has_video()) return {};
    std::vector<uint8_t> seed;
    nlohmann::json format = reader.video_format_description();
    format.update(extra);
    put_message(seed, format, "s2b_video_format");
    for (int guard = 0; guard < 64; ++guard) {
        const auto p = reader.next_video_packet(true);
        if (!p || !p->has_data) break;
        reader.push_cooked_packet(p);
        while (const auto c = reader.pop_cooked_packet()) put_packet(seed, c->bytes, c->key_frame);
    }
    return seed;
}

bool write_seed(const std::filesystem::path& folder, const std::string& name, const std::vector<uint8_t>& seed)
{
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_rx_video_seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz_rx_video_seeds-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "fuzz_rx_video_seeds: no temporary folder\n");
        return 1;
    }
    const std::filesystem::path work = tmpl;
    std::filesystem::create_directories(out);
    int status = 0;
    std::vector<uint8_t> h264, vp8;
    for (const clip_t& c : clips()) {
        const std::string path = (work / (std::string(c.name) + "." + c.extension)).string();
        const std::vector<uint8_t> seed = make_clip(path, c.encode) ? sent_clip(path) : std::vector<uint8_t>{};
        if (seed.empty() || !write_seed(out, std::string("seed-") + c.name, seed)) {
            std::fprintf(stderr, "fuzz_rx_video_seeds: no seed of %s\n", c.name);
            status = 1;
            continue;
        }
        if (std::string(c.name) == "h264") {
            h264 = seed;
            // Side data of two kinds streams carry, whose two-digit types a
            // mutation turns into others of the same length: the display
            // matrix (5, an identity one) and CPB properties (10).
            const nlohmann::json side_data = {
                {"coded_side_data",
                 {{{"data", "AAABAAAAAAAAAAAAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAABA"}, {"type", 5}},
                  {{"data", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, {"type", 10}}}}};
            if (!write_seed(out, "seed-h264-side-data", sent_clip(path, side_data))) status = 1;
        }
        if (std::string(c.name) == "vp8") vp8 = seed;
    }
    // H.264 in MPEG-TS, sent as a container in chunks.
    const std::string ts = (work / "h264.ts").string();
    if (make_clip(ts, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-f", "mpegts"})) {
        std::ifstream in(ts, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // From `from` in chunks of ten transport packets; `empty_first`: an
        // empty chunk before them.
        const auto chunked = [&](size_t from, bool empty_first) {
            std::vector<uint8_t> seed;
            put_message(seed, nlohmann::json{{"container", "mpegts"}}, "s2b_video_format");
            if (empty_first) put_packet(seed, {}, false);
            for (size_t i = from; i < bytes.size(); i += 1880)
                put_packet(seed, std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(i),
                                                      bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), i + 1880))),
                           i == from);
            return seed;
        };
        if (!write_seed(out, "seed-mpegts", chunked(0, false))) status = 1;
        // The muxer writes its tables in the first three packets.
        if (!write_seed(out, "seed-mpegts-joined", chunked(3 * 188, true))) status = 1;
    } else {
        std::fprintf(stderr, "fuzz_rx_video_seeds: no MPEG-TS clip\n");
        status = 1;
    }
    // H.264, a seek notice, the view off and on, paused and played, then VP8.
    if (!h264.empty() && !vp8.empty()) {
        std::vector<uint8_t> seed = h264;
        put_message(seed, nlohmann::json::object(), "s2b_video_was_sought");
        for (const uint8_t b : {uint8_t(2), uint8_t(1), uint8_t(2), uint8_t(2), uint8_t(2), uint8_t(4)}) seed.push_back(b);
        seed.insert(seed.end(), vp8.begin(), vp8.end());
        if (!write_seed(out, "seed-mixed", seed)) status = 1;
    }
    // A refused format (a codec listeners do not decode, with the H.264
    // clip's other keys) and the clip's packets, then the clip as sent.
    if (!h264.empty()) {
        std::vector<uint8_t> seed;
        nlohmann::json refused{{"codec_name", "png"}, {"codec_tag", 0}, {"bitrate", 0}, {"profile", -99}, {"level", -99}};
        put_message(seed, refused, "s2b_video_format");
        // The clip's packets follow its format message, the first frame.
        const size_t packets_at = 3 + size_t(h264[1]) + (size_t(h264[2]) << 8);
        seed.insert(seed.end(), h264.begin() + std::ptrdiff_t(packets_at), h264.end());
        seed.insert(seed.end(), h264.begin(), h264.end());
        if (!write_seed(out, "seed-refused-format", seed)) status = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return status;
}
