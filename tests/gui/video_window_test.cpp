// The video window: where a new one goes on one or two monitors, what its
// page messages do, and the order of its reports when it closes or is
// released, on an Xvfb display with a recording sink.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/video_window.h"
#include "support/gtk_display.h"
#include "video/video_player.h"

namespace {

// The work area shares the monitor's left, top and right edges and differs only in its bottom, so
// vertical centring uses work_bottom while the monitor edges stay whole.
monitor_dpi_info_t monitor(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t work_bottom,
                           uint32_t flags = 0)
{
    monitor_dpi_info_t m;
    m.info.monitor = {left, top, right, bottom};
    m.info.work = {left, top, right, work_bottom};
    m.info.flags = flags;
    return m;
}

// Records each sink callback as a short string in call order. It owns the window and releases it
// inside vw_will_be_closed, so a closing window is destroyed from within its own report, and the
// close test waits for `!sink.window`.
struct recording_window_sink_t : video_window_sink_it {
    std::vector<std::string> events;
    std::unique_ptr<video_window_t> window;  // released when it says it closes
    void vw_save_placement(video_window_t*) override { events.push_back("save"); }
    void vw_will_be_closed(video_window_t*) override {
        events.push_back("closed");
        window.reset();
    }
    void vw_js2cpp_page_loaded(video_window_t*) override { events.push_back("loaded"); }
    void vw_js2cpp_on_click(video_window_t*, const nlohmann::json& m) override {
        // A click without a string control_id records "click ?". A control_id of another type
        // throws from m.value.
        events.push_back("click " + m.value("control_id", std::string("?")));
    }
    void vw_js2cpp_on_checkbox(video_window_t*, const nlohmann::json&) override { events.push_back("checkbox"); }
    void vw_js2cpp_video_offset_changed(video_window_t*, const nlohmann::json&) override { events.push_back("offset"); }
    void vw_js2cpp_video_seek_to_timecode(video_window_t*, const nlohmann::json&) override {
        events.push_back("seek");
    }
};

// Each test holds at most one window in `sink.window`, opened at 40,30 with size 640x420 and the
// fixture's player.
class video_window : public test::gtk_suite_t {
protected:
    void open(const nlohmann::json& settings = nullptr, bool full_screen = false) {
        sink.window = std::make_unique<video_window_t>(video_window_placement_t{40, 30, 640, 420}, &sink, player,
                                                       full_screen, settings);
    }
    // Lets GTK handle what is pending.
    static void settle() {
        // Runs only what is already ready without blocking, and stops after 200 passes so a source
        // that keeps rescheduling itself cannot hang the test.
        for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    video_player_t player;
    recording_window_sink_t sink;
};

}  // namespace

// The expected rows follow from each monitor's work area. With one 1920x1040 work area, a 1280x720
// video is centred at x = (1920-1280)/2 = 320 and y = (1040-720)/2 = 160. 320x240 and 499x1000
// both become 500x500 at (710, 270). 3840x2160 is cut to the work height: 1040 tall and 1848 wide,
// so x = 36. 4000x1000 is cut to 1920 wide, giving 480 tall and y = 280. With two monitors the
// window goes on the one the main window is not on.
TEST(video_window_placement, a_new_window_goes_to_the_largest_other_monitor_centred_and_fitted)
{
    const monitor_dpi_info_t big = monitor(0, 0, 2560, 1440, 1400, monitor_flag_primary);
    const monitor_dpi_info_t small = monitor(2560, 0, 4480, 1080, 1040);
    const monitor_dpi_info_t only = monitor(0, 0, 1920, 1080, 1040, monitor_flag_primary);
    struct row_t {
        const char* name;
        std::vector<monitor_dpi_info_t> monitors;
        int32_t main;
        std::pair<int32_t, int32_t> video;
        video_window_placement_t expected;
    };
    const std::vector<row_t> rows = {
        {"one monitor keeps 1280x720", {only}, 0, {1280, 720}, {320, 160, 1280, 720}},
        {"320x240 becomes 500x500", {only}, 0, {320, 240}, {710, 270, 500, 500}},
        {"499x1000 becomes 500x500", {only}, 0, {499, 1000}, {710, 270, 500, 500}},
        {"3840x2160 is height-limited", {only}, 0, {3840, 2160}, {36, 0, 1848, 1040}},
        {"a wide video is width-limited", {only}, 0, {4000, 1000}, {0, 280, 1920, 480}},
        {"main on the larger: the smaller", {big, small}, 0, {1280, 720}, {2560 + 320, 160, 1280, 720}},
        {"main on the smaller: the larger", {big, small}, 1, {1280, 720}, {640, 340, 1280, 720}},
        {"the main window's monitor unknown", {big, small}, -1, {1280, 720}, {0, 0, 500, 500}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        // r.main indexes r.monitors for the main window's monitor; -1 means it is unknown, which
        // gives 0,0,500,500.
        const video_window_placement_t p = video_window_initial_placement(r.monitors, r.main, r.video);
        EXPECT_EQ(p.x, r.expected.x);
        EXPECT_EQ(p.y, r.expected.y);
        EXPECT_EQ(p.width, r.expected.width);
        EXPECT_EQ(p.height, r.expected.height);
    }
}

TEST_F(video_window, page_messages_and_calls_before_the_page_has_loaded)
{
    open();
    // With null settings the page starts with the panel's autohide on.
    EXPECT_EQ(sink.window->page_start_state(), nlohmann::json({{"autohide_panel", true}}));
    ASSERT_TRUE(sink.window->view());
    // A call made before the page says it has loaded is dropped and counted.
    sink.window->call_js("cpp2js_video_player_state", {{"prefix", ""}});
    EXPECT_EQ(sink.window->dropped_calls(), 1u);

    video_window_t& w = *sink.window;
    w.on_page_message({{"message_type", "js2cpp_page_loaded"}});
    EXPECT_TRUE(w.page_loaded());
    w.call_js("cpp2js_video_player_state", {{"prefix", ""}});
    // The count is still 1, so this second call was not dropped.
    EXPECT_EQ(w.dropped_calls(), 1u) << "a call after the page loaded goes through";

    w.on_page_message({{"message_type", "js2cpp_on_click"}, {"control_id", "video_play_pause_button"}});
    // No control_id: the sink records the "?" default.
    w.on_page_message({{"message_type", "js2cpp_on_click"}});
    w.on_page_message({{"message_type", "js2cpp_on_checkbox"}, {"control_id", "vw_autohide_panel"}, {"value", false}});
    w.on_page_message({{"message_type", "js2cpp_video_seek_to_timecode"}, {"value", "00:00:10:00"}});
    EXPECT_EQ(sink.events,
              (std::vector<std::string>{"loaded", "click video_play_pause_button", "click ?", "checkbox", "seek"}));
    // A numeric control_id escapes on_page_message as a json type_error, and no event is recorded
    // for it.
    EXPECT_THROW(w.on_page_message({{"message_type", "js2cpp_on_click"}, {"control_id", 7}}), nlohmann::json::type_error);

    // Full screen: a double click enters, "escape_button" leaves, two double
    // clicks come back to the window as it was.
    settle();
    // Settling first lets pending configure events land, so `before` is the window's real
    // placement.
    const video_window_placement_t before = w.placement();
    w.on_page_message({{"message_type", "js2cpp_on_dblclick"}});
    EXPECT_TRUE(w.is_full_screen());
    w.on_page_message({{"message_type", "js2cpp_on_click"}, {"control_id", "escape_button"}});
    EXPECT_FALSE(w.is_full_screen());
    w.on_page_message({{"message_type", "js2cpp_on_dblclick"}});
    w.on_page_message({{"message_type", "js2cpp_on_dblclick"}});
    EXPECT_FALSE(w.is_full_screen());
    settle();
    EXPECT_EQ(w.placement(), before);
    // Still five events: double clicks and escape_button toggle full screen inside the window and
    // call no sink method.
    EXPECT_EQ(sink.events.size(), 5u) << "escape and double clicks are the window's own";

    // Releasing the window without closing it gives one "save" from the destructor and no
    // "closed".
    sink.window.reset();
    EXPECT_EQ(sink.events.back(), "save") << "released without a close: saved once, by the destructor";
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "save"), 1);
}

TEST_F(video_window, the_settings_choose_the_panels_autohide)
{
    struct row_t {
        nlohmann::json settings;
        bool autohide;
    };
    // Null settings and an empty object keep the default true. A boolean false turns autohide off.
    // A non-boolean value such as "no" falls back to true.
    for (const row_t& r : {row_t{nullptr, true}, row_t{nlohmann::json::object(), true},
                           row_t{{{"autohide_panel", false}}, false}, row_t{{{"autohide_panel", "no"}}, true}}) {
        SCOPED_TRACE(r.settings.dump());
        open(r.settings);
        EXPECT_EQ(sink.window->page_start_state()["autohide_panel"], r.autohide);
        sink.window.reset();
    }
}

TEST_F(video_window, closing_saves_the_placement_then_says_it_closes_and_saves_no_more)
{
    open();
    GtkWidget* win = sink.window->hwnd();
    ASSERT_NE(win, nullptr);
    settle();
    // Closes through GTK as a user would. The spin ends once the sink's vw_will_be_closed has
    // released the window.
    gtk_window_close(GTK_WINDOW(win));
    ASSERT_TRUE(test::gtk_spin_until([&] { return !sink.window; }));
    // Placement is saved before the close report, and nothing is saved after it because the window
    // is already gone.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"save", "closed"}));
}

TEST_F(video_window, the_window_is_never_smaller_than_600_by_400)
{
    open();
    GtkWidget* win = sink.window->hwnd();
    ASSERT_NE(win, nullptr);
    // Asks for a size below the minimum. Because X applies resizes later, the check polls until
    // the reported size is at least 600x400.
    gtk_window_resize(GTK_WINDOW(win), 200, 100);
    settle();
    ASSERT_TRUE(test::gtk_spin_until([&] {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(win), &w, &h);
        return w >= 600 && h >= 400;
    }));
}
