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
// the receive tab. Then, with the listener staying: the transmitter stops
// and starts streaming, sets a session password (the listener is asked,
// refused a wrong one, hears again with the right one), the listener
// leaves and joins the protected session afresh, the transmitter asks for
// approval (the listener names itself, waits, is approved and hears) and
// stops asking, and the service is out of the receiver's reach for five
// seconds, which the receiver rides out. Then it leaves, stops and quits
// through the window's close question; the service sees both connections
// closed, not dropped. The second run finds what the first one kept: the
// tab, the session name, the saved login and the joined session among the
// recent ones.
//
// At each step a picture of the program's window (the page with the native
// views over it) goes to journey_screenshots/ in the build folder.
//
// The pages are reached through the window's own web views (found in GTK's
// widget tree, scripts run with WebKit's own call), so nothing of the
// program is replaced for the test but the question and file dialogs'
// answers.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "gui/journey/program_run.h"
#include "gui/service_suite.h"
#include "support/gtk_display.h"
#include "support/jack_server.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/test_paths.h"

namespace {

using namespace test;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The share of a picture's pixels that are light (each channel above 200):
// the page is dark, so a window whose page went unpainted (GTK's light
// window background) is mostly light.
double light_share(GdkPixbuf* picture) {
    const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture), n = gdk_pixbuf_get_n_channels(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    int64_t light = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = pixels + y * stride + x * n;
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++light;
        }
    return w > 0 && h > 0 ? double(light) / (double(w) * h) : 0.0;
}

// Saves a picture of the whole top-level window `window` (the page with the
// native views drawn over it, as the X server shows it) as
// journey_screenshots/NN_<name>.png in the build folder, once what was
// queued for the window has been drawn, and checks that the page shows in it.
void snapshot(GtkWidget* window, const std::string& name) {
    static int count = 0;
    GdkWindow* w = gtk_widget_get_window(window);
    if (w == nullptr) return;
    gdk_display_sync(gdk_window_get_display(w));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const std::filesystem::path folder = std::filesystem::path(test::binary_dir()) / "journey_screenshots";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    char file[32];
    std::snprintf(file, sizeof file, "%02d_", ++count);
    const std::string path = (folder / (file + name + ".png")).string();
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (picture == nullptr) {
        std::printf("no picture of the window for %s\n", path.c_str());
        return;
    }
    // A GL video view once turned the whole window into GTK's empty
    // background when the page was painted without compositing.
    EXPECT_LT(light_share(picture), 0.5) << "the window shows no page at step " << name << " (" << path << ")";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr)) {
        std::printf("cannot save %s: %s\n", path.c_str(), error != nullptr ? error->message : "?");
        if (error != nullptr) g_error_free(error);
    }
    g_object_unref(picture);
}

// A display of the suite's own: the journey copies the session's link to
// the clipboard and joins from it, and the clipboard is the display's (GUI
// suites running beside it on a shared display copy links of their own).
class journey : public gui_test::own_display_tt<test::gtk_suite_t> {
protected:
    static void SetUpTestSuite() {
        own_display_tt::SetUpTestSuite();
        juce::MessageManager::getInstance();
        evl::get_ui_event_loop();
        web_view_t::set_app_id(app_identifier);
    }
    static void TearDownTestSuite() {
        own_display_tt::TearDownTestSuite();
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
        int32_t id = receiver.session_ids()[0];
        std::string row = "document.getElementById('rc_session_" + std::to_string(id) + "')";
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
        snapshot(run.window(), "joined_and_hearing");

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

        snapshot(run.window(), "video_shown");

        // What the receive tab says of the session, and what is heard.
        auto show_tab = [&](const char* button, const char* tab) {
            return click(main_page, button) && page_shows(main_page, "document.body.getAttribute('data-tab')", tab);
        };
        auto row_says = [&](const std::string& text) {
            return page_shows(main_page, row + ".querySelector('.info-left').textContent", text, 90s);
        };
        const std::string status_line = "document.getElementById('rc_status_line').textContent";
        const std::string receiving = "Receiving Audio";
        const std::string no_audio = "No audio. No session connected or no stream on connected sessions";
        auto hears = [&] {
            float loudest = 0.0f;
            const bool ok = spin_until(
                [&] {
                    probe.connect();
                    loudest = std::max(loudest, probe.take_peak());
                    return loudest > 0.1f;
                },
                90s);
            return ok ? ::testing::AssertionSuccess()
                      : ::testing::AssertionFailure() << "the outputs stayed quiet: peak " << loudest;
        };
        // A whole second without the tone (what arrived before plays out first).
        auto quiet = [&] {
            float last = 1.0f;
            const bool ok = spin_until(
                [&] {
                    probe.take_peak();
                    spin_until([] { return false; }, 1s);
                    last = probe.take_peak();
                    return last < 0.01f;
                },
                60s);
            return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "still heard: peak " << last;
        };
        const std::string prompt_hidden = "document.getElementById('rc_password_block').hidden";
        const std::string prompt = "document.getElementById('rc_password_message_text').textContent";
        auto give_password = [&](const std::string& password) {
            return eval(find_page(main_page),
                        "(function () { document.getElementById('rc_password_input').value = " + json(password).dump() +
                            "; document.getElementById('rc_password_ok_button').click(); return true; })()") == true;
        };
        // The transmitter's "Live", from the transmit tab; back to the receive tab.
        auto toggle_live = [&](bool on) {
            EXPECT_TRUE(show_tab("transmitter_tab_button", "tr"));
            EXPECT_TRUE(click(main_page, "tr_streaming_button"));
            EXPECT_TRUE(spin_until([&] { return transmitter.is_streaming() == on; }));
            EXPECT_TRUE(show_tab("receiver_tab_button", "rc"));
        };
        // The password is asked for: a wrong one is refused, the right one
        // brings the stream back.
        auto answer_prompt = [&](const char* step) {
            EXPECT_TRUE(page_shows(main_page, prompt_hidden, false)) << "no password prompt";
            EXPECT_TRUE(page_shows(main_page, prompt, "Session is Password protected. Enter Session Password to connect"));
            EXPECT_TRUE(row_says("Waiting for Password ..."));
            EXPECT_TRUE(page_shows(main_page, status_line, no_audio));
            EXPECT_TRUE(quiet());
            snapshot(run.window(), std::string(step) + "_password_asked");
            EXPECT_TRUE(give_password("guess"));
            EXPECT_TRUE(page_shows(main_page, prompt, "Wrong Password. Please try again"));
            EXPECT_TRUE(page_shows(main_page, prompt_hidden, false));
            snapshot(run.window(), std::string(step) + "_wrong_password");
            EXPECT_TRUE(give_password("s3cret"));
            EXPECT_TRUE(page_shows(main_page, prompt_hidden, true)) << "the right password left the prompt open";
            EXPECT_TRUE(row_says("Connected"));
            EXPECT_TRUE(page_shows(main_page, status_line, receiving));
            EXPECT_TRUE(hears());
            snapshot(run.window(), std::string(step) + "_right_password");
        };
        EXPECT_TRUE(row_says("Connected"));
        EXPECT_TRUE(page_shows(main_page, status_line, receiving));

        // The transmitter stops streaming and starts again; the listener stays.
        toggle_live(false);
        EXPECT_TRUE(row_says("No Streaming. Waiting for Stream to Start ..."));
        EXPECT_TRUE(page_shows(main_page, status_line, no_audio));
        EXPECT_TRUE(quiet());
        snapshot(run.window(), "transmitter_stopped");
        toggle_live(true);
        EXPECT_TRUE(row_says("Connected"));
        EXPECT_TRUE(page_shows(main_page, status_line, receiving));
        EXPECT_TRUE(hears());
        snapshot(run.window(), "transmitter_started_again");

        // A session password set while the listener is joined.
        ASSERT_TRUE(show_tab("transmitter_tab_button", "tr"));
        ASSERT_TRUE(click(main_page, "tr_password_button"));
        ASSERT_TRUE(page_shows(main_page, "document.getElementById('tr_password_block').hidden", false));
        ASSERT_EQ(eval(find_page(main_page),
                       "(function () { document.getElementById('tr_password_input').value = 's3cret';"
                       " document.getElementById('tr_password_ok_button').click(); return true; })()"),
                  true);
        ASSERT_TRUE(spin_until([&] { return transmitter.is_session_password_enabled(); }));
        EXPECT_TRUE(
            page_shows(main_page, "document.getElementById('tr_password_button').getAttribute('aria-pressed')", "true"));
        snapshot(run.window(), "password_set");
        ASSERT_TRUE(show_tab("receiver_tab_button", "rc"));
        answer_prompt("joined");

        // Leave, and join the protected session afresh.
        ASSERT_TRUE(click(main_page, "rc_stream_delete_button_" + std::to_string(id)));
        EXPECT_TRUE(page_shows(main_page, "!!" + row, false));
        gtk_clipboard_set_text(clipboard, link.c_str(), -1);
        ASSERT_TRUE(click(main_page, "rc_connect_button"));
        ASSERT_TRUE(spin_until([&] { return receiver.session_ids().size() == 1; })) << "not joined again";
        id = receiver.session_ids()[0];
        row = "document.getElementById('rc_session_" + std::to_string(id) + "')";
        EXPECT_TRUE(page_shows(main_page, row + ".querySelector('.name').textContent", "Journey"));
        answer_prompt("fresh_join");

        // The password is switched off again: the listener hears on.
        ASSERT_TRUE(show_tab("transmitter_tab_button", "tr"));
        ASSERT_TRUE(click(main_page, "tr_password_button"));
        ASSERT_TRUE(spin_until([&] { return !transmitter.is_session_password_enabled(); }));
        ASSERT_TRUE(show_tab("receiver_tab_button", "rc"));
        EXPECT_TRUE(row_says("Connected"));
        EXPECT_TRUE(page_shows(main_page, prompt_hidden, true));
        EXPECT_TRUE(hears());

        // Approval on, from the settings page: the listener names itself
        // when asked, waits, is approved from the listeners list and hears.
        auto set_approval = [&](bool on) {
            EXPECT_TRUE(click(main_page, "settings_button"));
            EXPECT_TRUE(page_shows("settings.html", "document.documentElement.getAttribute('data-ready')", "1", 120s));
            EXPECT_TRUE(page_shows("settings.html", "document.getElementById('listeners_approval_checkbox').checked", !on));
            EXPECT_TRUE(click("settings.html", "listeners_approval_checkbox"));
            EXPECT_TRUE(spin_until([&] { return transmitter.get_chat_state().request_authorization == on; }));
            snapshot(run.window(), on ? "approval_turned_on" : "approval_turned_off");
            EXPECT_TRUE(click("settings.html", "settings_ok_button"));
            EXPECT_TRUE(spin_until([] { return find_page("settings.html") == nullptr; })) << "the settings stayed open";
        };
        set_approval(true);
        EXPECT_TRUE(page_shows("user_name.html", "document.documentElement.getAttribute('data-ready')", "1", 120s))
            << "the listener was not asked for its name";
        EXPECT_TRUE(type_into("user_name.html", "user_name_input", "Bea"));
        if (find_page("user_name.html") != nullptr) {
            EXPECT_TRUE(click("user_name.html", "user_dialog_ok_button"));
        }
        EXPECT_TRUE(spin_until([] { return find_page("user_name.html") == nullptr; })) << "the name dialog stayed open";
        EXPECT_TRUE(spin_until([&] { return receiver.user_name() == "Bea"; }));
        EXPECT_TRUE(row_says("Connected to Session. Please Wait for Approval from Remote Transmitter"));
        EXPECT_TRUE(quiet());
        snapshot(run.window(), "waiting_for_approval");
        ASSERT_TRUE(show_tab("transmitter_tab_button", "tr"));
        // The listeners panel, unfolded from its head when it is folded.
        const std::string users_head = "document.querySelector('[data-control=\"tr_users_button\"]')";
        if (eval(find_page(main_page), users_head + ".getAttribute('aria-expanded')") == "false") {
            EXPECT_EQ(eval(find_page(main_page), "(function () { " + users_head + ".click(); return true; })()"), true);
        }
        EXPECT_TRUE(page_shows(main_page, users_head + ".getAttribute('aria-expanded')", "true"));
        EXPECT_TRUE(page_shows(main_page, "document.querySelector('#tr_users_block .user-row span').textContent", "Bea"));
        EXPECT_TRUE(page_shows(main_page,
                               "document.getElementById('tr_streaming_user_button_0').getAttribute('aria-pressed')", "false"));
        EXPECT_TRUE(click(main_page, "tr_streaming_user_button_0"));
        EXPECT_TRUE(page_shows(main_page,
                               "document.getElementById('tr_streaming_user_button_0').getAttribute('aria-pressed')", "true"));
        snapshot(run.window(), "listener_approved");
        ASSERT_TRUE(show_tab("receiver_tab_button", "rc"));
        EXPECT_TRUE(row_says("Connected"));
        EXPECT_TRUE(page_shows(main_page, status_line, receiving));
        EXPECT_TRUE(hears());
        set_approval(false);
        EXPECT_TRUE(row_says("Connected"));
        EXPECT_TRUE(hears());

        // The service is out of the receiver's reach for five seconds: the
        // connection drops and neither discovery nor a new connection gets
        // through. The row keeps the session's name and host meanwhile, and
        // the receiver comes back by itself.
        ASSERT_TRUE(service_.add_rule({{"match", {{"endpoint", "find_agent"}}}, {"reply", {{"close", true}}}}));
        ASSERT_TRUE(service_.set("b2s_refuse", 503));
        ASSERT_EQ(service_.command({{"cmd", "b2s_close"}, {"code", 1001}}), true);
        const auto outage_end = std::chrono::steady_clock::now() + 5s;
        EXPECT_TRUE(row_says("Inactive Link. No stream on this link or stream has not started yet"));
        EXPECT_TRUE(page_shows(main_page, status_line, no_audio));
        EXPECT_TRUE(page_shows(main_page, row + ".querySelector('.name').textContent", "Journey"));
        EXPECT_TRUE(page_shows(main_page, row + ".querySelector('.host').textContent", service_.host_port()));
        snapshot(run.window(), "service_out_of_reach");
        EXPECT_TRUE(spin_until([&] { return std::chrono::steady_clock::now() >= outage_end; }, 30s));
        EXPECT_TRUE(page_shows(main_page, row + ".querySelector('.name').textContent", "Journey"));
        ASSERT_EQ(service_.command({{"cmd", "rules_clear"}}), true);
        ASSERT_TRUE(service_.set("b2s_refuse", nullptr));
        EXPECT_TRUE(row_says("Connected"));
        EXPECT_TRUE(page_shows(main_page, status_line, receiving));
        EXPECT_TRUE(hears());
        snapshot(run.window(), "service_back");

        // Leave, stop.
        ASSERT_TRUE(click(main_page, "rc_stream_delete_button_" + std::to_string(id)));
        EXPECT_TRUE(page_shows(main_page, "!!" + row, false));
        EXPECT_TRUE(receiver.session_ids().empty());
        // The service sees the receiver close, not drop, its connection.
        ASSERT_TRUE(spin_until([&] { return service_.log_of("b2s_close").size() >= 3; }));
        EXPECT_EQ(service_.log_of("b2s_close").back().value("code", 0), 1000);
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
