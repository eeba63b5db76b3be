/*
 * Keeps all recorder state in impl_t behind one mutex. write_block, on the audio thread, opens a
 * WAV file on the first block after recording is switched on, or when a block's rate or channel
 * count changes. It then hands blocks to a JUCE ThreadedWriter, which writes them out on the
 * impl's TimeSliceThread. close(true) finishes a recording with a length check and the listener's
 * report; close(false), used on rollover and in the destructor, only flushes. write_block only
 * tries the mutex, so a block that arrives while set_recording holds it is dropped rather than
 * waited for.
 */
#include "codecs/recording_file_writer.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>

#include "foundation/log_once.h"
#include "foundation/logger.h"

namespace {

constexpr int stream_buffer_bytes = 32768;
// Capacity of the threaded writer's FIFO. When a block does not fit, write returns false and
// write_block drops the block.
constexpr int writer_buffer_samples = 32768;
constexpr int bits_per_sample = 24;
// At 48 kHz, a finished file under 14400 frames is deleted.
constexpr double shortest_recording_s = 0.3;

}  // namespace

struct recording_file_writer_t::impl_t {
    explicit impl_t(audio_recorder_helper_t* l) : listener(l), thread("Audio Recorder Thread") {
        thread.startThread();
    }

    // Mutex held. Opens the listener's next file for the current format.
    void open() {
        juce::File file = listener->recording_file();
        current_file = file;
        frames_written = 0;
        // With no usable format, no file is created and file_open stays false, so the next block
        // while recording tries again.
        if (sample_rate <= 0.0 || num_channels <= 0) return;
        auto stream = std::make_unique<juce::FileOutputStream>(file, stream_buffer_bytes);
        // An existing file would otherwise be appended to, behind its old
        // header.
        if (!stream->openedOk() || !stream->setPosition(0) || stream->truncate().failed()) return;
        juce::WavAudioFormat wav;
        juce::AudioFormatWriter* writer =
            wav.createWriterFor(stream.get(), sample_rate, unsigned(num_channels), bits_per_sample, {}, 0);
        if (writer == nullptr) return;  // the stream is still ours and goes with `stream`
        stream.release();               // now the writer's
        // The ThreadedWriter owns the writer, which owns the stream.
        threaded = std::make_unique<juce::AudioFormatWriter::ThreadedWriter>(writer, thread, writer_buffer_samples);
        file_open = true;
    }

    // Mutex held. Deleting the threaded writer flushes and closes the file.
    void close(bool finishing) {
        file_open = false;
        threaded.reset();
        if (!finishing) return;
        juce::File finished = current_file;
        // frames_written counts only the frames the writer accepted. For example, 12000 frames at
        // 48000 Hz is 0.25 s, so the file is deleted and the listener gets an empty juce::File.
        if (sample_rate <= 0.0 || double(frames_written) / sample_rate < shortest_recording_s) {
            finished.deleteFile();
            finished = juce::File();
        }
        listener->recording_finished(finished);
    }

    audio_recorder_helper_t* listener;
    juce::TimeSliceThread thread;
    double sample_rate = 0.0;
    int32_t num_channels = 0;
    juce::File current_file;
    int64_t frames_written = 0;  // 32 bits would wrap after 12 hours at 48 kHz
    std::atomic<bool> recording{false};
    bool file_open = false;
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> threaded;
    std::mutex mutex;
};

recording_file_writer_t::recording_file_writer_t(audio_recorder_helper_t* listener)
    : m_impl(std::make_unique<impl_t>(listener)) {}

recording_file_writer_t::~recording_file_writer_t() {
    {
        std::lock_guard lock(m_impl->mutex);
        // The writer goes before the thread it writes on is stopped.
        if (m_impl->file_open) m_impl->close(false);
    }
    m_impl->thread.stopThread(5000);
}

void recording_file_writer_t::set_recording(bool on) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->recording = on;
    if (!on && m_impl->file_open) m_impl->close(true);
}

void recording_file_writer_t::write_block(double sample_rate, int channels, float** data, int frames) {
    impl_t& m = *m_impl;
    // The audio thread never blocks here.
    std::unique_lock lock(m.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (m.recording) {
        // Rates are compared exactly, so any change of rate starts a new file.
        if (!m.file_open || sample_rate != m.sample_rate || channels != m.num_channels) {
            m.sample_rate = sample_rate;
            m.num_channels = channels;
            // On rollover the old file is flushed and kept, but it is neither length-checked nor
            // reported; open resets frames_written for the new file.
            if (m.file_open) m.close(false);
            m.open();
        }
        if (!m.file_open || frames <= 0) return;
        if (m.threaded->write(data, frames)) {
            m.frames_written += frames;
        } else {
            static lgr_once_t logged;
            if (logged.first()) {
                lgr_error(lgr_area_audio, "recording_file_writer_t::write_block - the writer's buffer is full, blocks are dropped");
            }
        }
    } else if (m.file_open) {
        m.close(true);
    }
}
