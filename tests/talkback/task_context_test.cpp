// The talkback task context: one per process while held, its two threads,
// handlers that throw, and a clean end.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "support/captured_log.h"
#include "support/test_service.h"
#include "talkback/tb_task_thread_cx.h"

namespace {

// Runs `fn` on the context's Asio thread and waits for its result.
template <class F>
auto on_asio(tb_task_thread_cx_t& cx, F fn) {
    // The promise lives on the caller's stack and is captured by reference; result.get() blocks
    // until the handler has run, so the reference outlives its use.
    std::promise<decltype(fn())> done;
    auto result = done.get_future();
    cx.post([&] { done.set_value(fn()); });
    return result.get();
}

// Same as on_asio, but the function runs on the context's uv loop thread.
template <class F>
auto on_uv(tb_task_thread_cx_t& cx, F fn) {
    std::promise<decltype(fn())> done;
    auto result = done.get_future();
    cx.uv().post([&] { done.set_value(fn()); });
    return result.get();
}

// Linux limits thread names to 15 characters plus the terminator, so 32 bytes holds any name.
std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(task_context_test, calls_while_one_is_held_give_the_same_context_and_a_new_one_comes_after_release) {
    auto first = tb_shared_task_thread_cx();
    auto second = tb_shared_task_thread_cx();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());

    // The weak pointer watches the context without keeping it alive, so expired() shows when the
    // last strong reference ends it.
    std::weak_ptr<tb_task_thread_cx_t> old = first;
    first.reset();
    EXPECT_FALSE(old.expired()) << "still held by the second reference";
    second.reset();
    EXPECT_TRUE(old.expired()) << "the last reference ends the context";

    auto fresh = tb_shared_task_thread_cx();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(on_asio(*fresh, [] { return 7; }), 7) << "the new context runs its own threads";
}

TEST(task_context_test, its_two_threads_carry_their_names) {
    auto cx = tb_shared_task_thread_cx();
    EXPECT_EQ(on_asio(*cx, [] { return thread_name(); }), "kf_tb_task");
    EXPECT_EQ(on_uv(*cx, [] { return thread_name(); }), "kf_tb_task_uv");
    // on_asio_thread is true only inside a posted handler, and false on the test thread.
    EXPECT_TRUE(on_asio(*cx, [&] { return cx->on_asio_thread(); }));
    EXPECT_FALSE(cx->on_asio_thread());
    EXPECT_TRUE(on_uv(*cx, [&] { return cx->uv().on_loop_thread(); }));
}

TEST(task_context_test, a_throwing_handler_gives_one_log_line_and_the_next_handler_still_runs) {
    test::captured_log_t log;
    auto cx = tb_shared_task_thread_cx();
    // Three handlers throw: a runtime_error, an int and, via the first timer, a logic_error. Each
    // gives one log line, and only the two exception classes carry a message to quote.
    cx->post([] { throw std::runtime_error("bad iteration"); });
    cx->post([] { throw 42; });
    std::promise<void> timer_ran;
    cx->post([&] {
        cx->start_timer(std::chrono::milliseconds(1), [] { throw std::logic_error("timer"); });
        // The 2 ms timer is due after the throwing 1 ms timer, so its firing shows the thread kept
        // running past the throw.
        cx->start_timer(std::chrono::milliseconds(2), [&] { timer_ran.set_value(); });
    });
    timer_ran.get_future().wait();
    EXPECT_EQ(on_asio(*cx, [] { return 1; }), 1) << "the thread goes on";
    const std::string text = log.text();
    EXPECT_EQ(log.count("tb_websocket_client, tb_task_thread an exception of type:"), 3u) << text;
    EXPECT_EQ(log.count("says: bad iteration"), 1u) << text;
    EXPECT_EQ(log.count("says: timer"), 1u) << text;
    EXPECT_NE(text.find("004c err"), std::string::npos) << text;
}

TEST(task_context_test, an_idle_destruction_ends_both_threads_without_uv_ebusy) {
    test::captured_log_t log;
    {
        auto cx = tb_shared_task_thread_cx();
        // A round trip on each thread shows both loops are running before the scope ends and the
        // last reference is dropped.
        on_uv(*cx, [] { return 0; });
        on_asio(*cx, [] { return 0; });
    }
    EXPECT_EQ(log.count("UV_EBUSY"), 0u) << log.text();
}

// Each connection's events reach the handlers it was made with, and only
// those; the WebSocket leg verifies the service's certificate.
TEST(task_context_test, each_connection_gets_its_own_handlers_and_tls_is_verified) {
    test::test_service_t service;
    ASSERT_TRUE(service.running()) << service.error_text();
    auto cx = tb_shared_task_thread_cx();
    struct seen_t {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> events;  // "open"/"fail", and whose handle
        ws_hdl_t own;
    };
    auto handlers_for = [&](seen_t& seen) {
        ws_endpoint_handlers_t h;
        auto note = [&seen, &cx](const char* what, const ws_hdl_t& hdl) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            // Neither handle orders before the other, so both share an owner, which is how a
            // handle matching `own` is recognised.
            const bool mine = !hdl.owner_before(seen.own) && !seen.own.owner_before(hdl);
            std::string e = std::string(what) + (mine ? "" : " of another");
            if (std::string(what) == "fail") {
                const ws_conn_info_t info = cx->endpoint().connection_info(hdl);
                // An empty TLS failure means the handshake passed and the refusal came over HTTP,
                // whose status is recorded instead.
                e += info.tls_failure.empty() ? " http " + std::to_string(info.http_status) : " tls";
            }
            seen.events.push_back(e);
            seen.cv.notify_all();
        };
        h.on_open = [note](const ws_hdl_t& hdl) { note("open", hdl); };
        h.on_fail = [note](const ws_hdl_t& hdl) { note("fail", hdl); };
        return h;
    };
    auto wait_one = [](seen_t& seen) {
        std::unique_lock<std::mutex> lock(seen.mutex);
        // Waits up to 20 seconds and returns whatever arrived, so a time-out shows up as an empty
        // list in the failed expectation.
        seen.cv.wait_for(lock, std::chrono::seconds(20), [&] { return !seen.events.empty(); });
        return seen.events;
    };
    const std::string url = "wss://127.0.0.1:" + std::to_string(service.port()) + "/connections/p2s/s1/o1";
    seen_t a, b;
    {
        // Holding each lock across connect keeps a fast handler from looking
        // at `own` before it is set.
        std::unique_lock<std::mutex> la(a.mutex);
        ASSERT_FALSE(cx->connect(url, {}, handlers_for(a), a.own));
    }
    {
        std::unique_lock<std::mutex> lb(b.mutex);
        ASSERT_FALSE(cx->connect(url, {}, handlers_for(b), b.own));
    }
    // The service refuses the upgrade (no session headers): a verified TLS
    // connection that fails over HTTP.
    EXPECT_EQ(wait_one(a), std::vector<std::string>{"fail http 400"});
    EXPECT_EQ(wait_one(b), std::vector<std::string>{"fail http 400"});

    // Without the test CA the certificate is refused.
    seen_t c;
    {
        // For this scope the CA bundle points at a file that does not exist, so the service's
        // certificate cannot be verified.
        test::scoped_env_t untrusted("SSL_CERT_FILE", service.folder().string() + "/no-such-ca.pem");
        std::unique_lock<std::mutex> lc(c.mutex);
        ASSERT_FALSE(cx->connect(url, {}, handlers_for(c), c.own));
    }
    EXPECT_EQ(wait_one(c), std::vector<std::string>{"fail tls"});
    // A round trip through the Asio thread runs after the handlers queued before it, so a stray
    // event for a or b would already be recorded.
    EXPECT_EQ(on_asio(*cx, [] { return 1; }), 1);
    EXPECT_EQ(a.events.size() + b.events.size(), 2u) << "no event reached another connection's handlers";
}

}  // namespace
