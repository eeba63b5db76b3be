// The two dispatchers that move device back-end work off the thread it
// arrives on.
//
// Public API:
//   adm_ui_dispatch_t              runs functions on the GUI thread
//     adm_create(dispatcher)       GUI thread; binds it to the process-wide GUI
//                                  event loop (evl::get_ui_event_loop)
//     adm_create(dispatcher, loop) same, with the given loop (tests)
//     post(fn)                     any thread; fn runs later on the loop's thread
//     run_pending()                loop's thread; runs what is pending now
//     destroy()                    loop's thread; drops pending functions unrun
//   adm_dispatch_t                 runs functions on a worker thread of its own
//     adm_dispatch_t()             no thread yet
//     post(fn)                     any thread; the first post starts the worker
//                                  ("adm.dispatch_t")
//     ~adm_dispatch_t()            any thread but the worker; joins the worker and
//                                  drops what is still queued, unrun
//
// adm_ui_dispatch_t: each back-end manager owns one, set up with the manager
// on the GUI thread (the thread that first asks for the front-end manager).
// Any number of posts between two runs cost one item on the GUI event loop,
// and the functions of a batch run in posting order. A function posted while
// a batch runs waits for the next batch. Posts to a dispatcher that was never
// set up, or after destroy(), are dropped and never run. Destroying the object
// destroys it as destroy() does; a batch already handed to the loop then
// finds nothing to run.
//
// adm_dispatch_t runs functions one at a time, in posting order, on its one
// worker thread. It is never destroyed from its own worker.
//
// Failures: none are returned. A function that throws is logged (area
// exception, level err) and the functions after it still run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace evl {
class access_base_it;
}

class adm_ui_dispatch_t {
public:
    adm_ui_dispatch_t();
    ~adm_ui_dispatch_t();
    adm_ui_dispatch_t(const adm_ui_dispatch_t&) = delete;
    adm_ui_dispatch_t& operator=(const adm_ui_dispatch_t&) = delete;

    void post(std::function<void()> fn);
    void run_pending();
    void destroy();

private:
    friend void adm_create(adm_ui_dispatch_t& dispatcher, evl::access_base_it* loop);
    struct state_t;
    static void run_pending(const std::shared_ptr<state_t>& state);

    // Made by the constructor and never replaced, so posting threads can
    // always reach it; the loop's queued batches hold it weakly.
    std::shared_ptr<state_t> state_;
};

void adm_create(adm_ui_dispatch_t& dispatcher);
void adm_create(adm_ui_dispatch_t& dispatcher, evl::access_base_it* loop);

class adm_dispatch_t {
public:
    adm_dispatch_t() = default;
    ~adm_dispatch_t();
    adm_dispatch_t(const adm_dispatch_t&) = delete;
    adm_dispatch_t& operator=(const adm_dispatch_t&) = delete;

    void post(std::function<void()> fn);

private:
    void thread_proc();

    std::deque<std::function<void()>> queue_;
    std::condition_variable wake_;
    std::mutex mutex_;  // guards queue_, stop_ and started_
    bool stop_ = false;
    bool started_ = false;
    std::thread worker_;
};
