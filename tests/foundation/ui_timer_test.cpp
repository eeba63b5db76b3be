/*
 * Tests ui_timer_t, a repeating timer whose callback runs on the thread that iterates its GLib
 * context, and ui_timer_interval_ms, which turns a millisecond interval into a whole count. The
 * tests check that start on a running timer is ignored and that stop lets the next start take
 * effect. They also check that a destroyed timer never fires, that a callback may stop, restart or
 * destroy its own timer, and that exceptions are logged while the timer keeps running.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "support/event_loop.h"
#include "foundation/ui_timer.h"

namespace {

TEST(ui_timer_interval, is_truncated_to_whole_milliseconds_and_kept_sane) {
    struct row_t {
        double in;
        uint32_t out;
    };
    // Fractions are truncated, so 83.9 gives 83 and 10.99 gives 10. Anything below 10, including
    // zero, negatives and NaN, becomes 10. Huge values and infinity are clamped to 2147483647, the
    // largest signed 32-bit value.
    const row_t rows[] = {
        {83.9, 83},     {1000.0, 1000}, {5000.0, 5000}, {20000.0, 20000}, {10.99, 10},
        {9.99, 10},     {0.0, 10},      {-5.0, 10},     {std::nan(""), 10}, {1e12, 2147483647u},
        {std::numeric_limits<double>::infinity(), 2147483647u},
    };
    for (const auto& row : rows) EXPECT_EQ(ui_timer_interval_ms(row.in), row.out) << row.in;
}

class ui_timer : public ::testing::Test {
protected:
    evl_test::private_context_t context;
};

TEST_F(ui_timer, start_on_a_running_timer_changes_nothing_and_stop_lets_the_next_start_count) {
    int a = 0, b = 0;
    ui_timer_t timer;
    timer.start(10, [&] { ++a; });
    EXPECT_TRUE(timer.is_running());
    // The timer already runs, so this start is ignored and its callback never runs.
    timer.start(10, [&] { ++b; });
    ASSERT_TRUE(context.run_until([&] { return a >= 2; }));
    EXPECT_EQ(b, 0);

    timer.stop();
    EXPECT_FALSE(timer.is_running());
    timer.stop();  // stopping a stopped timer does nothing
    EXPECT_FALSE(timer.is_running());

    const int a_before = a;
    // After stop, start takes the new callback; a stays where it was.
    timer.start(10, [&] { ++b; });
    ASSERT_TRUE(context.run_until([&] { return b >= 2; }));
    EXPECT_EQ(a, a_before);
}

TEST_F(ui_timer, ticks_run_on_the_thread_that_iterates_its_context) {
    ui_timer_t timer;
    std::thread::id where;
    timer.start(10, [&] { where = std::this_thread::get_id(); });
    ASSERT_TRUE(context.run_until([&] { return where != std::thread::id(); }));
    // run_until iterates the context on the test thread, so the tick runs here.
    EXPECT_TRUE(where == std::this_thread::get_id());
}

TEST_F(ui_timer, a_destroyed_timer_never_ticks) {
    int first = 0, second = 0;
    {
        // Leaving the scope destroys the timer and, with it, its pending timeout.
        ui_timer_t short_lived;
        short_lived.start(10, [&] { ++first; });
    }
    // Had the 10 ms timeout survived, it would fire before this 30 ms one.
    ui_timer_t later;
    later.start(30, [&] { ++second; });
    ASSERT_TRUE(context.run_until([&] { return second >= 1; }));
    EXPECT_EQ(first, 0);
}

TEST_F(ui_timer, a_callback_may_stop_restart_or_destroy_its_own_timer) {
    // Each callback's captures would be freed under it if the running
    // callback were not kept alive; the sanitizer build catches that.
    auto big = std::make_shared<std::vector<int>>(100, 7);
    int stopped_ticks = 0;
    ui_timer_t stopping;
    stopping.start(10, [&, big] {
        ++stopped_ticks;
        stopping.stop();
        EXPECT_EQ(big->at(99), 7);
    });

    int restarted = 0;
    ui_timer_t restarting;
    restarting.start(10, [&, big] {
        restarting.stop();
        // The new callback replaces the running one; restarted reaching 2 shows it repeats.
        restarting.start(10, [&] { ++restarted; });
        EXPECT_EQ(big->at(99), 7);
    });

    bool destroyed = false;
    auto owned = std::make_unique<ui_timer_t>();
    owned->start(10, [&, big] {
        // The timer is destroyed while its own callback runs, and the callback still reads its
        // captures afterwards.
        owned.reset();
        destroyed = true;
        EXPECT_EQ(big->at(99), 7);
    });

    ASSERT_TRUE(context.run_until([&] { return stopped_ticks >= 1 && restarted >= 2 && destroyed; }));
    // The stopping timer's callback ran just once, because stop took effect inside it.
    EXPECT_EQ(stopped_ticks, 1);
    EXPECT_FALSE(stopping.is_running());
    EXPECT_TRUE(restarting.is_running());
}

TEST_F(ui_timer, a_throwing_callback_is_logged_and_the_timer_keeps_running) {
    test::captured_log_t log;
    int ticks = 0;
    ui_timer_t timer;
    timer.start(10, [&] {
        if (++ticks == 1) throw std::runtime_error("display gone");
    });
    // A second tick shows the timer kept running after the first one threw.
    ASSERT_TRUE(context.run_until([&] { return ticks >= 2; }));
    EXPECT_NE(log.text().find("ui_timer_t::on_tick - callback failed: display gone"), std::string::npos)
        << log.text();
}

}  // namespace
