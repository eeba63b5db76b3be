// Fresh identifiers and this machine's and process's identity.
//
// Threads: every function may be called from any thread. `machine_id`
// computes its text once per process under a one-time initialisation;
// everything else keeps no state. Failures: none are reported; see each
// function for what stands in for a missing answer.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace shared {

// A new random identifier from the kernel's random source: 36 characters,
// 16 bytes as lower-case hex pairs grouped 4-2-2-2-6 with '-' between the
// groups. The bytes are those of a version-4 UUID record as it lies in
// memory, so the first three fields appear least significant byte first
// (the version digit '4' is character 16, not 14).
std::string make_uuid_string();

// Two random 32-bit values printed "%x%x": 2 to 16 lower-case hex digits.
std::string random_hex_id();

// The process id.
uint32_t current_process_id() noexcept;

// One network adapter as the system lists it.
struct adapter_entry_t {
    bool loopback = false;
    std::vector<uint8_t> address;  // the hardware address, any length
};

// The first six-byte hardware address in `adapters` that is not a loopback
// adapter's and not all zero; six zero bytes when there is none.
std::array<uint8_t, 6> pick_adapter_address(const std::vector<adapter_entry_t>& adapters);
// `pick_adapter_address` over the system's adapters in interface order.
std::array<uint8_t, 6> first_adapter_address();

// This machine's identifier: the first adapter address as twelve lower-case
// hex digits. Computed on the first call; later calls return the same text
// even when the adapters have changed since.
const std::string& machine_id();

// An identifier of a running instance: "%llx" of the 64-bit sum of the
// seconds since 1970, the process id shifted left by 48 bits, and n / 4.
// The transmitter session passes its own address.
std::string make_instance_id(uint64_t n);
std::string make_instance_id(const void* object);
// The same sum for a given time and process id.
std::string make_instance_id_at(uint64_t n, int64_t seconds_since_1970, uint32_t process_id);

// prefix, "-", the local date of `time` as YYYYMMDD, "-" and the counter
// when it is not 0, then ".txt": "log-20240111-2.txt".
std::string make_dated_file_name(const std::string& prefix, time_t time, int counter);

}  // namespace shared
