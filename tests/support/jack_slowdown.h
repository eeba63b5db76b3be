// libjack's threads run as on a loaded machine, for the JACK tests. While a
// `jack_threads_noted_t` lives, the threads libjack starts are noted (they
// start as any thread does: libjack gives a new thread a second to start);
// while a `jack_slowdown_t` lives, the noted threads that run go on at idle
// priority on one CPU beside a thread of the test that spins there, and
// afterwards as before. A client's notification thread then handles what
// the server sends a slice at a time, as it does in the whole program on a
// busy machine.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "platform/jack/jack_thread_start.h"

namespace test {

namespace jack_slowdown_detail {

inline std::mutex mutex;
inline std::set<pid_t> running;  // libjack's threads, by thread id; under `mutex`
inline int cpu = 0;              // the CPU of a slowdown

struct start_t {
    void* (*routine)(void*);
    void* arg;
};

inline void* run(void* p) {
    const start_t start = *static_cast<start_t*>(p);
    delete static_cast<start_t*>(p);
    struct noted_t {
        pid_t tid = gettid();
        noted_t() {
            std::lock_guard<std::mutex> lock(mutex);
            running.insert(tid);
        }
        ~noted_t() {
            std::lock_guard<std::mutex> lock(mutex);
            running.erase(tid);
        }
    } const noted;
    return start.routine(start.arg);
}

inline int spawn(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    auto* start = new start_t{routine, arg};
    const int error = pthread_create(thread, attr, &run, start);
    if (error != 0) delete start;
    return error;
}

inline cpu_set_t just_cpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

}  // namespace jack_slowdown_detail

// Notes the threads libjack starts for its life (libjack's thread creator
// uses its spawn function), and picks the last CPU the test may run on for
// the slowdowns.
class jack_threads_noted_t {
public:
    jack_threads_noted_t() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) jack_slowdown_detail::cpu = c;
        jack_set_spawn_for_tests(&jack_slowdown_detail::spawn);
    }
    ~jack_threads_noted_t() { jack_set_spawn_for_tests(nullptr); }
    jack_threads_noted_t(const jack_threads_noted_t&) = delete;
    jack_threads_noted_t& operator=(const jack_threads_noted_t&) = delete;
};

// For its life, libjack's noted threads that run now go on at idle priority
// on one CPU, beside a thread that spins there; then as before.
class jack_slowdown_t {
public:
    jack_slowdown_t()
        : spinner_([](std::stop_token stop) {
              const cpu_set_t one = jack_slowdown_detail::just_cpu();
              pthread_setaffinity_np(pthread_self(), sizeof one, &one);
              while (!stop.stop_requested()) {
              }
          }) {
        sched_getaffinity(0, sizeof all_, &all_);
        const cpu_set_t one = jack_slowdown_detail::just_cpu();
        const sched_param idle{};
        std::lock_guard<std::mutex> lock(jack_slowdown_detail::mutex);
        for (const pid_t tid : jack_slowdown_detail::running) {
            sched_setaffinity(tid, sizeof one, &one);
            sched_setscheduler(tid, SCHED_IDLE, &idle);
        }
    }
    ~jack_slowdown_t() {
        spinner_.request_stop();
        spinner_.join();
        const sched_param normal{};
        std::lock_guard<std::mutex> lock(jack_slowdown_detail::mutex);
        for (const pid_t tid : jack_slowdown_detail::running) {
            sched_setscheduler(tid, SCHED_OTHER, &normal);
            sched_setaffinity(tid, sizeof all_, &all_);
        }
    }
    jack_slowdown_t(const jack_slowdown_t&) = delete;
    jack_slowdown_t& operator=(const jack_slowdown_t&) = delete;

private:
    cpu_set_t all_{};
    std::jthread spinner_;
};

}  // namespace test
