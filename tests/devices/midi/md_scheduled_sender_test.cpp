/*
 * Checks md_scheduled_sender_t, which hands each scheduled byte vector to a send function at its
 * due time on a worker thread. recorder_t stands in for the send function and collects what went
 * out under a mutex, because the worker appends while the test thread reads. The tests cover late
 * messages, ordering by time and then by scheduling order, and destruction dropping what is still
 * pending without waiting. All times are seconds from shared::unix_time_seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "devices/midi/md_scheduled_sender.h"
#include "foundation/time_utils.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Collects every send from the sender's worker thread.
class recorder_t {
public:
    // The lambda captures `this`, so the recorder must outlive the sender. Each test declares the
    // recorder first, so it is destroyed last.
    md_scheduled_sender_t::send_function_t function() {
        return [this](const bytes_t& bytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(bytes);
        };
    }
    // Returns a copy, so the caller reads it without holding the lock while the worker keeps
    // appending.
    std::vector<bytes_t> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // Waits (up to 10 s) until `n` messages went out.
    bool wait_for(size_t n) {
        // Polls every millisecond. After 10 s it gives up, so a stuck worker fails the test
        // instead of hanging it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (sent().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<bytes_t> sent_;
};

TEST(md_scheduled_sender, late_messages_go_at_once_unless_three_seconds_late) {
    recorder_t rec;
    md_scheduled_sender_t sender(rec.function());
    const double now = shared::unix_time_seconds();
    // The worker takes the earliest first, so by the time the last one is
    // out, the others have been decided.
    sender.schedule({0x90, 1, 1}, now - 10.0);
    // The messages 10 s and 3.5 s late are never sent. The ones 2 s and 1 s late go at once, so
    // exactly three messages arrive.
    sender.schedule({0x90, 2, 1}, now - 3.5);
    sender.schedule({0x90, 3, 1}, now - 2.0);
    sender.schedule({0x90, 4, 1}, now - 1.0);
    // This one is due 50 µs ahead, so it is sent last, after the late ones.
    sender.schedule({0x90, 5, 1}, now + 0.00005);
    ASSERT_TRUE(rec.wait_for(3));
    EXPECT_EQ(rec.sent(), (std::vector<bytes_t>{{0x90, 3, 1}, {0x90, 4, 1}, {0x90, 5, 1}}));
}

TEST(md_scheduled_sender, messages_go_in_time_order_and_equal_times_in_scheduling_order) {
    recorder_t rec;
    md_scheduled_sender_t sender(rec.function());
    const double now = shared::unix_time_seconds();
    // The message at +0.3 is due last, although it is scheduled first.
    sender.schedule({0xB0, 1, 0}, now + 0.3);
    // Five messages share +0.2 and must come out in the order they were scheduled, 0 to 4.
    for (uint8_t i = 0; i < 5; ++i) sender.schedule({0x90, i, 1}, now + 0.2);
    // Scheduled last but due first.
    sender.schedule({0xF8}, now + 0.1);
    ASSERT_TRUE(rec.wait_for(7));
    EXPECT_EQ(rec.sent(), (std::vector<bytes_t>{{0xF8}, {0x90, 0, 1}, {0x90, 1, 1}, {0x90, 2, 1}, {0x90, 3, 1},
                                                {0x90, 4, 1}, {0xB0, 1, 0}}));
    // The last message was not sent before its time.
    EXPECT_GE(shared::unix_time_seconds(), now + 0.3);
}

TEST(md_scheduled_sender, destruction_drops_what_is_still_scheduled) {
    recorder_t rec;
    const auto start = std::chrono::steady_clock::now();
    {
        md_scheduled_sender_t sender(rec.function());
        // The message due in 100 s must not hold up the destructor.
        sender.schedule({0x90, 1, 1}, shared::unix_time_seconds() + 100.0);
        sender.schedule({}, shared::unix_time_seconds() - 1.0);  // empty: nothing to send
    }
    // Destruction returned long before the 100 s deadline, so the worker does not wait out pending
    // deadlines; the 5 s bound leaves slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(rec.sent().empty());
}

}  // namespace
