// A device that runs, for tests above the device layer.
#pragma once

#include <memory>

#include "devices/asio/asio_devices.h"
#include "devices/frontend/audio_devices.h"
#include "devices/wasapi/wasapi.h"
#include "foundation/ui_event_loop.h"
#include "platform/jack/fake_audio_driver.h"
#include "platform/pipewire/fake_audio_endpoints.h"

namespace mixer_test {

// A device that runs, for tests above the device layer whose output device
// must read as available (a detached handle reads as not available): one
// scripted driver ("JACK: Standing", two inputs and two outputs) behind a
// device manager of its own, on the process's GUI loop. The driver starts
// when asked and delivers only the blocks a test drives through `script`.
struct standing_device_t {
    standing_device_t() {
        registry->add("standing", "Standing", script);
        asio::adm_env_t env;
        env.registry = registry;
        env.pause = [](int) {};
        asio_adm = asio::adm_create(std::move(env));
        wasapi_adm = wasapi::adm_create(std::make_shared<fake_audio_endpoints_t>(),
                                        evl::get_ui_event_loop().get_access());
        adm = adm_create(asio_adm, wasapi_adm);
        const auto list = adm_devices(adm, false);
        if (!list.empty()) handle = list.front();
        if (handle) (void)ad_num_output_channels(handle);  // probed: available
    }

    std::shared_ptr<fake_driver_script_t> script = std::make_shared<fake_driver_script_t>();
    std::shared_ptr<fake_driver_registry_t> registry = std::make_shared<fake_driver_registry_t>();
    std::shared_ptr<asio::adm_cx_t> asio_adm;
    std::shared_ptr<wasapi::adm_cx_t> wasapi_adm;
    std::shared_ptr<adm_cx_t> adm;
    std::shared_ptr<ad_cx_t> handle;
};

}  // namespace mixer_test
