// Stand-ins for what a talkback endpoint talks to: a task thread whose time
// and queue the test steps by hand, a scripted transport, and a coordinator
// whose answers the test gives.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "talkback/tb_transport.h"

namespace tb_test {

// The "task thread" is whichever thread calls `run` or `advance_us`; time
// stands still until `advance_us`.
class fake_task_clock_t final : public tb_task_clock_it, public std::enable_shared_from_this<fake_task_clock_t> {
public:
    // A timer fires only from `advance_us`, never on its own. Starting it again while armed
    // replaces both the deadline and the callback, so only the latest start can fire.
    struct timer_t final : tb_timer_it {
        fake_task_clock_t* clock;
        int64_t deadline_us = 0;
        std::function<void()> fn;
        bool armed = false;
        explicit timer_t(fake_task_clock_t* c) : clock(c) {}
        void start(std::chrono::microseconds delay, std::function<void()> f) override
        {
            // The deadline is absolute on the fake clock. For example, at now_us_
            // 1'700'000'000'000'000 a 4 s delay fires once an advance reaches
            // 1'700'000'004'000'000.
            deadline_us = clock->now_us_ + delay.count();
            fn = std::move(f);
            armed = true;
        }
        void cancel() override
        {
            // Dropping the callback also releases whatever it captured.
            armed = false;
            fn = nullptr;
        }
    };
    // Raising only sets a flag, so it can be done from any thread. Several raises before the next
    // `run` collapse into one call of `fn`.
    struct signal_t final : tb_signal_it {
        std::atomic<bool> raised{false};
        std::function<void()> fn;
        void raise() noexcept override { raised.store(true); }
    };

    void post(std::function<void()> fn) override
    {
        std::lock_guard l(mutex_);
        queue_.push_back(std::move(fn));
    }
    // True only while `run` or a timer callback is executing on the calling thread.
    bool on_task_thread() const override { return running_; }
    std::shared_ptr<tb_timer_it> make_timer() override
    {
        auto t = std::make_shared<timer_t>(this);
        // The clock keeps only a weak reference, so a timer its owner has dropped is skipped and
        // never fires.
        timers_.push_back(t);
        return t;
    }
    std::shared_ptr<tb_signal_it> make_signal(std::function<void()> fn) override
    {
        auto s = std::make_shared<signal_t>();
        s->fn = std::move(fn);
        signals_.push_back(s);
        return s;
    }
    shared::time_pair_t now() const noexcept override
    {
        // Microseconds are split into seconds and nanoseconds: 1'700'000'000'500'000 µs gives
        // {1'700'000'000, 500'000'000}.
        int64_t us = now_us_;
        return {us / 1'000'000, (us % 1'000'000) * 1000};
    }

    // Runs what was posted (and raised signals) until nothing is left.
    void run()
    {
        running_ = true;
        for (;;) {
            std::function<void()> fn;
            {
                // The lock is held only while taking the front, so a callback may post more work.
                // Posted work always runs before any raised signal is looked at.
                std::lock_guard l(mutex_);
                if (!queue_.empty()) {
                    fn = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            if (!fn) {
                for (auto& w : signals_)
                    if (auto s = w.lock(); s && s->raised.exchange(false)) fn = s->fn;
            }
            if (!fn) break;
            fn();
        }
        running_ = false;
    }

    // Moves time on, firing due timers in deadline order.
    void advance_us(int64_t d)
    {
        int64_t target = now_us_ + d;
        for (;;) {
            run();
            std::shared_ptr<timer_t> next;
            for (auto& w : timers_) {
                auto t = w.lock();
                // This picks the earliest armed timer due by the target. On equal deadlines, the
                // one made first wins, because the comparison is strict.
                if (t && t->armed && t->deadline_us <= target && (!next || t->deadline_us < next->deadline_us))
                    next = t;
            }
            if (!next) break;
            // Time never moves backwards here, even if `now_us_` was set past an armed timer's
            // deadline.
            now_us_ = std::max(now_us_, next->deadline_us);
            // The timer is disarmed and its callback moved out before the call, so the callback
            // may restart the same timer. If its new deadline is still within the target, it fires
            // in this same advance.
            next->armed = false;
            auto fn = std::move(next->fn);
            running_ = true;
            if (fn) fn();
            running_ = false;
        }
        // After the due timers, time lands exactly on the target, and whatever they posted runs.
        now_us_ = target;
        run();
    }
    void advance_ms(int64_t ms) { advance_us(ms * 1000); }

    // Timers with a wait pending.
    int armed_timers()
    {
        int n = 0;
        for (auto& w : timers_)
            if (auto t = w.lock(); t && t->armed) ++n;
        return n;
    }

    // This is public so a test can set the starting time directly.
    int64_t now_us_ = 1'700'000'000'000'000;

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::weak_ptr<timer_t>> timers_;
    std::vector<std::weak_ptr<signal_t>> signals_;
    bool running_ = false;
};

class fake_transport_t final : public tb_transport_it {
public:
    void start(const std::string& h, const std::string& r, int port,
               std::weak_ptr<tb_websocket_client_sink_it> s) override
    {
        host = h;
        resource = r;
        h3_port = port;
        sink = std::move(s);
        started = true;
    }
    void reset_sink() override
    {
        sink.reset();
        // Dropping the sink cuts the transport off from the endpoint. The count lets a test check
        // how often that happened.
        ++resets;
    }
    bool is_connected() const override { return connected; }
    void send_text(const std::string& t) override { texts.push_back(t); }
    void send_datagram(const uint8_t* data, size_t size) override
    {
        // The count grows even when recording is off, so long runs can count datagrams without
        // keeping their bytes.
        ++datagram_count;
        if (record_datagrams) datagrams.emplace_back(data, data + size);
    }
    size_t num_of_unsent_bytes() const override
    {
        if (unsent_script.empty()) return 0;
        size_t v = unsent_script.front();
        unsent_script.pop_front();
        return v;
    }
    // The address depends only on `start` having been called, not on `connected`.
    std::string address() const override { return started ? "wss://" + host + resource : std::string(); }

    std::shared_ptr<tb_websocket_client_sink_it> the_sink() { return sink.lock(); }

    std::string host, resource;
    int h3_port = 0;
    std::weak_ptr<tb_websocket_client_sink_it> sink;
    bool started = false;
    bool connected = false;
    int resets = 0;
    std::vector<std::string> texts;
    bool record_datagrams = true;
    size_t datagram_count = 0;
    std::vector<std::vector<uint8_t>> datagrams;
    // Values `num_of_unsent_bytes` answers, one per call; 0 once used up.
    mutable std::deque<size_t> unsent_script;
};

// A discovery the endpoint asked for. It waits until the test calls `done`, normally through
// `answer`.
struct discovery_call_t {
    std::string coord_url, sess_id;
    std::function<void(const con_recv_t&)> done;
};

// Everything an endpoint under test is built with, and what it did.
struct fake_world_t {
    std::shared_ptr<fake_task_clock_t> clock = std::make_shared<fake_task_clock_t>();
    std::vector<std::shared_ptr<fake_transport_t>> transports;
    std::vector<discovery_call_t> discoveries;

    tb_encoder_env_t env()
    {
        tb_encoder_env_t e;
        e.clock = clock;
        // The lambdas capture `this`, so the world must outlive the environment it hands out. Each
        // transport is appended, which makes `last()` the newest one.
        e.make_transport = [this] {
            auto t = std::make_shared<fake_transport_t>();
            transports.push_back(t);
            return t;
        };
        e.discover = [this](const std::string& url, const std::string& sess, std::function<void(const con_recv_t&)> done) {
            discoveries.push_back({url, sess, std::move(done)});
        };
        return e;
    }

    // Answers the newest discovery and runs the task thread.
    void answer(const con_recv_t& r)
    {
        // This requires at least one recorded discovery. The task thread then runs so that the
        // work `done` posted takes effect.
        discoveries.back().done(r);
        clock->run();
    }
    static con_recv_t good_server(const std::string& proto = "wss", const std::string& host = "tb.example:8443")
    {
        con_recv_t r;
        r.proto = proto;
        r.host = host;
        // A completed answer with an HTTP/3 port set, which the endpoint passes to its transport's
        // `start`.
        r.tb_h3_port = 7240;
        r.completed = true;
        return r;
    }
    fake_transport_t& last() { return *transports.back(); }
};

}  // namespace tb_test
