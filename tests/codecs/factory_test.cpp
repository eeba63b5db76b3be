// The encoder and decoder factories, and a stream made from what the
// encoder announces.
#include "codec_test_support.h"
#include "codecs/codec_factory.h"
#include "codecs/decoder_aac.h"
#include "codecs/decoder_opus.h"
#include "codecs/decoder_pcm.h"
#include "codecs/encoder_aac.h"
#include "codecs/encoder_opus.h"
#include "codecs/encoder_pcm.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace codec_test;

namespace {

// Checks that encoder_create and decoder_create build the concrete class for a codec, channel
// count and bit depth, and return an empty pointer for combinations they do not support.
// Exceptions thrown by the chosen class's constructor reach the caller unchanged. Unsupported
// codecs make decoder_create print one line on stderr, which is matched exactly. The last test
// builds a decoder only from the format record the encoder announces, feeds it every packet the
// encoder produces, and checks that enough audible frames come out.
TEST(encoder_create, picks_the_encoder_of_the_format)
{
    // One table row; a null type means the factory must return an empty pointer for that
    // combination.
    struct case_t {
        audio_codec_e codec;
        int channels, bits;
        const std::type_info* type;  // nullptr: empty
    };
    const case_t cases[] = {
        {audio_codec_aac, 2, 16, &typeid(encoder_aac_ffmpeg)},
        {audio_codec_aac, 0, 16, nullptr},
        {audio_codec_opus, 2, 16, &typeid(encoder_opus)},
        {audio_codec_opus, 0, 16, nullptr},
        {audio_codec_raw, 2, 16, &typeid(encoder_pcm16)},
        {audio_codec_raw, 2, 24, &typeid(encoder_pcm24)},
        {audio_codec_raw, 2, 32, nullptr},
        {audio_codec_raw, 2, 8, nullptr},
        {audio_codec_raw, 0, 16, nullptr},
        {audio_codec_mp3, 2, 16, nullptr},
        {audio_codec_e(7), 2, 16, nullptr},
        {audio_codec_e(-1), 2, 16, nullptr},
    };
    for (const auto& c : cases) {
        // Every row uses 48000 Hz and 64000 bit/s, so only codec, channels and bits decide the
        // result.
        const auto enc = encoder_create(make_format(c.codec, c.channels, 48000, c.bits, 64000));
        if (!c.type) {
            EXPECT_EQ(enc, nullptr) << c.codec << "/" << c.channels << "/" << c.bits;
            continue;
        }
        // ASSERT rather than EXPECT, because the next line dereferences enc.
        ASSERT_NE(enc, nullptr) << c.codec << "/" << c.channels << "/" << c.bits;
        // typeid of the dereferenced polymorphic object gives its dynamic type, so this demands
        // the exact class and not just a base.
        EXPECT_EQ(typeid(*enc), *c.type);
    }
    // Opus from the factory: 960-frame packets without the header.
    const auto opus = std::dynamic_pointer_cast<encoder_opus>(
        encoder_create(make_format(audio_codec_opus, 1, 48000, 16, 64000)));
    ASSERT_NE(opus, nullptr);
    EXPECT_EQ(opus->frame_size(), 960);
    planar_t in(1, 960);
    // One full 960-frame frame is encoded. In the header tests, next_sequence counts header
    // packets and stays 0 when there is no header, so 0 here shows that the factory passes no
    // header flag.
    opus->encode_samples(in.get(), 960);
    EXPECT_EQ(opus->next_sequence(), 0);
}

TEST(encoder_create, constructor_failures_pass_through)
{
    // The opus tests show that 256 channels is already refused by the Opus encoder's constructor,
    // so 300 must throw through encoder_create.
    EXPECT_THROW(encoder_create(make_format(audio_codec_opus, 300, 48000, 16, 64000)), std::runtime_error);
}

TEST(decoder_create, picks_the_decoder_of_the_format)
{
    struct case_t {
        audio_codec_e codec;
        int bits;
        const std::type_info* type;
        // The exact stderr text expected for the row; an empty string means a supported or merely
        // empty case must print nothing.
        const char* stderr_text;
    };
    const case_t cases[] = {
        {audio_codec_raw, 16, &typeid(decoder_pcm_16_t), ""},
        {audio_codec_raw, 24, &typeid(decoder_pcm_24_t), ""},
        {audio_codec_raw, 32, &typeid(decoder_pcm_32_t), ""},
        {audio_codec_raw, 8, nullptr, ""},
        {audio_codec_raw, 0, nullptr, ""},
        {audio_codec_aac, 16, &typeid(decoder_aac_t), ""},
        {audio_codec_opus, 16, &typeid(decoder_opus_t), ""},
        {audio_codec_mp3, 16, nullptr, " decoder_create - error: codec 1 is not supported"},
        {audio_codec_e(9), 16, nullptr, " decoder_create - error: codec 9 is not supported"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        const auto dec = decoder_create(make_format(c.codec, 2, 48000, c.bits, 64000), 48000, 0.2);
        // The unsupported line prints the codec's numeric value, for example 1 for audio_codec_mp3
        // and 9 for the cast value.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.codec << "/" << c.bits;
        if (!c.type) {
            EXPECT_EQ(dec, nullptr) << c.codec << "/" << c.bits;
            continue;
        }
        ASSERT_NE(dec, nullptr) << c.codec << "/" << c.bits;
        EXPECT_EQ(typeid(*dec), *c.type);
    }
}

TEST(decoder_create, constructor_failures_pass_through)
{
    // Both the raw and the Opus decoder constructors refuse these channel counts, and
    // decoder_create must let the exception out.
    EXPECT_THROW(decoder_create(make_format(audio_codec_raw, 16384, 48000, 16), 48000, 0.2), std::runtime_error);
    EXPECT_THROW(decoder_create(make_format(audio_codec_opus, 256, 48000, 16), 48000, 0.2), std::runtime_error);
}

// The sender announces its encoder's format; the receiver makes its decoder
// from that record alone and plays the stream.
TEST(codec_factory, stream_from_the_announced_format)
{
    struct case_t {
        audio_codec_e codec;
        int bits;
        double input_rate, announced_rate;
    };
    const case_t cases[] = {
        {audio_codec_raw, 16, 44100, 44100}, {audio_codec_raw, 24, 96000, 96000},
        {audio_codec_opus, 16, 44100, 48000}, {audio_codec_opus, 16, 48000, 48000},
        {audio_codec_aac, 16, 96000, 48000},  {audio_codec_aac, 16, 32000, 44100},
    };
    for (const auto& c : cases) {
        const auto enc = encoder_create(make_format(c.codec, 2, c.input_rate, c.bits, 96000));
        ASSERT_NE(enc, nullptr);
        // The announced rate can differ from the input rate: Opus always announces 48000 here, and
        // the AAC rows expect 96000 to become 48000 and 32000 to become 44100.
        EXPECT_EQ(enc->format.sample_rate, c.announced_rate) << c.codec;
        audio_format_t announced;  // what the receiver reads, starting from zeros
        announced = enc->format;
        // The decoder runs at the announced rate, because that is all the receiver knows.
        const auto dec = decoder_create(announced, c.announced_rate, 0.5);
        ASSERT_NE(dec, nullptr);
        planar_t in(2, 512);
        // 40 calls of 512 frames give 20480 input frames.
        for (int call = 0; call < 40; ++call) {
            // The start frame advances by 512 per call, so the sines continue without a phase
            // jump.
            fill_sines(in, uint64_t(call) * 512, c.input_rate);
            enc->encode_samples(in.get(), 512);
            size_t offset = 0;
            // packet_bytes holds the packets back to back, and packet_sizes gives their lengths in
            // order, so offset walks from one packet to the next.
            for (int size : enc->packet_sizes) {
                dec->write(enc->packet_bytes.data() + offset, size_t(size));
                offset += size_t(size);
            }
            // The encoder appends sizes until they are emptied; without this, the next call would
            // send the same packets again.
            enc->packet_sizes.clear();
        }
        const auto frames = unsigned(dec->write_position());
        // This allows for codec hold-back from the 20480 frames sent. For Opus at 44100 in, the
        // bound is 15000 × 48000 / 44100 ≈ 16326 frames.
        EXPECT_GT(frames, unsigned(15000 * c.announced_rate / c.input_rate)) << c.codec;
        planar_t out(2, frames);
        dec->read(out.get(), 2, frames);
        float peak = 0;
        // A peak above 0.3 on channel 1 shows that the second channel carries audio, not silence.
        for (float x : out.data[1])
            peak = std::max(peak, std::fabs(x));
        EXPECT_GT(peak, 0.3f) << c.codec;
    }
}

}  // namespace
