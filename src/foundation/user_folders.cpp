/*
 * Finds the user's home, data, documents and recordings folders from the environment, the password
 * database and the user-dirs.dirs file, falling back to fixed paths under the home folder.
 * user_documents_folder tries the environment, then the file, then "<home>/Documents". It gets
 * home once from user_home_folder and hands it to the file reader, so a "$HOME" in the file
 * expands to the same folder the fallback uses.
 */
#include "foundation/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "foundation/file_helpers.h"
#include "foundation/logger.h"

namespace shared {

namespace {

// XDG_DOCUMENTS_DIR="$HOME/Documents" from a user-dirs.dirs file; empty
// when there is no usable line.
std::string documents_from_user_dirs(const std::string& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is absolute; an unset, empty or relative value gives
    // "<home>/.config".
    const std::string folder = config != nullptr && config[0] == '/' ? config : home + "/.config";
    const std::string path = folder + "/user-dirs.dirs";
    std::string text;
    const settings_read_e read = read_settings_file(path, text);
    if (read != settings_read_e::ok) {
        // A missing file is the common case and is not logged; every other read failure is.
        if (read != settings_read_e::missing)
            lgr_error(lgr_area_fs, "user_documents_folder - %s is not read: %s", path.c_str(),
                      settings_read_text(read).c_str());
        return std::string();
    }
    std::istringstream in(text);
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        // One pair of surrounding quotes is stripped, so "\"$HOME/Docs\"" becomes $HOME/Docs; a
        // value that is a single quote character is left as it is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Only a leading "$HOME" is expanded: with home "/home/a", "$HOME/Docs" gives
        // "/home/a/Docs".
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        // A value that is still relative or empty is passed over, and the search goes on with
        // later lines.
        if (!value.empty() && value[0] == '/') return value;
    }
    return std::string();
}

// "/" + name under the home folder, without doubling the slash of "/".
std::string in_home(const std::string& home, const char* name) {
    // With home "/" this gives "/Documents", not "//Documents".
    return (home == "/" ? std::string() : home) + "/" + name;
}

}  // namespace

std::string user_home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // A record that does not fit in buf makes getpwuid_r fail, and the result is "/".
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

std::string user_app_data_folder() { return in_home(user_home_folder(), ".config"); }

std::string user_documents_folder() {
    const char* env = std::getenv("XDG_DOCUMENTS_DIR");
    if (env != nullptr && env[0] == '/') return env;
    const std::string home = user_home_folder();
    const std::string from_file = documents_from_user_dirs(home);
    if (!from_file.empty()) return from_file;
    return in_home(home, "Documents");
}

std::string user_recordings_folder() { return user_documents_folder() + "/Veltrano Recordings"; }

}  // namespace shared
