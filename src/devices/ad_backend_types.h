// The shapes of the two interfaces each device back-end (`asio::`,
// `wasapi::`) calls on the front-end's adapters, over the back-end's own
// manager and device types: the twins of `audio_callback_it` and
// `audio_device_change_it` of ad_types.h. Each back-end names them in its
// own namespace and says which threads call them.
#pragma once

#include <memory>

#include "devices/ad_types.h"

// A back-end's block callback; it must not block.
template <class Device>
class ad_callback_tt {
public:
    virtual ~ad_callback_tt() = default;
    virtual void process_block(const ad_block_tt<Device>* block) = 0;
};

// A back-end's change follower. Both notices do nothing unless overridden.
template <class Manager, class Device>
class ad_device_change_tt {
public:
    virtual ~ad_device_change_tt() = default;
    // Devices appeared, disappeared or changed state.
    virtual void audio_device_list_changed(const std::shared_ptr<Manager>&) {}
    // One device changed; `what` is a set of `ad_change_flags_e` bits.
    virtual void audio_device_changed(const std::shared_ptr<Manager>&, const std::shared_ptr<Device>&, unsigned) {}
};
