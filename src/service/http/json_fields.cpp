// Defensive reading of reply fields.
#include "service/http/json_fields.h"

#include <cmath>
#include <limits>

#include "foundation/logger.h"

namespace shared {

namespace {

// The member, or null when `object` is no object or lacks the key.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    // Arrays, strings, numbers and null have no members, so every reader returns its fallback for
    // them without logging.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
}

// `type_name` gives the JSON kind that actually arrived, such as "string" or "number".
void log_wrong_type(const char* origin, const char* key, const nlohmann::json& value) {
    lgr_debug(lgr_area_curl, "%s - field \"%s\" has an unexpected value of type %s, default kept", origin, key,
              value.type_name());
}

// Accepts only JSON integers within [low, high]. Floating-point values such as 1.0 are refused,
// and so are strings of digits.
bool integer_of(const nlohmann::json& value, int64_t low, int64_t high, int64_t* out) {
    // nlohmann keeps non-negative integers parsed from text as unsigned. Since they are never
    // negative, only the upper bound is checked. Example: 3000000000 read by json_i32 exceeds
    // 2147483647 and is refused.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(high)) return false;
        *out = static_cast<int64_t>(v);
        return true;
    }
    // Reached by negative integers, which are stored signed.
    if (!value.is_number_integer()) return false;
    const int64_t v = value.get<int64_t>();
    if (v < low || v > high) return false;
    *out = v;
    return true;
}

}  // namespace

std::string json_string(const nlohmann::json& object, const char* key, const std::string& fallback,
                        const char* origin) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (value->is_string()) return value->get<std::string>();
    log_wrong_type(origin, key, *value);
    return fallback;
}

int64_t json_i64(const nlohmann::json& object, const char* key, int64_t fallback, const char* origin) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    int64_t v = 0;
    // The bounds are the full int64 range, so only unsigned values above 9223372036854775807 fail
    // here.
    if (integer_of(*value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &v)) return v;
    log_wrong_type(origin, key, *value);
    return fallback;
}

int32_t json_i32(const nlohmann::json& object, const char* key, int32_t fallback, const char* origin) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    int64_t v = 0;
    // The range check above makes this narrowing cast exact.
    if (integer_of(*value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v))
        return static_cast<int32_t>(v);
    log_wrong_type(origin, key, *value);
    return fallback;
}

bool json_bool(const nlohmann::json& object, const char* key, bool fallback, const char* origin) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    log_wrong_type(origin, key, *value);
    return fallback;
}

float json_f32(const nlohmann::json& object, const char* key, float fallback, const char* origin) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    // Integers pass this test too; they are read as double.
    if (value->is_number()) {
        // A double beyond float's range has no float value.
        const double v = value->get<double>();
        // Example: 1e39 exceeds float's maximum of about 3.4e38 and keeps the fallback, while 0.1
        // narrows to the nearest float.
        if (std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max()) return static_cast<float>(v);
    }
    log_wrong_type(origin, key, *value);
    return fallback;
}

nlohmann::json json_object(const nlohmann::json& object, const char* key, const char* origin) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return nlohmann::json::object();
    // Returned as a copy, so the result does not depend on `object` staying alive.
    if (value->is_object()) return *value;
    log_wrong_type(origin, key, *value);
    return nlohmann::json::object();
}

bool json_is_empty(const nlohmann::json& value) {
    // A string, a zero or false does not count as empty; only null and containers without elements
    // do.
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

}  // namespace shared
