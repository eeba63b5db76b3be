/*
 * Reads settings files as JSON and finds the running executable's folder. config_read_js reads
 * through read_settings_file, parses with nlohmann::json and turns every failure into null.
 * exe_folder_utf8 resolves /proc/self/exe, and exe_folder converts that result to UTF-16.
 */
#include "foundation/json_file.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "foundation/file_helpers.h"
#include "foundation/utf16_text.h"

namespace shared {

namespace {

std::string type_name_of(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, so free releases it. A nonzero status falls back to
    // the mangled name.
    std::unique_ptr<char, decltype(&free)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

}  // namespace

nlohmann::json config_read_js(std::string path) {
    std::string text;
    // Empty text returns null without parsing, so an empty file writes nothing to stderr.
    if (read_settings_file(path, text) != settings_read_e::ok || text.empty()) return nullptr;
    try {
        // No callback, exceptions enabled, comments rejected.
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const std::exception& e) {
        fprintf(stderr, "utils::config_read_js from: %s, exception of type: %s, which says: %s\n", path.c_str(),
                type_name_of(e).c_str(), e.what());
        return nullptr;
    }
}

std::string exe_folder_utf8() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink writes no NUL, so the returned length is used. A length that fills the buffer may
    // be truncated and is treated as failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::u16string exe_folder() { return to_utf16(exe_folder_utf8()); }

}  // namespace shared
