// Settings files that are not what a reader expects: each kind made at a
// path for the table tests of the readers (a folder, a named pipe no one
// writes, a link to an endless device, a file over the settings bound), and
// a file whose every set-aside name is taken.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/file_helpers.h"
#include "support/temp_dir.h"

namespace test {

enum class odd_file_e { folder, named_pipe, endless_device, oversize };

struct odd_file_case_t {
    const char* name;
    odd_file_e kind;
};

inline const std::vector<odd_file_case_t>& odd_file_cases() {
    static const std::vector<odd_file_case_t> cases = {
        {"a folder", odd_file_e::folder},
        {"a named pipe", odd_file_e::named_pipe},
        {"a link to /dev/zero", odd_file_e::endless_device},
        {"a file over the bound", odd_file_e::oversize},
    };
    return cases;
}

// Replaces whatever is at `path` with the odd file; false when it could not
// be made. The oversize file is valid JSON (an object with one long text),
// so only its size can refuse it.
inline bool make_odd_file(const std::string& path, odd_file_e kind) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    switch (kind) {
    case odd_file_e::folder:
        return std::filesystem::create_directory(path, ec);
    case odd_file_e::named_pipe:
        return mkfifo(path.c_str(), 0600) == 0;
    case odd_file_e::endless_device:
        std::filesystem::create_symlink("/dev/zero", path, ec);
        return !ec;
    case odd_file_e::oversize:
        write_file(path, "{\"x\": \"" + std::string(shared::settings_file_max_bytes, 'a') + "\"}");
        return std::filesystem::file_size(path, ec) > shared::settings_file_max_bytes;
    }
    return false;
}

// The `n`th name `shared::set_aside_file` tries for `path`: ".bad", then
// ".bad.1", ".bad.2", ...
inline std::string set_aside_name(const std::string& path, int n) {
    return path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
}

// Takes every name `shared::set_aside_file` could give `path`, each a file
// holding `text`: the file at `path` cannot be set aside.
inline void take_every_set_aside_name(const std::string& path, const std::string& text) {
    for (int n = 0; n <= shared::set_aside_max_number; ++n) write_file(set_aside_name(path, n), text);
}

}  // namespace test
