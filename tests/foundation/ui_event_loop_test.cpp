/*
 * Tests ui_event_loop_t, whose access object lets any thread post work that then runs on the
 * loop's own thread within a GLib main context made for the test. The fixture makes the context
 * first and the loop on the test thread, so the test thread is the loop thread and
 * context.run_ready() drives it. The tests check that a post never runs work at once and that a
 * burst of posts from any thread costs one wake-up and one drain, in post order. They also check
 * that work posted during a drain or inside a nested loop still runs, that exceptions are logged
 * and that unrun work is released with the loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/event_loop.h"
#include "foundation/ui_event_loop.h"

namespace {

class ui_event_loop : public ::testing::Test {
protected:
    // Declared before the loop, so the context exists when the loop is made and is destroyed after
    // it.
    evl_test::private_context_t context;
    std::unique_ptr<evl::ui_event_loop_t> loop = std::make_unique<evl::ui_event_loop_t>();
    evl::access_base_it* access = loop->get_access();
};

TEST_F(ui_event_loop, post_from_loop_thread_runs_later_from_the_loop) {
    std::vector<int> ran;
    access->post([&] { ran.push_back(1); });
    const std::function<void()> kept = [&] { ran.push_back(2); };
    // Posting a named function must leave it intact, since the caller may post it again.
    access->post(kept);
    EXPECT_TRUE(ran.empty()) << "work must never run inside post";
    EXPECT_TRUE(kept) << "the constant-reference form posts a copy";

    // A count of 1 from run_ready means both items ran in a single wake-up.
    EXPECT_EQ(context.run_ready(), 1);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_FALSE(context.pending());
}

TEST_F(ui_event_loop, posts_from_several_threads_run_once_each_in_lock_order) {
    // The posting threads take a ticket and post under one outer mutex, so
    // the ticket order is the order in which their posts took the queue lock.
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    std::mutex order_mutex;
    int next_ticket = 0;
    std::vector<int> ran;
    std::atomic<bool> off_loop_thread{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                // Holding order_mutex across both the ticket and the post keeps the two in the
                // same order for every thread.
                std::lock_guard<std::mutex> lock(order_mutex);
                const int ticket = next_ticket++;
                access->post([&, ticket] {
                    if (!access->is_loop_thread()) off_loop_thread = true;
                    ran.push_back(ticket);
                });
            }
        });
    }
    for (auto& p : posters) p.join();

    EXPECT_EQ(context.run_ready(), 1);
    ASSERT_EQ(ran.size(), size_t(threads * per_thread));
    // Ticket i ran i-th, so the queue kept the order in which posts arrived from all four threads.
    for (int i = 0; i < threads * per_thread; ++i) ASSERT_EQ(ran[i], i);
    EXPECT_FALSE(off_loop_thread);
}

TEST_F(ui_event_loop, work_posted_by_running_work_runs_in_the_same_drain_after_what_was_queued) {
    std::vector<std::string> ran;
    access->post([&] {
        ran.push_back("a");
        access->post([&] {
            ran.push_back("c");
            access->post([&] { ran.push_back("e"); });
        });
    });
    access->post([&] { ran.push_back("b"); });
    access->post([&] { ran.push_back("d"); });

    EXPECT_EQ(context.run_ready(), 1) << "no second wake-up for work posted during a drain";
    // Trace: the first drain holds a, b and d; a posts c, which runs after d, and c posts e, which
    // runs after c, all in the same run_ready.
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "d", "c", "e"}));
}

// An item that opens a modal box runs the box's own loop: the work queued
// behind it, and what is posted while the box is up, runs inside that loop,
// in order. The nested loop sleeps once the queue is empty and wakes for
// the next post.
TEST_F(ui_event_loop, work_goes_on_inside_a_nested_loop_of_a_running_item) {
    std::vector<std::string> ran;
    bool idle_in_the_box = false;
    bool woken_in_the_box = false;
    access->post([&] {
        ran.push_back("box opens");
        access->post([&] { ran.push_back("posted in the box"); });
        std::thread([&] { access->post([&] { ran.push_back("from another thread"); }); }).join();
        // Iterating without blocking until nothing is dispatched runs "queued behind it", "posted
        // in the box" and "from another thread" inside this item.
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        // No pending source here means the nested loop sits idle on the empty queue.
        idle_in_the_box = !g_main_context_pending(context.get());
        access->post([&] { ran.push_back("after the box went idle"); });
        // TRUE shows the post woke the nested loop.
        woken_in_the_box = g_main_context_iteration(context.get(), FALSE);
        ran.push_back("box closes");
    });
    access->post([&] { ran.push_back("queued behind it"); });

    context.run_ready();
    EXPECT_EQ(ran, (std::vector<std::string>{"box opens", "queued behind it", "posted in the box",
                                             "from another thread", "after the box went idle", "box closes"}));
    EXPECT_TRUE(idle_in_the_box) << "the nested loop spins on an empty queue";
    EXPECT_TRUE(woken_in_the_box);
    EXPECT_FALSE(context.pending()) << "a wake-up is left behind";

    // The loop wakes for new work as before, once per burst.
    access->post([&] { ran.push_back("next"); });
    access->post([&] { ran.push_back("and next"); });
    EXPECT_EQ(context.run_ready(), 1);
    EXPECT_EQ(ran.back(), "and next");
}

TEST_F(ui_event_loop, a_burst_costs_one_wake_up_and_one_drain) {
    // Once while the loop thread is busy elsewhere, once while a drain runs.
    constexpr int burst = 1000;
    std::atomic<int> count{0};
    std::thread before([&] {
        // All 1000 posts happen before the loop runs at all.
        for (int i = 0; i < burst; ++i) access->post([&] { ++count; });
    });
    before.join();
    EXPECT_EQ(context.run_ready(), 1);
    EXPECT_EQ(count, burst);

    count = 0;
    access->post([&] {
        // These 1000 posts arrive while a drain runs and are joined inside it, yet they still cost
        // no second run_ready.
        std::thread during([&] {
            for (int i = 0; i < burst; ++i) access->post([&] { ++count; });
        });
        during.join();
    });
    EXPECT_EQ(context.run_ready(), 1);
    EXPECT_EQ(count, burst);
}

TEST_F(ui_event_loop, is_loop_thread_only_on_the_owning_thread) {
    EXPECT_TRUE(access->is_loop_thread());
    bool elsewhere = true;
    std::thread([&] { elsewhere = access->is_loop_thread(); }).join();
    EXPECT_FALSE(elsewhere);

    // A loop made on another thread belongs to that thread.
    bool owner_sees = false;
    std::unique_ptr<evl::ui_event_loop_t> other;
    std::thread([&] {
        evl_test::private_context_t own;
        other = std::make_unique<evl::ui_event_loop_t>();
        owner_sees = other->get_access()->is_loop_thread();
        // Reset on its own thread, so the loop is destroyed there while that thread's context
        // still exists.
        other.reset();
    }).join();
    EXPECT_TRUE(owner_sees);
}

TEST_F(ui_event_loop, a_throwing_item_is_logged_and_the_queue_goes_on) {
    test::captured_log_t log;
    std::vector<int> ran;
    access->post([] { throw std::runtime_error("boom"); });
    // Calling an empty std::function throws bad_function_call, which the drain must catch like any
    // other exception.
    access->post(std::function<void()>());  // an empty function throws bad_function_call
    access->post([&] { ran.push_back(1); });
    EXPECT_EQ(context.run_ready(), 1);
    // Neither failure stops the drain: the third item still runs.
    EXPECT_EQ(ran, std::vector<int>{1});

    const std::string text = log.text();
    EXPECT_NE(text.find("0040 err"), std::string::npos) << text;
    EXPECT_NE(text.find("ui_event_loop_t::drain - work item failed: boom"), std::string::npos) << text;
    EXPECT_NE(text.find("bad_function_call"), std::string::npos) << text;

    // The posted flag was cleared: a new post wakes the loop again.
    access->post([&] { ran.push_back(2); });
    EXPECT_EQ(context.run_ready(), 1);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(ui_event_loop, queued_work_is_dropped_unrun_when_the_loop_goes) {
    auto released = std::make_shared<int>(0);
    std::weak_ptr<int> watch = released;
    bool ran = false;
    // The closure holds the only other reference to the int, so freeing the closure expires watch.
    access->post([&ran, held = std::move(released)] { ran = true; });
    // Destroying the loop drops the queued item without running it.
    loop.reset();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "the dropped work's captures are released";
    EXPECT_EQ(context.run_ready(), 0) << "no wake-up is left behind";
}

TEST(ui_event_loop_process, the_process_loop_is_made_once) {
    evl::ui_event_loop_t& a = evl::get_ui_event_loop();
    evl::ui_event_loop_t& b = evl::get_ui_event_loop();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.get_access(), b.get_access());
    EXPECT_NE(a.get_access(), nullptr);
}

}  // namespace
