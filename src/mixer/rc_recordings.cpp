#include "mixer/rc_recordings.h"

#include "mixer/mixer_links.h"

#include "foundation/file_helpers.h"
#include "foundation/logger.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace {

constexpr size_t max_session_name_bytes = 100;

std::string home_folder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return "/";
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" from a user-dirs.dirs file.
std::string documents_from_user_dirs(const std::string& home)
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string folder = config != nullptr && config[0] == '/' ? config : home + "/.config";
    // Read only when it is a regular file of a sane size: a named pipe or a
    // link to a device in its place must not hold the caller.
    const std::string path = folder + "/user-dirs.dirs";
    std::string text;
    const shared::settings_read_e read = shared::read_settings_file(path, text);
    if (read != shared::settings_read_e::ok) {
        if (read != shared::settings_read_e::missing)
            lgr_error(lgr_area_fs, "rc_documents_folder - %s is not read: %s", path.c_str(),
                      shared::settings_read_text(read).c_str());
        return std::string();
    }
    std::istringstream in(text);
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value[0] == '/') return value;
    }
    return std::string();
}

}  // namespace

std::string rc_documents_folder()
{
    const char* env = std::getenv("XDG_DOCUMENTS_DIR");
    if (env != nullptr && env[0] == '/') return env;
    const std::string home = home_folder();
    const std::string from_file = documents_from_user_dirs(home);
    if (!from_file.empty()) return from_file;
    return (home == "/" ? std::string() : home) + "/Documents";
}

std::string rc_recordings_folder() { return rc_documents_folder() + "/Veltrano Recordings"; }

std::string rc_safe_session_name(const std::string& session_name)
{
    std::string s = session_name;
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
    }
    const std::string before = s;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool in_run = before[i] == '.' && ((i + 1 < before.size() && before[i + 1] == '.') ||
                                                 (i > 0 && before[i - 1] == '.'));
        if (in_run) s[i] = '_';
    }
    // Runs are gone; a leading dot would still hide the file.
    if (!s.empty() && s[0] == '.') s[0] = '_';
    if (s.size() > max_session_name_bytes) {
        size_t cut = max_session_name_bytes;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s;
}

std::string rc_recording_file_name(const std::string& session_name, const std::tm& t)
{
    return rc_safe_session_name(session_name) + "_" + std::to_string(t.tm_year + 1900) + "_" +
           std::to_string(t.tm_mon + 1) + "_" + std::to_string(t.tm_mday) + "_" + std::to_string(t.tm_hour) + "." +
           std::to_string(t.tm_min) + "." + std::to_string(t.tm_sec) + ".wav";
}

std::string rc_unused_path(const std::string& folder, const std::string& name)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::path(folder) / name;
    if (!fs::exists(base, ec)) return base.string();
    const std::string stem = base.stem().string();
    const std::string ext = base.extension().string();
    for (int n = 2;; ++n) {
        const fs::path p = fs::path(folder) / (stem + "_" + std::to_string(n) + ext);
        if (!fs::exists(p, ec)) return p.string();
    }
}

std::vector<std::string> rc_list_recorded_files(const std::string& folder, const std::string& extension)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        if (it->path().extension().string() == "." + extension) files.push_back(it->path().string());
    }
    return files;
}

std::vector<std::string> mixer_gui_it::list_recorded_files(const std::string& extension)
{
    return rc_list_recorded_files(rc_recordings_folder(), extension);
}
