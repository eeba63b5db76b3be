// File-system chores that several components share: pruning old files of a
// cache folder, making the folders for a file, asking a file's size, reading
// a settings file whole, setting aside a settings file that cannot be used.
//
// Paths are UTF-8 text. Threads: any thread. Failures: logged (or written to
// the standard error stream when asked) and returned as false or 0.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace shared {

// Removes the regular files (links followed) directly in `folder`, never in
// its subfolders, whose whole name matches `pattern` (ECMAScript, case
// ignored) and whose last write is more than `max_age_seconds` ago.
//
// A file that cannot be removed is reported
// ("Error: in: clean_files_older_than cannot delete file: ...") and the
// others are still removed. An error while listing the folder (a missing
// folder, an unreadable entry) is reported
// ("Error: in: clean_files_older_than error says: ...") and nothing at all
// is removed. Reports go to the log when `log` is true, to the standard
// error stream otherwise. An invalid pattern throws std::regex_error.
void clean_files_older_than(const std::string& folder, const std::string& pattern, int64_t max_age_seconds, bool log);

// The same with the clock and the removal given, for tests.
using remove_file_fn = std::function<std::error_code(const std::filesystem::path&)>;
void clean_files_older_than(const std::string& folder, const std::string& pattern, int64_t max_age_seconds, bool log,
                            int64_t now_seconds_since_1970, const remove_file_fn& remove_file);

// Makes the folder of the file at `path` and every missing folder above it.
// True when the folder exists afterwards; false, logged, otherwise (also
// for a bare file name, which has no folder).
bool create_directories_to_file(const std::string& path);

// The size in bytes of the file (links followed); 0 when it cannot be
// asked (missing, no access, not a file).
uint64_t get_file_size(const std::string& path);

// Replaces the file at `path` with `text` so that a reader sees either the
// old file or the whole new one: the text goes to a temporary file in the
// same folder (created with `mode`, flushed to disk), which is then renamed
// over `path`. On failure the old file stays as it was, the temporary file is
// removed, and `error` names the failing call with its errno text; the caller
// logs it. The folder must exist.
bool write_file_replacing(const std::string& path, const std::string& text, unsigned mode, std::string& error);

// The largest settings or configuration file the program reads: far above
// any the program writes (the largest, the window's settings with 128
// channels, stays well under 1 MB), and a bound on what a file can cost.
inline constexpr uint64_t settings_file_max_bytes = 4 * 1024 * 1024;

enum class settings_read_e {
    ok,
    missing,      // no such file (or a folder on its path is missing)
    not_regular,  // a folder, a named pipe, a device, a socket (links followed)
    too_large,    // more than the bound
    unreadable,   // cannot be opened (access) or read
};

// Reads the whole file at `path` into `text` when it is a regular file
// (links followed) of at most `max_bytes`; anything else leaves `text` empty
// and says why. The file is opened without waiting (a named pipe never
// blocks the open) and its kind and size are checked on the opened file; a
// file that grows past the bound while it is read is refused too, so a link
// to an endless device costs nothing. Logs nothing: each reader reports
// through its own error path (`settings_read_text`).
settings_read_e read_settings_file(const std::string& path, std::string& text,
                                   uint64_t max_bytes = settings_file_max_bytes);

// Why a file was not read, for the readers' log lines and messages:
// "it is not a regular file", "it is larger than 4194304 bytes", ...;
// empty for `ok`.
std::string settings_read_text(settings_read_e result, uint64_t max_bytes = settings_file_max_bytes);

// Why a settings file's parsed text cannot be used, worded as above: "it is
// not valid JSON" (`parsed` discarded) or "it holds no settings" (no JSON
// object); empty for an object.
std::string settings_json_problem(const nlohmann::json& parsed);

// How far the names of `set_aside_file` go: "<path>.bad.999" is the last.
inline constexpr int set_aside_max_number = 999;

// Moves whatever is at `path` (a link as the link itself) to the first of
// "<path>.bad", "<path>.bad.1", "<path>.bad.2", ... that is free, so that a
// copy kept before is never replaced. The name it now has; empty, with
// `error` naming the failing call and its errno text, when it stays where it
// is (the caller logs it).
std::string set_aside_file(const std::string& path, std::string& error);

// What `set_aside_unusable_settings_file` did with a settings file.
struct settings_set_aside_t {
    std::string notice;          // the text for the user
    bool left_in_place = false;  // it could not be moved: the caller must not write over it
};

// A settings file that could not be used when the program starts (`why`,
// worded as `settings_read_text` words it): the program goes on with the
// defaults and writes them over `path` later, so the file is set aside
// first and nothing the user had is lost. Logs from `origin` where it went
// (or why it could not be moved) and returns the text for the user:
// "The settings file <path> could not be used: <why>. Veltrano starts with
// the default settings; the file was kept as <kept>." When it could not be
// moved (no free name, the rename refused) it stays where it is,
// `left_in_place` is set and the text ends "...default settings; the file
// was not read and is left as it is, and nothing is saved to it.": the
// caller then never writes that file.
settings_set_aside_t set_aside_unusable_settings_file(const char* origin, const std::string& path,
                                                      const std::string& why);

}  // namespace shared
