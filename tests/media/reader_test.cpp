// The media file reader on files the ffmpeg program makes: formats, rates,
// seeking, the end of the file, video packets and pictures, bad files.
#include "media/media_file_reader.h"
#include "media_test_files.h"
#include "support/captured_log.h"
#include "support/test_seed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace media_test;

namespace {

// One audio format under test: the name it is made under, the rate and channel count of its tone,
// and the ffmpeg encoding arguments that go after the lavfi input.
struct format_case_t {
    const char* name;
    int rate;
    int channels;
    std::vector<std::string> codec_args;
};

// Covers 16-bit, 24-bit and float WAV and three compressed codecs. The names are also the file
// names given to make_file, so each file is encoded once per program run and reused.
std::vector<format_case_t> audio_formats()
{
    return {
        {"s16.wav", 44100, 2, {"-c:a", "pcm_s16le"}},
        {"s24.wav", 48000, 3, {"-c:a", "pcm_s24le"}},
        {"f32.wav", 48000, 1, {"-c:a", "pcm_f32le"}},
        {"tone.flac", 44100, 2, {"-c:a", "flac"}},
        {"tone.mp3", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"tone.m4a", 48000, 2, {"-c:a", "aac", "-b:a", "192k"}},
    };
}

// Makes a two-second file with a 64 x 48 test picture at 25 pictures a second and a two-channel
// 1000 Hz tone at 48 kHz. "-g 10" puts a key frame every 10 pictures, which is every 0.4 s, and
// "-shortest" stops at the shorter stream. `extra` goes after these arguments, and the container
// follows the name's extension.
std::string make_av_file(const std::string& name, const std::vector<std::string>& extra = {})
{
    return make_file(name, std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-f",
                                                    "lavfi", "-i", tone_source(1000, 48000, 2, 2.0), "-c:v", "libx264",
                                                    "-pix_fmt", "yuv420p", "-g", "10", "-c:a", "aac", "-shortest"} +
                               extra);
}

// Reads the whole audio in blocks; channel 0 of everything delivered.
std::vector<float> read_all(md::file_reader_t& reader, int block = 512)
{
    const int channels = reader.num_channels();
    // One buffer of `block` floats per channel. Only channel 0 is kept; the others just give the
    // reader somewhere to write.
    auto buffers = std::vector<std::vector<float>>(size_t(channels), std::vector<float>(size_t(block)));
    std::vector<float*> pointers;
    for (auto& b : buffers) pointers.push_back(b.data());
    std::vector<float> all;
    // The guard stops after 100000 blocks, about 51 million frames at 512, so a reader that never
    // reads short cannot hang the test.
    for (int guard = 0; guard < 100000; ++guard) {
        const int n = reader.read_audio(pointers.data(), block, channels);
        // Only the n frames delivered are appended, so a short last block still counts.
        all.insert(all.end(), buffers[0].begin(), buffers[0].begin() + n);
        // A short read is the end. A file whose length is a whole number of blocks needs one more
        // read, returning 0, before the loop stops.
        if (n < block) break;
    }
    return all;
}

// Frequency of what follows the current position, from `seconds` of audio.
double frequency_ahead(md::file_reader_t& reader, double seconds, int rate)
{
    // For example, 0.1 s at 48000 Hz is 4800 frames, asked for in one read.
    const int frames = int(seconds * rate);
    const int channels = reader.num_channels();
    auto buffers = std::vector<std::vector<float>>(size_t(channels), std::vector<float>(size_t(frames)));
    std::vector<float*> pointers;
    for (auto& b : buffers) pointers.push_back(b.data());
    const int n = reader.read_audio(pointers.data(), frames, channels);
    // The first few milliseconds after a seek may still ring from the decoder.
    const int skip = rate / 50;
    // At 48000 Hz, skip is 960 frames (20 ms), which leaves 3840 of 4800 frames for counting
    // crossings. A read no longer than the skip gives 0.0, and that fails any frequency check.
    return n > skip ? tone_frequency(buffers[0].data() + skip, size_t(n - skip), rate) : 0.0;
}

}  // namespace

TEST(media_reader, every_format_reports_its_facts_and_keeps_the_tone_at_another_rate)
{
    // Each format is read twice: at its own rate (output rate 0) and converted to 32000 Hz.
    for (const auto& f : audio_formats()) {
        SCOPED_TRACE(f.name);
        const std::string path = make_file(f.name, lavfi(tone_source(1000, f.rate, f.channels, 3.0)) + f.codec_args);
        ASSERT_FALSE(path.empty());
        for (int output_rate : {0, 32000}) {
            SCOPED_TRACE(output_rate);
            md::file_reader_t reader;
            ASSERT_TRUE(reader.open(path, output_rate));
            EXPECT_TRUE(reader.has_audio());
            EXPECT_FALSE(reader.has_video());
            EXPECT_FALSE(reader.has_error());
            EXPECT_EQ(reader.path(), path);
            EXPECT_EQ(reader.num_channels(), f.channels);
            EXPECT_EQ(reader.sample_rate(), f.rate);
            EXPECT_NEAR(reader.duration_sec(), 3.0, 0.1);
            EXPECT_TRUE(reader.audio_has_duration());
            EXPECT_NE(reader.audio_time_base().den, 0);
            // An output rate of 0 delivers the file's own rate. sample_rate() above reports the
            // file's rate in both cases.
            const int delivered_rate = output_rate == 0 ? f.rate : output_rate;
            const std::vector<float> all = read_all(reader);
            // The tolerance is 2% of three seconds. At 32000 Hz that is 96000 frames, give or take
            // 1920.
            EXPECT_NEAR(double(all.size()), 3.0 * delivered_rate, 0.02 * delivered_rate);
            ASSERT_GT(all.size(), size_t(delivered_rate));
            // Measures one second of channel 0, starting half a second in. At 32000 Hz that is
            // frames 16000 to 48000, about 1000 rising crossings. If the rate conversion stretched
            // time, the measured frequency would move away from 1000 Hz.
            EXPECT_NEAR(tone_frequency(all.data() + delivered_rate / 2, size_t(delivered_rate), delivered_rate), 1000.0,
                        3.0);
            EXPECT_TRUE(reader.is_at_end());
        }
    }
}

TEST(media_reader, seeking_lands_where_asked_in_each_format)
{
    // Each file is 440 Hz for two seconds, then 880 Hz for two seconds, made at 44.1 kHz and read
    // converted to 48 kHz.
    const std::vector<std::pair<const char*, std::vector<std::string>>> files = {
        {"steps.wav", {"-c:a", "pcm_s16le"}},
        {"steps.flac", {"-c:a", "flac"}},
        {"steps.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"steps.m4a", {"-c:a", "aac", "-b:a", "192k"}},
    };
    for (const auto& [name, args] : files) {
        SCOPED_TRACE(name);
        const std::string path = make_file(name, lavfi(steps_source(44100)) + args);
        ASSERT_FALSE(path.empty());
        md::file_reader_t reader;
        ASSERT_TRUE(reader.open(path, 48000));
        const md::time_base_t tb = reader.audio_time_base();
        // The targets go forward and backward in turn, and 0.0 and 3.5 reach both ends of the
        // four-second file.
        for (double target : {3.0, 0.5, 2.5, 0.0, 3.5}) {
            SCOPED_TRACE(target);
            ASSERT_TRUE(reader.seek_audio_sec(target));
            // audio_position is in ticks of the stream's time base, so it is turned into seconds
            // with that time base.
            const double position = md::ticks_to_sec(reader.audio_position(), tb);
            // At the key frame up to one second before the target.
            EXPECT_LE(position, target + 0.03);
            EXPECT_GE(position, target - 1.05);
            EXPECT_FALSE(reader.is_at_end());
            // The expected tone follows where reading actually starts, not the target. For
            // example, a seek to 2.5 s that lands on 1.8 s still expects 440 Hz.
            const double expected = position >= 2.05 ? 880.0 : 440.0;
            // From 1.9 to 2.05 s the 0.1 s window would cross the change at 2 s and measure a mix
            // of the two tones. For example, a start at 1.95 s reads up to 2.05 s.
            if (position < 1.9 || position > 2.05) {
                EXPECT_NEAR(frequency_ahead(reader, 0.1, 48000), expected, 15.0);
            }
        }
    }
}

TEST(media_reader, the_end_of_the_file_gives_a_short_read_and_a_seek_reads_on)
{
    test::captured_log_t log;
    // Half a second at 48000 Hz is 24000 frames, read at the same rate, so the reads give 20000
    // and then the remaining 4000.
    const std::string path = make_file("short.wav", lavfi(tone_source(1000, 48000, 2, 0.5)) + std::vector<std::string>{"-c:a", "pcm_s16le"});
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(path, 48000));
    std::vector<float> left(48000), right(48000);
    float* channels[2] = {left.data(), right.data()};
    EXPECT_EQ(reader.read_audio(channels, 20000, 2), 20000);
    EXPECT_EQ(reader.read_audio(channels, 20000, 2), 4000);
    EXPECT_TRUE(reader.is_at_end());
    // Once the end is reached, reads give nothing, and the position reads 0.
    EXPECT_EQ(reader.read_audio(channels, 100, 2), 0);
    EXPECT_EQ(reader.audio_position(), 0);
    // A drained decoder is not asked again for every block.
    EXPECT_EQ(log.count("Returned packet has no data"), 0u);
    // A seek after the end clears the end state, and full blocks come again.
    ASSERT_TRUE(reader.seek_audio_sec(0.0));
    EXPECT_FALSE(reader.is_at_end());
    EXPECT_EQ(reader.read_audio(channels, 20000, 2), 20000);
}

TEST(media_reader, channels_beyond_the_file_and_null_pointers_are_left_alone)
{
    const std::string path = make_file("stereo.wav", lavfi(tone_source(1000, 48000, 2, 1.0)) + std::vector<std::string>{"-c:a", "pcm_f32le"});
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(path, 0));
    // The buffers are filled with 7.0, which a tone at half scale never reaches, so an untouched
    // buffer still reads 7.0.
    std::vector<float> a(256, 7.0f), b(256, 7.0f), c(256, 7.0f);
    float* three[3] = {a.data(), b.data(), c.data()};
    EXPECT_EQ(reader.read_audio(three, 256, 3), 256);
    EXPECT_NE(a[100], 7.0f);
    EXPECT_NE(b[100], 7.0f);
    // The third buffer has no channel in the stereo file and keeps its fill.
    EXPECT_EQ(c[100], 7.0f);
    // A null pointer for channel 0 is passed over. Channel 1 is still written, and the full count
    // is still returned.
    float* with_null[2] = {nullptr, b.data()};
    std::fill(b.begin(), b.end(), 7.0f);
    EXPECT_EQ(reader.read_audio(with_null, 256, 2), 256);
    EXPECT_NE(b[100], 7.0f);
}

TEST(media_reader, a_video_file_gives_its_pictures_and_its_audio_over_one_demuxer)
{
    const std::string path = make_av_file("av.mp4");
    ASSERT_FALSE(path.empty());
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(path, 48000));
    ASSERT_TRUE(reader.has_video());
    ASSERT_TRUE(reader.has_audio());
    // The display size is width then height. frame_size below gives the same two numbers the other
    // way round.
    EXPECT_EQ(reader.video_display_size(), std::make_pair(64, 48));
    EXPECT_EQ(reader.video_frame_duration().num, 1);
    EXPECT_EQ(reader.video_frame_duration().den, 25);
    EXPECT_NEAR(reader.video_duration_sec(), 2.0, 0.05);
    EXPECT_TRUE(reader.video_has_duration());
    EXPECT_TRUE(reader.video_has_start_time());
    ASSERT_NE(reader.video_view_parameters(), nullptr);
    // The first element of the display matrix is 1.0 for a picture that is not turned.
    EXPECT_EQ(reader.video_view_parameters()->display_matrix[0], 1.0f);
    EXPECT_NEAR(reader.duration_sec(), 2.0, 0.1);

    std::vector<float> l(480), r(480);
    float* ch[2] = {l.data(), r.data()};
    int pictures = 0;
    int audio_frames = 0;
    int64_t last_pts = -1;
    bool drained = false;
    // Each pass takes one video packet, decodes it, and then reads 480 audio frames through the
    // same reader.
    for (int guard = 0; guard < 10000 && !drained; ++guard) {
        auto packet = reader.next_video_packet(false);
        // While the decoder answers send_again, the same packet is handed in again and may give
        // another picture. Any other status moves on to the next packet.
        for (;;) {
            const md::decode_result_t res = reader.decode_packet(packet);
            ASSERT_NE(res.status, md::decode_status_e::error);
            if (res.status == md::decode_status_e::drained) {
                drained = true;
                break;
            }
            if (res.frame) {
                ++pictures;
                EXPECT_EQ(md::frame_size(res.frame), std::make_pair(48, 64));
                // Pictures must come out with strictly rising pts.
                EXPECT_GT(md::frame_pts(res.frame), last_pts);
                last_pts = md::frame_pts(res.frame);
            }
            if (res.status != md::decode_status_e::send_again) break;
        }
        // Audio is read in step with the pictures, sharing the demuxer.
        audio_frames += reader.read_audio(ch, 480, 2);
    }
    EXPECT_TRUE(drained);
    EXPECT_TRUE(reader.video_decoder_at_end());
    // Two seconds at 25 pictures a second is 50 pictures.
    EXPECT_EQ(pictures, 50);
    while (true) {
        const int n = reader.read_audio(ch, 480, 2);
        audio_frames += n;
        if (n < 480) break;
    }
    // Two seconds at 48 kHz is 96000 frames. This count adds the reads made during the picture
    // loop to the reads that drain the rest, give or take 2000.
    EXPECT_NEAR(audio_frames, 96000, 2000);
    EXPECT_FALSE(reader.has_error());

    // A seek brings the video decoder back from its end, and the next packet has data again.
    ASSERT_TRUE(reader.seek_video_sec(1.0));
    EXPECT_FALSE(reader.video_decoder_at_end());
    EXPECT_TRUE(reader.next_video_packet(true)->has_data);
}

TEST(media_reader, seeks_count_from_the_streams_start_when_the_first_timestamp_is_not_zero)
{
    // The MPEG-TS muxer starts its timestamps at 1.4 s; key frames every 0.4 s.
    const std::string path = make_av_file("av_late_start.ts");
    ASSERT_FALSE(path.empty());
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(path, 48000));
    ASSERT_TRUE(reader.has_video());
    const md::time_base_t vtb = reader.video_time_base();
    const double video_start = md::ticks_to_sec(reader.video_start_time(), vtb);
    ASSERT_GT(video_start, 1.0);
    // Targets of 0.9 and 1.2 s lie before the 1.4 s start. Read as raw timestamps they would point
    // before the first packet, so they only work if counted from the stream's start.
    for (double target : {1.5, 0.0, 1.2, 0.9}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(reader.seek_video_sec(target));
        md::decode_result_t res{};
        // Up to 100 packets are decoded until one gives a picture, because packets right after a
        // seek may give none.
        for (int guard = 0; guard < 100 && !res.frame; ++guard) res = reader.decode_packet(reader.next_video_packet(true));
        ASSERT_NE(res.frame, nullptr);
        // Counted from the start: the key frame up to one second before the
        // target (MPEG-TS has no index: FFmpeg's timestamp search alone can
        // land past that key frame, on packets that cannot be decoded).
        const double at = md::ticks_to_sec(md::frame_pts(res.frame), vtb) - video_start;
        EXPECT_LE(at, target + 0.01);
        EXPECT_GE(at, target - 1.01);
    }
    const md::time_base_t atb = reader.audio_time_base();
    // Audio seeks are checked against the same start: the audio position minus the video's start.
    for (double target : {1.5, 0.0}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(reader.seek_audio_sec(target));
        const double at = md::ticks_to_sec(reader.audio_position(), atb) - video_start;
        EXPECT_LE(at, target + 0.05);
        EXPECT_GE(at, target - 1.05);
    }
}

TEST(media_reader, a_turned_video_swaps_its_display_size)
{
    // 90 degrees of a 64 x 48 picture.
    // The muxer writes the display matrix when the stream is copied.
    const std::string path =
        make_file("turned.mp4", {"-i", make_av_file("av.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    ASSERT_FALSE(path.empty());
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(path, 0));
    ASSERT_TRUE(reader.has_video());
    // After a 90 degree turn, width and height trade places: 64 x 48 becomes 48 x 64.
    EXPECT_EQ(reader.video_display_size(), std::make_pair(48, 64));
}

TEST(media_reader, an_audio_file_answers_video_questions_with_nothing)
{
    const std::string path = make_file("stereo.wav", lavfi(tone_source(1000, 48000, 2, 1.0)) + std::vector<std::string>{"-c:a", "pcm_f32le"});
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(path, 0));
    // With no video stream, decoding answers with the picture status and a null frame rather than
    // an error.
    const md::decode_result_t res = reader.decode_packet(reader.next_video_packet(false));
    EXPECT_EQ(res.status, md::decode_status_e::picture);
    EXPECT_EQ(res.frame, nullptr);
    EXPECT_FALSE(reader.next_video_packet(true)->has_data);
    // A time base with denominator 0 is the answer when there is no video stream.
    EXPECT_EQ(reader.video_time_base().den, 0);
    EXPECT_EQ(reader.video_display_size(), std::make_pair(0, 0));
    EXPECT_FALSE(reader.seek_video_sec(0.5));
    EXPECT_EQ(reader.video_view_parameters(), nullptr);
}

TEST(media_reader, an_empty_reader_answers_with_nothing)
{
    md::file_reader_t reader;
    EXPECT_FALSE(reader.is_open());
    EXPECT_FALSE(reader.has_error());
    EXPECT_FALSE(reader.has_audio());
    EXPECT_EQ(reader.path(), "");
    EXPECT_EQ(reader.duration_sec(), 0.0);
    // With nothing open, read_audio gives 0 even for a null array of channel pointers.
    EXPECT_EQ(reader.read_audio(nullptr, 10, 2), 0);
    EXPECT_FALSE(reader.seek_audio_sec(1.0));
    EXPECT_FALSE(reader.next_audio_packet()->has_data);
}

TEST(media_reader, missing_truncated_and_random_files_fail_cleanly)
{
    const std::string wav =
        make_file("stereo.wav", lavfi(tone_source(1000, 48000, 2, 1.0)) + std::vector<std::string>{"-c:a", "pcm_f32le"});
    const std::string mp4 = make_av_file("av.mp4");
    const std::string dir = files_dir().path().string();

    {
        test::captured_log_t log;
        md::file_reader_t reader;
        EXPECT_FALSE(reader.open(dir + "/missing.wav", 48000));
        EXPECT_TRUE(reader.has_error());
        EXPECT_EQ(reader.duration_sec(), 0.0);
        // The error text is the system's message for a missing file.
        EXPECT_EQ(reader.error_text(), "No such file or directory");
        EXPECT_EQ(log.count("md::file_reader_t::file_reader_t, avformat_open_input for file: " + dir + "/missing.wav failed"), 1u);
    }
    {
        // Half an MP4 has lost the index at its end.
        const std::string cut = dir + "/cut.mp4";
        std::filesystem::copy_file(mp4, cut, std::filesystem::copy_options::overwrite_existing);
        // Half the bytes of the two-second MP4 are kept.
        std::filesystem::resize_file(cut, std::filesystem::file_size(mp4) / 2);
        test::captured_log_t log;
        md::file_reader_t reader;
        EXPECT_FALSE(reader.open(cut, 48000));
        EXPECT_TRUE(reader.has_error());
        EXPECT_EQ(log.count("md::file_reader_t::file_reader_t, avformat_open_input for file: " + cut + " failed"), 1u);
        EXPECT_EQ(reader.read_audio(nullptr, 10, 2), 0);
    }
    {
        // Half a WAV reads what is there and ends.
        const std::string cut = dir + "/cut.wav";
        std::filesystem::copy_file(wav, cut, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(cut, std::filesystem::file_size(wav) / 2);
        md::file_reader_t reader;
        ASSERT_TRUE(reader.open(cut, 0));
        // The torn last sample fails to decode and ends the first pass; the
        // next read goes on to the end.
        const size_t n = read_all(reader).size() + read_all(reader).size();
        EXPECT_NEAR(double(n), 24000.0, 1000.0);
        EXPECT_TRUE(reader.is_at_end());
    }
    {
        // A WAV that claims 50 Hz: its one packet of 1000 samples would be
        // 20 s, 960000 samples at 48 kHz (at 1 Hz, minutes and gigabytes).
        // One that claims gigahertz: the converter's filter alone would take
        // seconds and gigabytes to build.
        struct case_t {
            const char* name;
            uint32_t rate;
        };
        for (const case_t c : {case_t{"fifty_hertz", 50}, case_t{"one_and_a_half_megahertz", 1536000}}) {
            SCOPED_TRACE(c.name);
            const std::string odd = dir + "/" + c.name + ".wav";
            // 1000 samples of 16-bit mono take 2000 data bytes.
            const uint32_t samples = 1000, data_bytes = samples * 2;
            auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
            auto u16 = [](uint32_t v) { return std::string{char(v), char(v >> 8)}; };
            std::ofstream out(odd, std::ios::binary | std::ios::trunc);
            // A 44-byte WAV header written by hand: the RIFF size is 36 plus the data size, then a
            // 16-byte fmt chunk with format 1 and one channel, the claimed rate, a byte rate of
            // twice that, a block align of 2 and 16 bits. The data is every byte set to 0x10.
            out << "RIFF" << u32(36 + data_bytes) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(c.rate)
                << u32(c.rate * 2) << u16(2) << u16(16) << "data" << u32(data_bytes) << std::string(data_bytes, '\x10');
            out.close();
            test::captured_log_t log;
            md::file_reader_t reader;
            EXPECT_FALSE(reader.open(odd, 48000));
            EXPECT_FALSE(reader.has_audio());
            EXPECT_EQ(reader.read_audio(nullptr, 4096, 1), 0);
            // 50 Hz lies below the 1000 to 768000 Hz range and 1536000 Hz above it. Each must log
            // its refusal exactly once.
            EXPECT_EQ(log.count("media_file_reader, open_audio_stream, stream 0 of " + odd + " has a sample rate of " +
                                std::to_string(c.rate) + " Hz, outside 1000 to 768000 Hz; not opened"),
                      1u);
        }
    }
    std::mt19937 rng(test::random_seed("media_reader random files"));
    for (const char* ext : {".wav", ".mp4", ".mp3", ".bin"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir + "/random" + ext;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // Writes 64 KiB of random bytes under each extension. The test does not care whether open
        // succeeds, only that a failure is reported and a success reads to an end.
        for (int i = 0; i < 64 * 1024; ++i) out.put(char(rng() & 0xff));
        out.close();
        test::captured_log_t log;
        md::file_reader_t reader;
        if (!reader.open(path, 48000)) {
            // A failed open must either set an error or find no stream at all, and reading
            // afterwards still gives 0.
            EXPECT_TRUE(reader.has_error() || (!reader.has_audio() && !reader.has_video()));
            EXPECT_EQ(reader.read_audio(nullptr, 10, 2), 0);
            continue;
        }
        // Something took the bytes for a stream: reading still ends.
        if (reader.has_audio()) read_all(reader);
    }
}
