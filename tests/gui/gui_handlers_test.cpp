// The main page's messages: what each click, popup, drag and text does to
// the real mixer (no devices) and transmitter (no service) and which page
// calls follow; what a bad message does (nothing, one log line); the
// transmitter's quality and chat events; the desktop calls behind them.
#include <thread>

#include "gui_fixture.h"
#include "support/captured_log.h"

namespace gui_test {
namespace {

// The fixture for every test in this file is a controller whose page has announced itself, with
// three transmit channels in the mixer and an empty page call list.
class gui_handlers : public gui_test_base {
protected:
    void SetUp() override {
        gui_test_base::SetUp();
        if (IsSkipped()) return;
        make_loaded_gui();
        mixer->add_tr_channels(2);  // three transmit channels
        // Draining before clearing lets the page calls caused by the added channels arrive first,
        // so each test starts from an empty call list and checks see only its own messages.
        drain();
        page->calls.clear();
    }
    // Hands the message to the page's registered handler, then runs the queued GUI work so the
    // effects are in place when the test checks them; a type with no handler fails the test and
    // prints the message.
    void send(const json& message) {
        ASSERT_TRUE(page->deliver(message)) << message.dump();
        drain();
    }
    // Taking the fields by value lets a caller pass a braced literal; message_type is added to
    // that copy before it is sent.
    void click(json fields) {
        fields["message_type"] = "js2cpp_on_click";
        send(fields);
    }
    // Everything a message may change: the three parts of the settings and
    // the controller's view state.
    std::string state() {
        // All three parts write into one object, so a single dump covers the transmitter's and the
        // mixer's settings together with the controller's view flags and the desktop's clipboard,
        // launches and cursor changes.
        json s = json::object();
        transmitter->write_settings(s);
        mixer->write_settings(s);
        s["gui"] = {gui->current_tab,          gui->audio_panel_collapsed,   gui->midi_panel_collapsed,
                    gui->mixer_panel_collapsed, gui->video_panel_collapsed,   gui->status_panel_collapsed,
                    gui->tr_users_panel_collapsed, gui->message_panel_collapsed, gui->tr_streaming_on,
                    mixer->talkback_enabled.load(), mixer->listenback_enabled.load(),
                    transmitter->is_streaming(), desktop->clipboard, desktop->launched.size(),
                    desktop->cursor_changes.size()};
        // The bad-message test compares two of these dumps as strings, so they agree only when
        // every value listed here is equal.
        return s.dump();
    }
};

// Each case sets the latch mode and the current state, clicks with a status and expects the new
// state, which is also the last status the page is told.
TEST_F(gui_handlers, talkback_follows_the_latch_mode) {
    struct case_t {
        bool latch;
        bool before;
        bool status;
        bool after;
    };
    // Without latch the state follows the status: false,false,true gives true and false,true,false
    // gives false. With latch a press toggles (true,false,true gives true, true,true,true gives
    // false) and a release keeps the state (true,true,false stays true, true,false,false stays
    // false).
    for (const case_t c : {case_t{false, false, true, true}, case_t{false, true, false, false},
                           case_t{true, false, true, true}, case_t{true, true, true, false},
                           case_t{true, true, false, true}, case_t{true, false, false, false}}) {
        SCOPED_TRACE(testing::Message() << "latch " << c.latch << " before " << c.before << " status " << c.status);
        mixer->talkback_latch = c.latch;
        mixer->talkback_enabled = c.before;
        // Clearing per case makes back() the notice sent for this click, not one left from an
        // earlier case.
        page->calls.clear();
        click({{"control_id", "talkback_button"}, {"status", c.status}});
        EXPECT_EQ(mixer->talkback_enabled.load(), c.after);
        EXPECT_EQ(page->args_of("cpp2js_talkback_status_changed").back().dump(),
                  json({{"status", c.after}}).dump());
    }
}

// The cases run in order on one controller and mixer, so later cases rest on earlier ones: the
// second streaming click turns streaming off, the minus click removes the fourth channel added
// just before, and the password button finds the password set by the OK case.
TEST_F(gui_handlers, clicks_change_the_engine_and_the_page) {
    struct case_t {
        const char* name;
        json message;
        std::function<void()> check;
    };
    const std::vector<case_t> cases = {
        {"the status panel folds in the controller and on the page", {{"control_id", "i_button"}},
         [&] {
             EXPECT_TRUE(gui->status_panel_collapsed);
             EXPECT_EQ(page->last_for("cpp2js_collapse_panel", "tr_status_block", "panel_id").at("is_collapse"), true);
         }},
        {"the receive tab", {{"control_id", "receiver_tab_button"}},
         [&] {
             EXPECT_EQ(gui->current_tab, current_tab_receive);
             EXPECT_EQ(page->args_of("cpp2js_activate_receiver_tab").size(), 1u);
         }},
        {"mute of transmit channel 0", {{"control_id", "tr_mixer_channel_mute_button"}, {"index", 0}, {"value", true}},
         [&] {
             // As with the master mute below, the page gets is_button_on false once the channel is
             // muted.
             EXPECT_TRUE(mixer->tr_channels[0]->mixer_muted);
             EXPECT_EQ(page->last_for("cpp2js_mute_button_changed", "tr_mixer_channel_mute_button_0").at("is_button_on"),
                       false);
         }},
        {"exclusive streaming solo of channel 1",
         {{"control_id", "tr_streaming_channel_solo_button"}, {"index", 1}, {"value", true}, {"multy_solo", false}},
         [&] { EXPECT_TRUE(mixer->tr_channels[1]->streaming_solo); }},
        {"a transmit fader reset takes its value",
         {{"control_id", "tr_mixer_channel_volume"}, {"index", 2}, {"value", -6.0}},
         [&] { EXPECT_NEAR(20.0 * std::log10(mixer->tr_channels[2]->volume_val.load()), -6.0, 1e-4); }},
        {"the master mute toggles and the page gets the sounding state",
         {{"control_id", "mixer_channel_mute_button_master"}},
         [&] {
             EXPECT_TRUE(mixer->master_mute.load());
             EXPECT_EQ(page->last_for("cpp2js_mute_button_changed", "mixer_channel_mute_button_master").at("is_button_on"),
                       false);
         }},
        {"streaming on copies the link and shows it for two seconds", {{"control_id", "tr_streaming_button"}},
         [&] {
             EXPECT_TRUE(transmitter->is_streaming());
             // The clipboard must hold exactly the link the transmitter reports after going live.
             EXPECT_EQ(desktop->clipboard, transmitter->session_link());
             const json panel = page->last_for("cpp2js_activate_message_panel", "tr_info_message_block", "panel_id");
             EXPECT_EQ(panel.at("text"), "Session link copied to Clipboard");
             EXPECT_EQ(panel.at("timer_time_ms"), 2000);
             EXPECT_EQ(panel.at("panel_color"), "#007D99");
             EXPECT_FALSE(page->args_of("cpp2js_connection_status_changed").empty());
         }},
        {"streaming off shows nothing", {{"control_id", "tr_streaming_button"}},
         [&] {
             EXPECT_FALSE(transmitter->is_streaming());
             EXPECT_TRUE(page->args_of("cpp2js_activate_message_panel").empty());
         }},
        {"a channel is added without a question while not streaming", {{"control_id", "tr_streaming_channels_block"}},
         [&] {
             EXPECT_EQ(mixer->tr_channels.size(), 4u);
             // No question is shown because the case before turned streaming off.
             EXPECT_TRUE(presenter.p->shown.empty());
         }},
        {"the last channel goes", {{"control_id", "tr_streaming_channel_minus_button"}, {"indexes", {3}}},
         [&] { EXPECT_EQ(mixer->tr_channels.size(), 3u); }},
        {"the password panel opens while no password is on", {{"control_id", "tr_password_button"}},
         [&] {
             EXPECT_FALSE(gui->tr_password_panel_collapsed.load());
             EXPECT_EQ(page->last_for("cpp2js_collapse_panel", "tr_password_block", "panel_id").at("focus_id"),
                       "tr_password_input");
         }},
        {"a password is set", {{"control_id", "tr_password_ok_button"}, {"password", "pw"}},
         [&] {
             EXPECT_TRUE(transmitter->is_session_password_enabled());
             EXPECT_TRUE(gui->tr_password_panel_collapsed.load());
         }},
        {"with a password on the button switches it off and keeps its text", {{"control_id", "tr_password_button"}},
         [&] {
             EXPECT_FALSE(transmitter->is_session_password_enabled());
             EXPECT_EQ(transmitter->session_password(), "pw");
             EXPECT_TRUE(gui->tr_password_panel_collapsed.load());
             EXPECT_TRUE(page->args_of("cpp2js_collapse_panel").empty());
             EXPECT_EQ(page->args_of("cpp2js_password_enabled_changed").back().at("password_enabled"), false);
         }},
        {"an id differing only in case does nothing", {{"control_id", "I_BUTTON"}},
         [&] {
             EXPECT_FALSE(gui->status_panel_collapsed);
             for (const page_call_t& call : page->calls)
                 if (!is_unsolicited(call)) ADD_FAILURE() << "page call " << call.fn << " " << call.arg.dump();
         }},
        {"a web link is opened", {{"control_id", "tr_info_message_link"}, {"link", "https://example.invalid/new"}},
         [&] { EXPECT_EQ(desktop->launched, std::vector<std::string>{"https://example.invalid/new"}); }},
        {"a script link is not", {{"control_id", "rc_info_message_link"}, {"link", "javascript:alert(1)"}},
         [&] { EXPECT_EQ(desktop->launched.size(), 1u); }},
        {"nor a file link", {{"control_id", "tr_info_message_link"}, {"link", "file:///etc/passwd"}},
         [&] { EXPECT_EQ(desktop->launched.size(), 1u); }},
        {"listenback off", {{"control_id", "listenback_button"}},
         [&] {
             EXPECT_FALSE(mixer->listenback_enabled.load());
             EXPECT_EQ(page->args_of("cpp2js_listenback_status_changed").back().at("status"), false);
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        page->calls.clear();
        // The first case left the status panel folded; unfolding it here lets the check tell a
        // wrong match from that earlier fold.
        if (std::string(c.name) == "an id differing only in case does nothing") gui->status_panel_collapsed = false;
        click(c.message);
        c.check();
    }
}

// The stream stopped without the Live button (the input device went away,
// and the mixer turned streaming off): the next press of Live goes live, as
// the page shows the stream off; it does not first turn off what is off.
TEST_F(gui_handlers, live_after_the_stream_was_stopped_elsewhere_goes_live_at_the_first_press) {
    click({{"control_id", "tr_streaming_button"}});
    ASSERT_TRUE(transmitter->is_streaming());
    // Stops the stream without the page, as the mixer does when the input device goes away.
    transmitter->set_streaming(false);
    click({{"control_id", "tr_streaming_button"}});
    EXPECT_TRUE(transmitter->is_streaming());
    EXPECT_TRUE(gui->tr_streaming_on);
    // A third press shows the controller still toggles normally once in step again.
    click({{"control_id", "tr_streaming_button"}});
    EXPECT_FALSE(transmitter->is_streaming());
}

// Input 4 is picked on channel 1. With no modifier or with shift alone only that channel changes
// ({0,4,0}); alt alone gives every channel input 4 ({4,4,4}); alt with shift gives the channels
// after it successive inputs, so channel 2 gets 5 while channel 0 keeps 0.
TEST_F(gui_handlers, channel_popups_read_alt_and_shift_now) {
    struct case_t {
        bool alt, shift;
        std::vector<int32_t> inputs;
    };
    for (const case_t& c : {case_t{false, false, {0, 4, 0}}, case_t{true, false, {4, 4, 4}},
                           case_t{true, true, {0, 4, 5}}, case_t{false, true, {0, 4, 0}}}) {
        SCOPED_TRACE(testing::Message() << "alt " << c.alt << " shift " << c.shift);
        // Every channel is reset to input 0 so one case's assignments do not carry into the next.
        for (int32_t i = 0; i < 3; ++i) mixer->set_tr_channel_input(i, 0);
        // The modifiers are set just before the message, so the controller has to read them while
        // it handles the popup.
        desktop->modifiers = {c.alt, c.shift};
        // The value comes as a string; the bad-message test shows a number or "4x" is refused.
        send({{"message_type", "js2cpp_on_popup"}, {"control_id", "tr_streaming_channel_popup"}, {"value", "4"},
              {"index", 1}});
        std::vector<int32_t> inputs;
        for (const auto& ch : mixer->tr_channels) inputs.push_back(ch->assigned_input);
        EXPECT_EQ(inputs, c.inputs);
    }
}

TEST_F(gui_handlers, drags_and_texts) {
    // Canvas drags set values directly: the master fader takes decibels, read back through
    // get_master_volume_db.
    send({{"message_type", "js2cpp_on_canvas"}, {"control_id", "mixer_channel_volume_master"}, {"value", -12.5}});
    EXPECT_NEAR(mixer->get_master_volume_db(), -12.5, 1e-6);
    send({{"message_type", "js2cpp_on_canvas"}, {"control_id", "tr_mixer_channel_panner"}, {"index", 0}, {"value", 0.5}});
    EXPECT_NEAR(mixer->tr_channels[0]->panner_val.load(), 0.5, 1e-6);

    send({{"message_type", "js2cpp_set_tr_channel_label"}, {"index", 1}, {"message_value", "Kick"}});
    EXPECT_EQ(mixer->tr_channels[1]->channel_label, "Kick");
    // nlohmann's default object keeps its keys sorted, so this dump lists container_id, control_id
    // and label in that order whatever order the controller built them in.
    EXPECT_EQ(page->last_for("cpp2js_change_scrollable_textContent", "tr_mixer_channel_label_1").dump(),
              R"({"container_id":"tr_mixer_channel_block_1","control_id":"tr_mixer_channel_label_1","label":"Kick"})");

    send({{"message_type", "js2cpp_set_tr_session_name"}, {"message_value", "Band rehearsal"}});
    EXPECT_EQ(transmitter->get_session_name(), "Band rehearsal");
    EXPECT_EQ(page->last_for("cpp2js_change_value", "tr_session_name").at("value"), "Band rehearsal");
    // A blank name is refused: the page gets the kept one back.
    page->calls.clear();
    send({{"message_type", "js2cpp_set_tr_session_name"}, {"message_value", "   "}});
    // The kept name is "Band rehearsal", set by the step before.
    EXPECT_EQ(page->last_for("cpp2js_change_value", "tr_session_name").at("value"), transmitter->get_session_name());
}

// For each malformed message the state dump must not change, no page call may follow but the
// unsolicited ones, and exactly one log line is written. The cases cover wrong JSON kinds (a
// string index, a numeric status, a null password), indexes outside the three channels (3, -1, 5,
// 7, 9), missing fields, unknown ids and a popup value of 99999999999, beyond the int32 maximum of
// 2147483647.
TEST_F(gui_handlers, bad_messages_change_nothing_and_are_logged_once) {
    const std::vector<json> cases = {
        json("not an object"),
        json::array({1, 2}),
        {{"message_type", "js2cpp_on_click"}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", 7}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_mixer_channel_mute_button"}, {"index", "0"}, {"value", true}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_mixer_channel_mute_button"}, {"index", 3}, {"value", true}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_mixer_channel_mute_button"}, {"index", -1}, {"value", true}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_mixer_channel_mute_button"}, {"index", 0}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_mixer_channel_solo_button"}, {"index", 0}, {"value", true}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_mixer_channel_volume"}, {"index", 0}, {"value", "loud"}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "talkback_button"}, {"status", 1}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_password_ok_button"}, {"password", nullptr}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_streaming_channel_minus_button"}, {"indexes", {0, 9}}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_streaming_channel_minus_button"}, {"indexes", 0}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_close_audio_file_button"}, {"index", 4}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_streaming_user_button"}, {"index", 0}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_info_message_link"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "tr_streaming_channel_popup"}, {"value", 4}, {"index", 0}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "tr_streaming_channel_popup"}, {"value", "4x"}, {"index", 0}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "tr_streaming_channel_popup"}, {"value", "4"}, {"index", 7}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "mixer_channel_popup_master"}, {"value", "99999999999"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "no_such_popup"}, {"value", "1"}},
        {{"message_type", "js2cpp_on_canvas"}, {"control_id", "mixer_channel_volume_master"}, {"value", "0"}},
        {{"message_type", "js2cpp_on_canvas"}, {"control_id", "tr_mixer_channel_volume"}, {"index", 5}, {"value", 0.0}},
        {{"message_type", "js2cpp_on_canvas"}, {"control_id", "no_such_canvas"}, {"value", 1.0}},
        {{"message_type", "js2cpp_set_tr_session_name"}, {"message_value", 5}},
        {{"message_type", "js2cpp_set_tr_channel_label"}, {"index", 3}, {"message_value", "x"}},
        {{"message_type", "js2cpp_set_tr_channel_label"}, {"index", 0}},
        {{"message_type", "js2cpp_canvas_touch"}, {"is_touched", "yes"}},
    };
    // The handler of each type; non-objects go to the click handler.
    for (const json& m : cases) {
        SCOPED_TRACE(m.dump());
        const std::string before = state();
        page->calls.clear();
        // Made after the clear, so it captures only this message's log output.
        test::captured_log_t log;
        json message = m;
        // A non-object cannot go through deliver, whose value() call throws on a non-object json,
        // so it is passed straight to the click handler.
        if (!m.is_object()) {
            for (const page_message_handler_t& h : page->spec.handlers)
                if (h.name == "js2cpp_on_click") h.handler(m);
            drain();
        } else {
            send(message);
        }
        EXPECT_EQ(state(), before);
        for (const page_call_t& c : page->calls) {
            if (is_unsolicited(c)) continue;
            ADD_FAILURE() << "page call " << c.fn << " " << c.arg.dump();
        }
        const std::string text = log.text();
        // Each occurrence of the class prefix counts as one log line from a handler, so a count of
        // one means a single line.
        size_t lines = 0;
        for (size_t at = text.find("standalone_gui_t::"); at != std::string::npos;
             at = text.find("standalone_gui_t::", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << text;
        // Never the values (passwords): only the type and the id.
        EXPECT_EQ(text.find("\"pw"), std::string::npos);
    }
}

// The pointer changes only when the touch state changes: touches true,true,false,false give two
// changes, a lone release gives none, and alternating touches give one change each.
TEST_F(gui_handlers, a_touch_hides_the_pointer_once_and_shows_it_once) {
    struct case_t {
        std::vector<bool> touches;
        std::vector<bool> changes;
    };
    for (const case_t& c : {case_t{{true, true, false, false}, {true, false}}, case_t{{false}, {}},
                            case_t{{true, false, true, false}, {true, false, true, false}}}) {
        // Only the change list is reset; the touch state carries over, which is fine because every
        // case ends released.
        desktop->cursor_changes.clear();
        for (bool t : c.touches) send({{"message_type", "js2cpp_canvas_touch"}, {"is_touched", t}});
        EXPECT_EQ(desktop->cursor_changes, c.changes);
    }
}

// The old list is the current one with entry 2 replaced by the chosen option, and the transmitter
// points at entry 2. The option with 320000 is found at index 0 of the rebuilt list; the one with
// 12345 is in no entry, so the index falls back to 1.
TEST_F(gui_handlers, a_rebuilt_quality_list_keeps_the_choice) {
    quality_options_set_t current;
    current.rebuild(2);
    struct case_t {
        const char* name;
        quality_option_t chosen;
        int32_t index_after;
    };
    const quality_option_t aac320{audio_codec_aac, 0, 320000.0};
    const quality_option_t missing{audio_codec_aac, 0, 12345.0};
    for (const case_t& c : {case_t{"AAC 320 becomes the first entry", aac320, 0},
                            case_t{"a missing option gives the default", missing, 1}}) {
        SCOPED_TRACE(c.name);
        std::vector<quality_option_t> previous = current.options;
        previous[2] = c.chosen;
        // Reset each case because the first case moves the index to 0.
        transmitter->set_quality_index(2);
        page->calls.clear();
        gui->quality_options_changed(previous, current);
        EXPECT_EQ(transmitter->quality_index(), c.index_after);
    }
}

TEST_F(gui_handlers, chat_messages_about_others_reach_the_listeners_list) {
    // Introduce gives the transmitter its own web id, so a new-user message with that id is not a
    // listener.
    transmitter->forward_to_app(json{{"message_type", "s2a_chat_introduce"}, {"user_web_id", "me"}});
    // About this program's own user: not a listener.
    transmitter->forward_to_app(json{{"message_type", "s2a_chat_new_user"}, {"user_web_id", "me"}});
    drain();
    // With nobody listed the users list is null, not an empty array.
    EXPECT_TRUE(transmitter->users_list_json().is_null());
    transmitter->forward_to_app(json{{"message_type", "s2a_chat_new_user"}, {"user_web_id", "other"}});
    drain();
    EXPECT_EQ(transmitter->users_list_json().size(), 1u);
    EXPECT_FALSE(page->args_of("cpp2js_update_users_list").empty());
}

TEST_F(gui_handlers, receiver_events_reach_the_receive_tab) {
    // Calling from a second thread, joining and then draining shows that the callbacks work off
    // the GUI thread and that their page calls reach the page through the loop.
    std::thread([&] {
        gui->session_latency_changed(101, 0.25);
        gui->session_timecode_changed(102, "01:00:02:00");
        // Not an "auth_status": ignored.
        gui->auth_status_changed(101, json{{"message_type", "other"}});
        gui->auth_status_changed(101, json{{"message_type", "auth_status"}, {"is_authorized", false}});
    }).join();
    drain();
    // Each id ends in the session number, 101 or 102, and the latency 0.25 is shown as "0.25 sec".
    EXPECT_EQ(page->last_for("cpp2js_change_textContent", "rc_stream_status_latency_101").at("label"), "0.25 sec");
    EXPECT_EQ(page->last_for("cpp2js_change_textContent", "rc_stream_label_time_102").at("label"), "01:00:02:00");
    // No such session asks for identification; the user name is echoed once.
    EXPECT_EQ(gui->user_dialog_requests, 0);
    EXPECT_EQ(page->args_of("cpp2js_change_value").size(), 1u);
    EXPECT_EQ(page->last_for("cpp2js_change_value", "rc_user_name").at("value"), "Unknown");
    // The status with is_authorized false gives exactly one stream update and one gradient line
    // change.
    EXPECT_EQ(page->args_of("cpp2js_update_rc_session_stream").size(), 1u);
    EXPECT_EQ(page->args_of("cpp2js_rc_gradient_line_status_changed").size(), 1u);
}

// The path is percent-encoded byte by byte: ö is the UTF-8 bytes C3 B6 and a space becomes %20; a
// relative path gives an empty string.
TEST(desktop_calls, file_uris_and_web_links) {
    EXPECT_EQ(file_uri_from_path("/home/ö/Documents/Veltrano Recordings"),
              "file:///home/%C3%B6/Documents/Veltrano%20Recordings");
    EXPECT_EQ(file_uri_from_path("relative/path"), "");
    struct link_t {
        const char* uri;
        bool web;
    };
    // Only http or https in any letter case with something after the scheme counts as a web link;
    // a bare "https:", an empty text and a leading space do not.
    for (const link_t l : {link_t{"https://example.invalid/", true}, link_t{"HTTP://example.invalid", true},
                           link_t{"javascript:alert(1)", false}, link_t{"file:///etc/passwd", false},
                           link_t{"https:", false}, link_t{"", false}, link_t{" https://x", false}})
        EXPECT_EQ(is_web_link(l.uri), l.web) << l.uri;
}

}  // namespace
}  // namespace gui_test
