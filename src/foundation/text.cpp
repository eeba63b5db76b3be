/*
 * Converts between bytes and text: base64 with one decoder shared by string and byte-vector
 * outputs, hexadecimal for numbers and byte runs, percent-encoding, and small ASCII and UTF-8
 * string helpers. Every loop classifies characters with the locale-free helpers from the header,
 * and the only state is constant tables. The decoders stop at or skip the bytes they reject,
 * except url_decode, which throws.
 */
#include "foundation/text.h"

#include <algorithm>
#include <cstdio>

namespace shared {
namespace {

const std::string base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one base64 character to its 6-bit value; '=' and every other byte give -1, which ends
// decoding.
int base64_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects 6-bit values in groups of four and emits three bytes per full group; after the loop k
// holds the leftover count, so "TWE" (three leftovers) gives the two bytes "Ma".
template <typename out_t>
out_t base64_decode_into(const std::string& text) {
    out_t out;
    // Three bytes per four characters, plus two for a partial group.
    out.reserve(text.size() / 4 * 3 + 2);
    int s[4];
    int k = 0;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0) break;  // '=' or a byte outside the alphabet ends the data
        s[k++] = v;
        if (k == 4) {
            out.push_back(static_cast<typename out_t::value_type>((s[0] << 2) | (s[1] >> 4)));
            out.push_back(static_cast<typename out_t::value_type>(((s[1] & 15) << 4) | (s[2] >> 2)));
            out.push_back(static_cast<typename out_t::value_type>(((s[2] & 3) << 6) | s[3]));
            k = 0;
        }
    }
    if (k >= 2) out.push_back(static_cast<typename out_t::value_type>((s[0] << 2) | (s[1] >> 4)));
    if (k == 3) out.push_back(static_cast<typename out_t::value_type>(((s[1] & 15) << 4) | (s[2] >> 2)));
    return out;
}

const char lower_hex[] = "0123456789abcdef";
const char upper_hex[] = "0123456789ABCDEF";

// Only the text is lowered, so the prefix must already be lower case, as https_prefix and
// wss_prefix are.
bool starts_with_ci(const std::string& text, const char* prefix) {
    const std::string p = prefix;
    if (text.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (ascii_to_lower(text[i]) != p[i]) return false;
    return true;
}

}  // namespace

std::string base64_decode(const std::string& text) { return base64_decode_into<std::string>(text); }

std::vector<uint8_t> base64_decode_bytes(const std::string& text) {
    return base64_decode_into<std::vector<uint8_t>>(text);
}

std::string base64_encode(const void* data, int32_t length) {
    std::string out;
    if (data == nullptr || length <= 0) return out;
    const auto* b = static_cast<const uint8_t*>(data);
    out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
    int32_t i = 0;
    // Each full group of three bytes becomes four characters.
    for (; i + 3 <= length; i += 3) {
        out.push_back(base64_alphabet[b[i] >> 2]);
        out.push_back(base64_alphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)]);
        out.push_back(base64_alphabet[((b[i + 1] & 15) << 2) | (b[i + 2] >> 6)]);
        out.push_back(base64_alphabet[b[i + 2] & 63]);
    }
    // One or two leftover bytes are padded with '=', the missing second byte counting as zero: the
    // single byte 0x4D gives "TQ==".
    const int32_t rest = length - i;
    if (rest > 0) {
        const uint8_t b0 = b[i];
        const uint8_t b1 = rest == 2 ? b[i + 1] : 0;
        out.push_back(base64_alphabet[b0 >> 2]);
        out.push_back(base64_alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(rest == 2 ? base64_alphabet[(b1 & 15) << 2] : '=');
        out.push_back('=');
    }
    return out;
}

uint64_t hex_to_u64(const std::string& text) {
    // The first two characters are skipped whatever they are, so a shorter text has no digit left
    // to read.
    if (text.size() < 3) return 0;
    const char* start = text.c_str() + 2;
    // strtoull also accepts a sign and a second "0x"; only plain digits count here.
    while (is_ascii_space(*start)) ++start;
    uint64_t value = 0;
    // Stops at the first non-digit, so "0x1fz" gives 31.
    for (const char* p = start; hex_digit_value(*p) >= 0; ++p) {
        // Shifting a value above UINT64_MAX >> 4 would drop its top bits, so it saturates instead:
        // seventeen f digits give UINT64_MAX.
        if (value > (UINT64_MAX >> 4)) return UINT64_MAX;
        value = (value << 4) | static_cast<uint64_t>(hex_digit_value(*p));
    }
    return value;
}

std::string u64_to_hex(uint64_t value) {
    // 24 bytes hold "0x", sixteen digits and the NUL.
    char buf[24];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

std::string bytes_to_hex(const void* data, size_t length) {
    // Pre-sized to two characters per byte; each pair is overwritten high nibble first.
    std::string out(length * 2, '0');
    const auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = lower_hex[b[i] >> 4];
        out[2 * i + 1] = lower_hex[b[i] & 15];
    }
    return out;
}

size_t hex_to_bytes(uint8_t* out, size_t capacity, const std::string& text) {
    size_t complete = 0;
    bool pending = false;
    for (char c : text) {
        // Stops only when a new byte would start past capacity; a null buffer never stops, so the
        // count can size a buffer first.
        if (out != nullptr && !pending && complete >= capacity) break;
        const int v = hex_digit_value(c);
        // Non-hex characters are skipped without breaking a pair: "a-b c" writes 0xab, then 0xc0,
        // and returns 2.
        if (v < 0) continue;
        if (!pending) {
            if (out != nullptr) out[complete] = static_cast<uint8_t>(v << 4);
            pending = true;
        } else {
            if (out != nullptr) out[complete] = static_cast<uint8_t>(out[complete] | v);
            ++complete;
            pending = false;
        }
    }
    return complete + (pending ? 1 : 0);
}

std::string url_decode(const std::string& text) {
    struct url_decode_err : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    struct bad_digit_e : url_decode_err {
        using url_decode_err::url_decode_err;
    };
    struct unexpected_end : url_decode_err {
        using url_decode_err::url_decode_err;
    };
    std::string out;
    int state = 0;
    int high = 0;
    // State 0 copies bytes, 1 expects the high digit after '%', 2 the low digit; '+' becomes a
    // space only outside an escape, so "a%2Bb+c" gives "a+b c".
    for (char c : text) {
        if (state == 0) {
            if (c == '%')
                state = 1;
            else
                out.push_back(c == '+' ? ' ' : c);
            continue;
        }
        const int v = hex_digit_value(c);
        if (v < 0) throw bad_digit_e(std::string("shared::url_decode: bad digit: ") + c);
        if (state == 1) {
            high = v;
            state = 2;
        } else {
            out.push_back(static_cast<char>((high << 4) | v));
            state = 0;
        }
    }
    // Reached with a '%' that has fewer than two digits after it, such as a trailing "%4".
    if (state != 0) throw unexpected_end("unexpected end of encoded data");
    return out;
}

std::string url_encode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // Unsigned, so bytes above 0x7F index the table at 8..15 rather than at a negative
            // index.
            const auto b = static_cast<uint8_t>(c);
            out.push_back('%');
            out.push_back(upper_hex[b >> 4]);
            out.push_back(upper_hex[b & 15]);
        }
    }
    return out;
}

std::string to_lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = ascii_to_lower(c);
    return out;
}

std::string remove_whitespace(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!is_ascii_space(c)) out.push_back(c);
    return out;
}

std::string wrap_lines(const std::string& text, int32_t width) {
    if (width < 1) return text;
    std::string out;
    out.reserve(text.size() + text.size() / static_cast<size_t>(width));
    for (size_t i = 0; i < text.size(); ++i) {
        // No line feed before the first character or after the last: width 4 turns "abcdefghij"
        // into "abcd\nefgh\nij".
        if (i > 0 && i % static_cast<size_t>(width) == 0) out.push_back('\n');
        out.push_back(text[i]);
    }
    return out;
}

size_t utf8_length(const std::string& text) {
    size_t n = 0;
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        if (b == 0) break;
        // Bytes 0x80..0xBF continue a character and are not counted: "é" as 0xC3 0xA9 counts once.
        if (b < 0x80 || b >= 0xC0) ++n;
    }
    return n;
}

bool is_https_url(const std::string& text) { return starts_with_ci(text, https_prefix); }
bool is_wss_url(const std::string& text) { return starts_with_ci(text, wss_prefix); }

}  // namespace shared

std::string tr_speed_text(double bytes) {
    char buf[64];
    std::string text;
    // Exactly 1,048,576 bytes takes the KB branch and gives "1024 KB/s".
    if (bytes > 1048576.0) {
        std::snprintf(buf, sizeof buf, "%f", bytes / 1048576.0);
        text = buf;
        const size_t dot = text.find('.');
        // "%f" prints six decimals, cut to two without rounding: 1,572,864 bytes gives "1.500000",
        // then "1.50 MB/s".
        if (dot != std::string::npos) text.resize(std::min(text.size(), dot + 3));
        return text + " MB/s";
    }
    std::snprintf(buf, sizeof buf, "%f", bytes / 1024.0);
    text = buf;
    const size_t dot = text.find('.');
    // All decimals are dropped without rounding: 1,600 bytes gives "1.562500", then "1 KB/s".
    if (dot != std::string::npos) text.resize(dot);
    return text + " KB/s";
}
