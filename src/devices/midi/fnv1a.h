// FNV-1a, 32 bits: the hash behind MIDI endpoint keys and the time-code
// keyword parsers. Both must give the same value in every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr uint32_t md_fnv1a_32(std::string_view bytes) noexcept {
    uint32_t hash = 0x811C9DC5u;
    for (char c : bytes) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x01000193u;
    }
    return hash;
}
