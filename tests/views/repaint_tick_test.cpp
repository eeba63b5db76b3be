#include "views/repaint_tick.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

namespace {

// Collects what the tick posts, so a test decides when the GUI thread "runs".
struct post_queue_t {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::function<void()>> work;
    int posts = 0;

    repaint_tick_t::post_fn fn() {
        return [this](std::function<void()> w) {
            std::lock_guard lock(mutex);
            work.push_back(std::move(w));
            ++posts;
            arrived.notify_all();
        };
    }
    int run_all() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(work);
        }
        for (auto& w : now) w();
        return static_cast<int>(now.size());
    }
};

// A view that counts its ticks and, like a view that drew its frame, clears
// its flag (unless told to hang).
struct view_t {
    std::atomic<bool> pending{false};
    int ticks = 0;
    bool hangs = false;
    std::function<void()> on_tick() {
        return [this] {
            ++ticks;
            if (!hangs) pending.store(false);
        };
    }
};

repaint_tick_t::options_t manual(post_queue_t& q) {
    repaint_tick_t::options_t o;
    o.post = q.fn();
    o.run_thread = false;
    return o;
}

TEST(repaint_tick, one_post_per_view_while_one_is_pending) {
    post_queue_t q;
    repaint_tick_t tick(manual(q));
    view_t a, b;
    b.hangs = true;
    tick.subscribe(&a, &a.pending, a.on_tick());
    tick.subscribe(&b, &b.pending, b.on_tick());
    tick.subscribe(&a, &a.pending, a.on_tick());  // listed once
    EXPECT_EQ(tick.subscriber_count(), 2u);

    tick.run_pass();
    tick.run_pass();  // nothing new: both still pending
    EXPECT_EQ(q.posts, 2);
    EXPECT_EQ(q.run_all(), 2);

    for (int i = 0; i < 5; ++i) {  // a ticks on, b never cleared its flag
        tick.run_pass();
        q.run_all();
    }
    EXPECT_EQ(a.ticks, 6);
    EXPECT_EQ(b.ticks, 1);
    EXPECT_EQ(q.posts, 7);
}

TEST(repaint_tick, runs_only_while_views_are_subscribed) {
    post_queue_t q;
    repaint_tick_t tick(manual(q));
    view_t a, b;
    EXPECT_FALSE(tick.is_running());
    tick.unsubscribe(&a);       // not listed
    tick.unsubscribe(nullptr);  // ignored
    tick.subscribe(nullptr, &a.pending, a.on_tick());
    EXPECT_FALSE(tick.is_running());

    tick.subscribe(&a, &a.pending, a.on_tick());
    tick.subscribe(&b, &b.pending, b.on_tick());
    EXPECT_TRUE(tick.is_running());
    tick.unsubscribe(&a);
    EXPECT_TRUE(tick.is_running());
    tick.unsubscribe(&b);
    EXPECT_FALSE(tick.is_running());

    tick.subscribe(&a, &a.pending, a.on_tick());
    EXPECT_TRUE(tick.is_running());
    tick.run_pass();
    q.run_all();
    EXPECT_EQ(a.ticks, 1);
    tick.unsubscribe(&a);
}

TEST(repaint_tick, queued_tick_of_a_view_that_left_does_nothing) {
    post_queue_t q;
    repaint_tick_t tick(manual(q));
    view_t a;
    tick.subscribe(&a, &a.pending, a.on_tick());
    tick.run_pass();
    tick.unsubscribe(&a);
    tick.subscribe(&a, &a.pending, a.on_tick());  // a new subscription of the same view
    EXPECT_EQ(q.run_all(), 1);
    EXPECT_EQ(a.ticks, 0) << "the tick belonged to the earlier subscription";
    tick.unsubscribe(&a);
}

TEST(repaint_tick, thread_starts_with_the_first_view_and_is_joined_with_the_last) {
    post_queue_t q;
    repaint_tick_t::options_t o;
    o.post = q.fn();
    repaint_tick_t tick(o);
    view_t a;
    for (int round = 0; round < 2; ++round) {
        const int before = q.posts;
        tick.subscribe(&a, &a.pending, a.on_tick());
        {
            // The first pass comes as soon as the thread starts.
            std::unique_lock lock(q.mutex);
            ASSERT_TRUE(q.arrived.wait_for(lock, std::chrono::seconds(30), [&] { return q.posts > before; }));
        }
        tick.unsubscribe(&a);  // joins the thread
        EXPECT_FALSE(tick.is_running());
        const int after = q.posts;
        q.run_all();
        a.pending.store(false);
        EXPECT_EQ(q.posts, after) << "no pass after the last view left";
    }
}

}  // namespace
