// The host description sent to the service, and what the program knows of
// the system it runs on.
//
// The service is told what kind of client talks to it through the host
// description, a small JSON object that goes with the transmitter's login
// request and the receiver's telemetry message. Its main content is the
// operating-system text, collected once per process: `main` asks for it at
// start-up on the GUI thread so the collection runs before any other thread
// exists. The same collection reads the machine's maker, model and serial
// number; nothing in the program sends those.
//
// Sources: "etc/os-release" (else "usr/lib/os-release") for the system's
// name, the kernel release as build number and the machine architecture,
// "sys/class/dmi/id" for maker, model and serial number, all below one root
// folder ("/" for the program, a fixture folder in tests).
//
// Threads: the collection runs under a lock until one succeeds; after that,
// calls from any thread only read. `make_host_description` may be called
// from any thread. Failures: nothing throws; texts that cannot be read are
// empty (an unreadable os-release is logged).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shared {

// Where the collection reads from.
struct system_info_source_t {
    std::string root = "/";      // the folder the system files are read below
    std::string kernel_release;  // the build number
    std::string machine;         // the architecture
};

// The running system: root "/", release and machine from uname.
system_info_source_t live_system_info_source();

struct system_info_t {
    std::string os_caption;
    std::string os_build_number;
    std::string os_architecture;
    std::string serial_number;
    std::string manufacturer;
    std::string model;
};

// Reads everything from `source`; no state. `ok`, when given, says whether
// the system's name could be read (os-release found): the collection's
// measure of success.
system_info_t collect_system_info(const system_info_source_t& source, bool* ok = nullptr);

// The collection for the process. Until one call has succeeded, each call
// reads from `source` and returns whether it succeeded; a failed call
// (os-release unreadable, logged) keeps nothing and the next caller tries
// again. Once one has succeeded, every call returns true at once, whatever
// it is given, and the texts never change.
bool extract_system_info(const system_info_source_t& source = live_system_info_source());
// The collected texts (after `extract_system_info`, which they call); all
// empty while no collection has succeeded.
const system_info_t& system_info();

// Empty when the caption is empty; otherwise caption, " Build: ", build
// number, " " and architecture.
std::string os_description_of(const system_info_t& info);
// `os_description_of` the process's system information. The entry point
// `main` calls at start-up to run the collection on the GUI thread.
std::string os_description();

// True when the text contains " O.E.M.", " OEM" or "Default" (exact case):
// a serial number that firmware left at its placeholder.
bool is_placeholder_serial(const std::string& text);
std::string machine_serial_number();
// The maker followed directly by the model, no separator.
std::string manufacturer_and_model();

// The plug-in wrapper kind as text: 0 "undefined", 1 "vst", 2 "vst3",
// 3 "au", 4 "auv3", 5 "aax", 6 "standalone", 7 "unity", 8 "lv2"; any other
// kind is logged and given in decimal.
std::string plugin_type_name(int kind);

// {"host_description", "plugin_type", "os", "os_kind": "linux"}, without
// "host_description" when it is "Unknown" and without "plugin_type" when it
// is "undefined".
nlohmann::json host_description_of(const std::string& host_description, int plugin_kind, const std::string& os);
// The program's own description, built anew at each call. The program is a
// standalone application, not a plug-in: no host is detected ("Unknown")
// and the wrapper kind is 0, so this holds "os" and "os_kind" only.
nlohmann::json make_host_description();

// The user's full name from the account database, else the login name;
// empty when the account cannot be looked up.
std::string user_name();
// `user_name` lower-cased character by character (Unicode, any locale).
std::string user_name_lower();
// The host name up to its first '.'.
std::string computer_name();

}  // namespace shared
