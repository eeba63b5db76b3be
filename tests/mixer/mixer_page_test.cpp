// The page's lists and controls, the settings keys and the talkback links,
// without devices.
#include <gtest/gtest.h>

#include <cmath>

#include "mixer/mixer_text.h"
#include "mixer_fakes.h"
#include "support/captured_log.h"
#include "support/recording_presenter.h"

namespace {

using namespace mixer_test;
using nlohmann::json;

// The same setup as the list tests: fresh fakes per test, with the GUI attached in SetUp.
class mixer_page : public ::testing::Test {
protected:
    void SetUp() override { mixer.set_gui(&gui); }
    fake_tr_t tr;
    fake_rc_t rc;
    fake_gui_t gui;
    channels_mixer_t mixer{tr, rc, nullptr};
};

// The master list offers adjacent pairs, so 4 outputs give 1-2, 2-3 and 3-4 at values 0 to 2;
// fewer than 2 outputs give only None. The receive list adds "Mixer Master" (-2) when asked, then
// one entry per output, so without it the list has outputs + 1 entries.
TEST_F(mixer_page, output_popups_by_output_count) {
    struct case_t {
        int32_t outputs;
        const char* master;
        const char* rc_with_master;
    };
    for (const case_t& c :
         {case_t{0, R"([{"element_name":"None","element_value":-1}])",
                 R"([{"element_name":"None","element_value":-1},{"element_name":"Mixer Master","element_value":-2}])"},
          case_t{1, R"([{"element_name":"None","element_value":-1}])",
                 R"([{"element_name":"None","element_value":-1},{"element_name":"Mixer Master","element_value":-2},{"element_name":"Output 1","element_value":0}])"},
          case_t{2, R"([{"element_name":"None","element_value":-1},{"element_name":"Output 1-2","element_value":0}])",
                 nullptr},
          case_t{4,
                 R"([{"element_name":"None","element_value":-1},{"element_name":"Output 1-2","element_value":0},{"element_name":"Output 2-3","element_value":1},{"element_name":"Output 3-4","element_value":2}])",
                 nullptr}}) {
        SCOPED_TRACE(c.outputs);
        mixer.output_channel_count = c.outputs;
        EXPECT_EQ(mixer.make_master_output_list_json().dump(), c.master);
        if (c.rc_with_master != nullptr) {
            EXPECT_EQ(mixer.make_rc_output_list_json(true).dump(), c.rc_with_master);
        }
        EXPECT_EQ(mixer.make_rc_output_list_json(false).size(), static_cast<size_t>(c.outputs) + 1);
    }
}

TEST_F(mixer_page, rate_lists_texts_and_channel_lists) {
    // Both a null handle and a detached handle give only the None entry. Its value "none" parses
    // to 0, as the next lines show.
    EXPECT_EQ(mixer.make_sample_rate_list_json(nullptr).dump(), R"([{"element_name":"None","element_value":"none"}])");
    EXPECT_EQ(mixer.make_sample_rate_list_json(detached_handle()).dump(),
              R"([{"element_name":"None","element_value":"none"}])");
    EXPECT_EQ(sample_rate_to_khz_text(48000), "48.0 kHz");
    EXPECT_EQ(sample_rate_to_khz_text(44100), "44.1 kHz");
    EXPECT_EQ(parse_double("44100.000000"), 44100.0);
    EXPECT_EQ(parse_double("none"), 0.0);
    // Empty lists come back as JSON null, not as empty arrays.
    EXPECT_TRUE(mixer.make_channels_list_json(0).is_null());
    EXPECT_TRUE(mixer.make_channel_labels_json(1).is_null());
    mixer.input_channel_count = 2;
    mixer.add_tr_channels(1);
    mixer.tr_channels[0]->volume_val = 0.5;
    const json list = mixer.make_channels_list_json(0);
    ASSERT_EQ(list.size(), 1u);
    // Each channel entry has 14 fields. The volume is reported in dB: a gain of 0.5 gives 20 *
    // log10(0.5), about -6.0206.
    EXPECT_EQ(list[0].size(), 14u);
    EXPECT_NEAR(list[0]["volume_val"].get<double>(), -6.0206, 1e-4);
    EXPECT_EQ(list[0]["channel_label"], "Channel 1");
    EXPECT_EQ(mixer.make_channel_labels_json(0).dump(), R"(["Channel 1"])");
    EXPECT_EQ(mixer.make_tr_input_list_json().dump(),
              R"([{"element_name":"None","element_value":-1},{"element_name":"Input 1","element_value":0},{"element_name":"Input 2","element_value":1}])");
    EXPECT_EQ(mixer.get_listenback_output_channel(2), 0);
}

// With six outputs: the master set to pair 2 takes outputs 2 and 3, so channel 0 loses output 3.
// Channel 1 then takes output 3 back and the master loses both outputs. Channel 2 taking it from
// channel 1 clears channel 1's actual output but keeps its assigned output, and the page is sent
// popup value -1 for channel 1.
TEST_F(mixer_page, release_output_takes_an_output_from_every_holder) {
    mixer.output_channel_count = 6;
    mixer.add_rc_channels(3, 1);
    mixer.set_rc_channel_output(0, 3);
    mixer.set_master_output(2);
    EXPECT_EQ(mixer.master_output_right, 3);
    EXPECT_EQ(mixer.rc_channels[0]->actual_output, -1);  // the master took output 3
    mixer.set_rc_channel_output(1, 3);                    // and gives it up again
    EXPECT_EQ(mixer.master_output_left, -1);
    EXPECT_EQ(mixer.master_output_right, -1);
    EXPECT_EQ(mixer.rc_channels[1]->actual_output, 3);
    mixer.set_rc_channel_output(2, 3);
    EXPECT_EQ(mixer.rc_channels[1]->actual_output, -1);
    EXPECT_EQ(mixer.rc_channels[1]->assigned_output, 3);
    EXPECT_NE(std::find(gui.values.begin(), gui.values.end(), "rc_mixer_channel_popup_1=-1"), gui.values.end());
    mixer.set_master_output(-1);
    EXPECT_EQ(mixer.master_output_right, -1);
    // Route the receive outputs with -1, which clears every channel's actual output.
    mixer.route_rc_outputs(2, -1);
    for (auto& c : mixer.rc_channels) EXPECT_EQ(c->actual_output, -1);
    mixer.output_channel_count = 5;
    // Consecutive outputs from channel 1 start at 4. With five outputs (0 to 4), channel 2 is
    // assigned 5 but gets no actual output.
    mixer.assign_rc_outputs_from(1, 4);
    EXPECT_EQ(mixer.rc_channels[1]->actual_output, 4);
    EXPECT_EQ(mixer.rc_channels[2]->actual_output, -1);  // beyond the device's outputs
    EXPECT_EQ(mixer.rc_channels[2]->assigned_output, 5);
}

// Without the multi flag, a mixer solo clears the other solos on both tabs; with it, the others
// stay. The GUI is told "name:index:1". Streaming solos are kept separately for each tab, so one
// on each tab stays on.
TEST_F(mixer_page, mixer_solo_is_exclusive_across_tabs_and_streaming_solo_per_tab) {
    mixer.add_tr_channels(3);
    mixer.add_rc_channels(2, 1);
    mixer.set_channel_mixer_solo(1, "rc_mixer_channel_solo_button", 0, true, false);
    mixer.set_channel_mixer_solo(0, "tr_mixer_channel_solo_button", 2, true, false);
    EXPECT_FALSE(mixer.rc_channels[0]->mixer_solo);
    EXPECT_TRUE(mixer.tr_channels[2]->mixer_solo);
    EXPECT_EQ(gui.solos.back(), "tr_mixer_channel_solo_button:2:1");
    mixer.set_channel_mixer_solo(1, "rc_mixer_channel_solo_button", 1, true, true);  // multi keeps others
    EXPECT_TRUE(mixer.tr_channels[2]->mixer_solo);
    mixer.set_channel_streaming_solo(0, "tr_s", 0, true, false);
    mixer.set_channel_streaming_solo(1, "rc_s", 1, true, false);
    EXPECT_TRUE(mixer.tr_channels[0]->streaming_solo);
    EXPECT_TRUE(mixer.rc_channels[1]->streaming_solo);
    mixer.set_channel_mixer_mute(0, "m", 9, true);  // outside the list: nothing
    // The volume is given in dB and stored as a gain: -6.0206 dB is 0.5.
    mixer.set_channel_volume_db(0, "v", 0, -6.0206f);
    EXPECT_NEAR(mixer.tr_channels[0]->volume_val, 0.5, 1e-5);
}

// The master on pair 0 holds outputs 0 and 1. Putting the listenback on output 0 asks first: "no"
// changes nothing, while "yes" frees both master outputs and sets only the listenback's left side.
TEST_F(mixer_page, the_listenback_question_answered_yes_and_no) {
    test::scoped_presenter_t presenter;
    mixer.output_channel_count = 4;
    mixer.set_master_output(0);
    presenter.p->answers = {shared::answer_e::no, shared::answer_e::yes};
    mixer.set_listenback_output(0);
    EXPECT_EQ(mixer.master_output_left, 0);
    EXPECT_EQ(mixer.listenback_output_channel_left, -1);
    mixer.set_listenback_output(0);
    EXPECT_EQ(mixer.master_output_left, -1);
    EXPECT_EQ(mixer.listenback_output_channel_left, 0);
    EXPECT_EQ(mixer.listenback_output_channel_right, -1);
    ASSERT_EQ(presenter.p->shown.size(), 2u);
    EXPECT_EQ(presenter.p->shown[0].text,
              "Selecting this channel wil disconnect main output\nAre you sure you want to proceed?");
    mixer.set_listenback_output(3);  // not a master output: no question
    EXPECT_EQ(presenter.p->shown.size(), 2u);
}

// Settings are written, read into a second mixer with its own fakes, and written again. Both
// copies should match except for volume, which passes through dB and back.
TEST_F(mixer_page, settings_round_trip) {
    tr.audio_channels = 2;
    mixer.add_tr_channels(2);
    mixer.tr_channels[1]->volume_val = 0.5;
    mixer.tr_channels[1]->panner_val = -0.25;
    mixer.tr_channels[1]->channel_label = "Voice";
    mixer.set_tr_channel_input(1, 1001);
    mixer.tr_channels[0]->streaming_muted = true;
    mixer.master_mute = true;
    mixer.set_master_volume_db(-6.0);
    mixer.master_panner = 0.5;
    mixer.buffer_size = 256;
    json s;
    mixer.write_settings(s);
    EXPECT_EQ(s["tr_channels_list"].size(), 2u);

    fake_tr_t tr2;
    tr2.audio_channels = 2;
    fake_rc_t rc2;
    channels_mixer_t again(tr2, rc2, nullptr);
    again.read_settings(s);
    json back;
    again.write_settings(back);
    // Gains come back within single precision of the dB quotient.
    for (json* j : {&s, &back}) {
        EXPECT_NEAR((*j)["tr_channels_list"][1]["volume_val"].get<double>(), -6.0206, 1e-4);
        (*j)["tr_channels_list"][1].erase("volume_val");
    }
    EXPECT_EQ(back, s);
    EXPECT_EQ(again.tr_channels[1]->actual_input, 1001);
    EXPECT_NEAR(again.tr_channels[1]->volume_val, 0.5, 1e-6);
    // Reading settings leaves the mixer's audio running.
    EXPECT_TRUE(again.running);
}

TEST_F(mixer_page, settings_defaults_and_bad_values) {
    mixer.buffer_size = 256;
    // An empty object keeps the current buffer size and creates one default channel, "Channel 1",
    // on input 0.
    mixer.read_settings(json::object());
    EXPECT_EQ(mixer.buffer_size, 256);
    EXPECT_EQ(mixer.listenback_output_channel_left, -1);
    ASSERT_EQ(mixer.channel_count(0), 1);
    EXPECT_EQ(mixer.tr_channels[0]->channel_label, "Channel 1");
    EXPECT_EQ(mixer.tr_channels[0]->assigned_input, 0);

    test::captured_log_t log;
    // Each value of the wrong type or shape is logged as skipped, five in this document, and
    // leaves the current value or default in place. master_volume is read as dB (-6.0206 gives
    // 0.5), and a master left output of -1 also clears the right one.
    const json bad = json::parse(R"({"buffer_size": "big", "master_mute": 1, "master_volume": -6.0206,
        "master_panner": 7, "master_output_left": -1,
        "tr_channels_list": [{}, 5, {"volume_val": "loud", "channel_label": "Bass"}]})");
    mixer.read_settings(bad);
    EXPECT_EQ(mixer.buffer_size, 256);
    EXPECT_FALSE(mixer.master_mute);
    EXPECT_NEAR(mixer.master_volume, 0.5, 1e-5);
    EXPECT_EQ(mixer.master_panner, 0.0);
    EXPECT_EQ(mixer.master_output_right, -1);
    ASSERT_EQ(mixer.channel_count(0), 2);
    // A channel read from an empty object gets different defaults from the one made when the list
    // is missing: "Stream Channel", muted in the mix, and no input.
    EXPECT_EQ(mixer.tr_channels[0]->channel_label, "Stream Channel");
    EXPECT_TRUE(mixer.tr_channels[0]->mixer_muted);
    EXPECT_EQ(mixer.tr_channels[0]->actual_input, -1);
    EXPECT_EQ(mixer.tr_channels[1]->channel_label, "Bass");
    EXPECT_EQ(mixer.tr_channels[1]->volume_val, 1.0);
    EXPECT_EQ(log.count("skipped"), 5u);
    EXPECT_TRUE(mixer.running);

    // A buffer size of 0 falls back to 512. An empty list, unlike a missing one, leaves no
    // channels.
    mixer.read_settings(json::parse(R"({"buffer_size": 0, "tr_channels_list": []})"));
    EXPECT_EQ(mixer.buffer_size, 512);
    EXPECT_EQ(mixer.channel_count(0), 0);
    mixer.read_settings(json::array());  // not an object: nothing read, audio still runs
    EXPECT_TRUE(mixer.running);
}

// All 130 entries are kept, but only the first 128 are streamed; channels 129 and 130 (indexes 128
// and 129) are disabled.
TEST_F(mixer_page, a_long_list_from_the_settings_streams_its_first_128) {
    json s = json::object();
    s["tr_channels_list"] = json::array();
    for (int i = 0; i < 130; ++i) s["tr_channels_list"].push_back(json::object());
    mixer.read_settings(s);
    EXPECT_EQ(mixer.channel_count(0), 130);
    EXPECT_EQ(tr.stream_name, "Channels 1-128");
    EXPECT_TRUE(mixer.tr_channels[129]->disabled);
    EXPECT_FALSE(mixer.tr_channels[127]->disabled);
}

class mixer_talkback : public mixer_page {
protected:
    // The timer is handed to the mixer, and a raw pointer is kept so tests can fire it. The
    // factory records each link by id and starts it disconnected. Sessions 3 and 5 are on the
    // receiver, and id 0 is the transmitter's own link.
    void SetUp() override {
        mixer_page::SetUp();
        auto t = std::make_unique<fake_timer_t>();
        timer = t.get();
        mixer.set_talkback_timer(std::move(t));
        mixer.set_talkback_factory([this](uint32_t id) {
            auto c = std::make_shared<fake_talkback_t>();
            c->connected = false;
            made[id] = c;
            return c;
        });
        mixer.listenback_device = detached_handle();
        rc.sessions = {3, 5};
        tr.connected = true;
        tr.own_session = "mine";
    }
    fake_timer_t* timer = nullptr;
    std::map<uint32_t, std::shared_ptr<fake_talkback_t>> made;
};

TEST_F(mixer_talkback, links_open_when_needed_and_close_20_s_after_the_last_revalidation) {
    // One revalidation opens the own link and a link to each session, and arms the timer for 20000
    // ms.
    mixer.talkback_revalidate_all_connections();
    ASSERT_TRUE(mixer.get_talkback_connection(0));
    ASSERT_TRUE(mixer.get_talkback_connection(3));
    ASSERT_TRUE(mixer.get_talkback_connection(5));
    EXPECT_EQ(made[3]->connects, (std::vector<std::string>{"https://host3|srv-3|me"}));
    EXPECT_EQ(made[0]->connects.size(), 1u);
    EXPECT_TRUE(timer->running);
    EXPECT_EQ(timer->interval, 20000.0);

    // Switched off and on again within the 20 s: nothing reconnects.
    mixer.listenback_enabled = false;
    mixer.talkback_revalidate_all_connections();
    mixer.listenback_enabled = true;
    mixer.talkback_revalidate_all_connections();
    timer->fire();
    EXPECT_FALSE(timer->running);  // it fires once per arming
    EXPECT_TRUE(mixer.get_talkback_connection(3));
    EXPECT_EQ(made[3]->connects.size(), 1u);

    // Off: the links stay until the timer fires, then all close.
    mixer.listenback_enabled = false;
    mixer.talkback_revalidate_all_connections();
    EXPECT_TRUE(mixer.get_talkback_connection(5));
    timer->fire();
    EXPECT_FALSE(mixer.get_talkback_connection(0));
    EXPECT_FALSE(mixer.get_talkback_connection(3));
    EXPECT_FALSE(mixer.get_talkback_connection(5));
}

// The talk control's view of all links: a reason only while none carries
// the voice, the own link's before the sessions' (by id).
TEST_F(mixer_talkback, the_link_state_names_a_reason_only_while_no_link_carries_the_voice) {
    // Links are made by the first revalidation, and each case then sets the state of each of the
    // three links.
    mixer.talkback_revalidate_all_connections();
    ASSERT_EQ(made.size(), 3u);
    struct link_t {
        bool connected, connecting;
        const char* problem;
    };
    struct case_t {
        const char* name;
        link_t own, s3, s5;
        talkback_link_e state;
        const char* problem;
    };
    const case_t cases[] = {
        {"none up, no reason", {false, false, ""}, {false, false, ""}, {false, false, ""}, talkback_link_not_connected, ""},
        {"one retrying with a reason", {false, false, ""}, {false, true, "refused"}, {false, false, ""},
         talkback_link_connecting, "refused"},
        {"the own one's reason first", {false, false, "own"}, {false, true, "refused"}, {false, false, ""},
         talkback_link_connecting, "own"},
        {"then by session", {false, false, ""}, {false, false, ""}, {false, true, "five"}, talkback_link_connecting,
         "five"},
        {"one up hides the others' reasons", {false, true, "own"}, {true, false, ""}, {false, false, "five"},
         talkback_link_connected, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [id, l] : {std::pair{0u, c.own}, std::pair{3u, c.s3}, std::pair{5u, c.s5}}) {
            made[id]->connected = l.connected;
            made[id]->connecting = l.connecting;
            made[id]->problem = l.problem;
        }
        const talkback_link_t link = mixer.talkback_link();
        EXPECT_EQ(link.state, c.state);
        EXPECT_EQ(link.problem, c.problem);
        EXPECT_EQ(mixer.talkback_link_state(), c.state);
    }
}

TEST_F(mixer_talkback, the_own_session_gets_no_link_and_a_disconnected_transmitter_none_of_its_own) {
    // The own session's name matches session 5, so only session 3 gets a link. Once the
    // transmitter is disconnected, the own link (id 0) is closed as well.
    tr.own_session = "srv-5";  // session 5 is the user's own stream
    mixer.talkback_revalidate_all_connections();
    EXPECT_TRUE(mixer.get_talkback_connection(3));
    EXPECT_FALSE(mixer.get_talkback_connection(5));
    tr.connected = false;
    mixer.talkback_revalidate_all_connections();
    EXPECT_FALSE(mixer.get_talkback_connection(0));
    EXPECT_TRUE(mixer.get_talkback_connection(3));
}

}  // namespace
