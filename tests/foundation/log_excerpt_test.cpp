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
        {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80... (6 bytes)"},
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
    };
    for (const auto& c : cases) EXPECT_EQ(shared::log_excerpt_json(c.in, c.shown), c.out) << c.out;
}

}  // namespace
