// Texts from outside (a peer, a server, a file) as a log line shows them:
// bounded, so a message of megabytes does not land in the log whole, and
// on one line, with what would hide or break it made visible.
//
// Threads: reentrant. Failures: none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace shared {

inline constexpr size_t log_excerpt_bytes = 200;

// The first `shown` bytes of `text`, never splitting a UTF-8 character,
// with NUL, the other control bytes and DEL escaped ("\0", "\n", "\r", "\t",
// "\x1b"; a backslash as "\\"), so the line stays one line and shows a NUL
// instead of ending at it. A byte that starts no well-formed UTF-8
// character shows as "\xNN", so the line stays UTF-8; the C1 controls and
// the characters that set the direction of text (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) as "\u0085", "\u202e", so the line
// reads as it is. Other text, letters outside ASCII too, stays as it is.
// A longer text ends in "... (<size> bytes)".
std::string log_excerpt(std::string_view text, size_t shown = log_excerpt_bytes);

// A JSON value compact (bytes that are not UTF-8 replaced, control
// characters in its strings escaped as JSON escapes them; DEL, the C1
// controls and the direction characters as "\u007f", "\u0085", "\u202e"),
// cut as above.
std::string log_excerpt_json(const nlohmann::json& value, size_t shown = log_excerpt_bytes);

}  // namespace shared
