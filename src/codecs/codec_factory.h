// The factories that make the encoder and the decoder of a stream from its
// audio format.
//
//   encoder_create: no channels → empty; AAC → encoder_aac_ffmpeg; Opus →
//     encoder_opus (frame size 960, no header); raw with 16 or 24 bits →
//     encoder_pcm16 / encoder_pcm24; anything else → empty. Empty means the
//     caller sends raw 32-bit floats, one packet per channel.
//   decoder_create: raw with 16, 24 or 32 bits → decoder_pcm_16_t / _24_t /
//     _32_t (another depth → empty, silently); AAC → decoder_aac_t; Opus →
//     decoder_opus_t without header; any other codec → empty, with
//     " decoder_create - error: codec N is not supported" on stderr.
//
// Threads: any. Failures: the codecs' constructors throw std::runtime_error,
// which passes through to the caller.
#pragma once

#include "codecs/decoder.h"
#include "codecs/encoder.h"

#include <memory>

std::shared_ptr<encoder> encoder_create(const audio_format_t& format);
std::shared_ptr<decoder_t> decoder_create(const audio_format_t& format, double output_rate, double buffer_seconds);
