// The receiver processor without a service: joining links, colours, the
// speed display, network warnings, MIDI and time-code ports, the settings
// part and the page values of sessions that have no client.
#include <gtest/gtest.h>

#include "mixer/channels_mixer.h"
#include "mixer/mixer_fakes.h"
#include "rc_fixture.h"
#include "service/midi_json.h"
#include "support/captured_log.h"

namespace {

using namespace rc_test;
using nlohmann::json;

// The exact wording the receiver shows for every rejected link. The link cases compare the panel
// text against it, so any change to the processor's message must be made here too.
const std::string incorrect_link = "Incorrect Streaming Link.  Please copy and paste correct streaming link";

// A mixer on a stand-in output device, running or not, for the receiver's
// MIDI path; the receiver forgets it when it goes.
struct output_mixer_t {
    // Members are built in declaration order, so `tr` exists before the mixer's constructor
    // receives it and is destroyed after the mixer.
    mixer_test::fake_tr_t tr;
    receiver_processor_t& rp;
    channels_mixer_t mixer;
    // `with_device` and `running` give the states the MIDI gating test walks through.
    // refresh_device_state runs in every case, so the mixer's device state matches output_device
    // before `running` is set.
    output_mixer_t(receiver_processor_t& r, bool with_device, bool running) : rp(r), mixer(tr, r, nullptr) {
        if (with_device) mixer.output_device = mixer_test::detached_handle();
        mixer.refresh_device_state();
        mixer.running = running;
    }
    // The mixer is stopped and the processor's mixer is cleared before the members are destroyed.
    // A processor that outlives this helper, as the fixture's does across loop iterations, then
    // holds no pointer to a destroyed mixer.
    ~output_mixer_t() {
        mixer.running = false;
        rp.set_mixer(nullptr);
    }
};

// Each test builds a fresh rc_processor_env_t, so sessions, colours, timers and recorded GUI lines
// never carry over from one test to the next.
class rc_processor_t : public ::testing::Test {
protected:
    rc_processor_env_t env;
    receiver_processor_t& rp() { return *env.rp; }
    // Builds a link in the accepted form: a lower-case scheme, /sessions/ right after the host,
    // and a sess_id query value.
    std::string link(const std::string& sess) { return "https://127.0.0.1:9/sessions/?sess_id=" + sess; }
};

TEST_F(rc_processor_t, links_are_checked_before_a_session_is_joined) {
    struct case_t {
        std::string link;
        bool joins;
    };
    // Only lower-case http or https with /sessions/ directly after the host and a sess_id value
    // joins, and a trailing fragment such as "#o1" is still accepted. An upper-case scheme, an
    // extra path segment, another scheme, a missing sess_id and an empty string are all rejected.
    const std::vector<case_t> cases = {
        {"https://127.0.0.1:9/sessions/?sess_id=a1#o1", true},
        {"http://127.0.0.1:9/sessions/?sess_id=a2", true},
        {"HTTPS://127.0.0.1:9/sessions/?sess_id=a3", false},
        {"https://127.0.0.1:9/x/sessions/?sess_id=a4", false},
        {"ftp://127.0.0.1:9/sessions/?sess_id=a5", false},
        {"https://127.0.0.1:9/sessions/?other=a6", false},  // no session id
        {"", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.link);
        // Clearing for each case lets the panel and sessions_list counts apply to this link alone.
        env.gui.clear();
        const int32_t before = rp().joined_session_count();
        rp().connect_to_link(c.link);
        EXPECT_EQ(rp().joined_session_count(), before + (c.joins ? 1 : 0));
        const auto panels = env.gui.panels();
        if (c.joins) {
            EXPECT_TRUE(panels.empty());
            EXPECT_EQ(env.gui.count("sessions_list"), 1u);
            // A successful join also creates a session client, found through the newest id in
            // session_ids.
            EXPECT_NE(rp().session_client(rp().session_ids().back()), nullptr);
        } else {
            ASSERT_EQ(panels.size(), 1u);
            EXPECT_EQ(panels[0].text, incorrect_link);
            EXPECT_EQ(panels[0].panel_color, "#FF8F00");
            EXPECT_EQ(panels[0].text_color, "#1D1D1D");
            EXPECT_EQ(panels[0].timer_time_ms, 3000);
            // The panel goes to tab 1 and is the first line recorded after the clear, so a
            // rejection makes no other GUI call before it.
            EXPECT_EQ(env.gui.lines().front(), "panel 1 " + incorrect_link);
        }
    }
}

// Four joins reach the limit. At the limit, neither a valid fifth link nor a malformed one
// produces any GUI line, not even the incorrect-link panel that a bad link shows below the limit.
TEST_F(rc_processor_t, four_sessions_at_most_and_nothing_shown_beyond) {
    for (int i = 0; i < 4; ++i) rp().connect_to_link(link("s" + std::to_string(i)));
    ASSERT_EQ(rp().joined_session_count(), 4);
    env.gui.clear();
    rp().connect_to_link(link("s5"));
    rp().connect_to_link("not a link");
    EXPECT_EQ(rp().joined_session_count(), 4);
    EXPECT_TRUE(env.gui.lines().empty());
}

// Colours are handed out in pool order as sessions join. Removing the second session frees its
// colour, and the next join takes that freed colour rather than none.
TEST_F(rc_processor_t, colours_come_in_pool_order_and_are_reused) {
    for (int i = 0; i < 4; ++i) rp().connect_to_link(link("s" + std::to_string(i)));
    auto ids = rp().session_ids();
    const std::vector<std::string> pool = {"#0073FF", "#EA6F00", "#00FFE1", "#FFCD37"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rp().session_color(ids[i]), pool[i]);
    // Ordinals count from 1, so the third joined session answers 3.
    EXPECT_EQ(rp().session_ordinal(ids[2]), 3);
    rp().remove_session(ids[1]);
    EXPECT_EQ(rp().session_color(ids[1]), "");
    // After the removal three sessions remain, and that count is what a session that is not joined
    // answers.
    EXPECT_EQ(rp().session_ordinal(ids[1]), 3) << "not joined: the session count";
    EXPECT_EQ(env.gui.count("sessions_names"), 1u);
    rp().connect_to_link(link("s9"));
    EXPECT_EQ(rp().session_color(rp().session_ids().back()), "#EA6F00");
    // No free colour: logged, none given.
    test::captured_log_t log;
    rp().replace_color_session_in_map(0, 4242);
    EXPECT_EQ(rp().session_color(4242), "");
    EXPECT_NE(log.text().find("replace_color_session_in_map, expected session not found"), std::string::npos);
}

// Each amount is split across two session ids, so the display shows the sum over sessions. 1048576
// bytes still shows as 1024 KB/s, while one byte more switches to MB with two decimals, and
// 1572864 bytes gives 1.50 MB/s.
TEST_F(rc_processor_t, the_speed_display_shows_and_restarts_the_count) {
    struct case_t {
        uint64_t bytes;
        std::string text;
    };
    for (const case_t& c : {case_t{0, "0 KB/s"}, case_t{1048576, "1024 KB/s"}, case_t{1048577, "1.00 MB/s"},
                            case_t{3 * 1048576, "3.00 MB/s"}, case_t{1572864, "1.50 MB/s"}}) {
        env.gui.clear();
        rp().audio_bytes_received(101, c.bytes / 2);
        rp().audio_bytes_received(102, c.bytes - c.bytes / 2);
        env.timers.at(2).fire();  // the 1 s speed timer
        // One fire writes the same text to the status_tr_ field first, then to the status_rc_
        // field, and nothing else.
        EXPECT_EQ(env.gui.lines(), (std::vector<std::string>{"text status_tr_speed_text_down " + c.text,
                                                             "text status_rc_speed_text_down " + c.text}));
        // Reading the display right after the fire gives zero, so the timer's tick resets the byte
        // count.
        EXPECT_EQ(rp().update_speed_display(), "0 KB/s") << "the count restarts";
    }
}

TEST_F(rc_processor_t, network_warnings_wait_for_the_quiet_period_after_a_status_change) {
    // The warning calls take the session id as unsigned, hence `u`.
    const int32_t id = rp().add_session(link("w"), "");
    const uint32_t u = static_cast<uint32_t>(id);
    const std::string text = "You are experiencing internet connection issues";
    auto shown = [&] { return env.gui.count("panel 1 " + text); };
    // Before any status change or audio stop: hidden.
    rp().show_warning(u, text);
    EXPECT_EQ(shown(), 0u);
    // A status change starts 5 s of quiet.
    rp().connection_status_changed(u);
    // The timer is checked after drain_gui, so any GUI work the status change posted has already
    // run.
    drain_gui();
    fake_timer_t& quiet = env.timers.at(1);
    ASSERT_TRUE(quiet.running);
    EXPECT_DOUBLE_EQ(quiet.interval, 5000.0);
    rp().show_warning(u, text);  // 4 s later, say
    EXPECT_EQ(shown(), 0u);
    // The tick stops its own timer, and only then may warnings show.
    quiet.fire();  // the quiet period has ended
    EXPECT_FALSE(quiet.running);
    rp().show_warning(u, text);
    ASSERT_EQ(shown(), 1u);
    const gui_message_info_t m = env.gui.panels().back();
    EXPECT_EQ(m.panel_color, "#FF0303");
    EXPECT_EQ(m.text_color, "#FFFFFF");
    EXPECT_EQ(m.timer_time_ms, 3000);
    // Muted here: dropped.
    rp().toggle_session_mute(id);
    rp().show_warning(u, text);
    EXPECT_EQ(shown(), 1u);
    rp().toggle_session_mute(id);
    // From the audio thread (inside a block) only a flag; the GUI tick shows it.
    rp().audio_block_begin();
    rp().show_warning(u, text);
    rp().audio_block_end();
    EXPECT_EQ(shown(), 1u);
    env.tick();
    EXPECT_EQ(shown(), 2u);
    env.tick();
    EXPECT_EQ(shown(), 2u);
}

TEST_F(rc_processor_t, midi_ports_follow_keys_and_unplugging) {
    env.ports->plug_output("Synth A", 10);
    env.ports->plug_output("Synth B", 11);
    const int32_t a = md_name_key("Synth A");
    const int32_t b = md_name_key("Synth B");
    // Outputs are chosen by md_name_key of the port name, and a key with no plugged port leaves
    // the output name empty.
    rp().set_midi_output(a);
    rp().set_mtcg_output(b);
    EXPECT_EQ(rp().midi_output_name(), "Synth A");
    EXPECT_EQ(rp().midi_output_key(), a);
    EXPECT_EQ(rp().mtcg_output_key(), b);
    rp().set_midi_output(md_name_key("no such port"));
    EXPECT_EQ(rp().midi_output_name(), "");
    rp().set_midi_output(a);
    env.gui.clear();
    // The test manager runs port changes at once, so by the next line the MIDI output has been
    // released. The time-code output on another port keeps its key.
    env.ports->unplug_output(10);
    EXPECT_EQ(rp().midi_output_name(), "") << "released at the list change";
    EXPECT_EQ(rp().mtcg_output_key(), b);
    EXPECT_EQ(env.gui.count("midi_list 0"), 1u);
    const json outputs = rp().midi_outputs_json();
    ASSERT_EQ(outputs.size(), 2u);
    // The output list always starts with "None" at value 0, followed only by the ports still
    // plugged.
    EXPECT_EQ(outputs[0], json({{"element_name", "None"}, {"element_value", 0}}));
    EXPECT_EQ(outputs[1], json({{"element_name", "Synth B"}, {"element_value", b}}));
}

TEST_F(rc_processor_t, midi_of_the_source_session_is_sent_and_shown) {
    output_mixer_t output(rp(), true, true);
    env.ports->plug_output("Synth", 10);
    rp().set_midi_output(md_name_key("Synth"));
    const int32_t id = rp().add_session(link("m"), "");
    const int32_t other = rp().add_session(link("n"), "");
    clock_reset_t reset;
    reset.valid = true;
    // A reset ten seconds past the wall clock makes each message due in the future, so the late
    // report below comes only from the past-due reset.
    reset.sec = static_cast<int64_t>(env.wall.load()) + 10;  // due well ahead
    auto send = [&](int32_t session, size_t length) {
        midi_message_t m;
        m.bytes.assign(length, 0x01);
        // Three-byte messages are note-ons; longer ones are framed by 0xF0 and 0xF7.
        m.bytes[0] = length > 3 ? 0xF0 : 0x90;
        if (length > 3) m.bytes.back() = 0xF7;
        rp().received_midi_data(static_cast<uint32_t>(session), m, reset, 0.01);
    };
    auto sent = [&] { return env.ports->sent().size(); };
    send(id, 3);
    EXPECT_EQ(sent(), 0u) << "no source chosen";
    rp().set_midi_source_session(id);
    send(other, 3);
    EXPECT_EQ(sent(), 0u) << "not the source";
    send(id, 3);
    EXPECT_EQ(sent(), 1u);
    EXPECT_EQ(env.gui.count("midi_msg 1"), 1u);
    // 255 bytes are sent whole, while 256 are refused with a log line, so 255 is the longest
    // message accepted.
    send(id, 255);
    EXPECT_EQ(sent(), 2u);
    EXPECT_EQ(env.ports->sent().back().bytes.size(), 255u);
    test::captured_log_t log;
    send(id, 256);
    EXPECT_EQ(sent(), 2u);
    EXPECT_NE(log.text().find("midi with 256 length received"), std::string::npos);
    EXPECT_FALSE(rp().midi_late_reported());
    // A message already past its due time is late, once.
    reset.sec = static_cast<int64_t>(env.wall.load()) - 10;
    // Two past-due messages give one midi_late notice: lateness is reported once.
    send(id, 3);
    send(id, 3);
    EXPECT_TRUE(rp().midi_late_reported());
    EXPECT_EQ(env.gui.count("midi_late"), 1u);
    // An invalid clock record: nothing.
    reset.valid = false;
    const size_t before = sent();
    send(id, 3);
    EXPECT_EQ(sent(), before);
}

TEST_F(rc_processor_t, midi_is_neither_sent_nor_shown_without_a_running_output_device) {
    env.ports->plug_output("Synth", 10);
    rp().set_midi_output(md_name_key("Synth"));
    const int32_t id = rp().add_session(link("m"), "");
    rp().set_midi_source_session(id);
    clock_reset_t reset;
    reset.valid = true;
    reset.sec = static_cast<int64_t>(env.wall.load()) + 10;
    midi_message_t note;
    note.bytes = {0x90, 0x40, 0x7F};
    struct case_t {
        const char* name;
        bool mixer;
        bool device;
        bool running;
        size_t sent;
    };
    const case_t cases[] = {
        {"no mixer", false, false, false, 0},
        {"no output device", true, false, true, 0},
        {"an output device, audio stopped", true, true, false, 0},
        {"an output device running", true, true, true, 1},
    };
    // Each case builds its own output_mixer_t, which clears the processor's mixer when it goes.
    // Only a mixer with an output device and running set lets the note out, and the midi_msg count
    // follows the same gate.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        env.gui.clear();
        const size_t before = env.ports->sent().size();
        std::unique_ptr<output_mixer_t> output;
        if (c.mixer) output = std::make_unique<output_mixer_t>(rp(), c.device, c.running);
        rp().received_midi_data(static_cast<uint32_t>(id), note, reset, 0.01);
        EXPECT_EQ(env.ports->sent().size() - before, c.sent);
        EXPECT_EQ(env.gui.count("midi_msg 1"), c.sent);
    }
}

TEST_F(rc_processor_t, settings_part_round_trip_and_bad_values) {
    env.ports->plug_output("Synth", 10);
    env.ports->plug_output("Clock", 11);
    const int32_t synth = md_name_key("Synth");
    const int32_t clock = md_name_key("Clock");
    rp().read_settings({{"midi_output_uid", synth},
                        {"mtcg",
                         {{"is_on", false},
                          {"fps", "25"},
                          {"offset_frames", 12},
                          {"output", "mtc_out_ext_device"},
                          {"mtcg_output_uid", clock}}},
                        {"video_file_start_timecode_overridden_by_user", "01:00:00:00"}});
    // write_settings reproduces the first read key for key, so a full part survives a round trip
    // unchanged.
    json written = json::object();
    rp().write_settings(written);
    EXPECT_EQ(written, json({{"midi_output_uid", synth},
                             {"mtcg",
                              {{"is_on", false},
                               {"fps", "25"},
                               {"offset_frames", 12},
                               {"output", "mtc_out_ext_device"},
                               {"mtcg_output_uid", clock}}},
                             {"video_file_start_timecode_overridden_by_user", "01:00:00:00"}}));

    // Unknown texts and wrong types: logged, current values kept; no "mtcg":
    // the generator and its port stay; no "midi_output_uid": the port goes.
    test::captured_log_t log;
    // "fps" 23 and "output" nowhere are unknown texts, while a string offset and a numeric is_on
    // are wrong types. All four are logged and the earlier values kept, which leaves "mtcg" as it
    // was written before.
    rp().read_settings({{"mtcg",
                         {{"fps", "23"}, {"output", "nowhere"}, {"offset_frames", "x"}, {"is_on", 1},
                          {"mtcg_output_uid", clock}}}});
    json again = json::object();
    rp().write_settings(again);
    EXPECT_EQ(again["mtcg"], written["mtcg"]);
    EXPECT_EQ(again["midi_output_uid"], 0);
    // A read without the override key clears it, so none is written.
    EXPECT_FALSE(again.contains("video_file_start_timecode_overridden_by_user"));
    for (const char* key : {"unknown \"fps\" 23", "unknown \"output\" nowhere", "\"offset_frames\" has the wrong type",
                            "\"is_on\" has the wrong type"})
        EXPECT_NE(log.text().find(key), std::string::npos) << key;
    rp().read_settings({{"midi_output_uid", synth}});
    EXPECT_EQ(rp().mtcg_output_key(), clock) << "no \"mtcg\": the time-code port stays";
    // A part that is no object is logged and ignored.
    rp().read_settings(json::array());
    EXPECT_EQ(rp().midi_output_key(), synth);
    // A zero override is not written.
    rp().read_settings({{"midi_output_uid", synth}, {"video_file_start_timecode_overridden_by_user", "00:00:00:00"}});
    json zero = json::object();
    rp().write_settings(zero);
    EXPECT_FALSE(zero.contains("video_file_start_timecode_overridden_by_user"));
}

TEST_F(rc_processor_t, page_values_without_clients) {
    EXPECT_EQ(rp().sessions_status_json(), json::array());
    // With no recent sessions the value is null, not an empty array. Once entries exist, the
    // newest comes first.
    EXPECT_EQ(rp().recent_sessions_json(), nullptr);
    EXPECT_EQ(rp().sessions_list_json(true), json::array({{{"element_name", "None"}, {"element_value", 0}}}));
    // Both lists start with a "None" entry, but the sources list gives its value as the string "0"
    // where the sessions list gives the number 0.
    EXPECT_EQ(rp().midi_sources_json(), json::array({{{"element_name", "None"}, {"element_value", "0"}}}));
    EXPECT_EQ(rp().mtcg_fps_list_json(),
              json::parse(R"([{"element_name":"24","element_value":0},{"element_name":"25","element_value":1},
                              {"element_name":"30d","element_value":2},{"element_name":"30","element_value":3}])"));
    // A session that is not joined still answers, from the defaults.
    const json unknown = rp().session_status_json(555);
    // An id that was never joined still answers with defaults and echoes the id back.
    EXPECT_EQ(unknown, json::parse(R"({"available_streams":null,"codec_name":"PCM 0","host_name":"",
        "info_message_background_color":"","info_message_color":"#1D1D1D","info_message_text_left":"",
        "info_message_text_right":"","latency":"0.50 sec","sample_rate":"0.0 kHz","selected_audio_stream":"",
        "session_color":"","session_name":"","session_unique_id":555,"stream_muted":false,"streams_num":1})"));
    rp().add_recent_session("A", "la");
    rp().add_recent_session("B", "lb");
    EXPECT_EQ(rp().recent_sessions_json(), json::array({"B", "A"}));
}

}  // namespace

namespace {

// Keeps every latency passed to the hooks, in order, so the test can see both a live call and a
// replay.
struct latency_hooks_t : rc_video_hooks_it {
    std::vector<double> latencies;
    void set_output_latency(double seconds) override { latencies.push_back(seconds); }
};

}  // namespace

TEST_F(rc_processor_t, the_output_latency_reaches_the_video_hooks_now_and_later) {
    latency_hooks_t first;
    rp().set_video_hooks(&first);
    // A latency change reaches the hooks already set at once.
    rp().output_latency_changed(0.0125);
    EXPECT_EQ(first.latencies.back(), 0.0125);
    // Hooks set after the device started hear the figure too.
    latency_hooks_t second;
    rp().set_video_hooks(&second);
    // set_video_hooks replays the last latency to newly set hooks exactly once.
    EXPECT_EQ(second.latencies, std::vector<double>{0.0125});
    // The hooks are cleared before these locals go, so the processor keeps no pointer to them.
    rp().set_video_hooks(nullptr);
}
