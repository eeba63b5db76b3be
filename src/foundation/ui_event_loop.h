// The GUI-thread event loop: how any thread hands work to the GUI thread.
//
// Public API (namespace evl):
//   evl::access_base_it            the posting interface
//     is_loop_thread()             any thread; true only on the loop's thread
//     post(std::function&&)        any thread; queues the work, never runs it at once
//     post(const std::function&)   same, with a copy of the work
//   evl::ui_event_loop_t           the loop (a facade over shared state)
//     ui_event_loop_t()            attaches to the calling thread's default GLib
//                                  main context; that thread owns the loop
//     get_access()                 any thread; the loop's access_base_it, valid as
//                                  long as the loop
//   evl::get_ui_event_loop()       the process-wide loop, made by the first call
//                                  on the calling thread (the GUI thread, during
//                                  start-up, before worker threads exist)
//
// Work runs on the owning thread from inside that thread's GLib main loop (the
// loop `main` runs), in first-in, first-out order across all posting threads.
// Posting never blocks on the GUI thread and never runs the work inside the
// call, not even when the GUI thread posts: callers that want "now, if I am
// already on the GUI thread" ask is_loop_thread() first and decide.
//
// One wake-up per burst: a post that finds the queue idle adds one callback to
// the main context; further posts only append until a drain has emptied the
// queue. Work posted while a drain runs (by other threads or by the running
// work itself) runs in the same drain, after everything queued before it.
//
// Failures: none are returned. A work item that throws (an empty function
// throws std::bad_function_call) is logged under the exception area at level
// err and the drain goes on with the next item. Work still queued when the
// loop is destroyed is dropped without running.
//
// A loop is destroyed on its own thread, never from within its own work.
#pragma once

#include <functional>
#include <memory>

namespace evl {

class access_base_it {
public:
    virtual bool is_loop_thread() = 0;
    virtual void post(std::function<void()>&& work) = 0;
    virtual void post(const std::function<void()>& work) = 0;

protected:
    // The access object lives as long as its loop; nobody deletes it
    // through this interface.
    ~access_base_it() = default;
};

class ui_event_loop_impl_t;

class ui_event_loop_t {
public:
    ui_event_loop_t();
    ~ui_event_loop_t();
    ui_event_loop_t(const ui_event_loop_t&) = delete;
    ui_event_loop_t& operator=(const ui_event_loop_t&) = delete;

    access_base_it* get_access() const noexcept;

private:
    std::shared_ptr<ui_event_loop_impl_t> impl_;
};

ui_event_loop_t& get_ui_event_loop();

}  // namespace evl
