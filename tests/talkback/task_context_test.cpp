// The talkback task context: one per process while held, its two threads,
// handlers that throw, and a clean end.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "support/captured_log.h"
#include "talkback/tb_task_thread_cx.h"

namespace {

// Runs `fn` on the context's Asio thread and waits for its result.
template <class F>
auto on_asio(tb_task_thread_cx_t& cx, F fn) {
    std::promise<decltype(fn())> done;
    auto result = done.get_future();
    cx.post([&] { done.set_value(fn()); });
    return result.get();
}

template <class F>
auto on_uv(tb_task_thread_cx_t& cx, F fn) {
    std::promise<decltype(fn())> done;
    auto result = done.get_future();
    cx.uv().post([&] { done.set_value(fn()); });
    return result.get();
}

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
    EXPECT_TRUE(on_asio(*cx, [&] { return cx->on_asio_thread(); }));
    EXPECT_FALSE(cx->on_asio_thread());
    EXPECT_TRUE(on_uv(*cx, [&] { return cx->uv().on_loop_thread(); }));
}

TEST(task_context_test, a_throwing_handler_gives_one_log_line_and_the_next_handler_still_runs) {
    test::captured_log_t log;
    auto cx = tb_shared_task_thread_cx();
    cx->post([] { throw std::runtime_error("bad iteration"); });
    cx->post([] { throw 42; });
    std::promise<void> timer_ran;
    cx->post([&] {
        cx->start_timer(std::chrono::milliseconds(1), [] { throw std::logic_error("timer"); });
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
        on_uv(*cx, [] { return 0; });
        on_asio(*cx, [] { return 0; });
    }
    EXPECT_EQ(log.count("UV_EBUSY"), 0u) << log.text();
}

}  // namespace
