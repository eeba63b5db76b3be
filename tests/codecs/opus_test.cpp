// Opus encoder and decoder: packet timing, the 4-byte header, decodes of our
// packets by libopus itself, round trips, and the decoder's loss handling.
#include "codec_test_support.h"
#include "codecs/decoder_opus.h"
#include "codecs/encoder_opus.h"

#include <gtest/gtest.h>
#include <opus/opus_multistream.h>

#include <cstdlib>
#include <numeric>

using namespace codec_test;

namespace {

// Drives encoder_opus and decoder_opus_t against each other and against libopus's own multistream
// decoder, which serves as the reference. Helpers build Opus formats, drain the encoder's appended
// packet list, encode continuous sines, and patch the sequence bytes of the 4-byte header. The
// encoder tests cover when packets appear, the header bytes for each flag, sequence wrap, buffer
// bounds, resampling to 48000, and construction errors. The decoder tests cover loss as silence or
// concealment, reordering with and without the jitter flag, FEC restore, and the drop and log
// rules for bad, late and oversized packets, including the once-a-minute limit driven by a fake
// clock.
audio_format_t opus_format(int channels, double rate = 48000, double bitrate = 64000)
{
    return make_format(audio_codec_opus, channels, rate, 16, bitrate);
}

// The Opus encoder keeps adding packets until its list is emptied.
std::vector<std::vector<uint8_t>> take_packets(encoder& enc)
{
    auto packets = packets_of(enc);
    // Without this, the next packets_of would return the earlier packets a second time.
    enc.packet_sizes.clear();
    return packets;
}

// Encodes `blocks` blocks of `block` frames of per-channel sines.
std::vector<std::vector<uint8_t>> encode_sines(encoder_opus& enc, int channels, int block, int blocks, double rate,
                                               planar_t* all = nullptr)
{
    std::vector<std::vector<uint8_t>> packets;
    planar_t in(channels, size_t(block));
    for (int b = 0; b < blocks; ++b) {
        // The start frame is b × block, so every block continues the same sines.
        fill_sines(in, uint64_t(b) * uint64_t(block), rate);
        // When given, all collects the whole input of each channel for the later correlation
        // check.
        if (all)
            for (int c = 0; c < channels; ++c)
                all->data[size_t(c)].insert(all->data[size_t(c)].end(), in.data[size_t(c)].begin(),
                                            in.data[size_t(c)].end());
        enc.encode_samples(in.get(), block);
        // Draining after each block means each packet is taken exactly once.
        for (auto& p : take_packets(enc))
            packets.push_back(std::move(p));
    }
    return packets;
}

// A reference decoder from libopus at 48000 Hz with one uncoupled stream per channel, destroyed
// with the object.
struct ms_decoder_t {
    explicit ms_decoder_t(int channels)
    {
        std::vector<unsigned char> mapping(static_cast<size_t>(channels));
        // Identity mapping: channel i reads stream i.
        std::iota(mapping.begin(), mapping.end(), 0);
        int err = 0;
        // streams = channels and coupled = 0. Our packets must decode under this layout, which the
        // round-trip test checks sample for sample.
        dec = opus_multistream_decoder_create(48000, channels, channels, 0, mapping.data(), &err);
        EXPECT_EQ(err, OPUS_OK);
    }
    ~ms_decoder_t() { opus_multistream_decoder_destroy(dec); }
    OpusMSDecoder* dec = nullptr;
};

TEST(encoder_opus, packets_appear_as_the_queue_passes_each_frame)
{
    encoder_opus enc(opus_format(2), 960, 0);
    EXPECT_EQ(enc.format.sample_rate, 48000);
    // Pins the size of the encoder's fixed packet buffer for two channels.
    EXPECT_EQ(enc.packet_bytes.size(), 2u * 10 * 9011);
    planar_t in(2, 512);
    size_t total = 0;
    for (int call = 1; call <= 12; ++call) {
        fill_sines(in, uint64_t(call - 1) * 512, 48000);
        enc.encode_samples(in.get(), 512);
        total += enc.packet_sizes.size();
        enc.packet_sizes.clear();
        // Packets appear only when a whole 960-frame frame has queued, and the remainder is
        // carried over. For example, after call 2, 1024 / 960 gives 1 packet, and after call 12,
        // 6144 / 960 gives 6.
        EXPECT_EQ(total, size_t(call) * 512 / 960) << "after call " << call;
    }
    // No extra latency is reported for 512-frame blocks.
    EXPECT_EQ(enc.latency(512), 0);
}

TEST(encoder_opus, sizes_are_appended_until_the_caller_empties_them)
{
    encoder_opus enc(opus_format(1), 480, 0);
    planar_t in(1, 480);
    fill_sines(in, 0, 48000);
    enc.encode_samples(in.get(), 480);
    enc.encode_samples(in.get(), 480);
    // Each call writes from the start of the buffer; the sizes accumulate.
    EXPECT_EQ(enc.packet_sizes.size(), 2u);
}

TEST(encoder_opus, header_bytes_follow_the_flags)
{
    const struct {
        int flags;
        bool header;
        uint8_t second;
    } cases[] = {{3, true, 1}, {1, true, 0}, {0, false, 0}, {2, false, 0}};
    for (const auto& c : cases) {
        encoder_opus enc(opus_format(1), 480, c.flags);
        const auto packets = encode_sines(enc, 1, 480, 300, 48000);
        ASSERT_EQ(packets.size(), 300u);
        ms_decoder_t direct(1);
        std::vector<float> pcm(5760);
        for (size_t i = 0; i < packets.size(); ++i) {
            const auto& p = packets[i];
            size_t skip = 0;
            if (c.header) {
                // At least the 4 header bytes plus one payload byte.
                ASSERT_GE(p.size(), 5u);
                // Byte 0 is 1 in every header; the foreign-header test shows that the decoder
                // drops any other value.
                EXPECT_EQ(p[0], 1) << c.flags;
                EXPECT_EQ(p[1], c.second) << c.flags;
                // Bytes 2–3 hold the packet index little-endian. For example, i = 258 gives p[2] =
                // 2 and p[3] = 1.
                EXPECT_EQ(p[2] | p[3] << 8, int(i & 0xffff)) << c.flags;
                skip = 4;
            }
            // What follows the header is a plain Opus packet.
            EXPECT_EQ(opus_multistream_decode_float(direct.dec, p.data() + skip, int(p.size() - skip), pcm.data(), 5760, 0),
                      480);
        }
        // next_sequence counts numbered packets, so it stays 0 without a header.
        EXPECT_EQ(enc.next_sequence(), c.header ? 300 : 0);
    }
}

TEST(encoder_opus, sequence_number_wraps_after_65535)
{
    // With frame size 120 and header flag 1, a low bitrate keeps the packets small.
    encoder_opus enc(opus_format(1, 48000, 8000), 120, 1);
    planar_t in(1, 120 * 64);
    uint32_t expected = 0;
    // Each call of 7680 frames gives 64 packets, and 1025 × 64 = 65600, which passes 65535.
    for (int call = 0; call < 1025; ++call) {  // 65600 packets
        enc.encode_samples(in.get(), int(in.frames()));
        size_t offset = 0;
        for (int size : enc.packet_sizes) {
            const uint8_t* p = enc.packet_bytes.data() + offset;
            // The input stays at zero throughout; only the sequence bytes matter. Packet 65536
            // must read 0 again.
            ASSERT_EQ(p[2] | p[3] << 8, int(expected & 0xffff));
            ++expected;
            offset += size_t(size);
        }
        enc.packet_sizes.clear();
    }
    EXPECT_EQ(expected, 65600u);
}

TEST(encoder_opus, long_block_never_writes_past_the_buffer)
{
    encoder_opus enc(opus_format(2, 48000, 256000), 120, 3);
    planar_t in(2, 48000);
    // Loud, high-bitrate input to push the packet sizes up.
    fill_sines(in, 0, 48000, 0.9f);
    enc.encode_samples(in.get(), 48000);
    // 48000 frames / 120 = 400 packets, all from one call.
    EXPECT_EQ(enc.packet_sizes.size(), 400u);
    const size_t sum = std::accumulate(enc.packet_sizes.begin(), enc.packet_sizes.end(), size_t(0));
    // All 400 appended packets must fit inside the fixed buffer.
    EXPECT_GE(enc.packet_bytes.size(), sum);
}

TEST(encoder_opus, other_input_rates_are_converted_to_48000)
{
    encoder_opus enc(opus_format(1, 44100), 960, 0);
    EXPECT_EQ(enc.format.sample_rate, 48000);
    // 441 Hz at 44.1 kHz must come out as 441 Hz at 48 kHz.
    planar_t in(1, 441);
    std::vector<std::vector<uint8_t>> packets;
    for (int b = 0; b < 100; ++b) {
        for (size_t f = 0; f < 441; ++f)
            in.data[0][f] = 0.5f * float(std::sin(2.0 * M_PI * 441.0 * double(b * 441 + int(f)) / 44100.0));
        enc.encode_samples(in.get(), 441);
        for (auto& p : take_packets(enc))
            packets.push_back(std::move(p));
    }
    // One second in, one second out less the converter's and the frame's hold-back.
    EXPECT_GE(packets.size(), 47u);
    // Fifty 960-frame packets would be the full second, and the lower bound of 47 leaves room for
    // the hold-back.
    EXPECT_LE(packets.size(), 50u);
    ms_decoder_t direct(1);
    std::vector<float> out;
    std::vector<float> pcm(5760);
    for (const auto& p : packets) {
        const int n = opus_multistream_decode_float(direct.dec, p.data(), int(p.size()), pcm.data(), 5760, 0);
        // Every packet holds one 960-frame frame at the 48000 Hz output rate.
        ASSERT_EQ(n, 960);
        out.insert(out.end(), pcm.begin(), pcm.begin() + n);
    }
    // The reference is 3000 frames shorter than the output, and the first 2000 output frames are
    // skipped, so the compared spans start after the converter and codec delay and are allowed
    // some lag.
    std::vector<float> expected(out.size() - 3000);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = 0.5f * float(std::sin(2.0 * M_PI * 441.0 * double(i) / 48000.0));
    std::vector<float> tail(out.begin() + 2000, out.end());
    int lag = 0;
    EXPECT_GT(best_correlation(expected, tail, 200, lag), 0.95);
}

TEST(encoder_opus, construction_failures_throw_with_the_library_text)
{
    const struct {
        int channels, frame_size;
        double rate;
        const char* message;
    } cases[] = {
        {0, 960, 48000, "Couldn't create opus encoder: invalid argument"},
        {256, 960, 48000, "Couldn't create opus encoder: invalid argument"},
        {1, 1000, 48000, "Couldn't create opus encoder: invalid argument"},
        {1, 960, 0, "Couldn't create opus resampler: "},
    };
    // Rates beyond int are bounded before they reach libopus, which then
    // takes its own maximum; no rate at all is refused.
    EXPECT_NO_THROW(encoder_opus(opus_format(128, 48000, 1e12), 960, 0));
    // A NaN bitrate has no value to bound, so construction must throw.
    EXPECT_THROW(encoder_opus(opus_format(1, 48000, std::nan("")), 960, 0), std::runtime_error);
    for (const auto& c : cases) {
        try {
            // Channels 0 and 256 and frame size 1000 are refused by libopus itself, while rate 0
            // fails earlier, when the resampler is created.
            encoder_opus enc(opus_format(c.channels, c.rate), c.frame_size, 0);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            // rfind at position 0 is a prefix test, so whatever library text follows the message
            // may vary.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// Our packets decoded by libopus directly, and by our decoder, over the
// channel counts that matter.
TEST(opus, round_trip_over_channel_counts)
{
    for (int channels : {1, 2, 8, 128}) {
        const auto fmt = opus_format(channels);
        encoder_opus enc(fmt, 960, 0);
        planar_t all(channels, 0);
        // 45 blocks of 256 frames give 11520 frames, exactly 12 packets of 960, with nothing left
        // queued.
        const auto packets = encode_sines(enc, channels, 256, 45, 48000, &all);  // 11520 frames
        ASSERT_EQ(packets.size(), 12u);

        ms_decoder_t direct(channels);
        // Flag 0: no header, matching the packets encoded with flag 0.
        decoder_opus_t ours(fmt, 48000, 0.5, 0);
        planar_t direct_out(channels, 0);
        std::vector<float> pcm(size_t(channels) * 5760);
        for (const auto& p : packets) {
            const int n = opus_multistream_decode_float(direct.dec, p.data(), int(p.size()), pcm.data(), 5760, 0);
            ASSERT_EQ(n, 960);
            for (int c = 0; c < channels; ++c)
                for (int f = 0; f < n; ++f)
                    direct_out.data[size_t(c)].push_back(pcm[size_t(f * channels + c)]);
            ours.write(p.data(), p.size());
        }
        ASSERT_EQ(ours.write_position(), 11520u);
        planar_t ours_out(channels, 11520);
        // read returns the number of frames it delivered.
        ASSERT_EQ(ours.read(ours_out.get(), channels, 11520), 11520u);

        // Our decoder matches libopus sample for sample.
        for (int c = 0; c < channels; ++c)
            ASSERT_EQ(ours_out.data[size_t(c)], direct_out.data[size_t(c)]) << channels << " channels, channel " << c;

        // The audio survives on its own channel (each carries its own
        // frequency) behind the codec's look-ahead of about 6.5 ms.
        for (int c = 0; c < channels; ++c) {
            const std::vector<float> ref(all.data[size_t(c)].begin() + 1000, all.data[size_t(c)].begin() + 5000);
            const std::vector<float> got(ours_out.data[size_t(c)].begin() + 1000, ours_out.data[size_t(c)].end());
            // Skipping 280 more frames (about 5.8 ms) and letting best_correlation search 60
            // frames of lag covers the look-ahead of about 6.5 ms, which is 312 frames.
            const std::vector<float> near(got.begin() + 280, got.end());
            int lag = 0;
            EXPECT_GT(best_correlation(ref, near, 60, lag), 0.95) << channels << " channels, channel " << c;
        }
    }
}

// Packets of 960 frames with the header, sequence numbers 0..count-1.
std::vector<std::vector<uint8_t>> header_packets(int count, int flags = 1, int frame_size = 960)
{
    encoder_opus enc(opus_format(1), frame_size, flags);
    // Flag 1 by default, so the packets carry headers numbered 0 to count−1.
    return encode_sines(enc, 1, frame_size, count, 48000);
}

std::vector<uint8_t> with_sequence(std::vector<uint8_t> p, uint16_t s)
{
    // Little-endian, as the encoder writes it. For example, 500 becomes bytes 0xF4 and 0x01.
    p[2] = uint8_t(s);
    p[3] = uint8_t(s >> 8);
    return p;
}

TEST(decoder_opus, lost_packet_becomes_silence_of_its_length)
{
    const auto packets = header_packets(6);
    // Flag 1 without the jitter flag: a gap is filled with silence and not with concealment.
    decoder_opus_t dec(opus_format(1), 48000, 0.5, 1);
    for (int i = 0; i < 4; ++i)
        dec.write(packets[size_t(i)].data(), packets[size_t(i)].size());
    // Four packets of 960 frames.
    EXPECT_EQ(dec.write_position(), 3840u);
    dec.write(packets[5].data(), packets[5].size());  // 4 lost
    // 3840 + 960 frames of silence for packet 4 + 960 decoded frames = 5760.
    EXPECT_EQ(dec.write_position(), 5760u);
    EXPECT_EQ(dec.last_sequence(), 5);
    planar_t out(1, 5760);
    ASSERT_EQ(dec.read(out.get(), 1, 5760), 5760u);
    // Packet 4's span is exactly zero.
    for (size_t f = 3840; f < 4800; ++f)
        ASSERT_EQ(out.data[0][f], 0.0f) << f;
    float energy = 0;
    // Packet 5 still decodes with real signal after the gap.
    for (size_t f = 4800; f < 5760; ++f)
        energy += out.data[0][f] * out.data[0][f];
    EXPECT_GT(energy, 1.0f);
}

TEST(decoder_opus, late_packet_is_logged_and_dropped)
{
    test::captured_log_t log;
    const auto packets = header_packets(6);
    decoder_opus_t dec(opus_format(1), 48000, 0.5, 1);
    dec.write(packets[0].data(), packets[0].size());
    // 1 to 4 are missing, so 4 × 960 frames of silence are written before packet 5.
    dec.write(packets[5].data(), packets[5].size());
    const uint64_t w = dec.write_position();
    // Packet 3 is older than 5, so it writes nothing; last_sequence still moves to 3.
    dec.write(packets[3].data(), packets[3].size());
    EXPECT_EQ(dec.write_position(), w);
    EXPECT_EQ(dec.last_sequence(), 3);
    EXPECT_EQ(log.count("0008 msg "), 1u);
    EXPECT_EQ(log.count("decoder_opus_t::decode_impl - packet reordering detected, previous seq: 5, current seq: 3\n"), 1u)
        << log.text();
    // The next in order after 3 is 4: no loss handling.
    dec.write(packets[4].data(), packets[4].size());
    // Because last_sequence is now 3, packet 4 counts as the next one in order, and only its own
    // 960 frames are added.
    EXPECT_EQ(dec.write_position(), w + 960);
}

// The jitter buffer of talkback's voice: packets out of order within its
// depth play in order, a missing one is concealed (not silence), a late or
// repeated one is dropped without counting as lost, a sender that starts its
// numbers again is followed, and a long gap becomes silence.
TEST(decoder_opus, jitter_buffer_reorders_within_its_depth_and_conceals_the_rest)
{
    const auto packets = header_packets(40);
    constexpr uint64_t f = 960;
    struct row_t {
        const char* name;
        std::vector<int> order;  // packet indexes in arrival order (-n: packet n numbered 0 + n - 100)
        uint64_t frames;         // written in the end
        uint64_t lost, late;
        std::vector<int> concealed;  // packets whose place holds concealment
    };
    const std::vector<row_t> rows = {
        {"in order", {0, 1, 2, 3, 4, 5}, 6 * f, 0, 0, {}},
        {"swapped pair", {0, 1, 2, 4, 3, 5}, 6 * f, 0, 0, {}},
        {"two ahead of a late one", {0, 1, 2, 4, 5, 3, 6}, 7 * f, 0, 0, {}},
        {"lost", {0, 1, 2, 4, 5, 6, 7}, 8 * f, 1, 0, {3}},
        {"later than the depth", {0, 1, 2, 4, 5, 6, 3, 7}, 8 * f, 1, 1, {3}},
        {"repeated", {0, 1, 2, 2, 3}, 4 * f, 0, 1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The jitter flag turns on reordering and concealment.
        decoder_opus_t dec(opus_format(1), 48000, 2.0, 1 | opus_decode_flag_jitter);
        // The reference receives 0 to top in order, giving the samples each packet should produce.
        decoder_opus_t ref(opus_format(1), 48000, 2.0, 1);  // every packet in order
        int top = 0;
        for (int i : row.order) {
            dec.write(packets[size_t(i)].data(), packets[size_t(i)].size());
            // top is the highest index written; the reference decodes every packet up to it.
            top = std::max(top, i);
        }
        for (int i = 0; i <= top; ++i) ref.write(packets[size_t(i)].data(), packets[size_t(i)].size());
        EXPECT_EQ(dec.write_position(), row.frames);
        EXPECT_EQ(dec.lost_packets(), row.lost);
        EXPECT_EQ(dec.late_packets(), row.late);
        planar_t out(1, row.frames), want(1, row.frames);
        ASSERT_EQ(dec.read(out.get(), 1, unsigned(row.frames)), unsigned(row.frames));
        ASSERT_EQ(ref.read(want.get(), 1, unsigned(row.frames)), unsigned(row.frames));
        for (int i = 0; i <= top; ++i) {
            const bool concealed = std::find(row.concealed.begin(), row.concealed.end(), i) != row.concealed.end();
            float energy = 0, diff = 0;
            for (size_t k = size_t(i) * f; k < size_t(i + 1) * f; ++k) {
                energy += out.data[0][k] * out.data[0][k];
                diff += std::fabs(out.data[0][k] - want.data[0][k]);
            }
            if (concealed) {
                EXPECT_GT(energy, 1.0f) << "packet " << i << " is concealed, not silent";
            } else if (i < (row.concealed.empty() ? top + 1 : row.concealed.front())) {
                EXPECT_EQ(diff, 0.0f) << "packet " << i << " plays as in order";
            }
        }
    }

    // A sender that starts again at 0, and a gap too long to conceal.
    decoder_opus_t dec(opus_format(1), 48000, 2.0, 1 | opus_decode_flag_jitter);
    // Packets numbered 1000 to 1029, then the sender restarts at 0 to 2; the restart is followed
    // with no loss counted.
    for (int i = 0; i < 30; ++i) dec.write(with_sequence(packets[size_t(i)], uint16_t(1000 + i)).data(), packets[size_t(i)].size());
    for (int i = 0; i < 3; ++i) dec.write(packets[size_t(i)].data(), packets[size_t(i)].size());
    EXPECT_EQ(dec.write_position(), 33 * f);
    EXPECT_EQ(dec.lost_packets(), 0u);
    dec.write(with_sequence(packets[3], 500).data(), packets[3].size());
    // The jump from 2 to 500 counts 3 to 499 as lost, which is 497 packets.
    EXPECT_EQ(dec.lost_packets(), 497u);
    EXPECT_GT(dec.write_position(), 34 * f);
    // The gap fill never adds more than the ring holds.
    EXPECT_LE(dec.write_position() - 33 * f, dec.ring_size());
}

TEST(decoder_opus, first_packet_after_the_initial_65535_is_in_order)
{
    const auto packets = header_packets(1);
    decoder_opus_t dec(opus_format(1), 48000, 0.5, 1);
    // A new decoder starts at 65535, so 0 is the next packet in order.
    EXPECT_EQ(dec.last_sequence(), 65535);
    dec.write(packets[0].data(), packets[0].size());
    EXPECT_EQ(dec.write_position(), 960u);
    // Across the wrap: 65535 then 0 is in order. The first packet, 65534,
    // looks older than the initial 65535 and is dropped.
    decoder_opus_t wrap(opus_format(1), 48000, 0.5, 1);
    // 65534 is older than 65535 across the wrap, so it is dropped.
    wrap.write(with_sequence(packets[0], 65534).data(), packets[0].size());
    EXPECT_EQ(wrap.write_position(), 0u);
    wrap.write(with_sequence(packets[0], 65535).data(), packets[0].size());
    // 65535 equals the initial value, and a repeat is decoded again, as the death test shows; 0
    // then follows in order, giving 2 × 960.
    wrap.write(with_sequence(packets[0], 0).data(), packets[0].size());
    EXPECT_EQ(wrap.write_position(), 1920u);
}

TEST(decoder_opus, foreign_headers_are_dropped_silently)
{
    test::captured_log_t log;
    const auto packets = header_packets(2);
    decoder_opus_t dec(opus_format(1), 48000, 0.5, 1);
    auto version2 = packets[0];
    version2[0] = 2;
    auto reserved = packets[0];
    reserved[1] = 2;
    dec.write(version2.data(), version2.size());
    dec.write(reserved.data(), reserved.size());
    EXPECT_EQ(dec.write_position(), 0u);
    // Rejected headers leave the sequence state untouched.
    EXPECT_EQ(dec.last_sequence(), 65535);
    // Foreign headers are dropped without any log line.
    EXPECT_EQ(log.text(), "");
}

TEST(decoder_opus, cut_packets_are_dropped_with_one_line_each)
{
    test::captured_log_t log;
    const auto packets = header_packets(2);
    decoder_opus_t dec(opus_format(1), 48000, 0.5, 1);
    dec.write(packets[0].data(), packets[0].size());
    const uint8_t short_header[] = {1, 0, 1};
    dec.write(short_header, sizeof short_header);
    EXPECT_EQ(log.count("decoder_opus_t::decode_impl - packet of 3 bytes is shorter than its header, dropped"), 1u);
    const uint8_t header_only[] = {1, 0, 1, 0};
    dec.write(header_only, sizeof header_only);
    EXPECT_EQ(log.count("decoder_opus_t::decode_impl - packet without payload, dropped"), 1u);
    EXPECT_EQ(dec.write_position(), 960u);
    // Neither cut packet changed the sequence, so packet 1 still follows 0.
    EXPECT_EQ(dec.last_sequence(), 0);
    // Nothing was disturbed: the next packet follows on.
    dec.write(packets[1].data(), packets[1].size());
    EXPECT_EQ(dec.write_position(), 1920u);

    // An undecodable payload: logged, nothing committed.
    auto garbage = with_sequence(std::vector<uint8_t>{1, 0, 0, 0, 0xff, 0xff, 0xff}, 2);
    dec.write(garbage.data(), garbage.size());
    EXPECT_EQ(dec.write_position(), 1920u);
    EXPECT_EQ(log.count("decode_impl - Failed to decode samples: "), 1u) << log.text();
}

namespace {
// Time in milliseconds for the log limiter, which the tests move by hand.
uint64_t fake_log_ms = 0;
uint64_t fake_log_clock() { return fake_log_ms; }
}  // namespace

// A peer can send bad packets without end: each kind is logged once a
// minute, with how many came since its last line, and the kinds do not share
// their limit.
TEST(decoder_opus, a_stream_of_bad_packets_logs_each_kind_once_a_minute_with_a_count)
{
    // 2880 frames exceed the 2048-frame ring that a 0.0 setting gives.
    encoder_opus long_enc(opus_format(1), 2880, 1);  // 60 ms packets, longer than a 2048-frame ring
    const auto long_packet = encode_sines(long_enc, 1, 2880, 1, 48000)[0];
    struct row_t {
        const char* kind;
        std::vector<uint8_t> packet;
        const char* needle;
    };
    const std::vector<row_t> rows = {
        {"short", {1, 0, 1}, "is shorter than its header, dropped"},
        {"empty", {1, 0, 1, 0}, "packet without payload, dropped"},
        {"undecodable", {1, 0, 0, 0, 0xff, 0xff, 0xff}, "Failed to decode samples"},
        {"too long", long_packet, "does not fit the 2048-frame buffer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        test::captured_log_t log;
        fake_log_ms = 1000;
        decoder_opus_t dec(opus_format(1), 48000, 0.0, 1);
        dec.set_log_clock(fake_log_clock);
        std::vector<uint8_t> packet = row.packet;
        uint16_t sequence = 0;
        auto send = [&] {
            // Each packet follows on: a bad one is not a lost one.
            if (packet.size() >= 4) {
                packet[2] = uint8_t(sequence);
                packet[3] = uint8_t(sequence >> 8);
            }
            ++sequence;
            dec.write(packet.data(), packet.size());
        };
        // 100 bad packets at the same moment give one line, and it counts only the first.
        for (int i = 0; i < 100; ++i) send();
        EXPECT_EQ(log.count(row.needle), 1u) << log.text();
        EXPECT_EQ(log.count("(1 such packets since the last line)"), 1u) << log.text();
        // 59999 ms after the first line, still within the minute, so no new line.
        fake_log_ms += 59999;
        send();
        EXPECT_EQ(log.count(row.needle), 1u) << "within the minute";
        fake_log_ms += 1;
        // At 60000 ms a second line appears. It counts 99 suppressed packets + the one at 59999 +
        // this one = 101.
        send();
        EXPECT_EQ(log.count(row.needle), 2u) << log.text();
        EXPECT_EQ(log.count("(101 such packets since the last line)"), 1u) << log.text();
        // Another kind has a limit of its own.
        const uint8_t short_header[] = {1, 0, 1};
        if (std::string(row.kind) != "short") {
            dec.write(short_header, sizeof short_header);
            // The short kind has its own limit, so it logs right after the other kind's line.
            EXPECT_EQ(log.count("is shorter than its header"), 1u);
        }
        // No kind of bad packet ever writes frames.
        EXPECT_EQ(dec.write_position(), 0u);
    }
}

TEST(decoder_opus, packet_longer_than_the_ring_is_dropped)
{
    test::captured_log_t log;
    encoder_opus enc(opus_format(1), 2880, 1);  // 60 ms packets
    const auto packets = encode_sines(enc, 1, 2880, 2, 48000);
    decoder_opus_t dec(opus_format(1), 48000, 0.0, 1);  // ring 2048
    ASSERT_EQ(dec.ring_size(), 2048u);
    dec.write(packets[0].data(), packets[0].size());
    EXPECT_EQ(dec.write_position(), 0u);
    EXPECT_EQ(log.count("decoder_opus_t::decode_impl - packet of 2880 frames does not fit the 2048-frame buffer, dropped"),
              1u)
        << log.text();
}

TEST(decoder_opus, long_loss_never_fills_more_than_the_ring)
{
    const auto packets = header_packets(2);
    decoder_opus_t dec(opus_format(1), 48000, 0.0, 1);  // ring 2048
    dec.write(packets[0].data(), packets[0].size());
    dec.write(with_sequence(packets[1], 60000).data(), packets[1].size());
    // 59999 lost packets: silence up to the ring's room, then the packet.
    EXPECT_EQ(dec.write_position(), 960u + (2048 - 960) + 960);
    EXPECT_EQ(dec.last_sequence(), 60000);
}

// `count` mono packets of 20 ms with our 4-byte header, from a libopus
// encoder set up so that it carries in-band FEC data: a speech mode (24
// kbit/s) and a high expected loss. `fec_bit` is the header's FEC flag.
std::vector<std::vector<uint8_t>> fec_packets(int count, bool fec_bit)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    // A low bitrate, in-band FEC and a 20% expected loss make libopus add FEC data.
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    std::vector<std::vector<uint8_t>> packets;
    planar_t in(1, 960);
    for (int i = 0; i < count; ++i) {
        fill_sines(in, uint64_t(i) * 960, 48000);
        // 4 bytes reserved for our header before up to 1500 payload bytes.
        std::vector<uint8_t> p(4 + 1500);
        const int n = opus_encode_float(enc, in.data[0].data(), 960, p.data() + 4, 1500);
        EXPECT_GT(n, 0);
        p.resize(4 + size_t(std::max(n, 0)));
        p[0] = 1;
        // Header: byte 0 is 1, byte 1 is the FEC flag, and bytes 2–3 are the sequence,
        // little-endian.
        p[1] = fec_bit ? 1 : 0;
        p[2] = uint8_t(i);
        p[3] = uint8_t(i >> 8);
        packets.push_back(std::move(p));
    }
    opus_encoder_destroy(enc);
    return packets;
}

// Packets 3, 5 and 6 are lost. The frame just before a packet whose header
// says it carries in-band FEC comes back exactly as libopus's own FEC decode
// of that packet restores it, which is not what concealment would have made
// up; without the flag it is silence. Lost frames further back are silence
// either way.
TEST(decoder_opus, fec_restores_exactly_the_missing_frame)
{
    for (const bool fec : {false, true}) {
        const auto packets = fec_packets(8, fec);
        // Header only, without the jitter flag, so a plain gap becomes silence.
        decoder_opus_t dec(opus_format(1), 48000, 0.5, opus_flag_header);
        ms_decoder_t reference(1);
        // Gets the same packets as reference, so that its concealed frame can show that FEC
        // produced something different.
        ms_decoder_t concealing(1);
        std::vector<float> expected;
        std::vector<float> frame(960);
        std::vector<float> concealed(960);
        int previous = -1;
        for (const int i : {0, 1, 2, 4, 7}) {
            const auto& packet = packets[size_t(i)];
            dec.write(packet.data(), packet.size());
            const unsigned char* payload = packet.data() + 4;
            const auto length = opus_int32(packet.size() - 4);
            // For example, i = 7 after 4 gives 2 lost (5 and 6): silence for 5, then 6 restored
            // from packet 7's FEC data.
            const int lost = i - previous - 1;
            if (lost > 0) {
                expected.insert(expected.end(), size_t(lost - 1) * 960, 0.0f);
                if (fec) {
                    // fec = 1 decodes the frame before this packet from its redundant data.
                    ASSERT_EQ(opus_multistream_decode_float(reference.dec, payload, length, frame.data(), 960, 1), 960);
                    // A null packet asks libopus for concealment of the missing frame.
                    ASSERT_EQ(opus_multistream_decode_float(concealing.dec, nullptr, 0, concealed.data(), 960, 0), 960);
                    EXPECT_NE(frame, concealed) << "packet " << i << " carries no FEC data";
                    expected.insert(expected.end(), frame.begin(), frame.end());
                } else {
                    expected.insert(expected.end(), 960, 0.0f);
                }
            }
            ASSERT_EQ(opus_multistream_decode_float(reference.dec, payload, length, frame.data(), 960, 0), 960);
            expected.insert(expected.end(), frame.begin(), frame.end());
            // Keeps the concealing decoder's state in step with the reference.
            ASSERT_EQ(opus_multistream_decode_float(concealing.dec, payload, length, concealed.data(), 960, 0), 960);
            previous = i;
        }
        ASSERT_EQ(dec.write_position(), expected.size()) << fec;
        planar_t out(1, expected.size());
        ASSERT_EQ(dec.read(out.get(), 1, unsigned(expected.size())), expected.size());
        for (size_t f = 0; f < expected.size(); ++f)
            ASSERT_EQ(out.data[0][f], expected[f]) << "FEC " << fec << ", frame " << f;
        float restored = 0;
        for (size_t f = 3 * 960; f < 4 * 960; ++f)
            restored += expected[f] * expected[f];
        if (fec)
            EXPECT_GT(restored, 1.0f);
        else
            EXPECT_EQ(restored, 0.0f);
    }
}

TEST(decoder_opus, without_header_every_packet_is_decoded)
{
    const auto packets = header_packets(3, 0);
    decoder_opus_t dec(opus_format(1), 48000, 0.5, 0);
    for (const auto& p : packets)
        dec.write(p.data(), p.size());
    // An empty write adds nothing.
    dec.write(nullptr, 0);
    EXPECT_EQ(dec.write_position(), 2880u);
}

TEST(decoder_opus, construction)
{
    // With 0 channels no decoder is created, and writes are ignored.
    decoder_opus_t none(opus_format(0), 48000, 0.5, 0);
    const uint8_t p[] = {1, 2, 3};
    none.write(p, sizeof p);  // no decoder: nothing happens
    EXPECT_EQ(none.write_position(), 0u);
    try {
        decoder_opus_t too_many(opus_format(256), 48000, 0.1, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't create opus decoder: invalid argument");
    }
}

// The once-only line is process state, so it is checked in a fresh process.
TEST(decoder_opus_death, repeated_sequence_is_decoded_again_and_logged_once)
{
    // The threadsafe style runs the child as a fresh process, so the once-only state starts unset.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if three writes of sequence 0 gave 3 × 960 frames and exactly one log
    // line. The first write follows the initial 65535, and the two repeats are decoded again.
    EXPECT_EXIT(
        {
            test::captured_log_t log;
            const auto packets = header_packets(1);
            decoder_opus_t dec(opus_format(1), 48000, 0.5, 1);
            for (int i = 0; i < 3; ++i)
                dec.write(packets[0].data(), packets[0].size());
            const bool ok =
                dec.write_position() == 3 * 960 &&
                log.count("decoder_opus_t::decode_impl num decoded samples less than 0 this has not to happen") == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
