// SHA-256 digests of the streaming protocol.
//
// The session identifier ("sess_id") that every session link carries and the
// session-password proof ("enc_pwd") are SHA-256 texts: 64 lower-case hex
// digits, the digest's bytes in order, high nibble first. Both are computed
// the same in every locale, so two users always agree on them.
//
// Threads: all reentrant, no state. Failures: none in practice; should
// libcrypto be unable to allocate, the texts are empty (and logged).
#pragma once

#include <string>
#include <string_view>

namespace shared {

// The SHA-256 text of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// The first 32 characters of the SHA-256 text of a followed by b, with
// ASCII 'A'-'Z' lowered first (other bytes are left alone). Pairs that
// differ only in the case of ASCII letters give the same identifier.
std::string session_link_digest(const std::string& a, const std::string& b);

// The SHA-256 text of password followed by second, case kept.
std::string session_password_hash(const std::string& password, const std::string& second);

}  // namespace shared
