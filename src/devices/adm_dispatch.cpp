/*
 * Carries out the two dispatchers declared in adm_dispatch.h. adm_ui_dispatch_t keeps its queue in
 * a shared state_t under one mutex. Posts append to that queue, and only the first post since the
 * last run puts a wake-up item on the event loop; that item swaps the whole batch out and runs it
 * unlocked. adm_dispatch_t appends to a deque that its worker thread, started by the first post,
 * drains in the same way. Both drop unrun work by swapping it into a local vector or clearing the
 * queue.
 */
#include "devices/adm_dispatch.h"

#include <system_error>
#include <utility>

#include "foundation/call_logged.h"
#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "foundation/ui_event_loop.h"

struct adm_ui_dispatch_t::state_t {
    evl::access_base_it* loop = nullptr;  // none until adm_create, and after destroy
    std::vector<std::function<void()>> pending;
    std::mutex mutex;     // guards everything here
    bool posted = false;  // a batch is on its way through the loop
};

adm_ui_dispatch_t::adm_ui_dispatch_t() : state_(std::make_shared<state_t>()) {}

adm_ui_dispatch_t::~adm_ui_dispatch_t() { destroy(); }

void adm_create(adm_ui_dispatch_t& dispatcher) {
    adm_create(dispatcher, evl::get_ui_event_loop().get_access());
}

void adm_create(adm_ui_dispatch_t& dispatcher, evl::access_base_it* loop) {
    // Declared before the lock, so the dropped functions are destroyed only after the mutex is
    // released.
    std::vector<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(dispatcher.state_->mutex);
    dropped.swap(dispatcher.state_->pending);
    dispatcher.state_->posted = false;
    dispatcher.state_->loop = loop;
}

void adm_ui_dispatch_t::post(std::function<void()> fn) {
    evl::access_base_it* loop;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        loop = state_->loop;
        if (!loop) return;  // never set up, or destroyed: the function is dropped
        state_->pending.push_back(std::move(fn));
        // Three posts before the loop runs leave one loop item, and that item runs all three.
        if (state_->posted) return;
        state_->posted = true;
    }
    // Posted outside the mutex; the weak capture lets an item that outlives the dispatcher do
    // nothing.
    loop->post([weak = std::weak_ptr<state_t>(state_)] {
        if (auto state = weak.lock()) run_pending(state);
    });
}

void adm_ui_dispatch_t::run_pending() { run_pending(state_); }

void adm_ui_dispatch_t::run_pending(const std::shared_ptr<state_t>& state) {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Clearing posted here means that a function posted by the running batch queues a new loop
        // item and runs in the next batch.
        batch.swap(state->pending);
        state->posted = false;
    }
    for (auto& fn : batch) call_logged(fn, "adm_ui_dispatch_t::run_pending - function failed");
}

void adm_ui_dispatch_t::destroy() {
    std::vector<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(state_->mutex);
    dropped.swap(state_->pending);
    state_->loop = nullptr;
    state_->posted = false;
}

adm_dispatch_t::~adm_dispatch_t() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    queue_.clear();
}

void adm_dispatch_t::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            try {
                worker_ = std::thread([this] { thread_proc(); });
                started_ = true;
            } catch (const std::system_error& e) {
                // The function stays queued; the next post tries again.
                lgr_error(lgr_area_audio, "adm_dispatch_t::post - cannot start worker thread: %s", e.what());
            }
        }
        queue_.push_back(std::move(fn));
    }
    wake_.notify_all();
}

void adm_dispatch_t::thread_proc() {
    shared::set_thread_name("adm.dispatch_t");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // stop_ wins over a queue that is not empty, so whatever is still queued at stop stays
        // unrun.
        if (stop_) return;
        std::deque<std::function<void()>> batch;
        batch.swap(queue_);
        lock.unlock();
        for (auto& fn : batch) call_logged(fn, "adm_dispatch_t::thread_proc - function failed");
        // Cleared before relocking, so the captured objects are destroyed outside the mutex.
        batch.clear();
        lock.lock();
        if (stop_) return;
    }
}
