// Endpoint notices, the endpoint-volume holder and the volume operations.
#include "devices/wasapi/wasapi_records.h"

#include "foundation/logger.h"

#include <cmath>

namespace wasapi {

namespace {

void notify_list_changed(const std::shared_ptr<adm_cx_t>& adm) {
    adm->subscribers.notify(&audio_device_change_it::audio_device_list_changed, adm);
}

void notify_changed(const std::shared_ptr<adm_cx_t>& adm, const std::shared_ptr<ad_cx_t>& device, unsigned what) {
    adm->subscribers.notify(&audio_device_change_it::audio_device_changed, adm, device, what);
}

bool debug_on() { return lgr_enabled(lgr_area_audio, lgr_lod_dbg); }

// Takes the record out of the map at once; its streams stop and its id is
// freed on the GUI thread, so no stream thread is joined on this thread.
void remove_device(const std::shared_ptr<adm_cx_t>& adm, const std::string& id) {
    std::shared_ptr<ad_cx_t> record;
    {
        std::unique_lock l(adm->devices_lock);
        auto it = adm->devices.find(id);
        if (it == adm->devices.end()) return;
        record = std::move(it->second);
        adm->devices.erase(it);
    }
    std::weak_ptr<adm_cx_t> weak = adm;
    // The job holds the manager weakly, so a pending removal never keeps it alive. If the manager
    // is gone when the job runs, the streams still end but no notice is sent and no id is freed.
    adm->dispatch.post([record = std::move(record), id, weak]() mutable {
        destroy_streams(record);
        record.reset();
        if (auto live = weak.lock()) {
            notify_list_changed(live);
            // The id is freed only after the list notice; the registry can then hand it to the
            // next new endpoint.
            live->ids.remove(id);
        }
    });
}

}  // namespace

void destroy_streams(const std::shared_ptr<ad_cx_t>& device) {
    std::map<audio_callback_it*, std::shared_ptr<ad_stream_cx_t>> gone;
    {
        // Streams are swapped out under the lock and destroyed after it is released, so their
        // destructors, which end threads, don't run with streams_lock held.
        std::unique_lock l(device->streams_lock);
        gone.swap(device->streams);
    }
    gone.clear();
}

void post_device_changed(const std::shared_ptr<ad_cx_t>& device, unsigned what) {
    auto adm = device->adm.lock();
    // Nothing is sent when the manager is gone or has no notification client.
    if (!adm || !adm->notification_client) return;
    std::weak_ptr<adm_cx_t> weak_adm = adm;
    std::weak_ptr<ad_cx_t> weak_device = device;
    // Weak captures keep a queued notice from extending the lives of the manager and the device.
    // The notice is dropped if either has ended before the worker runs it.
    adm->notification_client->post([weak_adm, weak_device, what] {
        auto a = weak_adm.lock();
        auto d = weak_device.lock();
        if (a && d) notify_changed(a, d, what);
    });
}

// ---- DeviceNotificationClientBase ----

void DeviceNotificationClientBase::post(std::function<void()> fn) {
    dispatch.post([this, fn = std::move(fn)] {
        // Each job records the worker's id, which on_worker compares with the calling thread.
        worker_id_ = std::this_thread::get_id();
        fn();
    });
}

void DeviceNotificationClientBase::on_added(const std::string& id) {
    auto live = adm.lock();
    if (!live) return;
    if (debug_on()) lgr_debug(lgr_area_audio, "DeviceNotificationClientBase::OnDeviceAdded, dev_id: %s", id.c_str());
    // The record is created, or probed if it never was, before subscribers hear the list changed,
    // so they can find it.
    find_or_create(live, id);
    notify_list_changed(live);
}

void DeviceNotificationClientBase::on_state_changed(const std::string& id, uint32_t new_state) {
    auto live = adm.lock();
    if (!live) return;
    if (debug_on())
        lgr_debug(lgr_area_audio, "DeviceNotificationClientBase::OnDeviceStateChanged, dev_id: %s new state: %x",
                  id.c_str(), new_state);
    // Only the active state keeps a record; any other state removes it as on_removed would.
    if (new_state == ae_state_active) {
        find_or_create(live, id);
        notify_list_changed(live);
    } else {
        remove_device(live, id);
    }
}

void DeviceNotificationClientBase::on_removed(const std::string& id) {
    auto live = adm.lock();
    if (!live) return;
    if (debug_on())
        lgr_debug(lgr_area_audio, "DeviceNotificationClientBase::OnDeviceRemoved, dev_id: %s", id.c_str());
    remove_device(live, id);
}

void DeviceNotificationClientBase::on_default_changed(ae_flow_e, ae_role_e role, const std::string& id) {
    auto live = adm.lock();
    // Only the multimedia role counts, for either flow.
    if (!live || role != ae_role_e::multimedia) return;
    std::shared_ptr<ad_cx_t> record;
    // An empty id means no default, and subscribers then get a null device with
    // adcf_default_device.
    if (!id.empty()) record = find_or_create(live, id);
    notify_changed(live, record, adcf_default_device);
}

void DeviceNotificationClientBase::on_property_changed(const std::string& id, ae_property_e key) {
    auto live = adm.lock();
    if (!live) return;
    if (debug_on())
        lgr_debug(lgr_area_audio, "DeviceNotificationClientBase::OnPropertyValueChanged, dev_id: %s propkey: %s",
                  id.c_str(), ae_property_text(key));
    ae_endpoint_t ep;
    const ae_result_e r = live->endpoints->endpoint(id, &ep);
    if (r != ae_result_e::ok) {
        lgr_debug(lgr_area_audio,
                  "DeviceNotificationClientBase::OnPropertyValueChanged, PipeWire endpoint for id: %s, failed: %s",
                  id.c_str(), ae_result_text(r));
        return;
    }
    // Inactive endpoints get no record and no notice.
    if (ep.state != ae_state_active) return;
    auto record = find_or_create(live, id, &ep);
    if (!record) return;
    // Keys other than the device format and the name change nothing beyond find_or_create.
    if (key == ae_property_e::device_format) {
        // The record is reparsed on this thread, so the cached rate, channels and rates are
        // current before the worker sends the notice.
        parse_device(record);
        std::weak_ptr<adm_cx_t> weak_adm = live;
        std::weak_ptr<ad_cx_t> weak_record = record;
        post([weak_adm, weak_record] {
            auto a = weak_adm.lock();
            auto d = weak_record.lock();
            if (!a || !d) return;
            // The channel flag follows the device's direction; a capture device, for example, gets
            // adcf_input_channels.
            const unsigned what = adcf_sample_rate | adcf_sample_rates | adcf_buffer_size | adcf_buffer_sizes |
                                  (d->is_capture.load() ? adcf_input_channels : adcf_output_channels);
            notify_changed(a, d, what);
        });
    } else if (key == ae_property_e::name) {
        // The name flag is sent without rereading the name here; find_or_create reads the name
        // only when it builds a new record.
        notify_changed(live, record, adcf_name);
    }
}

// ---- ad_volume_cx_t ----

ad_volume_cx_t::ad_volume_cx_t(const std::shared_ptr<ad_cx_t>& dev, ae_endpoints_it& endpoints) : device(dev) {
    // On failure the control is reset to null. holder() then treats the device as having no volume
    // control, so every volume operation returns 0 or false.
    const ae_result_e r = endpoints.open_volume(dev->id, &endpoint_volume);
    if (r != ae_result_e::ok || !endpoint_volume) {
        lgr_message(lgr_area_audio,
                    "audio_devices.win.wasapi, ad_volume_cx_t::init, PipeWire open_volume error: %s",
                    ae_result_text(r));
        endpoint_volume.reset();
        return;
    }
    float db = 0.0f;
    // Each capability counts as present when its first read succeeds. The scalar read also seeds
    // `level`, while the dB value read here is discarded.
    has_scalar_volume = endpoint_volume->master_volume_scalar(&level) == ae_result_e::ok;
    has_db_volume = endpoint_volume->master_volume_db(&db) == ae_result_e::ok;
    bool m = false;
    has_mute = endpoint_volume->mute(&m) == ae_result_e::ok;
    if (has_mute) mute = m;
    // An unreadable range is reported as 0 to 0 dB.
    if (endpoint_volume->volume_range(&min_db, &max_db) != ae_result_e::ok) min_db = max_db = 0.0f;
}

// Unregistering here stops the control from calling back into a holder that is being destroyed.
ad_volume_cx_t::~ad_volume_cx_t() { unsubscribe(); }

void ad_volume_cx_t::subscribe() {
    std::lock_guard l(registration_);
    // The flag, guarded by the mutex, makes repeated subscribe and unsubscribe calls harmless.
    // `registered` stays false when registration fails.
    if (registered || !endpoint_volume) return;
    registered = endpoint_volume->register_notify(this) == ae_result_e::ok;
}

void ad_volume_cx_t::unsubscribe() {
    std::lock_guard l(registration_);
    if (!registered || !endpoint_volume) return;
    endpoint_volume->unregister_notify(this);
    registered = false;
}

void ad_volume_cx_t::on_volume_notify(const ae_volume_notice_t& notice) {
    auto dev = device.lock();
    auto adm = dev ? dev->adm.lock() : nullptr;
    const bool capture = dev && dev->is_capture.load();
    // NaN on either side counts as a change.
    if (!(notice.master_volume == level)) {
        // The cache updates even when the device or manager is gone; only the notice is skipped. A
        // notice repeating the cached value, such as 0.5 after 0.5, sends nothing.
        level = notice.master_volume;
        if (dev && adm) notify_changed(adm, dev, capture ? adcf_input_volume : adcf_output_volume);
    }
    // Mute is checked separately from volume, so one notice can produce both a volume notice and a
    // mute notice.
    if (notice.muted != mute) {
        mute = notice.muted;
        if (dev && adm) notify_changed(adm, dev, capture ? adcf_input_mute : adcf_output_mute);
    }
}

// ---- volume operations ----

namespace {

std::shared_ptr<ad_volume_cx_t> holder(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return nullptr;
    // atomic_load takes a snapshot, so the holder stays alive for the whole call even if the
    // record's pointer is swapped out at the same time, as the manager's destructor does.
    auto v = std::atomic_load(&device->volume);
    return v && v->endpoint_volume ? v : nullptr;
}

}  // namespace

bool ad_has_scalar_volume(const std::shared_ptr<ad_cx_t>& device) {
    auto v = holder(device);
    return v && v->has_scalar_volume;
}

bool ad_has_db_volume(const std::shared_ptr<ad_cx_t>& device) {
    auto v = holder(device);
    return v && v->has_db_volume;
}

bool ad_has_mute(const std::shared_ptr<ad_cx_t>& device) {
    auto v = holder(device);
    return v && v->has_mute;
}

float ad_scalar_volume(const std::shared_ptr<ad_cx_t>& device) {
    auto v = holder(device);
    float level = 0.0f;
    // The getters read the control live, not the cached `level`. A failed read gives 0, which
    // cannot be told apart from a real zero.
    if (!v || v->endpoint_volume->master_volume_scalar(&level) != ae_result_e::ok) return 0.0f;
    return level;
}

float ad_db_volume(const std::shared_ptr<ad_cx_t>& device) {
    auto v = holder(device);
    float db = 0.0f;
    if (!v || v->endpoint_volume->master_volume_db(&db) != ae_result_e::ok) return 0.0f;
    return db;
}

std::pair<float, float> ad_db_volume_range(const std::shared_ptr<ad_cx_t>& device) {
    auto v = holder(device);
    // Returns the range cached when the holder was created, which is 0 to 0 when it was unknown.
    return v ? std::pair<float, float>{v->min_db, v->max_db} : std::pair<float, float>{0.0f, 0.0f};
}

bool ad_mute(const std::shared_ptr<ad_cx_t>& device) {
    auto v = holder(device);
    bool m = false;
    // A failed read reports not muted.
    if (!v || v->endpoint_volume->mute(&m) != ae_result_e::ok) return false;
    return m;
}

bool ad_set_scalar_volume(const std::shared_ptr<ad_cx_t>& device, float value) {
    auto v = holder(device);
    // The setters return true only when the device has a working control and the call succeeds.
    return v && v->endpoint_volume->set_master_volume_scalar(value) == ae_result_e::ok;
}

bool ad_set_db_volume(const std::shared_ptr<ad_cx_t>& device, float db) {
    auto v = holder(device);
    return v && v->endpoint_volume->set_master_volume_db(db) == ae_result_e::ok;
}

bool ad_set_mute(const std::shared_ptr<ad_cx_t>& device, bool mute) {
    auto v = holder(device);
    return v && v->endpoint_volume->set_mute(mute) == ae_result_e::ok;
}

void ad_subscribe_volume(const std::shared_ptr<ad_cx_t>& device) {
    // Does nothing for a device without a working volume control.
    if (auto v = holder(device)) v->subscribe();
}

void ad_unsubscribe_volume(const std::shared_ptr<ad_cx_t>& device) {
    if (auto v = holder(device)) v->unsubscribe();
}

}  // namespace wasapi
