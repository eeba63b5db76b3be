// The driver buffers of one started device and its real-time block path.
//
// Made by the start of a device (held in `ad_cx_t::buffers` while started),
// it opens every channel of the driver, creates the driver's double buffers
// with itself as the host the driver calls back, and turns each buffer half
// into one block for the device's clients: inputs decoded to float, outputs
// zeroed, the first client writing the outputs and further clients' outputs
// summed into them, then encoded back into the driver's half. It stamps the
// block with the driver's time, counts late blocks (from two seconds after
// the run's first block) and flags once per run that the device cannot keep
// up, for the next health tick to tell the subscribers (`adcf_overload`).
//
// Threads: constructed and destroyed on the GUI thread with the device taken
// exclusively; the host operations run on the driver's thread. The block
// path allocates nothing.
#pragma once

#include <memory>
#include <vector>

#include "devices/asio/asio_devices.h"
#include "devices/asio_convert/asio_convert.h"
#include "platform/jack/audio_driver.h"

namespace asio {

class asio_buffers_t final : public audio_driver_host_it {
public:
    // Creates the driver buffers; `created` tells whether it worked.
    asio_buffers_t(const std::shared_ptr<ad_cx_t>& ad, std::shared_ptr<asio_device_t> driver);
    // Disposes the driver buffers (after which the driver calls no more).
    ~asio_buffers_t() override;
    asio_buffers_t(const asio_buffers_t&) = delete;
    asio_buffers_t& operator=(const asio_buffers_t&) = delete;

    void buffer_switch(int index, bool process_now) override;
    void sample_rate_did_change(double rate) override;
    long driver_message(int selector, int value, void* message, double* opt) override;
    drv_time_info_t* buffer_switch_time_info(drv_time_info_t* params, int index, bool process_now) override;

    const std::weak_ptr<ad_cx_t> device_ref;
    const std::shared_ptr<asio_device_t> driver;
    std::vector<drv_channel_info_t> channel_infos;  // inputs, then outputs
    std::vector<drv_buffer_info_t> buffer_infos;    // the same order
    std::vector<const sample_converter_it*> converters;  // the same order; nullptr: unsupported, silent
    std::vector<float> input_samples;               // channel i at i * buffer_size
    std::vector<float> output_samples;
    std::vector<float> scratch_samples;
    std::vector<float*> input_ptrs, output_ptrs, scratch_ptrs;
    // How long after its first block a run is still starting: late blocks
    // then are not counted. One health period, so the first health check of
    // a run never reports the start.
    static constexpr int64_t start_settle_us = 2000000;
    int64_t last_block_us = 0;  // driver thread only
    int64_t first_block_us = 0;  // driver thread only: the run's first block
    bool had_block = false;      // driver thread only
    int late_count = 0;         // driver thread only; at most 5
    int buffer_size = 0;
    int num_inputs = 0, num_outputs = 0;
    bool created = false;

private:
    void process(int index, const drv_time_info_t* params);
    // Zeroes half `index` of every output buffer. Driver thread.
    void silence_outputs(int index) noexcept;
    bool handle_bs_change(const std::shared_ptr<ad_cx_t>& ad);
};

// The time record of a block from the driver's time info; empty when the
// rate cannot be had.
block_time_t fill_time(const drv_time_info_t& params, audio_driver_it* driver, const ad_cx_t& ad);

}  // namespace asio
