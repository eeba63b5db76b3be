// The whole program from a user's seat, twice in one process: the five
// components put together as the program's main does (its window hook, the
// receiver's video hooks, the talkback factory), the real pages in
// WebKitGTK, a JACK server (dummy back-end) as the audio device and the
// local test service as the service.
//
// The first run logs in through the login page, names the session, goes
// live, joins its own session from the copied link on the receive tab,
// hears the tone it streams at the outputs, opens a video file on the
// transmit tab and plays it, sees the session's video chosen and shown on
// the receive tab, leaves, stops and quits through the window's close
// question; the service sees both connections closed, not dropped. The second run finds what the first one
// kept: the tab, the session name, the saved login and the joined session
// among the recent ones.
//
// The pages are reached through the window's own web views (found in GTK's
// widget tree, scripts run with WebKit's own call), so nothing of the
// program is replaced for the test but the question and file dialogs'
// answers.
#include <gtest/gtest.h>
#include "gui/journey/program_run.h"
#include "support/gtk_display.h"
#include "support/jack_server.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace {

using namespace test;
using json = nlohmann::json;
using namespace std::chrono_literals;

class journey : public test::gtk_suite_t {
protected:
    static void SetUpTestSuite() {
        gtk_suite_t::SetUpTestSuite();
        juce::MessageManager::getInstance();
        evl::get_ui_event_loop();
        web_view_t::set_app_id(app_identifier);
    }
    static void TearDownTestSuite() {
        gtk_suite_t::TearDownTestSuite();
        juce::MessageManager::deleteInstance();
    }
    void SetUp() override {
        gtk_suite_t::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(service_.running()) << service_.error_text();
        ASSERT_TRUE(jack_.running());
        const std::filesystem::path folder = home_.path() / ".config" / app_identifier;
        std::filesystem::create_directories(folder);
        // The program reaches the service as a user's configuration says.
        std::ofstream(folder / "config.json")
            << json{{"hostname", service_.host()}, {"port", service_.port()}, {"use_https", true},
                    {"lgr_file", log_file()}, {"lgr_lod", "err"}}
                   .dump();
    }

    std::string log_file() const { return home_.file("veltrano.log"); }
    std::filesystem::path config_folder() const { return home_.path() / ".config" / app_identifier; }

    test::temp_dir_t home_;
    test::scoped_env_t home_env_{"HOME", home_.path().string()};
    test::scoped_env_t cache_env_{"XDG_CACHE_HOME", home_.file("cache")};
    test::scoped_env_t data_env_{"XDG_DATA_HOME", home_.file("data")};
    test::jack_server_t jack_{"veltrano-journey"};
    test::scoped_env_t jack_env_{"JACK_DEFAULT_SERVER", jack_.name()};
    test::test_service_t service_;
    test::scoped_presenter_t presenter_;
    scoped_file_dialogs_t dialogs_;
};

constexpr const char* main_page = "standalone.html";
constexpr const char* login_page = "login.html";

TEST_F(journey, log_in_stream_join_hear_watch_leave_quit_and_find_it_all_kept) {
    ASSERT_TRUE(service_.reset({{"accounts", {{"ann", "pw"}}}}));
    // The server takes a moment to accept clients; the program's first
    // device list must find it.
    ASSERT_TRUE(spin_until([&] { return jack_.accepts_clients(); })) << jack_.log();
    jack_probe_t probe(jack_.name());
    ASSERT_TRUE(probe.ok()) << jack_.log();
    std::string link;
    {
        program_run_t run;
        channels_mixer_t& mixer = *run.components().mixer;
        receiver_processor_t& receiver = *run.components().receiver;
        transmitter_processor_t& transmitter = *run.components().transmitter;
        ASSERT_TRUE(page_shows(main_page, "document.documentElement.getAttribute('data-ready')", "1", 120s))
            << "the main page never came up";

        // A first start uses the default devices: the JACK server.
        const std::string device = "JACK: " + jack_.name();
        EXPECT_TRUE(page_shows(main_page, "document.getElementById('status_input_text_audio').textContent", device));
        EXPECT_TRUE(page_shows(main_page, "document.getElementById('status_output_text_audio').textContent", device));

        // Log in through the login page.
        ASSERT_TRUE(page_shows(main_page, "document.getElementById('tr_login_button').textContent", "Log in"));
        ASSERT_TRUE(click(main_page, "tr_login_button"));
        ASSERT_TRUE(page_shows(login_page, "document.documentElement.getAttribute('data-ready')", "1", 120s))
            << "the login page never opened";
        ASSERT_TRUE(page_shows(login_page, "document.getElementById('login_password').type", "password"));
        {
            WebKitWebView* v = find_page(login_page);
            ASSERT_EQ(eval(v, "(function () { document.getElementById('login_username').value = 'ann';"
                              " document.getElementById('login_password').value = 'pw'; return true; })()"),
                      true);
        }
        ASSERT_TRUE(click(login_page, "login_login_button"));
        ASSERT_TRUE(spin_until([] { return find_page(login_page) == nullptr; })) << "the login page stayed open";
        ASSERT_TRUE(spin_until([&] { return transmitter.is_connected(); }, 90s)) << "never connected";
        EXPECT_TRUE(page_shows(main_page, "document.getElementById('tr_login_button').textContent", "Log out"));

        // A session name, then live: the link goes to the clipboard.
        ASSERT_TRUE(type_into(main_page, "tr_session_name", "Journey"));
        ASSERT_TRUE(spin_until([&] { return transmitter.get_session_name() == "Journey"; }));
        ASSERT_TRUE(page_shows(main_page, "document.getElementById('tr_streaming_button').disabled", false));
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, "", 0);
        ASSERT_TRUE(click(main_page, "tr_streaming_button"));
        EXPECT_TRUE(
            page_shows(main_page, "document.getElementById('tr_streaming_button').getAttribute('aria-pressed')", "true"));
        ASSERT_TRUE(spin_until([&] {
            gchar* text = gtk_clipboard_wait_for_text(clipboard);
            link = text != nullptr ? text : "";
            g_free(text);
            return !link.empty();
        })) << "no link on the clipboard";
        EXPECT_EQ(link, transmitter.session_link());
        EXPECT_EQ(link.rfind(service_.base_url() + "/sessions/?sess_id=", 0), 0u) << link;

        // The transmitted tone reaches the service.
        ASSERT_TRUE(spin_until([&] {
            probe.connect();
            return service_.log_of("relay").size() > 0 && transmitter.is_streaming();
        })) << "nothing relayed";

        // Join it on the receive tab from the copied link.
        ASSERT_TRUE(click(main_page, "receiver_tab_button"));
        ASSERT_TRUE(page_shows(main_page, "document.body.getAttribute('data-tab')", "rc"));
        // The received sessions play through the mixer's master, which a
        // first start leaves on no output: the user picks the first pair.
        EXPECT_EQ(choose(main_page, "mixer_channel_popup_master", "Output 1-2"), true);
        EXPECT_TRUE(spin_until([&] { return mixer.master_output_left.load() == 0; }));
        const float before = [&] {
            probe.connect();
            probe.take_peak();
            spin_until([] { return false; }, 1s);  // one second of output before joining, for the record
            return probe.take_peak();
        }();
        ASSERT_TRUE(click(main_page, "rc_connect_button"));
        ASSERT_TRUE(spin_until([&] { return receiver.session_ids().size() == 1; })) << "no session joined";
        const int32_t id = receiver.session_ids()[0];
        const std::string row = "document.getElementById('rc_session_" + std::to_string(id) + "')";
        EXPECT_TRUE(page_shows(main_page, "!!" + row, true));
        EXPECT_TRUE(page_shows(main_page, row + ".querySelector('.name').textContent", "Journey"));

        // The tone comes out of the outputs.
        float peak = 0.0f;
        EXPECT_TRUE(spin_until(
            [&] {
                probe.connect();
                peak = std::max(peak, probe.take_peak());
                return peak > 0.1f;
            },
            90s))
            << "the outputs stayed quiet: peak " << peak << " (before joining " << before << ")";
        std::printf("output peak before joining %.3f, after %.3f\n", before, peak);

        // While live, a video file opened from the transmit tab's button
        // (the file dialog answers for the user) and played.
        ASSERT_TRUE(click(main_page, "transmitter_tab_button"));
        ASSERT_TRUE(page_shows(main_page, "document.body.getAttribute('data-tab')", "tr"));
        standalone_gui_t& gui = *run.components().gui;
        // The video panel starts folded on a first start: its head opens it
        // (on both tabs).
        ASSERT_TRUE(page_shows(main_page,
                               "document.querySelector('[data-control=\"video_button\"]').getAttribute('aria-expanded')",
                               "false"));
        ASSERT_EQ(eval(find_page(main_page),
                       "(function () { document.querySelector('[data-control=\"video_button\"]').click(); return true; })()"),
                  true);
        ASSERT_TRUE(spin_until([&] { return !gui.video_panel_collapsed; }));
        std::vector<std::string> encode = media_test::lavfi("testsrc=size=64x48:rate=25:duration=300");
        encode.insert(encode.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
        const std::string clip = media_test::make_file("journey clip.mkv", encode);
        ASSERT_FALSE(clip.empty()) << "ffmpeg made no test file";
        dialogs_.p->answers.push_back(fake_file_dialog_presenter_t::accept(clip));
        ASSERT_TRUE(click(main_page, "tr_choose_video_file_button"));
        ASSERT_TRUE(spin_until([&] { return transmitter.video_file_player().has_video(); })) << "the video never opened";
        EXPECT_TRUE(page_shows(main_page,
                               "document.getElementById('tr_video_description').textContent.indexOf('journey clip.mkv') >= 0",
                               true));
        ASSERT_TRUE(page_shows(main_page, "document.getElementById('tr_video_play_pause_button').disabled", false));
        ASSERT_TRUE(click(main_page, "tr_video_play_pause_button"));
        EXPECT_TRUE(page_shows(main_page,
                               "document.getElementById('tr_video_play_pause_button').getAttribute('aria-pressed')", "true"));

        // The session's video is chosen as the receive tab's source, named
        // in its popup, and the tab's video view is placed and shown.
        ASSERT_TRUE(click(main_page, "receiver_tab_button"));
        ASSERT_TRUE(page_shows(main_page, "document.body.getAttribute('data-tab')", "rc"));
        EXPECT_TRUE(spin_until([&] {
            return run.rc_video().source_kind() == vrsk_stream && run.rc_video().selected_stream() == uint32_t(id);
        })) << "the received video was never chosen: kind " << int(run.rc_video().source_kind()) << ", stream "
            << run.rc_video().selected_stream();
        EXPECT_TRUE(page_shows(main_page, "vt.popup.value(document.getElementById('rc_video_source'))", std::to_string(id)));
        EXPECT_TRUE(spin_until([&] { return gui.rc_video_view != nullptr && gui.rc_video_view->is_visible(); }))
            << "the receive tab's video view never showed a picture: view " << (gui.rc_video_view != nullptr)
            << ", loaded " << run.rc_video().is_loaded() << ", room " << gui.view_locations.rc_video_view_width << " x "
            << gui.view_locations.rc_video_view_height << ", tab " << int(gui.current_tab);

        // Leave, stop.
        ASSERT_TRUE(click(main_page, "rc_stream_delete_button_" + std::to_string(id)));
        EXPECT_TRUE(page_shows(main_page, "!!" + row, false));
        EXPECT_TRUE(receiver.session_ids().empty());
        // The service sees the receiver close, not drop, its connection.
        ASSERT_TRUE(spin_until([&] { return !service_.log_of("b2s_close").empty(); }));
        EXPECT_EQ(service_.log_of("b2s_close")[0].value("code", 0), 1000);
        ASSERT_TRUE(click(main_page, "transmitter_tab_button"));
        ASSERT_TRUE(page_shows(main_page, "document.body.getAttribute('data-tab')", "tr"));
        ASSERT_TRUE(click(main_page, "tr_streaming_button"));
        EXPECT_TRUE(spin_until([&] { return !transmitter.is_streaming(); }));
        EXPECT_TRUE(page_shows(main_page,
                               "document.getElementById('tr_streaming_button').getAttribute('aria-pressed')", "false"));
        // Back to the receive tab, which the next start shows.
        ASSERT_TRUE(click(main_page, "receiver_tab_button"));
        ASSERT_TRUE(page_shows(main_page, "document.body.getAttribute('data-tab')", "rc"));
        EXPECT_EQ(eval(find_page(main_page), "kf.errors()"), json::array());

        // Quit: the window's close asks, Yes ends the loop.
        presenter_.p->answers.push_back(shared::answer_e::yes);
        run.close_window();
        ASSERT_TRUE(spin_until([&] { return run.quit_requested(); })) << "the close did not end the program";
        bool asked = false;
        for (const auto& s : presenter_.p->shown) asked |= s.text == main_window_close_question;
        EXPECT_TRUE(asked);
        run.shut_down();
        // Quitting closes the streaming connection, as the service sees it.
        std::vector<json> closed;
        for (const json& r : service_.log_of("p2s"))
            if (r.value("kind", "") == "ws_closed") closed.push_back(r);
        ASSERT_FALSE(closed.empty());
        EXPECT_EQ(closed.back().value("code", 0), 1000);
    }
    std::printf("first run's log:\n%s\n", read_text(log_file()).c_str());

    // What the first run kept.
    const json tr = read_json(config_folder() / "com.kestrelfolk.veltrano");
    const json rc = read_json(home_.path() / ".config" / "com.kestrelfolk.veltrano-recv" / "com.kestrelfolk.veltrano-recv");
    const json window = read_json(config_folder() / "com.kestrelfolk.standalone.veltrano");
    EXPECT_TRUE(tr.is_object()) << read_text(config_folder() / "com.kestrelfolk.veltrano");
    EXPECT_TRUE(rc.is_object());
    EXPECT_TRUE(window.is_object());
    std::printf("kept:\n%s\n%s\n%s\n", tr.dump().c_str(), rc.dump().c_str(), window.dump().c_str());

    // The second start.
    {
        program_run_t run;
        ASSERT_TRUE(page_shows(main_page, "document.documentElement.getAttribute('data-ready')", "1", 120s));
        EXPECT_TRUE(page_shows(main_page, "document.body.getAttribute('data-tab')", "rc"));
        EXPECT_TRUE(page_shows(main_page, "document.getElementById('tr_session_name').value", "Journey"));
        EXPECT_EQ(run.components().transmitter->get_session_name(), "Journey");
        EXPECT_EQ(run.components().mixer->master_output_left.load(), 0);
        EXPECT_EQ(run.components().receiver->recent_session_link("Journey"), link);
        // The saved login signs in again when the page comes up.
        EXPECT_TRUE(spin_until([&] { return run.components().transmitter->is_connected(); }, 90s))
            << "the saved login did not sign in";
        EXPECT_TRUE(page_shows(main_page, "document.getElementById('tr_login_button').textContent", "Log out"));
        presenter_.p->answers.push_back(shared::answer_e::yes);
        run.close_window();
        ASSERT_TRUE(spin_until([&] { return run.quit_requested(); }));
        run.shut_down();
    }
    std::printf("log:\n%s\n", read_text(log_file()).c_str());
    for (const auto& s : presenter_.p->shown) std::printf("shown: %s | %s\n", s.title.c_str(), s.text.c_str());
}

}  // namespace
