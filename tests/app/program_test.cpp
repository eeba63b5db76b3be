// The real program under X: its window, its place and size, and a clean end
// on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "desktop/primary_monitor.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace {

// Output of a command run with the test's environment; empty on failure.
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The numeric fields of `xwininfo` output ("Width: 1360" → {"Width", 1360}).
std::map<std::string, int> xwininfo_fields(const std::string& text) {
    std::map<std::string, int> fields;
    static const std::regex line(R"(^\s*([A-Za-z -]+):\s+(-?\d+)\s*$)");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::smatch m;
        const std::string l = text.substr(start, end - start);
        if (std::regex_match(l, m, line)) fields[m[1]] = std::stoi(m[2]);
        start = end + 1;
    }
    return fields;
}

// The value of `key` in a desktop entry file; empty when it has none.
std::string desktop_entry_key(const std::string& path, const std::string& key) {
    const std::string text = test::read_file(path);
    const std::regex line("(^|\n)" + key + "=([^\n]*)");
    std::smatch m;
    return std::regex_search(text, m, line) ? m[2].str() : std::string();
}

class program : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(display().name().empty()) << "no X display: " << display().error(); }
    void TearDown() override { program_.reset(); }

    // Starts the program with HOME = the temporary folder and only the
    // environment it needs.
    void start(bool with_display = true) {
        test::child_spec_t spec;
        spec.argv = {VELTRANO_EXE};
        spec.only_given_env = true;
        spec.env = {{"HOME", home_.path().string()}, {"PATH", getenv("PATH")}, {"GDK_SCALE", "1"}, {"NO_AT_BRIDGE", "1"}};
        if (with_display) spec.env["DISPLAY"] = display().name();
        // Without a configuration the program's service is the real one: its
        // web requests go to a closed port on this machine instead (the HTTP
        // library takes the proxy from the environment and leaves the name
        // to it), so nothing leaves the machine.
        spec.env["https_proxy"] = spec.env["http_proxy"] = "http://127.0.0.1:9";
        for (const char* keep : {"XAUTHORITY", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = getenv(keep)) spec.env[keep] = v;
        spec.stdout_path = out_.file("stdout");
        spec.stderr_path = out_.file("stderr");
        program_ = std::make_unique<test::child_process_t>(spec);
        ASSERT_TRUE(program_->started());
    }

    // True once the program has ended; its exit status is then in `exit_code()`.
    bool ended() { return program_ == nullptr || program_->ended(); }
    int exit_code() const { return program_ ? program_->exit_code() : -1; }

    // Waits for the program to end; its exit status, or -1. The bound only
    // ends a hung run: a loaded two-core machine with sanitizers may take a
    // minute to close the web view.
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(150)) {
        return test::poll_until([&] { return ended(); }, limit) ? exit_code() : -1;
    }

    std::string xwininfo(const std::string& args) {
        return run_command("DISPLAY=" + display().name() + " xwininfo " + args);
    }

    // Waits for the mapped window titled "Veltrano" of the expected size.
    // Each look runs a program, so it looks ten times a second, not two
    // hundred: on two loaded cores that would starve the program watched.
    // The bound only ends a hung start.
    std::map<std::string, int> wait_for_window(int width, int height) {
        std::map<std::string, int> f;
        test::poll_until(
            [&] {
                const std::string info = xwininfo("-name Veltrano");
                f = xwininfo_fields(info);
                if (ended()) return true;  // no point waiting for a program that is gone
                return info.find("IsViewable") != std::string::npos && f["Width"] == width && f["Height"] == height;
            },
            std::chrono::seconds(150), std::chrono::milliseconds(100));
        return f;
    }

    std::string output(const char* name) { return test::read_file(out_.file(name)); }

    // A server of its own, made on first use: these tests look for the
    // window by its name, which another program on a shared display could
    // also carry.
    static test::xvfb_display_t& display() {
        static test::xvfb_display_t d(test::xvfb_display_t::own_server);
        return d;
    }
    test::temp_dir_t home_;
    test::temp_dir_t out_;
    std::unique_ptr<test::child_process_t> program_;
};

struct ending_t {
    int signal;
    bool log_file;
};

void PrintTo(const ending_t& e, std::ostream* os) {
    *os << (e.signal == SIGTERM ? "SIGTERM" : "SIGINT") << (e.log_file ? " with log file" : " without configuration");
}

class program_ending : public program, public ::testing::WithParamInterface<ending_t> {};

TEST_P(program_ending, window_is_centred_at_the_computed_size_and_a_signal_ends_it_cleanly) {
    const std::string log = out_.file("veltrano.log");
    if (GetParam().log_file)
        test::write_file(home_.file(".config/com.kestrelfolk.veltrano/config.json"),
                         R"({"lgr_file": ")" + log + R"(", "lgr_lod": "dbg"})");

    const auto root = xwininfo_fields(xwininfo("-root"));
    ASSERT_GT(root.count("Width"), 0u);
    const monitor_rect_t screen{0, 0, root.at("Width"), root.at("Height")};
    const auto g = main_window_geometry(96, center_on_monitor(screen, 96, 1360, 820), {});

    start();
    const auto f = wait_for_window(g.client_width, g.client_height);
    EXPECT_EQ(f.count("Width") ? f.at("Width") : -1, g.client_width) << output("stderr");
    EXPECT_EQ(f.count("Height") ? f.at("Height") : -1, g.client_height);
    EXPECT_EQ(f.count("Absolute upper-left X") ? f.at("Absolute upper-left X") : -1, g.x);
    EXPECT_EQ(f.count("Absolute upper-left Y") ? f.at("Absolute upper-left Y") : -1, g.y);

    // Docks join the window to its menu entry by the window's class.
    const std::string wm_class = run_command("DISPLAY=" + display().name() + " xprop -name Veltrano WM_CLASS");
    const std::string entry_class = desktop_entry_key(VELTRANO_DESKTOP_FILE, "StartupWMClass");
    EXPECT_FALSE(entry_class.empty()) << "the menu entry has no StartupWMClass";
    EXPECT_NE(wm_class.find("WM_CLASS(STRING) = \"veltrano\", \"" + entry_class + "\""), std::string::npos)
        << wm_class;

    ASSERT_FALSE(ended()) << "exit code " << exit_code() << "\n" << output("stderr");
    ASSERT_TRUE(program_->signal(GetParam().signal));
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
    EXPECT_TRUE(xwininfo("-name Veltrano").empty());

    if (GetParam().log_file) {
        const std::string text = test::read_file(log);
        EXPECT_NE(text.find("Logger created"), std::string::npos) << text;
        EXPECT_NE(text.find("signal " + std::to_string(GetParam().signal)), std::string::npos) << text;
    } else {
        // No configuration: defaults, and no log anywhere.
        EXPECT_FALSE(std::filesystem::exists(log));
        EXPECT_EQ(output("stderr").find("Logger created"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(signals, program_ending,
                         ::testing::Values(ending_t{SIGTERM, true}, ending_t{SIGINT, false}),
                         [](const auto& info) { return std::string(info.param.signal == SIGTERM ? "sigterm" : "sigint"); });

TEST_F(program, the_settings_file_is_written_at_the_end_with_the_controller_keys) {
    start();
    const auto root = xwininfo_fields(xwininfo("-root"));
    ASSERT_GT(root.count("Width"), 0u);
    const monitor_rect_t screen{0, 0, root.at("Width"), root.at("Height")};
    const auto g = main_window_geometry(96, center_on_monitor(screen, 96, 1360, 820), {});
    wait_for_window(g.client_width, g.client_height);
    ASSERT_FALSE(ended()) << output("stderr");
    ASSERT_TRUE(program_->signal(SIGTERM));
    EXPECT_EQ(wait_exit(), 0) << output("stderr");

    const std::string path = home_.file(".config/com.kestrelfolk.veltrano/com.kestrelfolk.standalone.veltrano");
    const std::string text = test::read_file(path);
    ASSERT_FALSE(text.empty()) << output("stderr");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The thirteen keys of the controller, in byte order among the others.
    const std::vector<std::string> keys = {
        "audio_panel_collapsed", "current_tab", "media_file_dialog_last_dir", "midi_panel_collapsed",
        "mixer_panel_collapsed", "rc_video_file_last_offset", "rc_video_player_last_file", "rc_video_window",
        "status_panel_collapsed", "tr_users_panel_collapsed", "tr_video_player_last_file", "tr_video_window",
        "video_panel_collapsed"};
    size_t last = 0;
    for (const std::string& k : keys) {
        const size_t at = text.find("\n    \"" + k + "\":");
        ASSERT_NE(at, std::string::npos) << k << "\n" << text;
        EXPECT_GT(at, last) << k;
        last = at;
    }
}

// A signal while a start-up box waits for the user (here: the controller's
// settings file cannot be used): the start finishes without that answer,
// nothing touches the window once it is gone, and the program ends as on
// any end, its settings written.
class program_start_box : public program, public ::testing::WithParamInterface<int> {};

TEST_P(program_start_box, a_signal_while_the_box_is_open_ends_the_program_cleanly) {
    const std::string path = home_.file(".config/com.kestrelfolk.veltrano/com.kestrelfolk.standalone.veltrano");
    const std::string spoilt = R"({"current_tab": 1, "status_panel_collapsed": true,)";
    test::write_file(path, spoilt);
    start();
    // The box is up once its window is mapped; the bound only ends a hung start.
    std::string box;
    test::poll_until(
        [&] {
            box = xwininfo("-name 'Settings not read'");
            return ended() || box.find("IsViewable") != std::string::npos;
        },
        std::chrono::seconds(150), std::chrono::milliseconds(100));
    ASSERT_FALSE(ended()) << "exit code " << exit_code() << "\n" << output("stderr");
    ASSERT_NE(box.find("IsViewable"), std::string::npos) << "no box\n" << output("stderr");

    ASSERT_TRUE(program_->signal(GetParam()));
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
    const std::string err = output("stderr");
    EXPECT_EQ(err.find("-CRITICAL **"), std::string::npos) << err;
    EXPECT_EQ(err.find("-WARNING **"), std::string::npos) << err;
    EXPECT_TRUE(xwininfo("-name 'Settings not read'").empty());
    // The file was set aside and the defaults written in its place, as the
    // end of any start with a spoilt file does.
    EXPECT_EQ(test::read_file(path + ".bad"), spoilt);
    const std::string text = test::read_file(path);
    EXPECT_NE(text.find("\n    \"current_tab\": 0,"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(signals, program_start_box, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "sigterm" : "sigint"); });

TEST_F(program, without_a_display_it_fails_cleanly) {
    start(false);
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(output("stderr").find("cannot open a display"), std::string::npos) << output("stderr");
}

}  // namespace
