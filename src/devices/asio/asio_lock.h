// The device lock of a driver-model device: a shared/exclusive lock that is
// recursive per thread.
//
// Each thread keeps a list of the device locks it holds, with its exclusive,
// shared and shared-while-exclusive counts. A thread that holds the lock
// exclusively may take it again exclusively or shared without waiting; a
// thread that holds it shared may take it shared again. Upgrading (shared,
// then exclusive, on one thread) is not supported: it is logged and refused
// (`acquire_lock` returns false) rather than waiting for ever.
//
// Threads: any. The real-time path takes the lock shared once per block; the
// GUI thread takes it exclusively for start, stop and restart.
#pragma once

#include <shared_mutex>

namespace asio {

struct device_lock_t {
    std::shared_mutex srw;
};

// True when the lock is now held (one more count on this thread).
bool acquire_lock(device_lock_t& lock, bool shared);
// Takes one shared count only when that needs no waiting; false otherwise.
// Given back with release_lock(lock, true).
bool try_acquire_shared(device_lock_t& lock);

// Gives back one count taken with the same `shared` flag.
void release_lock(device_lock_t& lock, bool shared);

// Holds one count of a device lock for its scope.
class lock_scope_t {
public:
    lock_scope_t(device_lock_t& lock, bool shared) : lock_(lock), shared_(shared), owns_(acquire_lock(lock, shared)) {}
    // A shared count only when it needs no waiting (see owns()).
    struct try_shared_t {};
    lock_scope_t(device_lock_t& lock, try_shared_t) : lock_(lock), shared_(true), owns_(try_acquire_shared(lock)) {}
    ~lock_scope_t() {
        if (owns_) release_lock(lock_, shared_);
    }
    lock_scope_t(const lock_scope_t&) = delete;
    lock_scope_t& operator=(const lock_scope_t&) = delete;
    bool owns() const noexcept { return owns_; }

private:
    device_lock_t& lock_;
    bool shared_;
    bool owns_;
};

}  // namespace asio
