/*
 * Defines the quality choices: equality, a display label, the fixed option list and its default
 * index, and the stream format an option yields for a sample rate and channel count.
 */
#include "transmitter/quality_options.h"

#include <cstdio>

bool operator==(const quality_option_t& a, const quality_option_t& b) {
    if (a.codec != b.codec) return false;
    // PCM options compare by bit depth alone, coded ones by bitrate alone, so a field that does
    // not apply to the codec never makes two options differ.
    return a.codec == audio_codec_raw ? a.bit_depth == b.bit_depth : a.bitrate == b.bitrate;
}

// Coded options show kilobits with %g, so 128000 becomes "128 Kbps".
std::string quality_option_t::to_text() const {
    char buf[128];
    if (codec == audio_codec_raw)
        snprintf(buf, sizeof buf, "%s %d Bit", "PCM", bit_depth);
    else
        snprintf(buf, sizeof buf, "%s %g Kbps", get_codec_human_name(codec).c_str(), bitrate / 1000.0);
    return buf;
}

// The list ignores the channel count; every call yields the same eight entries.
void quality_options_set_t::rebuild(uint32_t /*channel_count*/) {
    options = {
        {audio_codec_opus, 0, 256000}, {audio_codec_opus, 0, 128000}, {audio_codec_aac, 0, 192000},
        {audio_codec_aac, 0, 128000},  {audio_codec_aac, 0, 96000},   {audio_codec_raw, 32, 0},
        {audio_codec_raw, 24, 0},      {audio_codec_raw, 16, 0},
    };
}

// Index 1 is Opus at 128000 in the list that `rebuild` makes.
int32_t default_quality_index() { return 1; }

audio_format_t quality_stream_format(const quality_option_t& option, double sample_rate, int32_t channels) {
    audio_format_t f;
    f.sample_rate = sample_rate;
    f.bit_depth = option.bit_depth;
    f.is_float = true;
    f.num_channels = channels;
    f.codec = static_cast<audio_codec_e>(option.codec);
    f.bitrate = option.bitrate;
    f.channel_mask = 0;
    // PCM bitrate is derived, e.g. 24 × 48000 × 2 = 2304000; coded formats set bit depth to 0.
    if (option.codec == audio_codec_raw)
        f.bitrate = static_cast<double>(option.bit_depth) * sample_rate * channels;
    else
        f.bit_depth = 0;
    return f;
}
