// Raw PCM decoders.
//   decoder_pcm_16_t: planar packets, channel 0's samples then channel 1's,
//                     signed 16-bit little-endian; frames = size / 2 / channels.
//   decoder_pcm_24_t: the same with 3-byte two's complement samples.
//   decoder_pcm_32_t: one channel per packet, 32-bit floats; the channels of
//                     a block arrive as consecutive packets in channel order
//                     and the block is committed after its last channel.
// Bytes after the last whole frame are ignored. A packet that holds more
// frames than the ring is dropped with a log line (a float packet still
// counts as its channel's packet, so the channel order holds).
// Threads and failures: see decoder.h.
#pragma once

#include "codecs/decoder.h"

class decoder_pcm_common_t : public decoder_t {
public:
    using decoder_t::decoder_t;

protected:
    // Checks a packet's frame count against the ring; logs and returns false
    // when the packet cannot be held.
    bool fits_ring(size_t frames, const char* where) const;
    // Decodes one planar packet with `convert_t` (16 or 24 bits).
    template <typename convert_t>
    void decode_planar(const uint8_t* data, size_t size, const char* name);

    int current_channel_ = 0;  // float variant: channel of the next packet
};

class decoder_pcm_16_t final : public decoder_pcm_common_t {
public:
    using decoder_pcm_common_t::decoder_pcm_common_t;

protected:
    void decode_impl(const uint8_t* data, size_t size) override;
};

class decoder_pcm_24_t final : public decoder_pcm_common_t {
public:
    using decoder_pcm_common_t::decoder_pcm_common_t;

protected:
    void decode_impl(const uint8_t* data, size_t size) override;
};

class decoder_pcm_32_t final : public decoder_pcm_common_t {
public:
    using decoder_pcm_common_t::decoder_pcm_common_t;

protected:
    void decode_impl(const uint8_t* data, size_t size) override;
};
