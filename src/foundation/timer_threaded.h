// A periodic timer whose callback runs on a thread of its own.
//
// Public API:
//   timer_threaded_t
//     timer_threaded_t()                 stopped; ticks on CLOCK_MONOTONIC
//     timer_threaded_t(clock)            same, on the given clock (tests)
//     start(period_s, first_delay_s, cb[, precision])
//                                        any thread but the timer's own; stops a
//                                        running timer (waiting for its tick), then
//                                        runs cb after first_delay_s and every
//                                        period_s after that
//     stop()                             any thread; stops the timer, waits for a
//                                        running tick to finish and drops the
//                                        callback; nothing when stopped
//     is_running()                       the thread that starts and stops it
//     ~timer_threaded_t()                stops as stop() does
//   timer_clock_it                       the time source (monotonic nanoseconds)
//   timer_monotonic_clock()              the CLOCK_MONOTONIC source, shared
//
// Both times are truncated to whole milliseconds, unless the timer is started
// with `timer_precision_e::exact` (nanoseconds): a video frame timer keeps to
// a frame grid such as 1001/30000 s, which whole milliseconds would walk
// through by a third of a millisecond a frame. A period of 0 gives one tick
// only. Ticks keep to the grid first deadline + k × period: a callback that
// runs longer than a period makes the timer skip the deadlines it missed and
// go on at the next one, so ticks never overlap and never pile up (a 10 ms
// timer whose callback takes 35 ms runs it every 40 ms).
//
// start and stop are called from one thread at a time. Called from inside the
// timer's own callback, stop (and the destructor) cannot wait for the running
// tick, which is the caller itself: the timer is stopped without waiting and
// no further tick starts. start is never called from the callback.
//
// Failures: a timer thread that cannot be started is logged (area posix, level
// err) and leaves the timer stopped. A callback that throws is logged (area
// exception, level err) and the timer goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class timer_clock_it {
public:
    virtual ~timer_clock_it() = default;
    // Monotonic time in nanoseconds.
    virtual int64_t now_ns() noexcept = 0;
    // Called with `lock` held; sleeps on `wake` until now_ns() reaches
    // `deadline_ns` (INT64_MAX: no deadline) or `wake` is notified, and returns
    // with `lock` held. It may return early; the caller checks again.
    virtual void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                            int64_t deadline_ns) = 0;
};

std::shared_ptr<timer_clock_it> timer_monotonic_clock();

struct timer_threaded_impl_t;

enum class timer_precision_e { whole_ms, exact };

class timer_threaded_t {
public:
    timer_threaded_t();
    explicit timer_threaded_t(std::shared_ptr<timer_clock_it> clock);
    ~timer_threaded_t();
    timer_threaded_t(const timer_threaded_t&) = delete;
    timer_threaded_t& operator=(const timer_threaded_t&) = delete;

    void start(double period_s, double first_delay_s, std::function<void()> callback,
               timer_precision_e precision = timer_precision_e::whole_ms);
    void stop();
    bool is_running() const noexcept;

private:
    std::shared_ptr<timer_threaded_impl_t> impl_;
};
