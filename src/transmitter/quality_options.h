// The streaming quality choices the user picks from, and the stream format
// each one stands for.
//
// The list is fixed: two Opus and three AAC bitrates and three PCM bit depths
// (`quality_options_set_t::rebuild`), shown as "OPUS 128 Kbps", "PCM 24 Bit"
// and so on. Index 1 (Opus 128 kbit/s) is the default.
//
// Threads: plain values and functions; the session holds its list behind a
// shared pointer that the GUI thread replaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/audio_format.h"

struct quality_option_t {
    int32_t codec = audio_codec_opus;  // audio_codec_e
    int32_t bit_depth = 0;             // PCM only, else 0
    double bitrate = 0.0;              // bits per second, compressed codecs only, else 0

    // "OPUS 256 Kbps", "AAC 96 Kbps", "PCM 24 Bit".
    std::string to_text() const;

    // Same codec and, for PCM, the same bit depth, otherwise the same bitrate.
    friend bool operator==(const quality_option_t& a, const quality_option_t& b);
};

struct quality_options_set_t {
    std::vector<quality_option_t> options;

    // Empties the list and appends the eight choices in their fixed order;
    // the channel count does not change the list.
    void rebuild(uint32_t channel_count);
};

// 1: Opus 128 kbit/s.
int32_t default_quality_index();

// The format a choice gives at a sample rate and channel count: float flag
// set, no channel mask; compressed codecs carry no bit depth; PCM's bitrate
// is bit depth × rate × channels.
audio_format_t quality_stream_format(const quality_option_t& option, double sample_rate, int32_t channels);
