// Session recorder: writes what a joined session plays to WAV files.
//
// The receiver's pull path hands every block it pulls to `write_block`; when
// recording is on, the blocks go through a threaded WAV writer (24-bit,
// written to disk on the recorder's own "Audio Recorder Thread") into the
// file the listener names. A change of rate or channel count closes the
// current file, unreported, and continues in a new one. Switching recording
// off finishes the file: a recording shorter than 0.3 s is deleted and
// reported as an empty file, any other is reported as it is.
//
// Threads: `write_block` runs on the receiver's audio thread; `set_recording`
// on a controlling thread. The two share one mutex; the audio thread only
// tries it and drops the block while the controlling thread is closing a
// file. Opening and rolling a file over happen on the audio thread. The
// listener's `recording_file` is called on the audio thread and
// `recording_finished` on whichever thread finishes the file.
//
// Failures: a file that cannot be created, or a writer that cannot be made,
// leaves no file open: blocks are dropped and the next block tries again.
// A block the writer's buffer cannot take is dropped (logged once).
#pragma once

#include <memory>

namespace juce {
class File;
}

// The recorder's listener (the receiver session).
class audio_recorder_helper_t {
public:
    virtual ~audio_recorder_helper_t() = default;
    // The file just closed, or an empty `juce::File` when the recording was
    // discarded as too short.
    virtual void recording_finished(const juce::File& file) = 0;
    // The file for a new recording; an existing file of that name is
    // overwritten.
    virtual juce::File recording_file() = 0;
};

class recording_file_writer_t {
public:
    // Starts the recorder thread; recording is off.
    explicit recording_file_writer_t(audio_recorder_helper_t* listener);
    // Closes an open file (flushed, unreported) and stops the thread.
    ~recording_file_writer_t();
    recording_file_writer_t(const recording_file_writer_t&) = delete;
    recording_file_writer_t& operator=(const recording_file_writer_t&) = delete;

    // Controlling thread. Off closes the current file as finished.
    void set_recording(bool on);

    // Audio thread: one block of `frames` frames of planar float audio.
    void write_block(double sample_rate, int channels, float** data, int frames);

private:
    struct impl_t;
    std::unique_ptr<impl_t> m_impl;
};
