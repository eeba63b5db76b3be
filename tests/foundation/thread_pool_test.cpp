/*
 * Tests the worker pool: jobs submitted at once from several threads each run once on pool
 * threads, jobs run at a lower thread priority and may submit more jobs, a throwing job is logged
 * without stopping its worker, and the process pool is a single object. Each test waits on a
 * job_counter_t that jobs bump when they finish. The wait has a ten-second limit, so a lost job
 * fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/event_loop.h"
#include "foundation/thread_pool.h"

namespace {

// Counts finished jobs and lets the test wait for a number of them.
class job_counter_t {
public:
    // Counts under the mutex and wakes every waiter, so no increment can slip between a waiter's
    // check and its sleep.
    void done() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns false when fewer than n jobs have finished after ten seconds; the predicate also
        // counts jobs that finished before the wait began.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST(thread_pool, every_job_from_several_threads_runs_exactly_once_off_the_submitting_threads) {
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    thread_pool_t pool(3);
    // 4 submitting threads with 500 jobs each give 2000 slots. Job t*500+i owns slot t*500+i, so a
    // count other than 1 marks a lost or repeated job.
    std::vector<std::atomic<int>> runs(threads * per_thread);
    std::mutex ids_mutex;
    std::set<std::thread::id> workers, submitters;
    job_counter_t finished;
    {
        std::vector<std::thread> submitting;
        for (int t = 0; t < threads; ++t) {
            submitting.emplace_back([&, t] {
                {
                    std::lock_guard<std::mutex> lock(ids_mutex);
                    submitters.insert(std::this_thread::get_id());
                }
                for (int i = 0; i < per_thread; ++i) {
                    pool.submit([&, job = t * per_thread + i] {
                        ++runs[job];
                        {
                            std::lock_guard<std::mutex> lock(ids_mutex);
                            workers.insert(std::this_thread::get_id());
                        }
                        finished.done();
                    });
                }
            });
        }
        // Joining only ends submission; jobs may still be running, which is why the test then
        // waits on the counter.
        for (auto& s : submitting) s.join();
    }
    ASSERT_TRUE(finished.wait_for(threads * per_thread));
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << "job " << i;
    // The pool was made with 3 threads, so at most 3 distinct worker ids can appear.
    EXPECT_LE(workers.size(), 3u);
    for (const auto& w : workers) EXPECT_EQ(submitters.count(w), 0u);
}

TEST(thread_pool, jobs_run_at_low_priority_and_may_submit_more_jobs) {
    // Relative to the caller's own nice value: the suite may itself run under
    // `nice`, and the pool must stay below the program then too.
    const int own_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    thread_pool_t pool(1);
    job_counter_t finished;
    std::atomic<int> nice_seen{-100};
    std::atomic<bool> nested_ran{false};
    // The nested submit comes from the pool's only thread, so it must queue and return rather than
    // wait for that thread.
    pool.submit([&] {
        nice_seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        pool.submit([&] {
            nested_ran = true;
            finished.done();
        });
        finished.done();
    });
    ASSERT_TRUE(finished.wait_for(2));
    EXPECT_TRUE(nested_ran);
    // Pool threads run 10 nice steps below the caller, capped at 19: with own_nice 0 the job sees
    // 10, and with 15 it sees 19.
    EXPECT_EQ(nice_seen, std::min(19, own_nice + 10));
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own_nice)
        << "the submitting thread keeps its own priority";
}

TEST(thread_pool, a_throwing_job_is_logged_and_the_pool_goes_on) {
    test::captured_log_t log;
    thread_pool_t pool(1);
    job_counter_t finished;
    pool.submit([] { throw std::runtime_error("analysis failed"); });
    // With one worker, this job runs only if the worker outlived the exception thrown by the job
    // before it.
    pool.submit([&] { finished.done(); });
    ASSERT_TRUE(finished.wait_for(1));
    EXPECT_NE(log.text().find("thread_pool_t, job failed: analysis failed"), std::string::npos) << log.text();
}

TEST(thread_pool, the_process_pool_is_made_once_and_runs_jobs) {
    EXPECT_EQ(&thread_pool_t::instance(), &thread_pool_t::instance());
    job_counter_t finished;
    thread_pool_t::instance().submit([&] { finished.done(); });
    EXPECT_TRUE(finished.wait_for(1));
}

}  // namespace
