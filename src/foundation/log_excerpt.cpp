#include "foundation/log_excerpt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/utf16_text.h"

namespace shared {
namespace {

// Characters that hide or reorder what a line shows: C0 and C1 controls,
// DEL, and the ones that set the direction of text.
bool hides_text(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_code_point_escape(std::string& out, char32_t cp)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
    out += hex;
}

// Walks `text`'s characters, and runs of bytes that make none (`cp` is
// `utf8_invalid`), that lie whole within its first `shown` bytes, handing
// each to `show`; returns how many bytes it walked.
template <typename show_tt>
size_t walk_whole_characters(std::string_view text, size_t shown, show_tt&& show)
{
    size_t i = 0;
    while (i < text.size()) {
        size_t next = i;
        const char32_t cp = next_utf8_code_point(text, next);
        if (next > shown) break;
        show(cp, text.substr(i, next - i));
        i = next;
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
    const size_t cut = walk_whole_characters(text, shown, [&](char32_t cp, std::string_view bytes) {
        switch (cp) {
        case '\0': out += "\\0"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\\': out += "\\\\"; return;
        default: break;
        }
        if (cp == utf8_invalid || cp < 0x20 || cp == 0x7F) {
            for (const char b : bytes) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<uint8_t>(b));
                out += hex;
            }
        } else if (hides_text(cp)) {
            append_code_point_escape(out, cp);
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
    const size_t cut = walk_whole_characters(text, shown, [&](char32_t cp, std::string_view bytes) {
        if (cp != utf8_invalid && cp >= 0x20 && hides_text(cp))
            append_code_point_escape(out, cp);
        else
            out += bytes;
    });
    return excerpt_with_size(std::move(out), cut, text.size());
}

}  // namespace shared
