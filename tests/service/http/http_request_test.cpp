// The HTTP client against the local test service: result codes, limits,
// certificate checks, the life of transfers and the request log.
#include <chrono>
#include <memory>

#include "service/http/http_request.h"
#include "service/http/secret_masking.h"
#include "service/service_fixture.h"

namespace service_test {
namespace {

using nlohmann::json;

// Filled in by the request callback. It is held by shared_ptr so the callback can still write it
// after get_async has returned. A test can also read done as false when the callback never runs.
struct outcome_t {
    bool done = false;
    bool on_loop_thread = false;
    request_error_e code = req_ok;
    json value;
};

// Starts a GET on the UI event loop and returns at once; the test pumps the loop until done is
// set. The callback also records is_loop_thread, so tests can check that results arrive on the
// loop thread.
std::shared_ptr<outcome_t> get_async(const std::string& url) {
    auto outcome = std::make_shared<outcome_t>();
    evl::access_base_it* loop = evl::get_ui_event_loop().get_access();
    make_get_request_async(url, loop, [outcome, loop](request_error_e code, const json& value) {
        outcome->done = true;
        outcome->on_loop_thread = loop->is_loop_thread();
        outcome->code = code;
        outcome->value = value;
    });
    return outcome;
}

// Same as get_async but for a POST of body, without the thread check.
std::shared_ptr<outcome_t> post_async(const std::string& url, const json& body) {
    auto outcome = std::make_shared<outcome_t>();
    make_post_request_async(url, body, evl::get_ui_event_loop().get_access(),
                            [outcome](request_error_e code, const json& value) {
                                outcome->done = true;
                                outcome->code = code;
                                outcome->value = value;
                            });
    return outcome;
}

class http_request_test : public service_test_t {
protected:
    // Requests to this URL are logged by the service under the endpoint name server_list, which
    // script_agents matches.
    std::string agents_url() { return config_.agents_url(); }

    // The rule serves one request only, so each call scripts exactly the next reply.
    void script_agents(const json& reply) {
        ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "server_list"}}}, {"reply", reply}, {"times", 1}}));
    }
};

// The code depends on the content type alone. A JSON type gives req_ok whatever the HTTP status,
// and a body that fails to parse still gives req_ok with a null value. Any other content type, or
// none, gives req_err_server with null.
TEST_F(http_request_test, result_codes_follow_the_content_type_not_the_status) {
    struct case_t {
        const char* name;
        json reply;
        request_error_e code;
        json value;
        const char* log_text;
    };
    const case_t cases[] = {
        {"json", {{"json", {{"a", 1}}}}, req_ok, {{"a", 1}}, "http status 200; content type: application/json"},
        {"json with charset",
         {{"content_type", "application/json; charset=utf-8"}, {"json", {1, 2}}},
         req_ok,
         {1, 2},
         "content type: application/json; charset=utf-8"},
        {"html", {{"content_type", "text/html"}, {"text", "<html></html>"}}, req_err_server, nullptr,
         "page returned something unexpected. content-type: text/html\n"},
        {"no content type", {{"content_type", nullptr}, {"text", "{}"}}, req_err_server, nullptr,
         "page returned something unexpected. content-type: \n"},
        {"unparsable json", {{"text", "{not json"}}, req_ok, nullptr, "exception of type"},
        {"404 with json", {{"status", 404}, {"json", {{"http_status", 404}}}}, req_ok, {{"http_status", 404}},
         "http status 404"},
        {"500 with json", {{"status", 500}, {"json", {{"error", "boom"}}}}, req_ok, {{"error", "boom"}},
         "http status 500"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh captured log for each case, so each log_text must appear exactly once within a
        // single request's lines.
        test::captured_log_t log;
        script_agents(c.reply);
        auto outcome = get_async(agents_url());
        ASSERT_TRUE(run_loop_until([&] { return outcome->done; }));
        EXPECT_TRUE(outcome->on_loop_thread);
        EXPECT_EQ(outcome->code, c.code);
        EXPECT_EQ(outcome->value, c.value);
        EXPECT_EQ(log.count(c.log_text), 1u) << log.text();
    }
}

TEST_F(http_request_test, refused_connection_is_a_transport_failure_logged_with_url_and_code) {
    test::captured_log_t log;
    // The closed port refuses the TCP connection, which libcurl reports as error 7. The log line
    // carries both the URL and that code.
    const std::string url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/coord/agents/";
    auto outcome = get_async(url);
    ASSERT_TRUE(run_loop_until([&] { return outcome->done; }));
    EXPECT_EQ(outcome->code, req_err_no_connection);
    EXPECT_TRUE(outcome->value.is_null());
    EXPECT_EQ(log.count("requested URL: " + url + " curl error: 7"), 1u) << log.text();
}

TEST_F(http_request_test, stalled_server_fails_within_the_stall_time_out) {
    // The stall limit is 1, a second without a byte as the comment below says. The first limit,
    // the one the handshake test lowers, stays at 5000, so only the stall limit can end this
    // transfer.
    http_set_limits({5000, 1});
    // The service accepts the request and never answers; curl error 28 is libcurl's time-out code.
    script_agents({{"stall", true}});
    test::captured_log_t log;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = get_async(agents_url());
    // Waits up to 20 seconds, so a slow time-out shows up as the EXPECT_LT failure rather than the
    // wait giving up.
    ASSERT_TRUE(run_loop_until([&] { return outcome->done; }, std::chrono::seconds(20)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome->code, req_err_no_connection);
    EXPECT_EQ(log.count("curl error: 28"), 1u) << log.text();
    // One second without a byte, checked once a second: well under five.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(http_request_test, server_that_never_completes_the_handshake_fails_at_the_connect_time_out) {
    // A socket that listens and never accepts: the kernel completes TCP, the
    // TLS handshake never starts.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
    // reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog lets the kernel finish the client's TCP handshake even though accept is never
    // called.
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Here the first limit, 300, is the one that must fire. The stall limit of 30 is longer than
    // the 20-second wait below, so the transfer ending at all shows that the connect limit ended
    // it.
    http_set_limits({300, 30});
    test::captured_log_t log;
    auto outcome = get_async("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/coord/agents/");
    ASSERT_TRUE(run_loop_until([&] { return outcome->done; }, std::chrono::seconds(20)));
    // The socket is closed only after the transfer has ended, so the port keeps listening the
    // whole time.
    close(fd);
    EXPECT_EQ(outcome->code, req_err_no_connection);
    EXPECT_EQ(log.count("curl error: 28"), 1u) << log.text();
}

TEST_F(http_request_test, stall_inside_the_body_also_ends_the_transfer) {
    http_set_limits({5000, 1});
    // The service sends "[" and then nothing, so the headers and one body byte arrive before the
    // stall; the stall limit still applies mid-body.
    script_agents({{"partial", "["}});
    auto outcome = get_async(agents_url());
    ASSERT_TRUE(run_loop_until([&] { return outcome->done; }, std::chrono::seconds(20)));
    EXPECT_EQ(outcome->code, req_err_no_connection);
}

TEST_F(http_request_test, dropped_connection_is_a_transport_failure) {
    // libcurl retries a reused connection that dies once: both attempts close.
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "server_list"}}}, {"reply", {{"close", true}}}}));
    auto outcome = get_async(agents_url());
    ASSERT_TRUE(run_loop_until([&] { return outcome->done; }));
    EXPECT_EQ(outcome->code, req_err_no_connection);
}

TEST_F(http_request_test, post_sends_sorted_compact_json_and_logs_it_masked) {
    test::captured_log_t log;
    // Two secret keys sit beside a login value that merely contains the word "password", and a
    // non-ASCII name checks that UTF-8 is not escaped.
    const json body = {{"message_type", "login"},
                       {"login", "password-lover"},
                       {"password", "pa\"ss word"},
                       {"access_token", "tok-123"},
                       {"name", "Zoë"}};
    auto outcome = post_async(config_.login_url(), body);
    ASSERT_TRUE(run_loop_until([&] { return outcome->done; }));
    EXPECT_EQ(outcome->code, req_ok);

    const auto records = service().log_of("login");
    ASSERT_EQ(records.size(), 1u);
    // Sent in clear, keys in byte order, compact, UTF-8 unescaped.
    EXPECT_EQ(records[0]["body_text"],
              "{\"access_token\":\"tok-123\",\"login\":\"password-lover\",\"message_type\":\"login\",\"name\":\"Zoë\","
              "\"password\":\"pa\\\"ss word\"}");
    const std::string text = log.text();
    // The log shows the same sorted, compact text, with the values of password and access_token
    // replaced by seven asterisks. The login value stays, because masking goes by key.
    EXPECT_NE(text.find("Request to: " + config_.login_url() +
                        ", msg: {\"access_token\":\"*******\",\"login\":\"password-lover\",\"message_type\":\"login\","
                        "\"name\":\"Zoë\",\"password\":\"*******\"}"),
              std::string::npos)
        << text;
    // Neither secret appears anywhere in the log, in any escaping.
    EXPECT_EQ(text.find("pa\\\"ss"), std::string::npos);
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
}

// Masking goes by key, not by value. Values under password, onetime and access_token become
// "*******" whatever their type, the number 5 included, at any depth and inside arrays. The string
// "password" as a value or array element is kept.
TEST(secret_masking, masks_secret_keys_at_any_depth_and_nothing_else) {
    const json value = {{"login", "password"},
                        {"password", 5},
                        {"nested", {{"onetime", "ot"}, {"list", {{{"access_token", "a"}}, "password"}}}}};
    EXPECT_EQ(shared::masked_json(value),
              json({{"login", "password"},
                    {"password", "*******"},
                    {"nested", {{"onetime", "*******"}, {"list", {{{"access_token", "*******"}}, "password"}}}}}));
    // A value with no secret keys comes out as compact JSON, unchanged.
    EXPECT_EQ(shared::masked_json_text(json::array({1, "x"})), "[1,\"x\"]");
}

TEST_F(http_request_test, request_without_callback_runs_and_leaves_no_transfer_behind) {
    // A null callback is accepted; the request still reaches the service.
    make_get_request_async(agents_url(), evl::get_ui_event_loop().get_access(), nullptr);
    // Waits until the service has logged the request and no transfer is left, so the transfer was
    // released with no callback to run.
    ASSERT_TRUE(run_loop_until([&] { return http_async_transfer_count() == 0 && !service().log_of("server_list").empty(); }));
    // A second request shows that the client still works after one without a callback.
    auto outcome = get_async(agents_url());
    ASSERT_TRUE(run_loop_until([&] { return outcome->done; }));
    EXPECT_EQ(http_async_transfer_count(), 0u);
}

TEST_F(http_request_test, client_runs_until_the_last_stop_which_drops_running_transfers) {
    // Starts and stops are counted. This pair leaves the fixture's start in force, so the client
    // keeps running.
    http_async_start();
    http_async_stop();  // one start is still held by the fixture
    auto first = get_async(agents_url());
    ASSERT_TRUE(run_loop_until([&] { return first->done; }));
    EXPECT_EQ(first->code, req_ok);

    script_agents({{"stall", true}});
    auto stalled = get_async(agents_url());
    // Waits until the service has seen the stalled request, so a transfer is running when the
    // client stops.
    ASSERT_TRUE(run_loop_until([&] { return service().log_of("server_list").size() == 2; }));
    // Resetting client_ releases the fixture's start, and that last stop drops the running
    // transfer at once.
    client_.reset();  // the last stop
    EXPECT_EQ(http_async_transfer_count(), 0u);
    // Drains every pending glib event without blocking, so any callback queued by the dropped
    // transfer would have run before the check below.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(stalled->done);

    // A request while stopped is dropped, and the client starts again.
    auto dropped = get_async(agents_url());
    // While the client is stopped, no transfer is made for the request.
    EXPECT_EQ(http_async_transfer_count(), 0u);
    // A new auto-init object starts the client again. A fresh request then completes, while the
    // one made while stopped never does.
    client_ = std::make_unique<async_request_auto_init_t>();
    auto again = get_async(agents_url());
    ASSERT_TRUE(run_loop_until([&] { return again->done; }));
    EXPECT_EQ(again->code, req_ok);
    EXPECT_FALSE(dropped->done);
}

TEST_F(http_request_test, blocking_requests_return_the_status_and_classify_strictly) {
    // The blocking calls fill the pair with the result code and the HTTP status. It starts as a
    // failure with -1, so both parts must be overwritten.
    std::pair<request_error_e, int32_t> outcome{req_err_server, -1};
    script_agents({{"status", 404}, {"json", {{"x", 1}}}});
    EXPECT_EQ(make_get_request(agents_url(), outcome), json({{"x", 1}}));
    // A 404 with a JSON body is req_ok, and the status comes back as 404.
    EXPECT_EQ(outcome, std::make_pair(req_ok, 404));

    // The POST takes only exactly "application/json".
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "find_agent"}}},
                                    {"reply", {{"content_type", "application/json; charset=utf-8"}, {"json", 1}}},
                                    {"times", 1}}));
    // The charset-suffixed type that the async GET accepted above gives a null value and
    // req_err_server here.
    EXPECT_TRUE(make_post_request(config_.login_url(), {{"message_type", "find_agent"}}, outcome).is_null());
    EXPECT_EQ(outcome.first, req_err_server);

    // A page in place of JSON is logged cut, on one line.
    ASSERT_TRUE(service().add_rule(
        {{"match", {{"endpoint", "find_agent"}}},
         {"reply", {{"content_type", "text/html"}, {"text", "<html>\nforged line" + std::string(20000, 'x')}}},
         {"times", 1}}));
    {
        // The page's newline is logged escaped as \n, so "forged line" never begins a log line.
        // The 20000 x's are cut so that every line stays under 1000 characters.
        test::captured_log_t page_log;
        EXPECT_TRUE(make_post_request(config_.login_url(), {{"message_type", "find_agent"}}, outcome).is_null());
        EXPECT_EQ(outcome.first, req_err_server);
        EXPECT_EQ(page_log.count("page returned something unexpected. content-type: text/html message: <html>\\n"),
                  1u)
            << page_log.text().substr(0, 2000);
        EXPECT_EQ(page_log.count("\nforged line"), 0u);
        EXPECT_LT(page_log.longest_line(), 1000u);
    }
    // So is a GET's content type, the server's own text too.
    script_agents({{"content_type", "text/html; x=" + std::string(20000, 'x')}, {"text", "<html></html>"}});
    {
        test::captured_log_t page_log;
        EXPECT_TRUE(make_get_request(agents_url(), outcome).is_null());
        EXPECT_EQ(outcome.first, req_err_server);
        EXPECT_EQ(page_log.count("page returned something unexpected. content-type: text/html; x=xxx"), 1u)
            << page_log.text().substr(0, 2000);
        // "text/html; x=" is 13 bytes plus 20000 x's, which is why the excerpt reports 20013
        // bytes. It appears twice, once on the error line and once on the debug line.
        EXPECT_EQ(page_log.count("xxx... (20013 bytes)"), 2u) << page_log.text().substr(0, 2000);
        // The error line ends with the excerpt, as the debug line does.
        EXPECT_EQ(page_log.count("xxx... (20013 bytes)\n"), 2u) << page_log.text().substr(0, 2000);
        EXPECT_LT(page_log.longest_line(), 1000u);

        // The async GET logs the same pair of cut lines, taking the counts from 1 and 2 up to 2
        // and 4.
        script_agents({{"content_type", "text/html; x=" + std::string(20000, 'x')}, {"text", "<html></html>"}});
        auto async = get_async(agents_url());
        ASSERT_TRUE(run_loop_until([&] { return async->done; }));
        EXPECT_EQ(async->code, req_err_server);
        EXPECT_EQ(page_log.count("page returned something unexpected. content-type: text/html; x=xxx"), 2u);
        EXPECT_EQ(page_log.count("xxx... (20013 bytes)"), 4u) << page_log.text().substr(0, 2000);
        EXPECT_EQ(page_log.count("xxx... (20013 bytes)\n"), 4u) << page_log.text().substr(0, 2000);
        EXPECT_LT(page_log.longest_line(), 1000u);
    }

    test::captured_log_t log;
    // With no rule scripted, the service answers session "s" with HTTP 200 and http_status 404 in
    // the body. The POST therefore gives req_ok with status 200 and logs the reply.
    const json reply = make_post_request(config_.login_url(), {{"message_type", "find_agent"}, {"sess_id", "s"}}, outcome);
    EXPECT_EQ(outcome, std::make_pair(req_ok, 200));
    EXPECT_EQ(reply.value("http_status", 0), 404);
    EXPECT_EQ(log.count("server response: {"), 1u) << log.text();

    // A blocking GET to the closed port returns null with req_err_no_connection.
    const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
    EXPECT_TRUE(make_get_request(closed, outcome).is_null());
    EXPECT_EQ(outcome.first, req_err_no_connection);
}

// A reply body is taken up to its bound and refused past it, whether its
// length is announced or not, by either kind of request.
TEST_F(http_request_test, replies_over_the_size_bound_are_refused_with_a_log_line) {
    struct case_t {
        const char* name;
        size_t bytes;
        bool chunked;
        bool blocking;
        bool refused;
    };
    // The log text shows http_reply_max_bytes is 4194304. Cases sit exactly at it and beyond it,
    // with the length announced or chunked, for async and blocking requests.
    const case_t cases[] = {
        {"at the bound, announced", http_reply_max_bytes, false, false, false},
        {"at the bound, chunked", http_reply_max_bytes, true, false, false},
        {"one byte over, announced", http_reply_max_bytes + 1, false, false, true},
        {"one byte over, chunked", http_reply_max_bytes + 1, true, false, true},
        {"far over, chunked, blocking", 3 * http_reply_max_bytes, true, true, true},
        {"one byte over, announced, blocking", http_reply_max_bytes + 1, false, true, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        script_agents({{"filler_bytes", c.bytes}, {"chunked", c.chunked}});
        test::captured_log_t log;
        // Filled by whichever kind of request the case uses.
        request_error_e code;
        json value;
        if (c.blocking) {
            std::pair<request_error_e, int32_t> outcome{req_ok, -1};
            value = make_get_request(agents_url(), outcome);
            code = outcome.first;
        } else {
            auto outcome = get_async(agents_url());
            ASSERT_TRUE(run_loop_until([&] { return outcome->done; }));
            code = outcome->code;
            value = outcome->value;
        }
        // An oversized reply is reported as req_err_no_connection, not as a server error.
        EXPECT_EQ(code, c.refused ? req_err_no_connection : req_ok);
        if (c.refused) {
            EXPECT_TRUE(value.is_null());
            EXPECT_EQ(log.count("the reply from " + agents_url() + " is larger than 4194304 bytes, refused"), 1u)
                << log.text();
        } else {
            // The filler body is a JSON string whose two quotes count toward its bytes, so a reply
            // of exactly http_reply_max_bytes decodes to a string two bytes shorter.
            EXPECT_EQ(value.is_string() ? value.get_ref<const std::string&>().size() : 0u, c.bytes - 2);
        }
    }
}

// Certificates the client must refuse: from a CA it does not trust, and for
// another host name. Each needs a service of its own.
TEST(http_request_certificates, untrusted_or_misnamed_certificates_are_refused) {
    evl::get_ui_event_loop();
    for (const char* mode : {"foreign_ca", "wrong_name"}) {
        SCOPED_TRACE(mode);
        test::test_service_options_t options;
        options.tls = mode;
        test::test_service_t service(options);
        ASSERT_TRUE(service.running()) << service.error_text();
        // The client is started for each mode and, declared after the service, is destroyed before
        // it at the end of the iteration.
        async_request_auto_init_t client;
        test::captured_log_t log;
        auto outcome = get_async(service.base_url() + "/coord/agents/");
        ASSERT_TRUE(run_loop_until([&] { return outcome->done; }));
        EXPECT_EQ(outcome->code, req_err_no_connection);
        // libcurl reports both certificate failures as error 60. The service logs no server_list
        // request, because the handshake fails before any HTTP request is sent.
        EXPECT_EQ(log.count("curl error: 60"), 1u) << log.text();
        EXPECT_TRUE(service.log_of("server_list").empty());
    }
}

}  // namespace
}  // namespace service_test
