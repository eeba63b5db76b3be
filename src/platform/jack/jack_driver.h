// JACK servers as audio drivers.
//
// The registry lists the default JACK server (the one libjack picks: the
// name in JACK_DEFAULT_SERVER, else "default") when a client can reach it,
// and nothing otherwise. Its identity and its description are the server's
// name. A loaded driver opens one client on that server at `init`, with one
// input port per physical capture port and one output port per physical
// playback port of the server, connected to them while running.
//
// The server fixes the rate and the buffer size: the rate list is its one
// rate, setting another rate fails, and the buffer size range is its one
// size (granularity 0). Buffers are 32-bit float, little-endian. JACK's
// process callback becomes the host's buffer switch with time info (frame
// time and CLOCK_MONOTONIC microseconds of the cycle); a buffer-size change
// becomes the buffer-size-change message, a rate change the rate notice, and
// the server's shutdown a reset request.
//
// Threads: see audio_driver.h. Host calls come on JACK's process thread
// (blocks) and JACK's notification thread (the rest).
#pragma once

#include <memory>

#include "platform/audio_driver/audio_driver.h"

std::shared_ptr<audio_driver_registry_it> jack_driver_registry();
