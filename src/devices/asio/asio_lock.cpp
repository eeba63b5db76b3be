/*
 * Lets one thread take a device lock's std::shared_mutex more than once by keeping, per thread, a
 * list of the locks it holds with counts of each kind. acquire_lock and try_acquire_shared find
 * this thread's entry for the lock. On the first take they lock the mutex and add an entry. Later
 * takes either only raise a count, when the thread holds the lock exclusively, or take the mutex
 * shared once more. release_lock undoes one count, unlocks the mutex when the count it gave back
 * was a real hold, and drops the entry once both the exclusive and shared counts are zero. The
 * list is thread_local, so each release must run on the thread that took the count, with the same
 * shared flag.
 */
#include "devices/asio/asio_lock.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/logger.h"

namespace asio {
namespace {

// shared counts real lock_shared holds taken while not exclusive; shared_while_exclusive counts
// shared takes that only rode on this thread's exclusive hold and touched no mutex.
struct held_t {
    device_lock_t* lock;
    uint16_t exclusive;
    uint16_t shared;
    uint16_t shared_while_exclusive;
};

std::vector<held_t>& held_locks() {
    static thread_local std::vector<held_t> held;
    return held;
}

held_t* find_held(device_lock_t& lock) {
    auto& held = held_locks();
    auto it = std::find_if(held.begin(), held.end(), [&](const held_t& h) { return h.lock == &lock; });
    return it == held.end() ? nullptr : &*it;
}

}  // namespace

bool acquire_lock(device_lock_t& lock, bool shared) {
    held_t* h = find_held(lock);
    if (h == nullptr) {
        if (shared)
            lock.srw.lock_shared();
        else
            lock.srw.lock();
        held_locks().push_back({&lock, uint16_t(shared ? 0 : 1), uint16_t(shared ? 1 : 0), 0});
        return true;
    }
    if (shared) {
        // Calling lock_shared on a std::shared_mutex this thread already holds exclusively would
        // deadlock, so only a count is kept.
        if (h->exclusive > 0) {
            ++h->shared_while_exclusive;
        } else {
            lock.srw.lock_shared();
            ++h->shared;
        }
        return true;
    }
    if (h->exclusive == 0 && h->shared > 0) {
        // Waiting for the exclusive lock while this thread holds it shared
        // would never end; refuse instead of hanging.
        lgr_error(lgr_area_audio,
                  "audio_devices.win.asio, acquire_lock, lock upgrade requested but it's not supported. All will hang "
                  "now");
        return false;
    }
    // An entry exists only while exclusive or shared is non-zero, and the shared-only case
    // returned above, so this thread already holds the mutex exclusively.
    ++h->exclusive;
    return true;
}

bool try_acquire_shared(device_lock_t& lock) {
    held_t* h = find_held(lock);
    if (h == nullptr) {
        // On failure no entry is added, so nothing is to be released.
        if (!lock.srw.try_lock_shared()) return false;
        held_locks().push_back({&lock, 0, 1, 0});
        return true;
    }
    if (h->exclusive > 0) {
        ++h->shared_while_exclusive;
        return true;
    }
    if (!lock.srw.try_lock_shared()) return false;
    ++h->shared;
    return true;
}

void release_lock(device_lock_t& lock, bool shared) {
    auto& held = held_locks();
    auto it = std::find_if(held.begin(), held.end(), [&](const held_t& h) { return h.lock == &lock; });
    if (it == held.end()) return;
    if (shared) {
        if (it->exclusive > 0) {
            if (it->shared_while_exclusive > 0) --it->shared_while_exclusive;
        } else if (it->shared > 0) {
            lock.srw.unlock_shared();
            --it->shared;
        }
    } else if (it->exclusive > 0) {
        if (--it->exclusive == 0) {
            // Shared counts taken before the exclusive one cannot exist
            // (upgrades are refused), so the lock is free now.
            lock.srw.unlock();
        }
    }
    // After this, a release for this lock on this thread finds no entry and returns at once.
    if (it->exclusive == 0 && it->shared == 0) held.erase(it);
}

}  // namespace asio
