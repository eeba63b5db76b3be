// What the JACK device scan needs from the device layer and the GUI loop,
// behind one small interface so that tests can run a scan whose probes
// "take" seconds on an injected clock.
//
// A JACK driver's channel counts are known only once the device layer has
// probed it, and the probe runs inside the channel-count query on the
// calling thread. The scan (standalone_gui_t::scan_asio_devices_dialog)
// queries every driver device once, on the GUI thread, before anything
// lists driver channels, and shows a progress page when that takes long.
//
// Threads: GUI thread only. Failures: a query that fails reports what the
// device layer reports (a count of 0, its own log line); nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct ad_cx_t;
struct adm_cx_t;

struct scan_device_t {
    int32_t id = 0;       // ad_device_id
    std::string name;     // ad_name: "JACK: default"
    bool driver = false;  // a driver-model (JACK) device; only these are probed
    std::shared_ptr<ad_cx_t> handle;  // empty for a test's device
};

class asio_scan_env_it {
public:
    virtual ~asio_scan_env_it() = default;
    // The devices of a direction, drivers first.
    virtual std::vector<scan_device_t> devices(bool input) = 0;
    // Asks the device's channel count of a direction; probes a driver not
    // yet probed (which may take seconds).
    virtual void query_channels(const scan_device_t& device, bool input) = 0;
    // Runs everything waiting on the GUI thread's loop; returns when
    // nothing is left.
    virtual void dispatch_pending() = 0;
    // Waits for the next event of the GUI thread's loop, at most
    // `timeout_ms`, and handles it.
    virtual void wait_one(int32_t timeout_ms) = 0;
};

// The program's: the devices of `manager` (empty: none) and the default
// GLib main context.
std::shared_ptr<asio_scan_env_it> make_asio_scan_env(std::shared_ptr<adm_cx_t> manager);

// The device names the scan skips and the device menus leave out: whole
// names, compared case-sensitively. Fixed for the process.
const std::set<std::string>& asio_scan_exclusion_set();
