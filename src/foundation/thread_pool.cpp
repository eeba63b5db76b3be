#include "foundation/thread_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/call_logged.h"
#include "foundation/logger.h"

namespace {

// Ten steps below whatever the thread that started the pool runs at: a
// program started under `nice` keeps its pool below its audio and GUI.
constexpr int pool_nice_step = 10;
constexpr int lowest_nice = 19;

}  // namespace

struct thread_pool_impl_t {
    explicit thread_pool_impl_t(unsigned n) : size(std::max(1u, n)) {}

    ~thread_pool_impl_t() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        for (auto& t : threads) t.join();
        jobs.clear();
    }

    // Called with the mutex held.
    void start_threads() {
        while (threads.size() < size) {
            try {
                threads.emplace_back([this] { worker(); });
            } catch (const std::system_error& e) {
                lgr_error(lgr_area_posix, "thread_pool_t::submit - cannot start pool thread: %s", e.what());
                return;
            }
        }
    }

    void worker() {
        // On Linux the nice value belongs to the thread, not the process; a new
        // thread starts at its creator's.
        const auto tid = static_cast<id_t>(gettid());
        errno = 0;
        const int own = getpriority(PRIO_PROCESS, tid);
        const int base = errno == 0 ? own : 0;
        setpriority(PRIO_PROCESS, tid, std::min(lowest_nice, base + pool_nice_step));
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || !jobs.empty(); });
            if (stop) return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            call_logged(job, "thread_pool_t, job failed");
            job = nullptr;
            lock.lock();
        }
    }

    const unsigned size;
    std::deque<std::function<void()>> jobs;
    std::condition_variable wake;
    std::mutex mutex;  // guards jobs, stop and threads
    bool stop = false;
    std::vector<std::thread> threads;
};

thread_pool_t::thread_pool_t(unsigned threads) : impl_(std::make_shared<thread_pool_impl_t>(threads)) {}

thread_pool_t::~thread_pool_t() = default;

thread_pool_t& thread_pool_t::instance() {
    static thread_pool_t pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
    return pool;
}

void thread_pool_t::submit(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->start_threads();
        impl_->jobs.push_back(std::move(fn));
    }
    impl_->wake.notify_one();
}
