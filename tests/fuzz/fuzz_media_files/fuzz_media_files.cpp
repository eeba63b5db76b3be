// Media files as the players and the waveform analysis take them: the bytes
// become a file in a temporary folder made once, which the media file
// reader opens, reads audio from, takes video packets from and decodes a
// few of, seeks in and closes; then the waveform store analyses it as it
// does a file dropped on an audio slot.
//
// The first byte picks the reader's output rate and the file's extension
// (some demuxers weigh the name when they probe); the rest is the file.
extern "C" {
#include <libavutil/log.h>
}

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "media/media_file_reader.h"
#include "views/wv_storage.h"

namespace {

std::filesystem::path folder;

// At most this many frames of audio and packets of video per reading pass:
// enough to reach the decoders' set-up and first frames, little enough that
// one input stays well under a second.
constexpr int32_t audio_blocks = 8;
constexpr int32_t audio_block_frames = 1024;
constexpr int32_t video_packets = 12;

void read_audio(md::file_reader_t& reader) {
    const int32_t channels = reader.num_channels();
    if (channels <= 0) return;
    // One more buffer than the file has channels: the reader must leave it alone.
    std::vector<std::vector<float>> buffers(static_cast<size_t>(channels) + 1,
                                            std::vector<float>(audio_block_frames));
    std::vector<float*> pointers;
    for (auto& b : buffers) pointers.push_back(b.data());
    for (int32_t i = 0; i < audio_blocks; ++i) {
        const int32_t n = reader.read_audio(pointers.data(), audio_block_frames, channels + 1);
        if (n < 0 || n > audio_block_frames) {
            std::fprintf(stderr, "fuzz_media_files: read_audio gave %d frames of %d\n", n, audio_block_frames);
            std::abort();
        }
        (void)reader.audio_position();
        if (n < audio_block_frames) break;
    }
}

void decode_video(md::file_reader_t& reader) {
    for (int32_t i = 0; i < video_packets; ++i) {
        auto packet = reader.next_video_packet(false);
        if (!packet || !packet->has_data) break;
        // The player sends a refused packet again; a decoder that keeps
        // refusing is given up on after a few tries.
        for (int tries = 0; tries < 4; ++tries) {
            const md::decode_result_t r = reader.decode_packet(packet);
            if (r.status == md::decode_status_e::error || r.status == md::decode_status_e::drained) return;
            if (r.status != md::decode_status_e::send_again) break;
        }
        reader.push_cooked_packet(packet);
        while (reader.pop_cooked_packet()) {
        }
    }
}

void read_facts(const md::file_reader_t& reader) {
    (void)reader.has_error();
    (void)reader.error_text();
    (void)reader.sample_rate();
    (void)reader.audio_time_base();
    (void)reader.audio_duration_sec();
    (void)reader.audio_has_duration();
    (void)reader.video_display_size();
    (void)reader.video_frame_duration();
    (void)reader.video_duration_sec();
    (void)reader.video_has_start_time();
    (void)reader.video_start_time();
    (void)reader.duration_sec();
    (void)reader.start_timecode();
    if (auto vp = reader.video_view_parameters()) (void)vp->display_width;
    (void)reader.video_format_description().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Waits for the end of one analysis.
class analysis_sink_t : public wv_data_event_sink_it {
public:
    void on_data_ready(std::shared_ptr<wv_data_source_it>) override { finish(); }
    void on_data_error(std::shared_ptr<wv_data_source_it>, const std::string&) override { finish(); }
    void wait() {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [&] { return done_; });
    }

private:
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        done_cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

void analyse(const std::string& path) {
    const std::filesystem::path cache = folder / "waveforms";
    {
        wv_storage_options_t options;
        options.cache_folder = cache.string();
        options.now_seconds = [] { return int64_t{1'800'000'000}; };
        wv_storage_t store(options);
        auto sink = std::make_shared<analysis_sink_t>();
        store.subscribe(sink);
        auto data = store.file_analysis(path, 20.0);
        sink->wait();
        std::vector<int8_t> mins(64), maxs(64);
        data->slice(mins.data(), maxs.data(), 1.0, 64);
    }
    // The next input is a new file: no cached waveform of this one may stand in for it.
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    fuzz::log_everything_nowhere();
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz_media_files-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "fuzz_media_files: no temporary folder\n");
        std::abort();
    }
    folder = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int32_t rates[4] = {0, 48000, 44100, 8000};
    static const char* const extensions[8] = {".wav", ".mp4", ".mkv", ".mp3", ".aac", ".ogg", ".flac", ".ts"};
    const int32_t rate = rates[data[0] & 3];
    const std::string path = (folder / (std::string("input") + extensions[(data[0] >> 2) & 7])).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    }

    md::file_reader_t reader;
    if (reader.open(path, rate)) {
        read_facts(reader);
        read_audio(reader);
        decode_video(reader);
        // The players' seeks: back to the start, into the file and past its end.
        for (const double seconds : {0.0, 0.5, 1e6}) {
            if (reader.has_audio() && reader.seek_audio_sec(seconds)) read_audio(reader);
            if (reader.has_video() && reader.seek_video_sec(seconds)) decode_video(reader);
        }
        read_facts(reader);
    }
    reader.reset();

    if ((data[0] & 0x20) != 0) analyse(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return 0;
}
