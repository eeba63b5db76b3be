// Records of a streaming session that both clients pass to their owners:
// the session's outputs and the names of the stream's channels.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <string>

namespace shared {

// One output of a session.
struct output_t {
    std::string id;
    std::string name;
    int32_t base_num = -1;      // first channel number; -1 none
    int32_t num_channels = 1;
    uint64_t flags = 0;

    friend bool operator==(const output_t&, const output_t&) = default;
};

}  // namespace shared

// The name of one channel of a stream.
struct channel_name_t {
    int32_t index = 0;
    std::string name;

    friend bool operator==(const channel_name_t&, const channel_name_t&) = default;
};
