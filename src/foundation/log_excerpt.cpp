#include "foundation/log_excerpt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

namespace shared {
namespace {

// One character of a text: its code point and its length in bytes, or a
// byte that starts no well-formed UTF-8 character (length 1, code point -1).
struct excerpt_char_t {
    int32_t code_point = -1;
    size_t bytes = 1;
};

// The character at `i`: well-formed UTF-8 only (no overlong forms, no
// surrogates, nothing above U+10FFFF).
excerpt_char_t char_at(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b = byte(i);
    if (b < 0x80) return {b, 1};
    size_t n = 0;
    int32_t cp = 0;
    uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    if (i + n > text.size()) return {};
    for (size_t k = 1; k < n; ++k) {
        const uint8_t c = byte(i + k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

// Characters that hide or reorder what a line shows: C0 and C1 controls,
// DEL, and the ones that set the direction of text.
bool hides_text(int32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_code_point_escape(std::string& out, int32_t cp)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
    out += hex;
}

// Walks `text`'s whole characters within its first `shown` bytes, handing
// each to `show`; returns how many bytes it walked.
template <typename show_tt>
size_t walk_whole_characters(std::string_view text, size_t shown, show_tt&& show)
{
    size_t i = 0;
    while (i < text.size()) {
        const excerpt_char_t c = char_at(text, i);
        if (i + c.bytes > shown) break;
        show(c, text.substr(i, c.bytes));
        i += c.bytes;
    }
    return i;
}

std::string excerpt_with_size(std::string shown, size_t cut, size_t size)
{
    if (cut < size) shown += "... (" + std::to_string(size) + " bytes)";
    return shown;
}

}  // namespace

std::string log_excerpt(std::string_view text, size_t shown)
{
    std::string out;
    out.reserve(std::min(shown, text.size()) + 32);
    const size_t cut = walk_whole_characters(text, shown, [&](const excerpt_char_t& c, std::string_view bytes) {
        switch (c.code_point) {
        case '\0': out += "\\0"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\\': out += "\\\\"; return;
        default: break;
        }
        if (c.code_point < 0 || c.code_point < 0x20 || c.code_point == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<uint8_t>(bytes[0]));
            out += hex;
        } else if (hides_text(c.code_point)) {
            append_code_point_escape(out, c.code_point);
        } else {
            out += bytes;
        }
    });
    return excerpt_with_size(std::move(out), cut, text.size());
}

std::string log_excerpt_json(const nlohmann::json& value, size_t shown)
{
    // Always well-formed UTF-8, its strings' C0 controls already escaped.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    const size_t cut = walk_whole_characters(text, shown, [&](const excerpt_char_t& c, std::string_view bytes) {
        if (c.code_point >= 0x20 && hides_text(c.code_point))
            append_code_point_escape(out, c.code_point);
        else
            out += bytes;
    });
    return excerpt_with_size(std::move(out), cut, text.size());
}

}  // namespace shared
