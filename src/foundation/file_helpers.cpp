/*
 * File-system helpers shared by several components. They prune old files by name and age, make a
 * file's folders, ask a file's size, and replace a file atomically through a temporary file and a
 * rename. They also read a settings file whole within a byte bound and report the outcome as
 * `settings_read_e`. A settings reader words a failure with `settings_read_text` or
 * `settings_json_problem` and hands that text to `set_aside_unusable_settings_file`, which moves
 * the file to a free ".bad" name through `set_aside_file` and builds the user's notice.
 */
#include "foundation/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"

namespace shared {

namespace fs = std::filesystem;

namespace {

// The function name put into every report of the pruning.
constexpr const char* clean_fn = "clean_files_older_than";

// Moves a file-clock time onto the system clock, so it compares with `time(nullptr)`.
int64_t to_seconds_since_1970(fs::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// `fs::remove` returns false with no error when nothing was at the path; that case becomes an
// error, so a file that vanished after the listing is reported.
std::error_code remove_one(const fs::path& p) {
    std::error_code ec;
    if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec;
}

}  // namespace

void clean_files_older_than(const std::string& folder, const std::string& pattern, int64_t max_age_seconds, bool log) {
    clean_files_older_than(folder, pattern, max_age_seconds, log, static_cast<int64_t>(time(nullptr)), remove_one);
}

// The pattern is compiled before the folder is touched, so a bad pattern throws before anything is
// listed or removed.
void clean_files_older_than(const std::string& folder, const std::string& pattern, int64_t max_age_seconds, bool log,
                            int64_t now_seconds_since_1970, const remove_file_fn& remove_file) {
    const std::regex re(pattern, std::regex::ECMAScript | std::regex::icase);
    std::vector<fs::path> old_files;
    try {
        // Candidates are only collected here; removal waits until the whole listing has succeeded,
        // so a listing error removes nothing.
        for (fs::directory_iterator it(folder), end; it != end; ++it) {
            const fs::directory_entry& e = *it;
            // Example: now 1000, max age 100: files last written before 900 qualify, and one
            // written at exactly 900 stays.
            if (to_seconds_since_1970(e.last_write_time()) < now_seconds_since_1970 - max_age_seconds &&
                e.is_regular_file() && std::regex_match(e.path().filename().string(), re))
                old_files.push_back(e.path());
        }
    } catch (const fs::filesystem_error& e) {
        const std::error_code& ec = e.code();
        if (log)
            lgr_error(lgr_area_fs | lgr_area_exception, "Error: in: %s error says: %s on file: %s code: %d code message: %s",
                      clean_fn, e.what(), e.path1().c_str(), ec.value(), ec.message().c_str());
        else
            fprintf(stderr, "Error: in: %s error says: %s on file: %s code: %d code message: %s\n", clean_fn, e.what(),
                    e.path1().c_str(), ec.value(), ec.message().c_str());
        return;
    }
    for (const fs::path& p : old_files) {
        const std::error_code ec = remove_file(p);
        if (!ec) continue;
        if (log)
            lgr_error(lgr_area_fs, "Error: in: %s cannot delete file: %s code: %d code_message: %s", clean_fn, p.c_str(),
                      ec.value(), ec.message().c_str());
        else
            fprintf(stderr, "Error: in: %s cannot delete file: %s code: %d code_message: %s\n", clean_fn, p.c_str(),
                    ec.value(), ec.message().c_str());
    }
}

// "/a/b/c.txt" gives "/a/b". Trailing separators are stripped, but a lone "/" is kept. A bare
// "c.txt" gives an empty folder and fails.
bool create_directories_to_file(const std::string& path) {
    std::string folder = fs::path(path).parent_path().string();
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(folder, ec)) return true;
    if (folder.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        // Clears any error left by the `is_directory` check above, so the creation's own result is
        // judged.
        ec.clear();
        fs::create_directories(folder, ec);
        if (!ec && fs::is_directory(folder, ec)) return true;
        // No error but still no directory: reported as not a directory rather than with an empty
        // code.
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    }
    lgr_error(lgr_area_fs, "%s - cannot create directories to file: %s, error code: %d, says: %s",
              "create_directories_to_file", path.c_str(), ec.value(), ec.message().c_str());
    return false;
}

uint64_t get_file_size(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    // An empty file also gives 0, so 0 cannot tell empty from missing.
    return ec ? 0 : static_cast<uint64_t>(size);
}

bool write_file_replacing(const std::string& path, const std::string& text, unsigned mode, std::string& error) {
    std::string tmp = path + ".XXXXXX";
    // `mkostemp` replaces the six X's in place, so `tmp` holds the real name; the file is in
    // `path`'s folder, so the rename below stays on one file system.
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::string("mkostemp ") + tmp + " failed: " + std::strerror(errno);
        return false;
    }
    const auto fail = [&](const char* call) {
        error = std::string(call) + " " + tmp + " failed: " + std::strerror(errno);
        close(fd);
        unlink(tmp.c_str());
        return false;
    };
    // `mkostemp` creates the file with mode 0600; the requested mode is set before any text is
    // written.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("fchmod");
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, so the loop cannot spin.
        if (n <= 0) return fail("write");
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so the name never points at a file whose text is not on disk.
    if (fsync(fd) != 0) return fail("fsync");
    // The descriptor is closed whatever `close` returns, so this path only unlinks and does not
    // call `fail`, which would close it again.
    if (close(fd) != 0) {
        error = std::string("close ") + tmp + " failed: " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::string("rename ") + tmp + " failed: " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

settings_read_e read_settings_file(const std::string& path, std::string& text, uint64_t max_bytes) {
    text.clear();
    // O_NONBLOCK keeps a named pipe from blocking the open; O_NOCTTY keeps a terminal device from
    // becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? settings_read_e::missing : settings_read_e::unreadable;
    struct stat st {};
    settings_read_e result = settings_read_e::ok;
    // Kind and size are checked on the opened descriptor, so they describe the very file that is
    // read.
    if (::fstat(fd, &st) != 0) {
        result = settings_read_e::unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        result = settings_read_e::not_regular;
    } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        result = settings_read_e::too_large;
    } else {
        // One byte more than the bound is asked for, so a file that grew
        // since the check is still found out.
        text.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        for (;;) {
            if (got == text.size()) {
                if (got > max_bytes) {
                    result = settings_read_e::too_large;
                    break;
                }
                // Example: a 10-byte file gets a buffer of 11. If it has grown, the full buffer
                // grows to min(max + 1, 11 * 2 + 4096), and reading stops as too large once max +
                // 1 bytes have arrived.
                text.resize(std::min<uint64_t>(max_bytes + 1, text.size() * 2 + 4096));
            }
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = settings_read_e::unreadable;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        if (result == settings_read_e::ok && got > max_bytes) result = settings_read_e::too_large;
        // Drops the spare byte on success; any refusal empties the text.
        text.resize(result == settings_read_e::ok ? got : 0);
    }
    ::close(fd);
    if (result != settings_read_e::ok) text.clear();
    return result;
}

// `unreadable`, and any value outside the enum, fall through to the last return.
std::string settings_read_text(settings_read_e result, uint64_t max_bytes) {
    switch (result) {
    case settings_read_e::ok:
        return std::string();
    case settings_read_e::missing:
        return "it does not exist";
    case settings_read_e::not_regular:
        return "it is not a regular file";
    case settings_read_e::too_large:
        return "it is larger than " + std::to_string(max_bytes) + " bytes";
    case settings_read_e::unreadable:
        break;
    }
    return "it could not be read";
}

std::string settings_json_problem(const nlohmann::json& parsed) {
    if (parsed.is_discarded()) return "it is not valid JSON";
    // Valid JSON that is an array, number or string holds no settings.
    if (!parsed.is_object()) return "it holds no settings";
    return std::string();
}

std::string set_aside_file(const std::string& path, std::string& error) {
    error.clear();
    // Tries up to 1000 names, from ".bad" to ".bad.999".
    for (int n = 0; n <= set_aside_max_number; ++n) {
        const std::string kept = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        // RENAME_NOREPLACE fails with EEXIST on a taken name, so an earlier copy is never
        // overwritten.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system that cannot rename without replacing: look first.
            struct stat st {};
            // `lstat` counts even a dangling link at the name as taken. The check and the plain
            // rename are two steps, unlike the one-step rename above.
            if (::lstat(kept.c_str(), &st) == 0) continue;
            if (::rename(path.c_str(), kept.c_str()) == 0) return kept;
        }
        // Any other error stops the search at once; later names are not tried.
        error = "rename " + path + " to " + kept + " failed: " + std::strerror(errno);
        return std::string();
    }
    error = "no free name: " + path + ".bad to .bad." + std::to_string(set_aside_max_number) + " are all taken";
    return std::string();
}

settings_set_aside_t set_aside_unusable_settings_file(const char* origin, const std::string& path,
                                                      const std::string& why) {
    const std::string text = "The settings file " + path + " could not be used: " + why + ".";
    std::string error;
    const std::string kept = set_aside_file(path, error);
    // Not moved: the notice tells the user the file is left alone, and `left_in_place` tells the
    // caller not to write over it.
    if (kept.empty()) {
        lgr_error(lgr_area_fs, "%s - %s could not be used (%s) nor kept aside: %s; it is left as it is and not written",
                  origin, path.c_str(), why.c_str(), error.c_str());
        return {text + " Veltrano starts with the default settings; the file was not read and is left as it is, and "
                       "nothing is saved to it.",
                true};
    }
    lgr_error(lgr_area_fs, "%s - %s could not be used (%s); kept as %s, the defaults are used", origin, path.c_str(),
              why.c_str(), kept.c_str());
    return {text + " Veltrano starts with the default settings; the file was kept as " + kept + ".", false};
}

}  // namespace shared
