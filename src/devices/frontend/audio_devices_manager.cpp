// The front-end manager: its making, the device lists and the handle rule.
#include "devices/frontend/audio_devices.h"

#include <vector>

#include "devices/frontend/audio_devices_records.h"

namespace {

// Declared only: the two specializations below, for the asio and wasapi device types, are its only
// definitions, so a call with any other device type does not link.
template <class D>
std::shared_ptr<ad_cx_t> make_handle(const std::shared_ptr<adm_cx_t>& adm, const std::shared_ptr<D>& device);

template <>
std::shared_ptr<ad_cx_t> make_handle(const std::shared_ptr<adm_cx_t>& adm,
                                     const std::shared_ptr<asio::ad_cx_t>& device) {
    // The handle gets only the asio reference; the wasapi reference stays empty, and the device
    // and the manager are both stored weak, so a handle keeps neither alive.
    return std::make_shared<ad_cx_t>(device, std::weak_ptr<wasapi::ad_cx_t>(), adm);
}

template <>
std::shared_ptr<ad_cx_t> make_handle(const std::shared_ptr<adm_cx_t>& adm,
                                     const std::shared_ptr<wasapi::ad_cx_t>& device) {
    return std::make_shared<ad_cx_t>(std::weak_ptr<asio::ad_cx_t>(), device, adm);
}

template <class D>
std::shared_ptr<ad_cx_t> handle_of(const std::shared_ptr<adm_cx_t>& adm, adm_cx_t::handle_map_t<D>& map,
                                   const std::shared_ptr<D>& device) {
    // An empty manager or device gives an empty handle and leaves the maps untouched.
    if (!adm || !device) return {};
    {
        // The common case, once per block: found and alive.
        std::shared_lock lock(adm->handles_lock);
        auto it = map.find(device);
        if (it != map.end())
            if (auto handle = it->second.lock()) return handle;
    }
    // A shared lock cannot be raised in place, so between the two locks another thread may have
    // made the handle or dropped it; the look-up is repeated under the exclusive lock.
    std::unique_lock lock(adm->handles_lock);
    auto it = map.find(device);
    if (it != map.end()) {
        if (auto handle = it->second.lock()) return handle;  // another thread was first
        // The entry's handle is dead; it is erased because the emplace below would leave an
        // existing key unchanged.
        map.erase(it);
    }
    auto handle = make_handle(adm, device);
    map.emplace(device, handle);
    // `handles` holds the strong reference that keeps the handle alive until a purge finds its
    // device object gone; the map entry itself is weak.
    adm->handles.insert(handle);
    return handle;
}

template <class D>
void to_handles(const std::shared_ptr<adm_cx_t>& adm, const std::vector<std::shared_ptr<D>>& devices,
                std::vector<std::shared_ptr<ad_cx_t>>& out) {
    // Calls the public overload picked by D; empty results are skipped, so the list holds only
    // live handles.
    for (const auto& d : devices)
        if (auto h = adm_handle_of(adm, d)) out.push_back(std::move(h));
}

}  // namespace

std::shared_ptr<ad_cx_t> adm_handle_of(const std::shared_ptr<adm_cx_t>& adm,
                                       const std::shared_ptr<asio::ad_cx_t>& device) {
    return adm ? handle_of(adm, adm->asio_handles, device) : nullptr;
}

std::shared_ptr<ad_cx_t> adm_handle_of(const std::shared_ptr<adm_cx_t>& adm,
                                       const std::shared_ptr<wasapi::ad_cx_t>& device) {
    return adm ? handle_of(adm, adm->wasapi_handles, device) : nullptr;
}

void adm_purge_handles(adm_cx_t& adm) {
    // Handles may die here; their adapters are destroyed after the lock.
    std::vector<std::shared_ptr<ad_cx_t>> dropped;
    std::unique_lock lock(adm.handles_lock);
    for (auto it = adm.handles.begin(); it != adm.handles.end();) {
        // The reference a handle was not made with is empty and so counts as expired; the test
        // therefore turns on the one device object the handle refers to.
        if ((*it)->wasapi_device.expired() && (*it)->asio_device.expired()) {
            dropped.push_back(*it);
            it = adm.handles.erase(it);
        } else {
            ++it;
        }
    }
    // Every entry whose device object is gone, also that of a handle that
    // ad_name let go of earlier (no longer in `handles`).
    std::erase_if(adm.asio_handles, [](const auto& e) { return e.first.expired(); });
    std::erase_if(adm.wasapi_handles, [](const auto& e) { return e.first.expired(); });
    lock.unlock();
}

adm_cx_t::~adm_cx_t() {
    // Every adapter is taken off both back-end lists, each only when that back-end's manager is
    // set.
    for (auto& [sink, adapter] : subscriptions) {
        if (asio_manager) asio_manager->subscribers.unsubscribe(adapter.get());
        if (wasapi_manager) wasapi::adm_unsubscribe(wasapi_manager, adapter.get());
    }
}

std::shared_ptr<adm_cx_t> adm_create(std::shared_ptr<asio::adm_cx_t> asio_manager,
                                     std::shared_ptr<wasapi::adm_cx_t> wasapi_manager) {
    // Both back-end managers are required; with either empty no manager is made, which lets later
    // calls use both without checks.
    if (!asio_manager || !wasapi_manager) return {};
    return std::make_shared<adm_cx_t>(std::move(asio_manager), std::move(wasapi_manager));
}

std::shared_ptr<adm_cx_t> adm_instance() {
    // Made once, on the first call, and kept to program end; if a back-end manager was empty then,
    // every call returns the empty pointer.
    static const std::shared_ptr<adm_cx_t> instance = adm_create(asio::adm_instance(), wasapi::adm_create());
    return instance;
}

std::vector<std::shared_ptr<ad_cx_t>> adm_devices(const std::shared_ptr<adm_cx_t>& adm, bool input) {
    std::vector<std::shared_ptr<ad_cx_t>> out;
    if (!adm) return out;
    // The asio list takes no input flag; its handles come before the wasapi ones.
    to_handles(adm, asio::list_devices(adm->asio_manager), out);
    to_handles(adm, wasapi::adm_devices(adm->wasapi_manager, input), out);
    // The purge runs after the new handles are made, so those returned stay alive both in `out`
    // and in `handles`.
    adm_purge_handles(*adm);
    return out;
}

std::vector<std::shared_ptr<ad_cx_t>> adm_held_devices(const std::shared_ptr<adm_cx_t>& adm, bool input) {
    std::vector<std::shared_ptr<ad_cx_t>> out;
    if (!adm) return out;
    // Like adm_devices, but with the asio back-end's held devices and without a purge.
    to_handles(adm, asio::held_devices(adm->asio_manager), out);
    to_handles(adm, wasapi::adm_devices(adm->wasapi_manager, input), out);
    return out;
}

std::shared_ptr<ad_cx_t> adm_default_device(const std::shared_ptr<adm_cx_t>& adm, bool input) {
    if (!adm) return {};
    // The wasapi default is preferred; asio is asked only when wasapi gives none.
    if (auto w = wasapi::adm_default_device(adm->wasapi_manager, input)) return adm_handle_of(adm, w);
    if (auto a = asio::default_device(adm->asio_manager, input)) return adm_handle_of(adm, a);
    return {};
}

std::shared_ptr<ad_cx_t> adm_device_by_id(const std::shared_ptr<adm_cx_t>& adm, int id) {
    if (!adm) return {};
    if (auto w = wasapi::adm_device_by_id(adm->wasapi_manager, id)) return adm_handle_of(adm, w);
    if (auto a = asio::device_by_id(adm->asio_manager, id)) return adm_handle_of(adm, a);
    return {};
}

void adm_run_ui_dispatch(const std::shared_ptr<adm_cx_t>& adm) {
    if (!adm) return;
    wasapi::adm_run_ui_dispatch(adm->wasapi_manager);
    // No check of asio_manager: adm_create never makes a manager with an empty back-end.
    adm->asio_manager->dispatch.run_pending();
}
