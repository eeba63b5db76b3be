// A driver-model manager on fake drivers, a hand-run GUI loop and a
// hand-driven clock, with recording clients and subscribers.
#pragma once

#include "support/alloc_probe.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/asio/asio_devices.h"
#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "support/fake_timer_clock.h"
#include "support/jack_server.h"
#include "support/temp_dir.h"
#include "foundation/ui_event_loop.h"
#include "platform/jack/fake_audio_driver.h"

namespace asio_test {

// The GUI loop of a test: work waits until the test runs it.
class manual_loop_t final : public evl::access_base_it {
public:
    bool is_loop_thread() override { return true; }
    void post(std::function<void()>&& work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
    }
    void post(const std::function<void()>& work) override { post(std::function<void()>(work)); }

    // Runs everything queued, including what the work posts meanwhile.
    int run() {
        int n = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) return n;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
            ++n;
        }
    }
    size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    // Runs the queue until `done` holds, checking every `poll`, for at most
    // 10 s; false when it never held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            run();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(poll);
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

// Records every block: counts, the first input sample, the time records; and
// writes `value` (times the channel number + 1) into every output. With
// `realtime_from` and `realtime_to` set (before the start) it marks the
// thread that calls it as real-time from block `realtime_from` until block
// `realtime_to`, for an allocation probe on a driver's own thread.
class recording_client_t final : public asio::audio_callback_it {
public:
    explicit recording_client_t(float value = 0.0f) : value_(value) {}
    void process_block(const asio::ad_block_t* b) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++blocks;
        if (blocks == realtime_from) test::alloc_probe_t::mark_realtime_thread(true);
        if (blocks == realtime_to) test::alloc_probe_t::mark_realtime_thread(false);
        last_inputs = b->num_inputs;
        last_outputs = b->num_outputs;
        last_frames = b->num_frames;
        inputs_null = b->inputs == nullptr;
        outputs_null = b->outputs == nullptr;
        first_input = b->inputs != nullptr && b->num_frames > 0 ? b->inputs[0][0] : 0.0f;
        input_time = b->input_time;
        output_time = b->output_time;
        device = b->device.get();
        for (uint32_t c = 0; c < b->num_outputs; ++c)
            for (int32_t i = 0; i < b->num_frames; ++i) b->outputs[c][i] = value_ * static_cast<float>(c + 1);
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex);
        return blocks;
    }

    std::mutex mutex;
    int blocks = 0;
    int realtime_from = -1, realtime_to = -1;
    uint32_t last_inputs = 0, last_outputs = 0;
    int32_t last_frames = 0;
    bool inputs_null = false, outputs_null = false;
    float first_input = 0;
    block_time_t input_time, output_time;
    const asio::ad_cx_t* device = nullptr;

private:
    float value_;
};

class recording_sink_t final : public asio::audio_device_change_it {
public:
    void audio_device_changed(const std::shared_ptr<asio::adm_cx_t>&, const std::shared_ptr<asio::ad_cx_t>& d,
                              unsigned what) override {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back({d.get(), what});
    }
    std::vector<unsigned> whats() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<unsigned> out;
        for (auto& n : notices) out.push_back(n.what);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        notices.clear();
    }
    struct notice_t {
        const asio::ad_cx_t* device;
        unsigned what;
    };
    std::mutex mutex;
    std::vector<notice_t> notices;
};

// Captures the log lines written during its life.

class fixture_t : public ::testing::Test {
protected:
    static constexpr int64_t ms = 1'000'000;

    void SetUp() override {
        clock = std::make_shared<evl_test::fake_timer_clock_t>(1'000'000 * ms);
        registry = std::make_shared<fake_driver_registry_t>();
        script = std::make_shared<fake_driver_script_t>();
        registry->add("fake-b", "Beta", script);
        asio::adm_env_t env;
        env.registry = registry;
        env.loop = &loop;
        env.clock = clock;
        env.pause = [this](int ms_) { pauses.push_back(ms_); };
        adm = asio::adm_create(std::move(env));
        adm->subscribers.subscribe(&sink);
    }

    void TearDown() override {
        adm->subscribers.unsubscribe(&sink);
        loop.run();
    }

    std::shared_ptr<asio::ad_cx_t> device(const std::string& id = "fake-b") {
        for (auto& d : asio::list_devices(adm))
            if (d->clsid == id) return d;
        return {};
    }

    // A device probed once, with the first probe's availability notice
    // (unavailable to available) taken from the sink.
    std::shared_ptr<asio::ad_cx_t> probed_device(const std::string& id = "fake-b") {
        auto d = device(id);
        asio::ad_num_input_channels(d);
        loop.run();
        sink.clear();
        return d;
    }

    // Drives one float block at the fake clock's time and returns its outputs.
    std::vector<std::vector<float>> block(float in = 0.25f, fake_driver_script_t* s = nullptr) {
        std::vector<std::vector<float>> out;
        EXPECT_TRUE((s ? s : script.get())->deliver_float_block(in, static_cast<uint64_t>(clock->now_ns()), &out));
        return out;
    }

    // Delivers `count` blocks, each `gap` nanoseconds of the clock after the
    // one before.
    void blocks_after(int count, int64_t gap) {
        for (int i = 0; i < count; ++i) {
            clock->advance(gap);
            block();
        }
    }

    // Delivers a block 1 ms before the health timer's next tick (so the
    // driver counts as alive), moves the clock to the tick, waits until it
    // has run (the timer sleeps again) and runs the GUI loop. False when the
    // timer does not sleep or wake within 10 s.
    bool health_tick() {
        const auto deadline = clock->sleeping_deadline();
        if (!deadline) return false;
        clock->set(*deadline - 1 * ms);
        block();
        if (!fire_at(*deadline)) return false;
        shared::wait_for_detached_jobs();
        loop.run();
        return true;
    }

    // Moves the clock to the deadline of the one timer that sleeps on it and
    // waits until its tick has run (it sleeps again). False when no timer
    // sleeps or its tick does not end within 10 s.
    bool timer_fires() {
        const auto deadline = clock->sleeping_deadline();
        return deadline && fire_at(*deadline);
    }
    // A tick as above, then what it started on threads of their own has
    // ended, and the GUI loop has run.
    bool timer_tick() {
        if (!timer_fires()) return false;
        shared::wait_for_detached_jobs();
        loop.run();
        return true;
    }

    // What a JACK server killed under a started device does: the registry
    // lists it no more, its driver is gone and asks for a reset, which the
    // GUI loop runs (the restart fails). The reset request's answer.
    long driver_goes_away() {
        registry->remove("fake-b");
        script->gone = true;
        const long answer = script->send_message(drv_msg_reset_request, 0);
        loop.run();
        return answer;
    }

    // Moves the clock to `deadline` and waits until the timer that slept
    // until then has run its tick and sleeps again; false after 10 s.
    bool fire_at(int64_t deadline) {
        const int sleeps = clock->sleeps();
        clock->set(deadline);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (clock->sleeps() == sleeps) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Runs the GUI loop until `done` holds, for at most 10 s.
    bool run_gui_until(const std::function<bool()>& done) { return loop.run_until(done); }

    manual_loop_t loop;
    std::shared_ptr<evl_test::fake_timer_clock_t> clock;
    std::shared_ptr<fake_driver_registry_t> registry;
    std::shared_ptr<fake_driver_script_t> script;
    std::vector<int> pauses;
    recording_sink_t sink;
    std::shared_ptr<asio::adm_cx_t> adm;
};

// A driver-model manager over the JACK servers (the one JACK_DEFAULT_SERVER
// names), on `loop`.
inline std::shared_ptr<asio::adm_cx_t> jack_manager(manual_loop_t& loop) {
    asio::adm_env_t e;
    e.registry = jack_driver_registry();
    e.loop = &loop;
    return asio::adm_create(std::move(e));
}

// A JACK server of the test's own ("veltrano-asio" in its name), the default
// server while the fixture lives, and a manager over it on a hand-run loop.
class jack_fixture_t : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.log();
        adm = jack_manager(loop);
    }

    // Runs the loop until `done` holds. The JACK tests take turns
    // (RESOURCE_LOCK jackd), and a server starts well within the 10 s bound.
    bool wait_for(const std::function<bool()>& done) { return loop.run_until(done, std::chrono::milliseconds(5)); }
    // The list once it names the server's device (empty when it never does).
    std::vector<std::shared_ptr<asio::ad_cx_t>> wait_for_list() {
        std::vector<std::shared_ptr<asio::ad_cx_t>> list;
        (void)wait_for([&] {
            list = asio::list_devices(adm);
            return !list.empty();
        });
        return list;
    }

    test::jack_server_t server{"veltrano-asio"};
    test::scoped_env_t server_env{"JACK_DEFAULT_SERVER", server.name()};
    test::captured_log_t log;
    manual_loop_t loop;
    std::shared_ptr<asio::adm_cx_t> adm;
};

}  // namespace asio_test
