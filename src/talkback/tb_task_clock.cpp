#include "talkback/tb_task_clock.h"

#include <atomic>

namespace {

constexpr auto signal_poll = std::chrono::milliseconds(20);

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

class asio_signal_t final : public tb_signal_it, public std::enable_shared_from_this<asio_signal_t> {
public:
    asio_signal_t(std::shared_ptr<tb_task_thread_cx_t> cx, std::function<void()> fn)
        : cx_(std::move(cx)), fn_(std::move(fn))
    {
    }
    void raise() noexcept override { raised_.store(true); }

    // Looks at the flag every `signal_poll` while the signal lives.
    static void poll(const std::weak_ptr<asio_signal_t>& w)
    {
        auto self = w.lock();
        if (!self) return;
        if (self->raised_.exchange(false)) self->fn_();
        self->cx_->start_timer(signal_poll, [w] { poll(w); });
    }

private:
    std::shared_ptr<tb_task_thread_cx_t> cx_;
    std::function<void()> fn_;
    std::atomic<bool> raised_{false};
};

class asio_clock_t final : public tb_task_clock_it {
public:
    explicit asio_clock_t(std::shared_ptr<tb_task_thread_cx_t> cx) : cx_(std::move(cx)) {}

    void post(std::function<void()> fn) override { cx_->post(std::move(fn)); }
    bool on_task_thread() const override { return cx_->on_asio_thread(); }
    std::shared_ptr<tb_timer_it> make_timer() override { return std::make_shared<asio_timer_t>(cx_); }
    std::shared_ptr<tb_signal_it> make_signal(std::function<void()> fn) override
    {
        auto s = std::make_shared<asio_signal_t>(cx_, std::move(fn));
        std::weak_ptr<asio_signal_t> w = s;
        cx_->post([w] { asio_signal_t::poll(w); });
        return s;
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
