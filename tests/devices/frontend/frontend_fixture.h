// The front-end over both back-ends on their fakes: scripted drivers for the
// driver model, scripted endpoints for the shared mode, one GUI loop on a
// private GLib context that the test runs by hand, and a recording sink and
// client of the front-end's own interfaces.
#pragma once

#include <gtest/gtest.h>

#include "foundation/thread_helpers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/frontend/audio_devices.h"
#include "devices/frontend/audio_devices_records.h"
#include "devices/wasapi/wasapi_test_support.h"
#include "support/alloc_probe.h"
#include "support/fake_timer_clock.h"
#include "platform/jack/fake_audio_driver.h"
#include "platform/pipewire/fake_audio_endpoints.h"

namespace frontend_test {

using wasapi_test::gui_loop_t;

// One notice as a sink received it.
struct notice_t {
    bool list = false;  // list changed, else device changed
    std::shared_ptr<ad_cx_t> device;
    unsigned what = 0;
    std::thread::id thread;
};

class recording_sink_t : public audio_device_change_it {
public:
    void audio_device_list_changed(const std::shared_ptr<adm_cx_t>&) override {
        add({true, nullptr, 0, std::this_thread::get_id()});
    }
    void audio_device_changed(const std::shared_ptr<adm_cx_t>&, const std::shared_ptr<ad_cx_t>& device,
                              unsigned what) override {
        add({false, device, what, std::this_thread::get_id()});
    }

    std::vector<notice_t> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return notices_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        notices_.clear();
    }
    // Waits (bounded) until `n` notices have come.
    bool wait_for(size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return notices_.size() >= n; });
    }

private:
    void add(notice_t n) {
        {
            std::lock_guard lock(mutex_);
            notices_.push_back(std::move(n));
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<notice_t> notices_;
};

// Counts blocks, keeps the last block's shape and handle, and writes
// `value` into every output. With `realtime_from` and `realtime_to` set
// (before the start) it marks the thread that calls it as real-time from
// block `realtime_from` until block `realtime_to`, for an allocation probe
// on a driver's own thread.
class counting_client_t : public audio_callback_it {
public:
    explicit counting_client_t(float v = 0.5f) : value(v) {}
    void process_block(const ad_block_t* b) override {
        std::lock_guard lock(mutex);
        ++blocks;
        if (blocks == realtime_from) test::alloc_probe_t::mark_realtime_thread(true);
        if (blocks == realtime_to) test::alloc_probe_t::mark_realtime_thread(false);
        device = b->device;
        num_inputs = b->num_inputs;
        num_outputs = b->num_outputs;
        num_frames = b->num_frames;
        inputs_null = b->inputs == nullptr;
        outputs_null = b->outputs == nullptr;
        first_input = b->inputs != nullptr && b->num_frames > 0 ? b->inputs[0][0] : 0.0f;
        input_time = b->input_time;
        output_time = b->output_time;
        for (uint32_t c = 0; c < b->num_outputs; ++c)
            for (int32_t f = 0; f < b->num_frames; ++f) b->outputs[c][f] = value;
    }
    int count() {
        std::lock_guard lock(mutex);
        return blocks;
    }

    const float value;
    std::mutex mutex;
    int blocks = 0;
    int realtime_from = -1, realtime_to = -1;
    std::shared_ptr<ad_cx_t> device;
    uint32_t num_inputs = 0, num_outputs = 0;
    int32_t num_frames = 0;
    bool inputs_null = true, outputs_null = true;
    float first_input = 0;
    block_time_t input_time, output_time;
};

inline fake_endpoint_spec_t endpoint(const std::string& id, ae_flow_e flow) {
    fake_endpoint_spec_t s;
    s.id = id;
    s.name = "Name of " + id;
    s.flow = flow;
    return s;
}

// What every front-end test holds: the log, the GUI loop, the two back-end
// managers, the front-end over them and a sink subscribed to it. At the end
// the sink is unsubscribed, the managers are let go (front-end first) and
// the GUI loop's leftover work runs, before any other member goes.
class frontend_managers_t : public ::testing::Test {
protected:
    // Makes the front-end over the two managers and subscribes the sink.
    void make_front_end() {
        adm = adm_create(asio_adm, wasapi_adm);
        ASSERT_TRUE(adm);
        adm_subscribe(adm, &sink);
    }

    void TearDown() override {
        if (adm) adm_unsubscribe(adm, &sink);
        adm.reset();
        wasapi_adm.reset();
        asio_adm.reset();
        gui.run_ready();
        // A stream released on a thread of its own still calls into the
        // fakes and the log, which go next.
        shared::wait_for_detached_jobs();
    }

    test::captured_log_t log;
    gui_loop_t gui;
    std::shared_ptr<asio::adm_cx_t> asio_adm;
    std::shared_ptr<wasapi::adm_cx_t> wasapi_adm;
    std::shared_ptr<adm_cx_t> adm;
    recording_sink_t sink;
};

// Two drivers ("Beta" registered first, "Alpha" second), two render
// endpoints and one capture endpoint, present before the managers start;
// "out-b" is the default render endpoint, and there is no default capture
// endpoint.
class frontend_fixture_t : public frontend_managers_t {
protected:
    static constexpr int64_t ms = 1'000'000;

    void SetUp() override {
        beta = std::make_shared<fake_driver_script_t>();
        alpha = std::make_shared<fake_driver_script_t>();
        alpha->num_inputs = 4;
        registry->add("drv-b", "Beta", beta);
        registry->add("drv-a", "Alpha", alpha);
        asio::adm_env_t env;
        env.registry = registry;
        env.loop = gui.access();
        env.clock = clock;
        env.pause = [](int) {};
        asio_adm = asio::adm_create(std::move(env));

        endpoints->add_endpoint(endpoint("out-a", ae_flow_e::render), false);
        endpoints->add_endpoint(endpoint("out-b", ae_flow_e::render), false);
        endpoints->add_endpoint(endpoint("in-a", ae_flow_e::capture), false);
        endpoints->set_default(ae_flow_e::render, ae_role_e::multimedia, "out-b");
        wasapi::adm_options_t quiet;
        quiet.watch_interval = std::chrono::hours(1);  // period checks only when a test asks
        wasapi_adm = wasapi::adm_create(endpoints, gui.access(), quiet);

        make_front_end();
    }

    // The listed handle whose instance uid is `uid`.
    std::shared_ptr<ad_cx_t> listed(const std::string& uid, bool input) {
        for (auto& d : adm_devices(adm, input))
            if (ad_instance_uid(d) == uid) return d;
        return {};
    }

    bool holds_handle(const ad_cx_t* h) {
        std::shared_lock lock(adm->handles_lock);
        for (auto& e : adm->handles)
            if (e.get() == h) return true;
        return false;
    }

    std::shared_ptr<evl_test::fake_timer_clock_t> clock = std::make_shared<evl_test::fake_timer_clock_t>(1'000'000 * ms);
    std::shared_ptr<fake_driver_registry_t> registry = std::make_shared<fake_driver_registry_t>();
    std::shared_ptr<fake_driver_script_t> alpha, beta;
    std::shared_ptr<fake_audio_endpoints_t> endpoints = std::make_shared<fake_audio_endpoints_t>();
};

}  // namespace frontend_test
