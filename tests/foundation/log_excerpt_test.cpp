#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "foundation/log_excerpt.h"

namespace {

using namespace std::string_literals;
using shared::log_excerpt;

TEST(log_excerpt, text_table) {
    const std::string long_text(1000000, 'a');
    const struct {
        std::string in;
        size_t shown;
        std::string out;
    } cases[] = {
        {"h264", 200, "h264"},
        {"", 200, ""},
        // A NUL shows, and the text goes on after it.
        {"mpegts\0ffmpeg"s, 200, "mpegts\\0ffmpeg"},
        {"a\nb\rc\td\x1b[2Je\x7f\\", 200, "a\\nb\\rc\\td\\x1b[2Je\\x7f\\\\"},
        {long_text, 200, std::string(200, 'a') + "... (1000000 bytes)"},
        {"abcdef", 6, "abcdef"},
        {"abcdef", 3, "abc... (6 bytes)"},
        {"abcdef", 0, "... (6 bytes)"},
        // The bound counts the peer's bytes, not the escapes.
        {std::string(10, '\0'), 4, "\\0\\0\\0\\0... (10 bytes)"},
        // A two-byte and a four-byte character are not split.
        {"ab\xc3\xa9z", 3, "ab... (5 bytes)"},
        {"ab\xc3\xa9z", 4, "ab\xc3\xa9... (5 bytes)"},
        {"a\xf0\x9f\x8e\xb5z", 4, "a... (6 bytes)"},
        {"a\xf0\x9f\x8e\xb5z", 5, "a\xf0\x9f\x8e\xb5... (6 bytes)"},
        // A run of stray continuation bytes is cut where the count ends.
        {"\x80\x80\x80\x80\x80\x80", 5, "\\x80\\x80\\x80\\x80\\x80... (6 bytes)"},
        // Bytes that make no UTF-8 character show as escapes, one each; the
        // line stays UTF-8.
        {"a\xff\xfe" "b", 200, "a\\xff\\xfeb"},
        {"\xc3(", 200, "\\xc3("},                          // a lead byte without its continuation
        {"ab\xc3", 200, "ab\\xc3"},                        // cut off at the text's end
        {"\xc0\xaf", 200, "\\xc0\\xaf"},                  // an overlong "/"
        {"\xed\xa0\x80", 200, "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", 200, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xe2\x82", 200, "\\xe2\\x82"},
        // C1 controls and the characters that reorder a line are escaped.
        {"a\xc2\x85" "b", 200, "a\\u0085b"},
        {"\xc2\x9b" "31m", 200, "\\u009b31m"},
        {"user\xe2\x80\xaegnp.exe", 200, "user\\u202egnp.exe"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", 200,
         "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xd8\x9c", 200, "\\u2066\\u2067\\u2068\\u2069\\u061c"},
        // Printable text outside ASCII stays as it is, the marks beside the
        // escaped ones too (U+200D, U+202F, U+00A0).
        {"Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5", 200, "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5"},
        {"\xe2\x80\x8d\xe2\x80\xaf\xc2\xa0", 200, "\xe2\x80\x8d\xe2\x80\xaf\xc2\xa0"},
        // The bound still counts the peer's bytes and keeps characters whole.
        {"ab\xe2\x80\xaez", 4, "ab... (6 bytes)"},
        {"ab\xe2\x80\xaez", 5, "ab\\u202e... (6 bytes)"},
        {"a\xff\xfe" "b", 2, "a\\xff... (4 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_excerpt(c.in, c.shown), c.out) << c.in.substr(0, 40);
    EXPECT_EQ(log_excerpt(long_text), std::string(shared::log_excerpt_bytes, 'a') + "... (1000000 bytes)");
}

TEST(log_excerpt, json_table) {
    const nlohmann::json big = {{"codec_name", std::string(1000000, 'x')}};
    const struct {
        nlohmann::json in;
        size_t shown;
        std::string out;
    } cases[] = {
        {{{"a", 1}}, 200, R"({"a":1})"},
        // JSON's own escapes stay as they are.
        {{{"container", "ts\0x\n"s}}, 200, R"({"container":"ts\u0000x\n"})"},
        {{{"a", "\xff"}}, 200, "{\"a\":\"\xef\xbf\xbd\"}"},
        {big, 20, R"({"codec_name":"xxxxx... (1000017 bytes))"},
        {{{"a", "\xc3\xa9"}}, 7, "{\"a\":\"... (10 bytes)"},
        // What would reorder or hide part of the line takes JSON's own escape.
        {{{"name", "ab\xe2\x80\xae" "cd\xc2\x85\x7f"}}, 200, R"({"name":"ab\u202ecd\u0085\u007f"})"},
        {{{"name", "\xc3\xa9\xe2\x81\xa6"}}, 200, "{\"name\":\"\xc3\xa9\\u2066\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(shared::log_excerpt_json(c.in, c.shown), c.out) << c.out;
}

}  // namespace
