// Whole files read as JSON, and the executable's folder.
//
// Threads: all reentrant, no state. Failures: `config_read_js` never throws;
// null is its only sign of failure.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace shared {

// Reads the whole file at `path` (UTF-8) and parses it as JSON (comments
// not allowed). Returns null when the file cannot be opened or read, when it
// is not a regular file of at most `settings_file_max_bytes`
// (file_helpers.h), when it is empty, or when it is not JSON; only the last
// writes a line to the
// standard error stream:
// "utils::config_read_js from: <path>, exception of type: <type>, which says: <message>".
nlohmann::json config_read_js(std::string path);

// The folder of the running executable, without a trailing '/'; the whole
// path when it holds no '/', empty when the executable cannot be found.
std::u16string exe_folder();
std::string exe_folder_utf8();

}  // namespace shared
