// Variable-ratio converter for the device-to-device resampler: at the ratio
// of the two rates when both devices share a clock, following the drift
// between them when they do not.
//
// libsoxr's variable-rate engine costs about ten times its fixed-rate one
// (2-3 ms per 256-frame block for 128 channels, 40 % of the period), and the
// drift it follows moves the ratio by a few parts per million once in a
// minute or two. Its fixed-rate engine is cheap on average but filters in
// large batches: fed one 256-frame block per call (128 channels, 44.1 to
// 48 kHz), most calls take about 10 us and every third one 1.4-5 ms, up to
// a whole period on the audio thread. This converter is a windowed-sinc interpolator: one Kaiser
// windowed low-pass, tabulated at `phases` sub-sample positions, the kernel
// of an output frame interpolated linearly between the two nearest phases,
// computed once per output frame and applied to every channel. Its ratio can
// change at any call, with a linear slew.
//
// Response (checked in tests/codecs/resampler_vr_test.cpp; Fn = the lower
// of the two Nyquist frequencies): flat within 0.01 dB to 0.92 Fn (20.3 kHz
// for 44.1 <-> 48 kHz), -0.4 dB at 0.95 Fn, at least 95 dB down from 1.10 Fn
// on, so that aliases land only above 0.90 Fn. Cost: 64 taps per output
// frame and channel (more when converting down), one kernel per frame.
//
// Threads: made, and its ratio set first, by the control thread; then used
// by one consumer thread. `process` allocates nothing and takes no lock.
#pragma once

#include <cstddef>
#include <vector>

namespace shared {

class vr_converter_t {
public:
    // `max_input` is the most input frames one `process` call is offered.
    vr_converter_t(int channels, double in_rate, double out_rate, size_t max_input);

    // Input frames per output frame; reached linearly over `slew` output
    // frames (at once when 0).
    void set_io_ratio(double ratio, size_t slew) noexcept;
    double io_ratio() const noexcept { return ratio_; }

    // Takes up to `in_len` frames of planar input (as much as its buffer
    // holds) and writes up to `out_len` frames of planar output; says how
    // many of each.
    void process(const float* const* in, size_t in_len, size_t* in_done, float* const* out, size_t out_len,
                 size_t* out_done) noexcept;

    // The converter's delay in output frames: the input it holds back.
    double delay() const noexcept { return double(taps_ / 2) / ratio_; }
    int taps() const noexcept { return taps_; }

private:
    static constexpr int phases = 256;

    int channels_;
    int taps_;                  // kernel length in input frames, a multiple of 8
    std::vector<float> table_;  // (phases + 1) kernels of taps_ each
    std::vector<float> kernel_; // this output frame's kernel
    std::vector<float> buf_;    // per channel: held input, then room for new input
    size_t cap_ = 0;            // frames per channel in buf_
    size_t filled_ = 0;         // frames held per channel
    double pos_ = 0;            // input position of the next output frame, from the buffer's start
    double ratio_ = 1;
    double target_ = 1;
    double slew_step_ = 0;
    size_t slew_left_ = 0;
};

}  // namespace shared
