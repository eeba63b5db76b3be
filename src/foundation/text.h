// Byte-to-text encodings (base64, hexadecimal, percent-encoding) and small
// string helpers.
//
// Every function classifies bytes as ASCII whatever the process locale, so
// identifiers, digests and wire texts come out the same for every user.
// Threads: all reentrant. Failures: only `url_decode` reports errors, by
// throwing (see below); the decoders stop silently at the first byte they
// do not accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace shared {

inline constexpr const char* https_prefix = "https:";
inline constexpr const char* wss_prefix = "wss:";

// Standard alphabet with '=' padding. Decoding stops at the first '=' or at
// any byte outside the alphabet; a trailing group of 2 or 3 characters
// gives 1 or 2 bytes, a single leftover character nothing.
std::string base64_decode(const std::string& text);
std::vector<uint8_t> base64_decode_bytes(const std::string& text);
// A negative or zero length gives an empty text.
std::string base64_encode(const void* data, int32_t length);

// Skips the first two characters ("0x") and reads hex digits; texts shorter
// than 3 characters give 0; overflow saturates.
uint64_t hex_to_u64(const std::string& text);
// "0x" and lower-case digits without leading zeros ("0x0" for 0).
std::string u64_to_hex(uint64_t value);
std::string bytes_to_hex(const void* data, size_t length);
// Reads hex digit pairs, skipping every other character. With a null
// buffer only counts. Returns complete bytes plus one for a pending high
// nibble (written with a zero low nibble).
size_t hex_to_bytes(uint8_t* out, size_t capacity, const std::string& text);

// '%XX' and '+' decoding. Throws an error derived from std::runtime_error:
// "shared::url_decode: bad digit: <c>" or "unexpected end of encoded data".
std::string url_decode(const std::string& text);
// Keeps A-Z a-z 0-9 - . _ ~; every other byte as '%' and two upper-case digits.
std::string url_encode(const std::string& text);

std::string to_lower(const std::string& text);
// Removes blank, tab, line feed, vertical tab, form feed and carriage return.
std::string remove_whitespace(const std::string& text);
// A line feed before every character whose index is a positive multiple of
// `width`; a width below 1 returns the text unchanged.
std::string wrap_lines(const std::string& text, int32_t width);
// Code points up to the first NUL (bytes that are not continuation bytes).
size_t utf8_length(const std::string& text);
bool is_https_url(const std::string& text);
bool is_wss_url(const std::string& text);

// ASCII classification, independent of the locale.
constexpr bool is_ascii_alnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char ascii_to_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// 0..15 for a hex digit of either case, -1 otherwise.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace shared

// A transfer speed display for `bytes` counted in one second: above
// 1,048,576 bytes "1.00 MB/s" (two decimals, cut), else "1024 KB/s" (cut to
// a whole number). Both sessions' status bars use it.
std::string tr_speed_text(double bytes);
