// The controller's video glue over the real players: the player states of
// both tabs on the page, the open-file buttons through scripted file
// dialogs, files dropped on the page views, the receiver's source popup,
// the video windows of the two tabs, and page messages of the wrong shape.
#include <filesystem>

#include "desktop/fake_file_dialog.h"
#include "foundation/config.h"
#include "gui_fixture.h"
#include "media/media_file_reader.h"
#include "media/media_test_files.h"
#include "receiver/rc_video_player_hooks.h"
#include "support/captured_log.h"
#include "service_suite.h"
#include "support/page_probe.h"
#include "video/video_receiver.h"
#include "views/video/video_view.h"

namespace gui_test {
namespace {

using namespace media_test;

// A short H.264 file with sound; `extra` goes before the output name.
std::string video_file(const std::string& name, const std::vector<std::string>& extra = {}) {
    // Builds a 2-second 64x48 test pattern at 25 fps with a tone. The video is H.264 with no
    // B-frames and a keyframe every 25 frames, so one per second, and the sound is AAC. -shortest
    // ends the output at the shorter input. Callers treat an empty result as the file not having
    // been made.
    return make_file(name, lavfi("testsrc=size=64x48:rate=25:duration=2") + lavfi(tone_source(440, 48000, 2, 2.0)) +
                               std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g",
                                                        "25", "-c:a", "aac", "-shortest"} +
                               extra);
}

// Adds a real receiver player to the base fixture, along with the hooks through which the receiver
// drives it, so the controller and the receiver act on one player.
class gui_video_glue : public gui_test_base {
protected:
    void SetUp() override {
        gui_test_base::SetUp();
        // A skipped base setup leaves the player and hooks null; TearDown still works because
        // resetting a null unique_ptr does nothing.
        if (IsSkipped()) return;
        // The player must exist first, because the hooks are built over a reference to it. The
        // receiver gets only a raw pointer to the hooks, which stay owned by the fixture.
        rc_player = std::make_unique<video_receiver_player_t>();
        hooks = std::make_unique<rc_video_player_hooks_t>(*rc_player);
        receiver->set_video_hooks(hooks.get());
    }
    void TearDown() override {
        // The controller and the receiver hold raw pointers to the hooks or the player, so both
        // must be gone before these two are reset; the hooks go before the player they refer to.
        gui_test_base::TearDown();  // the controller and the receiver go first
        hooks.reset();
        rc_player.reset();
        // app_config is shared by every test in the process, so a test that turns the loop button
        // on must not leave it on for the next test.
        app_config().video_player_loop_button = false;
    }
    // The controller with the receiver's player, its page loaded.
    void make_video_gui() {
        make_gui();
        ASSERT_NE(page, nullptr);
        // The controller is given the same player the receiver drives, so the states it builds
        // reflect what the receiver loaded.
        gui->set_rc_video_player(rc_player.get());
        // Settling and then clearing the recorded calls means each test sees only the page
        // messages its own steps cause.
        ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
        settle();
        page->calls.clear();
    }
    // The receiver's worker and the GUI loop, until both are quiet.
    void settle() {
        // Three rounds let work the worker posts to the GUI loop, and work the loop hands back,
        // finish before a test asserts; a longer chain of hand-offs would need more rounds.
        for (int i = 0; i < 3; ++i) {
            rc_player->wait_until_idle();
            drain();
        }
    }
    void send(json message) {
        // A throwing handler is recorded as a failure with the message dumped, and the test still
        // settles and goes on.
        EXPECT_NO_THROW(page->deliver(message)) << message.dump();
        settle();
    }
    void click(json fields) {
        // Overwrites any message_type the caller set, so callers pass only the control fields.
        fields["message_type"] = "js2cpp_on_click";
        send(fields);
    }
    void popup(const std::string& id, const std::string& value) {
        // control_id and value go as strings; the handlers parse value themselves, which is what
        // the malformed-value tests rely on.
        send({{"message_type", "js2cpp_on_popup"}, {"control_id", id}, {"value", value}});
    }
    // The page views, as when the page has left room for both.
    void make_page_views() {
        view_locations_t& l = gui->view_locations;
        // Both tabs get 320x180, and ensure_video_views then creates the page views that the drop
        // and window tests need to be non-null.
        l.tr_video_view_width = l.rc_video_view_width = 320;
        l.tr_video_view_height = l.rc_video_view_height = 180;
        gui->layout_native_views();
        gui->ensure_video_views();
    }
    // The last player state sent to the main page for `prefix`.
    json state(const std::string& prefix) const { return page->last_for("cpp2js_video_player_state", prefix, "prefix"); }

    // Members are destroyed in reverse order, so even without TearDown's resets the hooks would go
    // before the player they reference.
    std::unique_ptr<video_receiver_player_t> rc_player;
    std::unique_ptr<rc_video_player_hooks_t> hooks;
};

TEST_F(gui_video_glue, the_receiver_state_follows_what_is_loaded_and_the_start_timecode_in_use) {
    // The metadata gives this file its own start timecode, 00:59:50:00, which the state reports
    // until the user types another.
    const std::string own_tc = video_file("own_tc.mkv", {"-metadata", "timecode=00:59:50:00"});
    const std::string plain = video_file("plain.mkv");
    ASSERT_FALSE(own_tc.empty() || plain.empty()) << "ffmpeg made no test file";
    make_video_gui();

    // With nothing loaded, every transport button is disabled except sync, the source is the file
    // with session 0, and the file-only keys are left out.
    gui->update_rc_video_player_state();
    json s = state("rc_");
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["video_rewind_button"], json({{"disabled", true}}));
    EXPECT_EQ(s["video_play_pause_button"], json({{"is_pause", false}, {"disabled", true}}));
    EXPECT_EQ(s["close_video_file_button"], json({{"disabled", true}}));
    EXPECT_EQ(s["video_sync_on_button"], json({{"is_on", false}, {"disabled", false}}));
    EXPECT_EQ(s["sync_to"], json({{"sess_name", "File"}}));
    EXPECT_EQ(s["video_source"], json({{"source_kind", "vrsk_file"}, {"source_sess_id", 0}}));
    // Hidden and disabled because the flag is false here; TearDown puts it back to false after
    // each test.
    EXPECT_EQ(s["video_play_loop_button"], json({{"enabled", false}, {"show", false}}));
    EXPECT_FALSE(s.contains("video_description"));
    EXPECT_FALSE(s.contains("file_start_timecode_overridden_by_user"));

    // The player loads on its worker, so the state is rebuilt only after settle.
    ASSERT_TRUE(receiver->load_video_file(own_tc));
    settle();
    gui->update_rc_video_player_state();
    s = state("rc_");
    EXPECT_EQ(s["video_rewind_button"], json({{"disabled", false}}));
    EXPECT_EQ(s["video_play_pause_button"], json({{"is_pause", false}, {"disabled", false}}));
    EXPECT_EQ(s["close_video_file_button"], json({{"disabled", false}}));
    ASSERT_TRUE(s["video_description"].is_object()) << s.dump();
    EXPECT_EQ(s["video_description"]["file_path"], own_tc);
    EXPECT_EQ(s["video_description"]["file_size"], std::filesystem::file_size(own_tc));
    // No override has been typed yet, so the key carries the file's own timecode.
    EXPECT_EQ(s["file_start_timecode_overridden_by_user"], "00:59:50:00");

    // The user's start timecode wins over the file's; the file's own, zero
    // or a text that does not parse removes the override.
    const std::pair<const char*, const char*> rows[] = {
        {"01:00:00:00", "01:00:00:00"}, {"00:59:50:00", "00:59:50:00"}, {"01:00:00:00", "01:00:00:00"},
        {"00:00:00:00", "00:59:50:00"}, {"02:00:00:00", "02:00:00:00"}, {"two o'clock", "00:59:50:00"},
    };
    // For example, the fourth row types 00:00:00:00 after the third set 01:00:00:00 and expects
    // 00:59:50:00: zero clears the override and the file's own timecode shows again.
    for (const auto& [typed, shown] : rows) {
        SCOPED_TRACE(typed);
        // Clearing first means that if no state is sent, the lookup finds nothing rather than the
        // previous round's state.
        page->calls.clear();
        send({{"message_type", "js2cpp_video_start_time"}, {"value", typed}});
        EXPECT_EQ(state("rc_")["file_start_timecode_overridden_by_user"], shown);
    }

    // A file without a start timecode and no override: no such key.
    ASSERT_TRUE(receiver->load_video_file(plain));
    settle();
    gui->update_rc_video_player_state();
    EXPECT_FALSE(state("rc_").contains("file_start_timecode_overridden_by_user")) << state("rc_").dump();

    // The loop button shows as the configuration says; usable when loaded.
    app_config().video_player_loop_button = true;
    gui->update_rc_video_player_state();
    EXPECT_EQ(state("rc_")["video_play_loop_button"], json({{"enabled", true}, {"show", true}}));

    // Closing empties the state again and forgets the last file.
    gui->rc_video_player_last_file = plain;
    click({{"control_id", "rc_close_video_file_button"}});
    s = state("rc_");
    EXPECT_EQ(s["close_video_file_button"], json({{"disabled", true}}));
    // Still shown, since the flag is still on, but disabled now that nothing is loaded.
    EXPECT_EQ(s["video_play_loop_button"], json({{"enabled", false}, {"show", true}}));
    EXPECT_FALSE(s.contains("video_description"));
    EXPECT_EQ(gui->rc_video_player_last_file, "");
}

TEST_F(gui_video_glue, the_open_file_buttons_open_through_the_dialog_and_the_state_reaches_the_page) {
    // The space in the name checks that such a path makes it through the dialog into the player.
    const std::string path = video_file("dialog clip.mp4");
    ASSERT_FALSE(path.empty());
    // Installs the scripted presenter for this scope: each dialog takes the next queued answer,
    // and its request is recorded.
    scoped_file_dialogs_t dialogs;
    make_video_gui();

    gui->update_tr_video_player_state();
    json s = state("tr_");
    EXPECT_EQ(s["video_play_pause_button"], json({{"is_pause", false}, {"disabled", true}}));
    EXPECT_EQ(s["close_video_file_button"], json({{"disabled", true}}));
    EXPECT_FALSE(s.contains("video_source")) << "the transmitter has no source choice";

    // A cancelled dialog changes nothing.
    dialogs.p->answers.push_back(fake_file_dialog_presenter_t::cancel());
    const std::string folder_before = gui->media_file_dialog_last_dir;
    page->calls.clear();
    click({{"control_id", "tr_choose_video_file_button"}});
    ASSERT_EQ(dialogs.p->requests.size(), 1u);
    const shared::file_dialog_request_t& r = dialogs.p->requests[0];
    EXPECT_EQ(r.title, "Open Video File");
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, "Video Files");
    // rfind at position 0 is a prefix test: the pattern must start with the mkv and mp4 entries,
    // and the rest of it is not checked here.
    EXPECT_EQ(r.filters[0].pattern.rfind("*.mkv;*.mp4;", 0), 0u) << r.filters[0].pattern;
    EXPECT_FALSE(r.multi_select);
    EXPECT_EQ(gui->media_file_dialog_last_dir, folder_before);
    // The calls were cleared just before the click, so no state at all was sent for the cancelled
    // dialog.
    EXPECT_TRUE(page->args_of("cpp2js_video_player_state").empty());

    dialogs.p->answers.push_back(fake_file_dialog_presenter_t::accept(path));
    click({{"control_id", "tr_choose_video_file_button"}});
    EXPECT_EQ(gui->tr_video_player_last_file, path);
    // An accepted file is remembered, and its folder becomes where the next dialog opens.
    EXPECT_EQ(gui->media_file_dialog_last_dir, std::filesystem::path(path).parent_path().string());
    EXPECT_TRUE(transmitter->video_file_player().has_video());
    s = state("tr_");
    EXPECT_EQ(s["video_play_pause_button"], json({{"is_pause", false}, {"disabled", false}}));
    EXPECT_EQ(s["video_rewind_button"], json({{"disabled", false}}));
    EXPECT_EQ(s["sync_to"], json({{"sess_name", "File"}}));
    EXPECT_EQ(s["video_description"]["file_path"], path);
    EXPECT_FALSE(page->args_of("cpp2js_video_transport_state").empty()) << "opening reports the position at once";

    // Play and pause from the page: the started player reports on the GUI
    // thread and the state says so.
    click({{"control_id", "tr_video_play_pause_button"}});
    EXPECT_EQ(state("tr_")["video_play_pause_button"]["is_pause"], true);
    click({{"control_id", "tr_video_play_pause_button"}});
    EXPECT_EQ(state("tr_")["video_play_pause_button"]["is_pause"], false);

    // The receive tab's button opens into the receiver.
    dialogs.p->answers.push_back(fake_file_dialog_presenter_t::accept(path));
    // The rc_ prefix routes the same dialog answer to the receiver's player instead of the
    // transmitter.
    click({{"control_id", "rc_choose_video_file_button"}});
    EXPECT_EQ(gui->rc_video_player_last_file, path);
    EXPECT_EQ(rc_player->file_source().file_path(), path);
    EXPECT_EQ(state("rc_")["video_description"]["file_path"], path);

    // Closing clears both the player and the remembered file.
    click({{"control_id", "tr_close_video_file_button"}});
    EXPECT_FALSE(transmitter->video_file_player().has_video());
    EXPECT_EQ(state("tr_")["close_video_file_button"], json({{"disabled", true}}));
    EXPECT_EQ(gui->tr_video_player_last_file, "");
}

TEST_F(gui_video_glue, files_dropped_on_a_page_view_open_the_first_video_on_its_tab) {
    // An upper-case .MOV extension in a mov container, with no sound, checks that the extension
    // match ignores case.
    const std::string clip = make_file("Clip.MOV", lavfi("testsrc=size=64x48:rate=25:duration=1") +
                                                       std::vector<std::string>{"-c:v", "libx264", "-pix_fmt",
                                                                                "yuv420p", "-f", "mov"});
    ASSERT_FALSE(clip.empty());
    // A text file, which must be passed over in favour of a video in the same drop.
    const std::string notes = files_dir().file("notes.txt");
    test::write_file(notes, "not a video");
    make_video_gui();
    make_page_views();
    ASSERT_TRUE(gui->tr_video_view && gui->rc_video_view);
    const std::string folder = gui->media_file_dialog_last_dir;

    // A drop holding no video file opens nothing and returns false.
    EXPECT_FALSE(gui->on_files_dropped(gui->rc_video_view.get(), {notes}));
    int elsewhere = 0;
    EXPECT_FALSE(gui->on_files_dropped(&elsewhere, {clip})) << "only the page views take drops";
    EXPECT_FALSE(gui->on_files_dropped(nullptr, {clip}));
    // None of the three refused drops loaded anything.
    EXPECT_EQ(rc_player->file_source().file_path(), "");

    page->calls.clear();
    // The first video in the list opens and the later files are ignored; the load runs on the
    // worker, hence settle before checking.
    EXPECT_TRUE(gui->on_files_dropped(gui->rc_video_view.get(), {clip, notes}));
    settle();
    EXPECT_EQ(rc_player->file_source().file_path(), clip);
    EXPECT_TRUE(rc_player->is_loaded());
    EXPECT_EQ(state("rc_")["video_description"]["file_path"], clip);
    // A drop on the receive view touches only the receiver.
    EXPECT_FALSE(transmitter->video_file_player().has_video());
    EXPECT_EQ(gui->rc_video_player_last_file, "") << "a drop is not remembered";
    EXPECT_EQ(gui->media_file_dialog_last_dir, folder);

    // The page's own drop message, to the transmit tab.
    send({{"message_type", "js2cpp_video_files_dropped"},
          {"element_id", "tr_video_view"},
          {"file_paths", {notes, 7, clip}}});
    EXPECT_TRUE(transmitter->video_file_player().has_video());
    EXPECT_EQ(state("tr_")["video_description"]["file_path"], clip);
    EXPECT_EQ(gui->tr_video_player_last_file, "");
}

TEST_F(gui_video_glue, the_source_popup_chooses_a_session_or_the_file_and_ignores_other_text) {
    make_video_gui();
    test::captured_log_t log;
    // A decimal session number selects that session's stream.
    popup("rc_video_source", "3");
    EXPECT_EQ(rc_player->source_kind(), vrsk_stream);
    EXPECT_EQ(rc_player->selected_stream(), 3u);
    // The choice reaches the page.
    EXPECT_EQ(state("rc_")["video_source"], json({{"source_kind", "vrsk_stream"}, {"source_sess_id", 3}}));

    popup("rc_video_source", "vrsk_file");
    EXPECT_EQ(rc_player->source_kind(), vrsk_file);
    // Choosing the file keeps the stream number, and the page still gets that number as
    // source_sess_id.
    EXPECT_EQ(rc_player->selected_stream(), 3u);
    EXPECT_EQ(state("rc_")["video_source"], json({{"source_kind", "vrsk_file"}, {"source_sess_id", 3}}));

    // Text that is neither a number nor vrsk_file changes nothing and logs one line naming the
    // handler.
    popup("rc_video_source", "abc");
    EXPECT_EQ(rc_player->source_kind(), vrsk_file);
    EXPECT_EQ(rc_player->selected_stream(), 3u);
    EXPECT_EQ(log.count("rc_video_source_change"), 1u) << log.text();
}

TEST_F(gui_video_glue, page_messages_of_the_wrong_shape_are_logged_and_change_nothing) {
    make_video_gui();
    test::captured_log_t log;
    // Each message spoils one field: a wrong type, an out-of-range number, a missing or null
    // value, or a popup value that is not a number or overflows.
    const json bad[] = {
        {{"message_type", "js2cpp_video_offset_changed"}, {"value", "12"}},
        {{"message_type", "js2cpp_video_offset_changed"}, {"value", 1e12}},
        {{"message_type", "js2cpp_video_offset_changed"}},
        {{"message_type", "js2cpp_video_seek_to_timecode"}, {"value", 5}},
        {{"message_type", "js2cpp_video_start_time"}, {"value", nullptr}},
        {{"message_type", "js2cpp_video_files_dropped"}, {"element_id", 3}, {"file_paths", {"/a.mkv"}}},
        {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_video_progress"}, {"progress", "half"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_video_sync_source_popup"}, {"value", "two"}},
        {{"message_type", "js2cpp_on_popup"}, {"control_id", "rc_video_source"}, {"value", "99999999999999999999"}},
    };
    // Counts both rejection phrasings, so each bad message must log exactly one of them, whichever
    // handler receives it.
    auto logged = [&log] { return log.count("rejected: a field is missing") + log.count("not a source value"); };
    for (const json& m : bad) {
        SCOPED_TRACE(m.dump());
        const size_t before = logged();
        send(m);
        EXPECT_EQ(logged(), before + 1) << "one line";
    }
    // After all the bad messages, the offset, sync session and source are as at startup, and no
    // offset was echoed to the page.
    EXPECT_EQ(rc_player->file_source().file_offset_frames(), 0);
    EXPECT_EQ(rc_player->file_source().file_sync_session(), 0);
    EXPECT_EQ(rc_player->source_kind(), vrsk_file);
    EXPECT_TRUE(page->args_of("cpp2js_rc_video_offset_changed").empty());

    // A good offset reaches the page and the settings.
    send({{"message_type", "js2cpp_video_offset_changed"}, {"value", -12}});
    EXPECT_EQ(rc_player->file_source().file_offset_frames(), -12);
    const std::vector<json> offsets = page->args_of("cpp2js_rc_video_offset_changed");
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(offsets[0], json({{"offset", -12}}));
    EXPECT_EQ(gui->rc_video_file_last_offset, -12);
}

TEST_F(gui_video_glue, each_tab_has_one_video_window_with_its_own_placement) {
    const std::string path = video_file("window.mkv");
    ASSERT_FALSE(path.empty());
    make_video_gui();
    make_page_views();
    test::captured_log_t log;

    // Nothing loaded: no window.
    gui->open_video_window(current_tab_transmit, false);
    gui->open_video_window(current_tab_receive, false);
    EXPECT_FALSE(gui->tr_video_window || gui->rc_video_window);

    transmitter->load_video_file(path);
    ASSERT_TRUE(transmitter->video_file_player().has_video());
    // The window takes over the player's video view from the page view.
    gui->open_video_window(current_tab_transmit, false);
    ASSERT_TRUE(gui->tr_video_window);
    video_window_t* first = gui->tr_video_window.get();
    EXPECT_EQ(transmitter->video_player().video_view(), first->view());
    EXPECT_EQ(gui->video_window_prefix(first), "tr_");
    EXPECT_FALSE(gui->tr_video_window_placement.contains("width")) << "nothing saved while it is open";

    // A second window replaces the first, which saved its placement.
    gui->open_video_window(current_tab_transmit, false);
    ASSERT_TRUE(gui->tr_video_window);
    EXPECT_NE(gui->tr_video_window.get(), first);
    EXPECT_EQ(transmitter->video_player().video_view(), gui->tr_video_window->view());
    EXPECT_TRUE(gui->tr_video_window_placement.contains("width")) << gui->tr_video_window_placement.dump();
    EXPECT_EQ(gui->rc_video_window_placement, json::object()) << "the receiver's section is its own";

    // The user closes it: the player goes back to the page view.
    gui->vw_will_be_closed(gui->tr_video_window.get());
    EXPECT_FALSE(gui->tr_video_window);
    EXPECT_EQ(transmitter->video_player().video_view(), std::static_pointer_cast<md::video_view_it>(gui->tr_video_view));

    // The receiver's window: its own section, its clicks act on its tab.
    const json tr_section = gui->tr_video_window_placement;
    ASSERT_TRUE(receiver->load_video_file(path));
    settle();
    gui->open_video_window(current_tab_receive, false);
    ASSERT_TRUE(gui->rc_video_window);
    video_window_t* rc_window = gui->rc_video_window.get();
    EXPECT_EQ(gui->video_window_prefix(rc_window), "rc_");
    settle();
    const int64_t tr_position = transmitter->video_file_player().position();
    // Window control ids carry no tab prefix; the window they came from decides which tab's player
    // acts. A progress of 0.5 seeks to the middle of the receiver's file.
    gui->vw_js2cpp_on_click(rc_window, {{"control_id", "video_progress"}, {"progress", 0.5}});
    settle();
    EXPECT_GT(rc_player->file_source().file_position(), 0) << "the window's seek moved the receiver's file";
    EXPECT_EQ(transmitter->video_file_player().position(), tr_position);
    gui->vw_js2cpp_on_checkbox(rc_window, {{"control_id", "vw_autohide_panel"}, {"checked", false}});
    // Only vw_autohide_panel is a known checkbox; any other id is logged and ignored.
    gui->vw_js2cpp_on_checkbox(rc_window, {{"control_id", "vw_other"}, {"checked", true}});
    EXPECT_EQ(log.count("vw_js2cpp_on_checkbox called with invalid control ID: vw_other"), 1u) << log.text();
    // Saving explicitly writes both the size and the autohide choice made above.
    gui->vw_save_placement(rc_window);
    EXPECT_TRUE(gui->rc_video_window_placement.contains("width"));
    EXPECT_EQ(gui->rc_video_window_placement["autohide_panel"], false);
    gui->vw_will_be_closed(rc_window);
    EXPECT_FALSE(gui->rc_video_window);
    EXPECT_EQ(gui->tr_video_window_placement, tr_section) << "the transmitter's section is untouched";

    // A window that neither tab holds any more is logged rather than acted on.
    gui->vw_will_be_closed(rc_window);
    EXPECT_EQ(log.count("some unrecognized video is closed"), 1u);
}

// A session's video on the receive tab: its time field shows where the
// sender's clip is while the stream tells it (the sender's own field counts
// from the clip's start time: 0:00:01.4 for a transport-stream file), and
// leaves the time out when the stream does not (after the sender sought).
TEST_F(gui_video_glue, a_streams_time_field_shows_the_senders_position_or_nothing) {
    make_video_gui();
    md::file_reader_t reader;
    // The transport-stream file gives the video the start time that the receiver must add to the
    // stream's positions.
    ASSERT_TRUE(reader.open(make_file("sent.ts", lavfi("testsrc=size=64x48:rate=25:duration=1") +
                                                     std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                                              "-bf", "0", "-g", "25"}),
                            0));
    // The reader's format description, relabelled, is what a sender's format message carries.
    json format = reader.video_format_description();
    format["message_type"] = "s2b_video_format";
    std::vector<std::vector<uint8_t>> packets;
    // A packet pushed in can yield zero or more cooked packets, so pushing continues until at
    // least two have been collected.
    while (packets.size() < 2) {
        const auto p = reader.next_video_packet(true);
        ASSERT_TRUE(p && p->has_data);
        reader.push_cooked_packet(p);
        while (auto c = reader.pop_cooked_packet()) packets.push_back(c->bytes);
    }
    // The start in seconds is start_time_ts * num / den; for example, a time base of 1/90000 and a
    // start_time_ts of 126000 give 1.4.
    const double start =
        format["start_time_ts"].get<double>() * format["time_base"]["num"].get<double>() / format["time_base"]["den"].get<double>();
    // Session 3's format message on its own turns the player to the stream source.
    ASSERT_TRUE(rc_player->queue_video_message(3, json(format), 0));
    settle();
    ASSERT_EQ(rc_player->source_kind(), vrsk_stream);
    auto time_field = [&] { return page->last_for("cpp2js_video_transport_state", "rc_", "prefix"); };
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(rc_player->queue_video_packet(3, std::vector<uint8_t>(packets[i]), 0));
        settle();
        const json t = time_field();
        ASSERT_TRUE(t.contains("playback_pos_sec")) << t.dump();
        // At 25 fps each frame lasts 0.04 s, so packet 0 should show start and packet 1 should
        // show start + 0.04.
        EXPECT_NEAR(t["playback_pos_sec"].get<double>(), start + 0.04 * static_cast<double>(i), 1e-6) << t.dump();
        EXPECT_FALSE(t.contains("playback_pos_tc")) << "the local file's start timecode is not the stream's";
    }
    // After a seek message the position is left out, but the message still names its tab.
    ASSERT_TRUE(rc_player->queue_video_message(3, json{{"message_type", "s2b_video_was_sought"}}, 0));
    settle();
    const json t = time_field();
    EXPECT_FALSE(t.contains("playback_pos_sec")) << t.dump();
    EXPECT_EQ(t["prefix"], "rc_");
}

// Following a joined session: the service names it, the state shows the
// name and the transport buttons give way to the session's clock.
class gui_video_sync : public with_test_service_tt<gui_video_glue> {
protected:
    // The receiver in these tests connects through the test service instead of the default setup.
    rc_session_setup_t receiver_setup() override { return receiver_on_service(); }
};

TEST_F(gui_video_sync, following_a_named_session_shows_its_name_and_disables_the_transport) {
    const std::string path = video_file("follow.mkv");
    ASSERT_FALSE(path.empty());
    // Two empty sessions; when a connection opens, the service sends a session-name message
    // carrying Mix A.
    ASSERT_TRUE(service_->reset({{"sessions", {{"s1", json::object()}, {"s2", json::object()}}},
                                 {"b2s_on_open",
                                  {{{"text", {{"message_type", "s2b_session_name"}, {"session_name", "Mix A"}}}}}}}));
    make_video_gui();
    receiver->connect_to_link(service_->base_url() + "/sessions/?sess_id=s1#out1");
    receiver->connect_to_link(service_->base_url() + "/sessions/?sess_id=s2#out1");
    const std::vector<int32_t> ids = receiver->session_ids();
    ASSERT_EQ(ids.size(), 2u);
    // Naming arrives asynchronously, so the test waits up to 60 seconds for the second session's
    // name.
    const int32_t second = ids[1];
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return receiver->session_name(second) == "Mix A"; },
                                               std::chrono::seconds(60)))
        << "the session was never named";
    ASSERT_TRUE(receiver->load_video_file(path));
    settle();

    // The sync popup's value is the session id as text.
    popup("rc_video_sync_source_popup", std::to_string(second));
    EXPECT_EQ(rc_player->file_source().file_sync_session(), second);
    // The sync button toggles following the chosen session.
    click({{"control_id", "rc_video_sync_on_button"}});
    ASSERT_TRUE(rc_player->file_source().is_file_sync_on());
    const json s = state("rc_");
    EXPECT_EQ(s["sync_to"], json({{"sess_name", "Mix A"}}));
    EXPECT_EQ(s["video_sync_on_button"], json({{"is_on", true}, {"disabled", false}}));
    EXPECT_EQ(s["video_rewind_button"], json({{"disabled", true}})) << "loaded, but the session drives it";
    EXPECT_EQ(s["video_play_pause_button"]["disabled"], true);
    // Closing stays available while the session drives playback.
    EXPECT_EQ(s["close_video_file_button"], json({{"disabled", false}}));

    click({{"control_id", "rc_video_sync_on_button"}});
    // Turning sync off names the file again.
    EXPECT_EQ(state("rc_")["sync_to"], json({{"sess_name", "File"}}));
    // Removes both sessions and settles before the fixture tears down.
    for (int32_t id : receiver->session_ids()) receiver->remove_session(id);
    settle();
}

}  // namespace
}  // namespace gui_test
