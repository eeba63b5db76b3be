// The shared-mode audio back-end (namespace `wasapi::`): the system's audio
// endpoints as devices of the device layer, on PipeWire.
//
// Design note. Every endpoint (a PipeWire sink or source node) is a device of
// one direction: a render endpoint is an output device, a capture endpoint an
// input device. The manager keeps a map of device records keyed by endpoint
// id, a registry of small integer ids, and a subscriber list that is told of
// changes. A started device runs one stream per client, each with its own
// processing thread (the stream's, from the endpoints layer) and a watch
// thread that follows the engine's period every 2 s. Endpoint notices arrive
// on the endpoints layer's notification thread; removals and the stopping of
// streams go to the GUI thread, format and period notices to a worker
// ("adm.dispatch_t").
//
// The system is reached only through `ae_endpoints_it`
// (platform/pipewire/audio_endpoints.h), so tests run the back-end on the
// scripted fake.
//
// Threads: every operation may be called from any thread, unless it says
// otherwise; `ad_stop_sync` never from inside the callback it stops.
// Failures: neutral results (false, 0, empty) and log lines; nothing throws.
#pragma once

#include "devices/ad_backend_types.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ae_endpoints_it;
namespace evl {
class access_base_it;
}

namespace wasapi {

struct adm_cx_t;
struct ad_cx_t;
struct ad_stream_cx_t;

// The front-end shows device names with this prefix.
inline constexpr const char* display_prefix = "PipeWire: ";

using ad_block_t = ad_block_tt<ad_cx_t>;

// A client of a started device. Called on the stream's processing thread.
using audio_callback_it = ad_callback_tt<ad_cx_t>;

// Told of device changes, on whatever thread the change arrives (the GUI
// thread, the "adm.dispatch_t" worker, the endpoints' notification thread,
// or the thread that set a buffer size).
using audio_device_change_it = ad_device_change_tt<adm_cx_t, ad_cx_t>;

// ---- the manager ----

// The manager on the session's PipeWire, bound to the process-wide GUI loop;
// call on the GUI thread. Without a daemon it has no devices (one log line).
std::shared_ptr<adm_cx_t> adm_create();
// The same on the given endpoints and GUI loop (tests). Empty when
// `endpoints` is empty.
struct adm_options_t {
    std::chrono::milliseconds watch_interval{2000};  // how often each stream checks the engine period
};
std::shared_ptr<adm_cx_t> adm_create(std::shared_ptr<ae_endpoints_it> endpoints, evl::access_base_it* gui_loop,
                                     const adm_options_t& options = {});

void adm_subscribe(const std::shared_ptr<adm_cx_t>& adm, audio_device_change_it* sink);
bool adm_unsubscribe(const std::shared_ptr<adm_cx_t>& adm, audio_device_change_it* sink);
// Runs the functions posted to the manager's GUI dispatcher; GUI thread.
void adm_run_ui_dispatch(const std::shared_ptr<adm_cx_t>& adm);

// The devices of one direction (capture when `input`), ordered by endpoint id.
std::vector<std::shared_ptr<ad_cx_t>> adm_devices(const std::shared_ptr<adm_cx_t>& adm, bool input);
// The default endpoint of the direction; empty when there is none.
std::shared_ptr<ad_cx_t> adm_default_device(const std::shared_ptr<adm_cx_t>& adm, bool input);
// The device registered under `id`; empty when the id is unknown.
std::shared_ptr<ad_cx_t> adm_device_by_id(const std::shared_ptr<adm_cx_t>& adm, int id);

// ---- device queries (an empty device gives the neutral answer) ----
ad_api_e ad_device_api(const std::shared_ptr<ad_cx_t>& device);               // 2
std::string ad_name(const std::shared_ptr<ad_cx_t>& device);                  // "None" when empty
std::string ad_instance_uid(const std::shared_ptr<ad_cx_t>& device);          // the endpoint id
std::string ad_matching_device_id(const std::shared_ptr<ad_cx_t>& device);
int ad_device_id(const std::shared_ptr<ad_cx_t>& device);                     // 0 when the manager is gone
bool ad_is_available(const std::shared_ptr<ad_cx_t>& device);
int ad_num_input_channels(const std::shared_ptr<ad_cx_t>& device);            // probes first when needed
int ad_num_output_channels(const std::shared_ptr<ad_cx_t>& device);
double ad_sample_rate(const std::shared_ptr<ad_cx_t>& device);
std::vector<double> ad_sample_rates(const std::shared_ptr<ad_cx_t>& device);  // probes first when needed
int ad_latency(const std::shared_ptr<ad_cx_t>& device);                       // frames, of the last start
bool ad_is_default(const std::shared_ptr<ad_cx_t>& device, bool input);

// ---- buffer sizes (frames) ----
uint32_t fetch_shared_engine_bs(const std::shared_ptr<ad_cx_t>& device);      // 0 when unknown
uint32_t ad_buffer_size(const std::shared_ptr<ad_cx_t>& device);
// Ascending, no duplicates; `sample_rate` 0 means the device's rate.
std::vector<int> ad_buffer_sizes(const std::shared_ptr<ad_cx_t>& device, double sample_rate);
// True when `frames` is in force already or could be applied; may restart
// the device's streams. Tells the subscribers 0x8 on the calling thread.
bool ad_set_buffer_size(const std::shared_ptr<ad_cx_t>& device, uint32_t frames);
bool ad_restart_streams(const std::shared_ptr<ad_cx_t>& device);
// One check of a stream's watch thread (exposed for tests).
void ad_detect_buffer_size_change(const std::shared_ptr<ad_cx_t>& device, ad_stream_cx_t& stream);

// ---- sample rate ----
// Changes the endpoint's device format to `rate` (PipeWire: the whole graph).
bool ad_set_sample_rate(const std::shared_ptr<ad_cx_t>& device, double rate);

// ---- streams ----
bool ad_start(const std::shared_ptr<ad_cx_t>& device, audio_callback_it* callback);
void ad_stop_sync(const std::shared_ptr<ad_cx_t>& device, audio_callback_it* callback);

// ---- endpoint volume (neutral answers without a usable volume) ----
bool ad_has_scalar_volume(const std::shared_ptr<ad_cx_t>& device);
bool ad_has_db_volume(const std::shared_ptr<ad_cx_t>& device);
bool ad_has_mute(const std::shared_ptr<ad_cx_t>& device);
float ad_scalar_volume(const std::shared_ptr<ad_cx_t>& device);
float ad_db_volume(const std::shared_ptr<ad_cx_t>& device);
std::pair<float, float> ad_db_volume_range(const std::shared_ptr<ad_cx_t>& device);
bool ad_mute(const std::shared_ptr<ad_cx_t>& device);
bool ad_set_scalar_volume(const std::shared_ptr<ad_cx_t>& device, float value);
bool ad_set_db_volume(const std::shared_ptr<ad_cx_t>& device, float db);
bool ad_set_mute(const std::shared_ptr<ad_cx_t>& device, bool mute);
void ad_subscribe_volume(const std::shared_ptr<ad_cx_t>& device);
void ad_unsubscribe_volume(const std::shared_ptr<ad_cx_t>& device);

}  // namespace wasapi
