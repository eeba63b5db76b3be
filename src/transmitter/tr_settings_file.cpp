/*
 * Reads and writes the transmitter session's settings file as one JSON object.
 * read_tr_settings_file rejects the whole file only when it cannot be read or is not an object.
 * Otherwise each key goes through a small reader that gives the default when the key is absent, or
 * gives no value and logs when the type is wrong. tr_settings_text builds the file's text from a
 * tr_settings_t, filling any unset value with its default, and write_tr_settings_file replaces the
 * file with that text.
 */
#include "transmitter/tr_settings_file.h"


#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "foundation/text.h"

namespace {

using json = nlohmann::json;

// Prefix of every log line written from this file.
constexpr const char* origin = "tr_settings_file";

// One log line per skipped value, giving the file, the key, the JSON type found and the type
// wanted.
void log_bad_value(const std::string& path, const char* key, const json& value, const char* wanted) {
    lgr_error(lgr_area_fs, "%s - %s: \"%s\" holds %s, not %s; skipped", origin, path.c_str(), key, value.type_name(),
              wanted);
}

// A missing key gives `missing`. A key holding anything other than a boolean is logged and gives
// no value, so the caller can tell a bad value from a default.
std::optional<bool> read_bool(const std::string& path, const json& obj, const char* key, bool missing) {
    auto it = obj.find(key);
    if (it == obj.end()) return missing;
    if (!it->is_boolean()) {
        log_bad_value(path, key, *it, "a boolean");
        return std::nullopt;
    }
    return it->get<bool>();
}

// A missing key gives an empty text, and a non-string value is logged and gives no value.
std::optional<std::string> read_text(const std::string& path, const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string();
    if (!it->is_string()) {
        log_bad_value(path, key, *it, "a text");
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> read_list(const std::string& path, const json& obj) {
    auto it = obj.find("session_list");
    std::vector<std::string> list;
    if (it == obj.end()) return list;
    if (!it->is_array()) {
        log_bad_value(path, "session_list", *it, "an array");
        return std::nullopt;
    }
    // Strings are kept in order. Null, empty arrays and empty objects are dropped without a log
    // line, while any other non-string element is logged and skipped. Either way the rest of the
    // list is still read.
    for (const json& e : *it) {
        if (e.is_string())
            list.push_back(e.get<std::string>());
        else if (!(e.is_null() || ((e.is_array() || e.is_object()) && e.empty())))
            log_bad_value(path, "session_list", e, "a text in the list");
    }
    return list;
}

// A missing "credentials" object gives auto_login false and the other fields as credentials_t sets
// them. A non-object value gives no value.
std::optional<credentials_t> read_credentials(const std::string& path, const json& obj) {
    credentials_t c;
    c.auto_login = false;
    auto it = obj.find("credentials");
    if (it == obj.end()) return c;
    if (!it->is_object()) {
        log_bad_value(path, "credentials", *it, "an object");
        return std::nullopt;
    }
    const json& o = *it;
    // Each inner key falls back on its own default when missing or mistyped, so one bad key does
    // not lose the others.
    c.username = read_text(path, o, "username").value_or("");
    c.auto_login = read_bool(path, o, "auto_login", false).value_or(false);
    c.keep_signed_in = read_bool(path, o, "keep_signed_in", true).value_or(true);
    const std::string plain_form = read_text(path, o, "enc_password").value_or("");
    // A non-empty "enc_password" is used as the stored password itself. Only when it is empty or
    // absent is "enc_password_b64" decoded.
    c.password = !plain_form.empty() ? plain_form : shared::base64_decode(read_text(path, o, "enc_password_b64").value_or(""));
    return c;
}

}  // namespace

// Creates the directories leading to the file as a side effect of asking for its path.
std::string tr_settings_file_path() {
    const std::string path = app_data_folder(app_identifier) + app_identifier;
    shared::create_directories_to_file(path);
    return path;
}

std::optional<tr_settings_t> read_tr_settings_file(const std::string& path, std::string* unusable) {
    // Records why the file was refused, when the caller asked for a reason.
    const auto refuse = [&](const std::string& why) -> std::optional<tr_settings_t> {
        if (unusable != nullptr) *unusable = why;
        return std::nullopt;
    };
    if (unusable != nullptr) unusable->clear();
    std::string text;
    const shared::settings_read_e read = shared::read_settings_file(path, text);
    // A missing file is not an error: the result is empty, with no log line and an empty reason.
    if (read == shared::settings_read_e::missing) return std::nullopt;
    if (read != shared::settings_read_e::ok) {
        lgr_error(lgr_area_fs, "%s - %s cannot be read: %s; its settings are not read", origin, path.c_str(),
                  shared::settings_read_text(read).c_str());
        return refuse(shared::settings_read_text(read));
    }
    // Parsing without exceptions, so invalid JSON comes back as a discarded value and is refused
    // here like a non-object.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        lgr_error(lgr_area_fs, "%s - %s is not a JSON object; its settings are not read", origin, path.c_str());
        return refuse(shared::settings_json_problem(j));
    }
    tr_settings_t s;
    s.session_list = read_list(path, j);
    s.randomize_session_link = read_bool(path, j, "randomize_session_link", false);
    s.approve_listeners = read_bool(path, j, "approve_listeners", false);
    s.disable_remote_recorder = read_bool(path, j, "disable_remote_recorder", false);
    s.server_external_ip = read_text(path, j, "server_external_ip");
    s.credentials = read_credentials(path, j);
    return s;
}

std::string tr_settings_text(const tr_settings_t& v) {
    // Unset values take their defaults. With keep_signed_in false, both the username and the
    // encoded password are written empty, so no login is kept.
    const credentials_t c = v.credentials.value_or(credentials_t{});
    json creds = json::object();
    creds["auto_login"] = c.auto_login;
    creds["keep_signed_in"] = c.keep_signed_in;
    creds["enc_password_b64"] =
        c.keep_signed_in ? shared::base64_encode(c.password.data(), static_cast<int32_t>(c.password.size())) : std::string();
    creds["username"] = c.keep_signed_in ? c.username : std::string();
    json j = json::object();
    j["approve_listeners"] = v.approve_listeners.value_or(false);
    j["credentials"] = creds;
    j["disable_remote_recorder"] = v.disable_remote_recorder.value_or(false);
    j["randomize_session_link"] = v.randomize_session_link.value_or(false);
    j["server_external_ip"] = v.server_external_ip.value_or("");
    j["session_list"] = v.session_list.value_or(std::vector<std::string>{});
    // Names are the user's own text: a byte that is not UTF-8 is replaced
    // rather than failing the whole file.
    return j.dump(4, ' ', false, json::error_handler_t::replace);
}

// Mode 0600 limits the file to its owner because it holds the saved login. On failure the error is
// logged and false is returned.
bool write_tr_settings_file(const std::string& path, const tr_settings_t& values) {
    std::string error;
    if (shared::write_file_replacing(path, tr_settings_text(values), 0600, error)) return true;
    lgr_error(lgr_area_fs, "%s - cannot write %s: %s; the previous file is kept", origin, path.c_str(), error.c_str());
    return false;
}
