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

#include <cstddef>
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

    // ---- The group form: coding one frame's channel groups on other threads ----
    // An encoder that has it codes whole frames of `group_frame_frames()`
    // frames (at the coded rate) as `group_count()` groups of channels that
    // can be coded at the same time, each by one thread, and joins the
    // groups' bytes into the frame's packet. `encode_samples` does the same
    // on the calling thread. Encoders without it give 0 frames.
    virtual int group_frame_frames() const { return 0; }
    virtual int group_count() const { return 0; }
    // The block at the coded rate: the caller's channels, or the encoder's
    // converted copy (and its length in `out_frames`). The feeding thread,
    // one at a time; allocates nothing once warmed up.
    virtual float* const* group_input(float** channels, int frames, size_t& out_frames) {
        out_frames = frames > 0 ? static_cast<size_t>(frames) : 0;
        return channels;
    }
    // Codes group `g` of one frame (`frame`: every channel of the format,
    // `group_frame_frames()` samples each) into `out`, at most
    // `group_max_bytes(g)` bytes; returns the byte count, or -1 after a
    // logged failure (the frame is lost). Any thread, one call per group at
    // a time, the frames of a group in their order.
    virtual int encode_group(int g, const float* const* frame, uint8_t* out) { return -1; }
    virtual size_t group_max_bytes(int g) const { return 0; }
    // Bytes in front of a joined frame's groups, written by `frame_header`
    // for the frame's place `frame_index` (0 first) in the stream.
    virtual size_t frame_header_bytes() const { return 0; }
    virtual void frame_header(uint64_t frame_index, uint8_t* out) const {}

    // ---- The direct form: one block, one packet, coded where it is sent ----
    // An encoder whose every block is exactly one packet of a size known in
    // advance (PCM) says that size here for a block of `frames`, 0 when it
    // has no such form. `encode_block_masked` then codes the block straight
    // into `out` (at least `block_bytes(frames) + block_spare_bytes` bytes),
    // every byte XORed with `key` repeated from the packet's first byte (the
    // masking of a client's WebSocket frame), and returns the packet's size;
    // the spare bytes behind the packet mean nothing afterwards. 0 when it
    // has no such form. Same thread rules as `encode_samples`; allocates
    // nothing.
    static constexpr size_t block_spare_bytes = 16;
    virtual size_t block_bytes(int frames) const { return 0; }
    virtual size_t encode_block_masked(float** channels, int frames, uint8_t* out, const uint8_t key[4]) { return 0; }

    // The format actually coded: an encoder that codes at another rate than
    // its input replaces `sample_rate` here. This is what the stream
    // announces to its listeners, so their decoders are made for it.
    audio_format_t format;
    aac_input_fifo_t aac_fifo;
    std::vector<uint8_t> packet_bytes;
    std::vector<int> packet_sizes;
};
