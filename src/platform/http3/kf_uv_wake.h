// A wake-up of a libuv loop from other threads that never makes the loop wait
// for the thread that woke it.
//
// uv_async_send leaves the sender "busy" around its write, and the woken loop
// spins until the sender is done. A loop thread at real-time priority, woken
// on the sender's core, preempts the sender inside that window and spins
// until the kernel's real-time throttling lets the sender run again: most of
// a second. Here the sender's part is over once its one write returned: an
// atomic flag says a wake-up is pending, so a batch of signals costs one
// eventfd write, and the loop clears the flag before it runs the callback
// (what was queued after that wakes it again).
//
//     kf_uv_wake_t wake;
//     wake.start(loop, [] { ...drain the queue... });   // loop thread, or before the loop runs
//     wake.signal();                                     // any thread, after queueing
//     wake.close([] { ...the handle is closed... });     // loop thread
//
// Threads: `signal` from any thread, real-time ones included: it allocates
// nothing and takes no lock. `start` and `close` on the loop's thread (or
// before the loop runs). The object outlives the close callback.
// Failures: `ok()` is false when no eventfd could be made (logged); `start`
// returns libuv's error code and `signal` then does nothing.
#pragma once

#include <atomic>
#include <functional>

#include <uv.h>

namespace kf_http3 {

class kf_uv_wake_t {
public:
    kf_uv_wake_t();
    // Closes the eventfd; the handle must be closed by then (or never started).
    ~kf_uv_wake_t();
    kf_uv_wake_t(const kf_uv_wake_t&) = delete;
    kf_uv_wake_t& operator=(const kf_uv_wake_t&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Watches the eventfd on `loop`; `on_wake` runs on the loop thread once
    // per batch of signals. 0 or a libuv error code (UV_EBADF without an
    // eventfd).
    int start(uv_loop_t* loop, std::function<void()> on_wake);
    bool started() const { return started_; }
    // Asks the loop to run the callback soon.
    void signal() noexcept;
    // Stops watching; `closed` runs once libuv is done with the handle. Not
    // started: nothing happens and `closed` is never called.
    void close(std::function<void()> closed);

private:
    void on_readable();

    int fd_ = -1;
    bool started_ = false;
    uv_poll_t poll_{};
    std::atomic<bool> pending_{false};
    std::function<void()> on_wake_;
    std::function<void()> on_closed_;
};

}  // namespace kf_http3
