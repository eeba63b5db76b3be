// Whole numbers read out of JSON (the service's messages, the settings and
// config files), bounded to the type they are read into.
//
// The JSON library's get<int32_t>() converts a floating-point number with a
// plain cast, which is undefined for a value outside the type (1e300), and
// narrows a wider integer silently (4294967312 becomes 16). `json_integer`
// takes an integer within the type as it is and a finite floating-point
// number within it cut toward zero (as get does); anything outside the type
// throws std::out_of_range naming `key` and the value. A boolean is 0 or 1
// (as get reads it); other JSON types go to get, which throws the library's
// type error for them.
//
// Threads: reentrant.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace shared {

template <class int_tt>
int_tt json_integer(const nlohmann::json& value, const char* key)
{
    static_assert(std::is_integral_v<int_tt> && !std::is_same_v<int_tt, bool>);
    using limits = std::numeric_limits<int_tt>;
    bool fits = true;
    if (value.is_number_unsigned()) {
        fits = value.get<uint64_t>() <= static_cast<uint64_t>(limits::max());
    } else if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        fits = v < 0 ? limits::is_signed && v >= static_cast<int64_t>(limits::min())
                     : static_cast<uint64_t>(v) <= static_cast<uint64_t>(limits::max());
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        const double beyond = std::ldexp(1.0, limits::digits);  // the first value past the largest
        fits = limits::is_signed ? v >= -beyond && v < beyond : v > -1.0 && v < beyond;
    }
    if (!fits) throw std::out_of_range(std::string("\"") + key + "\" is out of range: " + value.dump());
    return value.get<int_tt>();
}

}  // namespace shared
