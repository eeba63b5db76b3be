// The controller's settings file: written whole at exit (sorted, indented,
// mode 0600, through a temporary file), read at start part by part, and
// what a bad file does.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "gui_fixture.h"
#include "support/captured_log.h"
#include "support/odd_files.h"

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
        bool unusable = false;  // started as without a file, the file kept as ".bad", a warning each read
    };
    const std::vector<case_t> cases = {
        {"an empty object keeps everything", "{}", nullptr, 0, false, false},
        {"bad JSON", R"({"status_panel_collapsed": true,)", "Bad settings file: ", 1, false, false, true},
        {"an empty file", "", "Can't read file properly", 1, false, false, true},
        {"a top level that is no object", R"([{"status_panel_collapsed": true}])", "holds no object", 1, false,
         false, true},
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
        presenter.p->shown.clear();
        std::filesystem::remove(settings_path() + ".bad");
        // The mixer outlives the cases: a first start adds a channel only to
        // an empty list.
        const size_t channels = std::max<size_t>(mixer->tr_channels.size(), 1);
        make_gui();
        if (c.unusable) {
            // The start went on as a first start; the file is kept aside.
            EXPECT_EQ(mixer->tr_channels.size(), channels);
            EXPECT_FALSE(std::filesystem::exists(settings_path()));
            EXPECT_EQ(test::read_file(settings_path() + ".bad"), c.text);
            ASSERT_EQ(presenter.p->shown.size(), 1u);
            EXPECT_EQ(presenter.p->shown[0].title, "Settings not read");
            EXPECT_NE(presenter.p->shown[0].text.find("kept as " + settings_path() + ".bad"), std::string::npos)
                << presenter.p->shown[0].text;
            test::write_file(settings_path(), c.text);
        }
        gui->read_settings_from_file(settings_path(), true);  // a second read logs no more
        EXPECT_EQ(presenter.p->shown.size(), c.unusable ? 2u : 0u);
        if (c.unusable) {
            EXPECT_EQ(mixer->tr_channels.size(), channels) << "no second first-start channel";
        }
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

// A settings file spoilt on disk must not start the program with nothing
// to stream: the start goes on as a first start.
TEST_F(gui_settings, a_start_with_a_spoilt_file_has_its_first_channel) {
    ASSERT_TRUE(mixer->tr_channels.empty());
    test::write_file(settings_path(), "{\"master_panner\": 0.25, \"tr_channels_list\": [");
    make_gui();
    EXPECT_EQ(mixer->tr_channels.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(settings_path() + ".bad"));
    EXPECT_EQ(presenter.p->shown.size(), 1u);
}

// A second start with a file that cannot be used keeps the copy kept at
// an earlier start: the user may not have looked at it yet.
TEST_F(gui_settings, an_unusable_file_never_replaces_a_copy_kept_before) {
    const std::vector<std::string> texts = {R"({"master_panner": 0.25,)", R"({"master_panner": 0.5 "x": 1})", "[]"};
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const std::string kept = settings_path() + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i));
        test::write_file(settings_path(), texts[i]);
        presenter.p->shown.clear();
        test::captured_log_t log;
        make_gui();
        ASSERT_EQ(presenter.p->shown.size(), 1u);
        EXPECT_NE(presenter.p->shown[0].text.find("; the file was kept as " + kept + "."), std::string::npos)
            << presenter.p->shown[0].text;
        EXPECT_EQ(log.count("standalone_gui_t::read_settings_from_file - " + settings_path() + " could not be used ("),
                  1u)
            << log.text();
        // The exit writes the defaults in its place.
        page = nullptr;
        gui.reset();
        drain();
    }
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(test::read_file(settings_path() + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i))),
                  texts[i]);
}

// A settings file that is not a regular file of a sane size neither stops
// nor hangs the start (a folder once ended the program, a named pipe held
// it, a link to /dev/zero grew without end): the start goes on as a first
// start and says why; loaded by the user, it changes nothing.
TEST_F(gui_settings, a_file_of_the_wrong_kind_or_size_starts_as_a_first_start) {
    for (const auto& c : test::odd_file_cases()) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(settings_path() + ".bad", ec);
        ASSERT_TRUE(test::make_odd_file(settings_path(), c.kind));
        const std::string why = c.kind == test::odd_file_e::oversize ? "it is larger than 4194304 bytes"
                                                                      : "it is not a regular file";
        presenter.p->shown.clear();
        test::captured_log_t log;
        const size_t channels = std::max<size_t>(mixer->tr_channels.size(), 1);
        make_gui();
        EXPECT_EQ(mixer->tr_channels.size(), channels);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(settings_path())));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(settings_path() + ".bad")));
        ASSERT_EQ(presenter.p->shown.size(), 1u);
        EXPECT_NE(presenter.p->shown[0].text.find("could not be used: " + why + "."), std::string::npos)
            << presenter.p->shown[0].text;
        EXPECT_EQ(log.count("Can't read file properly: " + settings_path() + ": " + why), 1u) << log.text();

        // The same file chosen by the user.
        const std::string chosen = home_.file("chosen.json");
        ASSERT_TRUE(test::make_odd_file(chosen, c.kind));
        mixer->master_panner = 0.5;
        presenter.p->shown.clear();
        gui->read_settings_from_file(chosen, false);
        EXPECT_DOUBLE_EQ(mixer->master_panner.load(), 0.5);
        ASSERT_EQ(presenter.p->shown.size(), 1u);
        EXPECT_EQ(presenter.p->shown[0].text,
                  "The settings file " + chosen + " could not be used: " + why + ". Nothing was changed.");
        page = nullptr;
        gui.reset();
        drain();
        std::filesystem::remove_all(settings_path(), ec);
    }
}

// A file the user loads that cannot be used changes nothing, is left where
// it is and says so.
TEST_F(gui_settings, a_bad_file_loaded_by_the_user_changes_nothing_and_says_so) {
    make_gui();
    mixer->master_panner = 0.5;
    const std::string chosen = home_.file("chosen.json");
    test::write_file(chosen, R"({"master_panner": 0.25,)");
    presenter.p->shown.clear();
    gui->read_settings_from_file(chosen, false);
    EXPECT_DOUBLE_EQ(mixer->master_panner.load(), 0.5);
    EXPECT_TRUE(std::filesystem::exists(chosen));
    EXPECT_FALSE(std::filesystem::exists(chosen + ".bad"));
    ASSERT_EQ(presenter.p->shown.size(), 1u);
    EXPECT_EQ(presenter.p->shown[0].text,
              "The settings file " + chosen + " could not be used: it is not valid JSON. Nothing was changed.");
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

// The sessions' own files are read before the controller is made: one that
// could not be used is set aside by its session and told at start as the
// controller's own file is.
class gui_settings_sessions : public gui_settings {
protected:
    void SetUp() override {
        test::write_file(env_.settings_path(), R"({"session_list": ["mine",]})");
        test::write_file(rc_path(), R"({"user_name": "Me",})");
        gui_settings::SetUp();
    }
    rc_session_setup_t receiver_setup() override {
        rc_session_setup_t s;
        s.settings_path = rc_path();
        return s;
    }
    std::string rc_path() const { return home_.file("rc_settings"); }
};

TEST_F(gui_settings_sessions, a_session_file_set_aside_is_told_at_start) {
    make_gui();
    const std::vector<std::string> paths = {env_.settings_path(), rc_path()};
    ASSERT_EQ(presenter.p->shown.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(presenter.p->shown[i].title, "Settings not read");
        EXPECT_EQ(presenter.p->shown[i].text, "The settings file " + paths[i] +
                                                  " could not be used: it is not valid JSON. Veltrano starts with the "
                                                  "default settings; the file was kept as " +
                                                  paths[i] + ".bad.");
        EXPECT_TRUE(std::filesystem::exists(paths[i] + ".bad"));
    }
    // Told once: a controller made again says nothing more.
    page = nullptr;
    gui.reset();
    drain();
    presenter.p->shown.clear();
    make_gui();
    EXPECT_TRUE(presenter.p->shown.empty());
}

// A settings file that cannot be used and cannot be set aside either (every
// name for it taken): the program starts on the defaults and says so, and
// that file is left as it was, at exit too; the other files are written as
// on any end.
enum class own_file_e { transmitter, receiver, controller };

void PrintTo(own_file_e f, std::ostream* os) {
    *os << (f == own_file_e::transmitter ? "transmitter" : f == own_file_e::receiver ? "receiver" : "controller");
}

class gui_settings_no_free_name : public gui_settings, public ::testing::WithParamInterface<own_file_e> {
protected:
    void SetUp() override {
        test::write_file(path_of(GetParam()), text);
        test::take_every_set_aside_name(path_of(GetParam()), "older");
        gui_settings::SetUp();
    }
    rc_session_setup_t receiver_setup() override {
        rc_session_setup_t s;
        s.settings_path = path_of(own_file_e::receiver);
        return s;
    }
    std::string path_of(own_file_e f) const {
        switch (f) {
        case own_file_e::transmitter: return env_.settings_path();
        case own_file_e::receiver: return home_.file("rc_settings");
        case own_file_e::controller: break;
        }
        return settings_path();
    }
    const std::string text = R"({"session_list": ["mine",], "user_name": "Me", "master_panner": 0.25,)";
};

TEST_P(gui_settings_no_free_name, the_file_is_left_as_it_is_and_not_written_at_exit) {
    const std::string path = path_of(GetParam());
    make_gui();
    ASSERT_EQ(presenter.p->shown.size(), 1u);
    EXPECT_EQ(presenter.p->shown[0].title, "Settings not read");
    EXPECT_EQ(presenter.p->shown[0].text,
              "The settings file " + path +
                  " could not be used: it is not valid JSON. Veltrano starts with the default settings; the file was "
                  "not read and is left as it is, and nothing is saved to it.");
    // The program's end, as main has it.
    TearDown();
    EXPECT_EQ(test::read_file(path), text);
    for (int n : {0, 1, shared::set_aside_max_number})
        EXPECT_EQ(test::read_file(test::set_aside_name(path, n)), "older") << n;
    EXPECT_FALSE(std::filesystem::exists(test::set_aside_name(path, shared::set_aside_max_number + 1)));
    for (own_file_e other : {own_file_e::transmitter, own_file_e::receiver, own_file_e::controller}) {
        if (other == GetParam()) continue;
        EXPECT_TRUE(json::parse(test::read_file(path_of(other)), nullptr, false).is_object())
            << path_of(other) << " was not written at the end";
    }
}

INSTANTIATE_TEST_SUITE_P(own_files, gui_settings_no_free_name,
                         ::testing::Values(own_file_e::transmitter, own_file_e::receiver, own_file_e::controller),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

}  // namespace
}  // namespace gui_test
