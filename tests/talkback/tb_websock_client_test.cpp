// The real talkback transport against the local test service's talkback
// server: its control WebSocket on port 443 of the service's own loopback
// address and its HTTP/3 peer, which relays datagrams between the
// connections of one session.
#include <gtest/gtest.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/thread_helpers.h"
#include "support/captured_log.h"
#include "support/test_service.h"
#include "talkback/tb_websock_client.h"
#include "tb_service_suite.h"

namespace tb_ws_test {

using namespace std::chrono_literals;

// What a sink heard, in order.
struct event_t {
    std::string kind;  // "open", "error", "closed", "text", "binary"
    int code = 0;
    std::string text;
    bool connected = false;  // the transport's is_connected during the call
};

class recording_sink_t final : public tb_websocket_client_sink_it {
public:
    tb_transport_it* transport = nullptr;
    std::function<void(const event_t&)> hook;  // runs inside the call

    void on_error(int code, const std::string& message) override { note({"error", code, message}); }
    void on_open() override { note({"open", 0, {}}); }
    void on_binary(const char* data, size_t size) override { note({"binary", 0, std::string(data, size)}); }
    void on_text(const std::string& text) override { note({"text", 0, text}); }
    void on_closed(int code, const std::string& reason) override { note({"closed", code, reason}); }

    // The first event of `kind` after the `skip` events already taken.
    std::optional<event_t> wait_for(const std::string& kind, std::chrono::seconds limit = 20s)
    {
        std::unique_lock<std::mutex> l(mutex_);
        std::optional<event_t> found;
        cv_.wait_for(l, limit, [&] {
            for (auto& e : events_)
                if (e.kind == kind) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<event_t> events()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return {events_.begin(), events_.end()};
    }
    size_t count(const std::string& kind)
    {
        std::lock_guard<std::mutex> l(mutex_);
        size_t n = 0;
        for (auto& e : events_) n += e.kind == kind;
        return n;
    }

private:
    void note(event_t e)
    {
        if (transport != nullptr) e.connected = transport->is_connected();
        if (hook) hook(e);
        std::lock_guard<std::mutex> l(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<event_t> events_;
};

// Stands in for the GUI thread: runs what the transport hands it.
class work_thread_t {
public:
    work_thread_t() : thread_([this] { run(); }) {}
    ~work_thread_t()
    {
        post({});
        thread_.join();
    }
    void post(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> l(mutex_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }
    std::thread::id id() const { return thread_.get_id(); }
    std::function<void(std::function<void()>)> poster()
    {
        return [this](std::function<void()> fn) { post(std::move(fn)); };
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> l(mutex_);
                cv_.wait(l, [&] { return !queue_.empty(); });
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!fn) return;
            fn();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread thread_;
};

// Waits until `pred` holds, looking again whenever the service is asked.
template <class F>
bool eventually(F pred, std::chrono::seconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

class websock_client_test : public tb_test::tb_service_suite_t {
protected:
    void SetUp() override
    {
        tb_service_suite_t::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(service_->reset());
        ASSERT_TRUE(service_
                        ->command({{"cmd", "tb_h3"},
                                   {"peer", {{"cmd", "set"}, {"status", 200}, {"drop_every", 0}, {"h3_datagram", true}}}})
                        .is_boolean());
        service_->clear_log();
    }

    std::shared_ptr<tb_websocket_client_t> make()
    {
        tb_transport_options_t o;
        o.release_elsewhere = gui_.poster();
        return std::make_shared<tb_websocket_client_t>(o);
    }
    static std::string resource(const std::string& sess, const std::string& binding = "b-1")
    {
        return "/connections/talkback/" + sess + "/?user_web_id=u1&binding_uid=" + binding;
    }
    void start(tb_websocket_client_t& t, const std::shared_ptr<recording_sink_t>& sink, const std::string& sess)
    {
        sink->transport = &t;
        t.start(service_->talkback_host(), resource(sess), service_->tb_h3_port(), sink);
    }
    nlohmann::json h3(nlohmann::json cmd) { return service_->command({{"cmd", "tb_h3"}, {"peer", std::move(cmd)}}); }
    size_t log_count(const std::string& endpoint) { return service_->log_of(endpoint).size(); }

    // Held as the program's mixer holds it, so a closing connection can
    // finish its close handshake after its transport is gone.
    std::shared_ptr<tb_task_thread_cx_t> cx_ = tb_shared_task_thread_cx();
    // One for the whole program, as the program's GUI loop: a library
    // callback may hand a transport over after the test that made it ended.
    static work_thread_t& stand_in_gui()
    {
        static work_thread_t* gui = new work_thread_t;
        return *gui;
    }
    work_thread_t& gui_ = stand_in_gui();

    // The task context's last reference may go on the stand-in GUI thread
    // or on a release thread; the suite's teardown must come after it (its
    // closed descriptors are reused by the service's teardown).
    static void TearDownTestSuite()
    {
        std::promise<void> passed;
        stand_in_gui().post([&passed] { passed.set_value(); });
        passed.get_future().wait();
        shared::wait_for_detached_jobs();
        tb_service_suite_t::TearDownTestSuite();
    }
};


// The control leg opens first, the HTTP/3 query follows; on_open comes when
// both are up, and only then does is_connected turn true. Text goes both
// ways on the control leg; datagrams of one end reach the other end of the
// same session through the relay, binary control frames arrive like them.
TEST_F(websock_client_test, both_legs_come_up_then_text_and_voice_flow_between_two_ends_of_a_session)
{
    auto a = make();
    auto b = make();
    auto sa = std::make_shared<recording_sink_t>();
    auto sb = std::make_shared<recording_sink_t>();
    EXPECT_EQ(a->num_of_unsent_bytes(), 0u) << "nothing buffered before a connection";
    EXPECT_EQ(a->address(), "");
    start(*a, sa, "s1");
    start(*b, sb, "s1");
    EXPECT_EQ(a->address(), "wss://" + service_->talkback_host() + resource("s1"));
    EXPECT_EQ(a->h3_url(), "https://" + service_->talkback_host() + ":" + std::to_string(service_->tb_h3_port()) +
                               resource("s1"));

    auto oa = sa->wait_for("open");
    auto ob = sb->wait_for("open");
    ASSERT_TRUE(oa && ob) << service_->error_text();
    EXPECT_TRUE(oa->connected) << "is_connected is true when on_open arrives";
    EXPECT_TRUE(a->is_connected());
    EXPECT_EQ(sa->events().front().kind, "open") << "nothing before on_open";

    auto opened = service_->log_of("tb_open");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0]["query"], "user_web_id=u1&binding_uid=b-1");
    // The peer's lines reach the log through the service's reader.
    ASSERT_TRUE(eventually([&] { return log_count("h3_request") == 2; }));
    auto requests = service_->log_of("h3_request");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], resource("s1"));
    EXPECT_EQ(requests[0]["method"], "GET");

    a->send_text(R"({"message_type":"tb2s_hello"})");
    ASSERT_TRUE(eventually([&] { return log_count("tb") >= 1; }));
    EXPECT_EQ(service_->log_of("tb")[0]["text"], R"({"message_type":"tb2s_hello"})");

    ASSERT_EQ(service_->command({{"cmd", "tb_send"}, {"frames", {{{"text", {{"message_type", "x"}}}}, {{"binary", "AAEC"}}}}}),
              2);
    ASSERT_TRUE(sa->wait_for("text"));
    EXPECT_EQ(sa->wait_for("text")->text, R"({"message_type":"x"})");
    ASSERT_TRUE(sa->wait_for("binary"));
    EXPECT_EQ(sa->wait_for("binary")->text, std::string("\0\1\2", 3));

    const uint8_t voice[] = {1, 1, 0, 7, 0xF8, 0xFF, 0xFE};
    a->send_datagram(voice, sizeof voice);
    ASSERT_TRUE(eventually([&] { return sb->count("binary") >= 2; }));
    EXPECT_EQ(sb->events().back().text, std::string(reinterpret_cast<const char*>(voice), sizeof voice))
        << "the bytes arrive unchanged";
    EXPECT_EQ(sa->count("binary"), 1u) << "the relay sends nothing back to the sender";

    // A server ping is answered.
    ASSERT_EQ(service_->command({{"cmd", "tb_ping"}, {"payload", "p1"}}), 2);
    ASSERT_TRUE(eventually([&] { return log_count("tb_pong") == 2; }));
    EXPECT_EQ(service_->log_of("tb_pong")[0]["payload"], "p1");
}

// How the HTTP/3 query's answer decides: 2xx from a server that announced
// HTTP/3 datagrams opens; anything else is an error, with its reason in
// words for the user, that leaves the control leg open and sends no
// datagram.
TEST_F(websock_client_test, the_query_status_decides_whether_the_datagram_path_opens)
{
    struct row_t {
        int status;
        bool h3_datagram;
        const char* error;  // null: it opens
    };
    const row_t rows[] = {
        {204, true, nullptr},
        {404, true, "the talkback server refused the voice connection (HTTP status 404)"},
        {500, true, "the talkback server refused the voice connection (HTTP status 500)"},
        {200, false, "the talkback server does not accept HTTP/3 datagrams, which carry the voice"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + (row.h3_datagram ? "" : " without HTTP/3 datagrams"));
        ASSERT_TRUE(h3({{"cmd", "set"}, {"status", row.status}, {"h3_datagram", row.h3_datagram}}).is_boolean());
        auto t = make();
        auto s = std::make_shared<recording_sink_t>();
        const std::string sess = "q" + std::to_string(row.status) + (row.h3_datagram ? "" : "n");
        start(*t, s, sess);
        if (row.error == nullptr) {
            ASSERT_TRUE(s->wait_for("open"));
            EXPECT_TRUE(t->is_connected());
            continue;
        }
        auto e = s->wait_for("error");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 1);
        EXPECT_EQ(e->text, row.error);
        EXPECT_FALSE(t->is_connected());
        EXPECT_EQ(s->count("open"), 0u);
        EXPECT_EQ(service_->command({{"cmd", "tb_count"}, {"session", sess}}), 1) << "the control leg stays open";
        const auto before = h3({{"cmd", "stats"}})["datagrams"];
        const uint8_t d[] = {1, 2, 3};
        t->send_datagram(d, sizeof d);
        t->send_text("still open");
        ASSERT_TRUE(eventually([&] { return log_count("tb") >= 1; }));
        EXPECT_EQ(h3({{"cmd", "stats"}})["datagrams"], before) << "no datagram without the path";
        service_->clear_log();
        t->reset_sink();
    }
}

// Each way the HTTP/3 client reports a failure (its query's result, or its
// sink's error without a status) reads as a reason a user understands; a
// failure without a status is no "HTTP status 0".
TEST(websock_client_reason_test, each_failure_of_the_datagram_path_has_its_reason_in_words_for_the_user)
{
    struct row_t {
        int libuv_err, http_status;
        const char* reason;
        const char* text;
    };
    const row_t rows[] = {
        {0, 200, "", ""},
        {0, 403, "", "the talkback server refused the voice connection (HTTP status 403)"},
        {0, 0, "connection failed: ERR_IDLE_CLOSE", "the voice connection to the talkback server failed"},
        {UV_ENOTSUP, 200, "the server takes no datagrams: it did not announce SETTINGS_H3_DATAGRAM",
         "the talkback server does not accept HTTP/3 datagrams, which carry the voice"},
        {UV_ENOTSUP, 0, "the server takes no datagrams",
         "the talkback server does not accept HTTP/3 datagrams, which carry the voice"},
        {UV_ETIMEDOUT, 0, "no handshake within 10000 ms",
         "the talkback server does not answer over UDP (a firewall may block it)"},
        {UV_ECONNREFUSED, 0, "", "the talkback server's UDP port is closed"},
        {UV_ECONNRESET, 0, "the connection closed before the answer", "the talkback server closed the voice connection"},
        {UV_EPROTO, 0, "certificate refused: The certificate is NOT trusted.",
         "the talkback server's certificate was refused: The certificate is NOT trusted."},
        {UV_EPROTO, 0, "the server did not agree on ALPN h3", "the secure voice connection to the talkback server failed"},
        {UV_EAI_NONAME, 0, "cannot resolve tb.invalid", "the talkback server's name cannot be resolved"},
        {UV_EAI_AGAIN, 0, "cannot resolve tb.invalid", "the talkback server's name cannot be resolved"},
        {UV_ENOMEM, 0, "", "the voice connection to the talkback server failed"},
    };
    for (const row_t& row : rows)
        EXPECT_EQ(tb_voice_path_failure_text(row.libuv_err, row.http_status, row.reason), row.text)
            << row.libuv_err << " " << row.http_status << " " << row.reason;
}

// The ends of the two legs as the sink sees them.
TEST_F(websock_client_test, each_way_a_leg_ends_reaches_the_sink_as_its_code)
{
    struct row_t {
        const char* what;
        nlohmann::json command;  // to the service; null: to the peer
        nlohmann::json peer;
        int code;
        std::string reason;
        bool control_stays;
    };
    const row_t rows[] = {
        {"close_frame", {{"cmd", "tb_close"}, {"code", 4001}}, nullptr, 4001, "", false},
        {"dropped_without_close_frame", {{"cmd", "tb_drop"}}, nullptr, 1006, "", false},
        {"http3_closed", nullptr, {{"cmd", "close"}}, 0, "http3 connection closed", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto t = make();
        auto s = std::make_shared<recording_sink_t>();
        start(*t, s, std::string("end-") + row.what);
        ASSERT_TRUE(s->wait_for("open"));
        if (!row.command.is_null())
            ASSERT_FALSE(service_->command(row.command).is_null()) << service_->error_text();
        else
            ASSERT_FALSE(h3(row.peer).is_null());
        auto c = s->wait_for("closed");
        ASSERT_TRUE(c);
        EXPECT_EQ(c->code, row.code);
        EXPECT_EQ(c->text, row.reason);
        EXPECT_FALSE(t->is_connected());
        if (row.control_stays) {
            EXPECT_EQ(service_->command({{"cmd", "tb_count"}, {"session", std::string("end-") + row.what}}), 1);
            const auto before = h3({{"cmd", "stats"}})["datagrams"];
            const uint8_t d[] = {9};
            t->send_datagram(d, 1);
            t->send_text("after");
            ASSERT_TRUE(eventually([&] { return log_count("tb") >= 1; }));
            EXPECT_EQ(h3({{"cmd", "stats"}})["datagrams"], before);
        }
        t->reset_sink();
        service_->clear_log();
    }
}

// A refused upgrade and an unusable host are errors with the reason; the
// transport says it failed.
TEST_F(websock_client_test, a_refused_upgrade_or_an_unusable_host_is_an_error_with_its_reason)
{
    test::captured_log_t log;
    ASSERT_TRUE(service_->set("tb_refuse", 403));
    auto t = make();
    auto s = std::make_shared<recording_sink_t>();
    start(*t, s, "refused");
    auto e = s->wait_for("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 1);
    EXPECT_EQ(e->text, "Forbidden");
    EXPECT_TRUE(t->has_failed());
    EXPECT_EQ(log.count("tb_websock_client, on_fail - code: 403 message: Forbidden"), 1u) << log.text();

    auto u = make();
    auto su = std::make_shared<recording_sink_t>();
    su->transport = u.get();
    u->start("", "/connections/talkback/x/", 1, su);
    auto eu = su->wait_for("error");
    ASSERT_TRUE(eu);
    EXPECT_EQ(eu->code, 1);
    EXPECT_FALSE(eu->text.empty());
    EXPECT_TRUE(u->has_failed());
}

// reset_sink from inside a callback returns at once; from another thread it
// waits for the callback under way, and nothing reaches the sink after.
TEST_F(websock_client_test, reset_sink_inside_a_callback_returns_and_from_outside_waits_for_it)
{
    ASSERT_TRUE(h3({{"cmd", "set"}, {"status", 404}}).is_boolean());
    auto t = make();
    auto s = std::make_shared<recording_sink_t>();
    s->hook = [&](const event_t& e) {
        if (e.kind == "error") t->reset_sink();
    };
    start(*t, s, "inside");
    ASSERT_TRUE(s->wait_for("error"));
    ASSERT_EQ(service_->command({{"cmd", "tb_send"}, {"frames", {{{"text", 1}}}}}), 1);
    ASSERT_EQ(service_->command({{"cmd", "tb_close"}}), true);
    ASSERT_TRUE(eventually([&] { return log_count("tb_close") == 1; }));
    EXPECT_EQ(s->count("text") + s->count("closed"), 0u) << "detached from inside its own callback";

    ASSERT_TRUE(h3({{"cmd", "set"}, {"status", 200}}).is_boolean());
    auto t2 = make();
    auto s2 = std::make_shared<recording_sink_t>();
    std::atomic<bool> entered{false}, resetting{false}, callback_done{false};
    s2->hook = [&](const event_t& e) {
        if (e.kind != "text") return;
        entered.store(true);
        while (!resetting.load()) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        callback_done.store(true);
    };
    start(*t2, s2, "outside");
    ASSERT_TRUE(s2->wait_for("open"));
    bool done_when_returned = false;
    std::thread other([&] {
        while (!entered.load()) std::this_thread::yield();
        resetting.store(true);
        t2->reset_sink();
        done_when_returned = callback_done.load();
    });
    ASSERT_EQ(service_->command({{"cmd", "tb_send"}, {"session", "outside"}, {"frames", {{{"text", 2}}}}}), 1);
    other.join();
    EXPECT_TRUE(done_when_returned) << "reset_sink returned while the callback ran";
    ASSERT_EQ(service_->command({{"cmd", "tb_send"}, {"session", "outside"}, {"frames", {{{"text", 3}}}}}), 1);
    ASSERT_EQ(service_->command({{"cmd", "tb_close"}, {"session", "outside"}}), true);
    ASSERT_TRUE(eventually([&] { return log_count("tb_close") == 2; }));
    EXPECT_EQ(s2->count("text"), 1u);
    EXPECT_EQ(s2->count("closed"), 0u);
}

// Releasing the transport while a callback holds it: the callback still
// reaches the sink, the inner part goes on the stand-in GUI thread, and its
// end closes the control leg with 1001.
TEST_F(websock_client_test, the_last_reference_held_by_a_callback_is_released_elsewhere_and_closes_with_1001)
{
    auto t = make();
    auto s = std::make_shared<recording_sink_t>();
    std::mutex m;
    std::condition_variable cv;
    bool in_callback = false, released = false;
    s->hook = [&](const event_t& e) {
        if (e.kind != "text") return;
        std::unique_lock<std::mutex> l(m);
        in_callback = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
    };
    start(*t, s, "last");
    ASSERT_TRUE(s->wait_for("open"));
    ASSERT_EQ(service_->command({{"cmd", "tb_send"}, {"frames", {{{"text", 1}}}}}), 1);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return in_callback; }));
    }
    s->transport = nullptr;
    t.reset();  // the callback now holds the last reference
    {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return log_count("tb_close") == 1; }));
    auto closed = service_->log_of("tb_close");
    EXPECT_EQ(closed[0]["code"], 1001);
    EXPECT_EQ(s->count("text"), 1u);
}

// The control leg verifies the server like every other TLS connection of
// the program: another CA or another name is refused, and the log says why.
TEST(websock_client_tls_test, a_foreign_ca_or_a_wrong_name_is_refused_with_the_reason_logged)
{
    if (!test::can_bind_loopback_port(443)) GTEST_SKIP() << tb_test::no_port_443_text;
    for (const char* mode : {"foreign_ca", "wrong_name"}) {
        SCOPED_TRACE(mode);
        test::test_service_options_t o;
        o.talkback = true;
        o.tls = mode;
        test::test_service_t service(o);
        ASSERT_TRUE(service.running()) << service.error_text();
        test::captured_log_t log;
        auto t = std::make_shared<tb_websocket_client_t>();
        auto s = std::make_shared<recording_sink_t>();
        t->start(service.talkback_host(), "/connections/talkback/tls/?user_web_id=u&binding_uid=b",
                 service.tb_h3_port(), s);
        auto e = s->wait_for("error");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 1);
        EXPECT_NE(e->text.find("certificate refused: "), std::string::npos) << e->text;
        EXPECT_EQ(log.count("tb_websock_client, on_fail - code: 0 message: certificate refused: "), 1u) << log.text();
        EXPECT_EQ(s->count("open"), 0u);
        EXPECT_TRUE(service.log_of("tb_open").empty()) << "no upgrade reached the service";
        t->reset_sink();
    }
}

}  // namespace tb_ws_test
