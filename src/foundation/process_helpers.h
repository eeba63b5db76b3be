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

// Where the program's own read-only files lie, for an executable in
// `exe_folder`: the folder that holds the "html" pages folder. The
// executable's own folder when "html" is there (the build tree), otherwise
// `<exe_folder>/../share/veltrano` when its "html" is there (installed under
// a prefix such as /usr). `installed` says which one was taken; `folder` is
// empty when neither has the pages. Nothing is cached: the folders are
// looked at on each call. Any thread.
struct data_folder_t {
    std::string folder;
    bool installed = false;
};
data_folder_t find_data_folder(const std::string& exe_folder);

// The program's data folder for the module that holds `anchor` (see
// html_path_module_dir), as find_data_folder finds it. The first call, and
// any call that finds another folder than the call before, logs which folder
// the pages come from. Empty when there is none (logged). Any thread.
std::string program_data_folder(const char* anchor);

// The window icon for an executable in `exe_folder`: "veltrano.png" beside
// it (the build tree), otherwise the 256-pixel picture of the icon theme
// under `<exe_folder>/../share/icons/hicolor` (installed). Empty when
// neither file exists. Any thread.
std::string find_window_icon(const std::string& exe_folder);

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
