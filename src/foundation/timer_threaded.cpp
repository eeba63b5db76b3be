#include "foundation/timer_threaded.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "foundation/call_logged.h"
#include "foundation/logger.h"

namespace {

constexpr int64_t no_deadline = std::numeric_limits<int64_t>::max();

class monotonic_clock_t final : public timer_clock_it {
public:
    int64_t now_ns() noexcept override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    // std::chrono::steady_clock is CLOCK_MONOTONIC, so the deadline is an
    // absolute point on the same clock and a late wake-up does not shift it.
    void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                    int64_t deadline_ns) override {
        if (deadline_ns == no_deadline) {
            wake.wait(lock);
            return;
        }
        wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
    }
};

// Seconds as nanoseconds, truncated to whole milliseconds unless exact;
// negative or NaN gives 0.
int64_t seconds_as_ns(double seconds, timer_precision_e precision) {
    if (precision == timer_precision_e::exact) {
        double ns = std::trunc(seconds * 1e9);
        if (!(ns > 0.0)) return 0;
        if (ns > 1e18) ns = 1e18;  // about 31 years
        return static_cast<int64_t>(ns);
    }
    double ms = std::trunc(seconds * 1000.0);
    if (!(ms > 0.0)) return 0;
    if (ms > 1e12) ms = 1e12;
    return static_cast<int64_t>(ms) * 1'000'000;
}

}  // namespace

std::shared_ptr<timer_clock_it> timer_monotonic_clock() {
    static const std::shared_ptr<timer_clock_it> clock = std::make_shared<monotonic_clock_t>();
    return clock;
}

// One started run of the timer, shared by the facade and the tick thread, so
// that a run stopped from its own callback can finish on its own.
struct timer_run_t {
    std::shared_ptr<timer_clock_it> clock;
    std::function<void()> callback;
    int64_t first_deadline = 0;
    int64_t period = 0;  // 0: one tick only
    std::mutex mutex;    // guards stop
    std::condition_variable wake;
    bool stop = false;
};

struct timer_threaded_impl_t {
    explicit timer_threaded_impl_t(std::shared_ptr<timer_clock_it> c) : clock(std::move(c)) {}
    ~timer_threaded_impl_t() { stop_run(); }

    void stop_run() {
        if (!run) return;
        {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->stop = true;
        }
        run->wake.notify_all();
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();  // the running tick is our caller; it ends the run when it returns
        else
            thread.join();
        run.reset();
    }

    static void tick_thread(const std::shared_ptr<timer_run_t>& r);

    std::shared_ptr<timer_clock_it> clock;
    std::shared_ptr<timer_run_t> run;  // none when stopped
    std::thread thread;
};

void timer_threaded_impl_t::tick_thread(const std::shared_ptr<timer_run_t>& r) {
    std::unique_lock<std::mutex> lock(r->mutex);
    int64_t deadline = r->first_deadline;
    for (;;) {
        while (!r->stop && r->clock->now_ns() < deadline) r->clock->wait_until(r->wake, lock, deadline);
        if (r->stop) return;
        lock.unlock();
        call_logged(r->callback, "timer_threaded_t, tick - callback failed");
        lock.lock();
        if (r->period == 0) {
            // One tick only: wait for stop, whatever the clock says.
            while (!r->stop) r->clock->wait_until(r->wake, lock, no_deadline);
            return;
        }
        deadline += r->period;
        int64_t now = r->clock->now_ns();
        if (deadline < now) deadline += (now - deadline + r->period - 1) / r->period * r->period;
    }
}

timer_threaded_t::timer_threaded_t() : timer_threaded_t(timer_monotonic_clock()) {}

timer_threaded_t::timer_threaded_t(std::shared_ptr<timer_clock_it> clock)
    : impl_(std::make_shared<timer_threaded_impl_t>(std::move(clock))) {}

timer_threaded_t::~timer_threaded_t() = default;

void timer_threaded_t::start(double period_s, double first_delay_s, std::function<void()> callback,
                             timer_precision_e precision) {
    impl_->stop_run();
    auto r = std::make_shared<timer_run_t>();
    r->clock = impl_->clock;
    r->callback = std::move(callback);
    r->period = seconds_as_ns(period_s, precision);
    r->first_deadline = r->clock->now_ns() + seconds_as_ns(first_delay_s, precision);
    // The tick thread starts by taking the run's mutex: held here, it keeps
    // the first tick (which may stop or destroy this timer) from running
    // before thread and run are published.
    std::unique_lock<std::mutex> gate(r->mutex);
    try {
        impl_->thread = std::thread([r] { timer_threaded_impl_t::tick_thread(r); });
        impl_->run = r;
    } catch (const std::system_error& e) {
        lgr_error(lgr_area_posix, "timer_threaded_t::start, cannot start timer thread: %s", e.what());
    }
}

void timer_threaded_t::stop() { impl_->stop_run(); }

bool timer_threaded_t::is_running() const noexcept { return impl_->run != nullptr; }
