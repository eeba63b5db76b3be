// The audio device front-end: the only door to audio devices for the rest of
// the program (the mixer, the GUI controller, the transmitter).
//
// Design note. Two back-ends answer every operation: the shared-mode one
// (`wasapi::`, the system's endpoints on PipeWire, shown as "PipeWire: ...")
// and the driver-model one (`asio::`, JACK servers as drivers, shown as
// "JACK: ..."). The front-end hands out one stable handle (`ad_cx_t`) per
// back-end device object, so two handles denote the same device exactly when
// the pointers are equal. A handle refers to its back-end object weakly; once
// that object is gone the handle is *invalid* and every operation gives its
// neutral result (some with one error line). A device that a back-end makes
// afresh (an endpoint plugged in again) gets a new handle.
//
// Callbacks and change sinks are wrapped in adapters (audio_devices_records.h)
// that turn back-end blocks and notices into front-end ones carrying the
// front-end handle. A default-device notice of a direction that has no
// default any more carries an empty handle.
//
// Dispatch rule of the device operations: the shared-mode side when the
// handle's endpoint lives, else the driver side when its driver lives, else
// the invalid result. The back-end object is held for the whole call.
//
// Threads: the manager is first asked for on the GUI thread (it sets up the
// back-ends' GUI dispatchers there). Device operations may come from any
// thread the back-ends allow: the driver side expects the GUI thread (one
// thread at a time). Notices reach sinks on the GUI thread, the
// "adm.dispatch_t" worker, the endpoints' notification thread, or the thread
// that set a buffer size or sample rate; a sink returns at once. Blocks reach
// callbacks on the device's audio thread.
//
// Failures are results and log lines (area audio); nothing throws.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/ad_types.h"

namespace asio {
struct adm_cx_t;
}
namespace wasapi {
struct adm_cx_t;
}

// ---- manager ----

// The process-wide manager, made on the first call (GUI thread) from the
// JACK back-end's manager and a PipeWire manager. Empty for the whole run
// when either back-end manager could not be made: the program then has no
// audio devices.
std::shared_ptr<adm_cx_t> adm_instance();
// A manager on the given back-end managers (tests, benchmarks). Empty when
// either is empty.
std::shared_ptr<adm_cx_t> adm_create(std::shared_ptr<asio::adm_cx_t> asio_manager,
                                     std::shared_ptr<wasapi::adm_cx_t> wasapi_manager);

// The devices usable for input (true) or output (false): the driver devices
// by name (the same for both directions), then the endpoints of the
// direction. Stale handles are dropped afterwards. Empty when `adm` is empty.
std::vector<std::shared_ptr<ad_cx_t>> adm_devices(const std::shared_ptr<adm_cx_t>& adm, bool input);
// The devices the back-ends hold now, in the order of adm_devices, without
// looking for drivers afresh (no JACK client is opened): the driver devices
// of the last list, then the endpoints of the direction. Empty when `adm` is
// empty.
std::vector<std::shared_ptr<ad_cx_t>> adm_held_devices(const std::shared_ptr<adm_cx_t>& adm, bool input);
// The default endpoint of the direction; without one, the driver default of
// the direction; else (or when `adm` is empty) an empty handle.
std::shared_ptr<ad_cx_t> adm_default_device(const std::shared_ptr<adm_cx_t>& adm, bool input);
// The endpoint registered under `id`, else the driver registered under it;
// empty when neither back-end knows the id.
std::shared_ptr<ad_cx_t> adm_device_by_id(const std::shared_ptr<adm_cx_t>& adm, int id);

// Subscribes `sink` to both back-ends at once; a sink is subscribed at most
// once. Any thread. An empty `adm` subscribes nothing.
void adm_subscribe(const std::shared_ptr<adm_cx_t>& adm, audio_device_change_it* sink);
// Unsubscribes `sink`; when it returns (outside the sink's own notice) no
// notice of the sink runs or will start. Nothing when it was not subscribed.
void adm_unsubscribe(const std::shared_ptr<adm_cx_t>& adm, audio_device_change_it* sink);
// Runs what is pending on both back-ends' GUI dispatchers; GUI thread.
void adm_run_ui_dispatch(const std::shared_ptr<adm_cx_t>& adm);

// ---- device queries and settings ----
// Invalid results are given in brackets; "logs" marks the operations that
// also write one error line with the handle's address.

ad_api_e ad_device_api(const std::shared_ptr<ad_cx_t>& device);        // [ad_api_wasapi, logs]
int ad_device_id(const std::shared_ptr<ad_cx_t>& device);              // 0 when the back-end manager is gone [0, logs]
std::string ad_instance_uid(const std::shared_ptr<ad_cx_t>& device);   // ["unknown_instance_uid"]
// "PipeWire: " or "JACK: " and the device's name. An invalid handle is also
// let go by its manager. ["Unknown"]
std::string ad_name(const std::shared_ptr<ad_cx_t>& device);
bool ad_is_available(const std::shared_ptr<ad_cx_t>& device);           // [false]
// Whether the handle is the one adm_default_device(its manager, input) gives.
bool ad_is_default(const std::shared_ptr<ad_cx_t>& device, bool input);  // [false]
int ad_num_input_channels(const std::shared_ptr<ad_cx_t>& device);      // [0]
int ad_num_output_channels(const std::shared_ptr<ad_cx_t>& device);     // [0]
double ad_sample_rate(const std::shared_ptr<ad_cx_t>& device);          // Hz [0.0]
std::vector<double> ad_sample_rates(const std::shared_ptr<ad_cx_t>& device);  // [empty]
bool ad_set_sample_rate(const std::shared_ptr<ad_cx_t>& device, double rate);  // accepted [false]
int ad_buffer_size(const std::shared_ptr<ad_cx_t>& device);             // frames [0]
// Offered sizes in frames; `sample_rate` is read by the endpoints only.
std::vector<int> ad_buffer_sizes(const std::shared_ptr<ad_cx_t>& device, double sample_rate);  // [empty]
bool ad_set_buffer_size(const std::shared_ptr<ad_cx_t>& device, int frames);  // accepted [false]
// Frames; endpoints ignore the direction.
int ad_latency(const std::shared_ptr<ad_cx_t>& device, bool input);     // [0]
// A driver is probed afresh at its next query; nothing for an endpoint.
void ad_asio_request_reprobe(const std::shared_ptr<ad_cx_t>& device);

// ---- blocks ----

// Starts `callback` on the device: from now on it gets the device's blocks on
// the audio thread, with this handle as `device`. False (and nothing changes)
// when `callback` is already started on the device; false when the back-end
// cannot start, and the callback may then be started again later. A thread
// the back-end allows (the GUI thread).
bool ad_start(const std::shared_ptr<ad_cx_t>& device, audio_callback_it* callback);
// Stops `callback`; returns when it is called no more. Nothing for a callback
// that was not started. Never from inside the callback it stops.
void ad_stop_sync(const std::shared_ptr<ad_cx_t>& device, audio_callback_it* callback);

// ---- endpoint volume ----
// Endpoints only; a driver device gives the neutral result without a log, an
// invalid handle with one. The bool after the device is read by no back-end.

bool ad_has_scalar_volume(const std::shared_ptr<ad_cx_t>& device, bool input);  // [false]
bool ad_has_db_volume(const std::shared_ptr<ad_cx_t>& device, bool input);      // [false]
bool ad_has_mute(const std::shared_ptr<ad_cx_t>& device, bool input);          // [false]
float ad_scalar_volume(const std::shared_ptr<ad_cx_t>& device, bool input);     // [0]
float ad_db_volume(const std::shared_ptr<ad_cx_t>& device, bool input);         // [0]
std::pair<float, float> ad_db_volume_range(const std::shared_ptr<ad_cx_t>& device, bool input);  // {min, max} dB [{0, 0}]
bool ad_mute(const std::shared_ptr<ad_cx_t>& device, bool input);               // [false]
bool ad_set_scalar_volume(const std::shared_ptr<ad_cx_t>& device, bool input, float value);  // [false]
bool ad_set_db_volume(const std::shared_ptr<ad_cx_t>& device, bool input, float db);         // [false]
bool ad_set_mute(const std::shared_ptr<ad_cx_t>& device, bool input, bool mute);             // [false]
std::string ad_matching_device_id(const std::shared_ptr<ad_cx_t>& device);      // [empty]
// Start or stop the endpoint's volume notices; nothing, without a log, for
// any other handle.
void ad_subscribe_volume(const std::shared_ptr<ad_cx_t>& device);
void ad_unsubscribe_volume(const std::shared_ptr<ad_cx_t>& device);
