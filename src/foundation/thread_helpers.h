// Preparing threads: a name visible in debuggers, `top -H` and crash
// reports, real-time scheduling for time-critical threads, a plain sleep;
// and releasing on a thread of its own what must not end on the calling one.
//
// Threads: each call acts on the calling thread, except as said below.
// Failures: none reported, except as said below.
#pragma once

#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

namespace shared {

// Names the calling thread. The system keeps at most 15 bytes (cut at a
// character boundary); the full name goes to the log at debug level with
// the thread's id, so a short name can be traced back. Null does nothing.
void set_thread_name(const char* name);

// Asks once per thread for real-time (SCHED_FIFO) scheduling for a
// time-critical audio or MIDI thread. Later calls on the same thread do
// nothing; a refusal (no rights) is not retried and not reported. The
// scheduling ends with the thread.
void mmcss_pro_audio();

// The SCHED_FIFO priority `mmcss_pro_audio` asks for: in the middle of the
// range, leaving room above for a sound server's own threads.
inline constexpr int pro_audio_priority = 50;

// The cores this process may run on (its affinity, as `taskset` or a
// container sets it), not all the machine has; at least one.
int usable_cores();

// Suspends the calling thread for `ms` milliseconds; 0 or less returns at once.
void sleep_ms(int32_t ms);

// Counts the jobs `run_detached` has started and not yet finished.
void detached_job_started();
void detached_job_finished();

// Runs `job` once on a new detached thread and destroys it there, before the
// job counts as finished: for releasing an object whose destructor joins the
// calling thread (the last reference dropped on that object's own thread).
// Any thread. False when no thread could be started; `job` is then not run
// (it is destroyed on the calling thread).
template <typename F>
bool run_detached(F&& job) {
    detached_job_started();
    try {
        std::thread([j = std::forward<F>(job)]() mutable {
            {
                auto local = std::move(j);
                local();
            }
            detached_job_finished();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        detached_job_finished();
        return false;
    }
}

// Waits until every job `run_detached` started has finished, jobs they
// start included. Any thread but a detached job's own. For a test that
// must not tear down what such a job still uses (its log capture, fakes).
void wait_for_detached_jobs();

}  // namespace shared
