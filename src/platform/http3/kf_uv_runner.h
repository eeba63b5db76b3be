// A libuv loop with its own thread and a way in from other threads.
//
// libuv handles may be made and touched only on the loop's thread; so work
// from other threads goes through a locked queue that the loop drains when
// woken by a `kf_uv_wake_t` (not uv_async_send, whose woken loop, at
// real-time priority on the poster's core, would spin until the poster ran
// again: the GUI thread's connect or query froze the window for up to a
// second).
//
//     kf_http3::kf_uv_runner_t runner("kf_tb_task_uv", true);   // thread started
//     runner.post([] { ...on the loop thread... });
//     runner.stop();   // closes its own handle, runs until every handle closed, joins
//
// Threads: `post`, `on_loop_thread` and `stop` from any thread except that
// `stop` is never called on the loop thread. Work posted after `stop` began is
// dropped (post returns false). Failures: a loop or thread that cannot be
// started leaves `running()` false and logs why.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct uv_loop_s;

namespace kf_http3 {

class kf_uv_wake_t;

class kf_uv_runner_t {
public:
    // Starts the thread, named `name`; `realtime` asks for SCHED_FIFO (a
    // refusal is accepted).
    kf_uv_runner_t(const std::string& name, bool realtime);
    // `stop`.
    ~kf_uv_runner_t();
    kf_uv_runner_t(const kf_uv_runner_t&) = delete;
    kf_uv_runner_t& operator=(const kf_uv_runner_t&) = delete;

    bool running() const { return started_; }
    uv_loop_s* loop() { return loop_; }
    bool on_loop_thread() const;

    // Runs `fn` on the loop thread soon, in order of posting.
    bool post(std::function<void()> fn);

    // Stops taking work, runs what was posted, closes its own handle and
    // lets the loop run until no handle is left; then joins the thread and
    // closes the loop. A loop that still has handles (a client not destroyed)
    // ends all the same and is left open: `close_result` is UV_EBUSY then,
    // for the owner to log.
    void stop();
    // The result of uv_loop_close in `stop` (0 once closed cleanly).
    int close_result() const { return close_result_; }

private:
    void drain();

    uv_loop_s* loop_ = nullptr;
    std::unique_ptr<kf_uv_wake_t> wake_;
    std::thread thread_;
    std::thread::id thread_id_;
    std::mutex mutex_;
    std::vector<std::function<void()>> queue_;
    bool accepting_ = true;
    bool stopping_ = false;  // loop thread: closes the wake-up's handle after the queue
    bool started_ = false;
    std::atomic<bool> stopped_{false};
    int close_result_ = 0;
};

}  // namespace kf_http3
