// What the end-to-end tests share: the transmitter's messages and frames as
// the local test service logged them, and the quality list's indexes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_service.h"
#include "transmitter/quality_options.h"

namespace tr_test {

// The transmitter's text messages of one type, in arrival order.
inline std::vector<nlohmann::json> received(const test::test_service_t& service, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : service.log_of("p2s"))
        if (r.value("kind", "") == "ws_text" && r["json"].is_object() && r["json"].value("message_type", "") == type)
            out.push_back(r["json"]);
    return out;
}

inline std::vector<uint8_t> from_base64(const std::string& text) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const size_t v = digits.find(c);
        if (v == std::string::npos) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// One binary frame with the "smp" of the clock message before it.
struct frame_t {
    uint64_t smp;
    std::vector<uint8_t> bytes;
};

// Every binary frame the service kept (state "p2s_keep_data"), in order.
inline std::vector<frame_t> frames_after_clocks(const test::test_service_t& service) {
    std::vector<frame_t> out;
    int64_t smp = -1;
    for (const nlohmann::json& r : service.log_of("p2s")) {
        if (r.value("kind", "") == "ws_text" && r["json"].is_object() &&
            r["json"].value("message_type", "") == "p2s_clock")
            smp = r["json"]["smp"].get<int64_t>();
        if (r.value("kind", "") == "ws_binary" && smp >= 0)
            out.push_back({static_cast<uint64_t>(smp), from_base64(r.value("data_b64", ""))});
    }
    return out;
}

// The index of a quality choice (`bit_depth` 0: any), -1 when none.
inline int32_t quality_of(int32_t codec, int32_t bit_depth) {
    quality_options_set_t all;
    all.rebuild(2);
    const auto* set = &all;
    for (size_t i = 0; i < set->options.size(); ++i)
        if (set->options[i].codec == codec && (bit_depth == 0 || set->options[i].bit_depth == bit_depth))
            return static_cast<int32_t>(i);
    return -1;
}

}  // namespace tr_test
