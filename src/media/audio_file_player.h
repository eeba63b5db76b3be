// The audio file player: the audio of one media file, block by block, as
// planar float at the rate of the device it feeds, with its position as a
// tick count of the audio stream's time base.
//
// Threads: no lock of its own. `read_samples` relies on the reader's mutex
// for the read itself; it and every other operation must be serialised by
// the owner (the mixer and the transmitter hold their own lock around them;
// the audio thread only tries that lock). `open_file`, `unload` and
// `seek_sec` open, close and seek the file: they belong on a controlling
// thread, never on the audio thread.
// Failures: a file that cannot be opened or has no audio leaves `is_loaded`
// false (the reader logged why); a short read means the end of the file or
// a decode problem, and the caller supplies silence for the rest.
#pragma once

#include "media/media_common.h"
#include "media/media_file_reader.h"

#include <cstdint>
#include <string>

namespace md {

class audio_file_player_t {
public:
    audio_file_player_t() = default;
    virtual ~audio_file_player_t() = default;
    audio_file_player_t(const audio_file_player_t&) = delete;
    audio_file_player_t& operator=(const audio_file_player_t&) = delete;

    // Closes the file: position 0, time base {0, 1}.
    virtual void unload();
    // Opens `path` in place of the current file, resampled to `output_rate`
    // (0 keeps the file's rate). With an audio stream the position starts
    // at 0 in that stream's time base; success shows in `is_loaded`.
    virtual void open_file(const std::string& path, int32_t output_rate);
    // Seeks to the key frame up to one second before `seconds` and takes
    // the position from there; nothing when no file was opened.
    virtual void seek_sec(double seconds);

    bool is_unloaded() const;
    bool is_loaded() const;
    std::string file_path() const;
    int32_t num_channels() const;
    double duration_sec() const;
    double position_sec() const;
    // Reading reached the end of the file; cleared by a seek.
    bool is_at_end() const;
    // Reads up to `frames` frames into channels[0 .. min(channel_count,
    // num_channels) - 1] and moves the position; returns the frames read.
    int32_t read_samples(float** channels, int32_t frames, int32_t channel_count);

protected:
    file_reader_t reader_;
    time_base_t time_base_{0, 1};
    int64_t position_ = 0;
};

}  // namespace md
