/*
 * Turns a session name and a local time into a recording's file name, finds a path in the
 * recordings folder that no existing file uses, and lists the recordings already there.
 * rc_recording_file_name runs the name through rc_safe_session_name first. rc_unused_path only
 * checks for existing files and creates nothing, so the writer that opens the path makes the file.
 */
#include "mixer/rc_recordings.h"

#include "mixer/mixer_links.h"

#include "foundation/user_folders.h"

#include <filesystem>
#include <system_error>

namespace {

constexpr size_t max_session_name_bytes = 100;

}  // namespace

std::string rc_recordings_folder() { return shared::user_recordings_folder(); }

std::string rc_safe_session_name(const std::string& session_name)
{
    std::string s = session_name;
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
    }
    // Dot runs are judged on this copy, so replacing the first dot of a pair does not make the
    // second look like a lone dot: "a..b" becomes "a__b", while "a.b" stays as it is.
    const std::string before = s;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool in_run = before[i] == '.' && ((i + 1 < before.size() && before[i + 1] == '.') ||
                                                 (i > 0 && before[i - 1] == '.'));
        if (in_run) s[i] = '_';
    }
    // Runs are gone; a leading dot would still hide the file.
    if (!s.empty() && s[0] == '.') s[0] = '_';
    if (s.size() > max_session_name_bytes) {
        // Backs up while s[cut] is a UTF-8 continuation byte (10xxxxxx), so the cut lands on the
        // start of a character. If a two-byte character starts at byte 99, cut moves from 100 to
        // 99 and the whole character is dropped.
        size_t cut = max_session_name_bytes;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s;
}

std::string rc_recording_file_name(const std::string& session_name, const std::tm& t)
{
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted; the other fields are used
    // as they are.
    return rc_safe_session_name(session_name) + "_" + std::to_string(t.tm_year + 1900) + "_" +
           std::to_string(t.tm_mon + 1) + "_" + std::to_string(t.tm_mday) + "_" + std::to_string(t.tm_hour) + "." +
           std::to_string(t.tm_min) + "." + std::to_string(t.tm_sec) + ".wav";
}

std::string rc_unused_path(const std::string& folder, const std::string& name)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::path(folder) / name;
    // An error from exists() counts as "not there", so the base path is returned.
    if (!fs::exists(base, ec)) return base.string();
    const std::string stem = base.stem().string();
    const std::string ext = base.extension().string();
    // Tries _2, _3 and so on with no upper bound: if "x.wav" and "x_2.wav" exist, "x_3.wav" is
    // returned.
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
    // The first error, whether opening or stepping, ends the listing and keeps what was collected
    // so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        // extension() includes the dot, hence the "." prefix; the comparison is case-sensitive.
        if (it->path().extension().string() == "." + extension) files.push_back(it->path().string());
    }
    return files;
}

// Always lists the recordings folder.
std::vector<std::string> mixer_gui_it::list_recorded_files(const std::string& extension)
{
    return rc_list_recorded_files(rc_recordings_folder(), extension);
}
