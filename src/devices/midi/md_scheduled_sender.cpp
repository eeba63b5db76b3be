/*
 * Runs a worker thread that sends queued MIDI byte messages when their wall-clock due time
 * arrives. `schedule` puts a message into a multimap ordered by due time and wakes the worker. The
 * worker takes the earliest entry and sends it outside the lock once it is due; otherwise it
 * sleeps until the entry is due or the map changes. The public class only forwards to the hidden
 * implementation, whose destructor stops and joins the worker.
 */
#include "devices/midi/md_scheduled_sender.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/thread_helpers.h"
#include "foundation/time_utils.h"

namespace {

// Due when less than this ahead.
constexpr double due_margin = 0.0001;
// Later than this, a message has lost its meaning and is dropped.
constexpr double max_lateness = 3.0;

}  // namespace

class md_scheduled_sender_impl_t {
public:
    explicit md_scheduled_sender_impl_t(md_scheduled_sender_t::send_function_t send) : send_(std::move(send)) {
        // worker_ is the last member, so every member the thread uses is constructed before it
        // starts.
        worker_ = std::thread([this] { run(); });
    }

    ~md_scheduled_sender_impl_t() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex, so the worker cannot check stop_ and then miss the notify
            // before it waits.
            stop_ = true;
        }
        cv_.notify_all();
        // Joined in the destructor body, before the members the thread uses are destroyed.
        worker_.join();
    }

    void schedule(std::vector<uint8_t> bytes, double due_time) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A multimap inserts after the equal keys it holds, which keeps
            // the order of messages with one due time.
            schedule_.emplace(due_time, std::move(bytes));
        }
        cv_.notify_all();
    }

private:
    void run() {
        shared::set_thread_name("md_scheduled_sender");
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (schedule_.empty()) {
                cv_.wait(lock, [this] { return stop_ || !schedule_.empty(); });
                continue;
            }
            auto first = schedule_.begin();
            const double diff = first->first - shared::unix_time_seconds();
            // Anything due within 0.1 ms counts as due: a due time of 100.0 with the clock at
            // 99.99995 gives diff 0.00005, and the message is sent now.
            if (diff < due_margin) {
                std::vector<uint8_t> bytes = std::move(first->second);
                schedule_.erase(first);
                // The lock is released for the send, so schedule calls are not blocked by a slow
                // output.
                lock.unlock();
                // A message 3 s or more late (diff -3.5, say) is dropped, as is an empty one.
                if (diff > -max_lateness && !bytes.empty()) send_(bytes);
                lock.lock();
                continue;
            }
            // Woken early by a new entry, which may be due sooner: look again.
            const size_t count = schedule_.size();
            // Waits at most until the first entry is due, then loops to recompute diff.
            cv_.wait_for(lock, std::chrono::duration<double>(diff),
                         [this, count] { return stop_ || schedule_.size() != count; });
        }
    }

    md_scheduled_sender_t::send_function_t send_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<double, std::vector<uint8_t>> schedule_;
    bool stop_ = false;
    std::thread worker_;
};

md_scheduled_sender_t::md_scheduled_sender_t(juce::MidiOutput& output)
    : md_scheduled_sender_t([&output](const std::vector<uint8_t>& bytes) {
          output.sendMessageNow(juce::MidiMessage(bytes.data(), static_cast<int>(bytes.size())));
      }) {}

md_scheduled_sender_t::md_scheduled_sender_t(send_function_t send)
    : impl_(std::make_unique<md_scheduled_sender_impl_t>(std::move(send))) {}

// Defined here, where the implementation type is complete, as unique_ptr needs that to destroy it.
md_scheduled_sender_t::~md_scheduled_sender_t() = default;

void md_scheduled_sender_t::schedule(std::vector<uint8_t> bytes, double due_time) {
    impl_->schedule(std::move(bytes), due_time);
}
