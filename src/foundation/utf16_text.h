// Conversions between UTF-8, UTF-16 and 7-bit text.
//
// UTF-16 text is `std::u16string`. Input that is not valid in its encoding
// (a stray continuation byte, an overlong or truncated UTF-8 sequence, an
// encoded surrogate, an unpaired UTF-16 surrogate) becomes U+FFFD, one per
// maximal invalid subsequence, so a conversion never fails and never drops
// the valid text around a bad byte.
//
// Threads: all reentrant. Failures: none; a null pointer gives empty text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shared {

std::string to_utf8(std::u16string_view text);
std::string to_utf8_sz(const char16_t* text);

std::u16string to_utf16(std::string_view text);
std::u16string to_utf16(const char* text, size_t length);
std::u16string to_utf16_sz(const char* text);

// The character that starts at byte `i` of UTF-8 `text` (i < text.size()),
// with `i` moved past it. A sequence that is not well-formed (a stray
// continuation byte, an overlong or truncated sequence, an encoded
// surrogate, above U+10FFFF) gives `utf8_invalid`, with `i` moved past its
// maximal invalid subsequence: at least one byte.
inline constexpr char32_t utf8_invalid = 0xFFFFFFFF;
char32_t next_utf8_code_point(std::string_view text, size_t& i);

// One byte per UTF-16 unit: the unit's low 7 bits (U+00E9 gives 'i'). For
// log texts that must stay 7-bit whatever the input.
std::string to_ascii(std::u16string_view text);
std::string to_ascii_sz(const char16_t* text);

}  // namespace shared
