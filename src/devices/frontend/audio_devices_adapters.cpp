// The adapters between back-end and front-end calls, the subscriptions, and
// starting and stopping callbacks.
#include "devices/frontend/audio_devices.h"

#include <mutex>
#include <unordered_map>

#include "devices/frontend/audio_devices_records.h"

namespace {

// The back-ends keep a started client only as a pointer, so the front-end
// holds each started adapter here, from its start to its stop, whatever
// becomes of the handle or the manager meanwhile: a back-end never calls an
// adapter that is gone.
class started_adapters_t {
public:
    void hold(const std::shared_ptr<comp_audio_callback_t>& adapter) {
        std::lock_guard lock(mutex_);
        held_.emplace(adapter.get(), adapter);
    }
    void release(const comp_audio_callback_t* adapter) {
        std::shared_ptr<comp_audio_callback_t> last;  // let go outside the lock
        std::lock_guard lock(mutex_);
        auto it = held_.find(adapter);
        if (it == held_.end()) return;
        last = std::move(it->second);
        held_.erase(it);
    }

private:
    std::mutex mutex_;
    std::unordered_map<const comp_audio_callback_t*, std::shared_ptr<comp_audio_callback_t>> held_;
};

started_adapters_t& started_adapters() {
    static started_adapters_t* adapters = new started_adapters_t;  // outlives every back-end thread
    return *adapters;
}

template <class Block>
void pass_block(const std::weak_ptr<adm_cx_t>& manager, const std::weak_ptr<ad_cx_t>& handle, audio_callback_it* sink,
                const Block* b) {
    auto adm = manager.lock();
    if (!adm) return;
    ad_block_t block;
    block.inputs = b->inputs;
    block.outputs = b->outputs;
    block.num_inputs = b->num_inputs;
    block.num_outputs = b->num_outputs;
    block.num_frames = b->num_frames;
    block.device = handle.lock();
    if (!block.device) block.device = adm_handle_of(adm, b->device);  // the handle was purged meanwhile
    block.input_time = b->input_time;
    block.output_time = b->output_time;
    sink->process_block(&block);
    // The block's handle goes first, then the manager.
}

}  // namespace

// ---- comp_audio_callback_t ----

void comp_audio_callback_t::process_block(const asio::ad_block_t* block) { pass_block(manager, handle, sink, block); }

void comp_audio_callback_t::process_block(const wasapi::ad_block_t* block) { pass_block(manager, handle, sink, block); }

// ---- comp_audio_device_change_t ----
// The last reference to the manager may be the one these calls hold; its
// destruction destroys this adapter, so nothing touches a member after the
// manager is let go.

void comp_audio_device_change_t::audio_device_list_changed(const std::shared_ptr<asio::adm_cx_t>&) {
    if (auto adm = manager.lock()) {
        adm_purge_handles(*adm);
        sink->audio_device_list_changed(adm);
    }
}

void comp_audio_device_change_t::audio_device_list_changed(const std::shared_ptr<wasapi::adm_cx_t>&) {
    if (auto adm = manager.lock()) {
        adm_purge_handles(*adm);
        sink->audio_device_list_changed(adm);
    }
}

void comp_audio_device_change_t::audio_device_changed(const std::shared_ptr<asio::adm_cx_t>&,
                                                      const std::shared_ptr<asio::ad_cx_t>& device, unsigned what) {
    if (auto adm = manager.lock()) sink->audio_device_changed(adm, adm_handle_of(adm, device), what);
}

void comp_audio_device_change_t::audio_device_changed(const std::shared_ptr<wasapi::adm_cx_t>&,
                                                      const std::shared_ptr<wasapi::ad_cx_t>& device, unsigned what) {
    if (auto adm = manager.lock()) sink->audio_device_changed(adm, adm_handle_of(adm, device), what);
}

// ---- subscriptions ----

void adm_subscribe(const std::shared_ptr<adm_cx_t>& adm, audio_device_change_it* sink) {
    if (!adm || sink == nullptr) return;
    auto adapter = std::make_shared<comp_audio_device_change_t>(adm, sink);
    std::lock_guard lock(adm->subscriptions_mutex);
    if (!adm->subscriptions.emplace(sink, adapter).second) return;  // subscribed at most once
    adm->asio_manager->subscribers.subscribe(static_cast<asio::audio_device_change_it*>(adapter.get()));
    wasapi::adm_subscribe(adm->wasapi_manager, static_cast<wasapi::audio_device_change_it*>(adapter.get()));
}

void adm_unsubscribe(const std::shared_ptr<adm_cx_t>& adm, audio_device_change_it* sink) {
    if (!adm) return;
    std::lock_guard lock(adm->subscriptions_mutex);
    auto it = adm->subscriptions.find(sink);
    if (it == adm->subscriptions.end()) return;
    auto adapter = std::move(it->second);
    adm->subscriptions.erase(it);
    adm->asio_manager->subscribers.unsubscribe(static_cast<asio::audio_device_change_it*>(adapter.get()));
    wasapi::adm_unsubscribe(adm->wasapi_manager, static_cast<wasapi::audio_device_change_it*>(adapter.get()));
}

// ---- start and stop ----

bool ad_start(const std::shared_ptr<ad_cx_t>& device, audio_callback_it* callback) {
    if (!device || callback == nullptr) return false;
    std::shared_ptr<comp_audio_callback_t> adapter;
    {
        std::lock_guard lock(device->callbacks_mutex);
        if (device->callbacks.count(callback) != 0) return false;  // the first start keeps running
        adapter = std::make_shared<comp_audio_callback_t>(device->manager, callback, device);
        device->callbacks.emplace(callback, adapter);
    }
    // Held before the back-end can call it; let go again when the start fails.
    started_adapters().hold(adapter);
    bool result = false;
    if (auto w = device->wasapi_device.lock())
        result = wasapi::ad_start(w, static_cast<wasapi::audio_callback_it*>(adapter.get()));
    if (auto a = device->asio_device.lock())
        result = asio::ad_start(a, static_cast<asio::audio_callback_it*>(adapter.get()));
    if (!result) {
        started_adapters().release(adapter.get());
        std::lock_guard lock(device->callbacks_mutex);
        device->callbacks.erase(callback);
    }
    return result;
}

void ad_stop_sync(const std::shared_ptr<ad_cx_t>& device, audio_callback_it* callback) {
    if (!device) return;
    std::shared_ptr<comp_audio_callback_t> adapter;
    {
        std::lock_guard lock(device->callbacks_mutex);
        auto it = device->callbacks.find(callback);
        if (it == device->callbacks.end()) return;
        adapter = std::move(it->second);
        device->callbacks.erase(it);
    }
    if (auto w = device->wasapi_device.lock())
        wasapi::ad_stop_sync(w, static_cast<wasapi::audio_callback_it*>(adapter.get()));
    else if (auto a = device->asio_device.lock())
        asio::ad_stop_sync(a, static_cast<asio::audio_callback_it*>(adapter.get()));
    started_adapters().release(adapter.get());
}
