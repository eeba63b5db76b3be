// The device manager, the device list and the device queries.

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "devices/asio/asio_buffers.h"
#include "devices/asio/asio_devices.h"
#include "foundation/logger.h"
#include "platform/jack/audio_driver.h"

namespace asio {

// Both timers are built on the same clock given by the caller.
ad_cx_t::ad_cx_t(std::string id, std::string driver_name, std::weak_ptr<adm_cx_t> manager,
                 std::shared_ptr<timer_clock_it> clock)
    : clsid(std::move(id)),
      name(std::move(driver_name)),
      adm(std::move(manager)),
      health_timer(clock),
      lost_watch(std::move(clock)) {}

// The timers are stopped before the driver and buffers are torn down.
ad_cx_t::~ad_cx_t() {
    lost_watch.stop();
    health_timer.stop();
    // A device dropped while running: the driver stops before its buffers
    // go, and the buffers go before the driver they were created on.
    if (started && device && device->driver) device->driver->stop();
    buffers.reset();
    device.reset();
}

// When the environment gives no clock, a monotonic clock is used; when it gives no pause, the
// thread sleeps for the given milliseconds.
adm_cx_t::adm_cx_t(adm_env_t env)
    : registry(std::move(env.registry)),
      clock(env.clock ? std::move(env.clock) : timer_monotonic_clock()),
      pause(env.pause ? std::move(env.pause)
                      : std::function<void(int)>([](int ms) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                        })) {}

adm_cx_t::~adm_cx_t() = default;

std::shared_ptr<adm_cx_t> adm_create(adm_env_t env) {
    // Read before env is moved into the manager; the dispatcher is bound to this loop when one is
    // given.
    evl::access_base_it* loop = env.loop;
    auto adm = std::make_shared<adm_cx_t>(std::move(env));
    if (loop != nullptr)
        ::adm_create(adm->dispatch, loop);
    else
        ::adm_create(adm->dispatch);
    return adm;
}

std::shared_ptr<adm_cx_t> adm_instance() {
    // A function-local static, built once on the first call with the JACK driver registry; every
    // later call returns the same manager.
    static const std::shared_ptr<adm_cx_t> instance = [] {
        adm_env_t env;
        env.registry = jack_driver_registry();
        return adm_create(std::move(env));
    }();
    return instance;
}

// For example, an id of "abc" gives "{abc}".
std::string clsid_text(const ad_cx_t& ad) { return "{" + ad.clsid + "}"; }

namespace {

// Started on a driver that can still reach what it drives. Only the GUI
// thread starts and stops devices, so it may ask without the device lock.
bool runs_on_a_live_driver(const ad_cx_t& ad) {
    return ad.started && ad.device && ad.device->driver && !ad.device->driver->gone();
}

// The set is copied under the shared lock and sorted outside it. stable_sort keeps the set's order
// among devices with equal names.
std::vector<std::shared_ptr<ad_cx_t>> sorted_by_name(const std::shared_ptr<adm_cx_t>& adm) {
    std::vector<std::shared_ptr<ad_cx_t>> out;
    {
        std::shared_lock<std::shared_mutex> lock(adm->lock);
        out.assign(adm->devices.begin(), adm->devices.end());
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    return out;
}

}  // namespace

std::vector<std::shared_ptr<ad_cx_t>> list_devices(const std::shared_ptr<adm_cx_t>& adm) {
    if (!adm) return {};
    // The installed drivers by identity; the first entry of an identity wins.
    std::map<std::string, std::string> found;
    if (adm->registry)
        for (auto& e : adm->registry->list_drivers()) found.emplace(e.id, e.name);

    std::vector<std::shared_ptr<ad_cx_t>> gone, kept, reprobe;
    {
        std::unique_lock<std::shared_mutex> lock(adm->lock);
        for (auto it = adm->devices.begin(); it != adm->devices.end();) {
            // Each listed device is erased from found, so what is left in found after the loop are
            // the drivers not yet held.
            if (found.erase((*it)->clsid) > 0) {
                (*it)->kept_unlisted = false;
                // Listed, so its driver is there: what an earlier probe or
                // start found unavailable is looked at again.
                if (!(*it)->available && !(*it)->started) reprobe.push_back(*it);
                ++it;
                continue;
            }
            if ((*it)->lost) {
                // Its clients wait for the driver, and its watch looks for it.
                ++it;
                continue;
            }
            if (runs_on_a_live_driver(**it)) {
                // kept_unlisted makes the log line below appear once per spell of absence, not on
                // every listing.
                if (!(*it)->kept_unlisted) kept.push_back(*it);
                (*it)->kept_unlisted = true;
                ++it;
                continue;
            }
            // Defaults are weak pointers, so a default that points at the dropped device is
            // cleared explicitly here.
            if (adm->default_input.lock() == *it) adm->default_input.reset();
            if (adm->default_output.lock() == *it) adm->default_output.reset();
            gone.push_back(*it);
            // erase returns the next iterator, which keeps the loop valid while entries are
            // removed.
            it = adm->devices.erase(it);
        }
    }
    // gone holds the last references to the dropped devices, so clearing it runs their
    // destructors.
    gone.clear();  // outside the lock: a device's destruction may wait for its timer
    // A request only sets needs_probe; the probe itself runs on the next query through
    // ensure_probed.
    for (const auto& d : reprobe) ad_asio_request_reprobe(d);
    for (const auto& d : kept)
        lgr_message(lgr_area_audio,
                    "audio_devices.win.asio, list_devices - the driver list missed the running device %s, %s; its "
                    "driver still reaches it, so it stays",
                    clsid_text(*d).c_str(), d->name.c_str());

    // New devices are built outside the lock and added under a second unique lock.
    std::vector<std::shared_ptr<ad_cx_t>> fresh;
    for (auto& [id, name] : found) fresh.push_back(std::make_shared<ad_cx_t>(id, name, adm, adm->clock));

    {
        std::unique_lock<std::shared_mutex> lock(adm->lock);
        for (auto& d : fresh) adm->devices.insert(d);
    }
    return sorted_by_name(adm);
}

std::vector<std::shared_ptr<ad_cx_t>> held_devices(const std::shared_ptr<adm_cx_t>& adm) {
    return adm ? sorted_by_name(adm) : std::vector<std::shared_ptr<ad_cx_t>>{};
}

// A default that is unset or expired is replaced by the first device of the name-sorted list. With
// no devices, the result is empty.
std::shared_ptr<ad_cx_t> default_device(const std::shared_ptr<adm_cx_t>& adm, bool input) {
    if (!adm) return {};
    {
        std::shared_lock<std::shared_mutex> lock(adm->lock);
        if (auto d = (input ? adm->default_input : adm->default_output).lock()) return d;
    }
    auto list = list_devices(adm);
    if (list.empty()) return {};
    std::unique_lock<std::shared_mutex> lock(adm->lock);
    (input ? adm->default_input : adm->default_output) = list.front();
    return list.front();
}

// Ids are looked up under a shared lock first. When the id is missing, emplace under the unique
// lock leaves an id that another thread added in between. next_id advances only when this call
// inserted the id. For example, two new clsids get next_id and next_id+1. Entries are never
// erased, so a clsid keeps its id even after its device is dropped.
int device_id(const std::shared_ptr<ad_cx_t>& ad) {
    auto adm = ad ? ad->adm.lock() : nullptr;
    if (!adm) return 0;
    {
        std::shared_lock<std::shared_mutex> lock(adm->ids_lock);
        auto it = adm->id_by_clsid.find(ad->clsid);
        if (it != adm->id_by_clsid.end()) return it->second;
    }
    std::unique_lock<std::shared_mutex> lock(adm->ids_lock);
    auto [it, fresh] = adm->id_by_clsid.emplace(ad->clsid, adm->next_id);
    if (fresh) adm->clsid_by_id.emplace(adm->next_id++, ad->clsid);
    return it->second;
}

// When the id is known but its device is no longer in the list, the result is empty.
std::shared_ptr<ad_cx_t> device_by_id(const std::shared_ptr<adm_cx_t>& adm, int id) {
    if (!adm) return {};
    std::string clsid;
    {
        std::shared_lock<std::shared_mutex> lock(adm->ids_lock);
        auto it = adm->clsid_by_id.find(id);
        if (it == adm->clsid_by_id.end()) return {};
        clsid = it->second;
    }
    std::shared_lock<std::shared_mutex> lock(adm->lock);
    for (const auto& d : adm->devices)
        if (d->clsid == clsid) return d;
    return {};
}

int ad_num_input_channels(const std::shared_ptr<ad_cx_t>& ad) {
    ensure_probed(ad);
    return ad->num_inputs;
}

int ad_num_output_channels(const std::shared_ptr<ad_cx_t>& ad) {
    ensure_probed(ad);
    return ad->num_outputs;
}

std::vector<double> ad_sample_rates(const std::shared_ptr<ad_cx_t>& ad) {
    ensure_probed(ad);
    std::shared_lock<std::shared_mutex> lock(ad->sample_rates_lock);
    return ad->sample_rates;
}

double ad_sample_rate(const std::shared_ptr<ad_cx_t>& ad) {
    ensure_probed(ad);
    // A rate requested while stopped is reported before the probed one.
    return ad->requested_sample_rate != 0 ? ad->requested_sample_rate : ad->sample_rate.load();
}

std::vector<int> ad_buffer_sizes(const std::shared_ptr<ad_cx_t>& ad) {
    ensure_probed(ad);
    std::shared_lock<std::shared_mutex> lock(ad->buffer_sizes_lock);
    return ad->buffer_sizes;
}

// While the device runs, the announced size is returned when it is non-zero, otherwise the
// buffer's size. When stopped, a requested size wins over the driver's preferred one.
int ad_buffer_size(const std::shared_ptr<ad_cx_t>& ad) {
    {
        lock_scope_t lock(ad->lock, true);
        if (ad->started && ad->buffers) {
            const int announced = ad->announced_buffer_size;
            return announced != 0 ? announced : ad->buffers->buffer_size;
        }
    }
    // Before its first probe a device knows no size at all.
    if (!ad->probed) ensure_probed(ad);
    return ad->requested_buffer_size != 0 ? ad->requested_buffer_size : ad->preferred_buffer_size;
}

int ad_latency(const std::shared_ptr<ad_cx_t>& ad, bool input) {
    // Both latencies stay 0 until read_latency stores them.
    return (input ? ad->input_latency : ad->output_latency).load(std::memory_order_relaxed);
}

bool ad_is_available(const std::shared_ptr<ad_cx_t>& ad) { return ad->available; }

bool ad_is_default(const std::shared_ptr<ad_cx_t>& ad, bool input) {
    auto adm = ad->adm.lock();
    // default_device may call list_devices, so this query can change the device list.
    return adm && default_device(adm, input) == ad;
}

std::string ad_name(const std::shared_ptr<ad_cx_t>& ad) { return ad->name; }

std::string ad_instance_uid(const std::shared_ptr<ad_cx_t>& ad) { return clsid_text(*ad); }

ad_api_e ad_device_api(const std::shared_ptr<ad_cx_t>&) { return ad_api_asio; }

int ad_device_id(const std::shared_ptr<ad_cx_t>& ad) { return device_id(ad); }

void ad_asio_request_reprobe(const std::shared_ptr<ad_cx_t>& ad) {
    std::lock_guard<std::mutex> lock(ad->probe_mutex);
    ad->needs_probe = true;
}

}  // namespace asio
