// Opus encoder: planar float blocks in, Opus multistream packets of a fixed
// frame size out, each optionally preceded by a 4-byte header.
//
// Every channel is its own mono stream (N streams, none coupled, mapping
// 0..N-1), so any channel count up to 255 codes without a channel layout.
// Each stream has its own libopus encoder, and a packet is put together as
// an Opus multistream packet: the streams in order, each but the last in
// self-delimiting framing. So groups of eight channels can be coded on
// different threads (the group form of encoder.h).
// The stream is always coded at 48000 Hz: another input rate is converted
// first (encode_converter.h: no allocation for blocks up to the
// `max_block_size` at construction), and `format.sample_rate` reports 48000.
//
// Packet header, in front of each packet when `opus_flag_header` is set:
//   byte 0     version, 1
//   byte 1     bit 0 = in-band FEC was requested (`opus_flag_fec`); others 0
//   bytes 2-3  sequence number, uint16 little-endian, 0 first, wrapping
//
// Samples that do not fill a frame stay queued for the next call, so the
// first packet appears only after a frame's worth of input; packets are
// appended to `packet_sizes` (callers empty it after sending).
//
// Threads: one at a time (the group form: one thread per group at a time).
// Failures: the constructor throws std::runtime_error (the library's error
// text after a fixed prefix); a frame that fails to code is logged and lost,
// and coding goes on with the next.
#pragma once

#include "codecs/encoder.h"

#include <memory>
#include <vector>

// Bits of the `flags` argument.
inline constexpr int opus_flag_header = 1;  // write the 4-byte packet header
inline constexpr int opus_flag_fec = 2;     // in-band forward error correction

// Bytes per channel allowed for one Opus packet. libopus never writes more
// than the limit it is given, and a 120 ms mono packet needs well under this.
inline constexpr int opus_max_packet_bytes_per_channel = 9011;

class encoder_opus final : public encoder {
public:
    // `frame_size` in samples per channel at 48 kHz: 120, 240, 480, 960,
    // 1920, 2880, 3840, 4800 or 5760; another size, no channel or more than
    // 255 channels throws "Couldn't create opus encoder: ...".
    encoder_opus(const audio_format_t& fmt, int frame_size, int flags);
    ~encoder_opus() override;

    void encode_samples(float** channels, int frames) override;

    int frame_size() const noexcept { return frame_size_; }
    uint16_t next_sequence() const noexcept { return sequence_; }

    // The group form (encoder.h).
    static constexpr int group_channels = 8;
    int group_frame_frames() const override { return frame_size_; }
    int group_count() const override { return (format.num_channels + group_channels - 1) / group_channels; }
    float* const* group_input(float** channels, int frames, size_t& out_frames) override;
    int encode_group(int g, const float* const* frame, uint8_t* out) override;
    size_t group_max_bytes(int g) const override;
    size_t frame_header_bytes() const override { return (flags_ & opus_flag_header) ? 4 : 0; }
    void frame_header(uint64_t frame_index, uint8_t* out) const override;

private:
    struct impl_t;

    int frame_size_;
    // The bytes one stream's packet of `frame_size_` may take, and the room
    // for it in self-delimiting framing.
    int stream_limit_;
    int stream_room_;
    int packets_per_call_;
    int input_rate_;
    std::unique_ptr<impl_t> impl_;          // the libopus encoders and the rate converter
    std::vector<float> frame_;              // planar, frame_size_ per channel
    size_t filled_ = 0;                     // frames of frame_ filled
    std::vector<const float*> frame_ptrs_;
    std::vector<std::vector<uint8_t>> scratch_;  // per group: one stream's packet
    int flags_;
    uint16_t sequence_ = 0;
};
