/*
 * Tests the conversions between UTF-8 and UTF-16: round trips, malformed input turned into U+FFFD,
 * null pointers giving empty strings, narrowing to ASCII, and random bytes whose UTF-16 survives a
 * trip through UTF-8.
 */
#include <gtest/gtest.h>

#include <random>

#include "foundation/utf16_text.h"
#include "support/test_seed.h"

namespace {

TEST(utf16_text, round_trips) {
    // The last text is built with an explicit length so its embedded NUL is kept, and the round
    // trip must keep it too.
    const std::string texts[] = {"", "plain", "caf\xc3\xa9", "\xe6\x9d\x8e\xe5\xb0\x8f", "\xf0\x9f\x8e\xb5 note",
                                 std::string("a\0b", 3)};
    for (const std::string& t : texts) EXPECT_EQ(shared::to_utf8(shared::to_utf16(t)), t);
    EXPECT_EQ(shared::to_utf16("\xf0\x9f\x8e\xb5"), std::u16string(u"\U0001F3B5"));
    EXPECT_EQ(shared::to_utf16("\xc3\xa9"), u"\u00e9");
}

TEST(utf16_text, invalid_input_becomes_replacement_characters) {
    struct case_t {
        std::string in;
        std::u16string out;
    };
    // A byte that can never start a valid sequence gives one U+FFFD per byte, as in the overlong
    // and surrogate cases, while a valid but cut-off prefix such as E2 82 gives a single one.
    const case_t cases[] = {
        {"a\x80z", u"a\uFFFDz"},                         // stray continuation byte
        {"a\xc3", u"a\uFFFD"},                           // truncated at the end
        {"\xc3(", u"\uFFFD("},                           // truncated before ASCII
        {"\xc0\xaf", u"\uFFFD\uFFFD"},                   // overlong '/'
        {"\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},         // overlong three-byte form
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},         // encoded surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xe2\x82", u"\uFFFD"},                         // one maximal subpart
        {"\xff", u"\uFFFD"},
    };
    for (const case_t& c : cases) EXPECT_EQ(shared::to_utf16(c.in), c.out) << c.in;
    // Unpaired surrogates in UTF-16.
    EXPECT_EQ(shared::to_utf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xef\xbf\xbdx");
    EXPECT_EQ(shared::to_utf8(u"x" + std::u16string(1, char16_t(0xDC00))), "x\xef\xbf\xbd");
}

TEST(utf16_text, pointers_and_ascii) {
    EXPECT_EQ(shared::to_utf8_sz(nullptr), "");
    EXPECT_EQ(shared::to_utf16_sz(nullptr), u"");
    EXPECT_EQ(shared::to_ascii_sz(nullptr), "");
    EXPECT_EQ(shared::to_utf16("abcdef", 3), u"abc");
    EXPECT_EQ(shared::to_utf8_sz(u"h\u00e9"), "h\xc3\xa9");
    // 0x69 is 'i'.
    EXPECT_EQ(shared::to_ascii(u"\u00e9"), "i");  // 0xE9 & 0x7F
    EXPECT_EQ(shared::to_ascii_sz(u"Hello ~"), "Hello ~");
}

TEST(utf16_text, random_bytes_give_valid_utf16) {
    const unsigned seed = test::random_seed("utf16_text");
    std::mt19937 rng(seed);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 23, so empty input is covered.
        std::string bytes(rng() % 24, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        const std::u16string wide = shared::to_utf16(bytes);
        // Valid UTF-16 survives a trip through UTF-8 unchanged.
        EXPECT_EQ(shared::to_utf16(shared::to_utf8(wide)), wide) << "seed " << seed << " case " << i;
        // Each UTF-16 unit here comes from at least one byte: four bytes give two units, and an
        // invalid byte gives one.
        EXPECT_LE(wide.size(), bytes.size());
    }
}

}  // namespace
