// A small pool of low-priority threads for one-shot background work.
//
// Public API:
//   thread_pool_t
//     thread_pool_t::instance()    any thread; the process-wide pool, made on
//                                  first use
//     thread_pool_t(threads)       a pool of its own with that many threads (at
//                                  least 1); started on the first submit
//     submit(fn)                   any thread; runs fn once, some time later, on
//                                  one of the pool's threads; no result
//     ~thread_pool_t()             never on one of its own threads; waits for the
//                                  jobs that are running and drops the ones not
//                                  yet started
//
// Jobs run in no guaranteed order and possibly at the same time. No lock is
// held while a job runs, so a job may submit further jobs. The threads run at
// a lower scheduling priority (nice +10 from the thread that started them, at
// most 19) than the rest of the program, so
// background analysis never competes with the audio or the GUI.
//
// Failures: a pool whose threads cannot be started logs it (area posix, level
// err) and keeps the jobs queued until a later submit manages to start one. A
// job that throws is logged (area exception, level err); the pool goes on.
#pragma once

#include <functional>
#include <memory>

struct thread_pool_impl_t;

class thread_pool_t {
public:
    explicit thread_pool_t(unsigned threads);
    ~thread_pool_t();
    thread_pool_t(const thread_pool_t&) = delete;
    thread_pool_t& operator=(const thread_pool_t&) = delete;

    static thread_pool_t& instance();

    void submit(std::function<void()> fn);

private:
    std::shared_ptr<thread_pool_impl_t> impl_;
};
