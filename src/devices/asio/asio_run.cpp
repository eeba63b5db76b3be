// Start, stop, restart, settings, health and notices of a running device.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "devices/asio/asio_buffers.h"
#include "devices/asio/asio_devices.h"
#include "foundation/logger.h"
#include "foundation/thread_helpers.h"

namespace asio {
namespace {

unsigned thread_id() { return static_cast<unsigned>(syscall(SYS_gettid)); }

void pause_after_stop(const ad_cx_t& ad) {
    if (auto adm = ad.adm.lock()) adm->pause(50);
}

// Starts the watch of a lost device: a look every second, the first one a
// second from now. The tick holds no reference to the device (see
// check_lost_device_timer). GUI thread.
void watch_lost_device(const std::shared_ptr<ad_cx_t>& ad) {
    auto adm = ad->adm.lock();
    if (!adm || !adm->registry) return;
    ad->lost_watch.start(1.0, 1.0, [device = std::weak_ptr<ad_cx_t>(ad), manager = std::weak_ptr<adm_cx_t>(adm),
                                    registry = adm->registry, clsid = ad->clsid, in_flight = ad->look_in_flight] {
        check_lost_device_timer(device, manager, registry, clsid, in_flight);
    });
}

// The device is lost (`what` says how, for the log line) and watched from
// now on. GUI thread.
void become_lost(const std::shared_ptr<ad_cx_t>& ad, const char* origin, const char* what) {
    ad->lost = true;
    lgr_message(lgr_area_audio, "audio_devices.win.asio, %s - device: %s, %s %s; its driver is looked for every second",
                origin, clsid_text(*ad).c_str(), ad->name.c_str(), what);
    watch_lost_device(ad);
}

// The lost device is back: no longer lost, and its watch is stopped (the
// caller stopped it before trying the driver). GUI thread.
void end_lost(const std::shared_ptr<ad_cx_t>& ad, const char* origin) {
    ad->lost = false;
    lgr_message(lgr_area_audio, "audio_devices.win.asio, %s - device: %s, %s found again", origin,
                clsid_text(*ad).c_str(), ad->name.c_str());
}

}  // namespace

exclusive_scope_t::exclusive_scope_t(ad_cx_t& ad) : ad_(ad) {
    ad_.stop_pending = true;
    std::lock_guard<std::mutex> gate(ad_.gate);
    owns_ = acquire_lock(ad_.lock, false);
}

exclusive_scope_t::~exclusive_scope_t() {
    if (owns_) release_lock(ad_.lock, false);
    ad_.stop_pending = false;
}

bool ad_start(const std::shared_ptr<ad_cx_t>& ad, audio_callback_it* client) {
    const bool was_available = ad->available;
    lgr_debug(lgr_area_audio, "audio_devices.win.asio ad_start, starting: %s with audio callback: %p", ad->name.c_str(),
              static_cast<void*>(client));
    bool result;
    bool was_lost = false;
    {
        exclusive_scope_t scope(*ad);
        if (std::find(ad->callbacks.begin(), ad->callbacks.end(), client) != ad->callbacks.end()) {
            lgr_error(lgr_area_audio, "audio_devices.win.asio, ad_start callback: %p already started for device: %s",
                      static_cast<void*>(client), ad->name.c_str());
            return false;
        }
        if (ad->started) {
            ad->callbacks.push_back(client);
            lgr_debug(lgr_area_audio,
                      "audio_devices.win.asio, ad_start, finishing: %s with audio callback: %p, device was started, "
                      "just adding ac, ret: %d",
                      ad->name.c_str(), static_cast<void*>(client), 1);
            return true;
        }
        // A lost device's watch rests while the start tries the driver.
        was_lost = ad->lost;
        if (was_lost) ad->lost_watch.stop();
        result = ad_start_int(ad);
        if (result)
            ad->callbacks.push_back(client);
        else
            ad->available = false;
    }
    if (was_lost) {
        if (result)
            end_lost(ad, "ad_start");
        else
            watch_lost_device(ad);
    } else if (!result) {
        // The driver refused the start: a JACK server that is gone, or one
        // too busy to take the client just then (a restart right after a
        // stop). The device is looked for as a lost one, so that it is taken
        // up once its driver answers rather than left unavailable while its
        // server runs.
        become_lost(ad, "ad_start", "did not start");
    }
    lgr_debug(lgr_area_audio, "audio_devices.win.asio, ad_start, finishing: %s with audio callback: %p, ret: %d",
              ad->name.c_str(), static_cast<void*>(client), result ? 1 : 0);
    if (ad->available != was_available) ad_dispatch_notify_clients_int(ad, adcf_availability);
    return result;
}

bool ad_start_int(const std::shared_ptr<ad_cx_t>& ad) {
    const unsigned tid = thread_id();
    lgr_message(lgr_area_audio, "ad_start_int, tid: 0x%x %u", tid, tid);
    ad->buffers.reset();
    ad->announced_buffer_size = 0;
    ad->device = std::make_shared<asio_device_t>(*ad);
    if (ad->device->initialised) {
        probe_device(ad, *ad->device);
        ad->buffers = std::make_shared<asio_buffers_t>(ad, ad->device);
    }
    if (ad->buffers && ad->buffers->created) {
        read_latency(ad);
        const int err = ad->device->driver->start();
        if (err == drv_ok) {
            ad->started = true;
            ad->reported_dead = false;
            ad->health_timer.start(2.0, 2.0, [weak = std::weak_ptr<ad_cx_t>(ad)] { check_device_health_timer(weak); });
            return true;
        }
        lgr_error(lgr_area_audio, "audio_devices.win.asio, ad_start_int - cannot start device: %s, ASIOError: %d",
                  ad->name.c_str(), err);
    }
    ad->buffers.reset();
    ad->device.reset();
    return false;
}

void ad_stop_int(const std::shared_ptr<ad_cx_t>& ad) {
    if (ad->started) {
        std::shared_ptr<ad_cx_t> keep = ad;
        ad->health_timer.stop();
        const int err = ad->device->driver->stop();
        if (err != drv_ok)
            lgr_error(lgr_area_audio, "audio_devices.win.asio, ad_stop_int - cannot stop device: %s, ASIOError: %d",
                      ad->name.c_str(), err);
        ad->buffers.reset();
        ad->device.reset();
        ad->started = false;
    } else {
        ad->buffers.reset();
        ad->device.reset();
    }
    ad->overload_reported = false;
    ad->overload_pending = false;  // the run it was about is over
    ad->announced_buffer_size = 0;
}

void ad_stop_sync(const std::shared_ptr<ad_cx_t>& ad, audio_callback_it* client) {
    lgr_debug(lgr_area_audio, "audio_devices.win.asio, ad_stop_sync, starting: %s with audio callback: %p",
              ad->name.c_str(), static_cast<void*>(client));
    bool stopped = false;
    {
        exclusive_scope_t scope(*ad);
        auto it = std::find(ad->callbacks.begin(), ad->callbacks.end(), client);
        if (it != ad->callbacks.end()) ad->callbacks.erase(it);
        if (ad->callbacks.empty()) {
            const unsigned tid = thread_id();
            lgr_error(lgr_area_audio, "ad_stop: %x %u", tid, tid);
            ad_stop_int(ad);
            stopped = true;
        }
    }
    if (stopped) {
        lgr_debug(lgr_area_audio, "audio_devices.win.asio, ad_stop_sync, finishing: %s with audio callback: %p, do_stop: %d",
                  ad->name.c_str(), static_cast<void*>(client), 1);
        pause_after_stop(*ad);
    }
}

bool resync_device(const std::shared_ptr<ad_cx_t>& ad) {
    bool result = true;
    {
        exclusive_scope_t scope(*ad);
        if (ad->started) {
            lgr_debug(lgr_area_audio, "audio_devices.win.asio, resync_device, stopping: %s", ad->name.c_str());
            ad_stop_int(ad);
            lgr_debug(lgr_area_audio, "audio_devices.win.asio, resync_device, stopped: %s", ad->name.c_str());
            pause_after_stop(*ad);
            result = ad_start_int(ad);
            lgr_debug(lgr_area_audio, "audio_devices.win.asio, resync_device, started: %s, ok: %d", ad->name.c_str(),
                      result ? 1 : 0);
        }
    }
    if (!result) {
        lgr_error(lgr_area_audio, "audio_devices.win.asio, resync_device %s, %s - failed", clsid_text(*ad).c_str(),
                  ad->name.c_str());
        ad->available = false;
        ad_dispatch_notify_clients_int(ad, adcf_availability);
        // Its clients stay and wait for the driver to come back.
        if (!ad->callbacks.empty() && !ad->lost) become_lost(ad, "resync_device", "lost while in use");
    }
    return result;
}

void schedule_resync_device(const std::shared_ptr<ad_cx_t>& ad) {
    auto adm = ad->adm.lock();
    if (!adm) return;
    adm->dispatch.post([weak = std::weak_ptr<ad_cx_t>(ad)] {
        if (auto d = weak.lock()) resync_device(d);
    });
}

bool ad_set_buffer_size(const std::shared_ptr<ad_cx_t>& ad, int frames) {
    const int old = ad_buffer_size(ad);
    bool running;
    {
        lock_scope_t lock(ad->lock, true);
        ad->requested_buffer_size = frames;
        running = ad->started && ad->device && ad->device->initialised;
    }
    if (!running) return true;
    const bool result = resync_device(ad);
    if (ad_buffer_size(ad) != old) notify_clients(ad, adcf_buffer_size);
    return result;
}

bool ad_set_sample_rate(const std::shared_ptr<ad_cx_t>& ad, double rate) {
    bool result = false;
    bool changed = false;
    {
        lock_scope_t lock(ad->lock, true);
        if (ad->device && ad->device->initialised) {
            probe_device(ad, *ad->device);
            const double current = ad->requested_sample_rate != 0 ? ad->requested_sample_rate : ad->sample_rate.load();
            if (rate == current) {
                // Already there: the caller's wish holds.
                result = true;
            } else if (ad->device->driver->set_sample_rate(rate) == drv_ok) {
                ad->sample_rate = rate;
                read_latency(ad);
                result = true;
                changed = true;
            }
            ad->requested_sample_rate = 0;
        } else {
            ad->requested_sample_rate = rate;
            result = true;
        }
    }
    if (changed) notify_clients(ad, adcf_sample_rate);
    return result;
}

void check_device_health_timer(const std::weak_ptr<ad_cx_t>& device) {
    auto ad = device.lock();
    if (!ad) return;
    auto adm = ad->adm.lock();
    if (!adm) return;
    if (ad->last_callback_ms + 2000 < adm->now_ms()) {
        lgr_message(lgr_area_audio, "audio_devices.win.asio, check_device_health - device: %s, %s is dead, no callback for %d seconds",
                    clsid_text(*ad).c_str(), ad->name.c_str(), 2);
        ad->available = false;
        ad->reported_dead = true;
        ad_dispatch_notify_clients_int(ad, adcf_availability);
    } else if (ad->reported_dead.exchange(false)) {
        // Blocks come again (a driver that stalled, a JACK server stopped
        // and continued): the device runs, so it is available again.
        lgr_message(lgr_area_audio, "audio_devices.win.asio, check_device_health - device: %s, %s calls back again",
                    clsid_text(*ad).c_str(), ad->name.c_str());
        ad->available = true;
        ad_dispatch_notify_clients_int(ad, adcf_availability);
    }
    if (ad->overload_pending.exchange(false)) ad_dispatch_notify_clients_int(ad, adcf_overload);
    // The tick's reference is dropped on the GUI thread, never here.
    adm->dispatch.post([keep = std::move(ad)] {});
}

void check_lost_device_timer(const std::weak_ptr<ad_cx_t>& device, const std::weak_ptr<adm_cx_t>& manager,
                             const std::shared_ptr<audio_driver_registry_it>& registry, const std::string& clsid,
                             const std::shared_ptr<std::atomic<bool>>& in_flight) {
    if (in_flight->exchange(true)) return;  // the last look has not come back
    const bool started = shared::run_detached([device, manager, registry, clsid, in_flight] {
        const bool answers = registry->answers(clsid);
        in_flight->store(false);
        if (!answers) return;
        auto adm = manager.lock();
        if (!adm) return;
        adm->dispatch.post([device] {
            if (auto d = device.lock()) find_lost_device(d);
        });
    });
    if (!started) in_flight->store(false);
}

bool find_lost_device(const std::shared_ptr<ad_cx_t>& ad) {
    if (!ad->lost) return false;
    // No look while the driver is tried: a tick now would only post again.
    ad->lost_watch.stop();
    const bool was_available = ad->available;
    bool found;
    if (!ad->started && !ad->callbacks.empty()) {
        // Started again for the clients that wait, as a restart does.
        {
            exclusive_scope_t scope(*ad);
            found = ad_start_int(ad);
            if (!found) ad->available = false;
        }
        if (ad->available != was_available) ad_dispatch_notify_clients_int(ad, adcf_availability);
    } else {
        ad_asio_request_reprobe(ad);
        found = ensure_probed(ad);  // tells of a change of availability itself
    }
    if (found)
        end_lost(ad, "find_lost_device");
    else
        watch_lost_device(ad);
    return found;
}

void ad_dispatch_notify_clients_int(const std::shared_ptr<ad_cx_t>& ad, unsigned what) {
    auto adm = ad->adm.lock();
    if (!adm) return;
    adm->dispatch.post([weak = std::weak_ptr<ad_cx_t>(ad), what] {
        if (auto d = weak.lock()) notify_clients(d, what);
    });
}

void notify_clients(const std::shared_ptr<ad_cx_t>& ad, unsigned what) {
    auto adm = ad->adm.lock();
    if (!adm) return;
    adm->subscribers.notify(&audio_device_change_it::audio_device_changed, adm, ad, what);
}

}  // namespace asio
