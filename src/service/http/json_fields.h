// Reading the fields of a server's JSON reply with defaults.
//
// A field that is missing keeps the default silently; a field of another
// JSON type (or an integer outside the target's range) keeps the default and
// writes one dbg line (area curl) naming the origin and the key. A value that
// is not an object has no fields. Nothing here throws.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace shared {

std::string json_string(const nlohmann::json& object, const char* key, const std::string& fallback, const char* origin);
int64_t json_i64(const nlohmann::json& object, const char* key, int64_t fallback, const char* origin);
int32_t json_i32(const nlohmann::json& object, const char* key, int32_t fallback, const char* origin);
bool json_bool(const nlohmann::json& object, const char* key, bool fallback, const char* origin);
// Any JSON number (integer or not) within float's range, narrowed to float.
float json_f32(const nlohmann::json& object, const char* key, float fallback, const char* origin);
// The member `key` when it is an object, else an empty object (a member of
// another type is logged).
nlohmann::json json_object(const nlohmann::json& object, const char* key, const char* origin);

// Null, an empty object and an empty array: what a failed request delivers.
bool json_is_empty(const nlohmann::json& value);

}  // namespace shared
