// Helpers of the shared-mode back-end's tests: a GUI loop on a private GLib
// context, a log capture, a recording change sink and a recording client.
#pragma once

#include "support/captured_log.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/wasapi/wasapi_records.h"
#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"

namespace wasapi_test {

// A GUI loop of the test's own: a fresh main context made the thread's
// default, and the event loop attached to it.
class gui_loop_t {
public:
    gui_loop_t() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        loop_ = std::make_unique<evl::ui_event_loop_t>();
    }
    ~gui_loop_t() {
        loop_.reset();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    gui_loop_t(const gui_loop_t&) = delete;
    gui_loop_t& operator=(const gui_loop_t&) = delete;

    evl::access_base_it* access() const { return loop_->get_access(); }

    // Dispatches what is ready without blocking.
    void run_ready() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }

    // Iterates until `done` holds or `limit` has passed; the loop wakes at
    // least every 10 ms to look at `done`, which other threads may change.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

private:
    GMainContext* context_;
    std::unique_ptr<evl::ui_event_loop_t> loop_;
};

// Sends the log to a temporary file for the life of the object.

struct change_t {
    bool list = false;  // list changed, else device changed
    std::shared_ptr<wasapi::ad_cx_t> device;
    unsigned what = 0;
    std::thread::id thread;
};

// Records every notice with the thread it came on.
class recording_sink_t : public wasapi::audio_device_change_it {
public:
    void audio_device_list_changed(const std::shared_ptr<wasapi::adm_cx_t>&) override {
        add({true, nullptr, 0, std::this_thread::get_id()});
    }
    void audio_device_changed(const std::shared_ptr<wasapi::adm_cx_t>&, const std::shared_ptr<wasapi::ad_cx_t>& d,
                              unsigned what) override {
        add({false, d, what, std::this_thread::get_id()});
    }

    std::vector<change_t> changes() {
        std::lock_guard l(m_);
        return changes_;
    }
    void clear() {
        std::lock_guard l(m_);
        changes_.clear();
    }
    int list_changes() {
        std::lock_guard l(m_);
        int n = 0;
        for (auto& c : changes_) n += c.list ? 1 : 0;
        return n;
    }
    std::vector<unsigned> whats() {
        std::lock_guard l(m_);
        std::vector<unsigned> w;
        for (auto& c : changes_)
            if (!c.list) w.push_back(c.what);
        return w;
    }
    // Waits (bounded) until `n` device notices have come.
    bool wait_for_device_changes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [&] {
            size_t k = 0;
            for (auto& c : changes_) k += c.list ? 0 : 1;
            return k >= n;
        });
    }

private:
    void add(change_t c) {
        {
            std::lock_guard l(m_);
            changes_.push_back(std::move(c));
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<change_t> changes_;
};

struct block_copy_t {
    bool has_inputs = false;
    bool has_outputs = false;
    uint32_t num_inputs = 0;
    uint32_t num_outputs = 0;
    int32_t num_frames = 0;
    std::vector<std::vector<float>> inputs;
    block_time_t input_time;
    block_time_t output_time;
    std::shared_ptr<wasapi::ad_cx_t> device;
};

// Copies every block; fills outputs with `value_of(channel, frame)`.
class recording_client_t : public wasapi::audio_callback_it {
public:
    std::function<float(uint32_t, int32_t)> value_of = [](uint32_t c, int32_t f) { return float(c) + f / 1000.0f; };

    void process_block(const wasapi::ad_block_t* b) override {
        block_copy_t copy;
        copy.has_inputs = b->inputs != nullptr;
        copy.has_outputs = b->outputs != nullptr;
        copy.num_inputs = b->num_inputs;
        copy.num_outputs = b->num_outputs;
        copy.num_frames = b->num_frames;
        copy.device = b->device;
        if (b->inputs) {
            copy.input_time = b->input_time;
            for (uint32_t c = 0; c < b->num_inputs; ++c)
                copy.inputs.emplace_back(b->inputs[c], b->inputs[c] + b->num_frames);
        }
        if (b->outputs) {
            copy.output_time = b->output_time;
            for (uint32_t c = 0; c < b->num_outputs; ++c)
                for (int32_t f = 0; f < b->num_frames; ++f) b->outputs[c][f] = value_of(c, f);
        }
        std::lock_guard l(m_);
        blocks_.push_back(std::move(copy));
    }

    std::vector<block_copy_t> blocks() {
        std::lock_guard l(m_);
        return blocks_;
    }
    size_t count() {
        std::lock_guard l(m_);
        return blocks_.size();
    }

private:
    std::mutex m_;
    std::vector<block_copy_t> blocks_;
};

}  // namespace wasapi_test
