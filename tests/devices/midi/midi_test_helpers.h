// Helpers of the MIDI suite: a captured log, a GUI thread stand-in that the
// test drains by hand, and recording listeners and subscribers.
#pragma once

#include "support/captured_log.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/midi/midi_device_manager.h"
#include "foundation/logger.h"

namespace midi_test {

// Sends every log line to a temporary file for the life of the object.

// The GUI thread as the manager sees it: posted work waits until the test
// runs it, and the rescan timer ticks when the test says so.
class fake_gui_t {
public:
    mdm_gui_hooks_t hooks() {
        mdm_gui_hooks_t h;
        h.post = [this](std::function<void()> work) {
            std::lock_guard<std::mutex> lock(mutex_);
            posted_.push_back(std::move(work));
        };
        h.start_timer = [this](double interval_ms, std::function<void()> tick) -> std::shared_ptr<void> {
            std::lock_guard<std::mutex> lock(mutex_);
            interval_ms_ = interval_ms;
            tick_ = std::move(tick);
            auto token = std::make_shared<int>(0);
            timer_token_ = token;
            return token;
        };
        return h;
    }

    // Runs posted work, including work posted meanwhile; returns how many.
    size_t run_posted() {
        size_t n = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (posted_.empty()) return n;
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
            ++n;
        }
    }

    size_t posted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_.size();
    }

    // One tick of the rescan timer, while it runs.
    bool tick() {
        std::function<void()> t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (timer_token_.expired()) return false;
            t = tick_;
        }
        if (t) t();
        return static_cast<bool>(t);
    }

    double interval_ms() {
        std::lock_guard<std::mutex> lock(mutex_);
        return interval_ms_;
    }
    bool timer_running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !timer_token_.expired();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::function<void()> tick_;
    std::weak_ptr<void> timer_token_;
    double interval_ms_ = 0.0;
};

class recording_listener_t : public midi_callback_it {
public:
    void on_midi_message(const md_message_t* message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::vector<uint8_t>(message->bytes, message->bytes + message->length));
        times_.push_back(message->time);
    }
    std::vector<std::vector<uint8_t>> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<uint64_t> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> received_;
    std::vector<uint64_t> times_;
};

class counting_subscriber_t : public midi_endpoint_list_change_it {
public:
    void midi_endpoint_list_changed() override {
        ++count;
        if (on_change) on_change();
    }
    std::atomic<int> count{0};
    std::function<void()> on_change;
};

}  // namespace midi_test
