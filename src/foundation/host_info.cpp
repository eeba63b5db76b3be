/*
 * Gathers what the program reports about its host: the OS name from an os-release file, the kernel
 * release and architecture from uname, and maker, model and serial number from DMI files, all read
 * below one root folder. collect_system_info does the reading and keeps no state.
 * extract_system_info stores the first successful result in g_info behind a lock and an atomic
 * flag, and system_info, os_description, machine_serial_number and manufacturer_and_model read
 * that stored copy. host_description_of builds the JSON object for the service and drops fields
 * left at their defaults. The user, host-name and plug-in-kind helpers stand apart from the
 * collection.
 */
#include "foundation/host_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/logger.h"
#include "foundation/utf16_text.h"

namespace shared {

namespace {

constexpr uint32_t system_info_area = 0x8000 | lgr_area_exception;

// Reads the whole file in binary mode. Returns false only when the file cannot be opened or a hard
// read error occurs, so an empty file gives true with an empty `out`.
bool read_text_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// Strips ASCII whitespace at both ends, e.g. " a b\n" gives "a b"; empty or all-whitespace input
// gives an empty string.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// One os-release value: bare, or in single or double quotes; inside double
// quotes a backslash escapes the next character.
std::string os_release_value(const std::string& raw) {
    const std::string v = trim(raw);
    // An unquoted value is returned trimmed, with no escape handling.
    if (v.empty() || (v[0] != '"' && v[0] != '\'')) return v;
    const char quote = v[0];
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
        // Text after the closing quote is dropped, and an unclosed quote keeps everything to the
        // end. For example "A \"b\"" x gives A "b"; inside single quotes a backslash stays
        // literal.
        if (v[i] == quote) break;
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

std::string os_release_field(const std::string& text, const std::string& key, bool& found) {
    std::istringstream lines(text);
    std::string line;
    found = false;
    std::string value;
    while (std::getline(lines, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        const size_t eq = t.find('=');
        // The key must equal the whole text before the first '=', so "PRETTY_NAME =x" with a space
        // does not match.
        if (eq == std::string::npos || t.substr(0, eq) != key) continue;
        value = os_release_value(t.substr(eq + 1));
        // `found` is set even when the value is empty, so an empty PRETTY_NAME stays empty rather
        // than becoming "Linux".
        found = true;  // the last assignment wins, as in a shell
    }
    return value;
}

std::string dmi_field(const std::string& root, const char* name) {
    std::string text;
    // Empty when the attribute file cannot be read.
    if (!read_text_file(root + "/sys/class/dmi/id/" + name, text)) return std::string();
    return trim(text);
}

// Placeholder serials become empty, so the caller falls back to the next source.
std::string non_placeholder(std::string serial) { return is_placeholder_serial(serial) ? std::string() : serial; }

// Written once, under the lock, before `g_collected` is set; read without
// the lock only after `g_collected` was seen set.
std::mutex g_collect_lock;
std::atomic<bool> g_collected{false};
system_info_t g_info;

}  // namespace

// When uname fails, both fields stay empty and root keeps its default "/".
system_info_source_t live_system_info_source() {
    system_info_source_t s;
    utsname u{};
    if (uname(&u) == 0) {
        s.kernel_release = u.release;
        s.machine = u.machine;
    }
    return s;
}

system_info_t collect_system_info(const system_info_source_t& source, bool* ok) {
    system_info_t info;
    if (ok != nullptr) *ok = false;
    // Trailing slashes are removed, so root "/" becomes "" and paths start "/etc/…", while a
    // fixture root "t/" gives "t/etc/…".
    std::string root = source.root;
    while (!root.empty() && root.back() == '/') root.pop_back();

    std::string text;
    // Only the os-release read decides `ok`. On failure the kernel release and machine stay empty,
    // but the DMI fields below are still filled.
    if (read_text_file(root + "/etc/os-release", text) || read_text_file(root + "/usr/lib/os-release", text)) {
        bool found = false;
        info.os_caption = os_release_field(text, "PRETTY_NAME", found);
        if (!found) info.os_caption = "Linux";  // the format's own default
        info.os_build_number = source.kernel_release;
        info.os_architecture = source.machine;
        if (ok != nullptr) *ok = true;
    } else {
        lgr_error(system_info_area, "extract_system_info, cannot read os-release below: %s", source.root.c_str());
    }

    // The chassis serial is preferred; the board serial is used only when the chassis serial is
    // empty or a placeholder.
    info.serial_number = non_placeholder(dmi_field(root, "chassis_serial"));
    if (info.serial_number.empty()) info.serial_number = non_placeholder(dmi_field(root, "board_serial"));
    info.manufacturer = dmi_field(root, "sys_vendor");
    info.model = dmi_field(root, "product_name");
    return info;
}

bool extract_system_info(const system_info_source_t& source) {
    // Fast path without the lock. The acquire load pairs with the release store below, so a true
    // flag means g_info is fully visible.
    if (g_collected.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(g_collect_lock);
    // Checked again under the lock, because another thread may have finished collecting while this
    // one waited.
    if (g_collected.load(std::memory_order_relaxed)) return true;
    bool ok = false;
    system_info_t info = collect_system_info(source, &ok);
    if (!ok) return false;  // the next caller tries again
    g_info = std::move(info);
    g_collected.store(true, std::memory_order_release);
    return true;
}

const system_info_t& system_info() {
    static const system_info_t nothing;
    // Uses the live source. While no collection has succeeded, it returns a static record whose
    // fields are all empty.
    return extract_system_info() ? g_info : nothing;
}

std::string os_description_of(const system_info_t& info) {
    if (info.os_caption.empty()) return std::string();
    // For example "Ubuntu 22.04 Build: 6.5.0 x86_64". An empty build number or architecture still
    // leaves its separator spaces.
    return info.os_caption + " Build: " + info.os_build_number + " " + info.os_architecture;
}

std::string os_description() { return os_description_of(system_info()); }

bool is_placeholder_serial(const std::string& text) {
    // Matching is by case-sensitive substring; " OEM" needs the leading space, so "OEM12" alone is
    // kept as a real serial.
    return text.find(" O.E.M.") != std::string::npos || text.find(" OEM") != std::string::npos ||
           text.find("Default") != std::string::npos;
}

std::string machine_serial_number() { return system_info().serial_number; }

std::string manufacturer_and_model() {
    const system_info_t& i = system_info();
    return i.manufacturer + i.model;
}

std::string plugin_type_name(int kind) {
    static const char* const names[] = {"undefined", "vst", "vst3", "au", "auv3", "aax", "standalone", "unity", "lv2"};
    // For example kind 2 gives "vst3", while 9 or -1 is logged and returned as "9" or "-1".
    if (kind >= 0 && kind < static_cast<int>(std::size(names))) return names[kind];
    lgr_error(lgr_area_audio | lgr_area_exception, "base_tr_processor::plugin_type unknown type: %d", kind);
    return std::to_string(kind);
}

nlohmann::json host_description_of(const std::string& host_description, int plugin_kind, const std::string& os) {
    nlohmann::json j = nlohmann::json::object();
    j["host_description"] = host_description;
    j["plugin_type"] = plugin_type_name(plugin_kind);
    j["os"] = os;
    j["os_kind"] = "linux";
    // These checks run after every field is set, so kind 0 and the "Unknown" host leave only "os"
    // and "os_kind". The keys already exist, so operator[] adds nothing.
    if (j["plugin_type"] == "undefined") j.erase("plugin_type");
    if (j["host_description"] == "Unknown") j.erase("host_description");
    return j;
}

nlohmann::json make_host_description() { return host_description_of("Unknown", 0, os_description()); }

std::string user_name() {
    // sysconf returns -1 when there is no limit; then 16384 bytes are tried first.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    int rc;
    // On ERANGE the buffer doubles, e.g. 16384 to 32768, until it reaches 1 MiB. Any other error
    // ends the loop.
    while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || result == nullptr) return std::string();
    // The comment field's first part is the full name ("Ada Lovelace,Room 1,...").
    std::string full = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
    // With no comma, find gives npos and the whole field is kept. An empty name falls back to the
    // login name.
    full = trim(full.substr(0, full.find(',')));
    return !full.empty() ? full : std::string(pw.pw_name != nullptr ? pw.pw_name : "");
}

std::string user_name_lower() {
    // Works on whole code points: surrogate pairs are joined before towlower_l and split again
    // afterwards. When the C.UTF-8 locale is unavailable, only A–Z are lowered.
    const std::u16string wide = to_utf16(user_name());
    // A fixed UTF-8 locale: the user's own locale must not change the text.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u16string lower;
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = wide[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
            // For example the pair D83D DE00 becomes 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        }
        if (utf8 != static_cast<locale_t>(nullptr))
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        else if (cp >= 'A' && cp <= 'Z')
            cp += 32;
        if (cp >= 0x10000) {
            lower += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            lower += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            lower += static_cast<char16_t>(cp);
        }
    }
    return to_utf8(lower);
}

std::string computer_name() {
    char buf[256] = {};
    // Passing one byte less than the buffer keeps a terminating NUL even when the name is cut
    // short.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    std::string name = buf;
    // "box.lan" gives "box"; a name without a dot is returned whole.
    return name.substr(0, name.find('.'));
}

}  // namespace shared
