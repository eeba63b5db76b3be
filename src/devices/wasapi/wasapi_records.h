// The records of the shared-mode back-end: manager, device, stream, volume
// holder, notification client and id registry. Included by the back-end's
// own files and by its tests; the front-end needs only wasapi.h.
#pragma once

#include "devices/adm_dispatch.h"
#include "devices/mt_notification.h"
#include "devices/wasapi/wasapi.h"
#include "platform/pipewire/audio_endpoints.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace wasapi {

// Small positive ids for endpoint ids, reused most recently freed first.
class id_registry_t {
public:
    int get_or_assign(const std::string& text);
    bool lookup(int id, std::string* text) const;
    void remove(const std::string& text);

private:
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, int> by_text_;
    std::unordered_map<int, std::string> by_id_;
    std::vector<int> freed_;
    int counter_ = 1;
};

// Receives the endpoint notices (on the endpoints' notification thread) and
// owns the worker that sends format and period notices.
class DeviceNotificationClientBase : public ae_notification_it {
public:
    void on_state_changed(const std::string& id, uint32_t new_state) override;
    void on_added(const std::string& id) override;
    void on_removed(const std::string& id) override;
    void on_default_changed(ae_flow_e flow, ae_role_e role, const std::string& id) override;
    void on_property_changed(const std::string& id, ae_property_e key) override;

    // Runs `fn` on the worker; remembers the worker thread.
    void post(std::function<void()> fn);
    bool on_worker() const { return worker_id_.load() == std::this_thread::get_id(); }

    std::weak_ptr<adm_cx_t> adm;
    adm_dispatch_t dispatch;

private:
    std::atomic<std::thread::id> worker_id_{};
};

// The volume control of one endpoint and its change notices.
class ad_volume_cx_t : public ae_volume_callback_it {
public:
    ad_volume_cx_t(const std::shared_ptr<ad_cx_t>& device, ae_endpoints_it& endpoints);
    ~ad_volume_cx_t() override;
    ad_volume_cx_t(const ad_volume_cx_t&) = delete;
    ad_volume_cx_t& operator=(const ad_volume_cx_t&) = delete;

    void subscribe();
    void unsubscribe();
    void on_volume_notify(const ae_volume_notice_t& notice) override;  // OnNotify

    std::unique_ptr<ae_endpoint_volume_it> endpoint_volume;  // null when activation failed
    std::weak_ptr<ad_cx_t> device;
    bool has_scalar_volume = false;
    bool has_db_volume = false;
    bool has_mute = false;
    float min_db = 0.0f;
    float max_db = 0.0f;
    float level = 0.0f;  // touched only by creation and notices
    bool mute = false;
    bool registered = false;

private:
    std::mutex registration_;
};

struct adm_cx_t {
    ~adm_cx_t();

    std::shared_ptr<ae_endpoints_it> endpoints;  // the system's endpoints
    std::shared_ptr<DeviceNotificationClientBase> notification_client;
    mt_notification_tt<audio_device_change_it*> subscribers;
    std::map<std::string, std::shared_ptr<ad_cx_t>> devices;  // by endpoint id, byte order
    std::shared_mutex devices_lock;
    adm_ui_dispatch_t dispatch;  // runs work on the GUI thread
    id_registry_t ids;
    adm_options_t options;
};

struct ad_cx_t {
    ~ad_cx_t();

    std::weak_ptr<adm_cx_t> adm;
    std::string id;
    std::string name;
    std::shared_mutex name_lock;
    std::string matching_device_id;
    std::shared_mutex matching_device_id_lock;
    std::vector<double> sample_rates;  // ascending, from the last probe
    std::shared_mutex sample_rates_lock;
    std::map<audio_callback_it*, std::shared_ptr<ad_stream_cx_t>> streams;
    std::shared_mutex streams_lock;
    std::shared_ptr<ad_volume_cx_t> volume;
    std::atomic<uint32_t> requested_buffer_size{0};
    std::atomic<int32_t> latency{0};
    std::atomic<double> sample_rate{48000.0};
    std::atomic<uint32_t> channels{0};
    std::atomic<bool> is_capture{false};
    std::atomic<bool> probed{false};
};

// One client's stream. Its processing thread is the endpoint stream's own
// thread (the `ae_stream_events_it` calls); its watch thread is ours.
struct ad_stream_cx_t : public ae_stream_events_it {
    ad_stream_cx_t(audio_callback_it* cb, const std::shared_ptr<ad_cx_t>& dev, bool capture,
                   std::chrono::milliseconds watch_interval);
    ~ad_stream_cx_t() override;
    ad_stream_cx_t(const ad_stream_cx_t&) = delete;
    ad_stream_cx_t& operator=(const ad_stream_cx_t&) = delete;

    void on_stream_thread_start() override;
    void on_stream_ready() override;

    bool start_watch_thread();
    // Whether the caller is this stream's processing or watch thread, which
    // cannot destroy the stream (its destructor ends both). Any thread.
    bool on_own_thread() const;

    audio_callback_it* callback;
    std::weak_ptr<ad_cx_t> device;
    std::unique_ptr<ae_stream_it> client;
    std::vector<float> samples;        // reserved for the largest block before the stream starts
    std::vector<float*> channel_ptrs;
    std::string thread_name;           // made before the stream starts; the audio thread only reads it
    double sample_rate = 0.0;
    std::atomic<int32_t> period{0};
    int32_t channels = 0;
    bool running = false;
    bool is_capture;

private:
    void process_input(const std::shared_ptr<ad_cx_t>& dev);
    void process_output(const std::shared_ptr<ad_cx_t>& dev);
    void watch_proc();

    std::chrono::milliseconds watch_interval_;
    std::atomic<std::thread::id> stream_thread_{};  // set by on_stream_thread_start
    std::thread watch_thread_;
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watch_stop_ = false;
};

// ---- internal operations shared by the back-end's files ----
std::shared_ptr<ad_cx_t> find_or_create(const std::shared_ptr<adm_cx_t>& adm, const std::string& id,
                                        const ae_endpoint_t* endpoint = nullptr);
void parse_device(const std::shared_ptr<adm_cx_t>& adm, const std::shared_ptr<ad_cx_t>& device,
                  const ae_endpoint_t& endpoint);
void parse_device(const std::shared_ptr<ad_cx_t>& device);
void enum_devices(const std::shared_ptr<adm_cx_t>& adm);
// The endpoints, when the manager lives and the endpoint can be reached;
// fills `endpoint` when given. Logs when it cannot be reached.
std::shared_ptr<ae_endpoints_it> get_mm_device(const std::shared_ptr<ad_cx_t>& device,
                                               ae_endpoint_t* endpoint = nullptr);
// The endpoints of a live manager, without reaching the endpoint.
std::shared_ptr<ae_endpoints_it> get_audio_client(const std::shared_ptr<ad_cx_t>& device);
// The rate of the engine's device format; 0 when it cannot be read.
double engine_format_rate(const std::shared_ptr<ad_cx_t>& device);
// The capability probe: channels and sample rates.
bool fetch_device_caps(const std::shared_ptr<ad_cx_t>& device);
std::shared_ptr<ad_stream_cx_t> ad_prepare_stream(const std::shared_ptr<ad_cx_t>& device,
                                                  audio_callback_it* callback, double sample_rate,
                                                  uint32_t period, uint32_t channels);
// Fills a time record from a position in frames, a rate and a monotonic time in ns.
void fill_time_record(block_time_t& record, uint64_t position, double rate, uint64_t host_time_ns);
// Tells every subscriber `what` about `device` from the notification worker.
void post_device_changed(const std::shared_ptr<ad_cx_t>& device, unsigned what);
// Destroys every stream of `device` (outside its lock).
void destroy_streams(const std::shared_ptr<ad_cx_t>& device);

}  // namespace wasapi
