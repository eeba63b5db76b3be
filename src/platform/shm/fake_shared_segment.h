// In-process shared segments for tests: every `open` of one name within one
// `fake_shared_segments_t` sees the same bytes, lock and wake-up. Time-outs
// of `wait` follow the fake's own clock, which only `advance` moves, so a
// test decides when a time-out happens. `abandon_lock` plays a process that
// died while holding the lock.
//
// Threads: any; the fake must outlive the segments it opened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shm/shared_segment.h"

namespace shm {

class fake_shared_segments_t {
public:
    fake_shared_segments_t();
    ~fake_shared_segments_t();
    fake_shared_segments_t(const fake_shared_segments_t&) = delete;
    fake_shared_segments_t& operator=(const fake_shared_segments_t&) = delete;

    // As `open_posix_shared_segment`; a name opened before with another size
    // fails. `fail_opens(true)` makes every later open fail.
    std::unique_ptr<shared_segment_it> open(const std::string& name, size_t size, std::string& error);
    segment_opener_t opener();
    void fail_opens(bool fail);

    // Moves the fake clock and wakes every waiter, so time-outs that have
    // passed end.
    void advance(std::chrono::milliseconds d);
    // Number of threads sleeping in `wait` on `name` now.
    int waiters(const std::string& name);
    // Blocks until `n` threads sleep in `wait` on `name`.
    void wait_for_waiters(const std::string& name, int n);
    // Takes the lock of `name` for a holder that is gone: the next `lock`
    // gets it with `owner_died`.
    void abandon_lock(const std::string& name);
    // Number of `wake_all` calls on `name`.
    int wakes(const std::string& name);

    struct state_t;

private:
    std::shared_ptr<state_t> find(const std::string& name);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<state_t>> segments_;
    bool fail_opens_ = false;
};

}  // namespace shm
