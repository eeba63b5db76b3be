// The settings page's menu and the settings-file actions behind it (save,
// save as, load, refresh, reset), the audio file dialog and the login
// page's links, over a scripted menu and scripted file dialogs.
#include "gui_fixture.h"

#include <filesystem>

#include "desktop/fake_file_dialog.h"
#include "foundation/config.h"
#include "transmitter/quality_options.h"

namespace gui_test {
namespace {

class gui_menus : public gui_test_base {
protected:
    // Adds the click message type, so callers pass only the control fields. A failing ASSERT_TRUE
    // here returns from this helper only, not from the calling test.
    void click(recording_page_t* p, json m) {
        m["message_type"] = "js2cpp_on_click";
        ASSERT_TRUE(p->deliver(m));
    }
    // Draining after activation runs the queued work that creates the settings page. The cast
    // assumes the fixture makes every page as a recording_page_t. A null view stays null, which
    // each caller checks with ASSERT_NE.
    recording_page_t* open_settings() {
        gui->activate_settings_view();
        drain();
        return static_cast<recording_page_t*>(gui->settings_view.get());
    }
    // Chooses `id` in the settings menu opened from the settings page.
    void choose(recording_page_t* settings, int32_t id) {
        // The answer must be queued before the click. The menu is shown only when drain() runs the
        // queued page message, and it then takes the front answer as the chosen id.
        menus->answers.push_back(id);
        click(settings, {{"control_id", "settings_load_save_button"}});
        drain();
    }
    // json::parse throws on text that is not JSON, so a malformed or empty settings file fails the
    // test with an exception.
    json read_json(const std::string& path) { return json::parse(test::read_file(path)); }

    // Scripted file dialogs. Tests queue answers on p->answers, read each request from
    // p->requests, and use p->held to complete a dialog that was left open.
    scoped_file_dialogs_t dialogs;
};

// No answer is queued here, so the menu closes with nothing chosen. The test then checks that this
// leads to no dialog and no settings file.
TEST_F(gui_menus, the_settings_menu_opens_after_the_click_and_cancelling_calls_nothing) {
    make_loaded_gui();
    recording_page_t* s = open_settings();
    ASSERT_NE(s, nullptr);
    click(s, {{"control_id", "settings_load_save_button"}});
    // Checked before drain(): the click alone only queues the page message, so no menu can have
    // been shown yet.
    EXPECT_TRUE(menus->shown.empty()) << "the menu waits for the page message to be handled";
    drain();
    ASSERT_EQ(menus->shown.size(), 1u);
    const popup_menu_t& m = menus->shown[0];
    ASSERT_EQ(m.size(), 5u);
    // Expected rows in order. An id of 0 with a null text marks the separator row, where only the
    // kind is compared.
    const std::pair<int32_t, const char*> items[] = {
        {101, "Load Settings"}, {102, "Save Settings"}, {103, "Save Settings As..."}, {0, nullptr},
        {104, "Reset Channel Names"}};
    for (size_t i = 0; i < m.size(); ++i) {
        if (items[i].second == nullptr) {
            EXPECT_EQ(m[i].kind, popup_menu_item_kind_e::separator);
            continue;
        }
        EXPECT_EQ(m[i].kind, popup_menu_item_kind_e::item);
        EXPECT_EQ(m[i].id, items[i].first);
        EXPECT_EQ(m[i].text, items[i].second);
        EXPECT_FALSE(m[i].checked || m[i].disabled);
        EXPECT_FALSE(m[i].checkable) << m[i].text << ": a command, drawn without a check box";
    }
    // A second drain gives any follow-up of the unanswered menu a chance to run before the checks
    // that nothing happened.
    drain();
    EXPECT_TRUE(dialogs.p->requests.empty());
    EXPECT_EQ(gui->current_settings_file, "");
}

// The folder name has non-ASCII letters, so the chosen path must survive the dialog, the file
// write and the stored last folder unchanged.
TEST_F(gui_menus, save_as_writes_no_gui_keys_and_save_then_writes_there_without_a_dialog) {
    make_loaded_gui();
    recording_page_t* s = open_settings();
    ASSERT_NE(s, nullptr);
    const std::string folder = home_.file("Réglages ünï");
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/mine.json";

    // "Save Settings" before any file behaves as "Save Settings As...".
    dialogs.p->answers.push_back(fake_file_dialog_presenter_t::accept(path));
    choose(s, 102);
    ASSERT_EQ(dialogs.p->requests.size(), 1u);
    const shared::file_dialog_request_t& r = dialogs.p->requests[0];
    EXPECT_EQ(r.action, shared::file_dialog_action_e::save);
    EXPECT_EQ(r.title, "Save Settings File");
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, "Setting Files");
    EXPECT_EQ(r.filters[0].pattern, "*.json");
    // The accepted path becomes the current file. Its parent folder ("…/Réglages ünï", without the
    // file name) becomes the dialog's last folder.
    EXPECT_EQ(gui->current_settings_file, path);
    EXPECT_EQ(gui->settings_file_dialog_last_dir, folder);
    json file = read_json(path);
    EXPECT_TRUE(file.contains("session_name"));
    // Keys that belong to the window's own state must not be written into a menu-saved settings
    // file. Only transmitter state such as session_name is written.
    for (const char* k : {"current_tab", "audio_panel_collapsed", "media_file_dialog_last_dir", "tr_video_window"})
        EXPECT_FALSE(file.contains(k)) << k;

    // The next "Save Settings" writes to the same file, without a dialog.
    transmitter->set_session_name("Second Take");
    choose(s, 102);
    // The request count stays at 1, which proves the second save used the stored path without
    // opening a dialog.
    EXPECT_EQ(dialogs.p->requests.size(), 1u);
    EXPECT_EQ(read_json(path).value("session_name", ""), "Second Take");

    // "Save Settings As..." asks again, in the last folder.
    dialogs.p->answers.push_back(fake_file_dialog_presenter_t::cancel());
    choose(s, 103);
    ASSERT_EQ(dialogs.p->requests.size(), 2u);
    EXPECT_EQ(dialogs.p->requests[1].folder, folder);
    EXPECT_EQ(gui->current_settings_file, path) << "a cancelled dialog changes nothing";
}

TEST_F(gui_menus, load_applies_the_file_and_refreshes_the_pages) {
    // The file holds a transmitter key and two window keys. The window keys are there to show that
    // a menu load ignores them.
    const std::string path = home_.file("other.json");
    {
        // The inner scope closes the stream, so the text is flushed before the GUI reads the file.
        std::ofstream f(path);
        f << R"({"session_name": "From File", "current_tab": 1, "audio_panel_collapsed": false})";
    }
    make_loaded_gui();
    recording_page_t* s = open_settings();
    ASSERT_NE(s, nullptr);
    // Earlier page calls are dropped, so the counts below hold only the messages sent by the load.
    s->calls.clear();
    dialogs.p->answers.push_back(fake_file_dialog_presenter_t::accept(path));
    choose(s, 101);
    ASSERT_EQ(dialogs.p->requests.size(), 1u);
    EXPECT_EQ(dialogs.p->requests[0].action, shared::file_dialog_action_e::open);
    EXPECT_EQ(dialogs.p->requests[0].title, "Open Settings File");
    EXPECT_EQ(transmitter->get_session_name(), "From File");
    // The file says current_tab 1 and audio_panel_collapsed false. Both window values keep their
    // earlier state (transmit tab, collapsed), so those keys were not read.
    EXPECT_EQ(gui->current_tab, current_tab_transmit) << "the controller's own keys are not read from a menu load";
    EXPECT_TRUE(gui->audio_panel_collapsed);
    EXPECT_EQ(gui->current_settings_file, path);

    // The settings page: four checkboxes, then five values, each by its id.
    const std::vector<json> boxes = s->args_of("cpp2js_change_checkbox");
    ASSERT_EQ(boxes.size(), 4u);
    const char* box_ids[] = {"randomize_session_checkbox", "disable_recorder_checkbox", "transmit_wallclock_checkbox",
                             "listeners_approval_checkbox"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(boxes[i].value("control_id", ""), box_ids[i]);
        EXPECT_TRUE(boxes[i]["checked"].is_boolean());
    }
    const std::vector<json> values = s->args_of("cpp2js_change_value");
    ASSERT_EQ(values.size(), 5u);
    // Each control's value has a fixed JSON type: latency as a float, frame rate and start time as
    // strings, buffer size as an integer, quality as a string.
    const std::pair<const char*, json::value_t> value_ids[] = {{"latency_popup", json::value_t::number_float},
                                                               {"frame_rate", json::value_t::string},
                                                               {"buffer_size_popup", json::value_t::number_integer},
                                                               {"session_start_time", json::value_t::string},
                                                               {"quality_popup", json::value_t::string}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(values[i].value("control_id", ""), value_ids[i].first);
        EXPECT_EQ(values[i]["value"].type(), value_ids[i].second) << value_ids[i].first;
    }
    // The refreshed values must equal the live state: latency and buffer size as numbers, quality
    // as the decimal string of its index.
    EXPECT_EQ(values[0]["value"], transmitter->get_latency());
    EXPECT_EQ(values[2]["value"], mixer->buffer_size);
    EXPECT_EQ(values[4]["value"], std::to_string(transmitter->quality_index()));
    // The main page: the session name and both buses.
    EXPECT_EQ(page->last_for("cpp2js_change_value", "tr_session_name").value("value", ""), "From File");
    // Each bus passes if at least one of a volume or a panner message was sent for it.
    for (const char* id : {"mixer_channel_volume_master", "mixer_channel_panner_listenback"})
        EXPECT_FALSE(page->last_for("cpp2js_change_volume_value", id).is_null() &&
                     page->last_for("cpp2js_change_panner_value", id).is_null())
            << id;
}

TEST_F(gui_menus, loading_while_streaming_asks_and_no_changes_nothing) {
    make_loaded_gui();
    recording_page_t* s = open_settings();
    ASSERT_NE(s, nullptr);
    // Streaming makes the load ask for confirmation first. The queued "no" answers that question.
    transmitter->set_streaming(true);
    presenter.p->answers.push_back(shared::answer_e::no);
    choose(s, 101);
    // Streaming is turned off again right after the choice, so the rest of the test and teardown
    // run without it.
    transmitter->set_streaming(false);
    ASSERT_EQ(presenter.p->shown.size(), 1u);
    EXPECT_NE(presenter.p->shown[0].text.find("load new settings"), std::string::npos);
    // After "no", no open dialog was requested and nothing was loaded.
    EXPECT_TRUE(dialogs.p->requests.empty());
}

TEST_F(gui_menus, reset_restores_the_session_defaults_and_drops_the_devices) {
    make_loaded_gui();
    recording_page_t* s = open_settings();
    ASSERT_NE(s, nullptr);
    // Every setting is first moved off its default, so each check below sees a real change back.
    transmitter->set_session_start_time_sec(3600.0);
    transmitter->set_randomize_session_link(false);
    transmitter->set_listeners_approval(true, true);
    transmitter->set_disable_remote_recorder(true, true);
    transmitter->set_transmit_wallclock_timecode(true);
    transmitter->set_quality_index(5);
    transmitter->set_latency(2.0);
    // Earlier calls are dropped, so last_for() can only find messages sent by the reset.
    s->calls.clear();
    click(s, {{"control_id", "stream_reset_to_default_button"}});
    drain();
    EXPECT_EQ(transmitter->session_start_time_sec(), 0.0);
    EXPECT_TRUE(transmitter->randomize_session_link());
    // The listeners-approval setting is read back through the chat state's request_authorization
    // flag.
    EXPECT_FALSE(transmitter->get_chat_state().request_authorization);
    EXPECT_FALSE(transmitter->get_disable_remote_recorder());
    EXPECT_FALSE(transmitter->transmit_wallclock_timecode());
    EXPECT_EQ(transmitter->quality_index(), default_quality_index());
    // The reset latency is 0.5, not the 2.0 set above.
    EXPECT_DOUBLE_EQ(transmitter->get_latency(), 0.5);
    // Device id 0 for both directions (true and false) means both audio devices were dropped.
    EXPECT_EQ(mixer->get_device_id(true), 0);
    EXPECT_EQ(mixer->get_device_id(false), 0);
    // And the settings page hears of it.
    EXPECT_EQ(s->last_for("cpp2js_change_value", "quality_popup").value("value", ""),
              std::to_string(default_quality_index()));
    EXPECT_EQ(s->last_for("cpp2js_change_checkbox", "randomize_session_checkbox").value("checked", false), true);
}

TEST_F(gui_menus, reset_channel_names_goes_to_the_mixer) {
    make_loaded_gui();
    recording_page_t* s = open_settings();
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(mixer->tr_channels.empty());
    mixer->set_channel_label(current_tab_transmit, 0, "Kick");
    // The "yes" answers the mixer's own confirmation box, which opens while choose() drains.
    presenter.p->answers.push_back(shared::answer_e::yes);  // the mixer asks itself
    choose(s, 104);
    const auto labels = mixer->get_channel_labels(current_tab_transmit);
    ASSERT_FALSE(labels.empty());
    // The first label is no longer "Kick", so the mixer reset the names. No file dialog is
    // involved.
    EXPECT_NE(labels[0].first, "Kick");
    EXPECT_TRUE(dialogs.p->requests.empty());
}

TEST_F(gui_menus, the_audio_file_button_opens_the_dialog_for_its_slot) {
    make_loaded_gui();
    // The remembered folder is set first, so the request's folder can be compared with it.
    gui->media_file_dialog_last_dir = home_.file("Music");
    // Index 2 names the third of the four slots that the loop below bounds to 0-3.
    click(page, {{"control_id", "tr_audio_file_button"}, {"index", 2}});
    drain();
    ASSERT_EQ(dialogs.p->requests.size(), 1u);
    const shared::file_dialog_request_t& r = dialogs.p->requests[0];
    EXPECT_EQ(r.action, shared::file_dialog_action_e::open);
    EXPECT_EQ(r.title, "Open Audio File");
    EXPECT_FALSE(r.multi_select);
    EXPECT_EQ(r.folder, home_.file("Music"));
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, "Audio Files");
    EXPECT_EQ(r.filters[0].pattern,
              "*.wav;*.aac;*.adts;*.ac3;*.aif;*.aiff;*.aifc;*.caf;*.mp3;*.mp4;*.m4a;*.and;*.au;*.sd2");
    // The fake keeps the completion callback instead of answering. Calling held later delivers the
    // result as the real dialog would.
    ASSERT_TRUE(dialogs.p->held);
    // A file that does not open changes no slot, but its folder is kept.
    dialogs.p->held(fake_file_dialog_presenter_t::accept(home_.file("Takes/missing.wav")));
    EXPECT_EQ(gui->media_file_dialog_last_dir, home_.file("Takes"));

    // Slots outside 0-3 and a missing index open nothing.
    for (const json& index : {json(4), json(-1), json("1"), json()}) {
        json m = {{"control_id", "tr_audio_file_button"}};
        if (!index.is_null()) m["index"] = index;
        click(page, m);
    }
    drain();
    EXPECT_EQ(dialogs.p->requests.size(), 1u);
}

// A home need not have a documents folder: the recordings folder is made
// with it when a media dialog would start there or the folder button shows
// it; when it cannot be made (the documents "folder" is a file), a box says
// so and the dialog still opens, where the system chooses.
TEST_F(gui_menus, the_recordings_folder_is_made_with_its_parents_or_a_box_says_why_not) {
    make_loaded_gui();
    // The recordings folder sits under Documents, which the fixture's home does not create.
    const std::string recordings = home_.file("Documents") + "/Veltrano Recordings";
    ASSERT_FALSE(std::filesystem::exists(home_.file("Documents")));
    // The remembered media folder starts as the recordings folder with a trailing slash, so the
    // dialogs below start there.
    ASSERT_EQ(gui->media_file_dialog_last_dir, recordings + "/");

    struct case_t {
        const char* control;
        json index;
    };
    // The video button takes no index, written as a null json that leaves the key out.
    const case_t buttons[] = {{"tr_audio_file_button", 0}, {"rc_choose_video_file_button", json()}};
    for (const case_t& b : buttons) {
        // Documents is removed before each button, so each click must make the whole chain of
        // folders again.
        std::filesystem::remove_all(home_.file("Documents"));
        json m = {{"control_id", b.control}};
        if (!b.index.is_null()) m["index"] = b.index;
        const size_t before = dialogs.p->requests.size();
        click(page, m);
        drain();
        ASSERT_EQ(dialogs.p->requests.size(), before + 1) << b.control;
        EXPECT_EQ(dialogs.p->requests.back().folder, recordings + "/") << b.control;
        EXPECT_TRUE(std::filesystem::is_directory(recordings)) << b.control;
        // The held dialog is cancelled before the next button, so each click is answered on its
        // own.
        if (dialogs.p->held) dialogs.p->held(fake_file_dialog_presenter_t::cancel());
    }
    std::filesystem::remove_all(home_.file("Documents"));
    // The folder button also makes the folder, then asks the desktop to show it exactly once, with
    // no message box.
    click(page, {{"control_id", "rc_audio_folder_button"}});
    drain();
    EXPECT_TRUE(std::filesystem::is_directory(recordings));
    ASSERT_EQ(desktop->launched.size(), 1u);
    EXPECT_TRUE(presenter.p->shown.empty());

    // Documents is a file: nothing can be made below it.
    std::filesystem::remove_all(home_.file("Documents"));
    // A plain file named Documents makes the folder impossible to create below it.
    test::write_file(home_.file("Documents"), "not a folder\n");
    click(page, {{"control_id", "tr_audio_file_button"}, {"index", 1}});
    drain();
    ASSERT_EQ(presenter.p->shown.size(), 1u);
    EXPECT_EQ(presenter.p->shown[0].kind, shared::message_kind_e::warning);
    EXPECT_EQ(presenter.p->shown[0].title, "Could not create directory for recording files");
    // The box text is the folder's path, a newline, then the system's reason.
    EXPECT_EQ(presenter.p->shown[0].text, recordings + "\nNot a directory");
    ASSERT_FALSE(dialogs.p->requests.empty());
    // An empty folder lets the dialog open where the system chooses, instead of in the folder that
    // failed.
    EXPECT_EQ(dialogs.p->requests.back().folder, "") << "the dialog opens all the same";
    if (dialogs.p->held) dialogs.p->held(fake_file_dialog_presenter_t::cancel());

    // The folder button with a folder that cannot be made shows a second box and launches nothing
    // more.
    click(page, {{"control_id", "rc_audio_folder_button"}});
    drain();
    EXPECT_EQ(presenter.p->shown.size(), 2u);
    EXPECT_EQ(desktop->launched.size(), 1u) << "no folder to show";
}

TEST_F(gui_menus, the_login_links_open_the_service_pages_in_the_browser) {
    make_loaded_gui();
    gui->activate_login_view(false);
    auto* login = static_cast<recording_page_t*>(gui->login_view.get());
    ASSERT_NE(login, nullptr);
    // The expected links are the configured base URL followed by each path.
    const std::string base = app_config().base_url();
    const std::pair<const char*, const char*> rows[] = {{"login_register_link", "/signup"},
                                                        {"login_my_account_link", "/account"},
                                                        {"login_forget_credentials_link", "/forgot"}};
    for (const auto& [id, path] : rows) {
        desktop->launched.clear();
        click(login, {{"control_id", id}});
        // No drain() is needed: each link click launches its URL while the message is delivered.
        ASSERT_EQ(desktop->launched.size(), 1u) << id;
        EXPECT_EQ(desktop->launched[0], base + path);
    }
    EXPECT_NE(gui->login_view, nullptr) << "the links leave the login page open";
}

}  // namespace
}  // namespace gui_test
