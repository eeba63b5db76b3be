// AAC decoder: one packet holds one ADTS frame per channel group, back to
// back in group order (see encoder_aac.h for the grouping). Group 0 fills
// channels 0 and 1 (or channel 0 of a mono stream), group k ≥ 1 channel
// k + 1; the frames are committed after the last group.
//
// Every ADTS header is checked against the packet before it is read; a frame
// whose header or length does not fit, whose channel count is not its
// group's, or that holds more frames than the ring is dropped with one log
// line, together with the rest of its packet. Errors of FFmpeg itself go to
// the standard error stream.
//
// Threads and failures: see decoder.h. The constructor throws
// "decoder_aac_t::decoder_aac_t (ffmpeg) - cannot create AAC decoder" or
// "... - cannot open AAC decoder".
#pragma once

#include "codecs/decoder.h"

#include <memory>
#include <vector>

class decoder_aac_t final : public decoder_t {
public:
    decoder_aac_t(const audio_format_t& format, double output_rate, double buffer_seconds);
    ~decoder_aac_t() override;

    int instance_count() const noexcept { return instance_count_; }

protected:
    void decode_impl(const uint8_t* data, size_t size) override;

private:
    struct instance_t;

    int instance_count_;
    std::vector<std::unique_ptr<instance_t>> instances_;
};
