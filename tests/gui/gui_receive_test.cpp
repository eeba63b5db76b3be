// The receive tab's messages on the real receiver: joining from the
// clipboard, the joined sessions' rows, the password prompt's buttons, the
// user name, MIDI and MIDI time code; what a bad message does (nothing, one
// log line). The sessions' links point at a closed loopback port: they stay
// joined without ever connecting.
#include <thread>

#include "../devices/midi/fake_mtc_clock.h"
#include "foundation/config.h"
#include "gui_fixture.h"
#include "support/captured_log.h"
#include "support/page_probe.h"

namespace gui_test {
namespace {

class gui_receive : public gui_test_base {
protected:
    // Override of the base fixture's hook that builds the receiver. config_ and mtc_clock_ are
    // fixture members, so the pointer kept in s.config and the shared clock live as long as the
    // fixture does.
    rc_session_setup_t receiver_setup() override {
        config_.host = "127.0.0.1";
        config_.port = 9;
        // The one plugged output; the MIDI test later selects it and expects its name "Synth" in
        // the status line.
        ports_->plug_output("Synth", 7);
        rc_session_setup_t s;
        s.config = &config_;
        // Settings go to a file under the test's own home directory.
        s.settings_path = home_.file("rc-settings");
        s.midi_manager = tr_test::make_test_midi_manager(ports_);
        s.mtc_clock = mtc_clock_;
        // One attempt per session: its failure is the only event it raises.
        s.client_timing.reconnect = std::chrono::minutes(10);
        return s;
    }
    void SetUp() override {
        gui_test_base::SetUp();
        // If the base SetUp skipped the test, return before building the GUI it would need.
        if (IsSkipped()) return;
        make_loaded_gui();
    }
    // Delivery is asserted, so a message the page refuses fails here instead of passing a "nothing
    // changed" check. drain() then runs the work the message queued, so later checks see its
    // effects.
    void send(const json& message) {
        ASSERT_TRUE(page->deliver(message)) << message.dump();
        drain();
    }
    // Takes the fields by value, so adding message_type leaves the caller's object untouched.
    void click(json fields) {
        fields["message_type"] = "js2cpp_on_click";
        send(fields);
    }
    // index is set only when given, so a popup with no index stays distinct from one with index 0;
    // a bad-message case relies on this.
    void popup(const std::string& id, const std::string& value, std::optional<int32_t> index = std::nullopt) {
        json m{{"message_type", "js2cpp_on_popup"}, {"control_id", id}, {"value", value}};
        if (index) m["index"] = *index;
        send(m);
    }
    static std::string link(const std::string& session) {
        return "https://127.0.0.1:9/sessions/?sess_id=" + session + "#out1";
    }
    // Joins sessions from their links and waits until each has reported its
    // failed attempt; their ids.
    std::vector<int32_t> join(std::initializer_list<const char*> sessions) {
        // session_ids() is read after every connect, so the returned ids also include any session
        // joined before this call.
        for (const char* s : sessions) receiver->connect_to_link(link(s));
        const std::vector<int32_t> ids = receiver->session_ids();
        // Waits until every session's discover block reports completed. With the ten-minute
        // reconnect set in receiver_setup, no second attempt starts during the test.
        const bool reported = test::page_probe_t::spin_until([&] {
            for (int32_t id : ids) {
                auto client = receiver->session_client(id);
                // A session without a client counts as not done, so the spin continues until
                // spin_until gives up.
                if (!client || !client->get_discover_block().completed) return false;
            }
            return true;
        });
        // EXPECT rather than ASSERT: the ids are still returned, and the caller's own size check
        // reports as well.
        EXPECT_TRUE(reported) << "a session never finished its attempt";
        drain();
        return ids;
    }
    // Returns an empty string for a session with no client, so state() still works while sessions
    // are being removed.
    std::string output_of(int32_t session) {
        auto client = receiver->session_client(session);
        return client ? client->get_output_id() : std::string();
    }
    std::vector<std::string> joined_links() {
        std::vector<std::string> out;
        for (int32_t id : receiver->session_ids()) out.push_back(receiver->session_link(id));
        return out;
    }
    // Everything a receive message may change.
    std::string state() {
        const mtc_settings_t mtc = receiver->mtc_settings();
        json s = json::array();
        for (int32_t id : receiver->session_ids())
            s.push_back({id, receiver->is_session_muted(id), output_of(id),
                         receiver->session_midi_output_id(id)});
        return json{s,
                    {mtc.is_on, mtc.fps, mtc.offset_frames},
                    receiver->midi_source_session(),
                    receiver->mtcg_source_session(),
                    receiver->midi_output_key(),
                    receiver->mtcg_output_key(),
                    receiver->user_name(),
                    gui->rc_password_submitted,
                    gui->session_awaiting_password,
                    gui->rc_password_panel_collapsed.load(),
                    desktop->pending_replies.size()}
            .dump();
    }

    config_t config_;
    // Shared, so the receiver and the fixture hold the same fake clock.
    std::shared_ptr<midi_test::fake_mtc_clock_t> mtc_clock_ =
        std::make_shared<midi_test::fake_mtc_clock_t>(1'800'000'000.0);
};

TEST_F(gui_receive, the_connect_button_joins_the_clipboards_link_after_asking_about_the_joined_ones) {
    // Nothing joined: no question; the copied line's white space is not part of the link.
    desktop->clipboard = "  " + link("a") + "\n";
    // The leading spaces and trailing newline are trimmed, so the joined link equals link("a")
    // exactly.
    click({{"control_id", "rc_connect_button"}});
    EXPECT_EQ(joined_links(), std::vector<std::string>{link("a")});
    EXPECT_TRUE(presenter.p->shown.empty());
    // Joining pushes a fresh connected-sessions list to the page.
    EXPECT_FALSE(page->args_of("cpp2js_update_rc_connected_sessions_list").empty());

    // Joined ones and the answer No: they stay, the new one comes beside them.
    desktop->clipboard = link("b");
    click({{"control_id", "rc_connect_button"}});
    ASSERT_EQ(presenter.p->shown.size(), 1u);
    EXPECT_EQ(presenter.p->shown[0].text, "Do you want to close existing connections before opening new one?");
    EXPECT_EQ(joined_links(), (std::vector<std::string>{link("a"), link("b")}));
    // A second unanswered question again keeps the joined sessions, and c is appended after a and
    // b; the join order is kept.
    desktop->clipboard = link("c");
    click({{"control_id", "rc_connect_button"}});
    EXPECT_EQ(joined_links(), (std::vector<std::string>{link("a"), link("b"), link("c")}));

    // The answer Yes: all three close first.
    presenter.p->answers.push_back(shared::answer_e::yes);
    desktop->clipboard = link("d");
    click({{"control_id", "rc_connect_button"}});
    EXPECT_EQ(joined_links(), std::vector<std::string>{link("d")});

    // Not a link: the receive tab says so at once, without asking about the
    // joined session, which stays.
    const size_t asked = presenter.p->shown.size();
    desktop->clipboard = "hello";
    // Clearing the calls makes last_for find the panel sent by this click only.
    page->calls.clear();
    click({{"control_id", "rc_connect_button"}});
    EXPECT_EQ(joined_links(), std::vector<std::string>{link("d")});
    EXPECT_EQ(presenter.p->shown.size(), asked) << "asked about closing for a text that is no link";
    const json panel = page->last_for("cpp2js_activate_message_panel", "rc_info_message_block", "panel_id");
    ASSERT_TRUE(panel.is_object()) << "no receive-side panel";
    EXPECT_EQ(panel.at("text"), "Incorrect Streaming Link.  Please copy and paste correct streaming link");
}

TEST_F(gui_receive, a_clipboard_reply_after_the_controller_is_gone_joins_nothing) {
    // With reply_later the clipboard request stays in pending_replies until the test calls it.
    desktop->reply_later = true;
    desktop->clipboard = link("a");
    click({{"control_id", "rc_connect_button"}});
    ASSERT_EQ(desktop->pending_replies.size(), 1u);
    EXPECT_TRUE(receiver->session_ids().empty()) << "joined before the clipboard answered";
    // The controller is destroyed before the reply arrives; running the stored reply afterwards
    // must join nothing.
    gui.reset();
    drain();
    desktop->pending_replies[0](link("a"));
    EXPECT_TRUE(receiver->session_ids().empty());
}

TEST_F(gui_receive, session_rows_act_on_the_session_of_their_index) {
    const std::vector<int32_t> ids = join({"a", "b"});
    ASSERT_EQ(ids.size(), 2u);
    page->calls.clear();

    // index carries the session id, not the row's position: clicking ids[1] mutes b only.
    click({{"control_id", "rc_stream_mute_button"}, {"index", ids[1]}});
    EXPECT_FALSE(receiver->is_session_muted(ids[0]));
    EXPECT_TRUE(receiver->is_session_muted(ids[1]));
    const std::vector<json> lines = page->args_of("cpp2js_update_rc_session_stream");
    // Exactly one stream-row update is sent, and it is for the muted session.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("session_unique_id"), ids[1]);
    EXPECT_EQ(lines[0].at("stream_muted"), true);
    click({{"control_id", "rc_stream_mute_button"}, {"index", ids[1]}});
    EXPECT_FALSE(receiver->is_session_muted(ids[1]));

    // The popup value is an output id. Only row ids[0] moves; b keeps out1 from its link.
    popup("rc_stream_channel_audio_popup", "out7", ids[0]);
    EXPECT_EQ(output_of(ids[0]), "out7");
    EXPECT_EQ(output_of(ids[1]), "out1");

    page->calls.clear();
    click({{"control_id", "rc_stream_delete_button"}, {"index", ids[0]}});
    EXPECT_EQ(receiver->session_ids(), std::vector<int32_t>{ids[1]});
    // back() is the list sent after the deletion, holding the one remaining session.
    const json list = page->args_of("cpp2js_update_rc_connected_sessions_list").back();
    EXPECT_EQ(list.at("connected_sessions_list").size(), 1u);
}

TEST_F(gui_receive, the_password_prompts_buttons_act_on_the_session_awaiting_it) {
    const std::vector<int32_t> ids = join({"a", "b"});
    ASSERT_EQ(ids.size(), 2u);
    // Set directly, since the loopback sessions never connect and no service prompt can arrive.
    gui->session_awaiting_password = ids[1];
    gui->rc_password_submitted = false;

    // The password is stored on the awaiting session's info only; ids[0] keeps an empty one.
    click({{"control_id", "rc_password_ok_button"}, {"password", "s3cret"}});
    EXPECT_TRUE(gui->rc_password_submitted);
    EXPECT_EQ(receiver->session_info(ids[1])->password, "s3cret");
    EXPECT_EQ(receiver->session_info(ids[0])->password, "");

    gui->rc_password_panel_collapsed = false;
    page->calls.clear();
    // Cancel removes the awaiting session ids[1].
    click({{"control_id", "rc_password_cancel_button"}});
    EXPECT_EQ(receiver->session_ids(), std::vector<int32_t>{ids[0]});
    // The session's removal folds the prompt.
    EXPECT_TRUE(gui->rc_password_panel_collapsed.load());
    EXPECT_EQ(page->last_for("cpp2js_collapse_panel", "rc_password_block", "panel_id").at("is_collapse"), true);

    // The session went: the buttons do nothing now.
    const std::string before = state();
    click({{"control_id", "rc_password_ok_button"}, {"password", "again"}});
    click({{"control_id", "rc_password_cancel_button"}});
    EXPECT_EQ(state(), before);
}

TEST_F(gui_receive, the_user_name_is_kept_and_echoed) {
    struct case_t {
        const char* typed;
        const char* kept;
    };
    // The cases run in order. A blank entry keeps the "Ana" set by the first case, and the page is
    // still told the kept value. "Zoë" checks that a non-ASCII name passes unchanged.
    for (const case_t c : {case_t{"Ana", "Ana"}, case_t{"   ", "Ana"}, case_t{"Zoë", "Zoë"}}) {
        SCOPED_TRACE(c.typed);
        page->calls.clear();
        click({{"control_id", "rc_user_name"}, {"value", c.typed}});
        EXPECT_EQ(receiver->user_name(), c.kept);
        EXPECT_EQ(page->last_for("cpp2js_change_value", "rc_user_name").at("value"), c.kept);
    }
}

TEST_F(gui_receive, an_auth_status_asks_for_identification_only_while_the_name_is_unknown) {
    const std::vector<int32_t> ids = join({"a", "b"});
    ASSERT_EQ(ids.size(), 2u);
    // Only ids[0] needs identification.
    receiver->session_info(ids[0])->for_authorization = true;
    const json status = {{"message_type", "auth_status"}, {"is_authorized", false}};
    struct case_t {
        const char* what;
        int32_t session;
        const char* name;  // typed first when not null
        bool asks;
    };
    // Order matters: the third case types "Ana", after which the name is known and no dialog is
    // requested.
    for (const case_t c : {case_t{"a session that needs no identification", ids[1], nullptr, false},
                           case_t{"identification needed, the name unknown", ids[0], nullptr, true},
                           case_t{"identification needed, a name given", ids[0], "Ana", false}}) {
        SCOPED_TRACE(c.what);
        if (c.name) click({{"control_id", "rc_user_name"}, {"value", c.name}});
        // Closing any dialog left by the previous case lets user_dialog_view and the request count
        // reflect this case alone.
        gui->deactivate_user_dialog_view();
        drain();
        const int32_t before = gui->user_dialog_requests;
        page->calls.clear();
        // Called from another thread and joined, then drain() lets the loop run what the call
        // handed to it.
        std::thread([&] { gui->auth_status_changed(c.session, status); }).join();
        drain();
        EXPECT_EQ(gui->user_dialog_requests - before, c.asks ? 1 : 0);
        EXPECT_EQ(gui->user_dialog_view != nullptr, c.asks);
        // Whether or not it asks, the page gets the current name echoed and exactly one row update
        // for that session.
        EXPECT_EQ(page->last_for("cpp2js_change_value", "rc_user_name").at("value"), receiver->user_name());
        const std::vector<json> lines = page->args_of("cpp2js_update_rc_session_stream");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].at("session_unique_id"), c.session);
    }
}

TEST_F(gui_receive, midi_and_time_code_rows) {
    const std::vector<int32_t> ids = join({"a"});
    ASSERT_EQ(ids.size(), 1u);
    const int32_t s = ids[0];

    // The generator switch: flips, tells the page.
    click({{"control_id", "rc_mtcg_button_button"}});
    EXPECT_TRUE(receiver->mtc_settings().is_on);
    EXPECT_EQ(page->args_of("cpp2js_mtcg_status_changed").back().at("is_on"), true);
    click({{"control_id", "rc_mtcg_button_button"}});
    EXPECT_FALSE(receiver->mtc_settings().is_on);
    EXPECT_EQ(page->args_of("cpp2js_mtcg_status_changed").back().at("is_on"), false);

    // The frame rate alone: the sources stay.
    receiver->set_midi_source_session(s);
    // Here the value "1" selects mtc_fps_25.
    popup("rc_mtcg_fps_popup", "1");
    EXPECT_EQ(receiver->mtc_settings().fps, mtc_fps_25);
    EXPECT_EQ(receiver->midi_source_session(), s);
    EXPECT_EQ(receiver->mtcg_source_session(), 0);

    // The offset typed on the page.
    send({{"message_type", "js2cpp_set_mtcg_offset"}, {"value", -12}});
    EXPECT_EQ(receiver->mtc_settings().offset_frames, -12);
    EXPECT_EQ(receiver->mtc_settings().fps, mtc_fps_25);

    // The time-code source: a joined session, then none.
    popup("rc_mtcg_source_popup", std::to_string(s));
    EXPECT_EQ(receiver->mtcg_source_session(), s);
    popup("rc_mtcg_source_popup", "0");
    EXPECT_EQ(receiver->mtcg_source_session(), 0);

    // The MIDI source: the session before the underscore; the session gets the whole text.
    receiver->set_midi_source_session(0);
    popup("rc_midi_source_popup", std::to_string(s) + "_7");
    EXPECT_EQ(receiver->midi_source_session(), s);
    popup("rc_midi_source_popup", "0");
    EXPECT_EQ(receiver->midi_source_session(), 0);

    // The MIDI ports: the list's key, its name in the status line.
    const json outputs = receiver->midi_outputs_json();
    ASSERT_EQ(outputs.size(), 2u) << outputs.dump();
    const int32_t key = outputs[1].at("element_value");
    popup("rc_midi_output_popup", std::to_string(key));
    EXPECT_EQ(receiver->midi_output_key(), key);
    EXPECT_EQ(page->last_for("cpp2js_change_textContent", "status_output_text_midi").at("label"), "Synth");
    popup("rc_mtcg_output_popup", std::to_string(key));
    EXPECT_EQ(receiver->mtcg_output_key(), key);
    // "0" clears only the MIDI output; the time-code output keeps its key, so the two choices are
    // independent.
    popup("rc_midi_output_popup", "0");
    EXPECT_EQ(receiver->midi_output_key(), 0);
    EXPECT_EQ(receiver->mtcg_output_key(), key);
}

TEST_F(gui_receive, bad_messages_change_nothing_and_are_logged_once) {
    const std::vector<int32_t> ids = join({"a"});
    ASSERT_EQ(ids.size(), 1u);
    const int32_t s = ids[0];
    // Set so the password cases have a session to act on and fail only on their own fields.
    gui->session_awaiting_password = s;
    // The id of no joined session.
    const std::string other = std::to_string(s + 1);
    // Each case is wrong in one way: a missing index, an index as text, an unknown or zero
    // session, a missing or numeric password, a null name, a popup without index, fps values "4"
    // and "fast", an unjoined or numeric source, "DISABLED", an unknown output key, a fractional
    // key, or an offset given as text, as a fraction, or as 2^40 = 1,099,511,627,776, above the
    // int32_t maximum of 2,147,483,647.
    const std::vector<json> cases = {
        {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_stream_delete_button"}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_stream_delete_button"}, {"index", std::to_string(s)}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_stream_delete_button"}, {"index", s + 1}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_stream_mute_button"}, {"index", 0}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_password_ok_button"}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_password_ok_button"}, {"password", 1234}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_user_name"}, {"value", nullptr}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_stream_channel_audio_popup"}, {"value", "out2"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_stream_channel_audio_popup"}, {"value", "out2"},
         {"index", s + 1}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_mtcg_fps_popup"}, {"value", "4"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_mtcg_fps_popup"}, {"value", "fast"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_mtcg_source_popup"}, {"value", other}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_mtcg_source_popup"}, {"value", 0}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_midi_source_popup"}, {"value", other + "_7"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_midi_source_popup"}, {"value", "DISABLED"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_midi_output_popup"}, {"value", "424242"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_mtcg_output_popup"}, {"value", "1.5"}},
        {{"message_type", "js2cpp_set_mtcg_offset"}, {"value", "3"}},
        {{"message_type", "js2cpp_set_mtcg_offset"}, {"value", 1.5}},
        {{"message_type", "js2cpp_set_mtcg_offset"}, {"value", 1LL << 40}},
    };
    // Each case stands alone: a fresh snapshot, cleared page calls and a new captured log.
    for (const json& m : cases) {
        SCOPED_TRACE(m.dump());
        const std::string before = state();
        page->calls.clear();
        test::captured_log_t log;
        send(m);
        EXPECT_EQ(state(), before);
        // Calls that is_timer_text accepts are tolerated; any other page call counts as a change.
        for (const page_call_t& c : page->calls)
            if (!is_timer_text(c)) ADD_FAILURE() << "page call " << c.fn << " " << c.arg.dump();
        const std::string text = log.text();
        size_t lines = 0;
        // Counts occurrences of "standalone_gui_t::" in the captured text; exactly one is expected
        // per bad message. For example, two controller log lines give 2 and fail.
        for (size_t at = text.find("standalone_gui_t::"); at != std::string::npos;
             at = text.find("standalone_gui_t::", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << text;
    }
}

}  // namespace
}  // namespace gui_test
