// Small records that travel between the service clients and the sessions:
// a transmitter's output, one channel name, the transport and chat state the
// transmitter session reports to its connection.
//
// Threads: plain values, copied between threads by their owners.
#pragma once

#include <cstdint>
#include <string>

namespace shared {

// One output (stream) of a session, as the service knows it.
struct output_t {
    std::string id;
    std::string name;
    int32_t base_num = 0;
    int32_t num_channels = 0;
    uint64_t flags = 0;

    friend bool operator==(const output_t&, const output_t&) = default;
};

}  // namespace shared

// The label of one streamed channel; `index` counts from 0.
struct channel_name_t {
    int32_t index = 0;
    std::string name;

    friend bool operator==(const channel_name_t&, const channel_name_t&) = default;
};

// What the transmitter session reports in "p2s_transport".
struct transport_state_t {
    bool is_transport_control_allowed = false;
    bool is_transport_started = false;
    double transport_pos = 0.0;  // seconds
};

// The chat options of the transmitter session; the connection reads only
// `request_authorization` (listeners must be approved before they hear).
struct chat_state_t {
    std::string text;
    bool request_authorization = false;
};
