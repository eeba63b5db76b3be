// The bridge's texts and rules without WebKit.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "webview/web_bridge.h"

namespace {

using nlohmann::json;

TEST(web_bridge, startup_object_and_call_envelope_bytes) {
    // With no state the global is null; text such as Zoë passes through as UTF-8 bytes, not
    // escaped.
    EXPECT_EQ(wv::startup_script(nullptr), "var kf_cpp = null;\n");
    EXPECT_EQ(wv::startup_script(json{{"name", "Zoë"}}), "var kf_cpp = {\"name\":\"Zoë\"};\n");
    // Envelope keys come in a fixed order, message_type, fn, arg, and are compared byte for byte.
    EXPECT_EQ(wv::call_envelope("cpp2js_x", json{{"a", 1}}),
              R"({"message_type":"kf_js2cpp_call","fn":"cpp2js_x","arg":{"a":1}})");
    EXPECT_EQ(wv::call_envelope("cpp2js_x", nullptr), R"({"message_type":"kf_js2cpp_call","fn":"cpp2js_x","arg":null})");
    // Numbers keep their type: a double has a fraction, an integer none.
    EXPECT_EQ(wv::call_envelope("f", json{{"d", 2.0}, {"i", 2}}),
              R"({"message_type":"kf_js2cpp_call","fn":"f","arg":{"d":2.0,"i":2}})");
    // A name cannot break out of its quotes.
    const std::string e = wv::call_envelope("x\",\"arg\":1,\"y", 5);
    // Parsing back shows the quotes stayed inside the fn string: the name is intact and arg is
    // still 5.
    const json parsed = json::parse(e);
    EXPECT_EQ(parsed["fn"], "x\",\"arg\":1,\"y");
    EXPECT_EQ(parsed["arg"], 5);
    // The script hands the envelope over as one string literal.
    EXPECT_EQ(wv::envelope_script(R"({"a":"</script>"})"), R"(kf.receive("{\"a\":\"</script>\"}");)");
}

TEST(web_bridge, page_messages_are_cleaned_and_classified) {
    // The host's own dropped paths, the only ones a dispatched message may carry.
    const std::vector<std::string> dropped = {"/tmp/a.wav", "/tmp/b c.mov"};
    struct case_t {
        const char* text;
        wv::page_message_e result;
        const char* kind;
        json expected;  // the message handed to the handler (dispatch only)
    };
    // An object with a string message_type is dispatched; valid JSON of any other shape is
    // no_message_type, with kind naming its JSON type; text that does not parse, empty included,
    // is not_json.
    const case_t cases[] = {
        {R"({"message_type":"js2cpp_x","v":1})", wv::page_message_e::dispatch, "object",
         json{{"message_type", "js2cpp_x"}, {"v", 1}}},
        // A page cannot supply paths: without "has_files" they are removed ...
        {R"({"message_type":"js2cpp_x","file_paths":["/etc/shadow"]})", wv::page_message_e::dispatch, "object",
         json{{"message_type", "js2cpp_x"}}},
        // ... and with it they are the host's own, whatever "has_files" says.
        {R"({"message_type":"js2cpp_x","has_files":false,"file_paths":["/etc/shadow"]})", wv::page_message_e::dispatch,
         "object", json{{"message_type", "js2cpp_x"}, {"has_files", false}, {"file_paths", dropped}}},
        {R"({"message_type":7})", wv::page_message_e::no_message_type, "object", nullptr},
        {R"({"type":"js2cpp_x"})", wv::page_message_e::no_message_type, "object", nullptr},
        {R"([1,2])", wv::page_message_e::no_message_type, "array", nullptr},
        {R"("js2cpp_x")", wv::page_message_e::no_message_type, "string", nullptr},
        {R"(12)", wv::page_message_e::no_message_type, "number", nullptr},
        {R"({"message_type":)", wv::page_message_e::not_json, "not JSON", nullptr},
        {"", wv::page_message_e::not_json, "not JSON", nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        const wv::page_message_t m = wv::parse_page_message(c.text, dropped);
        EXPECT_EQ(m.result, c.result);
        EXPECT_STREQ(m.kind, c.kind);
        // size is the byte length of the raw text in every case, so it can be reported even when
        // the text is not JSON.
        EXPECT_EQ(m.size, std::string(c.text).size());
        if (c.result == wv::page_message_e::dispatch) {
            EXPECT_EQ(m.message, c.expected);
            // type is the message_type string of the dispatched message.
            EXPECT_EQ(m.type, "js2cpp_x");
        }
    }
    // No drop: an empty array.
    EXPECT_EQ(wv::parse_page_message(R"({"message_type":"m","has_files":1})", {}).message["file_paths"], json::array());
}

TEST(web_bridge, only_pages_inside_the_html_folder) {
    test::temp_dir_t dir;
    namespace fs = std::filesystem;
    // Layout: an html folder with a subfolder, a secret file beside it, a sibling folder whose
    // name starts with html, and a link inside html that points at the secret.
    fs::create_directories(dir.path() / "app" / "html" / "js");
    test::write_file(dir.file("app/html/page.html"), "<p>");
    test::write_file(dir.file("app/html/js/bridge.js"), "");
    test::write_file(dir.file("app/secret.txt"), "s");
    fs::create_directories(dir.path() / "app" / "html_other");
    test::write_file(dir.file("app/html_other/page.html"), "<p>");
    fs::create_symlink(dir.path() / "app" / "secret.txt", dir.path() / "app" / "html" / "link.html");
    const std::string html = dir.file("app/html");
    const std::string base = "file://" + dir.path().string();
    struct case_t {
        std::string uri;
        bool inside;
    };
    // The URI is percent-decoded and its dots and links resolved before the path is checked
    // against the folder as whole path components; query and fragment do not matter, and only an
    // existing file inside counts.
    const case_t cases[] = {
        {base + "/app/html/page.html", true},
        {base + "/app/html/page.html?x=1#top", true},
        {base + "/app/html/js/bridge.js", true},
        {base + "/app/html/js/../page.html", true},
        {base + "/app/html/%70age.html", true},           // escaped letters
        {base + "/app/html/../secret.txt", false},        // climbs out
        {base + "/app/html/%2E%2E/secret.txt", false},    // climbs out, escaped
        {base + "/app/html/link.html", false},            // a link that points out
        {base + "/app/html_other/page.html", false},      // a folder that only starts alike
        {base + "/app/html/missing.html", false},
        {base + "/app/html", false},                      // the folder itself
        {"https://example.com/", false},
        {"about:blank", false},
        {"data:text/html,<p>", false},
        {"", false},
    };
    for (const case_t& c : cases) EXPECT_EQ(wv::is_page_inside(c.uri, html), c.inside) << c.uri;
    // An empty folder path admits nothing.
    EXPECT_FALSE(wv::is_page_inside(base + "/app/html/page.html", ""));

    // An absolute path becomes a file URI with its space escaped as %20; a file URI passes
    // unchanged; a relative or empty path gives an empty string.
    EXPECT_EQ(wv::page_uri("/opt/v/html/a b.html"), "file:///opt/v/html/a%20b.html");
    EXPECT_EQ(wv::page_uri("file:///x.html"), "file:///x.html");
    EXPECT_EQ(wv::page_uri("html/a.html"), "");
    EXPECT_EQ(wv::page_uri(""), "");
}

TEST(web_bridge, user_data_folder) {
    // A non-empty app id is kept as it is; an empty one becomes a fixed prefix followed by the
    // program name given second.
    EXPECT_EQ(wv::deduce_app_id("com.kestrelfolk.veltrano", "anything"), "com.kestrelfolk.veltrano");
    EXPECT_EQ(wv::deduce_app_id("", "test_webview"), "com.kestrelfolk.test_webview");
    // The user data folder is the data home, then the app id, then a fixed leaf folder.
    EXPECT_EQ(wv::user_data_folder_of("/home/u/.local/share", "com.kestrelfolk.veltrano"),
              "/home/u/.local/share/com.kestrelfolk.veltrano/WebView2_user_data");
}

}  // namespace
