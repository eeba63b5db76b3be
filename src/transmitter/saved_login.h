// The transmitter's saved login and the stored form of its password.
//
// The stored form is one key-index byte (0..6) followed by the password's
// bytes, each combined by exclusive-or with one of seven fixed key strings.
// It only keeps the password from being read at a glance: anyone with the
// program can undo it. Files already written in this form must keep reading
// back, so the keys never change.
//
// Threads: plain values and functions, any thread. `scramble_saved_password`
// uses the C library's random generator, seeded once per process.
#pragma once

#include <string>

struct credentials_t {
    std::string username;
    std::string password;  // the stored form, never the plain text
    bool auto_login = true;
    bool keep_signed_in = true;
};

// The stored form of `password` with a key chosen at random.
std::string scramble_saved_password(const std::string& password);
// The stored form with the given key index (0..6; tests and the random form).
std::string scramble_saved_password(const std::string& password, int index);
// The plain password; empty for an empty form or an index byte above 6.
std::string unscramble_saved_password(const std::string& saved);
// The key string of index 0..6 (20, 20, 19, 35, 22, 16 and 38 characters);
// empty for any other index.
std::string saved_password_key(int index);
