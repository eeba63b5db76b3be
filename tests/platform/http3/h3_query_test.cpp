// The HTTP/3 client's one GET against our peer: every way the query can end,
// each with its codes, its on_error call and its log line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

#include <map>

#include "h3_client_fixture.h"
#include "h3_peer.h"
#include "support/loopback_port.h"
#include "support/captured_log.h"

namespace {

// Unsets an environment variable for the life of the object.
class scoped_unset_t {
public:
    // Keeps the old value only when the variable was set, then unsets it; if it was absent,
    // nothing is kept and the destructor leaves it unset.
    explicit scoped_unset_t(const char* name) : name_(name) {
        const char* old = getenv(name);
        if (old != nullptr) old_ = old;
        unsetenv(name);
    }
    // Overwrites (the third argument is 1) whatever is there, so a value set while the object
    // lived is replaced by the saved one.
    ~scoped_unset_t() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    }

private:
    std::string name_;
    // Empty when the variable was absent at construction.
    std::optional<std::string> old_;
};

// The peers are shared by every test of the suite and started once, while each test gets its own
// loop runner.
class h3_query_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One peer per TLS kind, keyed by that name; the `peer` field of a row picks one of these
        // keys.
        for (const char* tls : {"good", "foreign_ca", "wrong_name"}) peers_[tls] = std::make_unique<test::h3_peer_t>(test::h3_peer_options_t{.tls = tls});
    }
    static void TearDownTestSuite() { peers_.clear(); }
    // Before each test every peer must be running and back at its defaults, so no setting from an
    // earlier test carries over.
    void SetUp() override {
        for (auto& [name, peer] : peers_) {
            ASSERT_TRUE(peer->running()) << name << ": " << peer->error_text();
            ASSERT_TRUE(reset(*peer));
        }
    }
    // These are the defaults each row changes only in part: status 200, both datagram kinds
    // announced, not silent, no early close, ALPN "h3". Returns what `set` returns.
    static bool reset(test::h3_peer_t& p) {
        return p.set({{"status", 200},
                      {"datagrams", true},
                      {"h3_datagram", true},
                      {"silent", false},
                      {"close_before_answer", false},
                      {"alpn", "h3"}});
    }
    // `at` throws std::out_of_range for a name not started in SetUpTestSuite.
    static test::h3_peer_t& peer(const std::string& tls) { return *peers_.at(tls); }

    kf_http3::kf_uv_runner_t runner{"h3_test_uv", false};
    static std::map<std::string, std::unique_ptr<test::h3_peer_t>> peers_;
};
// The static map's definition; it is filled in SetUpTestSuite and emptied in TearDownTestSuite.
std::map<std::string, std::unique_ptr<test::h3_peer_t>> h3_query_test::peers_;

// One way a query can end: where it goes, what the peer is told, and the codes, status and log
// text expected.
struct query_row_t {
    const char* name;
    const char* peer;           // which peer answers; nullptr: a closed port
    nlohmann::json peer_setting;
    const char* host;
    bool trust_peer_ca;         // SSL_CERT_FILE names the peer's CA; false: unset
    std::vector<int> libuv_err; // any of these
    int http_status;
    const char* log_needle;     // in the log line of the result
};

// Every row runs a fresh client against one peer, and the peers are reset between rows, so the
// rows do not depend on one another's order.
TEST_F(h3_query_test, each_way_a_query_ends_gives_its_codes_on_error_and_log_line) {
    const std::vector<query_row_t> rows = {
        {"answer 200", "good", {}, "127.0.0.1", true, {0}, 200, "libuv err: 0, http status: 200"},
        {"answer 204", "good", {{"status", 204}}, "localhost", true, {0}, 204, "http status: 204"},
        {"answer 404", "good", {{"status", 404}}, "127.0.0.1", true, {0}, 404, "http status: 404"},
        {"answer 500", "good", {{"status", 500}}, "127.0.0.1", true, {0}, 500, "http status: 500"},
        {"unresolved name", "good", {}, "unresolvable..invalid", true, {UV_EAI_NONAME, UV_EAI_FAIL, UV_EAI_AGAIN}, 0,
         "cannot resolve"},
        {"closed port", nullptr, {}, "127.0.0.1", true, {UV_ECONNREFUSED}, 0, "port is closed"},
        {"silent peer", "good", {{"silent", true}}, "127.0.0.1", true, {UV_ETIMEDOUT}, 0, "no handshake within"},
        {"foreign CA", "foreign_ca", {}, "127.0.0.1", true, {UV_EPROTO}, 0, "certificate refused"},
        {"wrong name", "wrong_name", {}, "127.0.0.1", true, {UV_EPROTO}, 0, "certificate refused"},
        {"test CA not trusted", "good", {}, "127.0.0.1", false, {UV_EPROTO}, 0, "certificate refused"},
        {"ALPN refused", "good", {{"alpn", "hq-interop"}}, "127.0.0.1", true, {UV_EPROTO}, 0, "tls handshake failed"},
        {"no datagrams", "good", {{"datagrams", false}, {"h3_datagram", false}}, "127.0.0.1", true, {UV_ENOTSUP}, 200,
         "takes no datagrams"},
        {"SETTINGS_H3_DATAGRAM without QUIC datagrams", "good", {{"datagrams", false}}, "127.0.0.1", true,
         {UV_EPROTO}, 0, "announced SETTINGS_H3_DATAGRAM without QUIC datagrams"},
        {"QUIC datagrams without SETTINGS_H3_DATAGRAM", "good", {{"h3_datagram", false}}, "127.0.0.1", true,
         {UV_ENOTSUP}, 200, "did not announce SETTINGS_H3_DATAGRAM"},
        {"closed before the answer", "good", {{"close_before_answer", true}}, "127.0.0.1", true, {UV_ECONNRESET}, 0,
         "before the answer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::captured_log_t log;
        // By default the port is an unused loopback UDP port, which the closed-port row (no peer)
        // uses as it stands; the CA defaults to the good peer's.
        std::string port = std::to_string(test::unused_loopback_port(SOCK_DGRAM));
        std::string ca = peer("good").ca_file();
        if (row.peer != nullptr) {
            // The reset comes first so the row's setting lands on the defaults. A row written with
            // `{}` holds a null json, which is turned into an empty object here.
            ASSERT_TRUE(reset(peer(row.peer)));
            ASSERT_TRUE(peer(row.peer).set(row.peer_setting.is_null() ? nlohmann::json::object() : row.peer_setting));
            port = peer(row.peer).port_text();
            ca = peer(row.peer).ca_file();
        }
        // Exactly one of the two is engaged; both end with the iteration, which puts SSL_CERT_FILE
        // back as it was before the row.
        std::optional<test::scoped_env_t> trust;
        std::optional<scoped_unset_t> untrust;
        if (row.trust_peer_ca)
            trust.emplace("SSL_CERT_FILE", ca);
        else
            untrust.emplace("SSL_CERT_FILE");

        test::recording_h3_sink_t sink;
        test::query_waiter_t waiter;
        auto config = test::h3_config(row.host, port);
        // Only the silent-peer row keeps the 700 ms limit, so its timeout comes quickly; every
        // other row gets 15 s, so a slow handshake is not mistaken for a silent peer.
        config.handshake_limit = std::chrono::milliseconds(700);
        if (std::string(row.name) != "silent peer") config.handshake_limit = std::chrono::seconds(15);
        auto client = kf_http3_make_client(config, &sink, &runner);
        client->get_query_async(waiter.callback(), test::h3_url(config, "/talkback/abc"), {});
        ASSERT_TRUE(waiter.wait());
        const kf_http3_query_result_t r = waiter.result();
        // The row passes if the code is any one listed; the unresolved name accepts three resolver
        // codes.
        EXPECT_NE(std::find(row.libuv_err.begin(), row.libuv_err.end(), r.libuv_err), row.libuv_err.end())
            << "libuv err " << r.libuv_err << " (" << r.reason << ")";
        EXPECT_EQ(r.http_status, row.http_status);
        EXPECT_NE(log.text().find(row.log_needle), std::string::npos) << log.text();
        // The callback runs on a thread other than the test thread.
        EXPECT_EQ(waiter.thread == std::this_thread::get_id(), false) << "completes on the loop thread";
        const auto errors = sink.errors();
        // A query with no error must raise no on_error and log no "ngtcp2 err" line; any nonzero
        // code raises exactly one on_error and logs exactly one such line. This includes the
        // datagram rows that still got status 200 with UV_ENOTSUP.
        if (r.libuv_err == 0) {
            // gtest streams the message only on failure, so `front()` is reached only when the
            // list is not empty.
            EXPECT_TRUE(errors.empty()) << errors.front().message;
            EXPECT_EQ(log.count("ngtcp2 err"), 0u) << log.text();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].libuv_err, r.libuv_err);
            EXPECT_NE(errors[0].message.find(row.log_needle), std::string::npos) << errors[0].message;
            EXPECT_EQ(log.count("ngtcp2 err"), 1u) << log.text();
        }
        // Only rows answered by the good peer check what it received; the unresolved row already
        // has status 0, so the host test adds nothing here.
        if (row.peer != nullptr && std::string(row.peer) == "good" && r.http_status != 0 &&
            std::string(row.host) != "unresolvable..invalid") {
            const auto request = peer("good").wait_event("request");
            EXPECT_EQ(request.value("path", ""), "/talkback/abc");
            // The authority is the host as given (a name or an address) with the port.
            EXPECT_EQ(request.value("authority", ""), std::string(row.host) + ":" + port);
            EXPECT_EQ(request.value("method", ""), "GET");
        }
        // The client goes before the next row, and the good or other peer's request events are
        // dropped so that a later `wait_event` sees only its own row's request.
        client.reset();
        // Drop what this row's peer logged so the next row starts clean.
        if (row.peer != nullptr) peer(row.peer).take_events("request");
    }
}

// Both queries are issued at once on one client: the first completes normally, while the second
// completes with UV_EALREADY and is not queued. Each waiter must finish.
TEST_F(h3_query_test, a_second_query_completes_at_once_with_ealready) {
    test::recording_h3_sink_t sink;
    test::query_waiter_t first, second;
    auto config = test::h3_config("127.0.0.1", peer("good").port_text());
    test::scoped_env_t trust("SSL_CERT_FILE", peer("good").ca_file());
    auto client = kf_http3_make_client(config, &sink, &runner);
    client->get_query_async(first.callback(), test::h3_url(config, "/a"), {});
    client->get_query_async(second.callback(), test::h3_url(config, "/b"), {});
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.result().libuv_err, 0);
    EXPECT_EQ(second.result().libuv_err, UV_EALREADY);
}

TEST_F(h3_query_test, destroying_the_client_before_the_answer_calls_nothing_and_leaves_the_loop_closable) {
    test::recording_h3_sink_t sink;
    test::query_waiter_t waiter;
    test::scoped_env_t trust("SSL_CERT_FILE", peer("good").ca_file());
    auto config = test::h3_config("127.0.0.1", peer("good").port_text());
    // Twenty clients are each dropped at the end of their iteration: the even ones right after the
    // query is issued, the odd ones after the sink has seen a handshake. Destruction is thus tried
    // at different points of the query, and the shared waiter is never expected to complete.
    for (int i = 0; i < 20; ++i) {
        auto client = kf_http3_make_client(config, &sink, &runner);
        client->get_query_async(waiter.callback(), test::h3_url(config, "/x"), {});
        if (i % 2 == 1) sink.wait([](auto& s) { return s.handshakes_ > 0; }, std::chrono::seconds(5));
    }
    // The log is captured only from here on, so it holds just what stopping and closing the loop
    // print.
    test::captured_log_t log;
    runner.stop();
    // A zero close result, with no UV_EBUSY in the log, means every handle of the destroyed
    // clients was closed.
    EXPECT_EQ(runner.close_result(), 0);
    EXPECT_EQ(log.count("UV_EBUSY"), 0u);
    EXPECT_TRUE(sink.errors().empty());
}

}  // namespace

namespace {

// A name that resolves to several addresses: each is tried in order until one
// handshakes; a closed port, a silent server and a refused certificate each
// pass to the next, and the last address's failure is the query's.
struct address_row_t {
    const char* name;
    std::vector<std::string> addresses;  // "good" stands for the good peer's 127.0.0.1
    nlohmann::json other_setting;        // of the other peer on 127.0.0.3 (same port)
    const char* other_tls;               // nullptr: no other peer
    // The query's final code: 0 when some address handshakes, otherwise the last address's
    // failure.
    int libuv_err;
    const char* log_needle;
};

TEST_F(h3_query_test, every_resolved_address_is_tried_in_order_until_one_handshakes) {
    const std::vector<address_row_t> rows = {
        {"closed IPv6 port, then IPv4", {"::1", "good"}, nullptr, nullptr, 0, "[::1] of localhost failed"},
        {"silent server, then the good one", {"127.0.0.3", "good"}, {{"silent", true}}, "good", 0,
         "127.0.0.3 of localhost failed (no handshake within 300 ms)"},
        {"refused certificate, then the good one", {"127.0.0.3", "good"}, nlohmann::json::object(), "wrong_name", 0,
         "127.0.0.3 of localhost failed (certificate refused"},
        {"every port closed", {"::1", "127.0.0.4"}, nullptr, nullptr, UV_ECONNREFUSED, "[::1] of localhost failed"},
    };
    test::h3_peer_t& good = peer("good");
    // Drops requests left by earlier tests, so the `wait_event` below sees this row's request.
    good.take_events("request");  // of earlier tests
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<test::h3_peer_t> other;
        if (row.other_tls != nullptr) {
            other = std::make_unique<test::h3_peer_t>(
                test::h3_peer_options_t{.tls = row.other_tls, .host = "127.0.0.3", .port = good.port()});
            ASSERT_TRUE(other->running()) << other->error_text();
            ASSERT_TRUE(other->set(row.other_setting));
        }
        test::scoped_env_t trust("SSL_CERT_FILE", good.ca_file());
        test::captured_log_t log;
        test::recording_h3_sink_t sink;
        test::query_waiter_t waiter;
        auto config = test::h3_config("localhost", good.port_text());
        // The per-address limit is 300 ms, the number the silent row's log needle expects.
        config.address_limit = std::chrono::milliseconds(300);
        std::vector<std::string> addresses = row.addresses;
        for (auto& a : addresses)
            if (a == "good") a = "127.0.0.1";
        // The resolver is replaced: whatever the name, it returns this row's list, copied into the
        // lambda, in this order.
        config.resolve = [addresses](const std::string&) { return addresses; };
        auto client = kf_http3_make_client(config, &sink, &runner);
        client->get_query_async(waiter.callback(), test::h3_url(config, "/talkback/abc"), {});
        ASSERT_TRUE(waiter.wait());
        EXPECT_EQ(waiter.result().libuv_err, row.libuv_err) << waiter.result().reason;
        EXPECT_NE(log.text().find(row.log_needle), std::string::npos) << log.text();
        // Only the last address's failure is an error.
        EXPECT_EQ(sink.errors().size(), row.libuv_err == 0 ? 0u : 1u);
        if (row.libuv_err == 0) {
            EXPECT_EQ(waiter.result().http_status, 200);
            EXPECT_EQ(good.wait_event("request").value("path", ""), "/talkback/abc");
        }
        client.reset();
        // Drops this row's request so the next row's `wait_event` does not match it.
        good.take_events("request");
    }
}

}  // namespace
