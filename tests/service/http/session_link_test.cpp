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

// The host must be a plain host name or address with an optional port:
// anything else would send the connection elsewhere than the link shows.
TEST(session_link, only_a_plain_host_and_port_are_taken) {
    using namespace std::string_literals;
    struct case_t {
        std::string link;
        const char* server_url;  // null: refused; empty: the link's own scheme and host
    };
    const std::string tail = "/sessions/?sess_id=abc#o";
    const case_t cases[] = {
        {"https://app.veltrano.net" + tail, "https://app.veltrano.net"},
        {"https://a-b.c-d.example:443" + tail, "https://a-b.c-d.example:443"},
        {"https://localhost:65535" + tail, "https://localhost:65535"},
        {"https://10.1.2.3" + tail, "https://10.1.2.3"},
        {"https://[::1]" + tail, "https://[::1]"},
        {"https://[fe80::1:2]:8443" + tail, "https://[fe80::1:2]:8443"},
        {"https://[::ffff:127.0.0.1]:1" + tail, "https://[::ffff:127.0.0.1]:1"},
        {"https://good.example\0.evil.example"s + tail, nullptr},
        {"https://good.example@evil.example:8443" + tail, nullptr},
        {"https://user:pw@evil.example" + tail, nullptr},
        {"https://good.example?x=1" + tail, nullptr},
        {"https://good.example#x" + tail, nullptr},
        {"https://good.exa\x01mple" + tail, nullptr},
        {"https://good.exa\x7fmple" + tail, nullptr},
        {"https://g\xc3\xb6od.example" + tail, nullptr},
        {"https://good.example\xff" + tail, nullptr},
        {"https://good%2eexample" + tail, nullptr},
        {"https://good\\example" + tail, nullptr},
        {"https://good_example" + tail, nullptr},
        {"https://good..example" + tail, nullptr},
        {"https://.example" + tail, nullptr},
        {"https://good.example." + tail, nullptr},
        {"https://" + std::string(64, 'a') + ".example" + tail, nullptr},
        {"https://" + std::string(63, 'a') + ".example" + tail, ""},
        {"https://good.example:" + tail, nullptr},
        {"https://good.example:0" + tail, nullptr},
        {"https://good.example:65536" + tail, nullptr},
        {"https://good.example:123456" + tail, nullptr},
        {"https://good.example:84x3" + tail, nullptr},
        {"https://good.example:1:2" + tail, nullptr},
        {"https://[::1" + tail, nullptr},
        {"https://[]" + tail, nullptr},
        {"https://[::1%eth0]" + tail, nullptr},
        {"https://[::1]x" + tail, nullptr},
        {"https://[::1]:" + tail, nullptr},
        {"http:///x/p?sess_id=a", nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.link));
        test::captured_log_t log;
        sess_info_t info;
        parse_session_link(info, c.link);
        const bool taken = c.server_url != nullptr;
        EXPECT_EQ(!info.sess_id.empty(), taken);
        if (taken) {
            EXPECT_EQ(info.server_url, *c.server_url ? c.server_url : c.link.substr(0, c.link.size() - tail.size()));
        } else {
            EXPECT_EQ(info.server_url, "");
            EXPECT_EQ(log.count("parse_session_link - the link's host is not a plain host name and port, refused"), 1u)
                << log.text();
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
