// POSIX shared memory for `shared_segment_it`.
//
// Layout of the object: the caller's `size` bytes first, then, from the next
// multiple of 64, a control block: a marker that says the block is ready, the
// robust process-shared mutex, and a 32-bit wake sequence that waiters sleep
// on with a shared futex. A futex keeps no per-waiter state in the shared
// memory, unlike a process-shared pthread condition variable, whose
// broadcast can stall for good when a waiter was killed at the wrong moment.
//
// Creation is serialised between processes with flock on the object's file
// descriptor: whoever holds it and finds the object empty sizes it and sets
// up the control block; the others find it ready.
//
// Every open object holds a shared open-file-description lock on the
// object's first byte until it is closed (the kernel drops it when a process
// dies). The one that closes and can then take the exclusive lock is the
// last user and removes the name, under that lock. An opener takes its
// shared lock before it looks at the object and starts again when it finds
// the object already removed (no links), so a name is never removed under a
// user and two users never end up with two different objects.
#include "platform/shm/shared_segment.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "foundation/logger.h"

namespace shm {
namespace {

constexpr uint32_t ready_marker = 0x6b667362;  // "kfsb"

struct control_block_t {
    std::atomic<uint32_t> ready;
    uint32_t data_size;
    std::atomic<uint32_t> wake_sequence;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

size_t control_offset(size_t size) { return (size + 63) / 64 * 64; }

std::string errno_text(const char* call, int err) { return std::string(call) + " failed: " + std::strerror(err); }

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Closes the descriptor when the open fails half-way.
struct fd_guard_t {
    int fd = -1;
    ~fd_guard_t() {
        if (fd >= 0) close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// The users' lock on the object's first byte: shared (F_RDLCK) while open,
// exclusive (F_WRLCK) to remove it. 0 or the errno.
int users_lock(int fd, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int init_control(control_block_t* c, size_t size) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(&c->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return rc;
    c->data_size = static_cast<uint32_t>(size);
    c->wake_sequence.store(0);
    c->ready.store(ready_marker, std::memory_order_release);
    return 0;
}

class posix_shared_segment_t final : public shared_segment_it {
public:
    // `fd` holds the users' shared lock when `counted`.
    posix_shared_segment_t(std::string path, int fd, bool counted, void* base, size_t mapped, size_t size)
        : path_(std::move(path)),
          fd_(fd),
          counted_(counted),
          base_(static_cast<uint8_t*>(base)),
          mapped_(mapped),
          size_(size),
          control_(reinterpret_cast<control_block_t*>(base_ + control_offset(size))) {}
    ~posix_shared_segment_t() override {
        munmap(base_, mapped_);
        // The exclusive lock is had only when no other open object holds the
        // shared one: this was the last user.
        if (counted_ && users_lock(fd_, F_WRLCK, false) == 0 && shm_unlink(path_.c_str()) != 0)
            lgr_error(lgr_area_posix, "posix_shared_segment_t::~posix_shared_segment_t - shm_unlink %s failed: %s",
                      path_.c_str(), std::strerror(errno));
        close(fd_);
    }

    uint8_t* data() noexcept override { return base_; }
    size_t size() const noexcept override { return size_; }

    lock_result_e lock() override {
        const int rc = pthread_mutex_lock(&control_->mutex);
        if (rc == 0) return lock_result_e::locked;
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&control_->mutex);
            return lock_result_e::owner_died;
        }
        lgr_error(lgr_area_posix, "posix_shared_segment_t::lock - pthread_mutex_lock failed: %s", std::strerror(rc));
        return lock_result_e::failed;
    }

    void unlock() override { pthread_mutex_unlock(&control_->mutex); }

    void wake_all() override {
        control_->wake_sequence.fetch_add(1);
        futex(&control_->wake_sequence, FUTEX_WAKE, INT_MAX, nullptr);
    }

    wait_result_e wait(const std::function<bool()>& keep_waiting, std::chrono::milliseconds timeout) override {
        const int64_t deadline = monotonic_ms() + timeout.count();
        for (;;) {
            // Read before asking, so a wake-up between the question and the
            // sleep changes the word and the sleep returns at once.
            const uint32_t seen = control_->wake_sequence.load();
            if (!keep_waiting()) return wait_result_e::woken;
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0) return wait_result_e::timed_out;
            const timespec rel{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1'000'000};
            if (futex(&control_->wake_sequence, FUTEX_WAIT, seen, &rel) != 0 && errno != EAGAIN &&
                errno != EINTR && errno != ETIMEDOUT) {
                lgr_error(lgr_area_posix, "posix_shared_segment_t::wait - futex wait failed: %s", std::strerror(errno));
                return wait_result_e::failed;
            }
        }
    }

private:
    std::string path_;
    int fd_;
    bool counted_;
    uint8_t* base_;
    size_t mapped_;
    size_t size_;
    control_block_t* control_;
};

}  // namespace

namespace {

// One try of `open_posix_shared_segment`; sets `removed` and returns null
// when the object it opened was removed by its last user meanwhile.
std::unique_ptr<shared_segment_it> open_once(const std::string& path, size_t size, bool& removed,
                                             std::string& error) {
    const size_t total = control_offset(size) + sizeof(control_block_t);
    fd_guard_t fd{shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (fd.fd < 0) {
        error = errno_text("shm_open", errno);
        return nullptr;
    }
    // Without the lock (a file system that has none) the object is used as
    // it is and never removed.
    const int lock_error = users_lock(fd.fd, F_RDLCK, true);
    if (lock_error != 0)
        lgr_message(lgr_area_posix, "posix_shared_segment.cpp, open_once - %s stays after its last user: %s",
                    path.c_str(), errno_text("fcntl F_OFD_SETLKW", lock_error).c_str());
    if (flock(fd.fd, LOCK_EX) != 0) {
        error = errno_text("flock", errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) {
        error = errno_text("fstat", errno);
        return nullptr;
    }
    if (st.st_nlink == 0) {
        removed = true;
        return nullptr;
    }
    if (st.st_uid != geteuid()) {
        error = "shm_open: " + path + " belongs to another user";
        return nullptr;
    }
    if ((st.st_mode & 0777) != 0600 && fchmod(fd.fd, 0600) != 0) {
        error = errno_text("fchmod", errno);
        return nullptr;
    }
    if (st.st_size == 0) {
        if (ftruncate(fd.fd, static_cast<off_t>(total)) != 0) {
            error = errno_text("ftruncate", errno);
            return nullptr;
        }
    } else if (static_cast<size_t>(st.st_size) != total) {
        error = "shm_open: " + path + " has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(total);
        return nullptr;
    }
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (base == MAP_FAILED) {
        error = errno_text("mmap", errno);
        return nullptr;
    }
    auto* control = reinterpret_cast<control_block_t*>(static_cast<uint8_t*>(base) + control_offset(size));
    if (control->ready.load(std::memory_order_acquire) != ready_marker) {
        // Made just now, or by a process that died before it was done.
        const int rc = init_control(control, size);
        if (rc != 0) {
            munmap(base, total);
            error = errno_text("pthread_mutex_init", rc);
            return nullptr;
        }
    } else if (control->data_size != size) {
        munmap(base, total);
        error = "shm_open: " + path + " was made for another size";
        return nullptr;
    }
    flock(fd.fd, LOCK_UN);
    // The descriptor keeps the users' lock until the segment is closed.
    return std::make_unique<posix_shared_segment_t>(path, fd.release(), lock_error == 0, base, total, size);
}

}  // namespace

std::unique_ptr<shared_segment_it> open_posix_shared_segment(const std::string& name, size_t size,
                                                             std::string& error) {
    // A last user that closes between our open and our lock removes the
    // object: the next try makes a new one. Only ever more users closing
    // just then can make it fail again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool removed = false;
        auto segment = open_once("/" + name, size, removed, error);
        if (!removed) return segment;
    }
    error = "shm_open: /" + name + " was removed by its last user at every try";
    return nullptr;
}

bool unlink_posix_shared_segment(const std::string& name) { return shm_unlink(("/" + name).c_str()) == 0; }

segment_opener_t posix_segment_opener() { return &open_posix_shared_segment; }

}  // namespace shm
