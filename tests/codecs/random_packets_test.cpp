// Seeded random bytes into every decoder's packet entry point, mixed with
// mutated real packets, reads, resets and clock messages. Run under the
// sanitizers, any read or write out of bounds fails the run. The seed is
// printed; set VELTRANO_TEST_SEED to replay one.
#include "codec_test_support.h"
#include "codecs/decoder_aac.h"
#include "codecs/decoder_opus.h"
#include "codecs/decoder_pcm.h"
#include "codecs/encoder_aac.h"
#include "codecs/encoder_opus.h"
#include "random_packets.h"

#include <gtest/gtest.h>

using namespace codec_test;

namespace {

TEST(decoders, survive_random_packets)
{
    const uint64_t seed = random_seed();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    test::captured_log_t log;  // thousands of drop lines belong in memory, not the test output

    // Real packets to mutate, so that some inputs get past the first checks.
    encoder_opus opus_plain(make_format(audio_codec_opus, 2, 48000, 16, 64000), 960, 0);
    encoder_opus opus_header(make_format(audio_codec_opus, 1, 48000, 16, 64000), 480, 3);
    std::vector<std::vector<uint8_t>> plain = encoded_packets(opus_plain, 2, 960, 6);
    std::vector<std::vector<uint8_t>> headed = encoded_packets(opus_header, 1, 480, 6);
    encoder_aac_ffmpeg aac_mono(make_format(audio_codec_aac, 1, 48000, 16, 64000));
    encoder_aac_ffmpeg aac_four(make_format(audio_codec_aac, 4, 48000, 16, 64000));
    std::vector<std::vector<uint8_t>> aac1 = encoded_packets(aac_mono, 1, 1024, 6);
    std::vector<std::vector<uint8_t>> aac4 = encoded_packets(aac_four, 4, 1024, 6);

    struct subject_t {
        const char* name;
        std::shared_ptr<decoder_t> dec;
        const std::vector<std::vector<uint8_t>>* seeds;
    };
    const auto raw = [](int channels, int bits) { return make_format(audio_codec_raw, channels, 48000, bits); };
    const auto opus = [](int channels) { return make_format(audio_codec_opus, channels, 48000, 16, 64000); };
    const auto aac = [](int channels) { return make_format(audio_codec_aac, channels, 48000, 16, 64000); };
    std::vector<subject_t> subjects = {
        {"pcm16", std::make_shared<decoder_pcm_16_t>(raw(2, 16), 48000, 0.0), nullptr},
        {"pcm24", std::make_shared<decoder_pcm_24_t>(raw(3, 24), 44100, 0.01), nullptr},
        {"pcm32", std::make_shared<decoder_pcm_32_t>(raw(2, 32), 48000, 0.0), nullptr},
        {"opus", std::make_shared<decoder_opus_t>(opus(2), 48000, 0.0, 0), &plain},
        {"opus+header", std::make_shared<decoder_opus_t>(opus(1), 32000, 0.02, 1), &headed},
        {"aac mono", std::make_shared<decoder_aac_t>(aac(1), 48000, 0.0), &aac1},
        {"aac 4 channels", std::make_shared<decoder_aac_t>(aac(4), 44100, 0.05), &aac4},
        {"aac 2 channels, raw bytes", std::make_shared<decoder_aac_t>(aac(2), 48000, 0.0), nullptr},
    };
    // The AAC decoder reports FFmpeg's errors on stderr, as the program does;
    // stderr stays uncaptured so that a sanitizer report is seen.
    for (auto& s : subjects) {
        SCOPED_TRACE(s.name);
        fuzz_decoder(*s.dec, s.seeds, seed, 1500);
    }
}

}  // namespace
