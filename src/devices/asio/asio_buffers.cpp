#include "devices/asio/asio_buffers.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "devices/asio_convert/asio_convert.h"
#include "foundation/log_once.h"
#include "foundation/logger.h"

namespace asio {

asio_buffers_t::asio_buffers_t(const std::shared_ptr<ad_cx_t>& ad, std::shared_ptr<asio_device_t> drv)
    : device_ref(ad), driver(std::move(drv)) {
    if (!driver || !driver->initialised) return;
    num_inputs = std::max(ad->num_inputs, 0);
    num_outputs = std::max(ad->num_outputs, 0);
    buffer_size = ad->requested_buffer_size != 0 ? ad->requested_buffer_size : ad->preferred_buffer_size;
    ad->requested_buffer_size = 0;  // a requested size serves one start
    if (buffer_size <= 0) {
        lgr_error(lgr_area_audio, "asio_buffers_t::asio_buffers_t - no buffer size for device: %s", ad->name.c_str());
        return;
    }

    const size_t size = static_cast<size_t>(buffer_size);
    input_samples.assign(static_cast<size_t>(num_inputs) * size, 0.0f);
    output_samples.assign(static_cast<size_t>(num_outputs) * size, 0.0f);
    scratch_samples.assign(static_cast<size_t>(num_outputs) * size, 0.0f);
    for (int i = 0; i < num_inputs; ++i) input_ptrs.push_back(input_samples.data() + i * size);
    for (int i = 0; i < num_outputs; ++i) {
        output_ptrs.push_back(output_samples.data() + i * size);
        scratch_ptrs.push_back(scratch_samples.data() + i * size);
    }

    for (int dir = 0; dir < 2; ++dir) {
        const bool input = dir == 0;
        for (int ch = 0; ch < (input ? num_inputs : num_outputs); ++ch) {
            drv_channel_info_t ci;
            ci.channel = ch;
            ci.is_input = input;
            channel_infos.push_back(ci);
            drv_buffer_info_t bi;
            bi.is_input = input;
            bi.channel = ch;
            buffer_infos.push_back(bi);
        }
    }
    for (auto& ci : channel_infos) {
        const int err = driver->driver->get_channel_info(ci);
        if (err != drv_ok) {
            lgr_error(lgr_area_audio,
                      "asio_buffers_t::asio_buffers_t - getChannelInfo failed for channel input: %d, index: %d with "
                      "error: %ld",
                      ci.is_input ? 1 : 0, ci.channel, static_cast<long>(err));
            return;
        }
    }
    // Each channel's converter is picked here, once: the block path only calls it.
    converters.reserve(channel_infos.size());
    for (const auto& ci : channel_infos) {
        converters.push_back(asio_converter_for(ci.type));
        if (converters.back() == nullptr)
            lgr_error(lgr_area_audio,
                      "asio_buffers_t::asio_buffers_t - unsupported/unknown ASIOSampleType format: %d, channel input: "
                      "%d, index: %d; it stays silent",
                      static_cast<int>(ci.type), ci.is_input ? 1 : 0, ci.channel);
    }
    const int err = driver->driver->create_buffers(buffer_infos.data(), static_cast<int>(buffer_infos.size()),
                                                   buffer_size, this);
    if (err != drv_ok) {
        lgr_error(lgr_area_audio, "asio_buffers_t::asio_buffers_t - createBuffers failed with error: %ld",
                  static_cast<long>(err));
        return;
    }
    created = true;
}

asio_buffers_t::~asio_buffers_t() {
    if (created) driver->driver->dispose_buffers();
}

void asio_buffers_t::buffer_switch(int index, bool) {
    if (device_ref.expired()) return;
    process(index, nullptr);
}

drv_time_info_t* asio_buffers_t::buffer_switch_time_info(drv_time_info_t* params, int index, bool) {
    auto ad = device_ref.lock();
    if (!ad) return nullptr;
    if (params != nullptr && (params->flags & drv_time_rate_changed) != 0) {
        double rate = 0;
        if ((params->flags & drv_time_rate_valid) != 0) {
            ad->sample_rate = params->sample_rate;
        } else if (driver->driver->get_sample_rate(rate) == drv_ok) {
            ad->sample_rate = rate;
        } else {
            lgr_error(lgr_area_audio, "audio_devices.win.asio, asio_buffers_t::bufferSwitchTimeInfo - cannot query sample rate");
        }
        ad_dispatch_notify_clients_int(ad, adcf_sample_rate);
    }
    ad.reset();
    process(index, params);
    return nullptr;
}

block_time_t fill_time(const drv_time_info_t& params, audio_driver_it* driver, const ad_cx_t& ad) {
    static lgr_once_t logged;
    double rate = 0;
    if ((params.flags & drv_time_rate_valid) != 0) {
        rate = params.sample_rate;
    } else if (driver == nullptr || driver->get_sample_rate(rate) != drv_ok) {
        if (logged.first())
            lgr_error(lgr_area_audio, "audio_devices.win.asio, fill_time, cannot query sample rate from device: %s",
                      ad.name.c_str());
        return {};
    }
    block_time_t t;
    t.position = params.sample_position;
    const ad_fraction_t f = ad_duration_fraction(rate > 0 && rate < 4.0e9 ? static_cast<uint32_t>(rate) : 0);
    t.position_num = f.num;
    t.position_den = f.den;
    t.host_time = params.system_time_ns;
    t.host_num = 1;
    t.host_den = 1;
    return t;
}

void asio_buffers_t::process(int index, const drv_time_info_t* params) {
    auto ad = device_ref.lock();
    if (!ad || index < 0 || index > 1) return;

    // The gate is held only by an exclusive user on its way in (it sets
    // stop_pending first), which may wait there on another thread's long
    // shared hold: skip the block rather than wait with it.
    // A skipped block plays silence: the half still holds the block of two
    // periods ago, which the driver would play again.
    std::unique_lock<std::mutex> gate(ad->gate, std::try_to_lock);
    if (!gate.owns_lock() || ad->stop_pending) {  // an exclusive user waits
        silence_outputs(index);
        return;
    }
    // Every exclusive user comes through the gate and sets stop_pending
    // first, so with the gate held and no stop pending nobody holds the lock
    // exclusively and the try succeeds. Trying rather than waiting keeps the
    // driver's own lock (held around this call) from ever waiting on the
    // device lock, which a stop holds while it disposes the driver's buffers.
    lock_scope_t lock(ad->lock, lock_scope_t::try_shared_t{});
    gate.unlock();
    if (!lock.owns() || !ad->started) {
        silence_outputs(index);
        return;
    }

    auto adm = ad->adm.lock();
    if (adm) ad->last_callback_ms = adm->now_ms();

    for (int i = 0; i < num_inputs; ++i)
        if (converters[size_t(i)] != nullptr)
            converters[size_t(i)]->decode(input_ptrs[i], buffer_infos[i].buffers[index], buffer_size);

    ad_block_t block;
    block.inputs = num_inputs > 0 ? input_ptrs.data() : nullptr;
    block.num_inputs = static_cast<uint32_t>(num_inputs);
    block.num_frames = buffer_size;
    block.device = ad;
    if (params != nullptr && (params->flags & (drv_time_system_valid | drv_time_position_valid)) != 0) {
        block.input_time = fill_time(*params, driver->driver.get(), *ad);
        block.output_time = block.input_time;
    }
    const size_t out_count = output_samples.size();
    if (num_outputs > 0) {
        std::fill(output_samples.begin(), output_samples.end(), 0.0f);
        block.outputs = output_ptrs.data();
        block.num_outputs = static_cast<uint32_t>(num_outputs);
    }

    const auto& clients = ad->callbacks;
    if (clients.size() >= 2 && num_outputs > 0) {
        clients[0]->process_block(&block);
        ad_block_t extra = block;
        extra.outputs = scratch_ptrs.data();
        for (size_t c = 1; c < clients.size(); ++c) {
            std::fill(scratch_samples.begin(), scratch_samples.end(), 0.0f);
            clients[c]->process_block(&extra);
            for (size_t s = 0; s < out_count; ++s) output_samples[s] += scratch_samples[s];
        }
    } else {
        for (auto* c : clients) c->process_block(&block);
    }

    for (int i = 0; i < num_outputs; ++i) {
        const size_t k = static_cast<size_t>(num_inputs + i);
        if (converters[k] != nullptr) converters[k]->encode(buffer_infos[k].buffers[index], output_ptrs[i], buffer_size);
    }

    // Late-block check: a block more than twice its period after the
    // previous one is late; the sixth of a run flags the overload once, and
    // the health tick tells the subscribers. Gaps that begin in the run's
    // first `start_settle_us` are the start's (a JACK server misses cycles
    // while the client joins its graph and its ports are connected), not
    // this thread falling behind: they are not counted.
    if (!adm) return;
    const double rate = params != nullptr && (params->flags & drv_time_rate_valid) != 0 ? params->sample_rate
                                                                                         : ad->sample_rate.load();
    const int64_t now = adm->now_us();
    if (!had_block) {
        had_block = true;
        first_block_us = now;
    }
    if (last_block_us != 0 && rate > 0 && last_block_us - first_block_us >= start_settle_us) {
        const double expected = static_cast<double>(buffer_size) * 1000000.0 / rate;
        if (static_cast<double>(now - last_block_us) > 2 * expected) {
            if (++late_count > 5) {
                late_count = 5;
                bool was = false;
                if (ad->overload_reported.compare_exchange_strong(was, true)) ad->overload_pending = true;
            }
        }
    }
    last_block_us = now;
}

void asio_buffers_t::silence_outputs(int index) noexcept {
    // Every sample format of the driver model is signed or float: all zero
    // bytes are silence.
    for (int i = 0; i < num_outputs; ++i) {
        const size_t k = static_cast<size_t>(num_inputs + i);
        const int bytes = asio_sample_bytes(channel_infos[k].type);
        if (bytes > 0 && buffer_infos[k].buffers[index] != nullptr)
            std::memset(buffer_infos[k].buffers[index], 0, static_cast<size_t>(bytes) * static_cast<size_t>(buffer_size));
    }
}

void asio_buffers_t::sample_rate_did_change(double) {
    auto ad = device_ref.lock();
    if (!ad) return;
    auto adm = ad->adm.lock();
    if (!adm) return;
    adm->dispatch.post([weak = std::weak_ptr<ad_cx_t>(ad)] {
        auto d = weak.lock();
        if (!d) return;
        lock_scope_t lock(d->lock, true);
        if (d->device && d->device->initialised) {
            double rate = 0;
            if (d->device->driver->get_sample_rate(rate) == drv_ok)
                d->sample_rate = rate;
            else
                lgr_error(lgr_area_audio,
                          "audio_devices.win.asio, asio_buffers_t::sampleRateDidChange - cannot query sample rate");
        }
        ad_dispatch_notify_clients_int(d, adcf_sample_rate);
    });
}

long asio_buffers_t::driver_message(int selector, int value, void*, double*) {
    switch (selector) {
        case drv_msg_selector_supported:
            switch (value) {
                case drv_msg_engine_version:
                case drv_msg_reset_request:
                case drv_msg_buffer_size_change:
                case drv_msg_resync_request:
                case drv_msg_supports_time_info:
                case drv_msg_supports_time_code:
                case drv_msg_overload: return 1;
                default: return 0;
            }
        case drv_msg_engine_version: return 2;
        case drv_msg_reset_request:
        case drv_msg_resync_request:
            if (auto ad = device_ref.lock()) schedule_resync_device(ad);
            return 1;
        case drv_msg_buffer_size_change: {
            auto ad = device_ref.lock();
            return ad && handle_bs_change(ad) ? 1 : 0;
        }
        case drv_msg_supports_time_info:
        case drv_msg_overload: return 1;
        default: return 0;
    }
}

bool asio_buffers_t::handle_bs_change(const std::shared_ptr<ad_cx_t>& ad) {
    int min = 0, max = 0, preferred = 0, granularity = 0;
    const int err = driver->driver->get_buffer_size(min, max, preferred, granularity);
    if (err != drv_ok) {
        lgr_error(lgr_area_audio,
                  "audio_devices.win.asio, handle_bs_change cannot get new buffer size for device: %s, err: %d",
                  ad->name.c_str(), err);
        return false;
    }
    // Compared with the buffers that received the request: a stop may have
    // let go of the device's running buffers already.
    lgr_debug(lgr_area_audio,
              "audio_devices.win.asio, handle_bs_change getting bs_change request for: %s old bs: %d new bs: %d",
              ad->name.c_str(), buffer_size, preferred);
    if (buffer_size == preferred) return true;
    // The driver runs at its new size from now on and these buffers no longer
    // match it: on the GUI thread the device reports the driver's size, its
    // size list is read again once it is idle, and then the subscribers hear
    // of it, so that they can restart it at that size.
    auto adm = ad->adm.lock();
    if (!adm) return true;
    adm->dispatch.post([weak = std::weak_ptr<ad_cx_t>(ad), preferred] {
        auto d = weak.lock();
        if (!d) return;
        {
            lock_scope_t lock(d->lock, true);
            if (d->started && d->buffers && d->buffers->buffer_size != preferred) d->announced_buffer_size = preferred;
        }
        ad_asio_request_reprobe(d);
        notify_clients(d, adcf_buffer_size | adcf_buffer_sizes);
    });
    return true;
}

}  // namespace asio
