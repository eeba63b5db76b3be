// The device operations: each one answered by the back-end of the handle.
#include "devices/frontend/audio_devices.h"

#include "devices/frontend/audio_devices_records.h"
#include "foundation/logger.h"

namespace {

// "JACK" stands where the driver model's own name would: a driver of this
// program is a JACK server.
constexpr const char* asio_display_prefix = "JACK: ";

// Shared invalid-handle line for ad_device_id and the endpoint-only operations; an empty handle
// prints a null address.
void log_invalid(const char* operation, const std::shared_ptr<ad_cx_t>& device) {
    lgr_error(lgr_area_audio,
              "audio_devices.win.comp %s called on an invalid device with pointer: %p, likely all will fall apart",
              operation, static_cast<const void*>(device.get()));
}

// The dispatch rule: the endpoint side when the endpoint lives, else the
// driver side when the driver lives, else `invalid()`. The locked object is
// held for the whole call.
template <class OnWasapi, class OnAsio, class OnInvalid>
auto dispatch(const std::shared_ptr<ad_cx_t>& device, OnWasapi&& on_wasapi, OnAsio&& on_asio,
              OnInvalid&& invalid) {
    // The endpoint is tried first, so a handle whose two weak pointers both lock is answered by
    // the shared-mode side; an empty handle goes straight to invalid().
    if (device) {
        if (auto w = device->wasapi_device.lock()) return on_wasapi(w);
        if (auto a = device->asio_device.lock()) return on_asio(a);
    }
    // The return type is deduced from all three return statements, so every branch must yield the
    // same type or the call does not compile.
    return invalid();
}

// The same with a neutral invalid result and no log line.
template <class R, class OnWasapi, class OnAsio>
R dispatch_or(const std::shared_ptr<ad_cx_t>& device, R neutral, OnWasapi&& on_wasapi, OnAsio&& on_asio) {
    // R is fixed by the caller or deduced from `neutral`, so each back-end call must return
    // exactly R.
    return dispatch(device, on_wasapi, on_asio, [&]() -> R { return neutral; });
}

// An endpoint-only operation: a driver gives `neutral` silently, an invalid
// handle gives it with the invalid-device line of `operation`.
template <class R, class OnWasapi>
R endpoint_only(const std::shared_ptr<ad_cx_t>& device, const char* operation, R neutral, OnWasapi&& on_wasapi) {
    // The driver branch ignores its device and only returns the neutral value, which is what keeps
    // drivers silent.
    return dispatch(
        device, on_wasapi, [&](const std::shared_ptr<asio::ad_cx_t>&) -> R { return neutral; },
        [&]() -> R {
            log_invalid(operation, device);
            return neutral;
        });
}

}  // namespace

ad_api_e ad_device_api(const std::shared_ptr<ad_cx_t>& device) {
    return dispatch(
        device, [](const auto& w) { return wasapi::ad_device_api(w); },
        [](const auto& a) { return asio::ad_device_api(a); },
        [] {
            lgr_error(lgr_area_audio, "ad_device_api - device is invalid and has no any API");
            // Unlike the other operations, this one writes its own line rather than log_invalid's,
            // and falls back to the shared-mode API value.
            return ad_api_wasapi;
        });
}

int ad_device_id(const std::shared_ptr<ad_cx_t>& device) {
    return dispatch(
        device, [](const auto& w) { return wasapi::ad_device_id(w); },
        [](const auto& a) { return asio::ad_device_id(a); },
        [&] {
            log_invalid("ad_device_id", device);
            return 0;
        });
}

std::string ad_instance_uid(const std::shared_ptr<ad_cx_t>& device) {
    // The explicit std::string turns the literal into a string; a deduced R would be const char*
    // and would not match the back-end branches.
    return dispatch_or<std::string>(
        device, "unknown_instance_uid", [](const auto& w) { return wasapi::ad_instance_uid(w); },
        [](const auto& a) { return asio::ad_instance_uid(a); });
}

std::string ad_name(const std::shared_ptr<ad_cx_t>& device) {
    // The shared-mode prefix comes from wasapi::display_prefix and the driver prefix from this
    // file.
    return dispatch(
        device, [](const auto& w) { return wasapi::display_prefix + wasapi::ad_name(w); },
        [](const auto& a) { return asio_display_prefix + asio::ad_name(a); },
        [&] {
            // The manager lets go of the handle at once; its map entries
            // wait for the next purge.
            if (auto adm = device ? device->manager.lock() : nullptr) {
                // Exclusive because the handle set is modified; erasing a handle that is no longer
                // present changes nothing, so repeated calls on one invalid handle do no harm.
                std::unique_lock lock(adm->handles_lock);
                adm->handles.erase(device);
            }
            return std::string("Unknown");
        });
}

bool ad_is_available(const std::shared_ptr<ad_cx_t>& device) {
    return dispatch_or(
        device, false, [](const auto& w) { return wasapi::ad_is_available(w); },
        [](const auto& a) { return asio::ad_is_available(a); });
}

bool ad_is_default(const std::shared_ptr<ad_cx_t>& device, bool input) {
    // A plain pointer comparison is enough because the manager hands out one handle per back-end
    // object; a manager that is gone gives false.
    if (!device) return false;
    auto adm = device->manager.lock();
    return adm && adm_default_device(adm, input) == device;
}

int ad_num_input_channels(const std::shared_ptr<ad_cx_t>& device) {
    return dispatch_or(
        device, 0, [](const auto& w) { return wasapi::ad_num_input_channels(w); },
        [](const auto& a) { return asio::ad_num_input_channels(a); });
}

int ad_num_output_channels(const std::shared_ptr<ad_cx_t>& device) {
    return dispatch_or(
        device, 0, [](const auto& w) { return wasapi::ad_num_output_channels(w); },
        [](const auto& a) { return asio::ad_num_output_channels(a); });
}

double ad_sample_rate(const std::shared_ptr<ad_cx_t>& device) {
    return dispatch_or(
        device, 0.0, [](const auto& w) { return wasapi::ad_sample_rate(w); },
        [](const auto& a) { return asio::ad_sample_rate(a); });
}

std::vector<double> ad_sample_rates(const std::shared_ptr<ad_cx_t>& device) {
    return dispatch_or(
        device, std::vector<double>(), [](const auto& w) { return wasapi::ad_sample_rates(w); },
        [](const auto& a) { return asio::ad_sample_rates(a); });
}

bool ad_set_sample_rate(const std::shared_ptr<ad_cx_t>& device, double rate) {
    return dispatch_or(
        device, false, [&](const auto& w) { return wasapi::ad_set_sample_rate(w, rate); },
        [&](const auto& a) { return asio::ad_set_sample_rate(a, rate); });
}

int ad_buffer_size(const std::shared_ptr<ad_cx_t>& device) {
    // The cast gives the endpoint branch the type int, matching the driver branch and the neutral
    // 0, as dispatch requires.
    return dispatch_or(
        device, 0, [](const auto& w) { return static_cast<int>(wasapi::ad_buffer_size(w)); },
        [](const auto& a) { return asio::ad_buffer_size(a); });
}

std::vector<int> ad_buffer_sizes(const std::shared_ptr<ad_cx_t>& device, double sample_rate) {
    // Only the endpoint lambda captures `sample_rate`; the driver side is asked without a rate.
    return dispatch_or(
        device, std::vector<int>(), [&](const auto& w) { return wasapi::ad_buffer_sizes(w, sample_rate); },
        [](const auto& a) { return asio::ad_buffer_sizes(a); });
}

bool ad_set_buffer_size(const std::shared_ptr<ad_cx_t>& device, int frames) {
    // No endpoint has a size of zero frames or less.
    return dispatch_or(
        device, false,
        [&](const auto& w) { return frames > 0 && wasapi::ad_set_buffer_size(w, static_cast<uint32_t>(frames)); },
        [&](const auto& a) { return asio::ad_set_buffer_size(a, frames); });
}

int ad_latency(const std::shared_ptr<ad_cx_t>& device, bool input) {
    return dispatch_or(
        device, 0, [](const auto& w) { return wasapi::ad_latency(w); },
        [&](const auto& a) { return asio::ad_latency(a, input); });
}

void ad_asio_request_reprobe(const std::shared_ptr<ad_cx_t>& device) {
    // Follows the dispatch precedence by hand: a live endpoint takes the handle even when its
    // driver also lives, and an invalid handle is a silent no-op.
    if (!device) return;
    if (device->wasapi_device.lock()) return;
    if (auto a = device->asio_device.lock()) asio::ad_asio_request_reprobe(a);
}

// ---- endpoint volume ----

bool ad_has_scalar_volume(const std::shared_ptr<ad_cx_t>& device, bool) {
    // The direction parameter is unnamed, so it is never read; the operation string only names the
    // log line.
    return endpoint_only(device, "ad_has_scalar_volume", false,
                         [](const auto& w) { return wasapi::ad_has_scalar_volume(w); });
}

bool ad_has_db_volume(const std::shared_ptr<ad_cx_t>& device, bool) {
    return endpoint_only(device, "ad_has_db_volume", false, [](const auto& w) { return wasapi::ad_has_db_volume(w); });
}

bool ad_has_mute(const std::shared_ptr<ad_cx_t>& device, bool) {
    return endpoint_only(device, "ad_has_mute", false, [](const auto& w) { return wasapi::ad_has_mute(w); });
}

float ad_scalar_volume(const std::shared_ptr<ad_cx_t>& device, bool) {
    return endpoint_only(device, "ad_scalar_volume", 0.0f, [](const auto& w) { return wasapi::ad_scalar_volume(w); });
}

float ad_db_volume(const std::shared_ptr<ad_cx_t>& device, bool) {
    return endpoint_only(device, "ad_db_volume", 0.0f, [](const auto& w) { return wasapi::ad_db_volume(w); });
}

// The neutral value is spelled as pair<float, float> so that R matches the endpoint's result type.
std::pair<float, float> ad_db_volume_range(const std::shared_ptr<ad_cx_t>& device, bool) {
    return endpoint_only(device, "ad_db_volume_range", std::pair<float, float>(0.0f, 0.0f),
                         [](const auto& w) { return wasapi::ad_db_volume_range(w); });
}

bool ad_mute(const std::shared_ptr<ad_cx_t>& device, bool) {
    return endpoint_only(device, "ad_mute", false, [](const auto& w) { return wasapi::ad_mute(w); });
}

bool ad_set_scalar_volume(const std::shared_ptr<ad_cx_t>& device, bool, float value) {
    return endpoint_only(device, "ad_set_scalar_volume", false,
                         [&](const auto& w) { return wasapi::ad_set_scalar_volume(w, value); });
}

bool ad_set_db_volume(const std::shared_ptr<ad_cx_t>& device, bool, float db) {
    return endpoint_only(device, "ad_set_db_volume", false,
                         [&](const auto& w) { return wasapi::ad_set_db_volume(w, db); });
}

bool ad_set_mute(const std::shared_ptr<ad_cx_t>& device, bool, bool mute) {
    return endpoint_only(device, "ad_set_mute", false, [&](const auto& w) { return wasapi::ad_set_mute(w, mute); });
}

std::string ad_matching_device_id(const std::shared_ptr<ad_cx_t>& device) {
    return endpoint_only(device, "ad_matching_device_id", std::string(),
                         [](const auto& w) { return wasapi::ad_matching_device_id(w); });
}

void ad_subscribe_volume(const std::shared_ptr<ad_cx_t>& device) {
    // Bypasses dispatch, so a driver handle and an invalid handle both fall through without a log
    // line.
    if (!device) return;
    if (auto w = device->wasapi_device.lock()) wasapi::ad_subscribe_volume(w);
}

void ad_unsubscribe_volume(const std::shared_ptr<ad_cx_t>& device) {
    // Same path as subscribing: only a live endpoint is reached.
    if (!device) return;
    if (auto w = device->wasapi_device.lock()) wasapi::ad_unsubscribe_volume(w);
}
