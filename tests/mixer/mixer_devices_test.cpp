// Devices in the mixer on the scripted driver: negotiation, start and stop,
// the reaction to device notices, selection and settings with devices.
#include <gtest/gtest.h>

#include <algorithm>

#include "devices/frontend/frontend_fixture.h"
#include "mixer_fakes.h"
#include "codecs/resampler.h"
#include "support/captured_log.h"

namespace {

using namespace mixer_test;

class mixer_devices : public frontend_test::frontend_fixture_t {
protected:
    void SetUp() override {
        frontend_fixture_t::SetUp();
        tr.with_callback = true;
        rc.with_callback = true;
        gui_fake.queue = true;
        mixer = std::make_unique<channels_mixer_t>(tr, rc, adm);
        mixer->set_gui(&gui_fake);
    }
    void TearDown() override {
        mixer.reset();
        frontend_fixture_t::TearDown();
    }
    // Sizes offered by a driver: powers of two from `min` to `max`.
    void offer(fake_driver_script_t& d, int min, int max) {
        d.min_size = min;
        d.max_size = max;
        d.preferred_size = min;
        d.granularity = -1;
    }
    void reprobe() {
        for (auto& d : adm_devices(adm, true)) {
            ad_asio_request_reprobe(d);
            (void)ad_num_input_channels(d);  // the next query probes
        }
    }
    int32_t id_of(const std::string& uid, bool input) { return ad_device_id(listed(uid, input)); }
    // Runs what the device layer posted to the GUI loop and what the mixer
    // handed on to the GUI thread, until neither has more.
    void settle() { mixer_test::settle(gui, gui_fake); }
    // The settings of a mixer with Alpha in, Beta out and the master on
    // Beta's first two outputs.
    nlohmann::json saved_alpha_beta_master_0() {
        mixer->set_input_device(id_of("{drv-a}", true));
        mixer->set_output_device(id_of("{drv-b}", false));
        mixer->set_master_output(0);
        nlohmann::json s;
        mixer->write_settings(s);
        return s;
    }
    // Alpha as the input device and Beta as the output device, running.
    void start_both() {
        mixer->set_input_device(id_of("{drv-a}", true));
        mixer->set_output_device(id_of("{drv-b}", false));
        settle();
        ASSERT_TRUE(mixer->running);
    }

    fake_tr_t tr;
    fake_rc_t rc;
    fake_gui_t gui_fake;
    std::unique_ptr<channels_mixer_t> mixer;
};

TEST_F(mixer_devices, negotiation_table) {
    struct case_t {
        const char* name;
        int in_min, in_max, out_min, out_max;
        int32_t requested;
        int32_t in_size, out_size, buffer_size;
        bool mismatch;
        std::vector<int32_t> common;
    };
    const case_t cases[] = {
        {"300 between common sizes", 128, 512, 128, 512, 300, 256, 256, 256, false, {128, 256, 512}},
        {"below the common sizes", 128, 512, 128, 512, 100, 128, 128, 128, false, {128, 256, 512}},
        {"above the common sizes", 128, 512, 128, 512, 1024, 512, 512, 512, false, {128, 256, 512}},
        {"no common size", 64, 128, 256, 512, 128, 128, 256, 256, true, {256}},
        {"a 480-only output", 480, 480, 480, 480, 256, 480, 480, 480, false, {480}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        offer(*alpha, c.in_min, c.in_max);
        offer(*beta, c.out_min, c.out_max);
        reprobe();
        mixer->input_device = listed("{drv-a}", true);
        mixer->output_device = listed("{drv-b}", false);
        mixer->negotiate_devices_bs(c.requested);
        EXPECT_EQ(mixer->input_buffer_size, c.in_size);
        EXPECT_EQ(mixer->output_buffer_size, c.out_size);
        EXPECT_EQ(mixer->buffer_size, c.buffer_size);
        EXPECT_EQ(mixer->buffer_size_mismatch, c.mismatch);
        EXPECT_EQ(mixer->common_buffer_sizes, c.common);
    }
}

TEST_F(mixer_devices, only_one_device_or_none) {
    offer(*beta, 480, 480);
    reprobe();
    test::captured_log_t log;
    mixer->buffer_size = 333;
    mixer->negotiate_devices_bs(64);
    EXPECT_EQ(mixer->buffer_size, 333);  // no devices: unchanged
    EXPECT_EQ(log.count("id: None od: None"), 1u);
    mixer->output_device = listed("{drv-b}", false);
    mixer->negotiate_devices_bs(64);
    EXPECT_EQ(mixer->buffer_size, 480);
    EXPECT_EQ(mixer->make_buffer_size_list_json().dump(),
              R"([{"element_name":"480 samples","element_value":480}])");
}

TEST_F(mixer_devices, start_twice_starts_once_and_a_shared_talkback_device_once) {
    mixer->set_input_device(id_of("{drv-a}", true));
    mixer->set_talkback_device(id_of("{drv-a}", true), 1);
    mixer->set_output_device(id_of("{drv-b}", false));
    ASSERT_TRUE(mixer->running);
    const int a_starts = alpha->starts.load();
    const int b_starts = beta->starts.load();
    mixer->start_audio();
    EXPECT_EQ(alpha->starts.load(), a_starts);
    EXPECT_EQ(beta->starts.load(), b_starts);
    EXPECT_TRUE(alpha->running.load());
    EXPECT_EQ(mixer->talkback_input_channel_index, 1);
    // Blocks reach the processors' callbacks.
    std::vector<std::vector<float>> outs;
    ASSERT_TRUE(alpha->deliver_float_block(0.5f, 1000, &outs));
    EXPECT_GE(tr.callback.blocks.load(), 1);
    mixer->stop_audio();
    mixer->stop_audio();
    EXPECT_FALSE(mixer->running);
    EXPECT_FALSE(alpha->running.load());
    EXPECT_FALSE(beta->running.load());
}

TEST_F(mixer_devices, choosing_the_same_input_again_does_not_restart_and_none_stops_streaming) {
    mixer->set_input_device(id_of("{drv-a}", true));
    EXPECT_EQ(mixer->input_channel_count, 4);
    const int starts = alpha->starts.load();
    mixer->set_input_device(id_of("{drv-a}", true));
    EXPECT_EQ(alpha->starts.load(), starts);
    tr.streaming = true;
    mixer->set_input_device(0);
    EXPECT_FALSE(tr.streaming);
    EXPECT_EQ(mixer->input_channel_count, 0);
    EXPECT_EQ(mixer->get_device_name(true), "None");
}

TEST_F(mixer_devices, the_listenback_follows_a_new_output_device_on_the_master) {
    mixer->set_output_device(id_of("{drv-b}", false));
    mixer->set_listenback_device(id_of("{drv-b}", false), -2, -1);
    EXPECT_EQ(mixer->listenback_output_channel_left, -2);
    mixer->set_output_device(id_of("{drv-a}", false));
    EXPECT_EQ(mixer->listenback_device, mixer->output_device);
    EXPECT_EQ(mixer->listenback_output_channel_left, -2);
    // -2 is refused for a listenback device that is not the output device.
    mixer->set_listenback_device(id_of("{drv-b}", false), -2, 1);
    EXPECT_EQ(mixer->listenback_output_channel_left, -1);
    EXPECT_EQ(mixer->listenback_output_channel_right, 1);
}

TEST_F(mixer_devices, buffer_size_reports_are_followed_three_times_in_a_row) {
    mixer->set_input_device(id_of("{drv-a}", true));
    mixer->set_output_device(id_of("{drv-b}", false));
    gui_fake.drain();
    auto in = mixer->input_device;
    test::captured_log_t log;
    // The device keeps reporting a size other than the one stored.
    const int32_t reported = ad_buffer_size(in);
    for (int k = 0; k < 4; ++k) {
        mixer->input_buffer_size = 64;
        mixer->audio_device_changed(adm, in, adcf_buffer_size);
        gui_fake.drain();
    }
    EXPECT_EQ(mixer->input_buffer_size, reported);  // the fourth is only recorded
    EXPECT_EQ(log.count("Received Input Buffer Size"), 3u);
    EXPECT_EQ(mixer->input_bs_retries, 3);
    EXPECT_GE(gui_fake.buffersize_lists, 1);
}

TEST_F(mixer_devices, overload_and_channel_count_notices) {
    mixer->add_tr_channels(1);
    mixer->set_input_device(id_of("{drv-a}", true));
    gui_fake.drain();
    test::captured_log_t log;
    mixer->input_bs_retries = 1;
    mixer->audio_device_changed(adm, mixer->input_device, adcf_overload);
    EXPECT_TRUE(gui_fake.messages.empty());  // nothing before the GUI thread runs it
    gui_fake.drain();
    ASSERT_EQ(gui_fake.messages.size(), 1u);
    EXPECT_EQ(gui_fake.messages[0].second.text,
              "A CPU overload error detected. Increase audio device buffer size in Settings");
    EXPECT_EQ(gui_fake.messages[0].second.timer_time_ms, 5000);
    EXPECT_EQ(mixer->input_bs_retries, 3);
    EXPECT_EQ(log.count("adcf_overload for the device: JACK: Alpha"), 1u);

    // Fewer inputs: a channel on a vanished input resolves to none.
    mixer->tr_channels[0]->assigned_input = 3;
    mixer->tr_channels[0]->actual_input = 3;
    alpha->num_inputs = 2;
    ad_asio_request_reprobe(mixer->input_device);
    mixer->audio_device_changed(adm, mixer->input_device, adcf_input_channels);
    gui_fake.drain();
    EXPECT_EQ(mixer->input_channel_count, 2);
    EXPECT_EQ(mixer->tr_channels[0]->actual_input, -1);
    EXPECT_TRUE(mixer->running);
    // Notices of other devices are ignored.
    mixer->audio_device_changed(adm, listed("{drv-b}", false), adcf_overload);
    gui_fake.drain();
    EXPECT_EQ(gui_fake.messages.size(), 1u);
}

TEST_F(mixer_devices, settings_find_their_devices_again_by_uid_then_name) {
    const nlohmann::json s = saved_alpha_beta_master_0();
    EXPECT_EQ(s["input_device"]["device_name"], "JACK: Alpha");
    EXPECT_EQ(s["input_device"]["device_uid"], "{drv-a}");

    fake_tr_t tr2;
    fake_rc_t rc2;
    channels_mixer_t again(tr2, rc2, adm);
    nlohmann::json by_name = s;
    by_name["output_device"]["device_uid"] = "gone";
    again.read_settings(by_name);
    EXPECT_EQ(again.get_device_name(true), "JACK: Alpha");
    EXPECT_EQ(again.get_device_name(false), "JACK: Beta");
    EXPECT_EQ(again.master_output_left, 0);
    EXPECT_EQ(again.master_output_right, 1);
    EXPECT_TRUE(again.running);

    // A stored device that is missing leaves the selection and loses nothing else.
    test::captured_log_t log;
    channels_mixer_t third(tr2, rc2, adm);
    nlohmann::json missing = s;
    missing["input_device"] = {{"device_uid", "x"}, {"device_name", "JACK: Gone"}};
    third.read_settings(missing);
    EXPECT_EQ(third.get_device_name(true), "None");
    EXPECT_EQ(third.get_device_name(false), "JACK: Beta");
    EXPECT_EQ(log.count("device not found: JACK: Gone"), 1u);
    // A master pair the output device no longer has is cleared.
    nlohmann::json far = s;
    far["master_output_left"] = 7;
    channels_mixer_t fourth(tr2, rc2, adm);
    fourth.read_settings(far);
    EXPECT_EQ(fourth.master_output_left, -1);
    EXPECT_EQ(fourth.master_output_right, -1);
}

// A JACK server that does not answer one device list in time (a loaded
// machine) drops its device from that list, and the next list makes it anew.
// A mixer made before that must still reach the device when the settings
// name it: its channels, rate and routing as they were, not those of a handle
// to the dropped device (no channels, rate 0, nothing started).
TEST_F(mixer_devices, settings_read_after_a_list_that_missed_the_server_keep_device_and_routing) {
    const nlohmann::json s = saved_alpha_beta_master_0();
    mixer.reset();

    fake_tr_t tr2;
    fake_rc_t rc2;
    tr2.with_callback = rc2.with_callback = true;
    channels_mixer_t again(tr2, rc2, adm);
    // One list misses both drivers; the next finds them again.
    registry->remove("drv-a");
    registry->remove("drv-b");
    EXPECT_TRUE(adm_devices(adm, false).empty() || !listed("{drv-b}", false));
    registry->add("drv-b", "Beta", beta);
    registry->add("drv-a", "Alpha", alpha);

    again.read_settings(s);
    EXPECT_EQ(again.get_device_name(true), "JACK: Alpha");
    EXPECT_EQ(again.get_device_name(false), "JACK: Beta");
    EXPECT_EQ(again.output_channel_count, 2);
    EXPECT_EQ(again.master_output_left, 0);
    EXPECT_EQ(again.master_output_right, 1);
    EXPECT_EQ(ad_sample_rate(again.output_device), 48000.0);
    EXPECT_TRUE(again.running);
    EXPECT_TRUE(beta->running.load());
    EXPECT_TRUE(alpha->running.load());
    nlohmann::json kept;
    again.write_settings(kept);
    EXPECT_EQ(kept["output_device"], s["output_device"]);
    EXPECT_EQ(kept["input_device"], s["input_device"]);
    EXPECT_EQ(kept["master_output_left"], 0);
}

// A device list that misses a busy JACK server (one that does not take the
// list's client in time looks like no server) while the mixer plays on it:
// the devices play on, under their names, and later lists give the same
// devices.
TEST_F(mixer_devices, a_list_that_misses_the_server_stops_no_running_device) {
    start_both();
    const auto in = mixer->input_device, out = mixer->output_device;
    registry->remove("drv-a");
    registry->remove("drv-b");
    (void)adm_devices(adm, false);  // a menu, a scan, a lookup by name
    settle();
    EXPECT_TRUE(alpha->running.load());
    EXPECT_TRUE(beta->running.load());
    EXPECT_TRUE(mixer->running);
    EXPECT_EQ(mixer->get_device_name(true), "JACK: Alpha");
    EXPECT_EQ(mixer->get_device_name(false), "JACK: Beta");
    EXPECT_TRUE(ad_is_available(out));
    EXPECT_EQ(ad_num_output_channels(out), 2);
    registry->add("drv-b", "Beta", beta);
    registry->add("drv-a", "Alpha", alpha);
    EXPECT_EQ(listed("{drv-a}", true), in);
    EXPECT_EQ(listed("{drv-b}", false), out);
}

// The device menus built after a list that missed the server, once a later
// list found it again: every entry names its device, also an idle one whose
// object that later list made anew, in ascending id.
TEST_F(mixer_devices, device_menus_after_a_list_that_missed_the_server_name_their_devices) {
    mixer->set_output_device(id_of("{drv-b}", false));  // Beta plays, Alpha is idle
    settle();
    registry->remove("drv-a");
    registry->remove("drv-b");
    (void)adm_devices(adm, false);
    registry->add("drv-b", "Beta", beta);
    registry->add("drv-a", "Alpha", alpha);
    (void)adm_devices(adm, false);
    struct case_t {
        bool input;
        std::vector<std::string> names;
    };
    const case_t cases[] = {
        {true, {"None", "JACK: Alpha", "JACK: Beta", "PipeWire: Name of in-a"}},
        {false, {"None", "JACK: Alpha", "JACK: Beta", "PipeWire: Name of out-a", "PipeWire: Name of out-b"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.input ? "inputs" : "outputs");
        const nlohmann::json menu = mixer->make_device_list_json(c.input);
        std::vector<std::string> names;
        std::vector<uint32_t> ids;
        for (const auto& e : menu) {
            names.push_back(e["element_name"]);
            ids.push_back(e["element_value"]);
        }
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin() + 1, sorted.end());
        EXPECT_EQ(sorted, c.names);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        for (size_t i = 1; i < ids.size(); ++i)
            EXPECT_EQ(names[i], ad_name(adm_device_by_id(adm, static_cast<int>(ids[i]))));
    }
}

// A JACK server still starting when the settings are read: its driver does
// not open, so the device cannot tell its outputs. The saved master pair
// waits for it; once the device opens, a device with room keeps the pair and
// one with a single output clears it (as a running device that loses
// outputs does).
TEST_F(mixer_devices, the_master_pair_waits_for_a_device_that_cannot_tell_its_outputs) {
    struct case_t {
        const char* name;
        int outputs;          // the device's outputs once it reports them
        bool running_before;  // the device worked already and now reports fewer
        int32_t left, right;  // the pair after the report
    };
    const case_t cases[] = {
        {"opens with two outputs", 2, false, 0, 1},
        {"opens with one output", 1, false, -1, -1},
        {"running, now one output", 1, true, -1, -1},
    };
    const nlohmann::json saved = {{"output_device", {{"device_uid", "{drv-b}"}, {"device_name", "JACK: Beta"}}},
                                  {"master_output_left", 0}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        mixer.reset();
        beta->num_outputs = 2;
        beta->init_ok = c.running_before;
        ad_asio_request_reprobe(listed("{drv-b}", false));
        mixer = std::make_unique<channels_mixer_t>(tr, rc, adm);
        mixer->set_gui(&gui_fake);
        mixer->read_settings(saved);
        settle();
        ASSERT_EQ(mixer->get_device_name(false), "JACK: Beta");
        EXPECT_EQ(mixer->master_output_left, 0);
        EXPECT_EQ(mixer->master_output_right, 1);
        EXPECT_EQ(ad_is_available(mixer->output_device), c.running_before);

        gui_fake.master_outputs = 0;
        beta->init_ok = true;
        beta->num_outputs = c.outputs;
        ad_asio_request_reprobe(mixer->output_device);
        if (c.running_before)
            mixer->audio_device_changed(adm, mixer->output_device, adcf_output_channels);
        else
            (void)ad_num_output_channels(mixer->output_device);  // the device opens and says so
        settle();
        EXPECT_EQ(mixer->output_channel_count, c.outputs);
        EXPECT_EQ(mixer->master_output_left, c.left);
        EXPECT_EQ(mixer->master_output_right, c.right);
        EXPECT_EQ(gui_fake.master_outputs, c.left == -1 ? 1 : 0);
        EXPECT_TRUE(mixer->running);
    }
}

// A talkback device that cannot tell its rate yet: the link gets the
// default format and connects, instead of a codec at rate 0 that fails.
TEST_F(mixer_devices, a_talkback_device_that_cannot_tell_its_rate_yet_gives_the_default_format) {
    auto link = std::make_shared<fake_talkback_t>();
    link->connected = false;
    mixer->set_talkback_factory([&](uint32_t) { return link; });
    alpha->init_ok = false;
    mixer->set_talkback_device(id_of("{drv-a}", true), 0);
    mixer->set_listenback_device(id_of("{drv-a}", false), 0, 1);
    mixer->talkback_connect(0);
    ASSERT_FALSE(link->formats.empty());
    for (const auto& f : link->formats) {
        EXPECT_EQ(f.send_rate, 48000.0);
        EXPECT_EQ(f.recv_rate, 48000.0);
        EXPECT_GT(f.send_frames, 0);
        EXPECT_GT(f.recv_frames, 0);
    }
    EXPECT_EQ(link->connects.size(), 1u);

    // Once it opens, the link is told the device's own rate (one the side
    // device's wish for 48 kHz cannot change).
    alpha->init_ok = true;
    alpha->rates = {44100};
    alpha->rate = 44100;
    const size_t told = link->formats.size();
    ad_asio_request_reprobe(mixer->talkback_device);
    (void)ad_num_input_channels(mixer->talkback_device);
    settle();
    ASSERT_GT(link->formats.size(), told);
    EXPECT_EQ(link->formats.back().send_rate, 44100.0);
    EXPECT_EQ(link->formats.back().recv_rate, 44100.0);
}

TEST_F(mixer_devices, a_rate_change_restarts_its_side_at_the_new_rate) {
    struct case_t {
        bool input;
        const char* text;  // the page's status text of that side
    };
    const case_t cases[] = {{true, "status_tr_sample_rate_text=44.1 kHz"},
                            {false, "status_rc_sample_rate_text=44.1 kHz"}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.input ? "input" : "output");
        alpha->rate = beta->rate = 48000;
        start_both();
        fake_driver_script_t& drv = c.input ? *alpha : *beta;
        const int starts = drv.starts.load();
        const int reloads = tr.reloads;
        gui_fake.texts.clear();
        gui_fake.rate_lists[0] = gui_fake.rate_lists[1] = 0;

        // The driver announces the new rate; the device layer reads it on the
        // GUI loop and tells the mixer.
        drv.announce_rate(44100);
        settle();
        EXPECT_EQ(drv.starts.load(), starts + 1);  // stopped and started again
        EXPECT_TRUE(mixer->running);
        EXPECT_EQ(tr.reloads, reloads + (c.input ? 1 : 0));  // files follow the input rate only
        const auto& prepared = c.input ? tr.prepares : rc.prepares;
        ASSERT_FALSE(prepared.empty());
        EXPECT_EQ(prepared.back().second, 44100.0);
        const auto r = mixer->get_monitor_resampler();
        ASSERT_TRUE(r);
        EXPECT_EQ(c.input ? shared::resampler_get_src_params(r).rate : shared::resampler_get_dst_params(r).rate,
                  44100.0);
        EXPECT_EQ(std::count(gui_fake.texts.begin(), gui_fake.texts.end(), c.text), 1) << gui_fake.texts.size();
        EXPECT_EQ(gui_fake.rate_lists[c.input ? 0 : 1], 1);
        EXPECT_EQ(gui_fake.rate_lists[c.input ? 1 : 0], 0);
        mixer->set_input_device(0);
        mixer->set_output_device(0);
    }
}

TEST_F(mixer_devices, every_start_tells_both_processors_the_output_devices_latency) {
    struct case_t {
        const char* name;
        int latency_frames;  // what Beta's ports report
        double rate;
        bool with_output;
        double seconds;
    };
    const case_t cases[] = {
        {"400 frames at 48 kHz", 400, 48000, true, 400.0 / 48000.0},
        {"1024 frames at 44.1 kHz", 1024, 44100, true, 1024.0 / 44100.0},
        {"a driver that reports none", 0, 48000, true, 0.0},
        {"no output device", 400, 48000, false, 0.0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        beta->output_latency = c.latency_frames;
        beta->input_latency = 77;  // never the one that counts
        alpha->output_latency = 999;
        beta->rate = c.rate;
        tr.latencies.clear();
        rc.latencies.clear();
        mixer->set_input_device(id_of("{drv-a}", true));
        if (c.with_output) mixer->set_output_device(id_of("{drv-b}", false));
        settle();
        ASSERT_TRUE(mixer->running);
        ASSERT_FALSE(rc.latencies.empty());
        EXPECT_DOUBLE_EQ(rc.latencies.back(), c.seconds);
        EXPECT_EQ(tr.latencies, rc.latencies);
        mixer->set_input_device(0);
        mixer->set_output_device(0);
        settle();
    }
}

TEST_F(mixer_devices, a_device_lost_and_found_again_is_restarted) {
    start_both();
    test::captured_log_t log;
    gui_fake.device_lists[0] = gui_fake.device_lists[1] = 0;
    mixer->input_bs_retries = 1;
    mixer->output_bs_retries = 1;

    // The input driver asks for a reset and cannot start again: the device
    // is unusable. The mixer refreshes the input list and starts nothing.
    alpha->failing = {"start"};
    const int starts = alpha->starts.load();
    alpha->send_message(drv_msg_reset_request, 0);
    settle();
    EXPECT_EQ(log.count("channels_mixer_t::audio_device_changed - Device is valid: 0"), 1u) << log.text();
    EXPECT_FALSE(ad_is_available(mixer->input_device));
    EXPECT_EQ(mixer->input_bs_retries, 3);
    EXPECT_EQ(mixer->output_bs_retries, 1);  // another device's news
    EXPECT_EQ(gui_fake.device_lists[0], 1);
    EXPECT_EQ(gui_fake.device_lists[1], 0);
    EXPECT_FALSE(alpha->running.load());
    EXPECT_TRUE(beta->running.load());  // the output device plays on
    EXPECT_TRUE(mixer->running);
    // The status block says so, and the device stays chosen.
    EXPECT_TRUE(gui_fake.has_text("status_input_text_audio=JACK: Alpha (not available)"))
        << ::testing::PrintToString(gui_fake.texts);
    EXPECT_EQ(mixer->get_device_status_text(true), "JACK: Alpha (not available)");
    EXPECT_EQ(mixer->get_device_status_text(false), "JACK: Beta");
    EXPECT_EQ(mixer->get_device_name(true), "JACK: Alpha");
    gui_fake.texts.clear();

    // The driver works again and a fresh look finds it: the mixer restarts
    // the devices and blocks reach the transmitter again.
    alpha->failing.clear();
    ad_asio_request_reprobe(mixer->input_device);
    (void)ad_num_input_channels(mixer->input_device);
    settle();
    EXPECT_EQ(log.count("channels_mixer_t::audio_device_changed - Device is valid: 1"), 1u) << log.text();
    EXPECT_TRUE(gui_fake.has_text("status_input_text_audio=JACK: Alpha")) << ::testing::PrintToString(gui_fake.texts);
    EXPECT_GT(alpha->starts.load(), starts);
    EXPECT_TRUE(alpha->running.load());
    EXPECT_TRUE(mixer->running);
    const int blocks = tr.callback.blocks.load();
    std::vector<std::vector<float>> outs;
    ASSERT_TRUE(alpha->deliver_float_block(0.5f, 1000, &outs));
    EXPECT_EQ(tr.callback.blocks.load(), blocks + 1);
}

TEST_F(mixer_devices, a_size_the_running_driver_announces_is_followed) {
    offer(*alpha, 64, 1024);
    offer(*beta, 64, 1024);
    alpha->preferred_size = beta->preferred_size = 256;
    reprobe();
    start_both();
    mixer->set_buffer_size(256);
    settle();
    ASSERT_EQ(mixer->buffer_size, 256);
    test::captured_log_t log;

    // The input driver now runs at 512 by its own choice and says so.
    alpha->preferred_size = 512;
    alpha->min_size = alpha->max_size = 512;
    EXPECT_EQ(alpha->send_message(drv_msg_buffer_size_change, 512), 1);
    settle();
    EXPECT_EQ(log.count("Received Input Buffer Size: 512"), 1u) << log.text();
    EXPECT_EQ(mixer->buffer_size, 512);
    EXPECT_EQ(mixer->common_buffer_sizes, (std::vector<int32_t>{512}));
    EXPECT_EQ(ad_buffer_size(mixer->input_device), 512);
    EXPECT_EQ(ad_buffer_size(mixer->output_device), 512);
    EXPECT_TRUE(mixer->running);
    std::vector<std::vector<float>> outs;
    ASSERT_TRUE(alpha->deliver_float_block(0.5f, 1000, &outs));
    EXPECT_EQ(tr.callback.frames.load(), 512);
    ASSERT_TRUE(beta->deliver_float_block(0.0f, 1000, &outs));
    EXPECT_EQ(rc.callback.frames.load(), 512);
}

}  // namespace

// An interface unplugged while it plays: the PipeWire endpoints chosen as
// input, output, talkback and listenback device leave the list. The mixer lets
// each go as if "None" had been chosen, without asking the dead handles
// anything, and names none of them in the settings. The device that comes
// back is listed and can be chosen, but is not chosen by itself.
TEST_F(mixer_devices, pipewire_devices_that_leave_the_list_are_let_go_as_none) {
    const auto in = listed("in-a", true);
    const auto out = listed("out-a", false);
    ASSERT_TRUE(in && out);
    mixer->set_input_device(ad_device_id(in));
    mixer->set_talkback_device(ad_device_id(in), 0);
    mixer->set_output_device(ad_device_id(out));
    mixer->set_listenback_device(ad_device_id(out), -2, -2);
    tr.streaming = true;
    settle();
    ASSERT_EQ(mixer->input_device, in);
    ASSERT_EQ(mixer->listenback_device, out);
    gui_fake.texts.clear();
    gui_fake.gradient_lines = 0;

    test::captured_log_t log;
    endpoints->remove_endpoint("out-a");
    endpoints->remove_endpoint("in-a");
    settle();

    struct side_t {
        const char* name;
        bool selected;
        const char* status;
    };
    const side_t sides[] = {
        {"input", mixer->input_device != nullptr, "status_input_text_audio=None"},
        {"output", mixer->output_device != nullptr, "status_output_text_audio=None"},
        {"talkback", mixer->talkback_device != nullptr, nullptr},
        {"listenback", mixer->listenback_device != nullptr, nullptr},
    };
    for (const side_t& side : sides) {
        SCOPED_TRACE(side.name);
        EXPECT_FALSE(side.selected);
        if (side.status != nullptr) {
            EXPECT_TRUE(gui_fake.has_text(side.status)) << ::testing::PrintToString(gui_fake.texts);
        }
    }
    EXPECT_EQ(mixer->get_device_name(true), "None");
    EXPECT_EQ(mixer->get_device_name(false), "None");
    EXPECT_EQ(mixer->input_channel_count, 0);
    EXPECT_EQ(mixer->output_channel_count, 0);
    EXPECT_FALSE(tr.streaming);             // the input went: the stream stops
    EXPECT_GT(gui_fake.gradient_lines, 0);  // the receive tab's bar is told
    EXPECT_EQ(log.count("called on an invalid device"), 0u) << log.text();
    nlohmann::json s;
    mixer->write_settings(s);
    for (const char* key : {"input_device", "output_device", "talkback_device", "listenback_device"})
        EXPECT_FALSE(s.contains(key)) << key << ": " << s.dump();

    // The sink comes back: listed again, not chosen by itself, and it can be chosen.
    endpoints->add_endpoint(frontend_test::endpoint("out-a", ae_flow_e::render));
    settle();
    const auto again = listed("out-a", false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(mixer->output_device);
    mixer->set_output_device(ad_device_id(again));
    EXPECT_EQ(mixer->output_device, again);
    EXPECT_EQ(mixer->get_device_name(false), "PipeWire: Name of out-a");
    EXPECT_TRUE(mixer->running);
}

// Quit with JACK servers chosen, start while they are not running: the
// settings written at exit still name them, so the start after they are up
// uses them. A side the user sets afterwards (None included) writes what the
// user chose.
TEST_F(mixer_devices, saved_devices_missing_at_start_are_written_back_until_chosen_again) {
    mixer->set_input_device(id_of("{drv-a}", true));
    mixer->set_output_device(id_of("{drv-b}", false));
    mixer->set_master_output(0);
    mixer->set_talkback_device(id_of("{drv-a}", true), 1);
    mixer->set_listenback_device(id_of("{drv-b}", false), -2, -2);
    nlohmann::json saved;
    mixer->write_settings(saved);
    ASSERT_EQ(saved["listenback_output_channel_left"], -2);
    mixer.reset();

    // No server runs at this start.
    registry->remove("drv-a");
    registry->remove("drv-b");
    const char* keys[] = {"input_device", "output_device", "talkback_device", "listenback_device",
                          "talkback_input_channel_index", "listenback_output_channel_left",
                          "listenback_output_channel_right"};
    nlohmann::json written;
    {
        fake_tr_t tr2;
        fake_rc_t rc2;
        channels_mixer_t without(tr2, rc2, adm);
        without.read_settings(saved);
        EXPECT_EQ(without.get_device_name(true), "None");
        EXPECT_EQ(without.get_device_name(false), "None");
        EXPECT_FALSE(without.talkback_device);
        EXPECT_FALSE(without.listenback_device);
        without.write_settings(written);
        for (const char* key : keys) EXPECT_EQ(written[key], saved[key]) << key;

        // The user picks None for the output and a PipeWire device for the
        // talkback: those sides write the choice, the others keep theirs.
        without.set_output_device(0);
        without.set_talkback_device(ad_device_id(listed("in-a", true)), 0);
        nlohmann::json chosen;
        without.write_settings(chosen);
        EXPECT_FALSE(chosen.contains("output_device")) << chosen.dump();
        EXPECT_EQ(chosen["talkback_device"]["device_uid"], "in-a");
        EXPECT_EQ(chosen["input_device"], saved["input_device"]);
        EXPECT_EQ(chosen["listenback_device"], saved["listenback_device"]);
    }

    // The servers run at the next start: the written settings choose them.
    registry->add("drv-b", "Beta", beta);
    registry->add("drv-a", "Alpha", alpha);
    fake_tr_t tr3;
    fake_rc_t rc3;
    channels_mixer_t with(tr3, rc3, adm);
    with.read_settings(written);
    EXPECT_EQ(with.get_device_name(true), "JACK: Alpha");
    EXPECT_EQ(with.get_device_name(false), "JACK: Beta");
    EXPECT_EQ(with.master_output_left, 0);
    EXPECT_EQ(ad_name(with.talkback_device), "JACK: Alpha");
    EXPECT_EQ(with.talkback_input_channel_index, 1);
    EXPECT_EQ(with.listenback_device, with.output_device);
    EXPECT_EQ(with.listenback_output_channel_left, -2);
}
