// The transmitter session's own settings file: recent session names, three
// session options, the chosen login server and the saved login.
//
// One JSON object, keys sorted, indented by 4 spaces:
//   "approve_listeners" bool, "disable_remote_recorder" bool,
//   "randomize_session_link" bool, "server_external_ip" string,
//   "session_list" array of strings (most recent first),
//   "credentials" {"auto_login" bool, "enc_password_b64" string (base64 of the
//   stored password form, empty unless keep_signed_in), "keep_signed_in"
//   bool, "username" string (empty unless keep_signed_in)}.
// An older "enc_password" (the stored form itself) is read when not empty
// and wins over "enc_password_b64"; it is never written.
//
// Reading takes each key on its own: a key that is missing gives its
// default, a key with a wrong type (or a list element that is not a text) is
// skipped with a log line and the keys after it are still read. Writing
// replaces the file as a whole (temporary file and rename, mode 0600, since
// it holds the saved login): a failed write keeps the previous file.
//
// Threads: any; the session calls them on the GUI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "transmitter/saved_login.h"

// What a file holds; a value left empty was missing or unreadable and is not
// applied. Missing keys come back with their defaults (false, empty).
struct tr_settings_t {
    std::optional<std::vector<std::string>> session_list;
    std::optional<bool> randomize_session_link;
    std::optional<bool> approve_listeners;
    std::optional<bool> disable_remote_recorder;
    std::optional<std::string> server_external_ip;
    std::optional<credentials_t> credentials;  // missing keys inside: auto_login false, keep_signed_in true
};

// The file's place: "<application folder>/<app id>" with the application
// folder made when missing.
std::string tr_settings_file_path();

// Reads the file at `path`. Empty when there is none (nothing logged), when
// it is not a regular file of at most `settings_file_max_bytes` or cannot be
// read (logged, never waiting on a named pipe), or is not a JSON object
// (logged). `unusable`, when given, says why a file that is there could not
// be used ("it is not valid JSON", ...); it is emptied otherwise.
std::optional<tr_settings_t> read_tr_settings_file(const std::string& path, std::string* unusable = nullptr);

// The file's text for these values (every value must be set).
std::string tr_settings_text(const tr_settings_t& values);

// Writes the values to `path`; false, logged, when the file could not be
// replaced (the previous one is kept).
bool write_tr_settings_file(const std::string& path, const tr_settings_t& values);
