/*
 * Converts text between UTF-8, UTF-16 and 7-bit bytes by decoding each character to a code point
 * and encoding it again. decode_code_point is the only UTF-8 validator. next_utf8_code_point uses
 * it and reports utf8_invalid, while to_utf16 uses it and substitutes U+FFFD. to_utf8 pairs the
 * surrogates itself. The pointer overloads turn a null pointer into empty text.
 */
#include "foundation/utf16_text.h"

#include <cstdint>

namespace shared {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Picks 1 to 4 bytes by range, for example U+00E9 gives 0xC3 0xA9. The callers here never pass a
// surrogate.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // For example, U+1F600 less 0x10000 is 0xF600, which gives the high unit 0xD83D and the
        // low unit 0xDE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Decodes one code point at `i` and advances past it. An invalid sequence
// is consumed up to (not including) the first byte that cannot continue it,
// and yields `invalid`.
char32_t decode_code_point(const unsigned char* s, size_t n, size_t& i, char32_t invalid) {
    const unsigned char b0 = s[i++];
    if (b0 < 0x80) return b0;
    size_t extra;
    char32_t cp;
    // Only the second byte's bounds depend on the lead byte; any later byte just needs 0x80..0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        if (b0 == 0xED) hi = 0x9F;       // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        if (b0 == 0xF4) hi = 0x8F;       // beyond U+10FFFF
    } else {
        // Continuation bytes, the overlong leads 0xC0 and 0xC1, and 0xF5..0xFF consume only this
        // one byte.
        return invalid;
    }
    for (size_t k = 0; k < extra; ++k) {
        if (i >= n) return invalid;
        const unsigned char b = s[i];
        const unsigned char l = k == 0 ? lo : 0x80;
        const unsigned char h = k == 0 ? hi : 0xBF;
        // The bad byte is not consumed, so the next call starts on it: E2 82 41 yields invalid for
        // E2 82, then 'A'.
        if (b < l || b > h) return invalid;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

}  // namespace

char32_t next_utf8_code_point(std::string_view text, size_t& i) {
    return decode_code_point(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i, utf8_invalid);
}

std::string to_utf8(std::u16string_view text) {
    std::string out;
    // Each UTF-16 unit takes at least one byte, so the size is a lower bound.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // Each lone surrogate unit becomes its own U+FFFD.
            append_utf8(out, replacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string to_utf8_sz(const char16_t* text) {
    return text != nullptr ? to_utf8(std::u16string_view(text)) : std::string();
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) append_utf16(out, decode_code_point(s, text.size(), i, replacement));
    return out;
}

std::u16string to_utf16(const char* text, size_t length) {
    return text != nullptr ? to_utf16(std::string_view(text, length)) : std::u16string();
}

std::u16string to_utf16_sz(const char* text) {
    return text != nullptr ? to_utf16(std::string_view(text)) : std::u16string();
}

std::string to_ascii(std::u16string_view text) {
    std::string out(text.size(), '\0');
    // Each UTF-16 unit gives one byte, so a surrogate pair becomes two bytes.
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0x7F);
    return out;
}

std::string to_ascii_sz(const char16_t* text) {
    return text != nullptr ? to_ascii(std::u16string_view(text)) : std::string();
}

}  // namespace shared
