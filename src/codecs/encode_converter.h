// The fixed-ratio conversion in front of an encoder whose coded rate differs
// from its input's (Opus always codes at 48000 Hz, AAC at 44100 or 48000).
//
// An encoder's blocks arrive on the audio thread, so the conversion must
// allocate nothing there. The converter is warmed when made (soxr_warm.h), so
// libsoxr's FIFOs never grow afterwards, and its output room is made for the
// largest block (`max_block_size` of audio_format.h when the encoder is
// made). The warming burst's lead-in is dropped from the first output, so
// the timing and the delay are those of a fresh converter (the table of
// `input_sample_delay_soxr` still holds).
//
// Threads: one at a time; `convert` is meant for the audio thread.
// Failures: the constructor throws std::runtime_error when libsoxr refuses
// the rates ("<prefix><libsoxr's text>").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct soxr;

class encode_converter_t {
public:
    // `max_block_frames`: the largest block `convert` is given without
    // allocating (a larger one still converts whole, after growing the
    // output room, which allocates).
    encode_converter_t(int input_rate, double output_rate, int channels, int max_block_frames,
                       const std::string& error_prefix);
    ~encode_converter_t();
    encode_converter_t(const encode_converter_t&) = delete;
    encode_converter_t& operator=(const encode_converter_t&) = delete;

    // Converts one block of `frames` frames (planar, one pointer per
    // channel); returns the converted frames (valid until the next call) and
    // their count in `out_frames`. Takes every input frame; what libsoxr
    // holds back comes out on a later call.
    float* const* convert(float* const* channels, int frames, size_t& out_frames) noexcept;

    // Output frames the room holds per call.
    size_t room() const noexcept { return room_; }

private:
    size_t room_for(size_t block_frames) const noexcept;
    // Output room of `room` frames per channel; throws std::bad_alloc and
    // then leaves the old room.
    void grow(size_t room);

    soxr* converter_ = nullptr;
    double ratio_;  // input frames per output frame
    size_t channels_;
    size_t room_ = 0;
    size_t lead_in_ = 0;          // output frames of the warming burst still to drop
    size_t batch_ = 0;            // most input frames libsoxr takes before it gives output
    std::vector<float> storage_;  // planar, room_ per channel
    std::vector<float*> out_;     // each channel's start in storage_
    std::vector<float*> result_;  // what a call returns (past a dropped lead-in)
};
