// The subscriber list of every device manager.
//
// Public API:
//   mt_notification_tt<I*>                    a list of `I*` sinks, in subscription order
//     subscribe(I* sink)                      any thread; appends the sink
//     unsubscribe(I* sink) -> bool            any thread; false when the sink was not
//                                             subscribed
//     notify(&I::operation, args...)          any thread; calls the operation on every
//                                             live subscriber, in order
//
// Managers tell their sinks about device changes from whatever thread the
// change arrives on, and sinks come and go at any time, also from inside a
// notification. The rules that make this safe:
// - No lock of the list is held while a sink runs, so a sink may subscribe or
//   unsubscribe (itself or others) from within a notification.
// - After unsubscribe() returns on a thread that is not inside a notification
//   of that sink, no notification of the sink is running or will start: the
//   sink may be destroyed. To get there, unsubscribe() waits for the sink's
//   running notifications on other threads.
// - A sink that unsubscribes itself from inside its own notification is only
//   marked: waiting would wait for itself. Later notifications skip it.
//   (Notifications of that sink still running on other threads are not waited
//   for in this case.)
//
// notify() arguments that the caller holds only weakly (std::weak_ptr<T>, such
// as the manager or a device) are locked for each sink and passed on as
// std::shared_ptr<T>; when one has expired, that sink is not called. Other
// arguments are passed on as const references.
//
// Failures: none. An exception from a sink passes to the caller of notify()
// with the list left consistent (the sink's in-flight count is released).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace mt_notification_detail {

// An argument as a sink receives it: passed through, or locked from a weak
// reference.
template <typename A>
struct locked_arg_t {
    explicit locked_arg_t(const A& a) noexcept : value(a) {}
    bool live() const noexcept { return true; }
    const A& get() const noexcept { return value; }
    const A& value;
};

template <typename T>
struct locked_arg_t<std::weak_ptr<T>> {
    explicit locked_arg_t(const std::weak_ptr<T>& a) noexcept : value(a.lock()) {}
    bool live() const noexcept { return value != nullptr; }
    const std::shared_ptr<T>& get() const noexcept { return value; }
    std::shared_ptr<T> value;
};

}  // namespace mt_notification_detail

template <typename P>
class mt_notification_tt;

template <typename I>
class mt_notification_tt<I*> {
public:
    struct subscriber_t {
        explicit subscriber_t(I* s) noexcept : sink(s) {}
        I* sink;
        int32_t in_flight = 0;
        bool unsubscribed = false;
        std::condition_variable idle;  // signalled whenever in_flight drops
        std::mutex mutex;              // guards in_flight and unsubscribed
    };

    mt_notification_tt() = default;
    mt_notification_tt(const mt_notification_tt&) = delete;
    mt_notification_tt& operator=(const mt_notification_tt&) = delete;

    void subscribe(I* sink) {
        auto s = std::make_shared<subscriber_t>(sink);
        std::unique_lock<std::shared_mutex> lock(lock_);
        subscribers_.push_back(std::move(s));
    }

    bool unsubscribe(I* sink) {
        std::shared_ptr<subscriber_t> s;
        {
            std::shared_lock<std::shared_mutex> lock(lock_);
            auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                                   [sink](const auto& e) { return e->sink == sink; });
            if (it == subscribers_.end()) return false;
            s = *it;
        }
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->unsubscribed = true;
            if (!is_active_here(s.get())) s->idle.wait(lock, [&] { return s->in_flight == 0; });
        }
        std::unique_lock<std::shared_mutex> lock(lock_);
        auto it = std::find(subscribers_.begin(), subscribers_.end(), s);
        if (it != subscribers_.end()) subscribers_.erase(it);
        return true;
    }

    template <typename Op, typename... A>
    void notify(Op operation, const A&... args) {
        std::vector<std::shared_ptr<subscriber_t>> copy;
        {
            std::shared_lock<std::shared_mutex> lock(lock_);
            copy = subscribers_;
        }
        for (const auto& s : copy) {
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                if (s->unsubscribed) continue;
                ++s->in_flight;
            }
            in_flight_scope_t scope(s.get());
            call(s->sink, operation, mt_notification_detail::locked_arg_t<A>(args)...);
        }
    }

    // Number of sinks in the list (unsubscribed ones leave it when their
    // unsubscribe() completes).
    size_t size() const {
        std::shared_lock<std::shared_mutex> lock(lock_);
        return subscribers_.size();
    }

private:
    template <typename Op, typename... L>
    static void call(I* sink, Op operation, const L&... locked) {
        if ((locked.live() && ...)) (sink->*operation)(locked.get()...);
    }

    // The subscribers whose notification runs on this thread, innermost
    // last; notifications nest, so a stack is enough.
    static std::vector<const subscriber_t*>& active_notifications() {
        static thread_local std::vector<const subscriber_t*> active;
        return active;
    }

    static bool is_active_here(const subscriber_t* s) {
        const auto& active = active_notifications();
        return std::find(active.begin(), active.end(), s) != active.end();
    }

    // Marks one notification of a subscriber as running on this thread, and
    // on the way out (also by an exception) releases it and wakes waiters.
    class in_flight_scope_t {
    public:
        explicit in_flight_scope_t(subscriber_t* s) : s_(s) { active_notifications().push_back(s); }
        ~in_flight_scope_t() {
            active_notifications().pop_back();
            {
                std::lock_guard<std::mutex> lock(s_->mutex);
                --s_->in_flight;
            }
            s_->idle.notify_all();
        }
        in_flight_scope_t(const in_flight_scope_t&) = delete;
        in_flight_scope_t& operator=(const in_flight_scope_t&) = delete;

    private:
        subscriber_t* s_;
    };

    std::vector<std::shared_ptr<subscriber_t>> subscribers_;
    mutable std::shared_mutex lock_;  // guards subscribers_ only
};
