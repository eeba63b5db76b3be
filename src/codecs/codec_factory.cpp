/*
 * Chooses the encoder or decoder class for a stream from its codec and, for raw audio, its bit
 * depth. Any unsupported combination returns an empty pointer instead of throwing.
 */
#include "codecs/codec_factory.h"

#include "codecs/decoder_aac.h"
#include "codecs/decoder_opus.h"
#include "codecs/decoder_pcm.h"
#include "codecs/encoder_aac.h"
#include "codecs/encoder_opus.h"
#include "codecs/encoder_pcm.h"

#include <cstdio>

std::shared_ptr<encoder> encoder_create(const audio_format_t& format)
{
    // A format with no channels gets no encoder, whatever its codec.
    if (format.num_channels == 0)
        return {};
    switch (format.codec) {
    case audio_codec_aac:
        return std::make_shared<encoder_aac_ffmpeg>(format);
    case audio_codec_opus:
        // Every Opus stream gets the same fixed arguments, 960 and 0, whatever its format.
        return std::make_shared<encoder_opus>(format, 960, 0);
    case audio_codec_raw:
        if (format.bit_depth == 16)
            return std::make_shared<encoder_pcm16>(format);
        if (format.bit_depth == 24)
            return std::make_shared<encoder_pcm24>(format);
        // Raw audio at any other depth, 32 bits included, gets no encoder, although decoder_create
        // accepts 32-bit raw.
        return {};
    default:
        return {};
    }
}

std::shared_ptr<decoder_t> decoder_create(const audio_format_t& format, double output_rate, double buffer_seconds)
{
    switch (format.codec) {
    case audio_codec_raw:
        switch (format.bit_depth) {
        case 16:
            return std::make_shared<decoder_pcm_16_t>(format, output_rate, buffer_seconds);
        case 24:
            return std::make_shared<decoder_pcm_24_t>(format, output_rate, buffer_seconds);
        case 32:
            return std::make_shared<decoder_pcm_32_t>(format, output_rate, buffer_seconds);
        default:
            // An unsupported raw depth returns empty with no message, unlike an unknown codec
            // below.
            return {};
        }
    case audio_codec_aac:
        return std::make_shared<decoder_aac_t>(format, output_rate, buffer_seconds);
    case audio_codec_opus:
        return std::make_shared<decoder_opus_t>(format, output_rate, buffer_seconds, 0);
    default:
        std::fprintf(stderr, " decoder_create - error: codec %d is not supported", int(format.codec));
        return {};
    }
}
