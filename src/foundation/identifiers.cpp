/*
 * Produces identifiers: random UUID-form and hex strings built from fill_random, a machine id
 * taken from the first usable hardware address, instance ids built from time, process id and a
 * number, and date-stamped file names. Only machine_id keeps state, a function-local static
 * computed once. first_adapter_address copies the link-layer entries from getifaddrs into
 * adapter_entry_t values and lets pick_adapter_address choose among them.
 */
#include "foundation/identifiers.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <random>

#include "foundation/logger.h"

namespace shared {

namespace {

// Fills `out` from the kernel's random source. getrandom only falls short
// when interrupted by a signal; should the call be missing altogether the
// standard library's device takes over.
void fill_random(uint8_t* out, size_t size) {
    size_t done = 0;
    // A positive count advances, EINTR retries, and any other error fills the rest from
    // random_device, which ends the loop.
    while (done < size) {
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            std::random_device rd;
            for (; done < size; ++done) out[done] = static_cast<uint8_t>(rd());
        }
    }
}

std::string format_instance_id(uint64_t sum) {
    char buf[32];
    // Lower-case hex with no padding or prefix.
    snprintf(buf, sizeof buf, "%" PRIx64, sum);
    return buf;
}

}  // namespace

std::string make_uuid_string() {
    uint8_t b[16];
    fill_random(b, sizeof b);
    b[7] = static_cast<uint8_t>((b[7] & 0x0F) | 0x40);  // version 4, high byte of the third field
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char buf[40];
    // 32 hex digits and 4 dashes make 36 characters, and with the NUL they fit in 40.
    snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

std::string random_hex_id() {
    uint32_t v[2];
    fill_random(reinterpret_cast<uint8_t*>(v), sizeof v);
    char buf[20];
    snprintf(buf, sizeof buf, "%x%x", v[0], v[1]);
    return buf;
}

uint32_t current_process_id() noexcept { return static_cast<uint32_t>(getpid()); }

std::array<uint8_t, 6> pick_adapter_address(const std::vector<adapter_entry_t>& adapters) {
    for (const adapter_entry_t& a : adapters) {
        // Loopback adapters and addresses that are not six bytes long are skipped.
        if (a.loopback || a.address.size() != 6) continue;
        std::array<uint8_t, 6> mac{};
        std::copy(a.address.begin(), a.address.end(), mac.begin());
        // An all-zero address is also skipped, and the search moves on to the next adapter.
        if (mac != std::array<uint8_t, 6>{}) return mac;
    }
    return {};
}

std::array<uint8_t, 6> first_adapter_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        lgr_error(lgr_area_info, "identifiers, first_adapter_address - getifaddrs failed, errno: %d", errno);
        return {};
    }
    std::vector<adapter_entry_t> adapters;
    for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        // Only AF_PACKET entries carry hardware addresses. The length is clamped to the 8-byte
        // sll_addr array.
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
        const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
        adapters.push_back({(p->ifa_flags & IFF_LOOPBACK) != 0, std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + len)});
    }
    // The list is freed only after every address has been copied into `adapters`.
    freeifaddrs(list);
    return pick_adapter_address(adapters);
}

const std::string& machine_id() {
    // Initialised once, which is thread-safe for a local static. With no usable adapter the id is
    // "000000000000".
    static const std::string id = [] {
        const std::array<uint8_t, 6> m = first_adapter_address();
        char buf[16];
        snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return std::string(buf);
    }();
    return id;
}

std::string make_instance_id_at(uint64_t n, int64_t seconds_since_1970, uint32_t process_id) {
    // Unsigned arithmetic: the sum wraps rather than overflowing.
    return format_instance_id(static_cast<uint64_t>(seconds_since_1970) + (static_cast<uint64_t>(process_id) << 48) +
                              n / 4);
}

std::string make_instance_id(uint64_t n) {
    return make_instance_id_at(n, static_cast<int64_t>(time(nullptr)), current_process_id());
}

std::string make_instance_id(const void* object) {
    return make_instance_id(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)));
}

std::string make_dated_file_name(const std::string& prefix, time_t time, int counter) {
    tm local{};
    // Uses the local time zone; tm_year counts from 1900 and tm_mon from 0, hence the corrections
    // below.
    localtime_r(&time, &local);
    // Two digits each for month and day: without them 2024-01-11 and
    // 2024-11-01 would share a name.
    char date[32];
    snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::string name = prefix + "-" + date;
    // A counter of 0 adds no suffix; a negative one gives a double dash, e.g.
    // "log-20240111--1.txt".
    if (counter != 0) name += "-" + std::to_string(counter);
    return name + ".txt";
}

}  // namespace shared
