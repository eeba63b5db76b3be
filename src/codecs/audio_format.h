// The audio format record that travels with every stream, the codec
// identifiers, and the process-wide facts the codecs share: the largest audio
// block and the delays of fixed-ratio sample-rate conversion.
//
// Threads: `audio_format_t` is a plain value. The delay table is built before
// `main` and only read afterwards, from any thread. `max_block_size` is
// written by the thread that starts audio and read when an encoder is made.
#pragma once

#include <atomic>

#include <string>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Codec of the packets of one stream; the numeric values are on the wire.
enum audio_codec_e : int32_t {
    audio_codec_raw = 0,   // planar PCM, or raw 32-bit float packets per channel
    audio_codec_mp3 = 1,   // named on the wire only; nothing codes it
    audio_codec_aac = 2,
    audio_codec_opus = 3,
};

// The format of one audio stream. A default record is all zeros.
struct audio_format_t {
    double sample_rate = 0.0;       // frames per second
    int32_t bit_depth = 0;          // 16, 24 or 32 for raw PCM; informational otherwise
    bool is_float = false;          // raw 32-bit float samples
    int32_t num_channels = 0;
    audio_codec_e codec = audio_codec_raw;
    double bitrate = 0.0;           // bits per second per channel, compressed codecs
    uint64_t channel_mask = 0;      // the sender's mask; no codec reads it

    friend bool operator==(const audio_format_t&, const audio_format_t&) = default;
};

// Wire names of the codecs: "raw", "mp3", "aac", "opus". An unknown value
// gives "" and an unknown name gives false (the output is left alone).
std::string_view audio_codec_name(audio_codec_e codec) noexcept;
bool audio_codec_from_name(std::string_view name, audio_codec_e& codec) noexcept;

// A rate truncated to int, as the codecs count it; 0 for NaN or a rate that
// int cannot hold, which no codec accepts.
inline int sample_rate_as_int(double rate) noexcept
{
    return rate > -2147483648.0 && rate < 2147483648.0 ? static_cast<int>(rate) : 0;
}

// The largest audio block in frames; 1024 until audio starts. The AAC
// encoder sizes its input buffer from it when it is made. Written where a
// processor prepares for a device's blocks, read where encoders are made,
// on other threads: a lone value, so relaxed loads and stores do.
extern std::atomic<int> max_block_size;

// Input frames to offer libsoxr on one call of a pull that still owes
// `owed` output frames, with `available` input frames at hand and `ratio`
// input frames per output frame. libsoxr takes ceil(owed × ratio) input on
// every call, whatever it already holds: offering input before it has given
// what it holds piles frames up inside it, where its buffers grow (on the
// audio thread) and the caller's count of buffered input no longer sees
// them. So the first call of a pull offers nothing and drains the converter,
// and each later one offers only what is still owed. Any thread.
inline size_t soxr_input_offer(bool first_call, size_t owed, double ratio, size_t available) noexcept
{
    if (first_call)
        return 0;
    const double wanted = std::ceil(double(owed) * ratio);
    return wanted < double(available) ? static_cast<size_t>(wanted) : available;
}

// Delay of a fixed-ratio libsoxr conversion (default quality) from
// `input_rate` to `output_rate`, counted in input samples, from a table
// measured for the common rates. A pair outside the table gives 0; the first
// such pair of the process is logged once at level err. Any thread.
int input_sample_delay_soxr(int input_rate, int output_rate);

// The codec's display name: "PCM", "MP3", "AAC", "OPUS" for 0..3. Any other
// value is a programming error: it is written to the standard error stream
// and "PCM" is returned. Any thread.
std::string get_codec_human_name(int32_t codec);
