// PCM encoders and decoders: exact bytes both ways, and round trips.
#include "codec_test_support.h"
#include "codecs/decoder_pcm.h"
#include "codecs/encoder_pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

using namespace codec_test;

namespace {

// Returns the bytes of the encoder's only packet. packet_bytes can be longer than the packet (see
// packet_buffer_only_grows), so it slices by packet_sizes[0]. If no packet was produced, it still
// flags the count mismatch and returns an empty vector instead of indexing past the end.
std::vector<uint8_t> packet_of(const encoder& enc)
{
    EXPECT_EQ(enc.packet_sizes.size(), 1u);
    if (enc.packet_sizes.empty())
        return {};
    return {enc.packet_bytes.begin(), enc.packet_bytes.begin() + enc.packet_sizes[0]};
}

// Wraps the single sample as one channel of one frame, so the encoder must be built for one
// channel. The packet it returns replaces any earlier one, which lets a single encoder serve every
// case.
std::vector<uint8_t> encode_one(encoder& enc, float x)
{
    float* ch[1] = {&x};
    enc.encode_samples(ch, 1);
    return packet_of(enc);
}

// Bytes are little-endian int16 scaled by 32768. For example, 0.5 gives 16384 = 0x4000, written as
// 00 40. Input of 1.0 or more clamps to 32767 (ff 7f), input of -1.0 or less gives -32768 (00 80),
// and infinities clamp the same way.
TEST(encoder_pcm16, sample_bytes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1.0f, {0xff, 0x7f}},   {-1.0f, {0x00, 0x80}},      {0.5f, {0x00, 0x40}}, {1.5f, {0xff, 0x7f}},
        {-1.5f, {0x00, 0x80}},  {0.0f, {0x00, 0x00}},       {-0.5f, {0x00, 0xc0}},
        // Truncation toward zero: 1.9 / 32768 and -1.9 / 32768 give 1 and -1.
        {1.9f / 32768, {0x01, 0x00}}, {-1.9f / 32768, {0xff, 0xff}},
        {inf, {0xff, 0x7f}},    {-inf, {0x00, 0x80}},
    };
    encoder_pcm16 enc(make_format(audio_codec_raw, 1, 48000, 16));
    for (const auto& c : cases)
        EXPECT_EQ(encode_one(enc, c.in), c.bytes) << c.in;
    // NaN has no right answer; it must only land inside the range.
    EXPECT_EQ(encode_one(enc, nan).size(), 2u);
}

// Bytes are three-byte little-endian values scaled by 8388608. For example, -1/8388608 gives -1,
// and its low 24 bits are ff ff ff. Input of 2.0 clamps to 0x7fffff. 1.9/8388608 truncates to 1,
// just as in the 16-bit case.
TEST(encoder_pcm24, sample_bytes)
{
    const struct {
        float in;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1.0f, {0xff, 0xff, 0x7f}},  {-1.0f, {0x00, 0x00, 0x80}}, {0.5f, {0x00, 0x00, 0x40}},
        {2.0f, {0xff, 0xff, 0x7f}},  {-2.0f, {0x00, 0x00, 0x80}}, {0.0f, {0x00, 0x00, 0x00}},
        {-0.5f, {0x00, 0x00, 0xc0}}, {1.0f / 8388608, {0x01, 0x00, 0x00}}, {-1.0f / 8388608, {0xff, 0xff, 0xff}},
        {1.9f / 8388608, {0x01, 0x00, 0x00}},
    };
    encoder_pcm24 enc(make_format(audio_codec_raw, 1, 48000, 24));
    for (const auto& c : cases)
        EXPECT_EQ(encode_one(enc, c.in), c.bytes) << c.in;
}

// The two channels are written one after the other, not interleaved. The 16-bit packet holds
// channel 0's 0.5, -0.5 and 1.0, then channel 1's -1.0, 0.0 and 0.25 (0.25 gives 8192 = 00 20).
TEST(encoder_pcm, packets_are_planar_channel_after_channel)
{
    planar_t block(2, 3);
    block.data[0] = {0.5f, -0.5f, 1.0f};
    block.data[1] = {-1.0f, 0.0f, 0.25f};

    encoder_pcm16 e16(make_format(audio_codec_raw, 2, 48000, 16));
    // packet_of expects exactly one size afterwards, so this only passes if encode_samples clears
    // packet_sizes before appending.
    e16.packet_sizes.push_back(99);  // a caller that forgot to empty it
    e16.encode_samples(block.get(), 3);
    EXPECT_EQ(packet_of(e16), (std::vector<uint8_t>{0x00, 0x40, 0x00, 0xc0, 0xff, 0x7f,  //
                                                    0x00, 0x80, 0x00, 0x00, 0x00, 0x20}));

    encoder_pcm24 e24(make_format(audio_codec_raw, 2, 48000, 24));
    e24.encode_samples(block.get(), 3);
    EXPECT_EQ(packet_of(e24), (std::vector<uint8_t>{0x00, 0x00, 0x40, 0x00, 0x00, 0xc0, 0xff, 0xff, 0x7f,  //
                                                    0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20}));
    // Both PCM encoders report zero latency for a 256-frame request, since every sample is
    // converted at once.
    EXPECT_EQ(e16.latency(256), 0);
    EXPECT_EQ(e24.latency(256), 0);
}

// Whole blocks go through vector loops and their tails through the
// one-sample conversion: both must give the same bytes, and the decoders
// must give back exactly the integers.
TEST(pcm, block_conversion_matches_the_sample_conversion)
{
    // Includes half-step values on both edges of each depth's range, values far out of range,
    // signed zero and NaN. The point is to reach the clamping and rounding branches of both paths.
    const float specials[] = {1.0f, -1.0f, 0.5f, 1.5f, -1.5f, 0.0f, -0.0f, 1e10f, -1e10f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 32767.5f / 32768, -32768.5f / 32768,
                              8388607.5f / 8388608, 1.0f / 8388608, -1.0f / 8388608, 0.99999f};
    // A fixed seed makes any failure repeat with the same samples.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> any(-1.2f, 1.2f);
    for (int frames : {1, 3, 4, 7, 8, 9, 37, 256}) {
        planar_t block(3, size_t(frames));
        size_t k = 0;
        // Every third sample is a special value, so the specials land in different channels and at
        // both block and tail positions.
        for (auto& ch : block.data)
            for (auto& x : ch)
                x = (k++ % 3 == 0) ? specials[k % std::size(specials)] : any(rng);

        encoder_pcm16 e16(make_format(audio_codec_raw, 3, 48000, 16));
        encoder_pcm24 e24(make_format(audio_codec_raw, 3, 48000, 24));
        e16.encode_samples(block.get(), frames);
        e24.encode_samples(block.get(), frames);
        // Packet length is frames × 3 channels × bytes per sample. For example, 37 frames give 222
        // bytes at 16 bits and 333 at 24.
        ASSERT_EQ(e16.packet_sizes[0], frames * 3 * 2);
        ASSERT_EQ(e24.packet_sizes[0], frames * 3 * 3);
        decoder_pcm_16_t d16(make_format(audio_codec_raw, 3, 48000, 16), 48000, 0.1);
        decoder_pcm_24_t d24(make_format(audio_codec_raw, 3, 48000, 24), 48000, 0.1);
        // Exact-size copies: a vector load past the packet would be caught.
        std::vector<uint8_t> p16(e16.packet_bytes.begin(), e16.packet_bytes.begin() + e16.packet_sizes[0]);
        std::vector<uint8_t> p24(e24.packet_bytes.begin(), e24.packet_bytes.begin() + e24.packet_sizes[0]);
        d16.write(p16.data(), p16.size());
        d24.write(p24.data(), p24.size());
        planar_t o16(3, size_t(frames)), o24(3, size_t(frames));
        // read returns the number of frames it actually took from the buffer. Anything short of
        // all of them means the packet was not fully committed.
        ASSERT_EQ(d16.read(o16.get(), 3, unsigned(frames)), unsigned(frames));
        ASSERT_EQ(d24.read(o24.get(), 3, unsigned(frames)), unsigned(frames));

        for (int c = 0; c < 3; ++c) {
            for (int f = 0; f < frames; ++f) {
                const float x = block.data[size_t(c)][size_t(f)];
                // Channel c's samples start c × frames samples into the packet, because of the
                // planar layout.
                const size_t i = size_t(c * frames + f);
                // The one-sample conversions serve as the reference for each byte and for each
                // decoded value.
                const int16_t v16 = pcm16_from_float(x);
                const int32_t v24 = pcm24_from_float(x);
                ASSERT_EQ(p16[i * 2] | p16[i * 2 + 1] << 8, uint16_t(v16)) << x << " at " << frames << "/" << f;
                // A negative v24 sign-extends in uint32_t, so only its low 24 bits are compared
                // with the three bytes.
                ASSERT_EQ(p24[i * 3] | p24[i * 3 + 1] << 8 | p24[i * 3 + 2] << 16, uint32_t(v24) & 0xffffff)
                    << x << " at " << frames << "/" << f;
                // The decoders divide the integer by 2^15 or 2^23, so decoding gives back the
                // encoded integer exactly. For example, 0x8000 returns -1.0.
                ASSERT_EQ(o16.data[size_t(c)][size_t(f)], float(v16) / 32768) << x;
                ASSERT_EQ(o24.data[size_t(c)][size_t(f)], float(v24) / 8388608) << x;
            }
        }
    }
}

// The direct form is the same packet with the WebSocket masking applied
// from its first byte: every channel length (odd ones put a channel's start
// at each phase of the key), both depths, and nothing written past the
// spare bytes.
TEST(encoder_pcm, masked_block_is_the_packet_xor_the_key)
{
    // Byte i of the masked output is XORed with key[i % 4], counting from the first byte of the
    // block.
    const uint8_t key[4] = {0x5a, 0xc3, 0x01, 0xfe};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> any(-1.2f, 1.2f);
    for (int bits : {16, 24}) {
        for (int channels : {1, 2, 3, 5}) {
            for (int frames : {1, 3, 4, 5, 7, 8, 9, 37, 256}) {
                planar_t block(channels, size_t(frames));
                for (auto& ch : block.data)
                    for (auto& x : ch) x = any(rng);
                const audio_format_t fmt = make_format(audio_codec_raw, channels, 48000, bits);
                // The two encoders are separate, so the plain path's packet members do not affect
                // the masked call, and the check after it can prove that encode_block_masked
                // leaves packet_sizes untouched.
                std::unique_ptr<encoder> plain, direct;
                if (bits == 16) {
                    plain = std::make_unique<encoder_pcm16>(fmt);
                    direct = std::make_unique<encoder_pcm16>(fmt);
                } else {
                    plain = std::make_unique<encoder_pcm24>(fmt);
                    direct = std::make_unique<encoder_pcm24>(fmt);
                }
                plain->encode_samples(block.get(), frames);
                const std::vector<uint8_t> packet = packet_of(*plain);
                // block_bytes must predict the exact packet length, frames × channels × bits / 8,
                // before anything is encoded.
                ASSERT_EQ(direct->block_bytes(frames), packet.size());
                const uint8_t guard = 0xa7;
                // The buffer is filled with a guard byte. The masked encoder may scribble over up
                // to block_spare_bytes past the packet, but the last 8 bytes must still hold the
                // guard afterwards.
                std::vector<uint8_t> out(packet.size() + encoder::block_spare_bytes + 8, guard);
                // The return value is the byte count of the masked block, which must equal the
                // plain packet length.
                ASSERT_EQ(direct->encode_block_masked(block.get(), frames, out.data(), key), packet.size());
                for (size_t i = 0; i < packet.size(); ++i)
                    ASSERT_EQ(out[i], packet[i] ^ key[i % 4]) << bits << " bits, " << channels << "x" << frames << " at " << i;
                for (size_t i = packet.size() + encoder::block_spare_bytes; i < out.size(); ++i)
                    ASSERT_EQ(out[i], guard) << "written past the spare bytes at " << i;
                EXPECT_TRUE(direct->packet_sizes.empty());  // the packet members are left alone
            }
        }
    }
    // With zero frames, both the size query and the masked encode report no bytes.
    planar_t block(2, 4);
    encoder_pcm24 e(make_format(audio_codec_raw, 2, 48000, 24));
    uint8_t out[64];
    EXPECT_EQ(e.block_bytes(0), 0u);
    EXPECT_EQ(e.encode_block_masked(block.get(), 0, out, key), 0u);
}

// 100 stereo 16-bit frames need 400 bytes and 10 need 40. The buffer keeps its 400 bytes, and only
// packet_sizes[0] tells the real packet length.
TEST(encoder_pcm, packet_buffer_only_grows)
{
    encoder_pcm16 enc(make_format(audio_codec_raw, 2, 48000, 16));
    planar_t big(2, 100), small(2, 10);
    enc.encode_samples(big.get(), 100);
    EXPECT_EQ(enc.packet_bytes.size(), 400u);
    enc.encode_samples(small.get(), 10);
    EXPECT_EQ(enc.packet_bytes.size(), 400u);
    ASSERT_EQ(enc.packet_sizes.size(), 1u);
    EXPECT_EQ(enc.packet_sizes[0], 40);
}

// A decoder small enough to wrap quickly: ring 2048 frames with no buffer.
template <typename decoder_type>
std::unique_ptr<decoder_type> small_decoder(int channels, int bits)
{
    // A buffer of 0.0 seconds gives the smallest ring, so the wrap and overflow paths are reached
    // with little data.
    return std::make_unique<decoder_type>(make_format(audio_codec_raw, channels, 48000, bits), 48000, 0.0);
}

// Reads exactly frames frames and flags a short read. It returns channel 0 and, when asked, copies
// channel 1 into second.
std::vector<float> read_all(decoder_t& dec, int channels, unsigned frames, std::vector<float>* second = nullptr)
{
    planar_t out(channels, frames);
    EXPECT_EQ(dec.read(out.get(), channels, frames), frames);
    if (second && channels > 1)
        *second = out.data[1];
    return out.data[0];
}

// Each case uses a fresh decoder, so the single frame read back is that case's own bytes. The
// largest positive code 0x7fff decodes to 32767/32768 and never reaches 1.0.
TEST(decoder_pcm, sample_values)
{
    const struct {
        std::vector<uint8_t> bytes;
        float value;
    } cases16[] = {
        {{0x00, 0x80}, -1.0f}, {{0xff, 0x7f}, 32767.0f / 32768}, {{0x00, 0x00}, 0.0f}, {{0xff, 0xff}, -1.0f / 32768},
        {{0x00, 0x40}, 0.5f},
    };
    for (const auto& c : cases16) {
        auto dec = small_decoder<decoder_pcm_16_t>(1, 16);
        dec->write(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(read_all(*dec, 1, 1)[0], c.value);
    }
    const struct {
        std::vector<uint8_t> bytes;
        float value;
    } cases24[] = {
        {{0xff, 0xff, 0x7f}, 8388607.0f / 8388608}, {{0x00, 0x00, 0x80}, -1.0f}, {{0xff, 0xff, 0xff}, -1.0f / 8388608},
        {{0x00, 0x00, 0x40}, 0.5f}, {{0x01, 0x00, 0x00}, 1.0f / 8388608},
    };
    for (const auto& c : cases24) {
        auto dec = small_decoder<decoder_pcm_24_t>(1, 24);
        dec->write(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(read_all(*dec, 1, 1)[0], c.value);
    }
}

// With two 16-bit channels, one frame of every channel takes 4 bytes. Nine bytes therefore hold
// two frames (channel 0 takes the first two samples, channel 1 the next two), and the last byte is
// ignored.
TEST(decoder_pcm, planar_layout_and_ignored_tail)
{
    auto dec = small_decoder<decoder_pcm_16_t>(2, 16);
    // Two frames per channel plus one stray byte.
    const uint8_t packet[] = {0x00, 0x40, 0x00, 0xc0, 0x00, 0x80, 0xff, 0x7f, 0x55};
    dec->write(packet, sizeof packet);
    EXPECT_EQ(dec->write_position(), 2u);
    std::vector<float> ch1;
    const auto ch0 = read_all(*dec, 2, 2, &ch1);
    EXPECT_EQ(ch0, (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(ch1, (std::vector<float>{-1.0f, 32767.0f / 32768}));

    // Fewer bytes than one frame of every channel: nothing written or committed.
    const uint8_t tiny[] = {0x01, 0x02, 0x03};
    // Three bytes are less than one 4-byte frame set, so zero frames are committed and the write
    // position stays at 2.
    dec->write(tiny, sizeof tiny);
    EXPECT_EQ(dec->write_position(), 2u);
}

// A block that crosses the end of the ring continues with the next sample.
TEST(decoder_pcm, block_crossing_the_ring_end_continues_exactly)
{
    // The values are multiples of 1/1024 below 1, for example 999/1024 = 31968/32768. They survive
    // 16-bit and 24-bit quantization exactly, so equality holds across the ring wrap.
    for (int bits : {16, 24}) {
        std::unique_ptr<decoder_t> dec;
        std::unique_ptr<encoder> enc;
        if (bits == 16) {
            dec = small_decoder<decoder_pcm_16_t>(2, 16);
            enc = std::make_unique<encoder_pcm16>(make_format(audio_codec_raw, 2, 48000, 16));
        } else {
            dec = small_decoder<decoder_pcm_24_t>(2, 24);
            enc = std::make_unique<encoder_pcm24>(make_format(audio_codec_raw, 2, 48000, 24));
        }
        ASSERT_EQ(dec->ring_size(), 2048u);
        planar_t block(2, 700);
        uint64_t pos = 0;
        for (int round = 0; round < 4; ++round) {  // 4 × 700 crosses 2048 inside round 3
            for (size_t f = 0; f < 700; ++f) {
                block.data[0][f] = float(int(pos + f) % 1000) / 1024.0f;
                block.data[1][f] = -float(int(pos + f) % 1000) / 1024.0f;
            }
            enc->encode_samples(block.get(), 700);
            // Only packet_sizes[0] bytes are passed, because packet_bytes can hold more.
            dec->write(enc->packet_bytes.data(), size_t(enc->packet_sizes[0]));
            std::vector<float> ch1;
            const auto ch0 = read_all(*dec, 2, 700, &ch1);
            for (size_t f = 0; f < 700; ++f) {
                ASSERT_EQ(ch0[f], block.data[0][f]) << bits << " bits, frame " << pos + f;
                ASSERT_EQ(ch1[f], block.data[1][f]) << bits << " bits, frame " << pos + f;
            }
            pos += 700;
        }
    }
}

// 2049 mono frames exceed the 2048-frame ring, so the whole packet is dropped. The write position
// stays at the 2 earlier frames, those frames still read as 0.5, and one log line names the frame
// count.
TEST(decoder_pcm, packet_larger_than_the_ring_is_dropped_with_one_line)
{
    test::captured_log_t log;
    auto dec = small_decoder<decoder_pcm_16_t>(1, 16);
    const uint8_t fill[] = {0x00, 0x40, 0x00, 0x40};
    dec->write(fill, sizeof fill);
    std::vector<uint8_t> huge(size_t(dec->ring_size() + 1) * 2, 0x11);
    dec->write(huge.data(), huge.size());
    EXPECT_EQ(dec->write_position(), 2u);
    EXPECT_EQ(log.count("decoder_pcm_16_t::decode_impl - packet of 2049 frames"), 1u) << log.text();
    EXPECT_EQ(read_all(*dec, 1, 2), (std::vector<float>{0.5f, 0.5f}));

    // Exactly a ring's worth still fits.
    std::vector<uint8_t> full(size_t(dec->ring_size()) * 2, 0x00);
    // Exactly 2048 frames are accepted, so the limit is the ring size inclusive.
    dec->write(full.data(), full.size());
    EXPECT_EQ(dec->write_position(), 2u + dec->ring_size());
}

// Float samples are stored as they arrive, and each write is one channel's packet. Frames are
// committed only once channel 1's packet arrives, so the position moves from 0 to 3. Values
// outside ±1, such as 1.5 and 2.0, come back unclamped.
TEST(decoder_pcm_32, channels_arrive_as_consecutive_packets)
{
    auto dec = small_decoder<decoder_pcm_32_t>(2, 32);
    const float left[] = {0.25f, -0.5f, 1.5f};
    const float right[] = {-1.0f, 0.125f, 2.0f};
    dec->write(reinterpret_cast<const uint8_t*>(left), sizeof left);
    EXPECT_EQ(dec->write_position(), 0u);
    dec->write(reinterpret_cast<const uint8_t*>(right), sizeof right);
    EXPECT_EQ(dec->write_position(), 3u);
    std::vector<float> ch1;
    EXPECT_EQ(read_all(*dec, 2, 3, &ch1), (std::vector<float>(std::begin(left), std::end(left))));
    EXPECT_EQ(ch1, (std::vector<float>(std::begin(right), std::end(right))));

    // An empty packet still counts as its channel's packet.
    dec->write(nullptr, 0);
    // The empty write takes channel 0's turn, so these two floats are channel 1's packet. They
    // commit 2 more frames, bringing the position to 5.
    dec->write(reinterpret_cast<const uint8_t*>(right), 8);
    EXPECT_EQ(dec->write_position(), 5u);
}

// The dropped channel 0 packet still uses its turn in the channel order. The next packet is taken
// as channel 1 and commits one frame, and the following pair starts again at channel 0, giving
// position 2.
TEST(decoder_pcm_32, oversized_packet_keeps_the_channel_order)
{
    test::captured_log_t log;
    auto dec = small_decoder<decoder_pcm_32_t>(2, 32);
    std::vector<float> huge(dec->ring_size() + 1, 0.5f);
    const float right[] = {0.75f};
    dec->write(reinterpret_cast<const uint8_t*>(huge.data()), huge.size() * 4);  // channel 0, dropped
    dec->write(reinterpret_cast<const uint8_t*>(right), sizeof right);           // channel 1, commits 1
    EXPECT_EQ(dec->write_position(), 1u);
    EXPECT_EQ(log.count("decoder_pcm_32_t::decode_impl"), 1u);
    const float left[] = {0.25f};
    dec->write(reinterpret_cast<const uint8_t*>(left), sizeof left);  // next block starts at channel 0
    dec->write(reinterpret_cast<const uint8_t*>(right), sizeof right);
    EXPECT_EQ(dec->write_position(), 2u);
}

// The tolerance is one quantization step. fill_sines at amplitude 0.9 stays inside ±1, so no
// sample clamps. The three 256-frame blocks reuse the same encoder and decoder, with packets of up
// to 256 × 128 × 3 = 98304 bytes.
TEST(pcm, round_trip_over_channel_counts)
{
    for (int bits : {16, 24}) {
        for (int channels : {1, 2, 8, 128}) {
            const auto fmt = make_format(audio_codec_raw, channels, 48000, bits);
            std::unique_ptr<encoder> enc;
            std::unique_ptr<decoder_t> dec;
            if (bits == 16) {
                enc = std::make_unique<encoder_pcm16>(fmt);
                dec = std::make_unique<decoder_pcm_16_t>(fmt, 48000, 0.1);
            } else {
                enc = std::make_unique<encoder_pcm24>(fmt);
                dec = std::make_unique<decoder_pcm_24_t>(fmt, 48000, 0.1);
            }
            const float step = bits == 16 ? 1.0f / 32768 : 1.0f / 8388608;
            planar_t in(channels, 256), out(channels, 256);
            for (uint64_t start = 0; start < 256 * 3; start += 256) {
                fill_sines(in, start, 48000, 0.9f);
                enc->encode_samples(in.get(), 256);
                ASSERT_EQ(enc->packet_sizes.size(), 1u);
                ASSERT_EQ(enc->packet_sizes[0], 256 * channels * bits / 8);
                dec->write(enc->packet_bytes.data(), size_t(enc->packet_sizes[0]));
                ASSERT_EQ(dec->read(out.get(), channels, 256), 256u);
                for (int c = 0; c < channels; ++c)
                    for (size_t f = 0; f < 256; ++f)
                        ASSERT_NEAR(out.data[size_t(c)][f], in.data[size_t(c)][f], step)
                            << bits << " bits, " << channels << " channels, channel " << c;
            }
        }
    }
}

}  // namespace
