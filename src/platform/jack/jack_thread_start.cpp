#include "platform/jack/jack_thread_start.h"

#include <atomic>
#include <future>
#include <memory>

namespace {

std::atomic<jack_spawn_fn_t> spawn_fn{nullptr};

struct start_t {
    void* (*routine)(void*);
    void* arg;
    std::promise<void> running;
};

// The new thread's first frame: it tells the creator that it runs, then is
// libjack's thread. Nothing of `start_t` is touched after the promise is kept.
void* run_started(void* p) {
    std::unique_ptr<start_t> start(static_cast<start_t*>(p));
    void* (*const routine)(void*) = start->routine;
    void* const arg = start->arg;
    start->running.set_value();
    start.reset();
    return routine(arg);
}

}  // namespace

int jack_start_running_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    auto start = std::make_unique<start_t>();
    start->routine = routine;
    start->arg = arg;
    std::future<void> running = start->running.get_future();
    const jack_spawn_fn_t spawn = spawn_fn.load();
    const int error = (spawn != nullptr ? spawn : &pthread_create)(thread, attr, &run_started, start.get());
    if (error != 0) return error;
    start.release();  // the thread owns it now
    running.wait();
    return 0;
}

void jack_set_spawn_for_tests(jack_spawn_fn_t spawn) { spawn_fn.store(spawn); }
