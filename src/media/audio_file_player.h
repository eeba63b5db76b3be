// The audio file player: the audio of one media file, block by block, as
// planar float at the rate of the device it feeds.
//
// Design: a worker thread of the player's own decodes the file ahead into a
// ring of planar float at the output rate (`read_ahead_sec` of it), and the
// audio thread only copies out of that ring. One thread per player rather
// than one shared by all: a slow decode or seek of one file never holds up
// another, and the thread lives only while a file is open, so an idle
// player costs nothing but its ring. When the decoder reaches the end of
// the file it goes on from the start, so a rewind at the end (repeat) finds
// the start already decoded.
//
// Threads:
// - `open_file`, `seek_sec` and `unload` belong to one controlling thread
//   (the GUI thread). They stop the read-ahead, open, seek or close the
//   file, decode a full ring before they return and start the read-ahead
//   again; the audio thread meanwhile reads nothing (it gets silence), so it
//   never hears the old file or the old position. They may run while the
//   audio thread reads; they wait at most for one `read_samples` to finish.
// - `read_samples` and `request_seek_sec` belong to the audio thread (one
//   thread for both). They never block, never allocate and never touch
//   FFmpeg.
// - `wait_until_idle` and `file_path`: the controlling thread. The other
//   queries: any thread.
// Failures: a file that cannot be opened or has no audio leaves `is_loaded`
// false (the reader logged why). A short read means the end of the file, a
// decode problem, a seek not done yet, or a read-ahead that fell behind (an
// underrun: counted, and the first of each file logged by the worker); the
// caller supplies silence for the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace md {

class audio_file_player_t {
public:
    // Seconds of audio decoded ahead of the audio thread.
    static constexpr double read_ahead_sec = 2.0;

    audio_file_player_t();
    virtual ~audio_file_player_t();
    audio_file_player_t(const audio_file_player_t&) = delete;
    audio_file_player_t& operator=(const audio_file_player_t&) = delete;

    // Closes the file: position 0, nothing loaded.
    virtual void unload();
    // Opens `path` in place of the current file, resampled to `output_rate`
    // (0 keeps the file's rate). With an audio stream the position starts
    // at 0; success shows in `is_loaded`.
    virtual void open_file(const std::string& path, int32_t output_rate);
    // Seeks to the key frame up to one second before `seconds` and takes
    // the position from there; nothing when no file with audio is open.
    virtual void seek_sec(double seconds);
    // Audio thread: the same seek, done by the read-ahead. A seek to 0 once
    // the read-ahead went past the end of the file jumps to the start it
    // decoded there, at once; any other seek reads silence until the
    // read-ahead has it (the position shows `seconds` meanwhile). Clears
    // `is_at_end`. Nothing while no file is loaded or a controlling
    // operation runs.
    void request_seek_sec(double seconds);

    bool is_unloaded() const;
    // `is_loaded`, `num_channels` and `read_samples` are virtual so that a
    // holder of the file's audio can be given a stand-in.
    virtual bool is_loaded() const;
    std::string file_path() const;
    virtual int32_t num_channels() const;
    double duration_sec() const;
    // Where the next sample the audio thread takes lies; 0 once the end of
    // the file was read.
    double position_sec() const;
    // The audio thread has taken the last sample of the file; cleared by a
    // seek.
    bool is_at_end() const;
    // Reads up to `frames` frames into channels[0 .. min(channel_count,
    // num_channels) - 1] (null pointers skipped) and moves the position;
    // returns the frames read.
    virtual int32_t read_samples(float** channels, int32_t frames, int32_t channel_count);

    // Short reads because the read-ahead had nothing ready (or a seek of the
    // audio thread was not done yet), since the file was opened or sought.
    uint64_t underruns() const;
    // Controlling thread: waits until the read-ahead has done all it can
    // (the ring is full, or the file is decoded) or no file is open; false
    // when `timeout` passed first.
    bool wait_until_idle(std::chrono::milliseconds timeout);

private:
    struct state_t;
    void shut();
    void restart();

    // Made once and kept for the player's life, so the audio thread can
    // always reach it.
    const std::unique_ptr<state_t> state_;
};

}  // namespace md
