// A hand-driven clock for timer_threaded_t: time stands still until the test
// moves it, and the test can wait until the timer thread sleeps and ask for
// the deadline it sleeps towards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "foundation/timer_threaded.h"

namespace evl_test {

class fake_timer_clock_t final : public timer_clock_it {
public:
    static constexpr int64_t ms = 1'000'000;

    explicit fake_timer_clock_t(int64_t start_ns = 1'000 * ms) : now_(start_ns) {}

    int64_t now_ns() noexcept override { return now_.load(); }

    void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t deadline_ns) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            waiter_ = &wake;
            waiter_mutex_ = lock.mutex();
            deadline_ = deadline_ns;
            ++sleeps_;
        }
        changed_.notify_all();
        // Registered before this check, so a move of the clock either is seen
        // here or finds the waiter and wakes it.
        if (now_.load() >= deadline_ns) {
            forget();
            return;
        }
        wake.wait(lock);
        forget();
    }

    // Moves the clock (never backwards) and wakes a sleeping timer thread.
    void set(int64_t t) {
        std::condition_variable* waiter;
        std::mutex* waiter_mutex;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (t > now_.load()) now_.store(t);
            waiter = waiter_;
            waiter_mutex = waiter_mutex_;
            waiter_ = nullptr;
        }
        if (waiter) {
            std::lock_guard<std::mutex> g(*waiter_mutex);
            waiter->notify_all();
        }
    }
    void advance(int64_t d) { set(now_.load() + d); }

    // Waits (up to 10 s) until the timer thread sleeps; returns its deadline.
    std::optional<int64_t> sleeping_deadline() {
        std::unique_lock<std::mutex> g(mutex_);
        if (!changed_.wait_for(g, std::chrono::seconds(10), [this] { return waiter_ != nullptr; }))
            return std::nullopt;
        return deadline_;
    }

    int sleeps() {
        std::lock_guard<std::mutex> g(mutex_);
        return sleeps_;
    }

private:
    void forget() {
        std::lock_guard<std::mutex> g(mutex_);
        waiter_ = nullptr;
    }

    std::atomic<int64_t> now_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable* waiter_ = nullptr;
    std::mutex* waiter_mutex_ = nullptr;
    int64_t deadline_ = 0;
    int sleeps_ = 0;
};

}  // namespace evl_test
