// The audio file writer: what it writes is read back by ffprobe and ffmpeg;
// a stalled writer thread loses frames and says how many.
#include "media/media_file_writer.h"
#include "media_test_files.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace media_test;

namespace {

// Sample f of channel c of the known signal: a different tone per channel.
float known_sample(int c, int64_t f, int rate)
{
    // Channel c is a 0.25-amplitude tone at 200 + 100·c Hz, so channel 3 plays 500 Hz; it is
    // computed from the absolute frame index, so the same frame always gives the same value,
    // across blocks and across files.
    return float(0.25 * std::sin(2.0 * M_PI * (200.0 + 100.0 * c) * double(f) / rate));
}

// Writes `blocks` blocks of `frames` frames of the known signal.
void write_known(md::media_file_writer_t& writer, int channels, int rate, int blocks, int frames, int64_t start = 0)
{
    // There is one float buffer per channel, written planar. pointers is taken once, and it stays
    // valid because planes is never resized after that.
    auto planes = std::vector<std::vector<float>>(size_t(channels), std::vector<float>(size_t(frames)));
    std::vector<const float*> pointers;
    for (auto& p : planes) pointers.push_back(p.data());
    for (int b = 0; b < blocks; ++b) {
        // Frame f of block b is sample start + b·frames + f; with start 0 and 512-frame blocks,
        // block 2 frame 3 is sample 1027.
        for (int c = 0; c < channels; ++c)
            for (int f = 0; f < frames; ++f)
                planes[size_t(c)][size_t(f)] = known_sample(c, start + int64_t(b) * frames + f, rate);
        writer.write_audio_samples(pointers.data(), frames);
    }
}

std::string probe(const std::string& path, const std::string& entries)
{
    // With nokey output each requested value is printed on its own line, in the order ffprobe
    // keeps its stream fields; that is why the expectations list sample_rate before channels.
    return test::run_program({"ffprobe", "-v", "error", "-show_entries", entries, "-of",
                              "default=noprint_wrappers=1:nokey=1", path})
        .output;
}

// The file decoded by ffmpeg as interleaved 32-bit float.
std::vector<float> decode_with_ffmpeg(const std::string& path)
{
    const std::string raw = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-"}).output;
    // A trailing part of a float is dropped by the division. For empty output the copy is skipped,
    // so the result is an empty vector.
    std::vector<float> samples(raw.size() / 4);
    if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 4);
    return samples;
}

}  // namespace

TEST(media_writer, tones_on_n_channels_are_read_back_sample_for_sample)
{
    for (int channels : {1, 2, 5, 24}) {
        SCOPED_TRACE(channels);
        const int rate = 48000;
        const std::string path = files_dir().file("take" + std::to_string(channels) + ".wav");
        md::media_file_writer_t writer;
        ASSERT_TRUE(writer.open_audio_file(path, md::codec_id_pcm_f32le, channels, rate));
        EXPECT_EQ(writer.num_channels(), channels);
        // 40 blocks of 512 frames make 20480 frames per file.
        write_known(writer, channels, rate, 40, 512);
        // close returns the number of lost frames, so 0 means every block reached the file; it
        // also clears the channel count.
        EXPECT_EQ(writer.close(), 0);
        EXPECT_EQ(writer.num_channels(), 0);

        EXPECT_EQ(probe(path, "stream=codec_name,channels,sample_rate"),
                  "pcm_f32le\n48000\n" + std::to_string(channels) + "\n");
        const std::vector<float> samples = decode_with_ffmpeg(path);
        ASSERT_EQ(samples.size(), size_t(40 * 512 * channels));
        // Every 97th frame falls at a different place within the 512-frame blocks. Exact equality
        // holds because the 32-bit floats are written and decoded unchanged.
        for (int64_t f = 0; f < 40 * 512; f += 97)
            for (int c = 0; c < channels; ++c)
                ASSERT_EQ(samples[size_t(f * channels + c)], known_sample(c, f, rate)) << "frame " << f << " channel " << c;
    }
}

TEST(media_writer, float_files_carry_the_extensible_header_that_wav_readers_take_without_a_warning)
{
    for (int channels : {1, 2, 4, 24}) {
        SCOPED_TRACE(channels);
        const std::string path = files_dir().file("header" + std::to_string(channels) + ".wav");
        md::media_file_writer_t writer;
        ASSERT_TRUE(writer.open_audio_file(path, md::codec_id_pcm_f32le, channels, 48000));
        write_known(writer, channels, 48000, 4, 512);
        EXPECT_EQ(writer.close(), 0);

        // The format chunk: WAVE_FORMAT_EXTENSIBLE, 32-bit float samples,
        // then the size word of a float header; the data follows as before.
        std::ifstream in(path, std::ios::binary);
        // 200 bytes are enough to reach the headers of both the format and the data chunk.
        std::vector<uint8_t> h(200);
        in.read(reinterpret_cast<char*>(h.data()), std::streamsize(h.size()));
        ASSERT_EQ(in.gcount(), std::streamsize(h.size()));
        auto le16 = [&](size_t at) { return unsigned(h[at]) | unsigned(h[at + 1]) << 8; };
        auto le32 = [&](size_t at) { return uint32_t(le16(at)) | uint32_t(le16(at + 2)) << 16; };
        // The walk starts after the 12-byte RIFF header. Each chunk is a 4-byte id, a 4-byte size
        // and a body padded to even length, so a format chunk of size 42 moves the walk on by 50
        // bytes.
        size_t at = 12, fmt = 0, data = 0;
        while (at + 8 <= h.size() && (fmt == 0 || data == 0)) {
            const std::string id(reinterpret_cast<const char*>(&h[at]), 4);
            if (id == "fmt ") fmt = at;
            if (id == "data") data = at;
            at += 8 + ((le32(at + 4) + 1) & ~1u);
        }
        ASSERT_NE(fmt, 0u);
        ASSERT_NE(data, 0u);
        // The body starts at fmt + 8, and its fields are read at fixed offsets. The word at fmt +
        // 48 is the size word that follows the 40 bytes.
        EXPECT_EQ(le32(fmt + 4), 42u) << "the 40 bytes of the extensible header and a size word";
        EXPECT_EQ(le16(fmt + 8), 0xFFFEu);
        EXPECT_EQ(le16(fmt + 10), unsigned(channels));
        EXPECT_EQ(le16(fmt + 22), 32u);
        EXPECT_EQ(le16(fmt + 24), 22u) << "cbSize";
        EXPECT_EQ(le16(fmt + 26), 32u) << "valid bits";
        const uint8_t float_guid[16] = {0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        EXPECT_EQ(std::memcmp(&h[fmt + 32], float_guid, 16), 0) << "KSDATAFORMAT_SUBTYPE_IEEE_FLOAT";
        EXPECT_EQ(le16(fmt + 48), 0u);
        // Four blocks of 512 frames, 4 bytes a sample: with 2 channels that is 16384 bytes.
        EXPECT_EQ(le32(data + 4), uint32_t(4 * 512 * 4 * channels));

        // Readers: sox without a warning, ffmpeg sample for sample.
        const std::string sox = test::run_program({"sh", "-c", "sox --i '" + path + "' 2>&1"}).output;
        EXPECT_NE(sox.find("Channels       : " + std::to_string(channels)), std::string::npos) << sox;
        EXPECT_NE(sox.find("32-bit Floating Point PCM"), std::string::npos) << sox;
        EXPECT_EQ(sox.find("WARN"), std::string::npos) << sox;
        const std::vector<float> samples = decode_with_ffmpeg(path);
        ASSERT_EQ(samples.size(), size_t(4 * 512 * channels));
        // The last sample belongs to the last channel at frame 2047.
        EXPECT_EQ(samples.back(), known_sample(channels - 1, 4 * 512 - 1, 48000));
    }
}

TEST(media_writer, rates_are_written_in_whole_hertz)
{
    const std::string path = files_dir().file("odd_rate.wav");
    md::media_file_writer_t writer;
    // 44100.7 is written as 44100, not 44101, so the fraction is dropped rather than rounded.
    ASSERT_TRUE(writer.open_audio_file(path, md::codec_id_pcm_f32le, 2, 44100.7));
    write_known(writer, 2, 44100, 2, 512);
    writer.close();
    EXPECT_EQ(probe(path, "stream=sample_rate"), "44100\n");
}

TEST(media_writer, unknown_containers_and_bad_shapes_open_nothing)
{
    test::captured_log_t log;
    md::media_file_writer_t writer;
    EXPECT_FALSE(writer.open_audio_file(files_dir().file("take.nosuchcontainer"), md::codec_id_pcm_f32le, 2, 48000));
    // The unknown extension fails when the container is chosen. The missing folder below gets past
    // that step and fails only when the file is opened.
    EXPECT_EQ(log.count("media_file_writer_t:open_audio_file, avformat_alloc_output_context2 failed"), 1u);
    EXPECT_EQ(writer.num_channels(), 0);
    EXPECT_FALSE(writer.open_audio_file(files_dir().file("nofolder/take.wav"), md::codec_id_pcm_f32le, 2, 48000));
    EXPECT_EQ(log.count("media_file_writer_t:open_audio_file, avio_open failed"), 1u);
    // A zero channel count or a zero rate is refused as well, and the writer stays without a file.
    EXPECT_FALSE(writer.open_audio_file(files_dir().file("zero.wav"), md::codec_id_pcm_f32le, 0, 48000));
    EXPECT_FALSE(writer.open_audio_file(files_dir().file("norate.wav"), md::codec_id_pcm_f32le, 2, 0.0));
    EXPECT_EQ(writer.num_channels(), 0);
    // Without a file, blocks and closes do nothing.
    write_known(writer, 2, 48000, 1, 64);
    EXPECT_EQ(writer.close(), 0);
}

TEST(media_writer, opening_the_next_file_finishes_the_previous_one)
{
    const std::string first = files_dir().file("first.wav");
    const std::string second = files_dir().file("second.wav");
    md::media_file_writer_t writer;
    ASSERT_TRUE(writer.open_audio_file(first, md::codec_id_pcm_f32le, 2, 48000));
    write_known(writer, 2, 48000, 4, 256);
    // The second open comes while the first file is still open, and the first file must still hold
    // all 4 × 256 frames of both channels.
    ASSERT_TRUE(writer.open_audio_file(second, md::codec_id_pcm_f32le, 1, 48000));
    write_known(writer, 1, 48000, 2, 256);
    writer.close();
    EXPECT_EQ(decode_with_ffmpeg(first).size(), size_t(4 * 256 * 2));
    EXPECT_EQ(decode_with_ffmpeg(second).size(), size_t(2 * 256));
}

TEST(media_writer, a_stalled_writer_thread_counts_and_reports_the_lost_frames)
{
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    md::media_file_writer_options_t options;
    options.fifo_frames = 1000;
    // This hook blocks the writer thread until released, so the fifo of 1000 frames fills and
    // stays full.
    options.before_write = [&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
    };
    test::captured_log_t log;
    const std::string path = files_dir().file("stalled.wav");
    md::media_file_writer_t writer(options);
    ASSERT_TRUE(writer.open_audio_file(path, md::codec_id_pcm_f32le, 2, 48000));
    // The writer takes nothing while stalled: 1000 frames fit, 1560 do not.
    write_known(writer, 2, 48000, 10, 256);
    EXPECT_EQ(writer.lost_frames(), 1560);
    {
        // released is set under the mutex so that the waiting predicate cannot miss it before the
        // notify.
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    // close lets the released thread drain the fifo, returns the loss and logs it once.
    EXPECT_EQ(writer.close(), 1560);
    EXPECT_EQ(log.count(path + " lost 1560 frames"), 1u);
    const std::vector<float> samples = decode_with_ffmpeg(path);
    ASSERT_EQ(samples.size(), size_t(1000 * 2));
    // Frame 999, channel 1 is the last kept sample, so the kept frames are the first 1000, not the
    // last.
    EXPECT_EQ(samples[2 * 999 + 1], known_sample(1, 999, 48000));
}

TEST(media_writer, blocks_written_while_files_open_and_close_are_kept_or_skipped_whole)
{
    // An audio thread writes without pause while the controlling thread
    // opens and closes files; every file it finishes is a whole number of
    // blocks of the known signal. The sanitizers watch the handover.
    md::media_file_writer_t writer;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        int64_t position = 0;
        while (!stop.load()) {
            // Writes happen only while a two-channel file is open. position advances on every
            // pass, so a file begins at whatever phase the signal has reached.
            if (writer.num_channels() == 2) write_known(writer, 2, 48000, 1, 128, position);
            position += 128;
            std::this_thread::yield();
        }
    });
    // Each finished file is kept under a name of its own and all are decoded
    // by one ffmpeg run at the end: its start-up is most of the time.
    std::vector<std::string> kept;
    for (int i = 0; i < 20; ++i) {
        // The names cycle through three, so a path is reopened and overwritten every third pass;
        // each result is copied away before that happens.
        const std::string path = files_dir().file("hammer" + std::to_string(i % 3) + ".wav");
        ASSERT_TRUE(writer.open_audio_file(path, md::codec_id_pcm_f32le, 2, 48000));
        // Two milliseconds let the audio thread write some blocks into the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(writer.close(), 0);
        kept.push_back(files_dir().file("hammer_done" + std::to_string(i) + ".wav"));
        std::filesystem::copy_file(path, kept.back());
    }
    stop = true;
    audio.join();

    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error"};
    // All inputs go to one ffmpeg run, and output i maps the audio of input i to its own raw file.
    for (const std::string& path : kept) args.insert(args.end(), {"-i", path});
    for (size_t i = 0; i < kept.size(); ++i)
        args.insert(args.end(), {"-map", std::to_string(i) + ":a", "-f", "f32le", kept[i] + ".raw"});
    ASSERT_EQ(test::run_program(args).status, 0);
    for (const std::string& path : kept) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(std::filesystem::exists(path + ".raw"));
        // A whole block is 128 frames × 2 channels × 4 bytes = 1024 bytes, so any other size would
        // mean a partly kept block.
        EXPECT_EQ(std::filesystem::file_size(path + ".raw") % (128 * 2 * sizeof(float)), 0u);
    }
}
