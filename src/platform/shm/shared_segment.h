// A named block of memory shared by the processes of one user, with one lock
// and one wake-up that all of them use.
//
// The block is made zero-filled by the first process that opens the name;
// later openers see what is in it. The POSIX one is removed when its last
// user closes it (or, after users that died, when the next last one does);
// the fake keeps its blocks for its own life. The lock is robust: when
// a process dies while holding it, the next `lock` takes it all the same and
// says so, so one crashed process never locks the others out. The wake-up is
// a broadcast to every process that waits on the same name; it keeps no
// record of its waiters, so a process killed while it waits leaves nothing
// behind that could hold up the others.
//
// Two implementations: POSIX shared memory (`open_posix_shared_segment`, the
// one the program runs with) and an in-process fake (`fake_shared_segments_t`)
// whose time-outs follow a hand-driven clock.
//
// Threads: every operation may be called from any thread of any process; the
// object itself may be destroyed while no other thread of this process uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace shm {

enum class lock_result_e {
    locked,            // the lock is held
    owner_died,        // the lock is held; its previous holder died holding it, so the data may be half-written
    failed,            // the lock is not held (a system error, logged)
};

enum class wait_result_e {
    woken,       // `keep_waiting` returned false (before or after a wake-up)
    timed_out,   // the time passed and `keep_waiting` still returned true
    failed,      // the wait could not be made (a system error, logged); not held back by any time
};

class shared_segment_it {
public:
    virtual ~shared_segment_it() = default;

    // The shared bytes: `size()` of them, zero when the block was made.
    virtual uint8_t* data() noexcept = 0;
    virtual size_t size() const noexcept = 0;

    // Takes the lock, waiting as long as it takes. On `failed` the caller
    // must not touch the data and must not call `unlock`.
    virtual lock_result_e lock() = 0;
    virtual void unlock() = 0;

    // Wakes every waiter of this name, in every process.
    virtual void wake_all() = 0;
    // Returns as soon as `keep_waiting()` is false, which is asked before the
    // first sleep and after every wake-up; a `wake_all` made after a `true`
    // answer is never lost. `keep_waiting` only reads (the fake calls it with
    // an internal lock held); it never calls back into the segment.
    virtual wait_result_e wait(const std::function<bool()>& keep_waiting, std::chrono::milliseconds timeout) = 0;
};

// Opens (creating when missing) the POSIX shared memory object "/<name>" of
// `size` bytes, mode 0600, together with its lock and wake-up, which live in
// a hidden area after the data. The returned object counts as a user of the
// name until it is destroyed; destroying the last user removes the name. An
// object that another user owns, or whose size does not match, is refused. Returns null on failure, with `error`
// set to a text that names the failing call and its errno text; the caller
// logs it.
std::unique_ptr<shared_segment_it> open_posix_shared_segment(const std::string& name, size_t size,
                                                             std::string& error);

// Removes the name (tests and clean-up); processes that have it open keep it.
// True when it existed.
bool unlink_posix_shared_segment(const std::string& name);

// How a component opens its segment: the POSIX one in the program, a fake in
// tests. Returns null with `error` set on failure.
using segment_opener_t =
    std::function<std::unique_ptr<shared_segment_it>(const std::string& name, size_t size, std::string& error)>;

segment_opener_t posix_segment_opener();

}  // namespace shm
