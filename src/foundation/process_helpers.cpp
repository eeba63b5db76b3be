/*
 * Finds the folder of the loaded executable from an address inside it, then looks for the
 * program's pages and window icon beside it or under the installation prefix above it. It also
 * wraps a process-shared mutex lock and pipe descriptors in owning types. html_path_module_dir
 * feeds split_module_path, whose folder program_data_folder hands to find_data_folder before
 * logging the answer whenever it changes. create_pipe_overlapped passes its two ends to
 * unique_fd_t, whose reset closes what it held.
 */
#include "foundation/process_helpers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "foundation/logger.h"

namespace shared {

win_mutex_guard_t::win_mutex_guard_t(pthread_mutex_t* mutex) noexcept : mutex_(mutex) {
    if (mutex_ == nullptr) return;
    // Any result other than 0 or EOWNERDEAD leaves locked_ false, so owns() reports it and the
    // destructor does not unlock.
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
    // "/usr/bin/veltrano" gives folder "/usr/bin", stem "veltrano" and no extension; in
    // "/opt/a.b/prog" the last dot lies before the slash, so the stem is "prog" with no extension.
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
        // readlink writes no terminating NUL and returns at most the buffer's size, so a result
        // that fills the buffer may be cut short and is refused below.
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
    // Both parts are empty only when the path held no '/'; "/veltrano" still gives stem "veltrano"
    // and an empty folder.
    if (m.folder.empty() && m.stem.empty())
        lgr_error(lgr_area_fs | lgr_area_ui, "desktop_utils, html_path_module_dir module: %s is not in any folder, failing",
                  path.c_str());
    return m;
}

namespace {

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `<exe_folder>/../<rest>` without the "..", so that logs and pages name
// /usr/share/... rather than /usr/bin/../share/...
std::string beside_prefix(const std::string& exe_folder, const char* rest) {
    return (std::filesystem::path(exe_folder) / ".." / rest).lexically_normal().string();
}

}  // namespace

data_folder_t find_data_folder(const std::string& exe_folder) {
    if (exe_folder.empty()) return {};
    // The build tree is tried first, so a folder with pages both beside it and under the prefix
    // takes the ones beside it.
    if (is_dir(exe_folder + "/html")) return {exe_folder, false};
    const std::string installed = beside_prefix(exe_folder, "share/veltrano");
    if (is_dir(installed + "/html")) return {installed, true};
    return {};
}

std::string program_data_folder(const char* anchor) {
    const module_path_t m = html_path_module_dir(anchor);
    const data_folder_t found = find_data_folder(m.folder);
    // Said once, and again only if the answer changes (a build tree whose
    // pages were copied in or removed while the program runs).
    static std::mutex mutex;
    static std::string said;
    static bool have_said = false;
    // Any thread may call, so the statics are read and written under the lock; the folder lookup
    // above runs outside it.
    std::lock_guard<std::mutex> lock(mutex);
    if (!have_said || said != found.folder) {
        have_said = true;
        said = found.folder;
        // With no executable folder, the prefix path is printed as empty instead of being built
        // from an empty folder.
        if (found.folder.empty())
            lgr_error(lgr_area_fs | lgr_area_ui,
                      "process_helpers, program_data_folder - no html folder beside %s nor under %s", m.folder.c_str(),
                      m.folder.empty() ? "" : beside_prefix(m.folder, "share/veltrano").c_str());
        else
            lgr_message(lgr_area_fs | lgr_area_ui, "process_helpers, program_data_folder - pages from %s/html (%s)",
                        found.folder.c_str(),
                        found.installed ? "installed: none beside the executable" : "beside the executable");
    }
    return found.folder;
}

std::string find_window_icon(const std::string& exe_folder) {
    if (exe_folder.empty()) return {};
    const std::string beside = exe_folder + "/veltrano.png";
    if (is_file(beside)) return beside;
    const std::string installed = beside_prefix(exe_folder, "share/icons/hicolor/256x256/apps/veltrano.png");
    return is_file(installed) ? installed : std::string();
}

void unique_fd_t::reset(int fd) noexcept {
    // Any negative value counts as empty, so reset() with its default of -1 only closes.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

bool create_pipe_overlapped(unique_fd_t& read_end, unique_fd_t& write_end, size_t buffer_size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        lgr_error(lgr_area_rpc | lgr_area_audio, "create_pipe_overlapped, pipe2 error, errno: %d", errno);
        return false;
    }
    // F_SETPIPE_SZ takes an int, so the wish is capped at 1 GiB to fit; the fcntl result is not
    // checked, since the pipe is kept either way.
    if (buffer_size > 0) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(buffer_size, 1u << 30)));
    // The ends are stored only after pipe2 succeeded, so a failure leaves the caller's descriptors
    // as they were; reset closes whatever each held before.
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

}  // namespace shared
