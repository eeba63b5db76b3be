// Coordinator discovery against the local test service.
#include <optional>

#include "service/http/coord_recv.h"
#include "service/service_fixture.h"

namespace service_test {
namespace {

using nlohmann::json;

// Runs one asynchronous discovery, then pumps the event loop until the callback has stored a
// result. The client defaults to standalone_receiver. If the wait gives up first, the expectation
// fails and a default con_recv_t is returned, so the caller can still check its fields.
con_recv_t discover(const auth_config_it& config, const std::string& base, const std::string& session_id,
                    coord_recv_t::client_e client = coord_recv_t::standalone_receiver) {
    std::optional<con_recv_t> result;
    coord_recv_t::discover_ws_async(config, client, base, session_id,
                                    [&result](const con_recv_t& r) { result = r; });
    EXPECT_TRUE(run_loop_until([&] { return result.has_value(); }));
    return result.value_or(con_recv_t{});
}

class coord_recv_test : public service_test_t {
protected:
    // Scripts the find_agent endpoint with a single reply, discovers session "s1" against it, and
    // then clears every rule.
    con_recv_t discover_scripted(const json& reply) {
        // A dropped connection that libcurl had reused is retried once on a
        // fresh one: such a rule must serve the retry too.
        const int times = reply.contains("close") ? 2 : 1;
        EXPECT_TRUE(service().add_rule({{"match", {{"endpoint", "find_agent"}}}, {"reply", reply}, {"times", times}}));
        const con_recv_t r = discover(config_, service().base_url(), "s1");
        // Clearing runs even when discovery failed. A rule left unserved, such as the second
        // serving of a close rule when no retry happened, then cannot answer the next call.
        EXPECT_TRUE(service().command({{"cmd", "rules_clear"}}) == true);
        return r;
    }
};

TEST_F(coord_recv_test, found_session_gives_its_server) {
    // The session has no fields of its own, so every value checked below is one the service fills
    // in for a found session.
    ASSERT_TRUE(service().set("sessions", {{"abc", json::object()}}));
    const con_recv_t r = discover(config_, service().base_url(), "abc");
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(r.failed) << r.error_text;
    // "wss" follows from the fixture's HTTPS configuration; the plain test further down gets "ws"
    // with HTTPS off.
    EXPECT_EQ(r.proto, "wss");
    EXPECT_EQ(r.host, service().host_port());
    EXPECT_EQ(r.ws_root, "connections/b2s/");
    EXPECT_EQ(r.tracker, "tr-abc");
    EXPECT_EQ(r.tb_h3_port, 7239);

    // Exactly one find_agent request must reach the service, posted to /coord/login/.
    const auto asked = service().log_of("find_agent");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["path"], "/coord/login/");
    // The body is compared byte for byte: compact, keys in sorted order, the client name as
    // client_text gives it and client_version pinned as a literal number.
    EXPECT_EQ(asked[0]["body_text"],
              "{\"client\":\"standalone-receiver\",\"client_version\":867,\"message_type\":\"find_agent\","
              "\"sess_id\":\"abc\"}");
}

// Each case scripts one reply and states the whole result. "localhost:80", "connections/b2s/" and
// 7239 are what a result holds when the reply gives no usable host, ws_root or tb_h3_port.
TEST_F(coord_recv_test, reply_table) {
    struct case_t {
        const char* name;
        json reply;
        bool failed;
        bool waiting;
        bool mandatory;
        const char* error_text;
        const char* host;
        const char* ws_root;
        int32_t tb_h3_port;
    };
    const json update = {{"update_available", true}, {"update_link", "https://u"}, {"update_message", "Get 2.0"}};
    // A 404 means waiting for the Transmitter, and its host is ignored. A 426 fails, with the
    // update_message as text when it is non-empty, and any update_info object, even one whose
    // message is empty, marks the update mandatory. A missing or non-number http_status reads as
    // 500. Fields of the wrong type are ignored without failing, and any 2xx, 201 included,
    // succeeds. A body that is not a JSON object gives "Server error", and a dropped connection
    // gives "No internet connection".
    const case_t cases[] = {
        {"404", {{"json", {{"http_status", 404}, {"host", "ignored:1"}}}}, true, true, false, "Waiting for Transmitter",
         "localhost:80", "connections/b2s/", 7239},
        {"426 with message", {{"json", {{"http_status", 426}, {"update_info", update}}}}, true, false, true, "Get 2.0",
         "localhost:80", "connections/b2s/", 7239},
        {"426 without update_info", {{"json", {{"http_status", 426}}}}, true, false, false, "plug-in update required",
         "localhost:80", "connections/b2s/", 7239},
        {"426 with an empty message",
         {{"json", {{"http_status", 426}, {"update_info", {{"update_message", ""}}}}}},
         true, false, true, "plug-in update required", "localhost:80", "connections/b2s/", 7239},
        {"no http_status", {{"json", {{"host", "h:1"}}}}, true, false, false, "server error, http_status: 500",
         "localhost:80", "connections/b2s/", 7239},
        {"503", {{"json", {{"http_status", 503}}}}, true, false, false, "server error, http_status: 503",
         "localhost:80", "connections/b2s/", 7239},
        {"2xx without optional fields", {{"json", {{"http_status", 201}, {"host", "s.example:9000"}}}}, false, false,
         false, "", "s.example:9000", "connections/b2s/", 7239},
        {"2xx with all fields",
         {{"json", {{"http_status", 200}, {"host", "h:1"}, {"ws_root", "r/"}, {"tb_h3_port", 4433}}}},
         false, false, false, "", "h:1", "r/", 4433},
        {"fields of wrong types",
         {{"json", {{"http_status", 200}, {"host", 5}, {"ws_root", nullptr}, {"tb_h3_port", "x"}}}},
         false, false, false, "", "localhost:80", "connections/b2s/", 7239},
        {"status of wrong type", {{"json", {{"http_status", "200"}}}}, true, false, false,
         "server error, http_status: 500", "localhost:80", "connections/b2s/", 7239},
        {"update_info not an object", {{"json", {{"http_status", 426}, {"update_info", "soon"}}}}, true, false, false,
         "plug-in update required", "localhost:80", "connections/b2s/", 7239},
        {"unparsable body", {{"text", "{\"http_status\":"}}, true, false, false, "Server error", "localhost:80",
         "connections/b2s/", 7239},
        {"array body", {{"json", {1, 2}}}, true, false, false, "Server error", "localhost:80", "connections/b2s/", 7239},
        {"html body", {{"content_type", "text/html"}, {"text", "<html/>"}}, true, false, false, "Server error",
         "localhost:80", "connections/b2s/", 7239},
        {"dropped connection", {{"close", true}}, true, false, false, "No internet connection", "localhost:80",
         "connections/b2s/", 7239},
    };
    // SCOPED_TRACE names the failing case. Every case goes through discover_scripted, so each one
    // starts with no rules left over.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const con_recv_t r = discover_scripted(c.reply);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.waiting_for_transmitter, c.waiting);
        EXPECT_EQ(r.update_mandatory, c.mandatory);
        EXPECT_EQ(r.error_text, c.error_text);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.ws_root, c.ws_root);
        EXPECT_EQ(r.tb_h3_port, c.tb_h3_port);
    }
}

// A 426 fails the discovery, yet update_available, update_link and update_message are still copied
// from update_info.
TEST_F(coord_recv_test, update_fields_are_read_beside_a_failure) {
    const con_recv_t r = discover_scripted(
        {{"json",
          {{"http_status", 426},
           {"update_info", {{"update_available", true}, {"update_link", "https://u"}, {"update_message", "m"}}}}}});
    EXPECT_TRUE(r.update_available);
    EXPECT_EQ(r.update_link, "https://u");
    EXPECT_EQ(r.update_message, "m");
}

TEST_F(coord_recv_test, refused_connection_is_no_internet_connection) {
    // Nothing listens on closed_port, so the connection is refused before any HTTP exchange. It
    // maps to the same text as a dropped connection.
    const con_recv_t r = discover(config_, "https://127.0.0.1:" + std::to_string(closed_port()), "s1");
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error_text, "No internet connection");
}

TEST_F(coord_recv_test, http_link_is_refused_while_the_configuration_uses_https) {
    test::captured_log_t log;
    const con_recv_t r = discover(config_, "http://" + service().host_port(), "s1");
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error_text, coord_recv_t::https_required_text);
    EXPECT_EQ(log.count("the session link is not https: http://" + service().host_port()), 1u) << log.text();
    EXPECT_TRUE(service().log_of("find_agent").empty());
}

TEST(coord_recv_plain, http_link_is_asked_when_the_configuration_has_https_off) {
    evl::get_ui_event_loop();
    test::test_service_options_t options;
    options.tls = "off";
    // The scenario gives session abc its own host, which the result must carry back unchanged.
    options.scenario = {{"sessions", {{"abc", {{"host", "plain.example:8080"}}}}}};
    test::test_service_t plain(options);
    ASSERT_TRUE(plain.running()) << plain.error_text();
    async_request_auto_init_t client;
    const config_t config = config_for(plain);
    ASSERT_FALSE(config.use_https);
    // The talkback client is passed so the body shows that the chosen client's text reaches the
    // request.
    const con_recv_t r = discover(config, plain.base_url(), "abc", coord_recv_t::veltrano_talkback);
    EXPECT_FALSE(r.failed) << r.error_text;
    EXPECT_EQ(r.host, "plain.example:8080");
    EXPECT_EQ(r.proto, "ws");
    EXPECT_EQ(plain.log_of("find_agent").at(0)["body"]["client"], "veltrano-talkback");
}

TEST(coord_recv_replies, client_texts_and_unknown_codes) {
    EXPECT_STREQ(coord_recv_t::client_text(coord_recv_t::veltrano_receiver), "veltrano-receiver");
    EXPECT_STREQ(coord_recv_t::client_text(coord_recv_t::standalone_receiver), "standalone-receiver");
    EXPECT_STREQ(coord_recv_t::client_text(coord_recv_t::veltrano_talkback), "veltrano-talkback");

    con_recv_t r;
    // A code made by casting 7, with an empty object as the reply, still completes discovery as a
    // failure with the generic "Server error".
    coord_recv_t::discover_ws(r, static_cast<request_error_e>(7), json::object());
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error_text, "Server error");
}

}  // namespace
}  // namespace service_test
