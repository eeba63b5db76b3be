// Session links: the parse table, and a link made by the configuration
// leading through its digest to discovery on a non-default port.
#include <optional>

#include "foundation/digest.h"
#include "service/http/coord_recv.h"
#include "service/http/session_link.h"
#include "service/service_fixture.h"

namespace service_test {
namespace {

TEST(session_link, parse_table) {
    struct case_t {
        const char* link;
        bool matches;
        const char* sess_id;
        const char* output_id;
        const char* server_url;
    };
    const case_t cases[] = {
        {"https://app.example/sessions/?sess_id=abc123#out1", true, "abc123", "out1", "https://app.example"},
        {"HTTPS://App.Example/sessions/?SESS_ID=abc#o", true, "abc", "o", "https://App.Example"},
        {"http://h/sessions/?sess_id=a", true, "a", "", "http://h"},
        {"hTtP://h/x?sess_id=a#", true, "a", "", "http://h"},
        {"https://h.example:8443/sessions/?sess_id=abc#o", true, "abc", "o", "https://h.example:8443"},
        {"http://127.0.0.1:8080/sessions/?sess_id=abc", true, "abc", "", "http://127.0.0.1:8080"},
        {"https://[::1]:4443/sessions/?sess_id=abc#o", true, "abc", "o", "https://[::1]:4443"},
        {"https://h/sessions/?sess_id=abc  \t\n", true, "abc", "", "https://h"},
        {"https://h/sessions/?sess_id=abc&lang=en#out", true, "abc", "out", "https://h"},
        {"https://h/sessions/?sess_id=ab-cd#o", true, "ab", "o", "https://h"},
        {"https://h/a/b/c?x=1&sess_id=abc#o_2", true, "abc", "o_2", "https://h"},
        {" https://h/sessions/?sess_id=abc", false, "", "", ""},
        {"https://h/sess_id=abc", false, "", "", ""},
        {"https://h/sessions/?sess_id=", false, "", "", ""},
        // A fragment that is not all word characters falls into the rest.
        {"https://h/sessions/?sess_id=abc#out-1", true, "abc", "", "https://h"},
        {"ftp://h/sessions/?sess_id=abc", false, "", "", ""},
        {"https:/h/sessions/?sess_id=abc", false, "", "", ""},
        {"https://h", false, "", "", ""},
        {"", false, "", "", ""},
        // The host runs to the first '/' after its first character.
        {"http:///x/p?sess_id=a", true, "a", "", "http:///x"},
        {"https://h//sess_id=a", true, "a", "", "https://h"},
        {"https://h p/q?sess_id=a", false, "", "", ""},
        // The last "sess_id=" with a word character after it names the session.
        {"https://h/p?sess_id=a&sess_id=b#o", true, "b", "o", "https://h"},
        {"https://h/p?sess_id=b&x=sess_id=-", true, "b", "", "https://h"},
        {"https://h/p x?sess_id=a", false, "", "", ""},
        // The output: the word after the first '#' that ends the link.
        {"https://h/p?sess_id=a#x#o", true, "a", "o", "https://h"},
        {"https://h/p?sess_id=a b#o", true, "a", "o", "https://h"},
        {"https://h/p?sess_id=a#o \r\n", true, "a", "o", "https://h"},
        // A line break only in the trailing white space.
        {"https://h/p?sess_id=a\nb", false, "", "", ""},
        {"https://h/p?sess_id=a\r#o", false, "", "", ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.link);
        sess_info_t info;
        info.sess_id = "old-id";
        info.output_id = "old-out";
        info.midi_output_id = "old-midi";
        info.server_url = "old-url";
        info.link = "old-link";
        parse_session_link(info, c.link);
        if (c.matches) {
            EXPECT_EQ(info.sess_id, c.sess_id);
            EXPECT_EQ(info.output_id, c.output_id);
            EXPECT_EQ(info.midi_output_id, c.output_id);
            EXPECT_EQ(info.server_url, c.server_url);
            EXPECT_EQ(info.link, c.link);
        } else {
            EXPECT_EQ(info.sess_id, "old-id");
            EXPECT_EQ(info.output_id, "old-out");
            EXPECT_EQ(info.midi_output_id, "old-midi");
            EXPECT_EQ(info.server_url, "old-url");
            EXPECT_EQ(info.link, "old-link");
        }
    }
}

TEST(session_link, overlong_text_is_refused_not_matched) {
    test::captured_log_t log;
    sess_info_t info;
    parse_session_link(info, "https://h/sessions/?sess_id=" + std::string(200000, 'a'));
    EXPECT_TRUE(info.sess_id.empty());
    EXPECT_EQ(log.count("parse_session_link - link of 200028 characters refused"), 1u) << log.text();

    // The longest accepted text still matches without exhausting the stack.
    const std::string longest = "https://h/sessions/?sess_id=" + std::string(4096 - 31, 'a') + "#o";
    ASSERT_EQ(longest.size(), 4096u - 1);
    parse_session_link(info, longest + " ");
    EXPECT_EQ(info.sess_id.size(), 4096u - 31);
    EXPECT_EQ(info.output_id, "o");

    // A long text that fails only at its end (a line break after the id) is
    // refused.
    sess_info_t late;
    parse_session_link(late, "http://a/x?sess_id=" + std::string(4000, 'a') + "\n!");
    EXPECT_TRUE(late.sess_id.empty());
}

class session_link_service_test : public service_test_t {};

TEST_F(session_link_service_test, link_digest_and_discovery_on_a_non_default_port) {
    ASSERT_NE(config_.port, 443);
    const std::string link = config_.session_link("Alice", "Rehearsal Room", "out7");
    const std::string digest = shared::session_link_digest("Alice", "Rehearsal Room");
    EXPECT_EQ(link, service().base_url() + "/sessions/?sess_id=" + digest + "#out7");

    sess_info_t info;
    parse_session_link(info, link);
    EXPECT_EQ(info.sess_id, digest);
    EXPECT_EQ(info.output_id, "out7");
    EXPECT_EQ(info.server_url, service().base_url());

    ASSERT_TRUE(service().set("sessions", {{digest, {{"tracker", "t-7"}}}}));
    std::optional<con_recv_t> result;
    coord_recv_t::discover_ws_async(config_, coord_recv_t::standalone_receiver, info.server_url, info.sess_id,
                                    [&result](const con_recv_t& r) { result = r; });
    ASSERT_TRUE(run_loop_until([&] { return result.has_value(); }));
    EXPECT_FALSE(result->failed) << result->error_text;
    EXPECT_EQ(result->tracker, "t-7");
    EXPECT_EQ(service().log_of("find_agent").at(0)["body"]["sess_id"], digest);
}

}  // namespace
}  // namespace service_test
