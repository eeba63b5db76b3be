// The controller's settings file: written whole at exit (sorted, indented,
// mode 0600, through a temporary file), read at start part by part, and
// what a bad file does.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "gui_fixture.h"
#include "support/captured_log.h"

namespace gui_test {
namespace {

const std::vector<std::string> gui_keys = {
    "audio_panel_collapsed", "current_tab", "media_file_dialog_last_dir", "midi_panel_collapsed",
    "mixer_panel_collapsed", "rc_video_file_last_offset", "rc_video_player_last_file", "rc_video_window",
    "status_panel_collapsed", "tr_users_panel_collapsed", "tr_video_player_last_file", "tr_video_window",
    "video_panel_collapsed"};

class gui_settings : public gui_test_base {
protected:
    json written() { return json::parse(test::read_file(settings_path())); }
};

TEST_F(gui_settings, round_trip_of_every_gui_key_sorted_and_private) {
    make_gui();
    gui->current_tab = current_tab_receive;
    gui->midi_panel_collapsed = false;
    gui->audio_panel_collapsed = false;
    gui->video_panel_collapsed = false;
    gui->mixer_panel_collapsed = false;
    gui->status_panel_collapsed = true;
    gui->tr_users_panel_collapsed = false;
    gui->media_file_dialog_last_dir = "/media/Ünïcode/";
    gui->tr_video_player_last_file = "/v/tr.mkv";
    gui->rc_video_player_last_file = "/v/rc.mkv";
    gui->tr_video_window_placement = json{{"x", 10}, {"full_screen", false}};
    gui->rc_video_window_placement = json{{"y", 20}};
    gui->rc_video_file_last_offset = -12;
    mixer->master_panner = 0.5;
    gui.reset();

    const std::string text = test::read_file(settings_path());
    const json file = json::parse(text);
    for (const std::string& k : gui_keys) EXPECT_TRUE(file.contains(k)) << k;
    // The other parts sit beside them.
    EXPECT_TRUE(file.contains("master_panner"));
    EXPECT_TRUE(file.contains("session_name"));
    // Sorted keys, four spaces, non-ASCII text as it is.
    EXPECT_LT(text.find("\"audio_panel_collapsed\""), text.find("\"current_tab\""));
    EXPECT_EQ(text.find("{\n    \""), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find("/media/Ünïcode/"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(settings_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    mixer->master_panner = 0.0;
    make_gui();
    EXPECT_EQ(gui->current_tab, current_tab_receive);
    EXPECT_FALSE(gui->midi_panel_collapsed);
    EXPECT_FALSE(gui->audio_panel_collapsed);
    EXPECT_FALSE(gui->video_panel_collapsed);
    EXPECT_FALSE(gui->mixer_panel_collapsed);
    EXPECT_TRUE(gui->status_panel_collapsed);
    EXPECT_FALSE(gui->tr_users_panel_collapsed);
    EXPECT_EQ(gui->media_file_dialog_last_dir, "/media/Ünïcode/");
    EXPECT_EQ(gui->tr_video_player_last_file, "/v/tr.mkv");
    EXPECT_EQ(gui->rc_video_player_last_file, "/v/rc.mkv");
    EXPECT_EQ(gui->tr_video_window_placement, (json{{"x", 10}, {"full_screen", false}}));
    EXPECT_EQ(gui->rc_video_window_placement, (json{{"y", 20}}));
    EXPECT_EQ(gui->rc_video_file_last_offset, -12);
    EXPECT_DOUBLE_EQ(mixer->master_panner.load(), 0.5);
    // A later start with a file adds no first-start channel.
    EXPECT_EQ(mixer->tr_channels.size(), 1u);
}

TEST_F(gui_settings, files_that_apply_nothing_or_only_part) {
    struct case_t {
        const char* name;
        std::string text;
        const char* log_line;  // null: nothing logged
        size_t lines;          // how often across two reads
        bool gui_applied;      // "status_panel_collapsed": true reached the controller
        bool mixer_applied;    // "master_panner": 0.25 reached the mixer
    };
    const std::vector<case_t> cases = {
        {"an empty object keeps everything", "{}", nullptr, 0, false, false},
        {"bad JSON", R"({"status_panel_collapsed": true,)", "Bad settings file: ", 1, false, false},
        {"an empty file", "", "Can't read file properly", 1, false, false},
        {"a top level that is no object", R"([{"status_panel_collapsed": true}])", "holds no object", 1, false,
         false},
        {"the transmitter's part stops at a bad latency; the others are read",
         R"({"latency": "soon", "master_panner": 0.25, "status_panel_collapsed": true})", "Bad transmitter settings",
         1, true, true},
        {"a GUI key of the wrong type is skipped, the rest are read",
         R"({"midi_panel_collapsed": "no", "current_tab": 7, "status_panel_collapsed": true, "master_panner": 0.25})",
         "\"midi_panel_collapsed\" has the wrong type", 2, true, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(settings_path(), c.text);
        mixer->master_panner = 0.0;
        test::captured_log_t log;
        make_gui();
        gui->read_settings_from_file(settings_path(), true);  // a second read logs no more
        EXPECT_EQ(gui->status_panel_collapsed, c.gui_applied);
        EXPECT_EQ(gui->midi_panel_collapsed, true);
        EXPECT_EQ(gui->current_tab, current_tab_transmit);
        EXPECT_DOUBLE_EQ(mixer->master_panner.load(), c.mixer_applied ? 0.25 : 0.0);
        if (c.log_line != nullptr) {
            EXPECT_EQ(log.count(c.log_line), c.lines) << log.text();
        } else {
            EXPECT_EQ(log.count("read_settings_from_file"), 0u) << log.text();
        }
        page = nullptr;
        gui.reset();
        drain();
    }
}

TEST_F(gui_settings, a_write_that_fails_keeps_the_old_file_and_is_logged_once) {
    make_gui();
    gui->save_settings_to_file(settings_path(), true);
    const std::string old_text = test::read_file(settings_path());
    ASSERT_GT(old_text.size(), 1000u);

    // Files of this process can grow no larger than half the old file for a
    // moment: the new file cannot be written, whoever runs the test (the
    // log's few lines still can).
    struct rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct sigaction ignore {}, previous_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous_action);
    struct rlimit small = previous;
    small.rlim_cur = old_text.size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    test::captured_log_t log;
    gui->status_panel_collapsed = true;
    gui->save_settings_to_file(settings_path(), true);
    gui->save_settings_to_file(settings_path(), true);
    setrlimit(RLIMIT_FSIZE, &previous);
    sigaction(SIGXFSZ, &previous_action, nullptr);

    EXPECT_EQ(test::read_file(settings_path()), old_text);
    EXPECT_EQ(log.count("standalone_gui_t::save_settings_to_file - Can't write file properly"), 1u) << log.text();
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_.path()))
        if (e.path().filename().string().rfind("gui_settings", 0) == 0) ++files;
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace gui_test
