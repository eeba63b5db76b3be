// The mixer on a JACK server of the test's own (dummy driver): input and
// output start on it, blocks flow through both paths, a buffer-size change
// made on the server is followed, the server going away is reported, and the
// server coming back under its name is taken up again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devices/frontend/frontend_fixture.h"
#include "mixer_fakes.h"
#include "platform/jack/audio_driver.h"
#include "support/jack_server.h"
#include "support/temp_dir.h"

namespace {

using namespace mixer_test;

constexpr std::chrono::seconds server_start_limit{10};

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

TEST(mixer_jack, devices_start_follow_the_server_and_recover_from_its_restart) {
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
        // Both paths get `more` further blocks of `frames` frames.
        auto blocks_flow = [&](int more, int32_t frames) {
            const int tr_from = tr.callback.blocks, rc_from = rc.callback.blocks;
            return pump([&] {
                return tr.callback.blocks >= tr_from + more && rc.callback.blocks >= rc_from + more &&
                       tr.callback.frames == frames && rc.callback.frames == frames;
            });
        };
        ASSERT_TRUE(blocks_flow(20, 256)) << log.text();
        std::vector<float> db;
        mixer.get_meter_data(db, mmk_master, false);
        EXPECT_EQ(db.size(), 2u);

        // The server's size is changed from outside: the mixer hears of it,
        // negotiates the new size and restarts the devices at it.
        ASSERT_EQ(server.set_buffer_size(512), 0) << server.log();
        ASSERT_TRUE(blocks_flow(20, 512)) << log.text();
        EXPECT_EQ(mixer.buffer_size, 512);
        EXPECT_EQ(mixer.common_buffer_sizes, (std::vector<int32_t>{512}));
        EXPECT_EQ(log.count("Received Input Buffer Size: 512"), 1u) << log.text();
        EXPECT_TRUE(mixer.running);

        // The server goes away: the device is reported unusable.
        server.stop();
        EXPECT_TRUE(pump([&] { return log.count("Device is valid: 0") > 0; })) << log.text();

        // It comes back under its name (at its own 256 frames). Once it takes
        // clients, what the page does when it lists the devices again (a
        // fresh look at every driver) finds the device usable, and the mixer
        // takes it up again.
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(test::poll_until([&] { return server.accepts_clients(); }, server_start_limit)) << server.log();
        ASSERT_TRUE(pump([&] {
            mixer.rescan_devices();
            (void)mixer.make_device_list_json(true);
            return log.count("Device is valid: 1") > 0;
        })) << log.text() << server.log();
        ASSERT_TRUE(blocks_flow(20, 256)) << log.text();
        EXPECT_EQ(mixer.buffer_size, 256);
        EXPECT_EQ(mixer.input_device, jack);
        mixer.stop_audio();
    }
    adm.reset();
    wasapi_adm.reset();
    asio_adm.reset();
    gui.run_ready();
}

}  // namespace
