// The task clock of real endpoints on the talkback task context.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "talkback/tb_task_clock.h"

TEST(tb_task_clock, TimersPostsAndSignalsRunOnTheTaskThread)
{
    auto cx = tb_shared_task_thread_cx();
    auto clock = tb_make_task_clock(cx);
    EXPECT_FALSE(clock->on_task_thread());

    // A cancelled and a replaced wait never run; the later timer proves the
    // earlier deadlines have passed.
    std::promise<std::vector<int>> done;
    std::vector<int> ran;
    auto cancelled = clock->make_timer();
    auto replaced = clock->make_timer();
    auto last = clock->make_timer();
    clock->post([&] {
        EXPECT_TRUE(clock->on_task_thread());
        cancelled->start(std::chrono::milliseconds(1), [&] { ran.push_back(1); });
        cancelled->cancel();
        replaced->start(std::chrono::milliseconds(1), [&] { ran.push_back(2); });
        replaced->start(std::chrono::milliseconds(2), [&] { ran.push_back(3); });
        last->start(std::chrono::milliseconds(30), [&] {
            ran.push_back(4);
            done.set_value(ran);
        });
    });
    EXPECT_EQ(done.get_future().get(), (std::vector<int>{3, 4}));

    std::promise<bool> signalled;
    auto signal = clock->make_signal([&] { signalled.set_value(clock->on_task_thread()); });
    signal->raise();
    EXPECT_TRUE(signalled.get_future().get());

    auto now = clock->now();
    EXPECT_GT(now.sec, 1'600'000'000);
    EXPECT_LT(now.nsec, 1'000'000'000);
    // Everything made here goes before the clock, and the clock before the context.
    cancelled.reset();
    replaced.reset();
    last.reset();
    signal.reset();
    clock.reset();
}
