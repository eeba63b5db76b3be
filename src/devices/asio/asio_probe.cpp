// Loading a driver and probing it.

#include <algorithm>

#include "devices/asio/asio_devices.h"
#include "foundation/logger.h"

namespace asio {
namespace {

// Only these rates are offered to can_sample_rate, so the listed rates are always a subset of
// them.
constexpr double candidate_rates[] = {8000, 11025, 16000, 22050, 32000, 44100,
                                      48000, 88200, 96000, 176400, 192000, 384000};
// Used only for drivers with a positive granularity: each candidate is kept when it lies strictly
// between min and max on the granularity step from min.
constexpr int candidate_sizes[] = {4, 8, 16, 32, 64, 128, 256, 480, 488, 512, 1024, 2048, 4096, 8192, 16384};

}  // namespace

// driver stays null when the manager or its registry is gone, or when the load fails. In that case
// error keeps drv_not_present unless the registry set another code. initialised is set only when
// init succeeds.
asio_device_t::asio_device_t(const ad_cx_t& ad) {
    const std::string id = clsid_text(ad);
    int error = drv_not_present;
    if (auto adm = ad.adm.lock(); adm && adm->registry) driver = adm->registry->load(ad.clsid, error);
    if (!driver) {
        lgr_error(lgr_area_audio,
                  "audio_devices.win.asio, asio_device_t::asio_device_t - cannot instantiate device: %s, %s, JACK driver "
                  "load failed: %s",
                  id.c_str(), ad.name.c_str(), drv_error_text(error).c_str());
        return;
    }
    lgr_debug(lgr_area_audio, "audio_devices.win.asio, asio_device_t::asio_device_t starting initialisation of device: %s, %s\n",
              id.c_str(), ad.name.c_str());
    if (driver->init()) {
        initialised = true;
        lgr_debug(lgr_area_audio,
                  "audio_devices.win.asio, asio_device_t::asio_device_t successfully finished initialisation of device: "
                  "%s, %s\n",
                  id.c_str(), ad.name.c_str());
    } else {
        lgr_error(lgr_area_audio, "audio_devices.win.asio, asio_device_t::asio_device_t - cannot init device: %s, %s",
                  id.c_str(), ad.name.c_str());
    }
}

// For example, min 64, max 1024, preferred 256 and granularity 32 start as {64,256,1024}. This
// adds 128, 256, 480 and 512 (488 fails the step), and after sort and unique gives
// {64,128,256,480,512,1024}. A granularity of 0 or less doubles from min instead. For example, 32
// to 256 gives 32,64,128,256. Here long long keeps v from overflowing when max is near INT_MAX.
std::vector<int> build_buffer_sizes(int min, int max, int preferred, int granularity) {
    std::vector<int> out;
    if (granularity > 0) {
        out = {min, preferred, max};
        for (int e : candidate_sizes)
            if (min < e && e < max && (e - min) % granularity == 0) out.push_back(e);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    if (min <= 0) {
        // Doubling from 0 (or below) never ends; the preferred size is the
        // one size such a driver names.
        if (preferred > 0) out.push_back(preferred);
        return out;
    }
    for (long long v = min; v <= max; v *= 2) out.push_back(static_cast<int>(v));
    return out;
}

// Compares each value the driver reports with the stored one and sets change flags. It returns
// false at the first driver call that fails, leaving the fields set before that point updated.
// Clients are notified only when the device was probed before, so the first probe sends no notice.
bool probe_device(const std::shared_ptr<ad_cx_t>& ad, asio_device_t& drv) {
    if (!drv.driver) return false;
    audio_driver_it& d = *drv.driver;
    unsigned changes = 0;

    int inputs = 0, outputs = 0;
    if (d.get_channels(inputs, outputs) != drv_ok) return false;
    if (inputs != ad->num_inputs) changes |= adcf_input_channels;
    if (outputs != ad->num_outputs) changes |= adcf_output_channels;
    ad->num_inputs = inputs;
    ad->num_outputs = outputs;

    std::vector<double> rates;
    for (double r : candidate_rates)
        if (d.can_sample_rate(r) == drv_ok) rates.push_back(r);
    {
        std::unique_lock<std::shared_mutex> lock(ad->sample_rates_lock);
        if (rates != ad->sample_rates) changes |= adcf_sample_rates;
        ad->sample_rates = std::move(rates);
    }

    double current = 0;
    if (d.get_sample_rate(current) != drv_ok) return false;
    if (ad->requested_sample_rate != 0) {
        // If the set fails, current stays the driver's rate. In either case the request is used up
        // below.
        if (ad->requested_sample_rate != current && d.set_sample_rate(ad->requested_sample_rate) == drv_ok) {
            current = ad->requested_sample_rate;
            changes |= adcf_sample_rate;
        }
        ad->requested_sample_rate = 0;
    } else if (current != ad->sample_rate) {
        changes |= adcf_sample_rate;
    }
    ad->sample_rate = current;

    int min = 0, max = 0, preferred = 0, granularity = 0;
    if (d.get_buffer_size(min, max, preferred, granularity) != drv_ok) return false;
    if (preferred != ad->preferred_buffer_size) changes |= adcf_buffer_size;
    ad->preferred_buffer_size = preferred;

    auto sizes = build_buffer_sizes(min, max, preferred, granularity);
    {
        std::unique_lock<std::shared_mutex> lock(ad->buffer_sizes_lock);
        if (sizes != ad->buffer_sizes) changes |= adcf_buffer_sizes;
        ad->buffer_sizes = std::move(sizes);
    }
    // lower_bound needs the list ascending: the granularity branch sorts it and the doubling
    // branch builds it in order. A requested size missing from the new list is dropped.
    if (ad->requested_buffer_size != 0) {
        std::shared_lock<std::shared_mutex> lock(ad->buffer_sizes_lock);
        auto it = std::lower_bound(ad->buffer_sizes.begin(), ad->buffer_sizes.end(), ad->requested_buffer_size);
        if (it == ad->buffer_sizes.end() || *it != ad->requested_buffer_size) {
            ad->requested_buffer_size = 0;
            changes |= adcf_buffer_size;
        }
    }

    read_latency(ad);

    ad->available = true;
    if (changes != 0 && ad->probed) ad_dispatch_notify_clients_int(ad, changes);
    ad->probed = true;
    ad->needs_probe = false;
    return true;
}

// probe_mutex makes concurrent probes of one device run one at a time. A started device returns
// true without probing and leaves needs_probe set for later. Otherwise needs_probe is cleared even
// when the probe fails, so later calls return the cached availability until a reprobe is
// requested.
bool ensure_probed(const std::shared_ptr<ad_cx_t>& ad) {
    std::lock_guard<std::mutex> lock(ad->probe_mutex);
    if (!ad->needs_probe) return ad->available;
    // A started device keeps what it was probed with. Only this thread
    // starts and stops devices, so no device lock is needed to ask.
    if (ad->started) return true;
    const bool was_available = ad->available;
    bool result = false;
    {
        // The temporary driver is released at the end of this block, before the availability
        // notice is posted.
        asio_device_t driver(*ad);
        if (driver.initialised) {
            result = probe_device(ad, driver);
        } else {
            ad->available = false;
        }
        ad->needs_probe = false;
    }
    if (ad->available != was_available) ad_dispatch_notify_clients_int(ad, adcf_availability);
    return result;
}

void read_latency(const std::shared_ptr<ad_cx_t>& ad) {
    // Reads through the running device's driver, not the one passed to probe_device. A probe from
    // ensure_probed while no device runs therefore leaves both latencies unchanged.
    if (!ad->device || !ad->device->driver) return;
    int input = 0, output = 0;
    const int err = ad->device->driver->get_latencies(input, output);
    if (err != drv_ok) {
        lgr_error(lgr_area_audio, "asio read_latency - error %ld for device: %s", static_cast<long>(err),
                  ad->name.c_str());
        return;
    }
    ad->input_latency.store(input, std::memory_order_relaxed);
    ad->output_latency.store(output, std::memory_order_relaxed);
}

}  // namespace asio
