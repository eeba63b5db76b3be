/*
 * Runs a libuv loop on its own thread and lets other threads hand it work. The constructor sets up
 * the loop and a wake-up handle whose callback is `drain`. `post` appends to a mutex-guarded queue
 * and signals, and `drain` runs the queued batches on the loop thread. `stop` clears `accepting_`
 * under the lock and signals; the next `drain` that finds the queue empty closes the wake-up
 * handle, and `stop` then joins the thread and closes the loop. The destructor frees the loop only
 * when it was never started or was closed cleanly.
 */
#include "platform/http3/kf_uv_runner.h"

#include <uv.h>

#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "platform/http3/kf_uv_wake.h"

namespace kf_http3 {

kf_uv_runner_t::kf_uv_runner_t(const std::string& name, bool realtime) {
    loop_ = new uv_loop_t{};
    wake_ = std::make_unique<kf_uv_wake_t>();
    int rc = uv_loop_init(loop_);
    if (rc == 0) {
        // The wake-up callback is `drain`, so every signal from `post` or `stop` leads to a drain
        // on the loop thread.
        rc = wake_->start(loop_, [this] { drain(); });
        if (rc != 0) {
            wake_->close(nullptr);
            // One non-blocking run lets libuv finish the handle's close, so that `uv_loop_close`
            // does not find the loop busy.
            uv_run(loop_, UV_RUN_NOWAIT);
            uv_loop_close(loop_);
        }
    }
    if (rc != 0) {
        lgr_error(lgr_area_talkback | lgr_area_udp, "kf_uv_runner_t: the loop cannot be made: %s", uv_strerror(rc));
        return;
    }
    try {
        // `name` and `realtime` are captured by value because the constructor's arguments may be
        // gone by the time the thread runs.
        thread_ = std::thread([this, name, realtime] {
            shared::set_thread_name(name.c_str());
            if (realtime) shared::mmcss_pro_audio();
            // Returns once no active handle is left, or when `drain` calls `uv_stop`.
            uv_run(loop_, UV_RUN_DEFAULT);
        });
        started_ = true;
    } catch (const std::exception& e) {
        lgr_error(lgr_area_talkback | lgr_area_udp, "kf_uv_runner_t: the thread cannot be started: %s", e.what());
        wake_->close(nullptr);
        uv_run(loop_, UV_RUN_NOWAIT);
        uv_loop_close(loop_);
    }
}

kf_uv_runner_t::~kf_uv_runner_t() {
    stop();
    // When the constructor failed, the loop was already closed or never initialised, and
    // `close_result_` is still 0, so it is deleted here.
    if (!started_ || close_result_ == 0) {
        delete loop_;
    } else {
        // A loop left busy keeps its memory: its handles still point into it.
        (void)wake_.release();
    }
}

bool kf_uv_runner_t::on_loop_thread() const { return started_ && std::this_thread::get_id() == thread_.get_id(); }

bool kf_uv_runner_t::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once `stop` has cleared `accepting_`, or when no thread runs, `fn` is destroyed without
        // running.
        if (!accepting_ || !started_) return false;
        queue_.push_back(std::move(fn));
    }
    // Signalling happens outside the lock; several posts made before the loop wakes collapse into
    // one wake-up.
    wake_->signal();
    return true;
}

void kf_uv_runner_t::drain() {
    // Repeats until a swap yields an empty queue, so work that the tasks post themselves also runs
    // in this call.
    for (;;) {
        std::vector<std::function<void()>> work;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            work.swap(queue_);
            // Read under the same lock as the swap: an empty batch with `accepting_` false means
            // no more work can arrive.
            stopping = !accepting_;
        }
        if (work.empty()) {
            if (stopping && !stopping_) {
                stopping_ = true;
                wake_->close(nullptr);
                // Handles that are not closing belong to clients still alive:
                // the loop would never run out of work, so it ends here and
                // `stop` reports the busy loop.
                int open = 0;
                uv_walk(
                    loop_,
                    [](uv_handle_t* h, void* arg) {
                        if (!uv_is_closing(h)) ++*static_cast<int*>(arg);
                    },
                    &open);
                // Example: when only the wake-up handle is left, and it is closing, `open` is 0
                // and `uv_run` ends by itself after the close. One live client timer makes `open`
                // 1, and `uv_stop` ends `uv_run`, so `stop`'s `uv_loop_close` returns UV_EBUSY.
                if (open > 0) uv_stop(loop_);
            }
            return;
        }
        for (auto& fn : work) {
            try {
                // A task that throws a std::exception is logged, and the rest of the batch still
                // runs.
                fn();
            } catch (const std::exception& e) {
                lgr_error(lgr_area_talkback | lgr_area_udp, "kf_uv_runner_t: a task threw: %s", e.what());
            }
        }
    }
}

void kf_uv_runner_t::stop() {
    // The exchange lets only the first caller go on; later calls return at once.
    if (!started_ || stopped_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
    }
    wake_->signal();
    thread_.join();
    // Runs after the join, so no thread touches the loop any more. The result decides in the
    // destructor whether the loop is freed.
    close_result_ = uv_loop_close(loop_);
}

}  // namespace kf_http3
