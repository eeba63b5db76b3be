/*
 * Implements the log texts and the shared format and volume helpers: names for results and
 * properties, a 32-bit float format whose sizes follow from channels and rate, and the cube-root
 * volume taper between scalar levels and dB, clamped at ae_min_db.
 */
#include "platform/pipewire/audio_endpoints.h"

#include <cmath>

const char* ae_result_text(ae_result_e r) noexcept {
    switch (r) {
        case ae_result_e::ok: return "ok";
        case ae_result_e::not_found: return "not found";
        case ae_result_e::invalidated: return "invalidated";
        case ae_result_e::period_locked: return "period locked";
        case ae_result_e::failed: return "failed";
        case ae_result_e::unsupported: return "unsupported";
    }
    return "unknown";
}

const char* ae_property_text(ae_property_e key) noexcept {
    switch (key) {
    case ae_property_e::name:
        return "node.description";
    case ae_property_e::device_format:
        return "device.format";
    case ae_property_e::other:
        break;
    }
    return "other";
}

ae_format_t ae_float_format(uint32_t channels, uint32_t rate) noexcept {
    ae_format_t f;
    f.channels = channels;
    f.sample_rate = rate;
    f.bits_per_sample = 32;
    // Four bytes per float sample: 2 channels at 48000 Hz give block_align 8 and 384000 bytes per
    // second.
    f.block_align = channels * 4;
    f.avg_bytes_per_second = channels * rate * 4;
    f.is_float = true;
    return f;
}

float ae_scalar_to_db(float level) noexcept {
    // Zero, negative and NaN levels all fail the test and give ae_min_db.
    if (!(level > 0.0f)) return ae_min_db;
    const float db = 60.0f * std::log10(level);  // 20 log10(level^3)
    return db < ae_min_db ? ae_min_db : db;
}

float ae_db_to_scalar(float db) noexcept {
    // Inverse of the taper: -30 dB gives 10^(-0.5), about 0.316; -96 dB and below, and NaN, give
    // 0.
    if (!(db > ae_min_db)) return 0.0f;
    return std::pow(10.0f, db / 60.0f);
}
