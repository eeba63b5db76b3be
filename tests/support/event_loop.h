// Helpers of the event-loop suite: a private GLib main context for a test,
// a log capture, and bounded waits.
#pragma once

#include "support/captured_log.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/logger.h"

namespace evl_test {

// Iterates `context`, blocking, until `done` holds or `limit` has passed;
// returns `done()`. With `recheck` above zero a short timer also wakes the
// loop that often, for conditions that change on other threads without
// waking it.
inline bool run_context_until(GMainContext* context, const std::function<bool()>& done,
                              std::chrono::milliseconds limit,
                              std::chrono::milliseconds recheck = std::chrono::milliseconds(0)) {
    bool expired = false;
    GSource* guard = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        guard,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(guard, context);
    GSource* tick = nullptr;
    if (recheck.count() > 0) {
        tick = g_timeout_source_new(static_cast<guint>(recheck.count()));
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context);
    }
    while (!done() && !expired) g_main_context_iteration(context, TRUE);
    if (tick != nullptr) {
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    g_source_destroy(guard);
    g_source_unref(guard);
    return done();
}

// Makes a fresh main context the calling thread's default for the life of
// the object, so that loops and timers made meanwhile attach to it.
class private_context_t {
public:
    private_context_t() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~private_context_t() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    private_context_t(const private_context_t&) = delete;
    private_context_t& operator=(const private_context_t&) = delete;

    GMainContext* get() const { return context_; }

    // Dispatches what is ready without blocking; returns the number of
    // iterations that dispatched something (each is one wake-up).
    int run_ready() {
        int n = 0;
        while (g_main_context_iteration(context_, FALSE)) ++n;
        return n;
    }

    bool pending() { return g_main_context_pending(context_); }

    // Iterates, blocking, until `done` holds or `limit` has passed.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return run_context_until(context_, done, limit);
    }

private:
    GMainContext* context_;
};

// Sends the log to a temporary file for the life of the object.

// A flag that one thread sets and another waits for, with a time limit.
class signal_t {
public:
    // Notifies under the lock: a waiter that returns may destroy the signal
    // at once, so the setter must be done with it by then.
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return set_; });
    }
    bool is_set() {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace evl_test

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace evl_test {

// Polls (up to 10 s) until thread `tid` of this process sleeps in the kernel
// (a lock or condition wait) or `done` is set. Used to let a test act only
// once another thread is blocked inside the call under test.
inline bool blocked_or_done(pid_t tid, const std::atomic<bool>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < limit) {
        if (done) return true;
        std::ifstream in(path);
        std::string stat;
        std::getline(in, stat);
        const auto paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

// Runs a call that is expected to block on a thread of its own, so that the
// test can act once the call waits: wait_blocked() returns true once that
// thread sleeps in the kernel or the call has returned.
class blocking_call_t {
public:
    explicit blocking_call_t(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              tid_ = gettid();
              call();
              returned_ = true;
          }) {}
    ~blocking_call_t() { join(); }
    blocking_call_t(const blocking_call_t&) = delete;
    blocking_call_t& operator=(const blocking_call_t&) = delete;

    bool wait_blocked() {
        while (tid_ == 0) std::this_thread::yield();
        return blocked_or_done(tid_, returned_);
    }
    bool returned() const { return returned_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

}  // namespace evl_test
