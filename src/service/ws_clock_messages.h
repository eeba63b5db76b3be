// The stream clock's text messages, written by the audio thread once per
// block without allocating: into the caller's fixed room, compact, keys in
// the order nlohmann writes them (sorted), so the text matches what the
// service has always read.
//
// Numbers are written with std::to_chars: independent of the locale, and the
// shortest text that reads back as the same value. A floating-point field
// always reads back as a floating-point number ("48000.0", "1e+16"), as
// nlohmann writes doubles; a NaN or an infinity is written as null, as
// nlohmann does.
//
//     char room[ws_clock_text_room];
//     const size_t n = p2s_clock_text(room, sizeof room, daw, smp, 256, ws_split_seconds(t));
//     client->send_clock_text({room, n});
//
// Threads: reentrant, allocation-free. Failures: a writer returns 0 when the
// room is too small for the whole message (the room then holds nothing
// useful); `ws_clock_text_room` is enough for any values and a DAW id of up
// to 64 plain characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr size_t ws_clock_text_room = 512;

// Seconds since 1970 as whole seconds and nanoseconds, both truncated
// toward zero; 0 and 0 for a value outside int64_t or not finite.
struct ws_clock_time_t {
    int64_t sec = 0;
    int64_t nsec = 0;
};
ws_clock_time_t ws_split_seconds(double seconds) noexcept;

// "p2s_clock_rst_time": sample 0 of the stream is heard at `start`.
// {"daw","is_playing":true,"message_type","nsec","sec","smp":0,"sr"}
size_t p2s_clock_rst_time_text(char* out, size_t room, std::string_view daw, double sample_rate,
                               ws_clock_time_t start) noexcept;

// "p2s_clock": the block starting at sample `smp` (of `block_size` frames)
// is heard at `at`. {"bs","daw","message_type","nsec","sec","smp"}
size_t p2s_clock_text(char* out, size_t room, std::string_view daw, uint64_t smp, int32_t block_size,
                      ws_clock_time_t at) noexcept;

// "p2s_sync": seconds since the sync start, the timecode offset and the
// frame rate. {"eo","frate":{"b","d","p"},"message_type","ppq":0,"sec"}
size_t p2s_sync_text(char* out, size_t room, double sec, double offset, double frame_rate, bool drop_frame,
                     bool ntsc) noexcept;
