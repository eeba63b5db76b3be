#include "talkback/tb_task_clock.h"

#include <uv.h>

#include <atomic>

#include "foundation/logger.h"
#include "platform/http3/kf_uv_wake.h"

namespace {

class asio_timer_t final : public tb_timer_it {
public:
    explicit asio_timer_t(std::shared_ptr<tb_task_thread_cx_t> cx) : cx_(std::move(cx)) {}
    ~asio_timer_t() override { cancel(); }

    void start(std::chrono::microseconds delay, std::function<void()> fn) override
    {
        uint64_t gen = ++state_->generation;
        if (timer_) timer_->cancel();
        auto state = state_;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay + std::chrono::microseconds(999));
        timer_ = cx_->start_timer(ms, [state, gen, fn = std::move(fn)] {
            if (state->generation.load() == gen) fn();
        });
    }
    // The generation makes a pending callback do nothing from any thread;
    // the timer itself may only be touched on its own thread.
    void cancel() override
    {
        ++state_->generation;
        if (timer_ && cx_->on_asio_thread()) timer_->cancel();
    }

private:
    struct state_t {
        std::atomic<uint64_t> generation{0};
    };
    std::shared_ptr<tb_task_thread_cx_t> cx_;
    std::shared_ptr<state_t> state_ = std::make_shared<state_t>();
    std::shared_ptr<ws_timer_t> timer_;
};

// Raised from any thread: a flag and, once per batch, one eventfd write
// (kf_uv_wake_t) that the talkback loop watches; that loop hands the function
// to the task thread. Nothing looks at the signal while it is not raised, so
// an endpoint at rest wakes no thread for it (a task-thread poll every 20 ms
// did: a quarter of an idle link's wake-ups).
class uv_signal_t final : public tb_signal_it {
public:
    uv_signal_t(std::shared_ptr<tb_task_thread_cx_t> cx, std::function<void()> fn)
        : cx_(std::move(cx)), state_(std::make_shared<state_t>(cx_.get(), std::move(fn)))
    {
        std::weak_ptr<state_t> w = state_;
        auto state = state_;
        if (!state->cx->uv().post([state, w] {
                const int rc = state->wake.start(state->cx->uv().loop(), [w] {
                    auto s = w.lock();
                    if (!s) return;
                    s->cx->post([w] {
                        if (auto live = w.lock(); live && live->alive.load()) live->fn();
                    });
                });
                if (rc != 0)
                    lgr_error(lgr_area_talkback, "tb_task_clock: a signal cannot be watched: %s", uv_strerror(rc));
            }))
            lgr_error(lgr_area_talkback, "tb_task_clock: the talkback loop does not run; a signal will not be seen");
    }
    // The handle closes on the loop thread; the state lives until it has.
    ~uv_signal_t() override
    {
        auto state = std::move(state_);
        state->alive.store(false);  // a wake-up already handed to the task thread does nothing
        cx_->uv().post([state] { state->wake.close([state] {}); });
    }
    void raise() noexcept override { state_->wake.signal(); }

private:
    // Outlives the signal until the loop has closed its handle, which the
    // context's destructor waits for; so it holds the context by a plain
    // pointer (a last reference let go on the loop thread would join it).
    struct state_t {
        state_t(tb_task_thread_cx_t* c, std::function<void()> f) : cx(c), fn(std::move(f)) {}
        tb_task_thread_cx_t* cx;
        const std::function<void()> fn;
        std::atomic<bool> alive{true};
        kf_http3::kf_uv_wake_t wake;
    };
    std::shared_ptr<tb_task_thread_cx_t> cx_;
    std::shared_ptr<state_t> state_;
};

class asio_clock_t final : public tb_task_clock_it {
public:
    explicit asio_clock_t(std::shared_ptr<tb_task_thread_cx_t> cx) : cx_(std::move(cx)) {}

    void post(std::function<void()> fn) override { cx_->post(std::move(fn)); }
    bool on_task_thread() const override { return cx_->on_asio_thread(); }
    std::shared_ptr<tb_timer_it> make_timer() override { return std::make_shared<asio_timer_t>(cx_); }
    std::shared_ptr<tb_signal_it> make_signal(std::function<void()> fn) override
    {
        return std::make_shared<uv_signal_t>(cx_, std::move(fn));
    }
    shared::time_pair_t now() const noexcept override { return shared::unix_timespec(); }

private:
    std::shared_ptr<tb_task_thread_cx_t> cx_;
};

}  // namespace

std::shared_ptr<tb_task_clock_it> tb_make_task_clock(std::shared_ptr<tb_task_thread_cx_t> cx)
{
    return std::make_shared<asio_clock_t>(std::move(cx));
}
