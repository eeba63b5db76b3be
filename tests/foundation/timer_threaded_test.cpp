/*
 * Tests timer_threaded_t, which calls a callback on its own thread after a first delay and then
 * each period. Most tests give it a fake clock that moves only when the test moves it. drive()
 * waits until the timer thread sleeps, reads the deadline it sleeps towards and sets the clock
 * there, so every tick lands on an exact time. The tests cover skipped ticks for slow callbacks,
 * millisecond and nanosecond precision, restarting, one-shot timers, stop waiting for a running
 * tick, stop or destruction from inside the callback, and exceptions; the last test uses the real
 * clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_timer_clock.h"
#include "support/event_loop.h"
#include "foundation/timer_threaded.h"

namespace {

using evl_test::fake_timer_clock_t;
constexpr int64_t ms = fake_timer_clock_t::ms;

// Records the clock reading of every tick; callbacks may add work time.
class timer_threaded_fake : public ::testing::Test {
protected:
    std::function<void()> recorder(int64_t work_ns = 0, int tag = 0) {
        return [this, work_ns, tag] {
            // running counts callbacks in progress; finding it non-zero on entry means two ticks
            // overlapped.
            if (running.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ticks.push_back(clock->now_ns() - start);
                tags.push_back(tag);
            }
            // Advancing the clock here makes the callback take work_ns of timer time, so later
            // deadlines may have passed when it returns.
            if (work_ns) clock->advance(work_ns);
            running.fetch_sub(1);
        };
    }

    // Lets the timer run until it has ticked `n` times, moving the clock to
    // each deadline it sleeps towards. While the timer thread sleeps, every
    // tick before has been recorded.
    void drive(size_t n) {
        // The guard caps the loop at 1000 clock moves, so a timer that never reaches n ticks fails
        // instead of looping.
        for (int guard = 0; guard < 1000; ++guard) {
            auto d = clock->sleeping_deadline();
            ASSERT_TRUE(d.has_value()) << "the timer thread never went to sleep";
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (ticks.size() >= n) return;
            }
            // A deadline of the int64 maximum means the timer thread sleeps with no deadline, so
            // moving the clock cannot bring another tick.
            ASSERT_NE(*d, std::numeric_limits<int64_t>::max()) << "the timer sleeps for good";
            // Setting the clock to exactly the deadline makes the tick fire at that time, with no
            // overshoot to skew later ticks.
            clock->set(*d);
        }
        FAIL() << "no progress";
    }

    std::vector<int64_t> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks;
    }

    std::shared_ptr<fake_timer_clock_t> clock = std::make_shared<fake_timer_clock_t>();
    // Read once at construction; ticks are recorded relative to it.
    const int64_t start = clock->now_ns();
    timer_threaded_t timer{clock};
    std::mutex mutex;
    std::vector<int64_t> ticks;  // tick times relative to start
    std::vector<int> tags;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
};

TEST_F(timer_threaded_fake, a_slow_callback_skips_missed_ticks_and_never_overlaps) {
    timer.start(0.010, 0.010, recorder(35 * ms));
    drive(4);
    timer.stop();
    // Deadlines at 10, 20, 30, ...; each tick takes 35 ms, so the ones it
    // overlaps are skipped.
    EXPECT_EQ(recorded(), (std::vector<int64_t>{10 * ms, 50 * ms, 90 * ms, 130 * ms}));
    EXPECT_FALSE(overlapped);
}

TEST_F(timer_threaded_fake, first_delay_and_period_are_truncated_to_milliseconds) {
    struct row_t {
        double period_s, delay_s;
        std::vector<int64_t> expected;
    };
    const row_t rows[] = {
        {2.0, 2.0, {2000 * ms, 4000 * ms, 6000 * ms}},
        {0.0105, 0.0009, {0, 10 * ms, 20 * ms}},  // 10.5 ms -> 10, 0.9 ms -> 0
        {0.001, -1.0, {0, 1 * ms, 2 * ms}},         // a negative delay is no delay
    };
    // The same timer is restarted for each row after the previous row stopped it.
    for (const auto& row : rows) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ticks.clear();
        }
        // The clock keeps its time across rows, so each row measures from its own base.
        const int64_t base = clock->now_ns();
        timer.start(row.period_s, row.delay_s, [this, base] {
            std::lock_guard<std::mutex> lock(mutex);
            ticks.push_back(clock->now_ns() - base);
        });
        drive(row.expected.size());
        timer.stop();
        EXPECT_EQ(recorded(), row.expected) << "period " << row.period_s << " delay " << row.delay_s;
    }
}

TEST_F(timer_threaded_fake, an_exact_timer_keeps_to_a_frame_grid_in_nanoseconds) {
    // 29.97 frames a second: whole milliseconds would tick every 33 ms and
    // run a third of a millisecond ahead of the frames at every tick.
    const double frame = 1001.0 / 30000.0;
    // The 0.0005 s delay stays 500,000 ns here, where millisecond precision would truncate it to
    // 0.
    timer.start(frame, 0.0005, recorder(), timer_precision_e::exact);
    drive(4);
    timer.stop();
    const int64_t period = 33'366'666;  // 1001/30000 s, truncated to nanoseconds
    const std::vector<int64_t> expected = {500'000, 500'000 + period, 500'000 + 2 * period, 500'000 + 3 * period};
    EXPECT_EQ(recorded(), expected);
}

TEST_F(timer_threaded_fake, first_delay_zero_ticks_at_once) {
    evl_test::signal_t ticked;
    timer.start(1.0, 0.0, [&] { ticked.set(); });
    // Nothing in this test moves the clock, so a zero delay must tick without waiting on it.
    EXPECT_TRUE(ticked.wait()) << "the clock never moved, yet the first tick must come";
    EXPECT_EQ(clock->now_ns(), start);
    timer.stop();  // before `ticked` goes: the timer thread must not touch it afterwards
}

TEST_F(timer_threaded_fake, start_twice_keeps_one_timer_with_the_second_values) {
    timer.start(0.010, 0.010, recorder(0, 1));
    // The second start replaces the first before any tick, so the 10 ms callback with tag 1 never
    // runs.
    timer.start(0.025, 0.025, recorder(0, 2));
    drive(3);
    timer.stop();
    EXPECT_EQ(recorded(), (std::vector<int64_t>{25 * ms, 50 * ms, 75 * ms}));
    EXPECT_EQ(tags, (std::vector<int>{2, 2, 2}));
}

TEST_F(timer_threaded_fake, a_period_of_zero_ticks_once) {
    timer.start(0.0, 0.005, recorder());
    drive(1);
    // After its one tick at 5 ms the thread sleeps with no deadline.
    EXPECT_EQ(clock->sleeping_deadline(), std::numeric_limits<int64_t>::max());
    timer.stop();
    EXPECT_EQ(recorded(), std::vector<int64_t>{5 * ms});
}

TEST_F(timer_threaded_fake, stop_waits_for_a_running_tick_and_no_tick_follows) {
    evl_test::signal_t entered, release;
    std::atomic<bool> finished{false};
    std::atomic<int> count{0};
    timer.start(0.010, 0.0, [&] {
        ++count;
        entered.set();
        release.wait();
        finished = true;
    });
    ASSERT_TRUE(entered.wait());
    std::atomic<bool> finished_when_stopped{false};
    // stop runs on another thread; wait_blocked confirms it is held while the callback waits on
    // release.
    evl_test::blocking_call_t stopper([&] {
        timer.stop();
        finished_when_stopped = finished.load();
    });
    ASSERT_TRUE(stopper.wait_blocked());
    release.set();
    stopper.join();
    // finished was already true when stop returned, so stop waited for the running callback.
    EXPECT_TRUE(finished_when_stopped);
    EXPECT_FALSE(timer.is_running());

    // A second of fake time spans a hundred 10 ms periods, yet the count must stay 1.
    clock->advance(1000 * ms);
    EXPECT_EQ(count, 1) << "no tick after stop returned";
}

TEST_F(timer_threaded_fake, stop_or_destruction_from_the_own_callback_does_not_wait_for_itself) {
    evl_test::signal_t done;
    std::atomic<int> count{0};
    timer.start(0.010, 0.0, [&] {
        ++count;
        // stop runs on the timer's own thread here, so it must return without waiting for the
        // callback that called it.
        timer.stop();
        done.set();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(timer.is_running());

    evl_test::signal_t destroyed;
    auto own = std::make_unique<timer_threaded_t>(clock);
    own->start(0.010, 0.0, [&] {
        // Destroying the timer from its own callback must not wait for that callback either.
        own.reset();
        destroyed.set();
    });
    ASSERT_TRUE(destroyed.wait());
    clock->advance(1000 * ms);
    // Only the first timer bumps count, and it stopped itself after its first tick.
    EXPECT_EQ(count, 1);
}

TEST_F(timer_threaded_fake, a_throwing_callback_is_logged_and_the_timer_goes_on) {
    test::captured_log_t log;
    std::atomic<int> count{0};
    timer.start(0.010, 0.010, [&] {
        const int n = ++count;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ticks.push_back(n);
        }
        // Only the first tick throws; drive(2) then needs a second tick, which comes only if the
        // timer survived the exception.
        if (n == 1) throw std::runtime_error("tick failed");
    });
    drive(2);
    timer.stop();
    EXPECT_EQ(count, 2);
    EXPECT_NE(log.text().find("callback failed: tick failed"), std::string::npos) << log.text();
}

TEST(timer_threaded_monotonic, ticks_on_the_real_clock_until_stopped) {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    // Default-constructed, the timer uses the real clock.
    timer_threaded_t timer;
    timer.start(0.001, 0.0, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        cv.notify_all();
    });
    EXPECT_TRUE(timer.is_running());
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= 3; }));
    }
    timer.stop();
    EXPECT_FALSE(timer.is_running());
}

}  // namespace
