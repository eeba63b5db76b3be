// Process helpers: a scope guard over a process-shared mutex, the location
// of the module that holds an address, and a one-way pipe pair.
//
// Threads: any thread. The guard acts for the calling thread only.
// Failures: logged; the location is empty and the pipe call returns false.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>

namespace shared {

// Holds `mutex` (a process-shared mutex, robust or not) from construction to
// destruction, waiting without time limit. When a robust mutex's previous
// owner died holding it, the guard takes it over and marks it consistent
// again, so the mutex stays usable for everyone after this guard. A null
// mutex, or one that cannot be locked, makes a guard that does nothing.
class win_mutex_guard_t {
public:
    explicit win_mutex_guard_t(pthread_mutex_t* mutex) noexcept;
    ~win_mutex_guard_t();
    win_mutex_guard_t(const win_mutex_guard_t&) = delete;
    win_mutex_guard_t& operator=(const win_mutex_guard_t&) = delete;

    bool owns() const noexcept { return locked_; }

private:
    pthread_mutex_t* mutex_;
    bool locked_ = false;
};

// Where a module (the executable or a shared library) lies: its folder
// without a trailing '/', its file name without extension, and the
// extension with its dot (empty when the name has none).
struct module_path_t {
    std::string folder;
    std::string stem;
    std::string extension;
};

// Splits an absolute module path; all three parts are empty when the path
// holds no '/'.
module_path_t split_module_path(const std::string& path);

// The module that holds `address`. The callers pass the address of a text
// inside the module (a source file's name), which the error lines print.
// Empty on failure (logged).
module_path_t html_path_module_dir(const char* address);

// An owned file descriptor, closed on destruction.
class unique_fd_t {
public:
    unique_fd_t() noexcept = default;
    explicit unique_fd_t(int fd) noexcept : fd_(fd) {}
    ~unique_fd_t() { reset(); }
    unique_fd_t(unique_fd_t&& o) noexcept : fd_(o.release()) {}
    unique_fd_t& operator=(unique_fd_t&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    unique_fd_t(const unique_fd_t&) = delete;
    unique_fd_t& operator=(const unique_fd_t&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// A connected one-way pipe, both ends non-blocking and closed on exec, for
// use with an event loop. `buffer_size` (bytes, 0 for the system's default)
// is a wish: the kernel may round it or refuse it, and the pipe is made
// either way. On success both ends are stored and true is returned; on
// failure the ends are left alone and false is returned (logged).
bool create_pipe_overlapped(unique_fd_t& read_end, unique_fd_t& write_end, size_t buffer_size);

}  // namespace shared
