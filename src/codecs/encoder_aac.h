// AAC-LC encoder: planar float blocks in, ADTS-framed AAC out.
//
// The channels are coded in groups, one codec instance each: with fewer than
// three channels one instance codes them all (stereo or mono); otherwise
// instance 0 codes channels 0 and 1 as a stereo pair and instance k ≥ 1 codes
// channel k + 1 alone. One packet per 1024-frame AAC frame time holds the
// ADTS frames of every instance, in instance order, back to back; its size is
// the sum of theirs (one entry in `packet_sizes`).
//
// The stream is coded at 44100 Hz when the input rate is at most 44100, else
// at 48000 (`format.sample_rate` says which); another input rate is converted
// with libsoxr first. Input is buffered in `aac_fifo` until whole frames are
// available, so a call may produce no packet; while the codec is still
// priming it produces none either.
//
// ADTS header (7 bytes, no CRC, L = payload length + 7):
//   0xFF, 0xF1, profile 1 (LC) << 6 | frequency index << 2 | config >> 2,
//   (config & 3) << 6 | L >> 11, (L >> 3) & 0xFF, (L & 7) << 5, 0x00
// where the channel configuration is the instance's channel count.
//
// Threads: one at a time (the group form: one thread per instance at a
// time). Failures: construction logs and throws
// std::runtime_error; encoding failures are logged once per process each
// and the call goes on.
#pragma once

#include "codecs/encoder.h"

#include <memory>
#include <vector>

class encode_converter_t;

// The ADTS sampling-frequency index of 96000, 88200, 48000, 44100 or 22050;
// any other rate throws std::runtime_error.
int adts_sample_rate(double rate);
// Writes the 7-byte ADTS header of one AAC-LC frame of `payload_length` bytes.
void adts_write_header(uint8_t* out, int frequency_index, int channel_config, size_t payload_length) noexcept;

// What the AAC encoders share: the input rate and the conversion to the
// coded rate.
class encoder_aac_common : public encoder {
public:
    explicit encoder_aac_common(const audio_format_t& fmt);
    ~encoder_aac_common() override;

    int input_rate() const noexcept { return input_rate_; }

protected:
    // Creates the converter when the input rate differs from the coded rate
    // (sized for `max_block_size` now); throws std::runtime_error when
    // libsoxr refuses.
    void create_resampler();
    // Converts one block to the coded rate. Returns the block to code (the
    // caller's own channels when no conversion is needed) and its length.
    // Allocates nothing for blocks up to the converter's size.
    float* const* resample(float** channels, int frames, size_t& out_frames);

    int input_rate_;
    std::unique_ptr<encode_converter_t> converter_;
};

class encoder_aac_ffmpeg final : public encoder_aac_common {
public:
    // Throws std::runtime_error when FFmpeg has no AAC encoder or refuses the
    // format (the message names the step and FFmpeg's error text).
    explicit encoder_aac_ffmpeg(const audio_format_t& fmt);
    ~encoder_aac_ffmpeg() override;

    void encode_samples(float** channels, int frames) override;
    // Samples from a block's arrival until its audio can be played: the
    // codec's priming (1024) and look-ahead frame (1024), the wait for a whole
    // frame when fed blocks of `block_frames`, and the delay of the rate
    // conversion. Receivers compensate with it.
    int latency(int block_frames) override;

    int instance_count() const noexcept { return instance_count_; }

    // The group form (encoder.h): one group per instance.
    int group_frame_frames() const override;
    int group_count() const override { return instance_count_; }
    float* const* group_input(float** channels, int frames, size_t& out_frames) override
    {
        return resample(channels, frames, out_frames);
    }
    int encode_group(int g, const float* const* frame, uint8_t* out) override;
    size_t group_max_bytes(int g) const override;
    // 2 for instance 0 of a stream of two or more channels, 1 for the other
    // instances; any other position logs and throws std::runtime_error.
    int get_codec_channels_num(int i) const;

private:
    struct instance_t;

    void append_to_fifo(float* const* block, size_t frames);
    void drain_frames();
    // Codes the frame at the FIFO's read position on every instance and
    // packs their output at `offset` as one packet (none while priming).
    void encode_frame(size_t& offset);

    int instance_count_;
    int frequency_index_;
    int priming_ = 0;
    uint64_t coded_frames_ = 0;
    std::vector<std::unique_ptr<instance_t>> instances_;
    std::vector<float*> shifted_;  // the block's channels from a part's start
};
