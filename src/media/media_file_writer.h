// The audio file writer: one audio file written with FFmpeg from planar
// float blocks that an audio thread hands over. The container follows from
// the file name, the codec is the caller's choice (the recorder uses 32-bit
// float PCM in WAV).
//
// The audio thread never touches the disk: `write_audio_samples` copies
// each block into a FIFO allocated when the file is opened, and the writer's
// own thread ("md file writer") encodes and writes what the FIFO holds. When
// the FIFO is full the frames that do not fit are lost: they are counted,
// and `close` logs and returns the count, so a recording that could not be
// written in full is never silently short.
//
// Threads:
// - `open_audio_file` and `close` on a controlling thread (the GUI thread),
//   one at a time; they create, join and release the writer thread and do
//   the file's opening and closing I/O.
// - `write_audio_samples`, `num_channels` and `lost_frames` on any thread,
//   the audio thread included: they never wait, never allocate and never
//   log. While `open_audio_file` or `close` is running, a block is skipped
//   (it belongs to neither file).
// Failures: every FFmpeg failure is logged with its code and text. Only
// `open_audio_file` reports one to the caller, by returning false and
// leaving no file open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

namespace md {

// AV_CODEC_ID_PCM_F32LE: 32-bit float little-endian PCM.
inline constexpr int32_t codec_id_pcm_f32le = 0x10015;

struct media_file_writer_options_t {
    // Capacity of the FIFO in frames; 0 chooses 4 s of audio, at most 64 MB.
    int64_t fifo_frames = 0;
    // Called on the writer thread before it takes each chunk from the FIFO.
    // Tests stall the writer with it; the program leaves it empty.
    std::function<void()> before_write;
};

class media_file_writer_t {
public:
    media_file_writer_t();
    explicit media_file_writer_t(media_file_writer_options_t options);
    // Closes the open file, as `close` does.
    ~media_file_writer_t();
    media_file_writer_t(const media_file_writer_t&) = delete;
    media_file_writer_t& operator=(const media_file_writer_t&) = delete;

    // Controlling thread. Closes the current file (as `close`), then creates
    // `path` (UTF-8) with `channels` channels (1..1024) of the codec
    // `codec_id` (an AVCodecID) at `sample_rate` (truncated to whole Hz,
    // at least 1), writes its header and starts the writer thread. True when
    // the file is open; false, logged, with no file open otherwise.
    bool open_audio_file(const std::string& path, int32_t codec_id, int32_t channels, double sample_rate);

    // Audio thread. Queues `frames` frames: channels[c][f] for c below
    // `num_channels`; a null channel pointer is written as silence. Frames
    // the FIFO cannot take are counted as lost. Does nothing without a file.
    void write_audio_samples(const float* const* channels, int32_t frames) noexcept;

    // Channel count of the open file; 0 without one.
    int32_t num_channels() const noexcept;
    // Frames lost so far in the open file; 0 without one.
    int64_t lost_frames() const noexcept;

    // Controlling thread. Lets the writer thread write everything queued,
    // finishes the file (the trailer only when something was written) and
    // closes it; a float WAV that stayed RIFF then gets the format chunk
    // readers expect of an extensible float header (the 40 bytes and a
    // size word; the data does not move). Returns the frames lost in that
    // file (logged when not 0);
    // 0 and nothing else when no file is open.
    int64_t close();

private:
    struct impl_t;

    media_file_writer_options_t options_;
    // Exclusive while a file is opened or closed; the audio thread only tries it shared.
    mutable std::shared_mutex lock_;
    std::unique_ptr<impl_t> impl_;
    std::atomic<int32_t> channels_{0};
};

}  // namespace md
