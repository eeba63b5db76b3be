// Socket marking, read back from the kernel.
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/http/ip_dscp.h"
#include "support/captured_log.h"

namespace {

// Owns one UDP socket of the given family and closes it on destruction. fd is negative when the
// socket could not be made.
class socket_t {
public:
    socket_t(int family) : fd_(socket(family, SOCK_DGRAM, 0)), family_(family) {}
    ~socket_t() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    // Reads the whole TOS byte (IPv4) or traffic class (IPv6) back from the kernel; -1 means the
    // read failed.
    int traffic_class() const {
        int value = -1;
        socklen_t length = sizeof value;
        if (family_ == AF_INET6)
            getsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &value, &length);
        else
            getsockopt(fd_, IPPROTO_IP, IP_TOS, &value, &length);
        return value;
    }
    // A zeroed address whose only set field is the socket's family.
    sockaddr_storage destination() const {
        sockaddr_storage address{};
        address.ss_family = static_cast<sa_family_t>(family_);
        return address;
    }

private:
    int fd_;
    int family_;
};

TEST(ip_dscp, marks_ipv4_and_ipv6_sockets_with_the_mode_code_point) {
    struct case_t {
        int family;
        int32_t mode;
        int traffic_class;
    };
    // The code point sits in the upper six bits of the byte, hence the shift by 2. Mode 1 expects
    // 46<<2 = 184, and modes 0 and 2 expect 38<<2 = 152.
    const case_t cases[] = {
        {AF_INET, 1, 46 << 2}, {AF_INET, 0, 38 << 2}, {AF_INET, 2, 38 << 2},
        {AF_INET6, 1, 46 << 2}, {AF_INET6, 0, 38 << 2},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " mode " << c.mode);
        socket_t s(c.family);
        // The IPv6 cases come last, so skipping on a machine without IPv6 drops only them.
        if (s.fd() < 0 && c.family == AF_INET6) {
            GTEST_SKIP() << "no IPv6 on this machine";
        }
        ASSERT_GE(s.fd(), 0);
        ip_dscp_t marker(c.mode);
        const sockaddr_storage to = s.destination();
        ASSERT_TRUE(marker.add_fd(s.fd(), reinterpret_cast<const sockaddr*>(&to)));
        EXPECT_EQ(s.traffic_class(), c.traffic_class);
        EXPECT_NE(marker.flow_of(s.fd()), 0u);
        // Removing sets the traffic class back to 0, and flow_of then gives 0, the value for a
        // socket not in the table.
        EXPECT_TRUE(marker.remove_fd(s.fd()));
        EXPECT_EQ(s.traffic_class(), 0);
        EXPECT_EQ(marker.flow_of(s.fd()), 0u);
    }
}

TEST(ip_dscp, removing_an_unknown_socket_touches_nothing_and_a_second_add_replaces_the_flow) {
    socket_t s(AF_INET);
    int tos = 0x20;
    // Preset to 0x20, so a remove of a socket never added can be seen to leave it untouched.
    ASSERT_EQ(setsockopt(s.fd(), IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
    ip_dscp_t marker(1);
    EXPECT_FALSE(marker.remove_fd(s.fd()));
    EXPECT_EQ(s.traffic_class(), 0x20);

    const sockaddr_storage to = s.destination();
    ASSERT_TRUE(marker.add_fd(s.fd(), reinterpret_cast<const sockaddr*>(&to)));
    const uint32_t first = marker.flow_of(s.fd());
    // A second add of the same socket replaces its entry with a new, nonzero flow.
    ASSERT_TRUE(marker.add_fd(s.fd(), reinterpret_cast<const sockaddr*>(&to)));
    const uint32_t second = marker.flow_of(s.fd());
    EXPECT_NE(second, first);
    EXPECT_NE(second, 0u);

    // Copies share the table.
    ip_dscp_t copy = marker;
    // Removing through the copy empties the entry the original sees.
    EXPECT_TRUE(copy.remove_fd(s.fd()));
    EXPECT_EQ(marker.flow_of(s.fd()), 0u);
    EXPECT_FALSE(marker.remove_fd(s.fd()));
}

TEST(ip_dscp, a_socket_that_is_not_one_is_logged_and_not_recorded) {
    test::captured_log_t log;
    ip_dscp_t marker(1);
    // -1 is no socket, so getsockopt(SO_DOMAIN) fails with errno 9 (EBADF). add_fd logs that and
    // returns false, recording nothing.
    EXPECT_FALSE(marker.add_fd(-1, nullptr));
    EXPECT_EQ(marker.flow_of(-1), 0u);
    EXPECT_EQ(log.count("ip_dscp_t::add_fd, getsockopt(SO_DOMAIN) failed with errno: 9"), 1u) << log.text();
}

}  // namespace
