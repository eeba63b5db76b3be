// The capability probe (channels and sample rates of an endpoint) and the
// change of an endpoint's device format.
#include "devices/wasapi/wasapi_records.h"

#include "foundation/logger.h"

#include <set>

namespace wasapi {

namespace {

// Candidate rates tried by the probe, in ascending order. Within a data range only those strictly
// between its bounds are tried, because the bounds themselves are always added.
constexpr uint32_t candidate_rates[] = {8000,  11025, 16000,  22050,  32000,  44100,
                                        48000, 88200, 96000, 176400, 192000, 384000};

// Whether the endpoint runs `format` at `rate` on its own.
bool accepts_rate(ae_endpoints_it& endpoints, const std::string& id, ae_format_t format, uint32_t rate) {
    // `format` is taken by value, so the caller's copy keeps its own rate.
    format.sample_rate = rate;
    // The byte rate must match the new rate. For example, 16-bit stereo at 44100 gives (16 / 8) *
    // 2 * 44100 = 176400 bytes per second. The division by 8 is in integers, so 24 bits count as 3
    // bytes.
    format.avg_bytes_per_second = (format.bits_per_sample / 8) * format.channels * rate;
    return endpoints.is_format_supported(id, format) == ae_result_e::ok;
}

}  // namespace

// Returns false only when the endpoint can't be reached or its data ranges can't be read.
// Otherwise it returns true and overwrites the record's channels and rate list.
bool fetch_device_caps(const std::shared_ptr<ad_cx_t>& device) {
    auto endpoints = get_mm_device(device);
    if (!endpoints) return false;
    std::vector<ae_data_range_t> ranges;
    const ae_result_e rr = endpoints->data_ranges(device->id, &ranges);
    if (rr != ae_result_e::ok) {
        lgr_error(lgr_area_audio, "audio_devices.win.wasapi, fetch_device_caps, cannot read the formats of %s, PipeWire data_ranges failed: %s",
                  device->id.c_str(), ae_result_text(rr));
        return false;
    }

    uint32_t channels = 0;
    std::set<double> rates;
    ae_format_t engine;
    // If the device format can't be read, nothing is tested: the record gets 0 channels and an
    // empty rate list, yet the probe still returns true.
    if (endpoints->device_format(device->id, &engine) == ae_result_e::ok) {
        if (!ranges.empty()) {
            // The endpoint's configured format gives the channels; on this
            // system it is the engine's format, read once more.
            ae_format_t configured;
            channels = endpoints->device_format(device->id, &configured) == ae_result_e::ok ? configured.channels
                                                                                           : engine.channels;
            // Example: a range of 44100 to 48000 adds both bounds and tests no candidate, since
            // none lies strictly between them. The set drops duplicates across ranges and keeps
            // the rates ascending.
            for (const auto& range : ranges) {
                rates.insert(range.min_rate);
                rates.insert(range.max_rate);
                for (uint32_t r : candidate_rates)
                    if (r > range.min_rate && r < range.max_rate && accepts_rate(*endpoints, device->id, engine, r))
                        rates.insert(r);
            }
        } else {
            // With no ranges reported, every candidate rate is tried against the device format.
            channels = engine.channels;
            for (uint32_t r : candidate_rates)
                if (accepts_rate(*endpoints, device->id, engine, r)) rates.insert(r);
        }
    }
    device->channels = channels;
    // The list is replaced under the exclusive lock, so readers of ad_sample_rates never see it
    // half filled.
    std::unique_lock l(device->sample_rates_lock);
    device->sample_rates.assign(rates.begin(), rates.end());
    return true;
}

bool ad_set_sample_rate(const std::shared_ptr<ad_cx_t>& device, double rate) {
    if (!device) return false;
    auto endpoints = get_mm_device(device);
    if (!endpoints) {
        lgr_error(lgr_area_audio, "audio_devices.win.wasapi, get_mm_device failed");
        return false;
    }
    ae_format_t format;
    const ae_result_e gr = endpoints->device_format(device->id, &format);
    if (gr != ae_result_e::ok) {
        lgr_error(lgr_area_audio,
                  "audio_devices.win.wasapi, ad_set_sample_rate, PipeWire device_format failed: %s",
                  ae_result_text(gr));
        return false;
    }
    // The comparison comes before validation, so a rate that already matches succeeds without
    // calling set_device_format.
    if (double(format.sample_rate) == rate) return true;
    if (!(rate >= 1.0 && rate < 4294967296.0)) {
        // A rate that is no rate (negative, NaN, beyond 32 bits) would be
        // truncated into some other rate: refuse it.
        lgr_error(lgr_area_audio, "audio_devices.win.wasapi, ad_set_sample_rate, invalid rate: %f", rate);
        return false;
    }
    // The conversion drops any fraction, so 44100.5 becomes 44100.
    format.sample_rate = uint32_t(rate);
    // The byte rate is recomputed as in accepts_rate, keeping the channels and bit depth of the
    // current format.
    format.avg_bytes_per_second = (format.bits_per_sample / 8) * format.channels * format.sample_rate;
    const ae_result_e sr = endpoints->set_device_format(device->id, format);
    if (sr != ae_result_e::ok) {
        lgr_error(lgr_area_audio,
                  "audio_devices.win.wasapi, ad_set_sample_rate, PipeWire set_device_format failed: %s",
                  ae_result_text(sr));
        return false;
    }
    return true;
}

}  // namespace wasapi
