#include "foundation/log_excerpt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

namespace shared {
namespace {

// How many of `text`'s first `shown` bytes make whole UTF-8 characters.
size_t excerpt_whole_characters(std::string_view text, size_t shown)
{
    if (shown >= text.size()) return text.size();
    const auto continuation = [&](size_t i) { return (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80; };
    size_t back = shown;
    while (back > 0 && shown - back < 3 && continuation(back)) --back;
    // Stray continuation bytes are no character to keep whole.
    return continuation(back) ? shown : back;
}

std::string excerpt_with_size(std::string shown, size_t cut, size_t size)
{
    if (cut < size) shown += "... (" + std::to_string(size) + " bytes)";
    return shown;
}

}  // namespace

std::string log_excerpt(std::string_view text, size_t shown)
{
    const size_t cut = excerpt_whole_characters(text, shown);
    std::string out;
    out.reserve(cut + 32);
    for (size_t i = 0; i < cut; ++i) {
        const char c = text[i];
        const auto b = static_cast<uint8_t>(c);
        switch (c) {
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", b);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return excerpt_with_size(std::move(out), cut, text.size());
}

std::string log_excerpt_json(const nlohmann::json& value, size_t shown)
{
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const size_t cut = excerpt_whole_characters(text, shown);
    return excerpt_with_size(text.substr(0, cut), cut, text.size());
}

}  // namespace shared
