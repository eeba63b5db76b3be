// The mixer on a JACK server of the test's own (dummy driver): input and
// output start on it, blocks flow through both paths, a buffer-size change
// made on the server is followed, the server going away is reported, and the
// server coming back under its name is taken up again, also when it is
// restarted again and again. And the audio paths,
// talkback, listenback and a recording included, allocate nothing on the
// JACK process thread once warmed up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "devices/frontend/frontend_fixture.h"
#include "mixer_fakes.h"
#include "platform/jack/audio_driver.h"
#include "mixer/rc_audio_media.h"
#include "support/alloc_probe.h"
#include "support/hang_watch.h"
#include "support/jack_server.h"
#include "support/jack_slowdown.h"
#include "support/temp_dir.h"
#include "support/test_seed.h"

namespace {

using namespace mixer_test;

// The device managers over the JACK driver, and the server's device once it
// is listed with its id (null when it is not within the start-up limit).
struct jack_devices_t {
    explicit jack_devices_t(frontend_test::gui_loop_t& loop) : gui(loop) {
        asio::adm_env_t e;
        e.registry = jack_driver_registry();
        e.loop = gui.access();
        asio_adm = asio::adm_create(std::move(e));
        wasapi_adm = wasapi::adm_create(std::make_shared<fake_audio_endpoints_t>(), gui.access());
        adm = adm_create(asio_adm, wasapi_adm);
        if (!adm) return;
        std::vector<std::shared_ptr<ad_cx_t>> list;
        if (gui.run_until([&] {
                list = adm_devices(adm, false);
                return !list.empty() && ad_device_id(list[0]) != 0;
            }, test::server_start_limit))
            jack = list[0];
    }
    ~jack_devices_t() {
        jack.reset();
        adm.reset();
        wasapi_adm.reset();
        asio_adm.reset();
        gui.run_ready();
    }

    frontend_test::gui_loop_t& gui;
    std::shared_ptr<asio::adm_cx_t> asio_adm;
    std::shared_ptr<wasapi::adm_cx_t> wasapi_adm;
    std::shared_ptr<adm_cx_t> adm;
    std::shared_ptr<ad_cx_t> jack;
};

// A JACK server of the test's own, the JACK device found through it, and
// the GUI loop the device managers post to.
class mixer_jack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        devices.emplace(gui);
        ASSERT_TRUE(devices->jack) << server.log();
    }
    void TearDown() override { devices.reset(); }

    // A mixer on the fixture's fake processors, wired as the sessions wire
    // them, with two transmit and two receive channels; its GUI work (device
    // notices included) waits in `gui_fake` until `pump` runs it.
    std::unique_ptr<channels_mixer_t> wired_mixer() {
        gui_fake.queue = true;
        auto mixer = std::make_unique<channels_mixer_t>(tr, rc, devices->adm);
        mixer->set_gui(&gui_fake);
        wire(*mixer, tr, rc);
        mixer->add_tr_channels(2);
        mixer->add_rc_channels(2, 1);
        return mixer;
    }
    // Runs the GUI loop and the mixer's GUI work until `done` holds (bounded).
    bool pump(const std::function<bool()>& done) {
        return gui.run_until([&] {
            gui_fake.drain();
            return done();
        }, test::server_start_limit);
    }
    // The device of id `id` as the manager holds it now; null when it is not
    // found within the limit. A list that missed the server while it was
    // busy (the mixer's first one, on a loaded machine) lets the idle device
    // go and the next makes it anew under its id.
    std::shared_ptr<ad_cx_t> device_held(int32_t id) {
        std::shared_ptr<ad_cx_t> held;
        (void)pump([&] {
            if (!held) {
                (void)adm_devices(devices->adm, false);
                held = adm_device_by_id(devices->adm, id);
            }
            return held != nullptr;
        });
        return held;
    }
    // Both paths get `more` further blocks, of `frames` frames unless 0.
    bool blocks_flow(int more, int32_t frames = 0) {
        const int tr_from = tr.callback.blocks, rc_from = rc.callback.blocks;
        return pump([&] {
            return tr.callback.blocks >= tr_from + more && rc.callback.blocks >= rc_from + more &&
                   (frames == 0 || (tr.callback.frames == frames && rc.callback.frames == frames));
        });
    }

    test::jack_server_t server{"veltrano-mixer"};
    test::scoped_env_t env{"JACK_DEFAULT_SERVER", server.name()};
    test::captured_log_t log;
    frontend_test::gui_loop_t gui;
    std::optional<jack_devices_t> devices;
    fake_tr_t tr;
    fake_rc_t rc;
    fake_gui_t gui_fake;
};

TEST_F(mixer_jack, devices_start_follow_the_server_and_recover_from_its_restart) {
    const auto jack = devices->jack;
    {
        const auto wired = wired_mixer();
        channels_mixer_t& mixer = *wired;
        mixer.set_input_device(ad_device_id(jack));
        mixer.set_output_device(ad_device_id(jack));
        ASSERT_TRUE(mixer.running);
        EXPECT_EQ(mixer.buffer_size, 256);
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
        ASSERT_TRUE(test::poll_until([&] { return server.accepts_clients(); }, test::server_start_limit)) << server.log();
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
}

// A user restarts the JACK server the program plays on (to change its
// settings): while it is gone the status names the device as not available
// and the device stays chosen, also through a device list made meanwhile (a
// PipeWire device coming or going, the settings page opening); when the
// server is back the program finds it by itself, with no list or probe of
// the test's, and plays on with the same device, channels and routing.
TEST_F(mixer_jack, a_restarted_server_is_found_again_by_itself) {
    const int32_t id = ad_device_id(devices->jack);
    const std::string name = ad_name(devices->jack);

    const auto wired = wired_mixer();
    channels_mixer_t& mixer = *wired;
    const std::shared_ptr<ad_cx_t> jack = device_held(id);
    ASSERT_TRUE(jack) << log.text();
    mixer.set_input_device(id);
    mixer.set_output_device(id);
    mixer.set_master_output(0);
    tr.streaming = true;
    ASSERT_TRUE(mixer.running);
    ASSERT_TRUE(blocks_flow(20)) << log.text();

    server.stop();
    ASSERT_TRUE(pump([&] { return !ad_is_available(jack); })) << log.text();
    ASSERT_TRUE(pump([&] {
        return gui_fake.has_text("status_input_text_audio=" + name + " (not available)") &&
               gui_fake.has_text("status_output_text_audio=" + name + " (not available)");
    })) << ::testing::PrintToString(gui_fake.texts);
    EXPECT_GT(gui_fake.gradient_lines, 0);
    // A list while the server is gone keeps the chosen device.
    mixer.rescan_devices();
    (void)mixer.make_device_list_json(false);
    EXPECT_EQ(ad_device_id(jack), id);
    EXPECT_EQ(mixer.input_device, jack);
    EXPECT_EQ(mixer.output_device, jack);
    EXPECT_EQ(log.count("called on an invalid device"), 0u) << log.text();

    gui_fake.texts.clear();
    ASSERT_TRUE(server.start()) << server.log();
    // No list, no probe: the program looks for the server itself.
    ASSERT_TRUE(pump([&] { return ad_is_available(jack) && mixer.running; })) << log.text() << server.log();
    ASSERT_TRUE(blocks_flow(20)) << log.text() << server.log();
    EXPECT_EQ(mixer.input_device, jack);
    EXPECT_EQ(mixer.output_device, jack);
    EXPECT_EQ(mixer.input_channel_count, 2);
    EXPECT_EQ(mixer.master_output_left, 0);
    EXPECT_EQ(mixer.master_output_right, 1);
    EXPECT_TRUE(tr.streaming);  // still live
    EXPECT_TRUE(pump([&] {
        return gui_fake.has_text("status_input_text_audio=" + name) &&
               gui_fake.has_text("status_output_text_audio=" + name);
    })) << ::testing::PrintToString(gui_fake.texts);
    mixer.stop_audio();
}

// A user restarts the JACK server again and again under the program (a
// script that changes its settings, a session manager): each time the
// program finds the server by itself and plays on through its input and its
// output, and no restart, however quick, leaves the GUI thread waiting on
// libjack (that hung the program within a few dozen restarts).
TEST_F(mixer_jack, a_server_restarted_again_and_again_is_taken_up_each_time) {
    constexpr int cycles = 30;
    const test::jack_threads_noted_t noted;
    std::mt19937 random(test::random_seed("a_server_restarted_again_and_again_is_taken_up_each_time"));
    const int32_t id = ad_device_id(devices->jack);
    const auto wired = wired_mixer();
    channels_mixer_t& mixer = *wired;
    const std::shared_ptr<ad_cx_t> jack = device_held(id);
    ASSERT_TRUE(jack) << log.text();
    mixer.set_input_device(id);
    mixer.set_output_device(id);
    tr.streaming = true;
    ASSERT_TRUE(mixer.running);
    ASSERT_TRUE(blocks_flow(10)) << log.text();

    test::hang_watch_t watch(std::chrono::seconds(60), [&] {
        const std::string text = log.text();
        return text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
    });
    // The user's script waits until the program's ports are back, asking the
    // server with jack_lsp over and over: clients of other processes come and
    // go all the while.
    std::atomic<int> lists{0};  // jack_lsp runs ended
    std::atomic<bool> ports_listed{false};  // by the last of them
    std::jthread lister([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::string out;
            const bool listed = server.tool({"jack_lsp"}, &out) == 0;
            ports_listed = listed && out.find("veltrano:in_1") != std::string::npos &&
                           out.find("veltrano:out_1") != std::string::npos;
            ++lists;
        }
    });
    // The program's ports listed by a jack_lsp that began after this call.
    const auto ports_back = [&] {
        const int from = lists.load();
        return pump([&] { return lists.load() > from + 1 && ports_listed.load(); });
    };
    std::vector<std::unique_ptr<test::child_process_t>> others;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        watch.beat("the stop of cycle " + std::to_string(cycle));
        // The GUI thread goes on while the server shuts down, as the
        // program's does: it hears of the shutdown at once.
        std::atomic<bool> stopped{false};
        std::optional<test::jack_slowdown_t> busy(std::in_place);
        std::jthread stopper([&] {
            server.stop();
            stopped = true;
        });
        ASSERT_TRUE(pump([&] { return stopped.load(); }));
        stopper.join();
        busy.reset();
        others.clear();
        // The server is away for a moment: the shutdown is what hung the
        // program, not how long the server stays away.
        (void)gui.run_until([&] {
            gui_fake.drain();
            return false;
        }, std::chrono::milliseconds(200));
        watch.beat("the start of cycle " + std::to_string(cycle));
        ASSERT_TRUE(server.start()) << server.log();
        ASSERT_TRUE(pump([&] { return ad_is_available(jack) && mixer.running; }))
            << "cycle " << cycle << "\n" << log.text() << server.log();
        ASSERT_TRUE(ports_back()) << "cycle " << cycle << "\n" << log.text() << server.log();
        watch.beat("the blocks of cycle " + std::to_string(cycle));
        ASSERT_TRUE(blocks_flow(5)) << "cycle " << cycle << "\n" << log.text() << server.log();
        // Other programs' clients on the server: as it shuts down, it tells
        // the program's client that each of them leaves.
        others.clear();
        for (int i = 0; i < 6; ++i) others.push_back(server.client({"jack_evmon"}));
        (void)gui.run_until([&] {
            gui_fake.drain();
            return false;
        }, std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 900)(random)));
    }
    EXPECT_EQ(mixer.input_device, jack);
    EXPECT_EQ(mixer.output_device, jack);
    EXPECT_TRUE(tr.streaming);
    // Each client of a server that went away was closed once its notices had
    // ended by themselves.
    EXPECT_EQ(log.count("did not end within"), 0u) << log.text();
    mixer.stop_audio();
}

TEST_F(mixer_jack, audio_paths_allocate_nothing_on_the_process_thread_after_warm_up) {
    test::temp_dir_t dir;
    const int32_t id = ad_device_id(devices->jack);

    fake_tr_t tr;
    fake_rc_t rc;
    rc.sessions = {1};
    fake_gui_t gui_fake;
    gui_fake.queue = true;
    auto talkback = std::make_shared<quiet_talkback_t>(0.05f);
    test::alloc_probe_t probe;
    {
        channels_mixer_t mixer(tr, rc, devices->adm);
        mixer.set_gui(&gui_fake);
        mixer.set_talkback_timer(std::make_unique<fake_timer_t>());
        mixer.rc_audio_media().set_timer(std::make_unique<fake_timer_t>());
        mixer.add_tr_channels(2);
        mixer.add_rc_channels(2, 1);
        for (auto& c : mixer.tr_channels) c->mixer_muted = false;
        mixer.master_output_left = 0;
        mixer.master_output_right = 1;
        mixer.talkback_enabled = true;

        // Once set up, each callback marks its thread real-time while the
        // mixer works in it, from its block `warm_up` on, for `counted`
        // blocks. What the device layer does around the callbacks is its
        // own floor's to probe.
        constexpr int warm_up = 50, counted = 300;
        std::atomic<bool> counting{false};
        std::atomic<int> tr_blocks{0}, rc_blocks{0};
        auto counted_block = [&counting](std::atomic<int>& blocks) {
            if (!counting) return false;
            const int k = ++blocks;
            return k >= warm_up && k < warm_up + counted;
        };
        tr.with_callback = true;
        rc.with_callback = true;
        tr.callback.on_block = [&](const ad_block_t* b) {
            std::optional<test::realtime_scope_t> rt;
            if (counted_block(tr_blocks)) rt.emplace();
            mixer.process_tr_input(b);
            mixer.process_talkback_send(b);
        };
        rc.callback.on_block = [&](const ad_block_t* b) {
            std::optional<test::realtime_scope_t> rt;
            if (counted_block(rc_blocks)) rt.emplace();
            std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
            if (!mixer.prepare_rc_block_unlocked(b->num_frames)) return;
            for (size_t i = 0; i < mixer.rc_buffers.size(); ++i)
                std::fill(mixer.rc_buffers[i], mixer.rc_buffers[i] + b->num_frames, 0.25f);
            mixer.process_listenback(b);
            mixer.process_rc_output_unlocked(b);
        };
        mixer.set_input_device(id);
        mixer.set_output_device(id);
        mixer.set_talkback_device(id, 0);
        mixer.set_listenback_device(id, -2, -2);
        mixer.set_talkback_connection(0, talkback);
        ASSERT_TRUE(mixer.running);
        ASSERT_TRUE(mixer.get_monitor_resampler());
        mixer.start_recording_audio_file(dir.file("recordings"));
        ASSERT_TRUE(mixer.rc_audio_recording);
        counting = true;
        ASSERT_TRUE(gui.run_until([&] {
            gui_fake.drain();
            return tr_blocks > warm_up + counted && rc_blocks > warm_up + counted;
        }, test::server_start_limit)) << log.text();
        mixer.stop_audio();
        EXPECT_EQ(probe.count(), 0u) << probe.report() << "\n" << log.text();
        EXPECT_TRUE(mixer.rc_audio_recording);
        EXPECT_GT(talkback->pushes, warm_up + counted);
        mixer.stop_rc_audio_recording();
    }
}

}  // namespace
