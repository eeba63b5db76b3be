#include "foundation/process_helpers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/logger.h"

namespace shared {

win_mutex_guard_t::win_mutex_guard_t(pthread_mutex_t* mutex) noexcept : mutex_(mutex) {
    if (mutex_ == nullptr) return;
    const int rc = pthread_mutex_lock(mutex_);
    if (rc == 0) {
        locked_ = true;
    } else if (rc == EOWNERDEAD) {
        // We own it now; whatever the dead owner guarded is ours to put right.
        pthread_mutex_consistent(mutex_);
        locked_ = true;
    }
}

win_mutex_guard_t::~win_mutex_guard_t() {
    if (locked_) pthread_mutex_unlock(mutex_);
}

module_path_t split_module_path(const std::string& path) {
    module_path_t m;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return m;
    m.folder = path.substr(0, slash);
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > slash) {
        m.stem = path.substr(slash + 1, dot - slash - 1);
        m.extension = path.substr(dot);
    } else {
        m.stem = path.substr(slash + 1);
    }
    return m;
}

module_path_t html_path_module_dir(const char* address) {
    const char* what = address != nullptr ? address : "";
    std::string path;
    Dl_info info{};
    // The loader names the main program as it was started (maybe relative):
    // only an absolute name is taken, the executable's own link otherwise.
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        path = info.dli_fname;
    } else {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        if (n <= 0) {
            lgr_error(lgr_area_fs | lgr_area_ui,
                      "desktop_utils, html_path_module_dir - cannot get module path, errno: %d, address points to a "
                      "file: %s",
                      errno, what);
            return {};
        }
        if (static_cast<size_t>(n) >= sizeof buf) {
            lgr_error(lgr_area_fs | lgr_area_ui,
                      "desktop_utils, html_path_module_dir - module path too long, address points to a file: %s", what);
            return {};
        }
        path.assign(buf, static_cast<size_t>(n));
    }
    module_path_t m = split_module_path(path);
    if (m.folder.empty() && m.stem.empty())
        lgr_error(lgr_area_fs | lgr_area_ui, "desktop_utils, html_path_module_dir module: %s is not in any folder, failing",
                  path.c_str());
    return m;
}

void unique_fd_t::reset(int fd) noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

bool create_pipe_overlapped(unique_fd_t& read_end, unique_fd_t& write_end, size_t buffer_size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        lgr_error(lgr_area_rpc | lgr_area_audio, "create_pipe_overlapped, pipe2 error, errno: %d", errno);
        return false;
    }
    if (buffer_size > 0) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(buffer_size, 1u << 30)));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

}  // namespace shared
