// Notifications from a worker thread reach the main page as the page
// protocol has them: the function, and the argument written out whole
// (a double keeps its fraction, null stays null, absent keys stay absent).
#include <thread>

#include "gui_fixture.h"

namespace gui_test {
namespace {

class gui_notify : public gui_test_base {
protected:
    // The calls `notify` makes when run on a worker thread, as "fn arg" lines.
    std::vector<std::string> calls_from_worker(const std::function<void(exposed_gui_t&)>& notify) {
        // Earlier cases and the fixture's own setup leave calls behind, so clearing here makes the
        // returned lines only those this notification caused.
        page->calls.clear();
        // The lambda captures by reference, which holds only because join() waits for the worker
        // before `notify` and `gui` could go out of scope.
        std::thread([&] { notify(*gui); }).join();
        // The worker must not reach the page directly, so nothing may be recorded before drain();
        // a recorded call here means the notification ran the page function on the worker thread.
        EXPECT_TRUE(page->calls.empty()) << "ran on the worker thread";
        // The queued page calls are recorded only after drain(), so reading `page->calls` before
        // it would give an empty list for every case.
        drain();
        std::vector<std::string> lines;
        for (const page_call_t& c : page->calls) {
            // Calls that is_unsolicited picks out are skipped, so the expected lists in the cases
            // hold only the calls the notification itself asked for.
            if (is_unsolicited(c)) continue;
            // nlohmann::json keeps object keys sorted and dump() writes them compactly, which is
            // why every expected argument lists its keys alphabetically and a double such as 0.0
            // keeps its ".0".
            lines.push_back(c.fn + " " + c.arg.dump());
        }
        return lines;
    }
};

// Table-driven: each case's notification runs on a worker thread and its drained calls must equal
// `calls` exactly, in order; an empty list means no page function may be called.
TEST_F(gui_notify, each_notification_calls_its_page_function_with_its_argument) {
    // `name` feeds SCOPED_TRACE and also selects the one case whose expected lines are built at
    // run time.
    struct case_t {
        const char* name;
        std::function<void(exposed_gui_t&)> notify;
        std::vector<std::string> calls;
    };
    // Only `text` is set; the expected line shows what the page receives for every other field,
    // such as button_color "transparent" and timer_time_ms 0, so all ten keys are present.
    gui_message_info_t text_only;
    text_only.text = "Hello";
    const std::vector<case_t> cases = {
        {"a master control keeps its id; unity gain is the double 0.0",
         [](exposed_gui_t& g) { g.notify_channel_volume_changed("mixer_channel_volume_master", -1, 0.0); },
         {R"(cpp2js_change_volume_value {"control_id":"mixer_channel_volume_master","value":0.0})"}},
        {"a channel control gets its index",
         [](exposed_gui_t& g) { g.notify_channel_volume_changed("mixer_channel_volume_master", 0, -6.5); },
         {R"(cpp2js_change_volume_value {"control_id":"mixer_channel_volume_master_0","value":-6.5})"}},
        {"mute of transmit channel 3, muted",
         [](exposed_gui_t& g) { g.notify_channel_mute_changed("tr_mixer_channel_mute_button", 3, false); },
         {R"(cpp2js_mute_button_changed {"control_id":"tr_mixer_channel_mute_button_3","is_button_on":false})"}},
        {"the master mute has no suffix",
         [](exposed_gui_t& g) { g.notify_channel_mute_changed("mixer_channel_mute_button_master", -1, true); },
         {R"(cpp2js_mute_button_changed {"control_id":"mixer_channel_mute_button_master","is_button_on":true})"}},
        {"solo always carries its index",
         [](exposed_gui_t& g) { g.notify_channel_solo_changed("rc_mixer_channel_solo_button", 2, true); },
         {R"(cpp2js_solo_button_changed {"control_id":"rc_mixer_channel_solo_button_2","is_button_on":true})"}},
        {"pan of the listenback bus",
         [](exposed_gui_t& g) { g.notify_channel_panner_changed("mixer_channel_panner_listenback", -1, 0.25); },
         {R"(cpp2js_change_panner_value {"control_id":"mixer_channel_panner_listenback","value":0.25})"}},
        {"an empty label is the empty string",
         [](exposed_gui_t& g) { g.notify_textContent_changed("status_latency_text", ""); },
         {R"(cpp2js_change_textContent {"control_id":"status_latency_text","label":""})"}},
        {"scrollable text",
         [](exposed_gui_t& g) {
             // Both the container id and the control id pass through unchanged, beside the label.
             g.notify_scrollable_textContent_changed("tr_mixer_channel_block_1", "tr_mixer_channel_label_1", "Kick");
         },
         {R"(cpp2js_change_scrollable_textContent {"container_id":"tr_mixer_channel_block_1","control_id":"tr_mixer_channel_label_1","label":"Kick"})"}},
        {"value and display",
         [](exposed_gui_t& g) {
             // Two notifications in one case give two page calls, in the order they were made.
             g.notify_value_changed("tr_session_name", "Mix A");
             g.notify_display_changed("listenback_mixer_channel_and_label_block", "none");
         },
         {R"(cpp2js_change_value {"control_id":"tr_session_name","value":"Mix A"})",
          R"(cpp2js_change_display {"control_id":"listenback_mixer_channel_and_label_block","display":"none"})"}},
        {"an information message of only a text carries all ten keys",
         [text_only](exposed_gui_t& g) { g.activate_info_message_panel(current_tab_receive, text_only); },
         {R"(cpp2js_activate_message_panel {"button_color":"transparent","button_text":"","button_text_color":"","link":"","link_color":"","panel_color":"","panel_id":"rc_info_message_block","text":"Hello","text_color":"","timer_time_ms":0})"}},
        {"closing the transmit panel",
         [](exposed_gui_t& g) { g.deactivate_info_message_panel(current_tab_transmit); },
         {R"(cpp2js_deactivate_message_panel {"panel_id":"tr_info_message_block"})"}},
        {"a MIDI message without data sends nothing",
         [](exposed_gui_t& g) { g.notify_midi_message_received(current_tab_transmit, {"", "1", "64"}); },
         {}},
        {"a MIDI message of the receive tab",
         [](exposed_gui_t& g) { g.notify_midi_message_received(current_tab_receive, {"Note On C3", "1", "100"}); },
         {R"(cpp2js_midi_message_received {"channel_part":"1","data_part":"Note On C3","tab_prefix":"rc","value_part":"100"})"}},
        {"the message panel has no button id",
         [](exposed_gui_t& g) { g.notify_message_panel_collapse(); },
         {R"(cpp2js_collapse_panel {"is_collapse":true,"panel_id":"system_message_block"})"}},
        {"a password panel has a focus id and no button id",
         [](exposed_gui_t& g) { g.notify_password_panel_collapse(current_tab_receive); },
         {R"(cpp2js_collapse_panel {"focus_id":"rc_password_input","is_collapse":true,"panel_id":"rc_password_block"})"}},
        {"the users panel carries only its flag",
         [](exposed_gui_t& g) { g.notify_tr_users_panel_collapse(); },
         {R"(cpp2js_collapse_users_panel {"is_collapse":true})"}},
        {"status panel, both tabs, unfolded",
         [](exposed_gui_t& g) { g.notify_status_panel_collapse(); },
         {R"(cpp2js_collapse_panel {"button_id":"i_button","is_collapse":false,"panel_id":"tr_status_block"})",
          R"(cpp2js_collapse_panel {"button_id":"i_button","is_collapse":false,"panel_id":"rc_status_block"})"}},
        {"an unfolded video panel stays open on the transmit tab",
         [](exposed_gui_t& g) {
             // The flag is read by notify_video_panel_collapse; false here gives is_collapse false
             // for both the transmit and receive video panels.
             g.video_panel_collapsed = false;
             g.notify_video_panel_collapse();
         },
         {R"(cpp2js_collapse_panel {"button_id":"video_button","is_collapse":false,"panel_id":"tr_video_block"})",
          R"(cpp2js_collapse_panel {"button_id":"sync_button","is_collapse":false,"panel_id":"rc_video_mtcg_block"})"}},
        {"the receive tab, then the video panels",
         [](exposed_gui_t& g) {
             // The collapsed flag and the tab are set before notifying, because the tab change
             // also re-sends both video panels with is_collapse true.
             g.video_panel_collapsed = true;
             g.current_tab = current_tab_receive;
             g.notify_active_tab_changed();
         },
         {R"(cpp2js_activate_receiver_tab null)",
          R"(cpp2js_collapse_panel {"button_id":"video_button","is_collapse":true,"panel_id":"tr_video_block"})",
          R"(cpp2js_collapse_panel {"button_id":"sync_button","is_collapse":true,"panel_id":"rc_video_mtcg_block"})"}},
        {"no receive channels: the list is null, the outputs hold None",
         [](exposed_gui_t& g) { g.notify_rc_channels_list_changed(); },
         {R"(cpp2js_update_rc_channels_list {"channels_list":null,"output_names_list":[{"element_name":"None","element_value":-1}]})"}},
        {"labels of a tab without channels are null",
         [](exposed_gui_t& g) { g.notify_channel_labels_changed(current_tab_receive); },
         {R"(cpp2js_update_channel_labels {"channel_labels_list":null,"tab_prefix":"rc"})"}},
        {"the master outputs, then the master display value",
         [](exposed_gui_t& g) { g.notify_master_outputs_changed(); },
         {R"(cpp2js_update_popup_list {"elements":[{"element_name":"None","element_value":-1}],"popup_element_name":"mixer_channel_popup_master","selected_element":-1})",
          R"(cpp2js_change_mixer_display_value {"control_id":"mixer_channel_display_text_master","value":"-1"})"}},
        {"no session joined",
         [](exposed_gui_t& g) { g.notify_rc_connected_sessions_list_changed(); },
         {R"(cpp2js_update_rc_connected_sessions_list {"connected_sessions_list":[],"maximum_allowed_sessions_number":4})"}},
        {"the session popups with no session: None selected, no video sessions",
         [](exposed_gui_t& g) { g.notify_rc_connected_sessions_names_changed(); },
         {R"(cpp2js_update_popup_list {"elements":[{"element_name":"None","element_value":"0"}],"popup_element_name":"rc_midi_source_popup","selected_element":0})",
          R"(cpp2js_update_popup_list {"elements":[{"element_name":"None","element_value":0}],"popup_element_name":"rc_mtcg_source_popup","selected_element":0})",
          R"(cpp2js_rc_video_list_of_session_changed {"elements":null,"source_kind":"vrsk_none","source_sess_id":0,"sync_to_sess_id":0})"}},
        {"the connect button's limit",
         [](exposed_gui_t& g) { g.notify_rc_connect_button_disable_changed(); },
         {R"(cpp2js_update_rc_connect_buttom_disabled {"maximum_allowed_sessions_number":4})"}},
        {"the recorder at start",
         [](exposed_gui_t& g) { g.notify_rc_audio_recorder_status_changed(); },
         {R"(cpp2js_rc_audio_recorder_status_changed {"file_name_set":false,"is_playing":false,"is_recording":false})",
          // the mixer's times follow
          R"(cpp2js_rc_audio_recorder_position_changed {"current_time":"00:00","position":0,"total_time":"00:00"})"}},
        {"the status line passes its four values through",
         [](exposed_gui_t& g) { g.notify_rc_gradient_line_status(true, "#06E537", "#272728", "Receiving Audio"); },
         {R"(cpp2js_rc_gradient_line_status_changed {"color":"#06E537","gradient_on":true,"message_text":"Receiving Audio","text_color":"#272728"})"}},
        {"talkback and listenback switches",
         [](exposed_gui_t& g) {
             // Each switch sends its own call, talkback first, with its bool under "status".
             g.notify_talkback_status_changed(true);
             g.notify_listenback_status_changed(false);
         },
         {R"(cpp2js_talkback_status_changed {"status":true})", R"(cpp2js_listenback_status_changed {"status":false})"}},
        {"a position object goes unchanged",
         [](exposed_gui_t& g) {
             // The JSON object is forwarded as the argument without added keys.
             g.notify_tr_audio_file_playback_position_changed(nlohmann::json{{"position", 0.5}});
         },
         {R"(cpp2js_tr_audio_file_position_changed {"position":0.5})"}},
        {"the audio files and their controls",
         [](exposed_gui_t& g) {
             // The files array goes under "files_list" and the bool under
             // "enable_playback_controls".
             g.notify_tr_audio_files_status_changed(nlohmann::json::array({{{"file_index", 0}}}), true);
         },
         {R"(cpp2js_tr_audio_files_status_changed {"enable_playback_controls":true,"files_list":[{"file_index":0}]})"}},
        {"the listeners list, empty",
         [](exposed_gui_t& g) { g.notify_users_list_changed(); },
         {R"(cpp2js_update_users_list {"users_aprove_required":false,"users_list":null})"}},
        {"no login yet: no server, nothing sent without a device",
         [](exposed_gui_t& g) { g.notify_tr_connection_status_changed(); },
         {}},  // compared below: the session name is the transmitter's own choice
        {"pages that are closed get nothing",
         [](exposed_gui_t& g) {
             // None of these five notifications may reach the page, so the expected list is empty.
             g.notify_audio_device_list_changed(true);
             g.notify_buffersize_list_changed();
             g.notify_quality_list_changed();
             g.notify_sample_rate_list_changed(false);
             g.notify_recent_sessions_list_changed(current_tab_transmit);
         },
         {}},
    };
    // All cases share this one loaded gui, so state a case sets, like video_panel_collapsed or
    // current_tab, stays set for the cases after it and the table order matters.
    make_loaded_gui();
    for (const case_t& c : cases) {
        // Adds the case name to any failure message raised inside this iteration.
        SCOPED_TRACE(c.name);
        // rfind with position 0 is a starts-with test on the name.
        if (std::string(c.name).rfind("no login yet", 0) == 0) {
            // The session name comes from the transmitter, so dumping it through nlohmann::json
            // quotes and escapes it exactly as the page argument would.
            const std::string expected =
                R"(cpp2js_connection_status_changed {"enable_login":true,"input_device_selected":false,"sending_enabled":false,"server_name":"","tr_session_name":)" +
                nlohmann::json(transmitter->get_session_name()).dump() + "}";
            // This notification sends two calls: the connection status, then the "Not logged in"
            // text.
            EXPECT_EQ(calls_from_worker(c.notify),
                      (std::vector<std::string>{expected,
                                                R"(cpp2js_tr_connection_text {"is_error":false,"text":"Not logged in"})"}));
            // Skips the generic comparison, whose empty expected list does not apply to this case.
            continue;
        }
        EXPECT_EQ(calls_from_worker(c.notify), c.calls);
    }
}

// Called on the test's own thread with no drain(), so the page call must already be recorded when
// the notification returns.
TEST_F(gui_notify, a_notification_on_the_gui_thread_has_called_the_page_when_it_returns) {
    make_loaded_gui();
    gui->notify_talkback_status_changed(true);
    ASSERT_EQ(page->calls.size(), 1u);
    EXPECT_EQ(page->calls[0].fn, "cpp2js_talkback_status_changed");
}

// Positions use a fake clock in `now_ns`; unforced reports are held to one per 66 ms, and a held
// or forced report updates the position that a still-pending call will send.
TEST_F(gui_notify, transport_positions_are_throttled_and_the_pending_call_sends_the_newest) {
    make_gui();
    // With a 1/1000 time base, positions are milliseconds: 1000 is 1.0 s, 2000 is 2.0 s.
    const md::time_base_t ms{1, 1000};
    // Before the page has loaded: stored, not sent.
    gui->notify_js_transport_location_updated(current_tab_transmit, false, 100, ms);
    drain();
    EXPECT_TRUE(page->args_of("cpp2js_video_transport_state").empty());

    // ASSERT, because every later step depends on the page being marked loaded.
    ASSERT_TRUE(page->deliver(nlohmann::json{{"message_type", "js2cpp_page_loaded"}}));
    drain();
    // Drops the calls that loading produced so positions() sees only transport reports.
    page->calls.clear();

    auto positions = [&] {
        std::vector<double> out;
        for (const nlohmann::json& a : page->args_of("cpp2js_video_transport_state"))
            out.push_back(a.at("playback_pos_sec").get<double>());
        return out;
    };
    std::thread worker([&] {
        // The first report after loading goes at once; one 10 ms later is held back.
        gui->notify_js_transport_location_updated(current_tab_transmit, false, 1000, ms);
        // 10'000'000 ns is 10 ms, well inside the 66 ms window, so the 1500 report is held back.
        now_ns += 10'000'000;
        gui->notify_js_transport_location_updated(current_tab_transmit, false, 1500, ms);
        // Forced while the first call is pending: dropped, but the pending
        // call sends this newest position.
        gui->notify_js_transport_location_updated(current_tab_transmit, true, 2000, ms);
    });
    worker.join();
    drain();
    // Only one call went out: the one queued by the 1000 report, which by the time it ran carried
    // the newest position, 2000, that is 2.0 s; 1.0 and 1.5 never reach the page.
    EXPECT_EQ(positions(), std::vector<double>{2.0});

    // Forced and nothing pending: not held back by the 66 ms.
    gui->notify_js_transport_location_updated(current_tab_transmit, true, 2500, ms);
    drain();
    // 66 ms after the last unforced send: through again.
    now_ns += 56'000'000;
    gui->notify_js_transport_location_updated(current_tab_transmit, false, 3000, ms);
    drain();
    EXPECT_EQ(positions(), (std::vector<double>{2.0, 2.5, 3.0}));
    const nlohmann::json last = page->args_of("cpp2js_video_transport_state").back();
    // The transmit tab is reported with the "tr_" prefix.
    EXPECT_EQ(last.at("prefix"), "tr_");
    // The transmit-tab report carries only seconds, with no timecode key.
    EXPECT_FALSE(last.contains("playback_pos_tc"));
}

TEST(gui_transport_state, seconds_and_timecode) {
    const frame_rate_t fps25{25.0, false, false};
    timecode_t one_hour;
    one_hour.hours = 1;
    // 96000 ticks at 1/48000 is 2.0 s; added to a one-hour start at 25 fps, that gives
    // 01:00:02:00, with zero frames since 2.0 s is whole.
    const nlohmann::json j = transport_state_json("rc_", true, 96000, md::time_base_t{1, 48000}, one_hour, fps25);
    EXPECT_EQ(j.dump(), R"({"is_playing":true,"playback_pos_sec":2.0,"playback_pos_tc":"01:00:02:00","prefix":"rc_"})");
    // With no timecode given, the key is left out entirely rather than sent as null, even with an
    // empty prefix and position 0.
    EXPECT_FALSE(transport_state_json("", false, 0, md::time_base_t{1, 1}, std::nullopt, fps25).contains("playback_pos_tc"));
}

}  // namespace
}  // namespace gui_test
