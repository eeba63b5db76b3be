#include "platform/jack/jack_thread_start.h"

#include <atomic>
#include <future>
#include <memory>

namespace {

std::atomic<jack_spawn_fn_t> spawn_fn{nullptr};

// The collector of the calling thread, if any.
thread_local jack_started_threads_t* collecting = nullptr;

struct start_t {
    void* (*routine)(void*);
    void* arg;
    std::shared_ptr<jack_thread_end_t> end;
    std::promise<void> running;
};

// Marks its thread ended when it goes: after libjack's routine returned, or
// while pthread_exit or a cancel unwinds the thread.
struct end_mark_t {
    std::shared_ptr<jack_thread_end_t> end;
    ~end_mark_t() { end->mark_ended(); }
};

// The new thread's first frame: it tells the creator that it runs, then is
// libjack's thread. Nothing of `start_t` is touched after the promise is kept.
void* run_started(void* p) {
    std::unique_ptr<start_t> start(static_cast<start_t*>(p));
    void* (*const routine)(void*) = start->routine;
    void* const arg = start->arg;
    const end_mark_t mark{start->end};
    start->running.set_value();
    start.reset();
    return routine(arg);
}

}  // namespace

void jack_thread_end_t::mark_ended() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    ended_cv_.notify_all();
}

bool jack_thread_end_t::wait(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_cv_.wait_for(lock, limit, [this] { return ended_; });
}

jack_started_threads_t::jack_started_threads_t() : outer_(collecting) { collecting = this; }

jack_started_threads_t::~jack_started_threads_t() { collecting = outer_; }

int jack_start_running_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    auto start = std::make_unique<start_t>();
    start->routine = routine;
    start->arg = arg;
    start->end = std::make_shared<jack_thread_end_t>();
    std::shared_ptr<jack_thread_end_t> end = start->end;
    std::future<void> running = start->running.get_future();
    const jack_spawn_fn_t spawn = spawn_fn.load();
    const int error = (spawn != nullptr ? spawn : &pthread_create)(thread, attr, &run_started, start.get());
    if (error != 0) return error;
    start.release();  // the thread owns it now
    if (collecting != nullptr) collecting->ends_.push_back(std::move(end));
    running.wait();
    return 0;
}

void jack_set_spawn_for_tests(jack_spawn_fn_t spawn) { spawn_fn.store(spawn); }
