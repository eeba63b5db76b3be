/*
 * Tests mt_notification_tt, a list of sink pointers on which notify calls a chosen member function
 * of change_it with the given arguments. The tests fix these rules: calls go in subscription
 * order; unsubscribe reports whether the sink was present; weak_ptr arguments are locked for each
 * call, and an expired one skips it; changes made during a notification follow rules shown in one
 * test; unsubscribe from another thread waits for a running call into that sink, but a sink may
 * unsubscribe itself inside its own call; and a throwing sink leaves the list usable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/mt_notification.h"
#include "support/event_loop.h"

namespace {

struct manager_t {
    std::string name;
};
struct device_t {
    int id = 0;
};

// The interface whose member pointers are passed to notify; its methods do nothing unless
// overridden.
class change_it {
public:
    virtual ~change_it() = default;
    virtual void list_changed(const std::shared_ptr<manager_t>& m) {}
    virtual void device_changed(const std::shared_ptr<manager_t>& m, const std::shared_ptr<device_t>& d,
                                unsigned what) {}
};

using list_t = mt_notification_tt<change_it*>;

// A sink that records its calls and runs an optional action inside them.
class sink_t : public change_it {
public:
    // The log is optional: with nullptr, the sink only counts its calls, as the threaded tests
    // need.
    explicit sink_t(std::string n, std::vector<std::string>* log = nullptr) : name(std::move(n)), calls(log) {}
    void list_changed(const std::shared_ptr<manager_t>& m) override {
        ++count;
        if (calls) calls->push_back(name + ":" + m->name);
        if (action) action();
    }
    void device_changed(const std::shared_ptr<manager_t>& m, const std::shared_ptr<device_t>& d,
                        unsigned what) override {
        ++count;
        if (calls) calls->push_back(name + ":" + m->name + ":" + std::to_string(d->id) + ":" + std::to_string(what));
        if (action) action();
    }
    std::string name;
    std::vector<std::string>* calls;
    // Runs inside each call, so tests can reenter the list from within a notification.
    std::function<void()> action;
    // Atomic because several notifier threads may call the same sink at once.
    std::atomic<int> count{0};
};

TEST(mt_notification, notifies_in_subscription_order_and_unsubscribe_reports_membership) {
    std::vector<std::string> calls;
    sink_t a("a", &calls), b("b", &calls);
    list_t list;
    list.subscribe(&a);
    list.subscribe(&b);
    auto m = std::make_shared<manager_t>(manager_t{"m"});
    list.notify(&change_it::list_changed, m);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:m", "b:m"}));

    // True only the first time: the second call finds the sink already gone.
    EXPECT_TRUE(list.unsubscribe(&a));
    EXPECT_FALSE(list.unsubscribe(&a));
    calls.clear();
    list.notify(&change_it::list_changed, m);
    EXPECT_EQ(calls, std::vector<std::string>{"b:m"});
    EXPECT_EQ(list.size(), 1u);
}

TEST(mt_notification, weakly_held_arguments_are_locked_and_an_expired_one_skips_the_call) {
    std::vector<std::string> calls;
    sink_t a("a", &calls);
    list_t list;
    list.subscribe(&a);
    auto m = std::make_shared<manager_t>(manager_t{"m"});
    auto d = std::make_shared<device_t>(device_t{7});
    std::weak_ptr<manager_t> weak_m = m;
    std::weak_ptr<device_t> weak_d = d;

    // Both weak arguments are locked for the call; 0x18u appears in the log as 24.
    list.notify(&change_it::device_changed, weak_m, weak_d, 0x18u);
    list.notify(&change_it::device_changed, m, weak_d, 0x2u);  // strong and weak mixed
    d.reset();
    // d has expired, so the call is skipped rather than made with a null pointer.
    list.notify(&change_it::device_changed, weak_m, weak_d, 0x40000u);
    m.reset();
    // m has expired as well, so no entry is logged, and the log keeps only the two earlier calls.
    list.notify(&change_it::list_changed, weak_m);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:m:7:24", "a:m:7:2"}));
}

TEST(mt_notification, a_sink_unsubscribing_itself_inside_its_notification_does_not_wait_for_itself) {
    std::vector<std::string> calls;
    sink_t a("a", &calls), b("b", &calls);
    list_t list;
    list.subscribe(&a);
    list.subscribe(&b);
    bool result = false;
    a.action = [&] { result = list.unsubscribe(&a); };
    auto m = std::make_shared<manager_t>(manager_t{"m"});
    list.notify(&change_it::list_changed, m);  // would hang if it waited
    EXPECT_TRUE(result);
    EXPECT_EQ(list.size(), 1u);
    list.notify(&change_it::list_changed, m);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:m", "b:m", "b:m"}));
}

TEST(mt_notification, changes_made_inside_a_notification_follow_the_rules) {
    // a unsubscribes c (later in the list, not running): c is skipped at once.
    // a subscribes d: d is not in this notification's copy, only in the next.
    // b notifies again from inside its own notification and unsubscribes
    // itself in the nested call: no wait, no deadlock.
    std::vector<std::string> calls;
    sink_t a("a", &calls), b("b", &calls), c("c", &calls), d("d", &calls);
    list_t list;
    list.subscribe(&a);
    list.subscribe(&b);
    list.subscribe(&c);
    auto m = std::make_shared<manager_t>(manager_t{"m"});
    auto inner = std::make_shared<manager_t>(manager_t{"inner"});
    bool first = true;
    // The flag makes a act once; a is notified again in b's nested notification.
    a.action = [&] {
        if (!first) return;
        first = false;
        list.unsubscribe(&c);
        list.subscribe(&d);
    };
    int depth = 0;
    // Trace: the outer copy is [a, b, c]. a removes c and adds d. b, at depth 1, notifies again
    // with the copy [a, b, d]. In that call a does nothing, b at depth 2 removes itself, and then
    // d runs. Back in the outer pass, c is skipped because it was unsubscribed.
    b.action = [&] {
        if (++depth == 1)
            list.notify(&change_it::list_changed, inner);
        else
            list.unsubscribe(&b);
        --depth;
    };
    list.notify(&change_it::list_changed, m);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:m", "b:m", "a:inner", "b:inner", "d:inner"}));
    calls.clear();
    // Only a and d remain subscribed.
    list.notify(&change_it::list_changed, m);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:m", "d:m"}));
}

TEST(mt_notification, unsubscribe_from_another_thread_waits_for_the_running_notification) {
    sink_t a("a");
    list_t list;
    list.subscribe(&a);
    evl_test::signal_t entered, release;
    std::atomic<bool> finished{false};
    a.action = [&] {
        entered.set();
        release.wait();
        finished = true;
    };
    // The notifier thread stays inside a's call until the release signal is set.
    std::thread notifier([&] { list.notify(&change_it::list_changed, std::make_shared<manager_t>()); });
    ASSERT_TRUE(entered.wait());
    std::atomic<bool> finished_when_returned{false};
    evl_test::blocking_call_t unsubscriber([&] {
        EXPECT_TRUE(list.unsubscribe(&a));
        // Records whether a's call had finished when unsubscribe returned; it must have.
        finished_when_returned = finished.load();
    });
    // Release the notification only once unsubscribe blocks (or has
    // wrongly returned).
    ASSERT_TRUE(unsubscriber.wait_blocked());
    release.set();
    unsubscriber.join();
    notifier.join();
    EXPECT_TRUE(finished_when_returned);
}

TEST(mt_notification, sinks_destroyed_right_after_unsubscribe_are_never_called_again) {
    // Notifying threads race with a thread that subscribes, unsubscribes and
    // deletes sinks; a call into a deleted sink is a use-after-free that the
    // sanitizer build reports.
    list_t list;
    sink_t steady("steady");
    list.subscribe(&steady);
    std::atomic<bool> stop{false};
    auto m = std::make_shared<manager_t>(manager_t{"m"});
    std::vector<std::thread> notifiers;
    // Three threads notify nonstop, so calls into the temporary sinks often overlap their
    // unsubscribe.
    for (int i = 0; i < 3; ++i)
        notifiers.emplace_back([&] {
            while (!stop) {
                list.notify(&change_it::list_changed, m);
                std::this_thread::yield();
            }
        });
    // Start the churn only once the notifiers are going.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (steady.count < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) {
        auto* s = new sink_t("temp");
        // The action reads and writes the sink's own members, so any call that comes after the
        // delete touches freed memory.
        s->action = [s] {
            for (int k = 0; k < 3; ++k) std::this_thread::yield();
            s->count += static_cast<int>(s->name.size());
        };
        list.subscribe(s);
        std::this_thread::yield();
        // unsubscribe must return only after every running call into s has ended, because s is
        // deleted right after.
        ASSERT_TRUE(list.unsubscribe(s));
        delete s;
    }
    stop = true;
    for (auto& n : notifiers) n.join();
    // Every temporary sink is gone, and only the steady sink remains.
    EXPECT_EQ(list.size(), 1u);
    EXPECT_GT(steady.count, 0);
}

TEST(mt_notification, a_throwing_sink_leaves_the_list_usable) {
    sink_t a("a");
    list_t list;
    list.subscribe(&a);
    a.action = [] { throw std::runtime_error("sink failed"); };
    // The sink's exception passes out of notify to the caller.
    EXPECT_THROW(list.notify(&change_it::list_changed, std::make_shared<manager_t>()), std::runtime_error);
    // Had the in-flight count leaked, this would wait forever.
    EXPECT_TRUE(list.unsubscribe(&a));
}

}  // namespace
