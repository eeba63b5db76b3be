// Audio device records and interfaces, whatever the driver model.
//
// The rest of the program sees audio devices only through these types: the
// two handle types (`adm_cx_t`, the manager, and `ad_cx_t`, one device, both
// defined by the front-end and always held as `std::shared_ptr`), the
// per-block record `ad_block_t` with its two time records, the block
// callback `audio_callback_it`, the change notification interface
// `audio_device_change_it` with its change bits, and the API code.
//
// The back-ends (`asio::`, `wasapi::`) declare twins of the two interfaces in
// their own namespaces, with their own device types; `ad_block_tt` gives them
// the same block layout with their own device pointer.
//
// Threads: see each interface. Nothing here allocates or locks.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/block_time.h"

struct adm_cx_t;
struct ad_cx_t;

// The driver model of a device. No other value is produced.
enum ad_api_e : int32_t {
    ad_api_wasapi = 2,
    ad_api_asio = 3,
};

// What a device hands to a callback for one block. The pointers are valid
// only during the call. Outputs are zeroed by the device before the call; a
// callback with nothing to play leaves them alone. A reader reads only the
// time record of the side that the block carries.
template <class Device>
struct ad_block_tt {
    float* const* inputs = nullptr;   // planar float, one per input channel; null when none
    float* const* outputs = nullptr;  // planar float, one per output channel; null when none
    uint32_t num_inputs = 0;          // 0 when `inputs` is null
    uint32_t num_outputs = 0;         // 0 when `outputs` is null
    int32_t num_frames = 0;           // frames per channel
    std::shared_ptr<Device> device;   // the device that delivered the block
    block_time_t input_time;
    block_time_t output_time;
};

using ad_block_t = ad_block_tt<ad_cx_t>;

// The `what` bits of `audio_device_changed`. Several may come together.
enum ad_change_flags_e : uint32_t {
    adcf_name = 0x1,                 // the friendly name changed
    adcf_sample_rate = 0x2,          // the current sample rate changed
    adcf_sample_rates = 0x4,         // the list of accepted rates changed
    adcf_buffer_size = 0x8,          // the buffer size changed
    adcf_buffer_sizes = 0x10,        // the list of offered buffer sizes changed
    adcf_input_channels = 0x20,      // the number of input channels changed
    adcf_output_channels = 0x40,     // the number of output channels changed
    adcf_default_device = 0x80,      // the device became the system default of its direction
    adcf_input_volume = 0x4000,      // master volume of a capture endpoint changed
    adcf_output_volume = 0x8000,     // master volume of a render endpoint changed
    adcf_input_mute = 0x10000,       // mute of a capture endpoint changed
    adcf_output_mute = 0x20000,      // mute of a render endpoint changed
    adcf_availability = 0x40000,     // the device became usable or unusable
    adcf_overload = 0x80000,         // callbacks arrive late: the device cannot keep up
};

// Implemented by whoever consumes blocks (the processors).
class audio_callback_it {
public:
    virtual ~audio_callback_it() = default;
    // Once per block on the device's audio thread; must not block.
    virtual void process_block(const ad_block_t* block) = 0;
};

// Implemented by whoever follows device changes (the mixer). Called on any
// thread a back-end notifies on (the GUI thread, a dispatch worker, a system
// notification thread, or the thread that set a buffer size or sample rate):
// a sink returns at once and re-posts its work to its own thread.
class audio_device_change_it {
public:
    virtual ~audio_device_change_it() = default;
    // Devices appeared, disappeared or changed state; re-read the list.
    virtual void audio_device_list_changed(const std::shared_ptr<adm_cx_t>& adm) = 0;
    // One device changed; `what` is a set of `ad_change_flags_e` bits.
    virtual void audio_device_changed(const std::shared_ptr<adm_cx_t>& adm, const std::shared_ptr<ad_cx_t>& device,
                                      unsigned what) = 0;
};
