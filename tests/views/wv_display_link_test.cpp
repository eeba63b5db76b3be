// The waveform display link on a tick driven by hand: keys, order,
// coalescing, leaving the tick.
#include "views/wv_display_link.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "views/repaint_tick.h"

namespace {

// A tick without a thread whose posts the test runs.
struct manual_tick_t {
    std::vector<std::function<void()>> posts;
    repaint_tick_t tick{repaint_tick_t::options_t{[this](std::function<void()> f) { posts.push_back(std::move(f)); },
                                                  std::chrono::milliseconds(33), false}};
    void deliver() {
        auto p = std::move(posts);
        posts.clear();
        for (auto& f : p) f();
    }
};

}  // namespace

TEST(wv_display_link, one_key_removes_both_callbacks_and_stops_the_tick) {
    manual_tick_t t;
    std::string calls;
    {
        wv_display_link_t link(t.tick);
        EXPECT_FALSE(t.tick.is_running());
        link.subscribe([&] { calls += "a"; }, 1);
        link.subscribe([&] { calls += "b"; }, 1);
        link.subscribe([&] { calls += "c"; }, 2);
        EXPECT_TRUE(t.tick.is_running());
        EXPECT_EQ(t.tick.subscriber_count(), 1u);  // the link is one subscriber
        t.tick.run_pass();
        t.deliver();
        EXPECT_EQ(calls, "abc");  // subscription order, once per tick

        link.unsubscribe(7);  // absent: the others stay
        EXPECT_EQ(link.subscriber_count(), 3u);
        link.unsubscribe(1);
        EXPECT_EQ(link.subscriber_count(), 1u);
        EXPECT_TRUE(t.tick.is_running());
        t.tick.run_pass();
        t.deliver();
        EXPECT_EQ(calls, "abcc");
        link.unsubscribe(2);
        EXPECT_FALSE(t.tick.is_running());
        link.unsubscribe(2);  // an empty list stays off the tick
        EXPECT_FALSE(t.tick.is_running());

        // Subscribing again joins again; the destructor leaves while ticking.
        link.subscribe([&] { calls += "d"; }, 1);
        EXPECT_TRUE(t.tick.is_running());
        link.subscribe({}, 3);  // an empty callback is refused
        EXPECT_EQ(link.subscriber_count(), 1u);
    }
    EXPECT_FALSE(t.tick.is_running());
    t.deliver();  // a tick still queued for a gone link does nothing
    EXPECT_EQ(calls, "abcc");
}

TEST(wv_display_link, ticks_are_coalesced_while_the_gui_thread_is_busy) {
    manual_tick_t t;
    wv_display_link_t link(t.tick);
    int calls = 0;
    link.subscribe([&] { ++calls; }, 1);
    for (int i = 0; i < 5; ++i) t.tick.run_pass();  // five periods without the GUI thread
    EXPECT_EQ(t.posts.size(), 1u);
    t.deliver();
    EXPECT_EQ(calls, 1);
    t.tick.run_pass();
    t.tick.run_pass();
    EXPECT_EQ(t.posts.size(), 1u);
    t.deliver();
    EXPECT_EQ(calls, 2);

    // A tick falling due while the callbacks run queues exactly one more.
    wv_display_link_t second(t.tick);
    second.subscribe([&] { t.tick.run_pass(); }, 1);
    t.tick.run_pass();
    t.deliver();
    EXPECT_EQ(t.posts.size(), 2u);  // one for each link, no pile
}
