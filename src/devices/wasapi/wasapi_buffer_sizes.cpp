// Buffer sizes: the engine's periods, the offered sizes, applying a size
// (with the restart of running streams) and the watch thread's check.
#include "devices/wasapi/wasapi_records.h"

#include "foundation/logger.h"

#include <set>

namespace wasapi {

namespace {

// Attempts at reading the engine period; only an invalidated endpoint uses up another one.
constexpr int max_attempts = 5;
// Power-of-two sizes offered besides the engine's own default, minimum and maximum, when they fit
// its range and step.
constexpr uint32_t candidate_sizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096};

uint32_t rate_of(double rate) { return rate > 0.0 && rate < 4294967296.0 ? uint32_t(rate) : 0; }

}  // namespace

// Asks the endpoints layer for the device's current engine period, fetching the client anew on
// each attempt. An invalidated result retries; any other failure is logged and gives 0, as do
// running out of attempts and losing the client.
uint32_t fetch_shared_engine_bs(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return 0;
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        auto endpoints = get_audio_client(device);
        if (!endpoints) return 0;
        uint32_t frames = 0;
        const ae_result_e r = endpoints->current_engine_period(device->id, &frames);
        if (r == ae_result_e::ok) return frames;
        if (r == ae_result_e::invalidated) continue;
        lgr_error(lgr_area_audio,
                  "audio_devices.win.wasapi, fetch_shared_engine_bs, PipeWire current_engine_period failed: %s",
                  ae_result_text(r));
        return 0;
    }
    lgr_error(lgr_area_audio,
              "audio_devices.win.wasapi, fetch_shared_engine_bs maximum number of retries(%d) with "
              "AUDCLNT_E_DEVICE_INVALIDATED reached. Giving up",
              max_attempts);
    return 0;
}

// Returns the size in force: the common period of the running streams, e.g. 256 when both run at
// 256. When their periods differ (256 and 512), the engine is asked instead. With nothing running,
// a stored request wins over the engine's period.
uint32_t ad_buffer_size(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return 0;
    int32_t smallest = 0;
    bool any = false, differ = false;
    {
        std::shared_lock l(device->streams_lock);
        for (auto& [cb, s] : device->streams) {
            if (!s->running) continue;
            const int32_t p = s->period.load();
            if (any && p != smallest) differ = true;
            // smallest holds the first period and is only returned when no stream differs, so at
            // that point it is the common value.
            smallest = any ? std::min(smallest, p) : p;
            any = true;
        }
    }
    if (differ) return fetch_shared_engine_bs(device);
    if (any) return uint32_t(smallest);
    if (const uint32_t requested = device->requested_buffer_size.load()) return requested;
    return fetch_shared_engine_bs(device);
}

std::vector<int> ad_buffer_sizes(const std::shared_ptr<ad_cx_t>& device, double sample_rate) {
    if (!device) return {};
    if (sample_rate == 0.0) sample_rate = device->sample_rate.load();
    ae_engine_periods_t p;
    bool ok = false;
    if (auto endpoints = get_audio_client(device)) {
        // Queries the engine's periods for a float stream at the chosen rate and the device's
        // channel count.
        const ae_format_t format = ae_float_format(device->channels.load(), rate_of(sample_rate));
        ae_result_e r = endpoints->engine_periods(device->id, format, &p);
        if (r == ae_result_e::ok) {
            ok = true;
        } else {
            // A second try, as after setting the client's properties.
            r = endpoints->engine_periods(device->id, format, &p);
            if (r == ae_result_e::ok)
                ok = true;
            else
                lgr_error(lgr_area_audio,
                          "audio_devices.win.wasapi, ad_buffer_sizes, b1 - PipeWire engine_periods failed: %s",
                          ae_result_text(r));
        }
    }
    const uint32_t current = ad_buffer_size(device);
    // Without the engine's range, only the size in force is offered, or nothing when that size is
    // unknown.
    if (!ok) return current != 0 ? std::vector<int>{int(current)} : std::vector<int>{};
    // The set sorts and removes duplicates.
    std::set<int> sizes = {int(p.default_period), int(p.minimum), int(p.maximum)};
    if (current != 0) sizes.insert(int(current));
    // A candidate must sit a whole number of steps above the minimum. With minimum 48 and step 16,
    // 64 and 128 qualify; step 0 admits none.
    for (uint32_t c : candidate_sizes)
        if (c >= p.minimum && c <= p.maximum && p.fundamental != 0 && (c - p.minimum) % p.fundamental == 0)
            sizes.insert(int(c));
    return {sizes.begin(), sizes.end()};
}

bool ad_set_buffer_size(const std::shared_ptr<ad_cx_t>& device, uint32_t frames) {
    if (!device) return false;
    // A size already in force succeeds without storing a request or telling subscribers.
    if (frames == ad_buffer_size(device)) return true;
    // Stored before the attempt and kept even when it fails, so later restarts use it, as does
    // ad_buffer_size with nothing running.
    device->requested_buffer_size = frames;
    bool running = false;
    {
        std::shared_lock l(device->streams_lock);
        for (auto& [cb, s] : device->streams) running = running || s->running;
    }
    bool result;
    // Running streams are rebuilt with the new period; otherwise a trial stream only checks that
    // the endpoint accepts the size.
    if (running) {
        result = ad_restart_streams(device);
    } else {
        auto endpoints = get_audio_client(device);
        result = endpoints &&
                 endpoints->try_stream(device->id,
                                       ae_float_format(device->channels.load(), rate_of(device->sample_rate.load())),
                                       frames) == ae_result_e::ok;
    }
    // Subscribers learn of the change only on success, synchronously on this thread.
    if (result) {
        if (auto adm = device->adm.lock())
            adm->subscribers.notify(&audio_device_change_it::audio_device_changed, adm, device,
                                    unsigned(adcf_buffer_size));
    }
    return result;
}

bool ad_restart_streams(const std::shared_ptr<ad_cx_t>& device) {
    if (!device) return false;
    const uint32_t channels = device->channels.load();
    const double rate = device->sample_rate.load();
    const uint32_t requested = device->requested_buffer_size.load();
    {
        std::shared_lock l(device->streams_lock);
        // A restart is due only when a running stream's period differs from a nonzero request;
        // otherwise nothing is rebuilt and the answer is true.
        bool due = false;
        for (auto& [cb, s] : device->streams)
            if (s->running && requested != 0 && uint32_t(s->period.load()) != requested) due = true;
        if (!due) return true;
    }
    // The exclusive lock is held across clearing and rebuilding, so readers never see the map half
    // built.
    std::unique_lock l(device->streams_lock);
    std::vector<audio_callback_it*> clients;
    // Every client is collected, stopped ones included, and each gets a fresh stream.
    for (auto& [cb, s] : device->streams) clients.push_back(cb);
    device->streams.clear();  // stops every stream and joins its threads
    const uint32_t period = requested != 0 ? requested : fetch_shared_engine_bs(device);
    bool result = true;
    for (auto* cb : clients) {
        auto stream = ad_prepare_stream(device, cb, rate, period, channels);
        if (stream)
            device->streams[cb] = std::move(stream);
        else
            result = false;
    }
    return result;
}

// Reads the engine period through the stream's own client. When it differs from the stored period,
// it stores it and posts a change of both the size and the offered sizes. A missing client or a
// failed read does nothing.
void ad_detect_buffer_size_change(const std::shared_ptr<ad_cx_t>& device, ad_stream_cx_t& stream) {
    if (!stream.client) return;
    uint32_t frames = 0;
    if (stream.client->current_engine_period(&frames) != ae_result_e::ok) return;
    if (int32_t(frames) == stream.period.load()) return;
    stream.period = int32_t(frames);
    post_device_changed(device, adcf_buffer_size | adcf_buffer_sizes);
}

}  // namespace wasapi
