// Secrets kept out of the log.
//
// The values of the keys "password", "access_token" and "onetime" are
// replaced by "*******" wherever they stand in a JSON value (at any depth,
// whatever their type); keys and other values stay. Text that merely
// contains one of the words (a login name "password1") is left alone.
//
// Threads: reentrant, no state. Failures: none.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shared {

inline constexpr const char* masked_value_text = "*******";

// A copy of `value` with every secret masked.
nlohmann::json masked_json(const nlohmann::json& value);
// Compact JSON text of `masked_json(value)`, as a request body is sent.
std::string masked_json_text(const nlohmann::json& value);

}  // namespace shared
