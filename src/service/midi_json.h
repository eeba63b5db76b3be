// Two small wire formats both WebSocket clients share: MIDI messages as
// "p2s_midi" JSON objects, and the 6-byte trailer that marks a binary frame
// as a video packet ("!videk" for a key frame, "!video" otherwise). A binary
// frame without the trailer is an audio packet.
//
// The "p2s_midi" object: "message_type" "p2s_midi"; "bytes" the MIDI bytes
// as lower-case hex pairs without separators (0x90 0x40 0x7F → "90407f");
// in the timed form also "sec" and "nsec", the time stamp's whole seconds
// and nanoseconds, each truncated toward zero (so both are ≤ 0 for a
// negative time).
//
// Threads: all functions are reentrant. Failures: the readers let the JSON
// library's type error (nlohmann::json::type_error) through when a field has
// another JSON type than the one read, and std::out_of_range when "sec" or
// "nsec" lies outside int32_t; the caller catches both. Malformed hex
// never fails: stray characters are skipped, a lone last digit fills only
// the high half of its byte, and bytes not reached stay 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

// A MIDI message read back from JSON.
struct midi_message_t {
    std::vector<uint8_t> bytes;  // status byte first
    double time = 0.0;           // seconds; 0 when the message carries none
};

// {"message_type": "p2s_midi", "bytes": hex}.
nlohmann::json midi_bytes_to_json(const uint8_t* bytes, size_t length);
// The untimed object plus "sec" and "nsec" of `*time_seconds`; a null
// pointer gives the untimed object.
nlohmann::json midi_message_to_json(const uint8_t* bytes, size_t length, const double* time_seconds);
// The bytes of a "p2s_midi" message; empty for any other message type.
// The vector holds half the hex text's length (rounded down).
std::vector<uint8_t> midi_bytes_from_json(const nlohmann::json& message);
// Bytes and time; the time is 0 unless the bytes are not empty and both
// "sec" and "nsec" are present and not -1.
midi_message_t midi_message_from_json(const nlohmann::json& message);

// Length of the video trailer.
constexpr size_t video_tag_size() { return 6; }
// Appends "!videk" when `key`, else "!video".
void video_tag_append(std::vector<uint8_t>& packet, bool key);
// True when the last six bytes are "!vide" followed by any byte; then
// `*key` (when not null) = last byte is 'k'. Fewer than 6 bytes: false and
// `*key` untouched. An audio packet that happens to end so is taken for
// video: the trailer has no escape.
bool has_video_tag(const uint8_t* data, size_t size, bool* key);
bool has_video_tag(const std::vector<uint8_t>& data, bool* key);
