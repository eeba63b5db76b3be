/*
 * Runs the shared repaint tick: a list of subscribed views, under `mutex_`, and a background
 * thread, under `thread_mutex_`, that calls `run_pass` every period. `run_pass` posts a `deliver`
 * for each view whose pending flag it could turn from false to true. `deliver` runs on the GUI
 * thread and finds the view again by pointer and serial before it calls `on_tick`. `subscribe`
 * starts the thread when the list goes from empty to one entry, and `unsubscribe` stops it when
 * the list empties again.
 */
#include "views/repaint_tick.h"

#include <algorithm>

#include "foundation/thread_helpers.h"
#include "foundation/ui_event_loop.h"

repaint_tick_t::repaint_tick_t() : repaint_tick_t(options_t{}) {}

repaint_tick_t::repaint_tick_t(options_t options) : options_(std::move(options)) {
    if (!options_.post) {
        // The default sends each tick to the process's GUI event loop.
        options_.post = [](std::function<void()> work) { evl::get_ui_event_loop().get_access()->post(std::move(work)); };
    }
}

repaint_tick_t::~repaint_tick_t() {
    stop_thread();
}

void repaint_tick_t::subscribe(const void* view, std::atomic<bool>* pending, std::function<void()> on_tick) {
    if (view == nullptr || pending == nullptr) return;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        const bool listed = std::any_of(entries_.begin(), entries_.end(), [&](const entry_t& e) { return e.view == view; });
        if (listed) return;
        // Each entry gets a fresh serial, so a tick posted for an earlier subscription of the same
        // pointer finds no match in `deliver` and does nothing.
        entries_.push_back(entry_t{view, pending, next_serial_++, std::move(on_tick)});
        first = entries_.size() == 1;
        if (first) running_ = true;
    }
    // The thread starts outside `mutex_`, because its first pass locks that mutex at once.
    if (first && options_.run_thread) start_thread();
}

void repaint_tick_t::unsubscribe(const void* view) {
    if (view == nullptr) return;
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry_t& e) { return e.view == view; });
        if (it == entries_.end()) return;
        entries_.erase(it);
        last = entries_.empty();
        if (last) running_ = false;
    }
    // Joined outside `mutex_`: the thread may be waiting for `mutex_` inside `run_pass`, and
    // joining while holding it would never return.
    if (last) stop_thread();
}

void repaint_tick_t::run_pass() {
    // `post` is called while `mutex_` is held, so it may only queue the work; running `deliver`
    // inside it would lock `mutex_` a second time.
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        bool expected = false;
        // Only a false-to-true change posts, so a view whose last tick has not cleared its flag
        // gets no second one.
        if (e.pending->compare_exchange_strong(expected, true)) {
            const void* view = e.view;
            const uint64_t serial = e.serial;
            options_.post([this, view, serial] { deliver(view, serial); });
        }
    }
}

void repaint_tick_t::deliver(const void* view, uint64_t serial) {
    std::function<void()> on_tick;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const entry_t& e) { return e.view == view && e.serial == serial; });
        if (it == entries_.end()) return;
        // The callback is copied and run after the lock is released, so `on_tick` may subscribe or
        // unsubscribe without deadlocking.
        on_tick = it->on_tick;
    }
    if (on_tick) on_tick();
}

bool repaint_tick_t::is_running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

size_t repaint_tick_t::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void repaint_tick_t::start_thread() {
    stop_thread();  // a thread whose last subscriber left while it ran
    {
        std::lock_guard lock(thread_mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] { thread_main(); });
}

void repaint_tick_t::stop_thread() {
    {
        std::lock_guard lock(thread_mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Never joins itself: a thread cannot join its own id.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void repaint_tick_t::thread_main() {
    shared::set_thread_name("kf_meter_vsync");
    // Deadlines advance by a fixed period from the start: with 33 ms, passes are due at 0, 33, 66
    // ms. A pass that overruns makes `wait_until` return at once, so the thread catches up instead
    // of drifting.
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(thread_mutex_);
    while (!stop_) {
        lock.unlock();
        run_pass();
        lock.lock();
        next += options_.period;
        // The predicate wakes the thread early when `stop_thread` sets `stop_`, so a stop needs no
        // full period to take effect.
        wake_.wait_until(lock, next, [this] { return stop_; });
    }
}

repaint_tick_t& meter_shared_tick() {
    // A function-local static, made on first use and destroyed at exit, when its destructor stops
    // the thread.
    static repaint_tick_t tick;
    return tick;
}

void meter_shared_subscribe_to_vsync_thread(const void* view, std::atomic<bool>* pending,
                                            std::function<void()> on_tick) {
    meter_shared_tick().subscribe(view, pending, std::move(on_tick));
}

void meter_shared_unsubscribe_from_vsync_thread(const void* view) {
    meter_shared_tick().unsubscribe(view);
}
