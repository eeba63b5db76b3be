// The records behind the front-end's handles: the manager, the device handle
// and the two adapters that turn back-end calls into front-end calls.
//
// Included by the front-end's own files, its tests and its benchmark; the
// rest of the program needs only audio_devices.h.
//
// Handle rule. Each back-end device object (an `asio::ad_cx_t` or a
// `wasapi::ad_cx_t`) has at most one live front-end handle. The manager's two
// maps find it by the object's identity (its owner, so an entry keeps its
// place after the object is gone); `handles` keeps each handle alive while its
// object lives. `handles_lock` is taken shared for look-ups (every block) and
// exclusive for every change of the maps and the set.
//
// Threads: see each operation. Nothing here is called from inside a handle's
// own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "devices/ad_types.h"
#include "devices/asio/asio_devices.h"
#include "devices/wasapi/wasapi.h"

class comp_audio_callback_t;
class comp_audio_device_change_t;

// One device handle. Exactly one of the two back-end references is set, when
// the handle is made; neither changes afterwards.
struct ad_cx_t {
    ad_cx_t(std::weak_ptr<asio::ad_cx_t> asio, std::weak_ptr<wasapi::ad_cx_t> wasapi, std::weak_ptr<adm_cx_t> adm)
        : asio_device(std::move(asio)), wasapi_device(std::move(wasapi)), manager(std::move(adm)) {}
    ad_cx_t(const ad_cx_t&) = delete;
    ad_cx_t& operator=(const ad_cx_t&) = delete;

    const std::weak_ptr<asio::ad_cx_t> asio_device;
    const std::weak_ptr<wasapi::ad_cx_t> wasapi_device;
    const std::weak_ptr<adm_cx_t> manager;
    std::map<audio_callback_it*, std::shared_ptr<comp_audio_callback_t>> callbacks;  // started on this device
    std::mutex callbacks_mutex;  // held only while `callbacks` is read or changed
};

// The front-end manager. The members are destroyed from the last to the
// first: handles and maps, the subscriptions, then the back-end managers.
struct adm_cx_t {
    adm_cx_t(std::shared_ptr<asio::adm_cx_t> asio, std::shared_ptr<wasapi::adm_cx_t> wasapi)
        : asio_manager(std::move(asio)), wasapi_manager(std::move(wasapi)) {}
    // Takes the subscription adapters off the back-end lists first: the
    // back-end managers may outlive this one, and their lists hold only
    // pointers.
    ~adm_cx_t();
    adm_cx_t(const adm_cx_t&) = delete;
    adm_cx_t& operator=(const adm_cx_t&) = delete;

    template <class D>
    using handle_map_t = std::map<std::weak_ptr<D>, std::weak_ptr<ad_cx_t>, std::owner_less<>>;

    const std::shared_ptr<asio::adm_cx_t> asio_manager;
    const std::shared_ptr<wasapi::adm_cx_t> wasapi_manager;
    std::map<audio_device_change_it*, std::shared_ptr<comp_audio_device_change_t>> subscriptions;
    std::mutex subscriptions_mutex;
    handle_map_t<asio::ad_cx_t> asio_handles;
    handle_map_t<wasapi::ad_cx_t> wasapi_handles;
    std::set<std::shared_ptr<ad_cx_t>> handles;  // ordered by pointer
    std::shared_mutex handles_lock;              // guards the two maps and `handles`
};

// The handle of a back-end device object, made on first meeting (handle
// rule). Any thread; on the audio thread it costs one shared lock and one
// map look-up once the handle exists. Empty when `device` or `adm` is empty.
std::shared_ptr<ad_cx_t> adm_handle_of(const std::shared_ptr<adm_cx_t>& adm,
                                       const std::shared_ptr<asio::ad_cx_t>& device);
std::shared_ptr<ad_cx_t> adm_handle_of(const std::shared_ptr<adm_cx_t>& adm,
                                       const std::shared_ptr<wasapi::ad_cx_t>& device);

// Drops every handle whose back-end object is gone, with its map entries.
// Any thread; runs at the end of every `adm_devices` and before a list-changed
// notice reaches the sinks.
void adm_purge_handles(adm_cx_t& adm);

// Turns the blocks of either back-end into front-end blocks for one started
// callback. Made by `ad_start`; called only by the back-ends, on their audio
// threads. The back-ends keep only a pointer, so the front-end holds a
// started adapter until its stop (see ad_start).
class comp_audio_callback_t final : public asio::audio_callback_it, public wasapi::audio_callback_it {
public:
    // The front-end interfaces are spelled with "::", apart from the
    // back-ends' twins of the same names.
    comp_audio_callback_t(std::weak_ptr<adm_cx_t> adm, ::audio_callback_it* callback, std::weak_ptr<ad_cx_t> device)
        : manager(std::move(adm)), sink(callback), handle(std::move(device)) {}

    // Passes the block on with the device's front-end handle, the one it was
    // started with (no lock, no map lookup, no allocation); drops it when the
    // front-end manager is gone (the outputs stay as the back-end zeroed them).
    void process_block(const asio::ad_block_t* block) override;
    void process_block(const wasapi::ad_block_t* block) override;

    const std::weak_ptr<adm_cx_t> manager;
    ::audio_callback_it* const sink;  // not owned
    const std::weak_ptr<ad_cx_t> handle;  // weak: the handle holds this adapter while it is started
};

// Turns the notices of either back-end into front-end notices for one
// subscribed sink. Made by `adm_subscribe`; called on whatever thread the
// back-end notifies on. Drops notices once the front-end manager is gone.
class comp_audio_device_change_t final : public asio::audio_device_change_it, public wasapi::audio_device_change_it {
public:
    comp_audio_device_change_t(std::weak_ptr<adm_cx_t> adm, ::audio_device_change_it* s)
        : manager(std::move(adm)), sink(s) {}

    void audio_device_list_changed(const std::shared_ptr<asio::adm_cx_t>& adm) override;
    void audio_device_list_changed(const std::shared_ptr<wasapi::adm_cx_t>& adm) override;
    void audio_device_changed(const std::shared_ptr<asio::adm_cx_t>& adm, const std::shared_ptr<asio::ad_cx_t>& device,
                              unsigned what) override;
    void audio_device_changed(const std::shared_ptr<wasapi::adm_cx_t>& adm,
                              const std::shared_ptr<wasapi::ad_cx_t>& device, unsigned what) override;

    const std::weak_ptr<adm_cx_t> manager;
    ::audio_device_change_it* const sink;  // not owned
};
