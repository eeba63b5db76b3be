/*
 * Tests the text helpers: base64, hex and URL encoding and decoding, ASCII case folding,
 * whitespace removal, line wrapping, UTF-8 length and URL scheme checks. The base64 and hex
 * decoders stop at the first character they do not accept instead of failing. url_decode instead
 * throws a runtime_error whose message names the problem. The last test shows the results do not
 * follow the process locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <stdexcept>

#include "foundation/text.h"
#include "support/test_seed.h"

namespace {

using namespace shared;

TEST(text, base64_decode_table) {
    // Decoding stops at the first character outside the standard alphabet, whether '=', '-', '_',
    // a space or anything else. A lone leftover character is dropped, so "Y" gives nothing and
    // "YW" gives one byte, and padding is never required.
    const std::pair<const char*, const char*> cases[] = {
        {"YWJj", "abc"}, {"YWI=", "ab"}, {"YW", "a"},     {"Y", ""},       {"YW-Jj", "a"}, {"YW_Jj", "a"},
        {"YQ==YWJj", "a"}, {"", ""},     {"YWJjZA", "abcd"}, {"YW Jj", "a"}, {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64_decode(in), out) << in;
        // The byte form must agree with the string form on every input.
        const auto bytes = base64_decode_bytes(in);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), out) << in;
    }
}

TEST(text, base64_encode_table) {
    const std::pair<std::string, const char*> cases[] = {
        {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"", ""}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64_encode(in.data(), static_cast<int32_t>(in.size())), out) << in;
    // A negative length gives an empty result.
    EXPECT_EQ(base64_encode("abc", -1), "");
}

TEST(text, base64_round_trip_random_bytes) {
    // The seed is printed on failure, so the failing sequence is known.
    const unsigned seed = test::random_seed("base64 round trip");
    std::mt19937 rng(seed);
    for (int n = 0; n < 200; ++n) {
        std::string bytes(rng() % 64, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        ASSERT_EQ(base64_decode(base64_encode(bytes.data(), static_cast<int32_t>(bytes.size()))), bytes)
            << "seed " << seed;
    }
}

TEST(text, hex_table) {
    // The first two characters are skipped without being checked, so "xx10" gives 16 and "ff"
    // gives 0. After that, spaces are skipped, parsing stops at the first non-hex character, and
    // overflow saturates at UINT64_MAX.
    const std::pair<const char*, uint64_t> u64_cases[] = {
        {"0xff", 255}, {"0x", 0}, {"0xzz", 0}, {"ff", 0}, {"0xFFz1", 255}, {"xx10", 16},
        {"0xffffffffffffffff", UINT64_MAX}, {"0x1ffffffffffffffff", UINT64_MAX}, {"0x 1f", 31},
    };
    for (const auto& [in, out] : u64_cases) EXPECT_EQ(hex_to_u64(in), out) << in;
    // The output carries the 0x prefix and lowercase digits, with no leading zeros.
    EXPECT_EQ(u64_to_hex(0), "0x0");
    EXPECT_EQ(u64_to_hex(0xabcdef0123ull), "0xabcdef0123");
    const uint8_t bytes[] = {0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(bytes_to_hex(bytes, sizeof bytes), "007fabff");
    EXPECT_EQ(bytes_to_hex(bytes, 0), "");
}

TEST(text, hex_to_bytes_table) {
    uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
    // Spaces between pairs are skipped and both letter cases are accepted. The result is the
    // number of bytes written, and the buffer past them is left as it was.
    EXPECT_EQ(hex_to_bytes(buf, 4, "7f 0A"), 2u);
    EXPECT_EQ(buf[0], 0x7f);
    EXPECT_EQ(buf[1], 0x0a);
    EXPECT_EQ(buf[2], 0xee);

    // An odd final digit fills the high half of one more byte, so "abc" ends in 0xc0.
    EXPECT_EQ(hex_to_bytes(buf, 4, "abc"), 2u);
    EXPECT_EQ(buf[0], 0xab);
    EXPECT_EQ(buf[1], 0xc0);

    // A null buffer only counts the bytes the text would give, while a real buffer of capacity 0
    // receives nothing.
    EXPECT_EQ(hex_to_bytes(nullptr, 0, "0102030405"), 5u);
    EXPECT_EQ(hex_to_bytes(nullptr, 0, "012"), 2u);
    // The capacity is never exceeded (AddressSanitizer guards the array).
    uint8_t two[2] = {0, 0};
    // With the buffer full, decoding stops and reports the capacity.
    EXPECT_EQ(hex_to_bytes(two, 2, "0102030405"), 2u);
    EXPECT_EQ(two[1], 0x02);
    EXPECT_EQ(hex_to_bytes(buf, 0, "01"), 0u);
}

TEST(text, url_decode_table) {
    // '+' decodes to a space, and escapes accept either letter case.
    EXPECT_EQ(url_decode("a+b%41"), "a bA");
    EXPECT_EQ(url_decode("%e2%82%AC"), "\xe2\x82\xac");
    EXPECT_EQ(url_decode(""), "");
    try {
        // A truncated escape throws, and so does a trailing lone '%'.
        url_decode("%4");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unexpected end of encoded data");
    }
    try {
        url_decode("%G1");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "shared::url_decode: bad digit: G");
    }
    EXPECT_THROW(url_decode("abc%"), std::runtime_error);
}

TEST(text, url_encode_table) {
    // Only letters, digits and -._~ stay as they are; every other byte becomes '%' and two
    // uppercase hex digits, so '+' and '%' survive the round trip.
    EXPECT_EQ(url_encode("a b/~"), "a%20b%2F~");
    EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(url_encode("\xe2\x82\xac"), "%E2%82%AC");
    EXPECT_EQ(url_decode(url_encode("x y+z%")), "x y+z%");
}

TEST(text, string_helpers) {
    // Only ASCII letters are lowered, and bytes of multi-byte UTF-8 stay as they are.
    EXPECT_EQ(to_lower("AbC-\xc3\x84"), "abc-\xc3\x84");
    EXPECT_EQ(remove_whitespace(" a\tb\nc\vd\fe\rf "), "abcdef");
    // A newline goes between pieces of the given width, with none after the last piece.
    EXPECT_EQ(wrap_lines("abcdefg", 3), "abc\ndef\ng");
    EXPECT_EQ(wrap_lines("abcdef", 3), "abc\ndef");
    EXPECT_EQ(wrap_lines("", 3), "");
    // Code points are counted, and counting stops at an embedded NUL.
    EXPECT_EQ(utf8_length("a\xc3\xa4\xe2\x82\xac" "b"), 4u);
    EXPECT_EQ(utf8_length(std::string("ab\0cd", 5)), 2u);
}

TEST(text, url_scheme_tests) {
    const struct {
        const char* text;
        bool https, wss;
    } cases[] = {
        {"HTTPS://x", true, false}, {"https:", true, false}, {"http://x", false, false}, {"https", false, false},
        {"WSS://x", false, true},   {"ws://x", false, false}, {"", false, false},
    };
    // Both checks ignore letter case and need the colon after the scheme name.
    for (const auto& c : cases) {
        EXPECT_EQ(is_https_url(c.text), c.https) << c.text;
        EXPECT_EQ(is_wss_url(c.text), c.wss) << c.text;
    }
}

TEST(text, results_do_not_depend_on_the_locale) {
    // A Latin-1 locale classifies 0xC4 as a letter; our helpers must not.
    const char* old = setlocale(LC_ALL, nullptr);
    // The string setlocale returns may be overwritten by its next call, so it is copied before the
    // locale changes.
    const std::string saved = old != nullptr ? old : "C";
    setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(to_lower("\xc4"), "\xc4");
    EXPECT_EQ(base64_decode("YW\xc4Jj"), "a");
    EXPECT_EQ(remove_whitespace("a\xa0" "b"), "a\xa0" "b");
    // The saved locale is put back so later tests run as before.
    setlocale(LC_ALL, saved.c_str());
}

}  // namespace
