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
// seconds, which the receiver rides out. The Monitor mixer is opened on both
// tabs with the session playing, and every strip's controls must be seen in
// the window's picture. Where talkback can be served, a second party (the
// program once more, in a process of its own) joins as a listener, and talk
// goes both ways through the talkback server: heard at each side's
// listenback output, Talk's state read from each page, through a dropped
// and restored link. Then it leaves, stops and quits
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

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "gui/journey/program_run.h"
#include "gui/service_suite.h"
#include "gui/window_shot.h"
#include "support/gtk_display.h"
#include "support/jack_server.h"
#include "support/piped_child.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/test_paths.h"
#include "views/meter_view.h"

namespace {

using namespace test;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Raises the window over any other (a second party's window shares the
// display) and waits until it has been drawn again.
void show_on_top(GtkWidget* window) {
    GdkWindow* w = gtk_widget_get_window(window);
    if (w == nullptr) return;
    gdk_window_raise(w);
    gdk_display_sync(gdk_window_get_display(w));
    gtk_widget_queue_draw(window);
    // A frame painted after the request holds what was queued before it.
    // (Running the loop until nothing is pending would not end while the
    // mixer's meters are moving.)
    if (GdkFrameClock* clock = gdk_window_get_frame_clock(w)) {
        const gint64 from = gdk_frame_clock_get_frame_counter(clock);
        spin_until([&] { return gdk_frame_clock_get_frame_counter(clock) > from; }, 1s);
    }
}

// Saves a picture of the whole top-level window `window` (the page with the
// native views drawn over it, as the X server shows it) as
// journey_screenshots/NN_<name>.png in the build folder, once what was
// queued for the window has been drawn, and checks that the page shows in it.
void snapshot(GtkWidget* window, const std::string& name) {
    static int count = 0;
    GdkWindow* w = gtk_widget_get_window(window);
    if (w == nullptr) return;
    const auto drawing = std::chrono::steady_clock::now();
    show_on_top(window);
    const double drawn = std::chrono::duration<double>(std::chrono::steady_clock::now() - drawing).count();
    const std::filesystem::path folder = std::filesystem::path(test::binary_dir()) / "journey_screenshots";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    char file[32];
    std::snprintf(file, sizeof file, "%02d_", ++count);
    const std::string path = (folder / (file + name + ".png")).string();
    static const auto start = std::chrono::steady_clock::now();
    std::printf("picture %s, %.1f s after the first (drawn in %.2f s)\n", (file + name).c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), drawn);
    // A GL video view once turned the whole window into GTK's empty
    // background when the page was painted without compositing. A window
    // just raised on loaded cores can show that background for a moment
    // until its page process paints again: the page has a few seconds.
    std::optional<shot_t> picture;
    spin_until([&] {
        picture = capture_painted(window);
        return !picture || picture->light_share() < 0.5;
    }, 5s);
    if (!picture) {
        std::printf("no picture of the window for %s\n", path.c_str());
        return;
    }
    EXPECT_LT(picture->light_share(), 0.5) << "the window shows no page at step " << name << " (" << path << ")";
    if (!picture->save_png(path)) std::printf("cannot save %s\n", path.c_str());
}

// Opens the Monitor mixer when it is folded and waits until its meters show
// and every strip's fader, knob, M and S are seen: under 5 % pure black
// each (a native view that drew nothing over them is black). Then the
// picture `name`. The tab shown is the caller's.
::testing::AssertionResult mixer_seen(program_run_t& run, const std::string& name) {
    standalone_gui_t& gui = *run.components().gui;
    if (gui.mixer_panel_collapsed)
        eval(find_page("standalone.html"),
             "(function () { document.querySelector('[data-control=\"mixer_monitor_button\"]').click(); return true; })()");
    const auto opening = std::chrono::steady_clock::now();
    if (!spin_until([&] { return !gui.mixer_panel_collapsed; })) return ::testing::AssertionFailure() << "the mixer stayed folded";
    if (!spin_until([&] { return gui.mixer_channel_meters != nullptr && gui.mixer_channel_meters->is_visible(); }))
        return ::testing::AssertionFailure() << "the mixer's meters never showed";
    const std::string strips =
        "Array.from(document.querySelectorAll('#mixer_block .strip:not(.bus)'))"
        ".filter(function (e) { return e.getBoundingClientRect().width > 0; }).length";
    json controls, shown;
    std::string black;
    int tries = 0;
    std::string was;  // why an earlier picture did not do
    auto last = std::chrono::steady_clock::time_point{};
    const bool seen = spin_until([&] {
        // A picture a quarter second at most: the views draw meanwhile.
        if (std::chrono::steady_clock::now() - last < 250ms) return false;
        last = std::chrono::steady_clock::now();
        ++tries;
        WebKitWebView* page = find_page("standalone.html");
        shown = eval(page, strips);
        controls = eval(page, strip_controls_script);
        if (!shown.is_number_integer() || shown.get<int>() < 1 || !controls.is_array() ||
            controls.size() < 4 * shown.get<size_t>()) {
            was = shown.dump() + " strips, " + std::to_string(controls.size()) + " controls";
            return false;
        }
        show_on_top(run.window());
        const std::optional<shot_t> picture = capture_toplevel(run.window());
        if (!picture) return false;
        black.clear();
        for (const json& c : controls) {
            const double b = picture->black_share(c[1], c[2], c[3], c[4]);
            if (b >= 0.05) black += " " + c.dump() + " is " + std::to_string(int(b * 100)) + " % black;";
        }
        if (!black.empty()) was = black;
        return black.empty();
    }, 30s);
    std::printf("%s: %d pictures in %.1f s until the strips' controls were seen (before:%s)\n", name.c_str(), tries,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count(), was.c_str());
    snapshot(run.window(), name);
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << ": " << shown.dump() << " strips, controls " << controls.dump()
                                         << (black.empty() ? std::string(" (too few)") : black);
}

// Clicks the main page's `button` and answers the native menu it opens with
// the entry at `path`: {"found": whether it was there, "seen": the entries
// where the path ended}.
json answer_menu(const std::string& button, const std::vector<std::string>& path) {
    menu_answer_t answer(path);
    if (!click("standalone.html", button)) return json{{"found", false}, {"seen", "no enabled #" + button}};
    if (!spin_until([&] { return answer.done(); }, 40s)) return json{{"found", false}, {"seen", "no menu came"}};
    return json{{"found", answer.found()}, {"seen", answer.seen()}};
}

// The journey's second party: a second start of the whole program in a
// process of its own (this test program again, with the variable below set
// and a home of its own) on the same display, JACK server and service. It
// does what the journey asks on its standard input, a JSON object a line,
// and answers each on its standard output with a line "journey_party
// <JSON>":
//   {"eval": expression}               the value on its main page
//   {"click": id}                      clicks the main page's element
//   {"choose": [popup id, entry]}      picks a popup's entry (see choose)
//   {"menu": [labels], "button": id}   answer_menu
//   {"clipboard": text}                puts the text on its clipboard
//   {"snapshot": name}                 a picture of its window (party_<name>)
//   {"quit": true}                     closes its window (Yes) and ends
constexpr const char* party_variable = "VELTRANO_JOURNEY_PARTY";
constexpr const char* party_prefix = "journey_party ";

class journey_party_run : public ::testing::Test {
public:
    void TestBody() override {
        test::gtk_display_t display;
        ASSERT_TRUE(display.ok()) << display.error();
        juce::MessageManager::getInstance();
        evl::get_ui_event_loop();
        web_view_t::set_app_id(app_identifier);
        test::scoped_presenter_t presenter;
        {
            program_run_t run;
            std::string input;
            bool closed = false, quit = false;
            while (!closed && !quit) {
                spin_until(
                    [&] {
                        pollfd p{STDIN_FILENO, POLLIN, 0};
                        if (poll(&p, 1, 0) > 0) {
                            char chunk[4096];
                            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
                            if (n <= 0) closed = true;
                            if (n > 0) input.append(chunk, size_t(n));
                        }
                        return closed || input.find('\n') != std::string::npos;
                    },
                    600s);
                for (size_t nl = input.find('\n'); nl != std::string::npos && !quit; nl = input.find('\n')) {
                    const json command = json::parse(input.substr(0, nl), nullptr, false);
                    input.erase(0, nl + 1);
                    const json reply = answer(run, command, quit);
                    std::printf("%s%s\n", party_prefix, reply.dump().c_str());
                    std::fflush(stdout);
                }
            }
            if (quit) {
                presenter.p->answers.push_back(shared::answer_e::yes);
                run.close_window();
                EXPECT_TRUE(spin_until([&] { return run.quit_requested(); })) << "the close did not end the program";
            }
            run.shut_down();
        }
        juce::MessageManager::deleteInstance();
    }

private:
    static json answer(program_run_t& run, const json& c, bool& quit) {
        const char* page = "standalone.html";
        if (!c.is_object()) return json{{"probe_error", "not a command"}};
        if (c.contains("eval")) {
            WebKitWebView* v = find_page(page);
            return v != nullptr ? eval(v, c.value("eval", "")) : json{{"probe_error", "no main page"}};
        }
        if (c.contains("click")) return bool(click(page, c.value("click", "")));
        if (c.contains("choose") && c["choose"].size() == 2) return choose(page, c["choose"][0], c["choose"][1]);
        if (c.contains("menu")) return answer_menu(c.value("button", ""), c["menu"].get<std::vector<std::string>>());
        if (c.contains("clipboard")) {
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), c.value("clipboard", "").c_str(), -1);
            return true;
        }
        if (c.contains("snapshot")) {
            snapshot(run.window(), "party_" + c.value("snapshot", ""));
            return true;
        }
        if (c.contains("quit")) {
            quit = true;
            return true;
        }
        return json{{"probe_error", "unknown command " + c.dump()}};
    }
};

// Only a second party's process has the test (ctest never lists it).
[[maybe_unused]] const bool party_registered = [] {
    if (std::getenv(party_variable) == nullptr) return false;
    ::testing::RegisterTest("journey_party", "answers_the_journey", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new journey_party_run; });
    return true;
}();

// The journey's side of the second party: starts it with `home` as its
// home, asks it and waits for the answers while this process's loop runs
// on, and ends it.
class second_party_t {
public:
    explicit second_party_t(const std::filesystem::path& home) : home_(home) {
        test::scoped_env_t h("HOME", home.string()), c("XDG_CACHE_HOME", (home / "cache").string()),
            d("XDG_DATA_HOME", (home / "data").string()), p(party_variable, "1");
        // Its pages are found beside the program's own path.
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        child_ = test::spawn_piped_child({self, "--gtest_filter=journey_party.*"},
                                         (home / "party.stderr").string());
        if (child_.stdout_fd >= 0) fcntl(child_.stdout_fd, F_SETFL, O_NONBLOCK);
    }
    ~second_party_t() {
        test::end_piped_child(child_);
        if (child_.stdout_fd >= 0) close(child_.stdout_fd);
    }
    bool started() const { return child_.pid > 0; }

    // The answer to `command`; null when none came within `limit`.
    json ask(const json& command, std::chrono::seconds limit = 60s) {
        const std::string line = command.dump() + "\n";
        if (child_.stdin_fd < 0 || write(child_.stdin_fd, line.data(), line.size()) != ssize_t(line.size()))
            return json();
        json reply;
        spin_until(
            [&] {
                char chunk[4096];
                for (ssize_t n; (n = read(child_.stdout_fd, chunk, sizeof chunk)) > 0;) output_.append(chunk, size_t(n));
                for (size_t nl; (nl = output_.find('\n', scanned_)) != std::string::npos;) {
                    const std::string l = output_.substr(scanned_, nl - scanned_);
                    scanned_ = nl + 1;
                    if (l.rfind(party_prefix, 0) == 0) {
                        reply = json::parse(l.substr(std::strlen(party_prefix)), nullptr, false);
                        return true;
                    }
                }
                return false;
            },
            limit);
        return reply;
    }
    json eval(const std::string& expression) { return ask({{"eval", expression}}); }
    // Waits until `expression` on its main page has `value`.
    ::testing::AssertionResult shows(const std::string& expression, const json& value, std::chrono::seconds limit = 60s) {
        json last;
        if (spin_until([&] { return (last = eval(expression)) == value; }, limit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the second party's " << expression << " is " << last.dump()
                                             << ", not " << value.dump();
    }

    // Asks it to quit; its exit code (-1 when it did not end within 60 s).
    int finish() {
        if (ask({{"quit", true}}) != true) return -1;
        int status = 0;
        if (!spin_until([&] { return waitpid(child_.pid, &status, WNOHANG) == child_.pid; }, 60s)) return -1;
        child_.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // What it wrote: its test's output, its standard error and its log.
    std::string log() const {
        return output_ + "\n--- standard error:\n" + read_text(home_ / "party.stderr") + "\n--- log:\n" +
               read_text(home_ / "veltrano.log");
    }

private:
    std::filesystem::path home_;
    test::piped_child_t child_;
    std::string output_;
    size_t scanned_ = 0;
};

// A side of a talkback conversation, reached on its main page: the program
// in this process or the second party.
struct talk_side_t {
    std::string name;
    std::function<json(const std::string&)> eval;
    std::function<bool(const std::string&)> click;
    std::function<json(const std::string&, const std::string&)> choose;
    std::function<json(const std::string&, const std::vector<std::string>&)> menu;
    std::function<::testing::AssertionResult(const std::string&, const json&)> shows;
    std::function<void(const std::string&)> snapshot;
    std::function<float()> take_heard;  // the loudest sample of its listenback output since the last call
};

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
        write_config(home_.path());
    }

    // The program at `home` reaches the service as a user's configuration
    // says, and logs to veltrano.log there.
    void write_config(const std::filesystem::path& home) const {
        const std::filesystem::path folder = home / ".config" / app_identifier;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "config.json")
            << json{{"hostname", service_.host()}, {"port", service_.port()}, {"use_https", true},
                    {"lgr_file", (home / "veltrano.log").string()}, {"lgr_lod", "err"}}
                   .dump();
    }
    // Talkback is served where port 443 may be bound (root or
    // CAP_NET_BIND_SERVICE); elsewhere the journey walks without it.
    static test::test_service_options_t service_options() {
        test::test_service_options_t o;
        o.talkback = test::can_bind_loopback_port(443);
        return o;
    }

    std::string log_file() const { return home_.file("veltrano.log"); }
    std::filesystem::path config_folder() const { return home_.path() / ".config" / app_identifier; }

    test::temp_dir_t home_;
    test::scoped_env_t home_env_{"HOME", home_.path().string()};
    test::scoped_env_t cache_env_{"XDG_CACHE_HOME", home_.file("cache")};
    test::scoped_env_t data_env_{"XDG_DATA_HOME", home_.file("data")};
    // Four ports: the main pair, and a third output for the listenback.
    test::jack_server_t jack_{"veltrano-journey", 4};
    test::scoped_env_t jack_env_{"JACK_DEFAULT_SERVER", jack_.name()};
    test::test_service_t service_{service_options()};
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

        // The picture itself is in the window: the test pattern's bright
        // colours fill the view's room (a view that drew nothing showed the
        // page's dark panel there).
        {
            const view_locations_t& at = gui.view_locations;
            auto colourful = [](const guchar* p) {
                return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 80;
            };
            double seen = 0.0;
            EXPECT_TRUE(spin_until([&] {
                const std::optional<shot_t> picture = capture_painted(run.window());
                seen = picture ? picture->share(at.rc_video_view_left, at.rc_video_view_top, at.rc_video_view_width,
                                                at.rc_video_view_height, colourful)
                               : 0.0;
                return seen > 0.3;
            })) << "the receive tab's video view shows no picture (" << seen * 100 << " % coloured)";
        }
        // Its time field tells where the sender's clip is, and its play
        // button says the sender plays.
        EXPECT_TRUE(page_shows(main_page,
                               "(function () { const t = document.getElementById('rc_video_time').textContent;"
                               " return /^0:00:[0-9][0-9][.][0-9]$/.test(t) && t !== '0:00:00.0'; })()",
                               true))
            << "the receive tab's time field: " << eval(find_page(main_page), "document.getElementById('rc_video_time').textContent");
        EXPECT_TRUE(page_shows(main_page,
                               "document.getElementById('rc_video_play_pause_button').getAttribute('aria-pressed')", "true"));
        snapshot(run.window(), "video_shown");

        // The Monitor mixer, opened with the session playing: the receive
        // tab's strips, then the transmit tab's, their controls seen.
        EXPECT_TRUE(mixer_seen(run, "mixer_receive_tab"));
        ASSERT_TRUE(click(main_page, "transmitter_tab_button"));
        ASSERT_TRUE(page_shows(main_page, "document.body.getAttribute('data-tab')", "tr"));
        EXPECT_TRUE(mixer_seen(run, "mixer_transmit_tab"));
        ASSERT_TRUE(click(main_page, "receiver_tab_button"));
        ASSERT_TRUE(page_shows(main_page, "document.body.getAttribute('data-tab')", "rc"));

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
        // The tone is heard within 90 s at the outputs `take` reads (the
        // main pair by default).
        const std::function<float()> main_outputs = [&] { return probe.take_peak(); };
        auto hears = [&](const std::function<float()>& take = nullptr) {
            const std::function<float()>& read = take ? take : main_outputs;
            float loudest = 0.0f;
            const bool ok = spin_until(
                [&] {
                    probe.connect();
                    loudest = std::max(loudest, read());
                    return loudest > 0.1f;
                },
                90s);
            return ok ? ::testing::AssertionSuccess()
                      : ::testing::AssertionFailure() << "the outputs stayed quiet: peak " << loudest;
        };
        // A whole second without the tone (what arrived before plays out first).
        auto quiet = [&](const std::function<float()>& take = nullptr) {
            const std::function<float()>& read = take ? take : main_outputs;
            float last = 1.0f;
            const bool ok = spin_until(
                [&] {
                    read();
                    spin_until([] { return false; }, 1s);
                    last = read();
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
            EXPECT_TRUE(page_shows(main_page, status_line, "No audio. Waiting for the session password"));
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
        EXPECT_TRUE(page_shows(main_page, status_line, "No audio. Waiting for approval from the remote transmitter"));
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

        // Talkback, with a second party: a listener in a program of its own
        // joins the session; each side picks its talk input, latches Talk
        // and hears the other on its third output through the mixer's
        // listenback strip. The transmitter talks and the listener hears;
        // the listener talks back; the talkback link drops and comes back.
        // The page's Talk shows each state: green when pressed with the link
        // up, an amber border and a hint when pressed without it.
        if (service_.talkback_host().empty()) {
            std::printf("talkback not walked: serving it needs port 443 (root or CAP_NET_BIND_SERVICE)\n");
        } else {
            probe.note_clients_here();
            const std::filesystem::path party_home = home_.path() / "party";
            write_config(party_home);
            second_party_t party(party_home);
            ASSERT_TRUE(party.started());
            ASSERT_TRUE(party.shows("document.documentElement.getAttribute('data-ready')", "1", 120s)) << party.log();
            talk_side_t here{"transmitter",
                             [](const std::string& e) { return eval(find_page(main_page), e); },
                             [](const std::string& id) { return bool(click(main_page, id)); },
                             [](const std::string& id, const std::string& entry) { return choose(main_page, id, entry); },
                             answer_menu,
                             [](const std::string& e, const json& v) { return page_shows(main_page, e, v); },
                             [&](const std::string& name) { snapshot(run.window(), name); },
                             [&] { return probe.take_heard(jack_probe_t::heard_here); }};
            talk_side_t there{"listener",
                              [&](const std::string& e) { return party.eval(e); },
                              [&](const std::string& id) { return party.ask({{"click", id}}) == true; },
                              [&](const std::string& id, const std::string& entry) {
                                  return party.ask({{"choose", {id, entry}}});
                              },
                              [&](const std::string& button, const std::vector<std::string>& path) {
                                  return party.ask({{"menu", path}, {"button", button}});
                              },
                              [&](const std::string& e, const json& v) { return party.shows(e, v); },
                              [&](const std::string& name) { EXPECT_EQ(party.ask({{"snapshot", name}}), true); },
                              [&] { return probe.take_heard(jack_probe_t::heard_elsewhere); }};

            // The listener joins from the link.
            ASSERT_EQ(party.ask({{"clipboard", link}}), true);
            ASSERT_TRUE(there.click("receiver_tab_button"));
            ASSERT_TRUE(there.click("rc_connect_button"));
            const std::string party_row = "document.querySelector('[id^=\"rc_session_\"]')";
            EXPECT_TRUE(there.shows(party_row + ".querySelector('.name').textContent", "Journey")) << party.log();
            EXPECT_TRUE(there.shows(party_row + ".querySelector('.info-left').textContent", "Connected"));

            // The Talk button's state: pressed, link, hint, and when pressed
            // its fill and border (computed, as drawn).
            const std::string talk =
                "(function () { var b = document.getElementById('talkback_button'), s = getComputedStyle(b),"
                " on = b.getAttribute('aria-pressed') === 'true';"
                " return [on, b.getAttribute('data-link'), b.title, on ? s.backgroundColor : '',"
                " on ? s.borderTopColor : '']; })()";
            auto talk_shows = [&](talk_side_t& side, bool pressed, const std::string& link) {
                static const std::map<std::string, std::string> hints = {
                    {"connected", "Click to talk, click again to stop (talkback connected)"},
                    {"connecting", "Talkback is connecting: nobody hears you yet"},
                    {"not_connected", "Talkback is not connected: nobody hears you"},
                    {"no_input", "No talkback input: choose one with the \u25BE beside Talk"}};
                // Green when the link is up; otherwise the raised fill of a
                // button at rest and the amber border. Without a talk input
                // there is no link at all.
                const bool up = link == "connected";
                const std::string green = "rgb(0, 177, 73)", raised = "rgb(44, 47, 52)", amber = "rgb(255, 191, 0)";
                const std::string state = link == "no_input" ? "not_connected" : link;
                return side.shows(talk, json::array({pressed, state, hints.at(link), pressed ? (up ? green : raised) : "",
                                                     pressed ? (up ? green : amber) : ""}));
            };
            // Talk as the space bar presses it; latched, a press turns it on or off.
            auto press_talk = [&](talk_side_t& side) {
                EXPECT_EQ(side.eval("(function () { var b = document.getElementById('talkback_button');"
                                    " b.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', bubbles: true}));"
                                    " b.dispatchEvent(new KeyboardEvent('keyup', {key: ' ', bubbles: true}));"
                                    " return true; })()"),
                          true)
                    << side.name;
            };
            auto heard_by = [&](talk_side_t& side) { return hears(side.take_heard); };
            auto not_heard_by = [&](talk_side_t& side) { return quiet(side.take_heard); };

            // Talk latches from a first start. Latched on the listener before
            // it has a talk input: no link, so amber and the hint.
            EXPECT_TRUE(mixer.talkback_latch.load());
            press_talk(there);
            EXPECT_TRUE(talk_shows(there, true, "no_input"));
            there.snapshot("talk_without_a_link");
            press_talk(there);
            EXPECT_TRUE(talk_shows(there, false, "no_input"));

            // Each side: its talk input, the listenback on its third output, Listen on.
            for (talk_side_t* side : {&here, &there}) {
                SCOPED_TRACE(side->name);
                const json input = side->menu("talkback_input_button", {"JACK: " + jack_.name(), "Input 1"});
                EXPECT_EQ(input.value("found", false), true) << input.dump();
                const json output = side->menu("listenback_output_button", {"Mixer Master Section"});
                EXPECT_EQ(output.value("found", false), true) << output.dump();
                EXPECT_EQ(side->eval("(function () { var h = document.querySelector('[data-control=\"mixer_monitor_button\"]');"
                                     " if (h.getAttribute('aria-expanded') === 'false') h.click(); return true; })()"),
                          true);
                EXPECT_EQ(side->choose("mixer_channel_popup_listenback", "Output 3"), true);
                // Listen is on from a first start; turned on when it is not.
                EXPECT_EQ(side->eval("(function () { var b = document.getElementById('listenback_button');"
                                     " if (b.getAttribute('aria-pressed') !== 'true') b.click(); return true; })()"),
                          true);
                EXPECT_TRUE(side->shows("document.getElementById('listenback_button').getAttribute('aria-pressed')", "true"));
                EXPECT_TRUE(talk_shows(*side, false, "connected")) << party.log();
            }
            probe.connect();

            // The transmitter talks: the listener hears it, the transmitter
            // does not hear itself.
            press_talk(here);
            EXPECT_TRUE(talk_shows(here, true, "connected"));
            EXPECT_TRUE(heard_by(there)) << "the listener did not hear the transmitter talk";
            EXPECT_TRUE(not_heard_by(here));
            here.snapshot("talkback_transmitter_talks");
            there.snapshot("talkback_listener_hears");
            press_talk(here);
            EXPECT_TRUE(talk_shows(here, false, "connected"));
            EXPECT_TRUE(not_heard_by(there));

            // The listener talks back.
            press_talk(there);
            EXPECT_TRUE(talk_shows(there, true, "connected"));
            EXPECT_TRUE(heard_by(here)) << "the transmitter did not hear the listener talk back";
            there.snapshot("talkback_listener_talks");
            here.snapshot("talkback_transmitter_hears");

            // Both talk; the talkback server drops both control links and
            // refuses them for a while: no voice, amber and the hint on both
            // sides; then it takes them again and both hear each other.
            // Both sides talking: each shows `link` and hears the other or not.
            auto both_talking = [&](const std::string& link, bool voice, const std::string& picture) {
                for (talk_side_t* side : {&here, &there}) {
                    SCOPED_TRACE(side->name);
                    EXPECT_TRUE(talk_shows(*side, true, link));
                    EXPECT_TRUE(voice ? heard_by(*side) : not_heard_by(*side));
                    side->snapshot(picture);
                }
            };
            press_talk(here);
            both_talking("connected", true, "talkback_both_talk");
            ASSERT_TRUE(service_.set("tb_refuse", 503));
            EXPECT_GE(service_.command({{"cmd", "tb_drop"}}), 1);
            both_talking("connecting", false, "talkback_link_down");
            ASSERT_TRUE(service_.set("tb_refuse", nullptr));
            both_talking("connected", true, "talkback_link_back");
            for (talk_side_t* side : {&here, &there}) press_talk(*side);
            EXPECT_TRUE(talk_shows(here, false, "connected"));

            // The listener quits cleanly.
            EXPECT_EQ(party.finish(), 0) << party.log();
        }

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
