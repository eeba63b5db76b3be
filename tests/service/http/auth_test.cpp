// The login client: end to end against the local test service, and its
// reply handlers on replies the service would not send.
#include <ctime>
#include <memory>
#include <optional>

#include "service/http/auth.h"
#include "service/service_fixture.h"

namespace service_test {
namespace {

using nlohmann::json;

// Each helper starts an async auth_t call and stores the callback's value in an optional, then
// runs the loop until the value arrives. EXPECT_TRUE flags a run that ended without it, and
// value_or lets the test go on.
class auth_test : public service_test_t {
protected:
    con_info_t login(const std::string& name, const std::string& password, const json* telemetry = nullptr) {
        std::optional<con_info_t> result;
        auth_t::login_async(config_, name, password, "10.0.0.7", telemetry,
                            [&result](const con_info_t& info) { result = info; });
        EXPECT_TRUE(run_loop_until([&] { return result.has_value(); }));
        return result.value_or(con_info_t{});
    }
    token_info_t prolong(const std::string& token) {
        std::optional<token_info_t> result;
        auth_t::prolong_token_async(config_, token, [&result](const token_info_t& info) { result = info; });
        EXPECT_TRUE(run_loop_until([&] { return result.has_value(); }));
        return result.value_or(token_info_t{});
    }
    std::string one_time_token(const std::string& token) {
        std::optional<std::string> result;
        auth_t::gen_one_time_token_async(config_, token, [&result](const std::string& t) { result = t; });
        EXPECT_TRUE(run_loop_until([&] { return result.has_value(); }));
        // "unset" keeps a missing callback apart from a callback that returned an empty token.
        return result.value_or("unset");
    }
    server_list_t server_list() {
        std::optional<server_list_t> result;
        auth_t::get_server_list_async(config_, [&result](const server_list_t& list) { result = list; });
        EXPECT_TRUE(run_loop_until([&] { return result.has_value(); }));
        return result.value_or(server_list_t{});
    }
    void script(const char* endpoint, const json& reply) {
        // times 1 makes the rule answer only the next request to that endpoint. Later requests get
        // the service's own reply.
        ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", endpoint}}}, {"reply", reply}, {"times", 1}}));
    }
};

TEST_F(auth_test, full_login_run_works_and_its_log_holds_no_secret) {
    ASSERT_TRUE(service().set("accounts", {{"password-alice", "pa55word!"}}));
    config_.additional_server = "203.0.113.9";
    test::captured_log_t log;
    const json telemetry = {{"os_kind", "linux"}};

    // The bounds bracket the moment the reply is read. The local expiry is that moment plus 3599
    // for a one-hour token, while the service's own expiry is at least before + 3600.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const con_info_t info = login("password-alice", "pa55word!", &telemetry);
    ASSERT_EQ(info.code, access_granged) << info.message;
    EXPECT_FALSE(info.access_token.empty());
    EXPECT_EQ(info.proto, "wss");
    EXPECT_EQ(info.host, service().host_port());
    EXPECT_EQ(info.ws_root, "connections/p2s/");
    EXPECT_GE(info.local_token_expires_at, before + 3599);
    EXPECT_LE(info.local_token_expires_at, static_cast<int64_t>(std::time(nullptr)) + 3599);
    EXPECT_GE(info.token_expires_at, before + 3600);

    // Prolonging returns a new token that differs from the old one.
    const token_info_t prolonged = prolong(info.access_token);
    EXPECT_EQ(prolonged.code, access_granged);
    EXPECT_FALSE(prolonged.access_token.empty());
    EXPECT_NE(prolonged.access_token, info.access_token);
    EXPECT_GE(prolonged.local_token_expires_at, before + 3600);

    const std::string once = one_time_token(prolonged.access_token);
    // rfind from position 0 is a prefix test.
    EXPECT_EQ(once.rfind("ot-", 0), 0u) << once;

    // The second entry comes from additional_server. Its address fills both external_ip and
    // location, and its distance is 0.
    const server_list_t servers = server_list();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]->location, "Loopback");
    EXPECT_FLOAT_EQ(servers[0]->distance_meters, 12.5f);
    EXPECT_EQ(servers[1]->external_ip, "203.0.113.9");
    EXPECT_EQ(servers[1]->location, "203.0.113.9");
    EXPECT_FLOAT_EQ(servers[1]->distance_meters, 0.0f);

    // What went over the wire: keys in sorted order, the password in clear.
    const auto logins = service().log_of("login");
    ASSERT_EQ(logins.size(), 1u);
    // The exact body shows the keys in sorted order, the machine id from the config and the
    // agent_host_hint passed to login_async.
    EXPECT_EQ(logins[0]["body_text"],
              "{\"agent_host_hint\":\"10.0.0.7\",\"login\":\"password-alice\",\"machine_id\":\"" + config_.machine_id() +
                  "\",\"message_type\":\"login\",\"password\":\"pa55word!\",\"product\":\"standalone\","
                  "\"product_version\":867,\"telemetry\":{\"os_kind\":\"linux\"}}");
    EXPECT_EQ(service().log_of("prolong").at(0)["body"],
              json({{"message_type", "crd_authorize_by_token"}, {"access_token", info.access_token}, {"prolong", true}}));

    // What went into our log: neither the password nor any token.
    const std::string text = log.text();
    EXPECT_NE(text.find("\"login\":\"password-alice\",\"machine_id\""), std::string::npos) << text;
    // The nine-character password appears as seven asterisks, so the mask does not reveal the
    // password's length.
    EXPECT_NE(text.find("\"password\":\"*******\""), std::string::npos) << text;
    // No secret, whether password, access token, prolonged token or one-time token, may appear
    // anywhere in the log.
    for (const std::string& secret : {std::string("pa55word!"), info.access_token, prolonged.access_token, once})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

TEST_F(auth_test, login_codes_from_service_and_transport) {
    ASSERT_TRUE(service().set("accounts", {{"alice", "right"}}));
    struct case_t {
        const char* name;
        json reply;  // null: no rule, the service's own answer
        int32_t code;
        const char* message;
    };
    // A null reply leaves the service to refuse the password itself. An HTML body or a JSON object
    // without a code gives client_server_error, and an empty object, an empty array or a cut body
    // gives client_other_error. A code set by the service is passed through with its message.
    const case_t cases[] = {
        {"wrong password", nullptr, wrong_credentials, "Wrong login or password"},
        {"html reply", {{"content_type", "text/html"}, {"text", "<p>down</p>"}}, client_server_error, ""},
        {"empty object", {{"json", json::object()}}, client_other_error, ""},
        {"empty array", {{"json", json::array()}}, client_other_error, ""},
        {"unparsable body", {{"text", "{\"code\": 0,"}}, client_other_error, ""},
        {"no code", {{"json", {{"message", "odd"}}}}, client_server_error, "odd"},
        {"service's own code", {{"json", {{"code", 12}, {"message", "banned"}}}}, 12, "banned"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.reply.is_null()) script("login", c.reply);
        const con_info_t info = login("alice", "wrong");
        EXPECT_EQ(info.code, c.code);
        EXPECT_EQ(info.message, c.message);
        // No failed login yields a token, and the host stays at its default.
        EXPECT_TRUE(info.access_token.empty());
        EXPECT_EQ(info.host, "localhost:80");
    }

    // The code in this reply is read as update_required, and the update fields are copied over.
    // The access token in the reply is not taken, because the code is not a grant.
    script("login", {{"json",
                      {{"code", 5},
                       {"access_token", "not-read"},
                       {"message", "please update"},
                       {"update_info", {{"update_available", true}, {"update_link", "https://u"}, {"update_message", "new"}}}}}});
    const con_info_t update = login("alice", "right");
    EXPECT_EQ(update.code, update_required);
    EXPECT_TRUE(update.update_available);
    EXPECT_EQ(update.update_link, "https://u");
    EXPECT_EQ(update.update_message, "new");
    EXPECT_EQ(update.message, "please update");
    EXPECT_TRUE(update.access_token.empty());
}

TEST_F(auth_test, no_connection_gives_768_everywhere_with_defaults) {
    config_.port = closed_port();
    test::captured_log_t log;
    // With nothing listening, each call returns its defaults.
    const con_info_t info = login("alice", "x");
    EXPECT_EQ(info.code, client_no_connection);
    EXPECT_EQ(info.proto, "ws");
    EXPECT_EQ(info.host, "localhost:80");
    EXPECT_EQ(info.ws_root, "connections/p2s/");
    EXPECT_TRUE(info.access_token.empty());
    EXPECT_EQ(prolong("t").code, client_no_connection);
    // The prolongation failure is logged exactly once.
    EXPECT_EQ(log.count("auth_t::prolong_token - client_no_connection"), 1u);
    EXPECT_EQ(one_time_token("t"), "");
    EXPECT_TRUE(server_list().empty());
    // The server list failure has its own log line.
    EXPECT_EQ(log.count("cannot get server list, re == req_err_no_connection"), 1u);
}

TEST_F(auth_test, prolongation_codes_and_their_log_lines) {
    test::captured_log_t log;
    EXPECT_EQ(prolong("unknown").code, logged_out);  // the service refuses an unknown token with 4

    script("prolong", {{"json", json::object()}});
    // An empty JSON object gives client_other_error, and a plain-text body gives
    // client_server_error, which is logged once.
    EXPECT_EQ(prolong("t").code, client_other_error);
    script("prolong", {{"content_type", "text/plain"}, {"text", "no"}});
    EXPECT_EQ(prolong("t").code, client_server_error);
    EXPECT_EQ(log.count("auth_t::prolong_token - client_server_error"), 1u);
    EXPECT_EQ(log.count("auth_t::prolong_token - client_no_connection"), 0u);

    script("one_time_token", {{"json", {{"code", 0}}}});
    // A successful code without a token yields an empty one-time token.
    EXPECT_EQ(one_time_token("t"), "");
}

TEST(auth_replies, login_reply_fields_read_with_defaults_and_64_bit_expiry) {
    const int64_t now = 1'700'000'000;
    // The service's 64-bit expiry is kept whole. The local expiry is now + 3600 - 1.
    con_info_t info = auth_t::read_login_reply(
        req_ok, {{"code", 0}, {"access_token", "t"}, {"token_expires_at", 4'102'444'800'123LL}, {"token_expires_in", 3600}},
        now);
    EXPECT_EQ(info.code, access_granged);
    EXPECT_EQ(info.access_token, "t");
    EXPECT_EQ(info.token_expires_at, 4'102'444'800'123LL);
    EXPECT_EQ(info.local_token_expires_at, now + 3599);
    EXPECT_EQ(info.host, "localhost:80");  // no "connection_info": defaults stay
    EXPECT_EQ(info.proto, "ws");

    // Fields of the wrong type keep their defaults; nothing throws.
    info = auth_t::read_login_reply(req_ok,
                                    {{"code", 0},
                                     {"access_token", 42},
                                     {"token_expires_at", "soon"},
                                     {"token_expires_in", 1e20},
                                     {"connection_info", "h:1"},
                                     {"update_info", {{"update_available", "yes"}}},
                                     {"message", nullptr}},
                                    now);
    EXPECT_EQ(info.code, access_granged);
    EXPECT_EQ(info.access_token, "");
    EXPECT_EQ(info.token_expires_at, 0);
    EXPECT_EQ(info.local_token_expires_at, now - 1);
    EXPECT_EQ(info.host, "localhost:80");
    EXPECT_FALSE(info.update_available);
    EXPECT_EQ(info.message, "");

    // A string code, a body that is a string and a body that is an array all read as
    // client_server_error.
    EXPECT_EQ(auth_t::read_login_reply(req_ok, {{"code", "0"}}, now).code, client_server_error);
    EXPECT_EQ(auth_t::read_login_reply(req_ok, "text", now).code, client_server_error);
    EXPECT_EQ(auth_t::read_login_reply(req_ok, json::array({1}), now).code, client_server_error);
    // A connection_info object fills host, proto and ws_root.
    info = auth_t::read_login_reply(
        req_ok, {{"code", 0}, {"connection_info", {{"host", "s.example:4443"}, {"proto", "wss"}, {"ws_root", "r/"}}}}, now);
    EXPECT_EQ(info.host, "s.example:4443");
    EXPECT_EQ(info.proto, "wss");
    EXPECT_EQ(info.ws_root, "r/");
}

TEST(auth_replies, prolongation_reply_keeps_its_own_rules) {
    const int64_t now = 1'700'000'000;
    // A prolongation reply uses the full expires_in, now + 3600, without the one second that a
    // login takes off.
    const token_info_t info = auth_t::read_prolong_reply(
        req_ok, {{"access_token", "n"}, {"token_expires_at", 5'000'000'000LL}, {"token_expires_in", 3600}}, now);
    EXPECT_EQ(info.code, logged_out);  // no "code": 4 stays
    EXPECT_EQ(info.access_token, "n");
    EXPECT_EQ(info.token_expires_at, 5'000'000'000LL);  // past 32 bits
    EXPECT_EQ(info.local_token_expires_at, now + 3600);
}

TEST(auth_replies, server_list_reply_shapes) {
    // A body that is not an array yields only the extra entry, or nothing when the extra name is
    // empty.
    EXPECT_TRUE(auth_t::read_server_list_reply(req_ok, {{"a", 1}}, "").empty());
    server_list_t list = auth_t::read_server_list_reply(req_ok, {{"a", 1}}, "extra");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->location, "extra");

    // The non-object element is dropped. The distance "far" is not a number and becomes 0, and the
    // extra entry is appended last with its name as external_ip.
    list = auth_t::read_server_list_reply(
        req_ok,
        json::array({{{"distance_meters", 3}, {"external_ip", "1.2.3.4"}, {"location", "A"}},
                     "not a server",
                     {{"distance_meters", "far"}, {"location", "B"}}}),
        "extra");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FLOAT_EQ(list[0]->distance_meters, 3.0f);
    EXPECT_EQ(list[0]->external_ip, "1.2.3.4");
    EXPECT_EQ(list[1]->location, "B");
    EXPECT_FLOAT_EQ(list[1]->distance_meters, 0.0f);
    EXPECT_EQ(list[2]->external_ip, "extra");
}

TEST(auth_replies, time_human_readable) {
    // A time of 0 gives an empty string.
    EXPECT_EQ(auth_t::time_human_readable(0), "");
    {
        // TZ is set to UTC and tzset is called so that local-time formatting does not depend on
        // the machine.
        test::scoped_env_t tz("TZ", "UTC");
        tzset();
        EXPECT_EQ(auth_t::time_human_readable(1'700'000'000), "2023-Nov-14 22:13:20");
    }
    // After the scope restores TZ, tzset runs again so later tests use the original zone.
    tzset();
}

}  // namespace
}  // namespace service_test
