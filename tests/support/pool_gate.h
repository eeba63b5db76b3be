// Holds a thread pool's only thread until opened, so that a test can queue
// work behind it and choose when it runs.
#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/thread_pool.h"

namespace test {

struct pool_gate_t {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void hold(thread_pool_t& pool) {
        pool.submit([this] {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return open; });
        });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace test
