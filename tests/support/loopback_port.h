// A loopback port that nobody listens on: bound by the system's choice, then
// let go. For a server to take, or for a client that must find no one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace test {

// `type` is SOCK_STREAM (TCP) or SOCK_DGRAM (UDP).
inline int unused_loopback_port(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Whether a UDP socket is bound to 127.0.0.1:`port`, as the system lists
// them (/proc/net/udp): a server started on the port is ready for datagrams
// once it is. Looks only, so it never takes the port from the server.
inline bool loopback_udp_port_bound(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string slot, address;
    std::string rest;
    std::getline(table, rest);  // the heading
    while (table >> slot >> address) {
        if (address == local) return true;
        std::getline(table, rest);
    }
    return false;
}

}  // namespace test
