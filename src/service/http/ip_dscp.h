// Marking the outgoing packets of chosen sockets with a DiffServ code point.
//
// A socket is added with the destination it sends to and removed by the
// socket alone. Marking sets the IP header's traffic class (IP_TOS on IPv4
// sockets, IPV6_TCLASS on IPv6 sockets) to the mode's code point shifted left
// by two: mode 1 marks voice (46, Expedited Forwarding), any other mode
// audio and video (38, AF43). Linux allows this without privileges.
//
// Threads: `add_fd` and `remove_fd` from any thread; only the socket table is
// under the mutex, the socket calls are made outside it. Copies share one
// state. Failures are logged (areas udp and websocket) with errno and its
// text: a socket whose family cannot be read is not recorded; one whose
// marking the system refuses stays recorded, unmarked.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>

class ip_dscp_impl_t;

class ip_dscp_t {
public:
    // `mode` 1: voice; any other value: audio and video.
    explicit ip_dscp_t(int32_t mode);

    // Puts `socket_fd`, whose packets go to `destination`, into a new flow,
    // marks it and records the flow for it (a socket added again keeps only
    // its new flow). False when the socket was not recorded (logged).
    bool add_fd(int socket_fd, const sockaddr* destination);

    // Forgets `socket_fd` and clears its marking. True when the socket was
    // recorded and its marking cleared; false when clearing failed (logged)
    // or it was never recorded, in which case nothing is touched.
    bool remove_fd(int socket_fd);

    // The code point of `mode`: 46 for mode 1, else 38.
    static int32_t dscp_of_mode(int32_t mode) noexcept;

    // For tests: the flow recorded for `socket_fd`, 0 when none.
    uint32_t flow_of(int socket_fd) const;

private:
    std::shared_ptr<ip_dscp_impl_t> impl_;
};
