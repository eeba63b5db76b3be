// The repaint tick shared by the native views (level meters, waveforms).
//
// One background thread wakes every 33 ms (about 30 frames a second) and,
// for each subscribed view whose previous tick has been handled, sets the
// view's pending flag and posts one tick to the GUI thread. The view clears
// its flag when it has drawn the frame, so at most one tick per view is ever
// queued however long the GUI thread is busy. The thread runs only while at
// least one view is subscribed: the first subscription starts it (its first
// pass comes at once), the removal of the last one stops and joins it.
//
// A posted tick looks its view up again when it runs on the GUI thread and
// does nothing when the view has unsubscribed meanwhile, so a view may go
// away with a tick still queued.
//
// Threads: subscribe and unsubscribe on the GUI thread; the tick thread only
// walks the list under the mutex and posts. Nothing here fails.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class repaint_tick_t {
public:
    // Hands a piece of work to the GUI thread (the program posts to the GUI
    // event loop; tests count and run the posts themselves).
    using post_fn = std::function<void(std::function<void()>)>;

    struct options_t {
        post_fn post;                                  // empty: the process's GUI event loop
        std::chrono::milliseconds period{33};
        bool run_thread = true;                        // false: tests call `run_pass` themselves
    };

    repaint_tick_t();
    explicit repaint_tick_t(options_t options);
    // Stops the thread. Subscribers should have left before; ticks still
    // queued find nothing and do nothing, as long as the tick object lives.
    ~repaint_tick_t();
    repaint_tick_t(const repaint_tick_t&) = delete;
    repaint_tick_t& operator=(const repaint_tick_t&) = delete;

    // Adds a view. `view` is its identity (its widget); `pending` its flag,
    // owned by the view; `on_tick` runs on the GUI thread for each tick. A
    // null view is ignored; a view already listed keeps its first entry.
    void subscribe(const void* view, std::atomic<bool>* pending, std::function<void()> on_tick);
    // Removes a view; an unlisted or null view changes nothing. The last
    // removal stops the thread (joined here, outside the mutex).
    void unsubscribe(const void* view);

    // One pass: for each subscriber in order, a false pending flag becomes
    // true and one tick is posted. The thread calls it every period.
    void run_pass();

    // True while at least one view is subscribed (with `run_thread`, the
    // thread runs exactly then).
    bool is_running() const;
    size_t subscriber_count() const;

private:
    struct entry_t {
        const void* view = nullptr;
        std::atomic<bool>* pending = nullptr;
        uint64_t serial = 0;
        std::function<void()> on_tick;
    };

    void deliver(const void* view, uint64_t serial);
    void start_thread();
    void stop_thread();
    void thread_main();

    options_t options_;
    mutable std::mutex mutex_;
    std::vector<entry_t> entries_;
    uint64_t next_serial_ = 1;
    bool running_ = false;

    std::mutex thread_mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// The process-wide tick, posting to the GUI event loop.
repaint_tick_t& meter_shared_tick();
void meter_shared_subscribe_to_vsync_thread(const void* view, std::atomic<bool>* pending,
                                            std::function<void()> on_tick);
void meter_shared_unsubscribe_from_vsync_thread(const void* view);
