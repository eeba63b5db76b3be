// How libjack's threads are started in this program.
//
// libjack gives each thread it starts about a second to begin running. On a
// machine too busy for that it gives up, and in one place it then frees what
// the thread was started on while the thread is still to run: the message
// thread it starts when a process goes from no JACK client to one (the first
// open, a device list with no device running). When the thread gets its
// turn it runs on freed memory and the process crashes in libjack. The
// creator below, given to libjack before each of the driver's client opens
// (jack_set_thread_creator), returns only once the new thread runs, so
// libjack's wait always sees its thread started.
//
// Threads: called by libjack on the thread that opens, activates or
// deactivates a client (the GUI thread; for the registry's `answers`, the
// thread that asks); it blocks that thread until the new thread is
// scheduled. Failures: the spawn function's error, 0 on success, as
// pthread_create.
//
// Each thread it starts also tells when it has ended (by returning, by
// pthread_exit or by being cancelled) and whether it waits in a read:
// libjack's close of a client cancels the client's threads wherever they
// are, and the driver closes a client only where such a cancel is safe
// (jack_audio_driver.cpp). A `jack_started_threads_t` on the thread that
// opens a client collects the threads started meanwhile.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// One thread started by jack_start_running_thread. Any thread.
class jack_started_thread_t {
public:
    // The thread's first and last acts; neither throws.
    void mark_running() noexcept;
    void mark_ended() noexcept;
    // Waits until the thread has ended, at most `limit`; true when it has.
    bool wait_ended(std::chrono::milliseconds limit) const;
    // True while the thread waits in a read() system call (the kernel says
    // so); false while it runs, before it ran and once it has ended.
    bool waits_in_read() const;

private:
    std::atomic<pid_t> tid_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_cv_;
    bool ended_ = false;
};

// For its life, collects the threads that jack_start_running_thread starts on
// the calling thread (libjack starts a client's threads on the thread that
// opens or activates it). The innermost one of a thread collects. Not copied.
class jack_started_threads_t {
public:
    jack_started_threads_t();
    ~jack_started_threads_t();
    jack_started_threads_t(const jack_started_threads_t&) = delete;
    jack_started_threads_t& operator=(const jack_started_threads_t&) = delete;

    // The last thread started meanwhile; null when none was.
    std::shared_ptr<jack_started_thread_t> last() const { return started_.empty() ? nullptr : started_.back(); }

private:
    friend int jack_start_running_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    jack_started_threads_t* outer_;
    std::vector<std::shared_ptr<jack_started_thread_t>> started_;
};

using jack_spawn_fn_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Starts `routine(arg)` on a new thread made by the spawn function and
// returns once that thread runs.
int jack_start_running_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg);

// Tests: the function jack_start_running_thread makes threads with
// (nullptr: pthread_create, the default). A test spawn may hold a thread
// before it runs, as a busy machine does.
void jack_set_spawn_for_tests(jack_spawn_fn_t spawn);
