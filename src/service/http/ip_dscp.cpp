// Socket marking through the traffic-class field of the IP header.
#include "service/http/ip_dscp.h"

#include <netinet/in.h>
#include <netinet/ip.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "foundation/logger.h"

namespace {

// Log lines from this file go to both the udp and the websocket areas.
constexpr uint32_t dscp_log_area = lgr_area_udp | lgr_area_websocket;

// Writes the traffic class of `fd` for its family; errno on failure.
bool set_traffic_class(int fd, int family, int traffic_class, const char** call) {
    // Every family other than AF_INET6 takes the IPv4 option. `call` is set to the option's name
    // so that the caller's log line can say which setsockopt failed.
    if (family == AF_INET6) {
        *call = "setsockopt(IPV6_TCLASS)";
        return setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &traffic_class, sizeof traffic_class) == 0;
    }
    *call = "setsockopt(IP_TOS)";
    return setsockopt(fd, IPPROTO_IP, IP_TOS, &traffic_class, sizeof traffic_class) == 0;
}

}  // namespace

// State shared by every copy of one ip_dscp_t: the socket-to-flow table guarded by `mutex`, and
// the mode fixed at construction.
class ip_dscp_impl_t {
public:
    explicit ip_dscp_impl_t(int32_t mode) : mode(mode) {}

    std::unordered_map<uint32_t, uint32_t> flows;
    mutable std::mutex mutex;
    const int32_t mode;
    // Pre-incremented on each add, so the first flow is 1; that is why 0 can mean "not recorded"
    // in remove_fd and flow_of.
    uint32_t next_flow = 0;
};

ip_dscp_t::ip_dscp_t(int32_t mode) : impl_(std::make_shared<ip_dscp_impl_t>(mode)) {}

int32_t ip_dscp_t::dscp_of_mode(int32_t mode) noexcept { return mode == 1 ? 46 : 38; }

bool ip_dscp_t::add_fd(int socket_fd, const sockaddr* destination) {
    (void)destination;  // the marking applies to whatever the socket sends
    int family = 0;
    socklen_t length = sizeof family;
    if (getsockopt(socket_fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) {
        const int error = errno;
        lgr_error(dscp_log_area, "ip_dscp_t::add_fd, getsockopt(SO_DOMAIN) failed with errno: %u (%s)",
                  static_cast<unsigned>(error), strerror(error));
        return false;
    }
    const char* call = "";
    // The code point fills the upper six bits of the traffic-class byte: mode 1 gives 46 << 2 =
    // 184, any other mode gives 38 << 2 = 152. A refusal is only logged, and the socket is still
    // recorded below.
    if (!set_traffic_class(socket_fd, family, dscp_of_mode(impl_->mode) << 2, &call)) {
        const int error = errno;
        lgr_message(dscp_log_area,
                    "ip_dscp_t::add_fd, %s failed with errno: %u (%s), is it an IPv4 or IPv6 socket that is still "
                    "open?",
                    call, static_cast<unsigned>(error), strerror(error));
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A descriptor added again has its earlier flow overwritten.
    impl_->flows[static_cast<uint32_t>(socket_fd)] = ++impl_->next_flow;
    return true;
}

bool ip_dscp_t::remove_fd(int socket_fd) {
    uint32_t flow = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->flows.find(static_cast<uint32_t>(socket_fd));
        if (it != impl_->flows.end()) {
            flow = it->second;
            impl_->flows.erase(it);
        }
    }
    // A socket that was never recorded gets no socket call at all.
    if (flow == 0) return false;
    int family = AF_INET;
    socklen_t length = sizeof family;
    // The result is not checked. If the read fails, `family` keeps its AF_INET start and the IPv4
    // option is cleared.
    getsockopt(socket_fd, SOL_SOCKET, SO_DOMAIN, &family, &length);
    const char* call = "";
    // Traffic class 0 sends the packets unmarked again. The socket has already left the table,
    // even when this fails.
    if (!set_traffic_class(socket_fd, family, 0, &call)) {
        const int error = errno;
        lgr_error(dscp_log_area, "ip_dscp_t::remove_fd, %s failed with errno: %u (%s)", call,
                  static_cast<unsigned>(error), strerror(error));
        return false;
    }
    return true;
}

uint32_t ip_dscp_t::flow_of(int socket_fd) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->flows.find(static_cast<uint32_t>(socket_fd));
    return it != impl_->flows.end() ? it->second : 0;
}
