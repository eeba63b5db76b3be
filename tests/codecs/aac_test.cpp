// AAC encoder on FFmpeg and the AAC decoder: grouping, ADTS framing, rates,
// latency, what ffprobe makes of the stream, and bad frames.
#include "codec_test_support.h"
#include "codecs/decoder_aac.h"
#include "codecs/encoder_aac.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

// Passed to posix_spawnp so the child runs with the test's own environment.
extern char** environ;

using namespace codec_test;

namespace {

// All streams are 16-bit; the defaults are 48000 Hz and 128000 bit/s.
audio_format_t aac_format(int channels, double rate = 48000, double bitrate = 128000)
{
    return make_format(audio_codec_aac, channels, rate, 16, bitrate);
}

// Fields of a fixed ADTS header: 2-bit profile, 4-bit sampling-frequency index, 3-bit channel
// configuration and the 13-bit frame length, which includes the 7-byte header.
struct adts_t {
    int profile, frequency_index, channel_config;
    size_t length;
};

// Splits a packet into its ADTS frames, checking every fixed header field.
std::vector<adts_t> parse_adts(const uint8_t* p, size_t size)
{
    std::vector<adts_t> frames;
    size_t offset = 0;
    while (offset < size) {
        // A header without CRC takes 7 bytes; a shorter tail is reported as a failure and ends the
        // walk.
        EXPECT_GE(size - offset, 7u);
        if (size - offset < 7)
            break;
        const uint8_t* h = p + offset;
        EXPECT_EQ(h[0], 0xFF);
        // Sync bits continued with protection absent, so every header is the 7-byte form with no
        // CRC.
        EXPECT_EQ(h[1], 0xF1);
        EXPECT_EQ(h[2] & 0x02, 0);     // private bit
        EXPECT_EQ(h[3] & 0x3C, 0);     // original, home, copyright bits
        EXPECT_EQ(h[5] & 0x1F, 0);     // buffer fullness, high bits
        EXPECT_EQ(h[6], 0x00);         // buffer fullness low bits, one raw block
        // Example with bytes 4C 80 26 60: profile 0x4C>>6 = 1, index (0x4C>>2)&15 = 3, config
        // (0<<2)|(0x80>>6) = 2, length 0<<11 | 0x26<<3 | 0x60>>5 = 304+3 = 307.
        adts_t a{h[2] >> 6, h[2] >> 2 & 0xF, (h[2] & 1) << 2 | h[3] >> 6,
                 size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5};
        EXPECT_GE(a.length, 7u);
        EXPECT_LE(a.length, size - offset);
        // A length under 7 would never get past the header, and one over the remainder would read
        // beyond the packet, so both stop the walk.
        if (a.length < 7 || a.length > size - offset)
            break;
        frames.push_back(a);
        // Moving by each frame's own length is what splits several frames packed into one packet.
        offset += a.length;
    }
    return frames;
}

// Only the listed rates map; 48000.7 still gives index 3. Others, including 32000, 8000 and 24000,
// throw.
TEST(adts, sample_rate_indices)
{
    const struct {
        double rate;
        int index;
    } cases[] = {{96000, 0}, {88200, 1}, {48000, 3}, {44100, 4}, {22050, 7}, {48000.7, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(adts_sample_rate(c.rate), c.index) << c.rate;
    for (double rate : {32000.0, 0.0, 8000.0, 24000.0, 1e300}) {
        try {
            adts_sample_rate(rate);
            ADD_FAILURE() << rate;
        } catch (const std::runtime_error& e) {
            // %f writes 1e300 as 301 digits plus ".000000", which fits in 400 bytes.
            char value[400];
            std::snprintf(value, sizeof value, "%f", rate);
            EXPECT_EQ(std::string(e.what()),
                      std::string("adts_sample_rate - cannot map sample rate to AAC ADTS value. Sample Rate is: ") + value);
        }
    }
}

TEST(adts, header_bytes)
{
    // The last argument is the payload size; the header carries payload plus 7 as the frame
    // length.
    uint8_t h[7];
    adts_write_header(h, 3, 2, 300);  // L = 307 = 0b1_0011_0011
    EXPECT_EQ(std::vector<uint8_t>(h, h + 7), (std::vector<uint8_t>{0xFF, 0xF1, 0x4C, 0x80, 0x26, 0x60, 0x00}));
    adts_write_header(h, 4, 1, 8184);  // L = 8191, the largest
    EXPECT_EQ(std::vector<uint8_t>(h, h + 7), (std::vector<uint8_t>{0xFF, 0xF1, 0x50, 0x43, 0xFF, 0xE0, 0x00}));
}

// A 1024-sample frame needs two 512-sample calls, and the first frame only primes the codec. So
// packets come on calls 4, 6, ..., 16: 8192 samples make 8 frames, less one, giving 7.
TEST(encoder_aac, stereo_stream_packets_after_priming)
{
    encoder_aac_ffmpeg enc(aac_format(2));
    EXPECT_EQ(enc.instance_count(), 1);
    EXPECT_EQ(enc.format.sample_rate, 48000);
    EXPECT_EQ(enc.get_codec_channels_num(0), 2);
    planar_t in(2, 512);
    size_t total = 0;
    for (int call = 1; call <= 16; ++call) {
        fill_sines(in, uint64_t(call - 1) * 512, 48000);
        enc.encode_samples(in.get(), 512);
        // The first whole frame only primes the codec: nothing is sent for it.
        const size_t expected_now = (call % 2 == 0 && call >= 4) ? 1 : 0;
        // packet_sizes holds only what the current call produced: 0 or 1 here, never a running
        // total.
        ASSERT_EQ(enc.packet_sizes.size(), expected_now) << "call " << call;
        for (const auto& p : packets_of(enc)) {
            const auto frames = parse_adts(p.data(), p.size());
            ASSERT_EQ(frames.size(), 1u);
            // Profile field 1 is AAC LC; index 3 is 48000 Hz according to the table checked above.
            EXPECT_EQ(frames[0].profile, 1);
            EXPECT_EQ(frames[0].frequency_index, 3);
            EXPECT_EQ(frames[0].channel_config, 2);
            EXPECT_EQ(frames[0].length, p.size());
        }
        total += enc.packet_sizes.size();
    }
    EXPECT_EQ(total, 7u);
}

// Four channels are coded by three instances, one stereo and two mono. Each packet holds one ADTS
// frame per instance in instance order, and their lengths add up to the packet. Six frames less
// the priming frame give 5 packets.
TEST(encoder_aac, four_channels_give_three_frames_per_packet)
{
    encoder_aac_ffmpeg enc(aac_format(4));
    ASSERT_EQ(enc.instance_count(), 3);
    EXPECT_EQ(enc.get_codec_channels_num(0), 2);
    EXPECT_EQ(enc.get_codec_channels_num(1), 1);
    EXPECT_EQ(enc.get_codec_channels_num(2), 1);
    planar_t in(4, 1024);
    size_t packets = 0;
    for (int call = 0; call < 6; ++call) {
        fill_sines(in, uint64_t(call) * 1024, 48000);
        enc.encode_samples(in.get(), 1024);
        for (const auto& p : packets_of(enc)) {
            const auto frames = parse_adts(p.data(), p.size());
            ASSERT_EQ(frames.size(), 3u);
            EXPECT_EQ(frames[0].channel_config, 2);
            EXPECT_EQ(frames[1].channel_config, 1);
            EXPECT_EQ(frames[2].channel_config, 1);
            EXPECT_EQ(frames[0].length + frames[1].length + frames[2].length, p.size());
            ++packets;
        }
    }
    EXPECT_EQ(packets, 5u);
}

// 3072 samples are three frames; after priming, two packets. Index 4 is 44100 Hz.
TEST(encoder_aac, mono_stream_is_one_mono_instance)
{
    encoder_aac_ffmpeg enc(aac_format(1, 44100, 64000));
    EXPECT_EQ(enc.instance_count(), 1);
    EXPECT_EQ(enc.get_codec_channels_num(0), 1);
    planar_t in(1, 3072);
    fill_sines(in, 0, 44100);
    enc.encode_samples(in.get(), 3072);
    const auto packets = packets_of(enc);
    ASSERT_EQ(packets.size(), 2u);
    const auto frames = parse_adts(packets[0].data(), packets[0].size());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].channel_config, 1);
    EXPECT_EQ(frames[0].frequency_index, 4);
}

// Positions outside 0..instance_count-1 throw, and each also writes a log line, hence three lines.
TEST(encoder_aac, wrong_codec_position_throws)
{
    test::captured_log_t log;
    encoder_aac_ffmpeg enc(aac_format(4));
    for (int i : {-1, 3, 100}) {
        try {
            enc.get_codec_channels_num(i);
            ADD_FAILURE() << i;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "encoder_aac_ffmpeg::get_codec_channels_num - wrong codec position: " +
                                                 std::to_string(i) + ", format num channels: 4");
        }
    }
    EXPECT_EQ(log.count("wrong codec position"), 3u);
}

// Rates 48000 and 44100 are coded as they are; the others are converted to the listed coded rate
// and add their own delay. The wait for a whole frame is (ceil(1024/block)-1)*block. For example,
// 300 needs 4 blocks, so 3*300 = 900; 1024 and 2048 add nothing.
TEST(encoder_aac, coded_rate_and_latency)
{
    const struct {
        double input;
        double coded;
        int delay;
    } cases[] = {{48000, 48000, 0}, {44100, 44100, 0}, {96000, 48000, 1853}, {32000, 44100, 921},
                 {22050, 44100, 926}, {88200, 48000, 1700}, {192000, 48000, 3702}};
    for (const auto& c : cases) {
        encoder_aac_ffmpeg enc(aac_format(2, c.input));
        EXPECT_EQ(enc.format.sample_rate, c.coded) << c.input;
        EXPECT_EQ(enc.input_rate(), int(c.input));
        // Priming 1024, one frame of look-ahead, the wait for a whole frame.
        EXPECT_EQ(enc.latency(512), 2048 + 512 + c.delay) << c.input;
        EXPECT_EQ(enc.latency(256), 2048 + 768 + c.delay) << c.input;
        EXPECT_EQ(enc.latency(1024), 2048 + c.delay) << c.input;
        EXPECT_EQ(enc.latency(2048), 2048 + c.delay) << c.input;
        EXPECT_EQ(enc.latency(300), 2048 + 900 + c.delay) << c.input;
    }
}

// No bit rate is rejected, not even 0, negative, huge or NaN; each encoder still turns 3072
// samples into 2 packets.
TEST(encoder_aac, any_bit_rate_makes_an_encoder)
{
    for (double bitrate : {0.0, -5.0, 8000.0, 1e12, std::nan("")}) {
        encoder_aac_ffmpeg enc(aac_format(1, 48000, bitrate));
        planar_t in(1, 3072);
        fill_sines(in, 0, 48000);
        enc.encode_samples(in.get(), 3072);
        EXPECT_EQ(enc.packet_sizes.size(), 2u) << bitrate;
    }
}

// 96000 Hz input is coded at 48000. The FIFO never holds a whole 1024-sample frame after a call,
// which shows samples are converted before they are buffered. 47 calls of 2048 make 96256 input
// frames.
TEST(encoder_aac, resampled_input_is_shortened_before_the_fifo)
{
    encoder_aac_ffmpeg enc(aac_format(2, 96000));
    planar_t in(2, 2048);
    size_t packets = 0;
    for (int call = 0; call < 47; ++call) {  // about one second
        fill_sines(in, uint64_t(call) * 2048, 96000);
        enc.encode_samples(in.get(), 2048);
        packets += enc.packet_sizes.size();
        EXPECT_LE(enc.aac_fifo.buffered, 1023u);
    }
    // 96256 input frames are about 48128 coded ones: 47 frames, less the
    // converter's delay and the priming frame.
    EXPECT_GE(packets, 44u);
    EXPECT_LE(packets, 46u);
}

TEST(encoder_aac, block_longer_than_the_fifo_loses_nothing)
{
    encoder_aac_ffmpeg enc(aac_format(1));
    ASSERT_EQ(enc.aac_fifo.capacity, 16384u);  // max_block_size 1024
    planar_t in(1, 40000);
    fill_sines(in, 0, 48000);
    // Far more than the FIFO holds, yet every whole frame comes out: 40000/1024 = 39 frames less
    // priming gives 38 packets, and 40000 % 1024 = 64 samples stay buffered.
    enc.encode_samples(in.get(), 40000);
    const auto packets = packets_of(enc);
    EXPECT_EQ(packets.size(), 40000u / 1024 - 1);
    EXPECT_EQ(enc.aac_fifo.buffered, 40000u % 1024);

    decoder_aac_t dec(aac_format(1), 48000, 1.0);
    for (const auto& p : packets)
        dec.write(p.data(), p.size());
    planar_t out(1, dec.write_position());
    // Reads back everything the packets wrote in one call.
    ASSERT_EQ(dec.read(out.get(), 1, unsigned(out.frames())), out.frames());
    // Decoded stream = input behind the 1024 priming samples, with no seams.
    const std::vector<float> ref(in.data[0].begin() + 2000, in.data[0].begin() + 36000);
    // Output sample 2000+1024 should match input sample 2000; starting 8 samples earlier means a
    // reported lag of 8 puts the delay at exactly 1024.
    const std::vector<float> got(out.data[0].begin() + 3024 - 8, out.data[0].end());
    int lag = 0;
    EXPECT_GT(best_correlation(ref, got, 16, lag), 0.99);
    EXPECT_EQ(lag, 8);
}

// Real time: each block is encoded, its packets decoded at once and a block
// played. What is played lags what came in by exactly the reported latency.
TEST(aac, played_audio_lags_by_the_reported_latency)
{
    // One second of audio: 187 calls of 256 or 93 of 512. Packets are decoded and one block is
    // played on every call, as in real time.
    for (int block : {256, 512}) {
        const auto fmt = aac_format(2);
        encoder_aac_ffmpeg enc(fmt);
        decoder_aac_t dec(fmt, 48000, 1.0);
        planar_t in(2, size_t(block)), out(2, size_t(block));
        std::vector<float> input, played;
        for (int call = 0; call < 48000 / block; ++call) {
            fill_sines(in, uint64_t(call) * uint64_t(block), 48000, 0.5f);
            // Only channel 1 is compared.
            input.insert(input.end(), in.data[1].begin(), in.data[1].end());
            enc.encode_samples(in.get(), block);
            for (const auto& p : packets_of(enc))
                dec.write(p.data(), p.size());
            dec.read(out.get(), 2, unsigned(block));
            played.insert(played.end(), out.data[1].begin(), out.data[1].end());
        }
        // At 48000 there is no conversion delay, so 2048+512 = 2560 for 512-sample blocks and
        // 2048+768 = 2816 for 256-sample blocks.
        const int latency = enc.latency(block);
        // Silence until the first packet is played (the codec's pre-echo of
        // the abrupt start reaches back less than a frame).
        for (int i = 0; i < latency - 1024; ++i)
            ASSERT_LT(std::fabs(played[size_t(i)]), 0.01f) << block << " " << i;
        const std::vector<float> ref(input.begin() + 4000, input.begin() + 30000);
        // The window starts 20 samples before input+latency, so a found lag of 20 means playback
        // trails input by exactly the reported latency.
        const std::vector<float> got(played.begin() + 4000 + latency - 20, played.end());
        int lag = 0;
        EXPECT_GT(best_correlation(ref, got, 40, lag), 0.99) << block;
        EXPECT_EQ(lag, 20) << block;
    }
}

// The decoder splits into the same three groups. Each packet adds exactly 1024 frames to the write
// position, covering all four channels at once.
TEST(aac, four_channel_packets_decode_into_their_channels)
{
    const auto fmt = aac_format(4);
    encoder_aac_ffmpeg enc(fmt);
    decoder_aac_t dec(fmt, 48000, 1.0);
    ASSERT_EQ(dec.instance_count(), 3);
    // Every block is appended per channel to keep a reference of all input.
    planar_t in(4, 1024), all(4, 0);
    for (int call = 0; call < 20; ++call) {
        fill_sines(in, uint64_t(call) * 1024, 48000);
        for (int c = 0; c < 4; ++c)
            all.data[size_t(c)].insert(all.data[size_t(c)].end(), in.data[size_t(c)].begin(), in.data[size_t(c)].end());
        enc.encode_samples(in.get(), 1024);
        const uint64_t before = dec.write_position();
        for (const auto& p : packets_of(enc)) {
            dec.write(p.data(), p.size());
            EXPECT_EQ(dec.write_position(), before + 1024);
        }
    }
    planar_t out(4, dec.write_position());
    ASSERT_EQ(dec.read(out.get(), 4, unsigned(out.frames())), out.frames());
    for (int c = 0; c < 4; ++c) {
        const std::vector<float> ref(all.data[size_t(c)].begin() + 2000, all.data[size_t(c)].begin() + 15000);
        // Same alignment check as above: 1024 priming samples, window opened 4 early, expected lag
        // 4.
        const std::vector<float> got(out.data[size_t(c)].begin() + 3024 - 4, out.data[size_t(c)].end());
        int lag = 0;
        EXPECT_GT(best_correlation(ref, got, 8, lag), 0.99) << "channel " << c;
        EXPECT_EQ(lag, 4) << "channel " << c;
    }
}

// Runs a program without a shell and returns what it wrote to stdout.
std::string run_capture(const std::vector<std::string>& args)
{
    // The child's stdout goes to the pipe's write end and it closes the read end. The parent
    // closes its write end, so read sees end of file when the child exits. If pipe or spawn fails,
    // the text is empty and there is no wait.
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks the program up on PATH.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(fds[0]);
    // Reaps the child only when it was started.
    if (rc == 0)
        waitpid(pid, nullptr, 0);
    return text;
}

// The encoder's packets written one after another form a raw ADTS file: 100 calls of 441 samples
// is one second. If ffprobe cannot be run, the output is empty and the checks fail.
TEST(aac, dumped_stream_is_read_by_ffprobe_as_aac_lc)
{
    test::temp_dir_t dir;
    for (int channels : {1, 2}) {
        const std::string path = dir.file("stream" + std::to_string(channels) + ".aac");
        encoder_aac_ffmpeg enc(aac_format(channels, 44100, 96000));
        std::ofstream file(path, std::ios::binary);
        planar_t in(channels, 441);
        for (int call = 0; call < 100; ++call) {
            fill_sines(in, uint64_t(call) * 441, 44100);
            enc.encode_samples(in.get(), 441);
            for (const auto& p : packets_of(enc))
                file.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
        }
        file.close();
        const std::string probe = run_capture({"ffprobe", "-v", "error", "-show_entries",
                                               "stream=codec_name,profile,channels,sample_rate", "-of",
                                               "default=noprint_wrappers=1", path});
        EXPECT_NE(probe.find("codec_name=aac\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("profile=LC\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=44100\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(channels) + "\n"), std::string::npos) << probe;
    }
}

class decoder_aac_bad_t : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 4096 samples are four frames; after priming, three packets, each holding three ADTS
        // frames.
        encoder_aac_ffmpeg enc(aac_format(4));
        planar_t in(4, 4096);
        fill_sines(in, 0, 48000);
        enc.encode_samples(in.get(), 4096);
        packets = packets_of(enc);
        ASSERT_EQ(packets.size(), 3u);
    }
    // A decoder with one good packet in it.
    std::unique_ptr<decoder_aac_t> primed()
    {
        // One good packet moves the decoder's write position to 1024.
        auto dec = std::make_unique<decoder_aac_t>(aac_format(4), 48000, 1.0);
        dec->write(packets[0].data(), packets[0].size());
        EXPECT_EQ(dec->write_position(), 1024u);
        return dec;
    }
    std::vector<std::vector<uint8_t>> packets;
};

TEST_F(decoder_aac_bad_t, frames_that_do_not_fit_are_dropped_with_one_line)
{
    const auto& good = packets[1];
    const auto frames = parse_adts(good.data(), good.size());
    // Length of the packet's first frame, so offsets past it land in the second frame.
    const size_t first = frames[0].length;
    struct case_t {
        const char* name;
        std::vector<uint8_t> packet;
        const char* line;
    };
    // Rewrites the 13-bit length of the frame at byte offset at, keeping its other bits: the
    // reverse of the extraction in parse_adts.
    auto with_length = [&](size_t at, size_t length) {
        auto p = good;
        p[at + 3] = uint8_t((p[at + 3] & 0xFC) | (length >> 11 & 3));
        p[at + 4] = uint8_t(length >> 3);
        p[at + 5] = uint8_t((p[at + 5] & 0x1F) | (length & 7) << 5);
        return p;
    };
    // Cutting at first+3 leaves too few bytes for a header, so the reason is "no ADTS header".
    // Cutting at first+20 leaves a header whose length runs past the end, so the reason is "does
    // not fit".
    const case_t cases[] = {
        {"cut inside the second frame", std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(first + 20)),
         "does not fit"},
        {"cut inside a header", std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(first + 3)),
         "no ADTS header"},
        {"length beyond the packet", with_length(0, good.size() + 1), "does not fit"},
        {"length below the header", with_length(first, 3), "does not fit"},
        {"no sync word", [&] { auto p = good; p[first] = 0x00; return p; }(), "no ADTS header"},
        {"empty", {}, "no ADTS header"},
    };
    for (const auto& c : cases) {
        test::captured_log_t log;
        auto dec = primed();
        // An empty packet is passed as a null pointer with size 0.
        dec->write(c.packet.empty() ? nullptr : c.packet.data(), c.packet.size());
        // A bad packet is dropped whole: even its good first frame adds nothing, and one line is
        // logged with the reason.
        EXPECT_EQ(dec->write_position(), 1024u) << c.name;
        EXPECT_EQ(log.count("decoder_aac_t::decode_impl - "), 1u) << c.name << log.text();
        EXPECT_EQ(log.count(c.line), 1u) << c.name << log.text();
        // The buffer goes on with the next good packet.
        dec->write(packets[2].data(), packets[2].size());
        // 2048 shows that only the next good packet was added.
        EXPECT_EQ(dec->write_position(), 2048u) << c.name;
    }
}

TEST_F(decoder_aac_bad_t, frame_of_the_wrong_channel_count_is_dropped)
{
    test::captured_log_t log;
    // A stereo decoder fed the 4-channel stream: its single group meets a
    // stereo frame first (fine), a 1-channel stream meets a stereo frame.
    decoder_aac_t mono(aac_format(1), 48000, 1.0);
    // The single one-channel group meets a 2-channel frame at the start of every packet, so all
    // three packets are dropped and nothing is written.
    for (const auto& p : packets)
        mono.write(p.data(), p.size());
    EXPECT_EQ(mono.write_position(), 0u);
    EXPECT_GE(log.count("ADTS frame of 2 channels for a group of 1, packet dropped"), 1u) << log.text();
}

TEST(decoder_aac, stream_without_channels_decodes_nothing)
{
    // With no channels there are no decoder groups, so even a packet that starts with a header
    // adds nothing.
    decoder_aac_t dec(aac_format(0), 48000, 1.0);
    EXPECT_EQ(dec.instance_count(), 0);
    const uint8_t p[] = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x00, 0x00, 0x00};
    dec.write(p, sizeof p);
    EXPECT_EQ(dec.write_position(), 0u);
}

}  // namespace
