// A wall clock that only moves when the test lets it.
//
// `run_until(t)` lets the generator's thread run through every wait whose
// deadline is at most t, the clock jumping to each deadline in turn, and
// returns once the thread waits for a deadline after t (the clock then reads
// t). Times recorded by the sink are thus exactly the scheduled ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "devices/midi/mtc_generator.h"

namespace midi_test {

class fake_mtc_clock_t : public mtc_clock_it {
public:
    explicit fake_mtc_clock_t(double start) : now_(start), limit_(start) {}

    double now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable&, double deadline,
                    const std::function<bool()>& wake) override {
        for (;;) {
            if (wake()) return;
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (deadline <= limit_) {
                    if (deadline > now_) now_ = deadline;
                    return;
                }
                // Counted while the generator's lock is still held: a count
                // seen after a call into the generator returned comes from a
                // look at the state that call left.
                ++idle_looks_;
            }
            changed_.notify_all();
            lock.unlock();
            {
                std::unique_lock<std::mutex> l(mutex_);
                changed_.wait_for(l, std::chrono::milliseconds(1));
            }
            lock.lock();
        }
    }

    // Moves the clock to `t`, letting a running generator catch up first.
    // false when the generator did not settle within 10 s.
    bool run_until(double t) {
        std::unique_lock<std::mutex> l(mutex_);
        limit_ = t;
        changed_.notify_all();
        const uint64_t looks = idle_looks_;
        const bool settled = changed_.wait_for(l, std::chrono::seconds(10), [&] { return idle_looks_ >= looks + 2; });
        if (now_ < t) now_ = t;
        return settled;
    }

    // Sets the clock when no generator thread runs.
    void set(double t) {
        std::lock_guard<std::mutex> l(mutex_);
        now_ = t;
        limit_ = t;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    double now_;
    double limit_;
    uint64_t idle_looks_ = 0;
};

}  // namespace midi_test
