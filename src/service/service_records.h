// What the transmitter session reports to its connection about the
// transport and its chat options.
//
// Threads: plain values, copied between threads by their owners.
#pragma once

#include <string>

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
