// The manager, the device records and the device queries.
#include "devices/wasapi/wasapi_records.h"

#include "foundation/logger.h"
#include "foundation/thread_helpers.h"

#include <algorithm>

namespace wasapi {

// ---- id registry ----

int id_registry_t::get_or_assign(const std::string& text) {
    {
        // The shared lock serves the common case of a known text, so concurrent readers don't
        // block each other.
        std::shared_lock l(lock_);
        auto it = by_text_.find(text);
        if (it != by_text_.end()) return it->second;
    }
    // The map is searched again under the exclusive lock because another thread may have assigned
    // this text after the shared lock was released. Without this check one text could get two ids.
    std::unique_lock l(lock_);
    auto it = by_text_.find(text);
    if (it != by_text_.end()) return it->second;
    int id;
    // Freed ids are reused last in, first out. After a→1, b→2 and removing a, the next new text
    // gets 1 again; counter_ advances only when nothing is freed.
    if (!freed_.empty()) {
        id = freed_.back();
        freed_.pop_back();
    } else {
        id = counter_++;
    }
    by_text_[text] = id;
    by_id_[id] = text;
    return id;
}

// Leaves `text` untouched when the id is unknown.
bool id_registry_t::lookup(int id, std::string* text) const {
    std::shared_lock l(lock_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    *text = it->second;
    return true;
}

void id_registry_t::remove(const std::string& text) {
    std::unique_lock l(lock_);
    auto it = by_text_.find(text);
    // Removing an unknown text does nothing, so a second removal never pushes the same id onto
    // freed_ twice.
    if (it == by_text_.end()) return;
    by_id_.erase(it->second);
    freed_.push_back(it->second);
    by_text_.erase(it);
}

// ---- manager ----

std::shared_ptr<adm_cx_t> adm_create() {
    // Builds on the system's PipeWire endpoints, with no GUI loop.
    auto adm = adm_create(ae_create_pipewire_endpoints(), nullptr);
    return adm;
}

// Returns null when no endpoints are given. The notification client gets its weak manager before
// it is registered, so its handlers can reach the manager from the first notice. Devices are
// enumerated only after registration. A device reported both by a notice and by enumeration ends
// up as one record, because find_or_create keys the map by endpoint id.
std::shared_ptr<adm_cx_t> adm_create(std::shared_ptr<ae_endpoints_it> endpoints, evl::access_base_it* gui_loop,
                                     const adm_options_t& options) {
    if (!endpoints) {
        lgr_error(lgr_area_audio, "adm_create, cannot create the PipeWire endpoints: %s",
                  ae_result_text(ae_result_e::failed));
        return {};
    }
    auto adm = std::make_shared<adm_cx_t>();
    adm->options = options;
    // The dispatch is bound to the given GUI loop when there is one.
    if (gui_loop != nullptr)
        ::adm_create(adm->dispatch, gui_loop);
    else
        ::adm_create(adm->dispatch);
    adm->endpoints = std::move(endpoints);
    adm->notification_client = std::make_shared<DeviceNotificationClientBase>();
    adm->notification_client->adm = adm;
    adm->endpoints->register_notification(adm->notification_client.get());
    enum_devices(adm);
    return adm;
}

adm_cx_t::~adm_cx_t() {
    // Volume holders unregister their call-backs, outside the map's lock.
    std::vector<std::shared_ptr<ad_volume_cx_t>> volumes;
    {
        // A shared lock suffices because the map itself is not changed; each volume pointer is
        // swapped atomically.
        std::shared_lock l(devices_lock);
        for (auto& [id, d] : devices) volumes.push_back(std::atomic_exchange(&d->volume, std::shared_ptr<ad_volume_cx_t>()));
    }
    // The holders are released here, after the map lock is dropped.
    volumes.clear();
    if (notification_client && endpoints) endpoints->unregister_notification(notification_client.get());
    // A worker job may hold the last reference to the manager; the worker
    // cannot join itself, so another thread ends the client then.
    if (notification_client && notification_client->on_worker())
        shared::run_detached([c = std::move(notification_client)]() mutable { c.reset(); });
    // Likewise a notice may hold the last reference: the endpoints then end
    // on another thread, since their destructor joins the notice thread.
    if (endpoints && endpoints->on_notice_thread())
        shared::run_detached([e = std::move(endpoints)]() mutable { e.reset(); });
}

void adm_subscribe(const std::shared_ptr<adm_cx_t>& adm, audio_device_change_it* sink) {
    if (adm) adm->subscribers.subscribe(sink);
}

bool adm_unsubscribe(const std::shared_ptr<adm_cx_t>& adm, audio_device_change_it* sink) {
    return adm && adm->subscribers.unsubscribe(sink);
}

void adm_run_ui_dispatch(const std::shared_ptr<adm_cx_t>& adm) {
    if (adm) adm->dispatch.run_pending();
}

// A failed enumeration leaves the map as it was. An endpoint that can't be read is skipped and the
// rest still get records. Records that already exist are kept, not parsed again.
void enum_devices(const std::shared_ptr<adm_cx_t>& adm) {
    std::vector<std::string> ids;
    const ae_result_e r = adm->endpoints->enumerate(&ids);
    if (r != ae_result_e::ok) {
        lgr_error(lgr_area_audio, "audio_devices.win.wasapi, enum_devices, PipeWire enumerate failed: %s",
                  ae_result_text(r));
        return;
    }
    for (const auto& id : ids) {
        ae_endpoint_t ep;
        const ae_result_e er = adm->endpoints->endpoint(id, &ep);
        if (er != ae_result_e::ok) {
            lgr_error(lgr_area_audio, "audio_devices.win.wasapi, enum_devices, PipeWire endpoint failed: %s",
                      ae_result_text(er));
            continue;
        }
        find_or_create(adm, id, &ep);
    }
}

// Returns the record for `id`. If none exists, it builds one from `endpoint`, or from a fresh
// endpoint read when `endpoint` is null. Returns null only when that read fails. Parsing runs
// outside the map lock because it calls the endpoints and probes the device.
std::shared_ptr<ad_cx_t> find_or_create(const std::shared_ptr<adm_cx_t>& adm, const std::string& id,
                                        const ae_endpoint_t* endpoint) {
    std::shared_ptr<ad_cx_t> result;
    bool known = false;
    {
        std::unique_lock l(adm->devices_lock);
        auto it = adm->devices.find(id);
        if (it != adm->devices.end()) {
            result = it->second;
            known = true;
        }
    }
    if (!known) {
        ae_endpoint_t fetched;
        if (endpoint == nullptr) {
            const ae_result_e r = adm->endpoints->endpoint(id, &fetched);
            if (r != ae_result_e::ok) {
                lgr_error(lgr_area_audio,
                          "audio_devices.win.wasapi, find_or_create, cannot get device with id: %s, PipeWire endpoint failed: %s",
                          id.c_str(), ae_result_text(r));
                return {};
            }
            endpoint = &fetched;
        }
        auto fresh = std::make_shared<ad_cx_t>();
        fresh->adm = adm;
        fresh->id = id;
        parse_device(adm, fresh, *endpoint);
        std::unique_lock l(adm->devices_lock);
        // Two threads may build a record for the same id at once. emplace keeps whichever was
        // inserted first; the losing thread returns that record and drops its own.
        auto [it, inserted] = adm->devices.emplace(id, fresh);
        result = it->second;
        known = !inserted;
    }
    // A record this call inserted was already probed by parse_device. A record that already
    // existed, or won the race, is probed again only if no probe of it has succeeded.
    if (known && !result->probed.load()) result->probed = fetch_device_caps(result);
    return result;
}

void parse_device(const std::shared_ptr<adm_cx_t>& adm, const std::shared_ptr<ad_cx_t>& device,
                  const ae_endpoint_t& endpoint) {
    // An empty name leaves the record's previous name in place.
    if (endpoint.name.empty()) {
        lgr_error(lgr_area_audio,
                  "audio_devices.win.wasapi, parse_device, node.description - no name");
    } else {
        std::unique_lock l(device->name_lock);
        device->name = endpoint.name;
    }
    {
        std::unique_lock l(device->matching_device_id_lock);
        device->matching_device_id = endpoint.matching_id;
    }
    device->is_capture = endpoint.flow == ae_flow_e::capture;
    // Gets 0 when the engine format can't be read.
    device->sample_rate = engine_format_rate(device);
    // The volume holder is made once per record. A later reparse, for example after a format
    // change, keeps the existing holder and its notice registration.
    if (!std::atomic_load(&device->volume))
        std::atomic_store(&device->volume, std::make_shared<ad_volume_cx_t>(device, *adm->endpoints));
    // Every parse probes again, so a format change refreshes the channels and rates.
    device->probed = fetch_device_caps(device);
}

void parse_device(const std::shared_ptr<ad_cx_t>& device) {
    auto adm = device->adm.lock();
    // Does nothing once the manager is gone, since the record holds it only weakly.
    if (!adm) return;
    ae_endpoint_t ep;
    const ae_result_e r = adm->endpoints->endpoint(device->id, &ep);
    if (r != ae_result_e::ok) {
        lgr_error(lgr_area_audio, "audio_devices.win.wasapi, parse_device, PipeWire endpoint error: %s",
                  ae_result_text(r));
        return;
    }
    parse_device(adm, device, ep);
}

std::shared_ptr<ae_endpoints_it> get_audio_client(const std::shared_ptr<ad_cx_t>& device) {
    auto adm = device->adm.lock();
    // Null once the manager has been destroyed.
    return adm ? adm->endpoints : nullptr;
}

std::shared_ptr<ae_endpoints_it> get_mm_device(const std::shared_ptr<ad_cx_t>& device, ae_endpoint_t* endpoint) {
    auto endpoints = get_audio_client(device);
    if (!endpoints) return nullptr;
    ae_endpoint_t ep;
    const ae_result_e r = endpoints->endpoint(device->id, &ep);
    if (r != ae_result_e::ok) {
        lgr_error(lgr_area_audio, "audio_devices.win.wasapi, get_mm_device, cannot get device for id: %s, PipeWire endpoint failed: %s",
                  device->id.c_str(), ae_result_text(r));
        return nullptr;
    }
    // `endpoint` is written only on success, so callers must check the returned pointer before
    // reading it.
    if (endpoint) *endpoint = std::move(ep);
    return endpoints;
}

double engine_format_rate(const std::shared_ptr<ad_cx_t>& device) {
    auto endpoints = get_audio_client(device);
    if (!endpoints) return 0.0;
    ae_format_t f;
    if (endpoints->device_format(device->id, &f) != ae_result_e::ok) return 0.0;
    // A zero rate is logged but still returned, so callers see 0 just as for an unreadable format.
    if (f.sample_rate == 0) {
        std::string name;
        {
            std::shared_lock l(device->name_lock);
            name = device->name;
        }
        lgr_error(lgr_area_audio,
                  "audio_devices.win.wasapi, ad_sample_rate, device: %s says that it works but returns 0 sample "
                  "rate, what is impossible. Try to restart PipeWire (systemctl --user restart pipewire wireplumber) "
                  "and re-plug the device",
                  name.c_str());
    }
    return f.sample_rate;
}

std::vector<std::shared_ptr<ad_cx_t>> adm_devices(const std::shared_ptr<adm_cx_t>& adm, bool input) {
    std::vector<std::shared_ptr<ad_cx_t>> out;
    if (!adm) return out;
    // Returns a snapshot taken under the shared lock, in byte order of endpoint ids. `input` true
    // selects capture endpoints.
    std::shared_lock l(adm->devices_lock);
    for (auto& [id, d] : adm->devices)
        if (d->is_capture.load() == input) out.push_back(d);
    return out;
}

std::shared_ptr<ad_cx_t> adm_default_device(const std::shared_ptr<adm_cx_t>& adm, bool input) {
    if (!adm) return {};
    std::string id;
    // The default is asked of the endpoints on each call, so the answer follows default changes.
    if (adm->endpoints->default_endpoint(input ? ae_flow_e::capture : ae_flow_e::render, &id) != ae_result_e::ok)
        return {};
    {
        std::shared_lock l(adm->devices_lock);
        auto it = adm->devices.find(id);
        if (it != adm->devices.end()) return it->second;
    }
    // The default endpoint has no record yet, so one is built as in find_or_create. If another
    // thread inserted it meanwhile, emplace returns that record instead.
    ae_endpoint_t ep;
    if (adm->endpoints->endpoint(id, &ep) != ae_result_e::ok) return {};
    auto fresh = std::make_shared<ad_cx_t>();
    fresh->adm = adm;
    fresh->id = id;
    parse_device(adm, fresh, ep);
    std::unique_lock l(adm->devices_lock);
    return adm->devices.emplace(id, fresh).first->second;
}

std::shared_ptr<ad_cx_t> adm_device_by_id(const std::shared_ptr<adm_cx_t>& adm, int id) {
    if (!adm) return {};
    std::string text;
    // Ids come from ad_device_id. While the id is still registered, a record already taken out of
    // the map is built again here if the endpoint can still be read.
    if (!adm->ids.lookup(id, &text)) return {};
    return find_or_create(adm, text);
}

ad_cx_t::~ad_cx_t() {
    volume.reset();
    std::map<audio_callback_it*, std::shared_ptr<ad_stream_cx_t>> gone;
    // No lock is taken here: the destructor runs only once nothing else references the record.
    gone.swap(streams);
    // A stream's own thread may hold the last reference (a block or the
    // period check in progress when everything else let go). A stream ends
    // its threads when destroyed, which that thread cannot do for itself:
    // another thread destroys the streams then.
    const bool own_thread = std::any_of(gone.begin(), gone.end(), [](const auto& entry) {
        return entry.second && entry.second->on_own_thread();
    });
    // Otherwise `gone` is destroyed when this destructor returns, on the calling thread.
    if (own_thread) shared::run_detached([gone = std::move(gone)]() mutable { gone.clear(); });
}

// ---- queries ----

ad_api_e ad_device_api(const std::shared_ptr<ad_cx_t>&) { return ad_api_wasapi; }

std::string ad_name(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return "None";
    std::shared_lock l(device->name_lock);
    return device->name;
}

std::string ad_instance_uid(const std::shared_ptr<ad_cx_t>& device) { return device ? device->id : std::string(); }

std::string ad_matching_device_id(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return {};
    std::shared_lock l(device->matching_device_id_lock);
    return device->matching_device_id;
}

int ad_device_id(const std::shared_ptr<ad_cx_t>& device) {
    // 0 means no id, since the registry starts counting at 1.
    if (!device) return 0;
    auto adm = device->adm.lock();
    return adm ? adm->ids.get_or_assign(device->id) : 0;
}

bool ad_is_available(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return false;
    ae_endpoint_t ep;
    // `ep` is read only after get_mm_device succeeded, because && stops at a null result.
    return get_mm_device(device, &ep) != nullptr && ep.state == ae_state_active;
}

namespace {
void probe_if_needed(const std::shared_ptr<ad_cx_t>& device) {
    // The probe is retried on each query until it succeeds, so a device that could not be probed
    // at creation is probed later.
    if (!device->probed.load()) device->probed = fetch_device_caps(device);
}
}  // namespace

int ad_num_input_channels(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return 0;
    probe_if_needed(device);
    // A capture device reports all its channels as inputs and 0 outputs; ad_num_output_channels
    // mirrors this for render devices.
    return device->is_capture.load() ? int(device->channels.load()) : 0;
}

int ad_num_output_channels(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return 0;
    probe_if_needed(device);
    return device->is_capture.load() ? 0 : int(device->channels.load());
}

// Returns the rate cached by the last parse, not a probe result. It is 48000 before any parse and
// 0 if the engine format couldn't be read.
double ad_sample_rate(const std::shared_ptr<ad_cx_t>& device) { return device ? device->sample_rate.load() : 0.0; }

std::vector<double> ad_sample_rates(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return {};
    probe_if_needed(device);
    std::shared_lock l(device->sample_rates_lock);
    return device->sample_rates;
}

int ad_latency(const std::shared_ptr<ad_cx_t>& device) { return device ? device->latency.load() : 0; }

bool ad_is_default(const std::shared_ptr<ad_cx_t>& device, bool input) {
    if (!device) return false;
    auto adm = device->adm.lock();
    // Compares record identity. This works because adm_default_device returns the one record
    // stored for each id, creating it if needed.
    return adm && adm_default_device(adm, input) == device;
}

}  // namespace wasapi
