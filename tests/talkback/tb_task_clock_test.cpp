// The task clock of real endpoints on the talkback task context.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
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

namespace {

// How often thread `tid` of this process has been put on a core.
long long runs_of(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long on_cpu = 0, waited = 0, runs = -1;
    stat >> on_cpu >> waited >> runs;
    return runs;
}

long this_tid() { return long(syscall(SYS_gettid)); }

}  // namespace

// An endpoint's signal lives as long as its link; an open link at rest must
// not pay for it. A signal that polled its flag woke the task thread every
// 20 ms (15 times in this test's 300 ms); one that is not raised now wakes
// neither of the context's threads, and one raised still runs at once.
TEST(tb_task_clock, a_signal_not_raised_wakes_no_thread)
{
    auto cx = tb_shared_task_thread_cx();
    auto clock = tb_make_task_clock(cx);
    std::promise<long> task_tid, uv_tid;
    clock->post([&] { task_tid.set_value(this_tid()); });
    cx->uv().post([&] { uv_tid.set_value(this_tid()); });
    const long task = task_tid.get_future().get(), uv = uv_tid.get_future().get();

    std::promise<void> ran;
    auto signal = clock->make_signal([&] { ran.set_value(); });
    // The signal's own set-up on both threads is done once each has run a
    // task posted after it.
    std::promise<void> settled_uv, settled_task;
    cx->uv().post([&] { settled_uv.set_value(); });
    settled_uv.get_future().get();
    clock->post([&] { settled_task.set_value(); });
    settled_task.get_future().get();

    const long long task_before = runs_of(task), uv_before = runs_of(uv);
    ASSERT_GE(task_before, 0);
    ASSERT_GE(uv_before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(runs_of(task) - task_before, 2) << "the task thread woke with nothing to do";
    EXPECT_LE(runs_of(uv) - uv_before, 2) << "the HTTP/3 loop thread woke with nothing to do";

    signal->raise();
    ran.get_future().get();
    signal.reset();
    clock.reset();
}
