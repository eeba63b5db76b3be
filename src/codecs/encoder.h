// Base of every encoder: a block of planar float samples in, zero or more
// packets out.
//
// Output contract: after `encode_samples` the packets lie back to back from
// the start of `packet_bytes` and `packet_sizes` holds one size per packet.
// `packet_bytes` may be longer than the sum of the sizes; the bytes beyond
// mean nothing. The PCM and AAC encoders empty `packet_sizes` at the start of
// a call, the Opus encoder appends to it, so every caller sends each packet
// and then empties `packet_sizes` itself. A call may produce no packet: the
// encoder keeps samples until a whole codec frame is available.
//
// Threads: an encoder is used by one thread at a time (its owner guards it).
// Failures: constructors throw std::runtime_error with a fixed prefix and the
// codec library's error text; `encode_samples` logs and produces fewer
// packets. Encoders are owned through std::shared_ptr and made by
// `encoder_create` (codec_factory.h).
#pragma once

#include "codecs/audio_format.h"

#include <cstdint>
#include <vector>

// The AAC encoder's input buffer, one ring per channel group (a stereo group
// is stored as interleaved pairs). Positions and counts are in frames.
struct aac_input_fifo_t {
    std::vector<std::vector<float>> buffers;  // per group: capacity × channels of the group
    std::vector<int> group_channels;          // 2 or 1 per group
    uint32_t capacity = 0;                    // a multiple of 1024
    uint32_t write_pos = 0;
    uint32_t read_pos = 0;
    uint32_t buffered = 0;
};

class encoder {
public:
    explicit encoder(const audio_format_t& fmt) : format(fmt) {}
    virtual ~encoder() = default;
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;

    // Encodes one block: `channels` holds one pointer per channel of the
    // format, each to `frames` samples. Results go to the packet members.
    virtual void encode_samples(float** channels, int frames) = 0;
    // Samples of delay this encoder adds when fed blocks of `block_frames`.
    virtual int latency(int block_frames) { return 0; }

    // The format actually coded: an encoder that codes at another rate than
    // its input replaces `sample_rate` here. This is what the stream
    // announces to its listeners, so their decoders are made for it.
    audio_format_t format;
    aac_input_fifo_t aac_fifo;
    std::vector<uint8_t> packet_bytes;
    std::vector<int> packet_sizes;
};
