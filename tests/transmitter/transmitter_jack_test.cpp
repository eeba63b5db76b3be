// End to end with a real JACK server (dummy back-end, 48 kHz, 256 frames) as
// the input device: its audio thread drives the mixer and the processor, the
// local test service receives the clock messages and the PCM 24 frames.
// The dummy back-end captures silence.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "devices/frontend/audio_devices.h"
#include "devices/frontend/frontend_fixture.h"
#include "mixer/channels_mixer.h"
#include "platform/jack/audio_driver.h"
#include "support/jack_server.h"
#include "support/test_service.h"
#include "tr_e2e_support.h"
#include "tr_test_support.h"
#include "transmitter/transmitter_processor.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds the device manager on a JACK driver registry, takes the JACK input device, and wires it
// through a channels mixer into a transmitter processor that logs in to the test service. It
// streams until twenty sync messages arrive. It then checks three things: one clock reset reports
// 48 kHz, each clock message advances the sample count by one 256-frame buffer, and every frame
// after the clocks is two channels of 256 silent 24-bit samples.
TEST(transmitter_jack, a_jack_input_device_streams_clock_messages_and_frames) {
    tr_test::drain_gui();  // the session's GUI work runs on the default context
    test::jack_server_t server("veltrano-transmitter");
    ASSERT_TRUE(server.running());
    test::scoped_env_t jack_env("JACK_DEFAULT_SERVER", server.name());
    test::test_service_t service;
    ASSERT_TRUE(service.running()) << service.error_text();
    ASSERT_TRUE(service.reset({{"accounts", {{"ann", "pw"}}}}));
    ASSERT_TRUE(service.set("p2s_keep_data", true));
    frontend_test::gui_loop_t gui;
    // Both loops: the device manager's (private) and the session's (default).
    auto run_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            gui.run_ready();
            tr_test::drain_gui();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };

    asio::adm_env_t e;
    e.registry = jack_driver_registry();
    e.loop = gui.access();
    auto asio_adm = asio::adm_create(std::move(e));
    auto endpoints = std::make_shared<fake_audio_endpoints_t>();
    auto adm = adm_create(asio_adm, wasapi::adm_create(endpoints, gui.access()));
    ASSERT_TRUE(adm);
    std::shared_ptr<ad_cx_t> jack;
    // The server takes a moment to accept clients.
    ASSERT_TRUE(run_until([&] { return !adm_devices(adm, false).empty(); }, 30s)) << server.log();
    jack = adm_devices(adm, true).at(0);
    ASSERT_EQ(ad_num_input_channels(jack), 2) << ad_name(jack);  // probes the device
    ASSERT_EQ(ad_buffer_size(jack), 256);

    tr_test::session_env_t env;
    env.config.host = service.host();
    env.config.port = service.port();
    env.config.use_https = true;
    tr_session_setup_t setup = env.setup();
    setup.login = {};
    setup.start_http = true;
    setup.client_options.reconnect_wait = 100ms;
    auto tp = std::make_unique<transmitter_processor_t>(std::move(setup));
    mixer_rc_processor_it rc;
    auto mixer = std::make_unique<channels_mixer_t>(*tp, rc, adm);
    mixer->input_device = jack;
    mixer->refresh_device_state();
    mixer->add_tr_channels(2);
    // Channel i reads JACK input i, with assigned and actual inputs set to the same value.
    for (int32_t i = 0; i < 2; ++i) {
        auto ch = mixer->get_channel(0, i);
        ASSERT_TRUE(ch);
        ch->assigned_input = i;
        ch->actual_input = i;
    }

    tp->set_quality_index(tr_test::quality_of(audio_codec_raw, 24));
    tp->set_session_name("Show");
    tp->login("ann", "pw", true, true, false, {});
    ASSERT_TRUE(run_until([&] { return tp->is_connected(); }, 60s));
    // Prepares with the device's own 256-frame buffer and 48 kHz rate. Streaming starts only after
    // the service has seen a raw, two-channel format announcement.
    tp->prepare(256, 48000.0);
    ASSERT_TRUE(run_until(
        [&] {
            for (const json& f : tr_test::received(service, "p2s_audio_format"))
                if (f.value("num_channels", 0) == 2 && f.value("codec", "") == "raw") return true;
            return false;
        },
        30s));
    tp->set_streaming(true);
    mixer->start_audio();
    bool started_here = false;
    // If start_audio already registered a callback, the test does not start the device itself.
    // started_here ensures it stops only a start it made.
    if (jack->callbacks.empty()) {
        ASSERT_TRUE(ad_start(jack, tp->audio_callback()));
        started_here = true;
    }
    // The callback is stopped before the mixer, so no audio block runs against a stopped mixer.
    ASSERT_TRUE(run_until([&] { return tr_test::received(service, "p2s_sync").size() >= 20; }, 60s));
    if (started_here) ad_stop_sync(jack, tp->audio_callback());
    mixer->stop_audio();

    const auto rst = tr_test::received(service, "p2s_clock_rst_time");
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_EQ(rst[0]["sr"].get<double>(), 48000.0);
    const auto clocks = tr_test::received(service, "p2s_clock");
    ASSERT_GE(clocks.size(), 20u);
    for (size_t i = 1; i < clocks.size(); ++i) {
        // Consecutive clocks must differ by exactly one buffer, for example 512 then 768, so no
        // block was dropped or repeated.
        EXPECT_EQ(clocks[i]["smp"].get<uint64_t>(), clocks[i - 1]["smp"].get<uint64_t>() + 256);
        EXPECT_EQ(clocks[i]["bs"], 256);
    }
    EXPECT_EQ(tr_test::received(service, "p2s_sync")[0]["sec"].get<double>(), 0.0);
    const auto frames = tr_test::frames_after_clocks(service);
    ASSERT_GE(frames.size(), 10u);
    for (const auto& f : frames) {
        // The expected size is 2 channels × 256 frames × 3 bytes per sample = 1536 bytes.
        ASSERT_EQ(f.bytes.size(), 2u * 256u * 3u);
        for (uint8_t b : f.bytes) ASSERT_EQ(b, 0);  // the dummy back-end's silence
    }

    // Teardown runs from the mixer down to the device managers, the reverse of creation. The last
    // run_ready() handles work posted while they were destroyed.
    mixer.reset();
    tp.reset();
    adm.reset();
    asio_adm.reset();
    gui.run_ready();
}

}  // namespace
