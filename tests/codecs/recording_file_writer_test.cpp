/*
 * Checks how a recording file writer opens, rolls over, deletes and reports WAV files, using a
 * listener that hands out numbered paths in a temporary folder and records each report. Audio goes
 * in through feed, which writes a frame pattern in 480-frame blocks. Files are then checked with
 * ffprobe for rate, channels, frame count and bit depth, and with a JUCE WAV reader for the
 * samples. The asked counter shows how many paths the writer requested, and finished holds each
 * reported path in order.
 */
#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codecs/recording_file_writer.h"
#include "support/temp_dir.h"
#include "support/captured_log.h"

namespace {

// Names numbered files in a folder and records what it is told.
class recorder_listener_t : public audio_recorder_helper_t {
public:
    explicit recorder_listener_t(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    // Stores the full path as text; a test expects an empty string here when a too-short take is
    // reported.
    void recording_finished(const juce::File& file) override { finished.push_back(file.getFullPathName().toStdString()); }
    // Counts the request first, so the n-th request gets "take n.wav" and path(n) can rebuild the
    // same name without asking.
    juce::File recording_file() override {
        ++asked;
        return juce::File(juce::String::fromUTF8((m_folder / ("take " + std::to_string(asked) + ".wav")).c_str()));
    }
    std::string path(int n) const { return (m_folder / ("take " + std::to_string(n) + ".wav")).string(); }

    std::vector<std::string> finished;
    int asked = 0;

private:
    std::filesystem::path m_folder;
};

// Feeds `frames` frames in blocks of 480; channel c of frame i holds a value
// that a 24-bit file keeps exactly enough to check.
void feed(recording_file_writer_t& rec, double rate, int channels, int frames, int start = 0) {
    std::vector<std::vector<float>> data(size_t(channels), std::vector<float>(480));
    std::vector<float*> ptrs;
    for (auto& d : data) ptrs.push_back(d.data());
    for (int done = 0; done < frames;) {
        const int n = std::min(480, frames - done);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i) data[size_t(c)][size_t(i)] = float(((start + done + i) % 1000) - 500) / 1024.0f + float(c) / 1024.0f;
        rec.write_block(rate, channels, ptrs.data(), n);
        done += n;
    }
}

struct probe_t {
    int rate = 0;
    int channels = 0;
    long long frames = 0;
    int bits = 0;
};

// What ffprobe reads from a file.
probe_t probe(const std::string& path) {
    // All fields stay 0 when ffprobe cannot run or prints no such entry, so the expectations then
    // fail on values instead of crashing.
    probe_t p;
    const std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries "
                            "stream=sample_rate,channels,duration_ts,bits_per_sample -of default=noprint_wrappers=1 '" +
                            path + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return p;
    char line[256];
    // Each output line is tried against all four patterns, and only the pattern whose prefix
    // matches writes its field; the tests compare duration_ts with frame counts.
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "sample_rate=%d", &p.rate);
        std::sscanf(line, "channels=%d", &p.channels);
        std::sscanf(line, "duration_ts=%lld", &p.frames);
        std::sscanf(line, "bits_per_sample=%d", &p.bits);
    }
    pclose(f);
    return p;
}

TEST(recording_file_writer, a_recording_shorter_than_0_3_s_is_deleted_and_reported_empty) {
    test::temp_dir_t dir;
    recorder_listener_t listener(dir.path());
    {
        recording_file_writer_t rec(&listener);
        rec.set_recording(true);
        // 9600 frames at 48 kHz are 0.2 s, under the 0.3 s the test names, yet the file already
        // exists while recording.
        feed(rec, 48000, 2, 9600);  // 0.2 s
        ASSERT_TRUE(std::filesystem::exists(listener.path(1)));
        rec.set_recording(false);
        ASSERT_EQ(listener.finished.size(), 1u);
        EXPECT_EQ(listener.finished[0], "");
        EXPECT_FALSE(std::filesystem::exists(listener.path(1)));
        feed(rec, 48000, 2, 960);  // off: nothing opens
    }
    // The block fed after stopping requested no second path, and the deleted take gave exactly one
    // report.
    EXPECT_EQ(listener.asked, 1);
    EXPECT_EQ(listener.finished.size(), 1u);
}

TEST(recording_file_writer, a_format_change_rolls_over_to_a_new_file) {
    test::temp_dir_t dir;
    recorder_listener_t listener(dir.path());
    {
        recording_file_writer_t rec(&listener);
        feed(rec, 48000, 2, 4800);  // off: dropped
        EXPECT_EQ(listener.asked, 0);
        rec.set_recording(true);
        feed(rec, 48000, 2, 24000);
        feed(rec, 44100, 2, 22050);  // rate change: the first file closes unreported
        EXPECT_TRUE(listener.finished.empty());
        // 15000 frames at 44100 Hz are about 0.34 s, over 0.3 s, so this third file is kept and is
        // the one reported at stop.
        feed(rec, 44100, 1, 15000);  // channel change
        rec.set_recording(false);
    }
    // Each format change asked for a new path, but only the file open at set_recording(false) was
    // reported.
    ASSERT_EQ(listener.asked, 3);
    ASSERT_EQ(listener.finished.size(), 1u);
    EXPECT_EQ(listener.finished[0], listener.path(3));

    struct expect_t {
        int rate, channels;
        long long frames;
    };
    const expect_t expected[] = {{48000, 2, 24000}, {44100, 2, 22050}, {44100, 1, 15000}};
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(listener.path(n));
        const probe_t p = probe(listener.path(n));
        EXPECT_EQ(p.rate, expected[n - 1].rate);
        EXPECT_EQ(p.channels, expected[n - 1].channels);
        EXPECT_EQ(p.frames, expected[n - 1].frames);
        EXPECT_EQ(p.bits, 24);
    }

    // The samples are the ones written.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(new juce::FileInputStream(juce::File(juce::String::fromUTF8(listener.path(2).c_str()))), true));
    ASSERT_NE(reader, nullptr);
    juce::AudioBuffer<float> buffer(2, 22050);
    ASSERT_TRUE(reader->read(&buffer, 0, 22050, 0, true, true));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 22050; i += 997)
            EXPECT_NEAR(buffer.getSample(c, i), float((i % 1000) - 500) / 1024.0f + float(c) / 1024.0f, 1e-6f) << i;
}

TEST(recording_file_writer, an_existing_file_is_overwritten_not_appended_to) {
    test::temp_dir_t dir;
    recorder_listener_t listener(dir.path());
    // 100000 bytes of filler sit at the take 1 path before recording starts.
    test::write_file(listener.path(1), std::string(100000, 'x'));
    {
        recording_file_writer_t rec(&listener);
        rec.set_recording(true);
        feed(rec, 48000, 2, 19200);  // 0.4 s
        rec.set_recording(false);
    }
    ASSERT_EQ(listener.finished.size(), 1u);
    const probe_t p = probe(listener.path(1));
    EXPECT_EQ(p.frames, 19200);
    // 19200 stereo frames at 3 bytes each are 115200 data bytes, so the limit is 115456, well
    // below the 215200 an append to the old bytes would give.
    EXPECT_LT(std::filesystem::file_size(listener.path(1)), 19200u * 2u * 3u + 256u);  // a header, no old bytes
}

TEST(recording_file_writer, a_file_that_cannot_be_created_drops_blocks_and_retries) {
    test::temp_dir_t dir;
    // This folder does not exist, so every requested path fails to open.
    recorder_listener_t listener(dir.path() / "missing folder");
    {
        recording_file_writer_t rec(&listener);
        rec.set_recording(true);
        // 960 frames are two 480-frame blocks; each failed open drops its block, and the next
        // block asks for a path again.
        feed(rec, 48000, 2, 960);  // two blocks, two attempts
        EXPECT_EQ(listener.asked, 2);
        rec.set_recording(false);  // nothing open: nothing to report
    }
    EXPECT_TRUE(listener.finished.empty());
    // The writer did not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing folder"));
}

}  // namespace
