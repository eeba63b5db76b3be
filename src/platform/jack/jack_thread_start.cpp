#include "platform/jack/jack_thread_start.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace {

std::atomic<jack_spawn_fn_t> spawn_fn{nullptr};

// The collector of the calling thread, if any.
thread_local jack_started_threads_t* collecting = nullptr;

struct start_t {
    void* (*routine)(void*);
    void* arg;
    std::shared_ptr<jack_started_thread_t> record;
    std::promise<void> running;
};

// Marks its thread ended when it goes: after libjack's routine returned, or
// while pthread_exit or a cancel unwinds the thread.
struct end_mark_t {
    std::shared_ptr<jack_started_thread_t> record;
    ~end_mark_t() { record->mark_ended(); }
};

// The new thread's first frame: it tells the creator that it runs, then is
// libjack's thread. Nothing of `start_t` is touched after the promise is kept.
void* run_started(void* p) {
    std::unique_ptr<start_t> start(static_cast<start_t*>(p));
    void* (*const routine)(void*) = start->routine;
    void* const arg = start->arg;
    const end_mark_t mark{start->record};
    mark.record->mark_running();
    start->running.set_value();
    start.reset();
    return routine(arg);
}

}  // namespace

void jack_started_thread_t::mark_running() noexcept { tid_.store(static_cast<pid_t>(syscall(SYS_gettid))); }

void jack_started_thread_t::mark_ended() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    ended_cv_.notify_all();
}

bool jack_started_thread_t::wait_ended(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_cv_.wait_for(lock, limit, [this] { return ended_; });
}

bool jack_started_thread_t::waits_in_read() const {
    // The file holds "running" while the thread runs, otherwise the number
    // of the system call it waits in and its arguments. The thread's id is
    // not reused while the thread has not ended.
    std::lock_guard<std::mutex> lock(mutex_);
    const pid_t tid = tid_.load();
    if (ended_ || tid == 0) return false;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char first[32] = {};
    const bool read = std::fscanf(file, "%31s", first) == 1;
    std::fclose(file);
    if (!read) return false;
    char* end = nullptr;
    const long number = std::strtol(first, &end, 10);
    return end != first && *end == '\0' && number == SYS_read;
}

jack_started_threads_t::jack_started_threads_t() : outer_(collecting) { collecting = this; }

jack_started_threads_t::~jack_started_threads_t() { collecting = outer_; }

int jack_start_running_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    auto start = std::make_unique<start_t>();
    start->routine = routine;
    start->arg = arg;
    start->record = std::make_shared<jack_started_thread_t>();
    std::shared_ptr<jack_started_thread_t> record = start->record;
    std::future<void> running = start->running.get_future();
    const jack_spawn_fn_t spawn = spawn_fn.load();
    const int error = (spawn != nullptr ? spawn : &pthread_create)(thread, attr, &run_started, start.get());
    if (error != 0) return error;
    start.release();  // the thread owns it now
    if (collecting != nullptr) collecting->started_.push_back(std::move(record));
    running.wait();
    return 0;
}

void jack_set_spawn_for_tests(jack_spawn_fn_t spawn) { spawn_fn.store(spawn); }
