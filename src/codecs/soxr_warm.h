// libsoxr converters that allocate nothing once they run.
//
// libsoxr keeps each stage's samples in a FIFO that grows (realloc) whenever
// a call needs more room than it has and never shrinks. Fed by audio blocks,
// a new converter goes on growing them now and then for minutes, on the
// audio thread. A burst of silence run through it before use grows every
// FIFO beyond what a block ever needs.
//
// The burst leaves its own latency behind: the converter now holds the
// filter's delay of silence, which a fresh converter trims from its first
// output. `lead_in` says how many output frames that is; the audio thread
// discards that many before the first real output, which gives the timing
// and the input needs of a fresh converter.
//
// A converter also gives its output in batches: fed a few frames at a time
// it takes up to `batch` input frames before the next output comes, so a
// caller that waits for buffered input must wait for that much more.
#pragma once

#include <cstddef>

struct soxr;

// Frames of silence in a warming burst: several times what one audio block
// hands a converter, whatever the block size and rates we use.
inline constexpr size_t soxr_warm_burst_frames = 16384;

// What a warming run found.
struct soxr_warm_t {
    size_t lead_in = 0;  // output frames of silence still inside
    size_t batch = 0;    // most input frames it took, a few at a time, before giving output
};

// Runs `burst_frames` frames of silence on each of `channels` channels
// through `converter` (made for planar float input and output), with
// `ratio` input frames per output frame, then a little more a few frames at
// a time to see its batches. Off the audio thread: it allocates. A null
// converter, a failing call or a failed allocation gives zeros (the
// converter still works).
soxr_warm_t soxr_warm_up(soxr* converter, unsigned channels, double ratio,
                         size_t burst_frames = soxr_warm_burst_frames);
