/*
 * Tests config_read_js, which reads a JSON file and returns null on any problem, printing parse
 * failures to stderr instead of throwing. Also tests exe_folder_utf8 and exe_folder against the
 * running program's own path. Files are made in a temporary folder, and stderr is captured to
 * check which failures print a message.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>

#include "support/odd_files.h"
#include "support/temp_dir.h"
#include "foundation/json_file.h"
#include "foundation/utf16_text.h"
#include "support/test_seed.h"

namespace {

TEST(config_read_js, file_cases) {
    test::temp_dir_t dir;
    struct case_t {
        const char* name;
        const char* content;  // null: no file
        const char* expect;   // dump of the result
        bool message;
    };
    // A missing or empty file gives null silently, and unparsable text gives null with one stderr
    // line. A literal null also gives null, so the result alone does not say which of these
    // happened.
    const case_t cases[] = {
        {"missing.json", nullptr, "null", false},
        {"empty.json", "", "null", false},
        {"comma.json", ",", "null", true},
        {"comment.json", "// no\n{}", "null", true},
        {"truncated.json", "{\"a\": [1, 2", "null", true},
        {"object.json", "{\"a\": [1, 2], \"b\": \"\xc3\xa9\"}", "{\"a\":[1,2],\"b\":\"\xc3\xa9\"}", false},
        {"number.json", " 42 ", "42", false},
        {"literal-null.json", "null", "null", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        if (c.content != nullptr) test::write_file(path, c.content);
        testing::internal::CaptureStderr();
        nlohmann::json j;
        EXPECT_NO_THROW(j = shared::config_read_js(path));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(j.dump(), c.expect);
        if (c.message) {
            // The message must start with the path and the nlohmann exception type, include the
            // parse error's text, and end with a newline.
            EXPECT_EQ(err.rfind("utils::config_read_js from: " + path + ", exception of type: nlohmann::", 0), 0u)
                << err;
            EXPECT_NE(err.find(", which says: [json.exception.parse_error"), std::string::npos) << err;
            EXPECT_EQ(err.back(), '\n');
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(config_read_js, folder_and_non_utf8_name) {
    test::temp_dir_t dir;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(shared::config_read_js(dir.path().string()).is_null());
    // Nor a named pipe, an endless device or a file over the bound, none of
    // which may hold the caller.
    for (const auto& c : test::odd_file_cases()) {
        ASSERT_TRUE(test::make_odd_file(dir.file("odd.json"), c.kind)) << c.name;
        EXPECT_TRUE(shared::config_read_js(dir.file("odd.json")).is_null()) << c.name;
    }
    const std::string odd = dir.file("caf\xe9.json");  // a Latin-1 byte in the name
    test::write_file(odd, "[true]");
    // The name's non-UTF-8 byte is passed through unchanged, so the file is still found and read.
    EXPECT_EQ(shared::config_read_js(odd).dump(), "[true]");
    testing::internal::GetCapturedStderr();
}

TEST(config_read_js, random_bytes_never_throw) {
    const unsigned seed = test::random_seed("config_read_js");
    std::mt19937 rng(seed);
    test::temp_dir_t dir;
    const std::string path = dir.file("fuzz.json");
    // Syntax characters, literal letters and high bytes make near-valid JSON, reaching deeper
    // parser paths than purely random bytes.
    const std::string alphabet = "{}[]\",:0123456789.eE+-truefalsnl \n\\u/\x80\xff";
    testing::internal::CaptureStderr();
    for (int i = 0; i < 150; ++i) {
        std::string bytes(rng() % 64, '\0');
        for (char& c : bytes)
            c = (i % 2 == 0) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
        test::write_file(path, bytes);
        EXPECT_NO_THROW(shared::config_read_js(path)) << "seed " << seed << " case " << i;
    }
    testing::internal::GetCapturedStderr();
}

TEST(exe_folder, is_the_folder_of_this_test_program) {
    char buf[4096];
    // readlink does not add a terminating zero, so the string is built from the returned length n.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string exe(buf, static_cast<size_t>(n));
    // The folder is the executable path up to its last slash, with no trailing slash.
    EXPECT_EQ(shared::exe_folder_utf8(), exe.substr(0, exe.rfind('/')));
    EXPECT_EQ(shared::exe_folder(), shared::to_utf16(shared::exe_folder_utf8()));
    EXPECT_NE(shared::exe_folder_utf8().back(), '/');
}

}  // namespace
