// The mixer on a JACK server of the test's own (dummy driver): input and
// output start on it, blocks flow through both paths, and the server going
// away is reported.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devices/frontend/frontend_fixture.h"
#include "mixer_fakes.h"
#include "platform/jack/jack_driver.h"
#include "support/jack_server.h"
#include "support/temp_dir.h"

namespace {

using namespace mixer_test;

constexpr std::chrono::seconds server_start_limit{30};

// The processors' block work as the sessions do it.
void wire(channels_mixer_t& mixer, fake_tr_t& tr, fake_rc_t& rc) {
    tr.with_callback = true;
    rc.with_callback = true;
    tr.callback.on_block = [&mixer](const ad_block_t* b) { mixer.process_tr_input(b); };
    rc.callback.on_block = [&mixer](const ad_block_t* b) {
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        if (mixer.prepare_rc_block_unlocked(b->num_frames)) mixer.process_rc_output_unlocked(b);
    };
}

TEST(mixer_jack, devices_start_blocks_flow_and_loss_is_reported) {
    test::jack_server_t server("veltrano-mixer");
    ASSERT_TRUE(server.running());
    test::scoped_env_t env("JACK_DEFAULT_SERVER", server.name());
    test::captured_log_t log;
    frontend_test::gui_loop_t gui;

    asio::adm_env_t e;
    e.registry = jack_driver_registry();
    e.loop = gui.access();
    auto asio_adm = asio::adm_create(std::move(e));
    auto wasapi_adm = wasapi::adm_create(std::make_shared<fake_audio_endpoints_t>(), gui.access());
    auto adm = adm_create(asio_adm, wasapi_adm);
    ASSERT_TRUE(adm);
    std::vector<std::shared_ptr<ad_cx_t>> list;
    ASSERT_TRUE(gui.run_until([&] {
        list = adm_devices(adm, false);
        return !list.empty() && ad_device_id(list[0]) != 0;
    }, server_start_limit)) << server.log();
    const auto jack = list[0];

    fake_tr_t tr;
    fake_rc_t rc;
    fake_gui_t gui_fake;
    gui_fake.queue = true;  // device notices run on this thread, in `pump`
    {
        channels_mixer_t mixer(tr, rc, adm);
        mixer.set_gui(&gui_fake);
        wire(mixer, tr, rc);
        mixer.add_tr_channels(2);
        mixer.add_rc_channels(2, 1);
        mixer.set_input_device(ad_device_id(jack));
        mixer.set_output_device(ad_device_id(jack));
        ASSERT_TRUE(mixer.running);
        EXPECT_EQ(mixer.buffer_size, 256);
        auto pump = [&](const std::function<bool()>& done) {
            return gui.run_until([&] {
                gui_fake.drain();
                return done();
            }, server_start_limit);
        };
        ASSERT_TRUE(pump([&] { return tr.callback.blocks >= 20 && rc.callback.blocks >= 20; })) << log.text();
        std::vector<float> db;
        mixer.get_meter_data(db, mmk_master, false);
        EXPECT_EQ(db.size(), 2u);

        // The server goes away: the device is reported unusable.
        server.stop();
        EXPECT_TRUE(pump([&] { return log.count("Device is valid: 0") > 0; })) << log.text();
        mixer.stop_audio();
    }
    adm.reset();
    wasapi_adm.reset();
    asio_adm.reset();
    gui.run_ready();
}

}  // namespace
