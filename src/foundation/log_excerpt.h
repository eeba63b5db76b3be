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
// instead of ending at it. A longer text ends in "... (<size> bytes)".
std::string log_excerpt(std::string_view text, size_t shown = log_excerpt_bytes);

// A JSON value compact (bytes that are not UTF-8 replaced, control
// characters in its strings escaped as JSON escapes them), cut as above.
std::string log_excerpt_json(const nlohmann::json& value, size_t shown = log_excerpt_bytes);

}  // namespace shared
