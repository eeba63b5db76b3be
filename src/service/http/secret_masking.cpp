// Masking the secret values of JSON texts before they are logged.
#include "service/http/secret_masking.h"

#include <array>
#include <string_view>

namespace shared {

namespace {

constexpr std::array<std::string_view, 3> secret_keys = {"password", "access_token", "onetime"};

// The comparison is exact and case-sensitive, so a key "Password" is not masked.
bool is_secret_key(const std::string& key) {
    for (std::string_view secret : secret_keys)
        if (key == secret) return true;
    return false;
}

void mask_in_place(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A secret's value is replaced whole, whatever its type, and is not searched further.
            // Every other value is descended into.
            if (is_secret_key(it.key()))
                it.value() = masked_value_text;
            else
                mask_in_place(it.value());
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_in_place(element);
    }
}

}  // namespace

nlohmann::json masked_json(const nlohmann::json& value) {
    nlohmann::json copy = value;
    mask_in_place(copy);
    return copy;
}

std::string masked_json_text(const nlohmann::json& value) {
    // Produces compact text without indentation. Invalid UTF-8 inside strings becomes U+FFFD
    // instead of making dump throw.
    return masked_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shared
