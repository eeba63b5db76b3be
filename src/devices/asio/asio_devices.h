// The driver-model back-end (namespace asio::): audio drivers as devices.
//
// Design note. Each installed driver (in the program: each reachable JACK
// server, see src/platform/jack/) is one device, `asio::ad_cx_t`, kept by the
// manager `asio::adm_cx_t`. A driver is never kept loaded while its device is
// idle: a probe loads it, asks for channels, rates, buffer sizes and
// latencies, and releases it again; only a started device holds its driver
// and its buffers (`asio_buffers_t`, asio_buffers.h). While started, the
// driver calls back on its own thread once per buffer half; the block is
// decoded to float, handed to every client in turn (outputs of the second and
// later clients are summed into the first one's), and encoded back. A health
// check every 2 seconds reports a driver that stopped delivering (and reports
// it available again once blocks come again), and carries the overload
// notice that the block path only flags. A device whose driver
// went away while clients used it, or refused a start, is lost: it stays
// listed, and a watch asks the registry every second whether the driver
// answers again; when it does, the device is started again for its waiting
// clients (or probed, when none waits) and reported available. Everything
// meant for the subscribers is posted to the GUI thread through the manager's
// dispatcher, except the notices of `ad_set_buffer_size` and
// `ad_set_sample_rate`, which come on the calling thread.
//
// The driver's callbacks carry their context (the host pointer given with the
// buffers), so there is no table of static callback slots.
//
// Threads: the manager and device operations are called on the GUI thread
// (any single thread in tests); the block path runs on the driver's thread;
// health ticks run on the health timer's thread, and the watch of a lost
// device on its own timer's thread (which only asks and posts).
//
// Failures are results and log lines: queries of a device that cannot be
// probed give the values of its last probe (0 and empty before any);
// `ad_start` and the setters return false.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/ad_backend_types.h"
#include "devices/adm_dispatch.h"
#include "devices/asio/asio_lock.h"
#include "devices/mt_notification.h"
#include "foundation/timer_threaded.h"
#include "platform/jack/audio_driver.h"

namespace evl {
class access_base_it;
}

namespace asio {

struct ad_cx_t;
struct adm_cx_t;
class asio_buffers_t;

using ad_block_t = ad_block_tt<ad_cx_t>;

// A consumer of blocks (the front-end's adapter), called once per block on
// the driver's thread.
using audio_callback_it = ad_callback_tt<ad_cx_t>;

// A follower of device changes (the front-end's adapter). Called on the GUI
// thread, or on the thread of `ad_set_buffer_size` / `ad_set_sample_rate`.
// This back-end never sends the list notice: the list is re-read on demand.
using audio_device_change_it = ad_device_change_tt<adm_cx_t, ad_cx_t>;

// What a manager is built on. The program uses the JACK servers, the GUI
// event loop, CLOCK_MONOTONIC and real pauses; tests give fakes.
struct adm_env_t {
    std::shared_ptr<audio_driver_registry_it> registry;
    evl::access_base_it* loop = nullptr;    // where notices run; null: the process-wide GUI loop
    std::shared_ptr<timer_clock_it> clock;  // null: CLOCK_MONOTONIC
    std::function<void(int ms)> pause;      // null: sleep
};

// One loaded driver. `initialised` tells whether loading and `init` worked;
// the driver is released with the object.
struct asio_device_t {
    explicit asio_device_t(const ad_cx_t& ad);
    std::unique_ptr<audio_driver_it> driver;
    bool initialised = false;
};

// One driver as a device. Made by the manager for each installed driver and
// shared by the manager, the front-end handle and the running machinery.
struct ad_cx_t {
    ad_cx_t(std::string id, std::string driver_name, std::weak_ptr<adm_cx_t> manager,
            std::shared_ptr<timer_clock_it> clock);
    ~ad_cx_t();
    ad_cx_t(const ad_cx_t&) = delete;
    ad_cx_t& operator=(const ad_cx_t&) = delete;

    const std::string clsid;  // the driver's identity (a JACK server's name)
    const std::string name;   // the driver's description
    const std::weak_ptr<adm_cx_t> adm;

    std::atomic<double> sample_rate{0};  // current rate; 0 before the first probe
    double requested_sample_rate = 0;    // set while idle, applied at the next probe; 0 = none
    std::vector<double> sample_rates;    // accepted at the last probe
    mutable std::shared_mutex sample_rates_lock;
    int preferred_buffer_size = 0;
    int requested_buffer_size = 0;  // used once at the next start; 0 = none
    // The size a running driver announced for itself after its buffers were
    // made (a buffer-size request): the driver's truth until it is restarted.
    // 0 = none; cleared whenever buffers are made or let go. GUI thread.
    std::atomic<int> announced_buffer_size{0};
    std::vector<int> buffer_sizes;  // offered at the last probe, ascending
    mutable std::shared_mutex buffer_sizes_lock;
    int num_inputs = 0, num_outputs = 0;
    // Frames, read at each probe and start (GUI thread); the transmitter's
    // clock reads them on the audio thread.
    std::atomic<int> input_latency{0}, output_latency{0};

    device_lock_t lock;
    std::atomic<bool> stop_pending{false};  // an exclusive user waits: blocks are skipped
    std::mutex gate;

    std::shared_ptr<asio_device_t> device;    // held only while started
    std::shared_ptr<asio_buffers_t> buffers;  // held only while started
    // Written on the GUI thread under the exclusive device lock; read under
    // the lock by the block path, and without it by the GUI thread's probe
    // check (the only thread that writes it).
    std::atomic<bool> started{false};
    std::atomic<bool> available{false};
    bool probed = false;
    std::atomic<bool> overload_reported{false};
    // Set by the block path with `overload_reported`; the next health tick
    // takes it and sends the notice (posting from the driver's thread would
    // allocate there).
    std::atomic<bool> overload_pending{false};
    bool needs_probe = true;
    std::mutex probe_mutex;
    std::vector<audio_callback_it*> callbacks;  // in order of ad_start
    std::atomic<int64_t> last_callback_ms{0};   // monotonic ms of the latest block
    timer_threaded_t health_timer;
    // The health check found no block and said the device unavailable; its
    // first tick that finds blocks again says it available. Written by the
    // health ticks, cleared by `ad_start_int` (a started driver is available).
    std::atomic<bool> reported_dead{false};
    // The driver went away while clients used the device: a restart (after
    // the driver's reset request) failed with clients attached, or a start
    // for a client failed. Set on the GUI thread by `resync_device` and
    // `ad_start`; cleared there when `lost_watch` finds the driver again or a
    // start of the device succeeds. While set, the device stays listed (see
    // `list_devices`) and `lost_watch` runs. Read on any thread.
    std::atomic<bool> lost{false};
    // While `lost`: every second, has the registry asked on a thread of its
    // own whether the driver answers (`check_lost_device_timer`).
    timer_threaded_t lost_watch;
    // Set while such a look runs. A driver that does not answer (a JACK
    // server stopped but not gone) holds a look for as long as it likes: no
    // second look starts meanwhile, and stopping the watch never waits for
    // it. Shared with the look, which may outlive the device.
    const std::shared_ptr<std::atomic<bool>> look_in_flight = std::make_shared<std::atomic<bool>>(false);
    // A list missed the driver while it ran and the device was kept (see
    // `list_devices`); cleared when a list finds it again. Guarded by the
    // manager's `lock`.
    bool kept_unlisted = false;
};

// The back-end's device manager.
struct adm_cx_t {
    explicit adm_cx_t(adm_env_t env);
    ~adm_cx_t();
    adm_cx_t(const adm_cx_t&) = delete;
    adm_cx_t& operator=(const adm_cx_t&) = delete;

    // Monotonic time of the manager's clock.
    int64_t now_us() const noexcept { return clock->now_ns() / 1000; }
    int64_t now_ms() const noexcept { return clock->now_ns() / 1000000; }

    const std::shared_ptr<audio_driver_registry_it> registry;
    const std::shared_ptr<timer_clock_it> clock;
    const std::function<void(int ms)> pause;

    struct by_clsid_t {
        bool operator()(const std::shared_ptr<ad_cx_t>& a, const std::shared_ptr<ad_cx_t>& b) const {
            return a->clsid < b->clsid;
        }
    };
    std::weak_ptr<ad_cx_t> default_input, default_output;
    std::set<std::shared_ptr<ad_cx_t>, by_clsid_t> devices;
    std::shared_mutex lock;  // guards devices and the defaults

    mt_notification_tt<audio_device_change_it*> subscribers;
    adm_ui_dispatch_t dispatch;

    // Device ids: handed out from 8192 on first request, kept for the process.
    std::unordered_map<std::string, int> id_by_clsid;
    std::unordered_map<int, std::string> clsid_by_id;
    int next_id = 8192;
    std::shared_mutex ids_lock;
};

// ---- Manager (GUI thread) ----

// A manager on `env`; its dispatcher belongs to the calling thread's loop.
std::shared_ptr<adm_cx_t> adm_create(adm_env_t env);
// The process-wide manager on the JACK servers, made on first call (on the
// GUI thread). Never empty.
std::shared_ptr<adm_cx_t> adm_instance();

// Refreshes the device list from the registry and returns it sorted by name.
// The same list serves both directions. Empty when `adm` is empty.
// A device the registry no longer lists is let go (which stops its driver),
// except one that runs on a driver that has not learnt that what it drives
// is gone: the registry's look can miss a JACK server that is only slow to
// take the list's client, and the user's audio must not stop for that. Such
// a device stays listed, with one log line until a list finds it again; once
// its driver is gone or the device is stopped, the next list lets it go.
// A lost device (see `ad_cx_t::lost`) stays listed too, silently, so that
// its handles and id stay valid until its driver is back. A listed device
// that is neither available nor started is probed afresh at its next query.
std::vector<std::shared_ptr<ad_cx_t>> list_devices(const std::shared_ptr<adm_cx_t>& adm);
// The devices the manager holds since the last list, sorted as that list;
// asks the registry nothing (opens no JACK client). Empty when `adm` is empty.
std::vector<std::shared_ptr<ad_cx_t>> held_devices(const std::shared_ptr<adm_cx_t>& adm);
// The remembered default of the direction while it lives, else the first
// listed device (which becomes the default); empty when there is none.
std::shared_ptr<ad_cx_t> default_device(const std::shared_ptr<adm_cx_t>& adm, bool input);
// The device's id (8192 up); 0 when its manager is gone.
int device_id(const std::shared_ptr<ad_cx_t>& ad);
// The listed device of `id`; empty when the id was never handed out or the
// driver is no longer listed.
std::shared_ptr<ad_cx_t> device_by_id(const std::shared_ptr<adm_cx_t>& adm, int id);

// ---- Device queries (GUI thread) ----
// Channel counts, rates and size lists probe a device marked `needs_probe`
// first; `ad_buffer_size` probes only a device never probed before (so a
// known device never reports 0); the others never probe.
int ad_num_input_channels(const std::shared_ptr<ad_cx_t>& ad);
int ad_num_output_channels(const std::shared_ptr<ad_cx_t>& ad);
std::vector<double> ad_sample_rates(const std::shared_ptr<ad_cx_t>& ad);
double ad_sample_rate(const std::shared_ptr<ad_cx_t>& ad);
std::vector<int> ad_buffer_sizes(const std::shared_ptr<ad_cx_t>& ad);
// While started: the running buffers' size, or the size the driver
// announced since (see `announced_buffer_size`); else the size the next start
// uses: the requested one, else the driver's preferred one.
int ad_buffer_size(const std::shared_ptr<ad_cx_t>& ad);
int ad_latency(const std::shared_ptr<ad_cx_t>& ad, bool input);
bool ad_is_available(const std::shared_ptr<ad_cx_t>& ad);
bool ad_is_default(const std::shared_ptr<ad_cx_t>& ad, bool input);
std::string ad_name(const std::shared_ptr<ad_cx_t>& ad);
// The identity in braces.
std::string ad_instance_uid(const std::shared_ptr<ad_cx_t>& ad);
ad_api_e ad_device_api(const std::shared_ptr<ad_cx_t>& ad);
int ad_device_id(const std::shared_ptr<ad_cx_t>& ad);
// The device is probed afresh at its next query (after it stopped).
void ad_asio_request_reprobe(const std::shared_ptr<ad_cx_t>& ad);

// ---- Probing ----

// The sizes to offer for a driver's buffer-size range: with a granularity
// above 0, min, preferred, max and every candidate size between min and max
// on the granularity's grid; else min, 2 min, 4 min, ... up to max. A min of
// 0 or less with a granularity of 0 or less offers the preferred size alone
// (none when that is not positive either).
std::vector<int> build_buffer_sizes(int min, int max, int preferred, int granularity);
// Asks a loaded driver for everything and stores it; true when every step
// worked. Notifies the changes of a second or later probe.
bool probe_device(const std::shared_ptr<ad_cx_t>& ad, asio_device_t& driver);
// Probes an idle device marked `needs_probe`; returns `available`.
bool ensure_probed(const std::shared_ptr<ad_cx_t>& ad);
// Reads the latencies of the started driver; nothing while idle.
void read_latency(const std::shared_ptr<ad_cx_t>& ad);

// ---- Start, stop, settings (GUI thread) ----

// Adds a client; starts the driver for the first one. False when the client
// is already started on the device or the driver cannot start; a driver
// that cannot start makes the device lost (see `ad_cx_t::lost`), so that it
// is reported available again once its driver answers. A start that
// succeeds ends a lost state.
bool ad_start(const std::shared_ptr<ad_cx_t>& ad, audio_callback_it* client);
// Removes a client; stops the driver when none is left. Returns when the
// client is called no more. Not from inside the client's own block.
void ad_stop_sync(const std::shared_ptr<ad_cx_t>& ad, audio_callback_it* client);
// Idle: remembered for the next start (true, no notice). Running: restarts
// the driver with the size; notifies `adcf_buffer_size` when it changed.
bool ad_set_buffer_size(const std::shared_ptr<ad_cx_t>& ad, int frames);
// Idle: remembered for the next probe (true, no notice). Running: true when
// the rate is already current or the driver accepted it; notifies
// `adcf_sample_rate` when it changed.
bool ad_set_sample_rate(const std::shared_ptr<ad_cx_t>& ad, double rate);

// ---- Inside the back-end ----

bool ad_start_int(const std::shared_ptr<ad_cx_t>& ad);
void ad_stop_int(const std::shared_ptr<ad_cx_t>& ad);
// Stops and starts a started device again; false when the start failed,
// which reports the device unavailable, and marks it lost (starting its
// watch) when clients use it.
bool resync_device(const std::shared_ptr<ad_cx_t>& ad);
void schedule_resync_device(const std::shared_ptr<ad_cx_t>& ad);
void check_device_health_timer(const std::weak_ptr<ad_cx_t>& device);
// A tick of `lost_watch` (its timer's thread): unless the last look is still
// out (`in_flight`), starts a look on a detached thread that asks `registry`
// whether the driver `clsid` answers and, when it does, has the GUI thread
// try `find_lost_device`. So the tick itself never blocks, and neither does
// stopping the watch. Takes no reference to the device: one held last would
// destroy the device, and stop its watch, on the watch's or the look's thread.
void check_lost_device_timer(const std::weak_ptr<ad_cx_t>& device, const std::weak_ptr<adm_cx_t>& manager,
                             const std::shared_ptr<audio_driver_registry_it>& registry, const std::string& clsid,
                             const std::shared_ptr<std::atomic<bool>>& in_flight);
// GUI thread. While the device is lost: starts the driver again for the
// waiting clients, or probes the device when none waits (or it runs). On
// success the device is no longer lost, its watch stops and it is reported
// available; on failure it stays lost and watched. Returns whether it was
// found.
bool find_lost_device(const std::shared_ptr<ad_cx_t>& ad);
// Tells the subscribers on the GUI thread.
void ad_dispatch_notify_clients_int(const std::shared_ptr<ad_cx_t>& ad, unsigned what);
// Tells the subscribers at once on the calling thread.
void notify_clients(const std::shared_ptr<ad_cx_t>& ad, unsigned what);
// "{" identity "}", for log lines and the instance uid.
std::string clsid_text(const ad_cx_t& ad);

// Takes the device exclusively for its scope: blocks arriving meanwhile are
// skipped instead of waiting for the lock.
class exclusive_scope_t {
public:
    explicit exclusive_scope_t(ad_cx_t& ad);
    ~exclusive_scope_t();
    exclusive_scope_t(const exclusive_scope_t&) = delete;
    exclusive_scope_t& operator=(const exclusive_scope_t&) = delete;

private:
    ad_cx_t& ad_;
    bool owns_ = false;
};

}  // namespace asio
