// The main window as a user sees it, on a private X server under a real
// window manager (openbox) without and with a compositing manager
// (xcompmgr): the controller over the real main page with twelve transmit
// channels, the Monitor mixer open, every meter showing a level and a video
// file's picture in its view, then the receive tab with its recorder's
// waveform. The native views must draw over the page, not hide it (a GL
// video view once left the whole page unpainted, and its bars can only be
// the page's colour, never black): the toplevel X window holds hardly any pure black
// (#000000, which the page's palette lacks), and no strip's fader, knob or
// buttons lie under black. Each capture is kept in the build folder for
// review (window_pictures/window_black_<case>.png and
// window_black_<case>_receive.png).
//
// The same window with the mixer folded and unfolded by the user and the
// pointer moved over it: while the meters tick, the mixer's knobs and M/S
// buttons look as a full redraw of the window paints them (no band of the
// window's own background across them). Captures (in the same folder):
// window_band_<case>.png and window_band_<case>_full_redraw.png.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "desktop/fake_file_dialog.h"
#include "gui_fixture.h"
#include "media/media_test_files.h"
#include "real_page.h"
#include "service_suite.h"
#include "support/child_process.h"
#include "support/page_probe.h"
#include "support/test_paths.h"
#include "views/meter_view.h"
#include "window_shot.h"

// Xlib's macros (None, Status, ...) clash with GoogleTest's names: last.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace gui_test {
namespace {

using test::page_probe_t;

using test::capture_painted;
using test::capture_toplevel;
using test::shot_t;

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Keeps a capture for review as window_pictures/`name`.png in the build
// folder; a picture that cannot be written fails the case.
void keep_picture(const shot_t& shot, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(test::binary_dir()) / "window_pictures";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = (folder / (name + ".png")).string();
    EXPECT_TRUE(shot.save_png(path)) << "cannot save " << path;
}

// A window manager is running once it owns the screen's manager selection
// and the root names its check window.
bool window_manager_running() {
    Display* d = xdisplay();
    if (XGetSelectionOwner(d, XInternAtom(d, "WM_S0", False)) == 0) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int r = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format,
                                     &count, &after, &data);
    const bool found = r == Success && count == 1 && data != nullptr;
    if (data) XFree(data);
    return found;
}

// Whether the window manager frames a new window: a window mapped while it
// still starts up can be dropped unseen, so an unframed probe is mapped
// again every half second until the manager frames it (at most 20 s).
bool window_manager_manages() {
    Display* d = xdisplay();
    const Window root = DefaultRootWindow(d);
    const Window probe = XCreateSimpleWindow(d, root, 0, 0, 16, 16, 0, 0, 0);
    bool framed = false;
    for (int attempt = 0; attempt < 40 && !framed; ++attempt) {
        XMapWindow(d, probe);
        XFlush(d);
        framed = test::poll_until(
            [&] {
                Window r = 0, parent = 0, *children = nullptr;
                unsigned int n = 0;
                if (!XQueryTree(d, probe, &r, &parent, &children, &n)) return false;
                if (children) XFree(children);
                return parent != root;
            },
            std::chrono::milliseconds(500));
        if (!framed) XUnmapWindow(d, probe);
    }
    XDestroyWindow(d, probe);
    XFlush(d);
    return framed;
}

// A compositing manager owns the screen's compositing selection.
bool compositor_running() {
    Display* d = xdisplay();
    return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0;
}

// A private X server: a window manager and a compositor change every window
// of their display, so the suite runs only with a display of its own.
class gui_window_black : public own_display_tt<real_page_test_base> {
protected:
    void SetUp() override {
        own_display_tt::SetUp();
        if (IsSkipped()) return;
        if (own_display_ == nullptr) GTEST_SKIP() << "the process shares its X display with other suites";
        if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
            GTEST_SKIP() << "no main page beside the test program";
    }

    void TearDown() override {
        real_page_test_base::TearDown();
        compositor_.reset();
        window_manager_.reset();
    }

    // Starts openbox (and xcompmgr) on the display and waits until they run.
    void start_desktop(bool with_compositor) {
        test::child_spec_t wm;
        wm.argv = {"openbox", "--sm-disable"};
        window_manager_ = std::make_unique<test::child_process_t>(wm);
        ASSERT_TRUE(window_manager_->started()) << "openbox did not start (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(page_probe_t::spin_until(&window_manager_running)) << "openbox never took the screen";
        ASSERT_TRUE(window_manager_manages()) << "openbox never framed a window";
        if (!with_compositor) {
            ASSERT_FALSE(compositor_running());
            return;
        }
        test::child_spec_t cm;
        cm.argv = {"xcompmgr"};
        compositor_ = std::make_unique<test::child_process_t>(cm);
        ASSERT_TRUE(compositor_->started()) << "xcompmgr did not start (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(page_probe_t::spin_until(&compositor_running)) << "xcompmgr never took the screen";
    }

    // One block of a half-scale tone into every meter store the views read.
    void feed_meters() {
        std::vector<float> tone(4800);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.06f);
        for (int32_t kind : {0, 1, 2, 3, 5, 6, 7, 8}) {
            meter_store_t* store = mixer->meter_store(kind);
            if (!store) continue;
            std::vector<const float*> channels(128, tone.data());
            store->update(channels.data(), 128, static_cast<int32_t>(tone.size()));
        }
    }

    // The whole case: the window with channels, the mixer open and the
    // meters lit, captured once the meters show; then the checks.
    void check_window(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(make_real_gui(setup()));
        overlay->set_size(1360, 820);
        ASSERT_NO_FATAL_FAILURE(show_and_wait_for_page());
        // The window manager has framed and mapped the window.
        ASSERT_TRUE(page_probe_t::spin_until([&] {
            XWindowAttributes a{};
            return XGetWindowAttributes(xdisplay(), GDK_WINDOW_XID(gtk_widget_get_window(overlay->get_hwnd())), &a) &&
                   a.map_state == IsViewable;
        })) << "the window was never mapped";

        mixer->add_tr_channels(11);
        const int32_t strips = mixer->channel_count(current_tab_transmit) + mixer->channel_count(current_tab_receive);
        if (gui->mixer_panel_collapsed) dom("document.querySelector('[data-control=mixer_monitor_button]').click(), 1");
        ASSERT_TRUE(page_probe_t::spin_until([&] { return !gui->mixer_panel_collapsed; }));
        ASSERT_TRUE(wait_dom("document.querySelectorAll('#mixer_block .strip:not(.bus)').length", strips));
        ASSERT_TRUE(page_probe_t::spin_until([&] {
            return gui->tr_streaming_meters && gui->tr_streaming_meters->is_visible() && gui->mixer_channel_meters &&
                   gui->mixer_channel_meters->is_visible();
        })) << "the meters never showed: streaming "
             << (gui->tr_streaming_meters && gui->tr_streaming_meters->is_visible()) << ", mixer "
             << (gui->mixer_channel_meters && gui->mixer_channel_meters->is_visible()) << ", report "
             << gui->view_locations.tr_mixer_channel_top << ", page reports "
             << dom("[vt.layout.sent, document.visibilityState, window.innerWidth, window.innerHeight]").dump();

        // A video file opened on the transmit tab: its view shows the first
        // picture in the page's room for it, in a window of its own.
        if (gui->video_panel_collapsed)
            dom("document.querySelector('#tr_tab [data-control=video_button]').click(), 1");
        ASSERT_TRUE(page_probe_t::spin_until([&] { return !gui->video_panel_collapsed; }));
        dialogs_.p->answers.push_back(fake_file_dialog_presenter_t::accept(video_file()));
        dom("document.getElementById('tr_choose_video_file_button').click(), 1");
        ASSERT_TRUE(page_probe_t::spin_until([&] {
            return gui->tr_video_view && gui->tr_video_view->is_visible() && gui->view_locations.tr_video_view_width > 0;
        })) << "the transmit tab's video view never showed";
        const view_locations_t& at = gui->view_locations;
        const int video[4] = {at.tr_video_view_left, at.tr_video_view_top, at.tr_video_view_width,
                              at.tr_video_view_height};

        // The first transmit strip's lane, in the window.
        const json lane = dom(
            "(function(){var r=document.querySelector('#tr_mixer_strips .strip > .lane').getBoundingClientRect();"
            "return [Math.round(r.left),Math.round(r.top),Math.round(r.width),Math.round(r.height)];})()");
        ASSERT_TRUE(lane.is_array() && lane.size() == 4) << lane.dump();

        // The last strip's label, drawn by the page in the transmit colour.
        const json label = dom(
            "(function(){var l=document.querySelectorAll('#tr_mixer_strips .strip > .label');var "
            "r=l[l.length-1].getBoundingClientRect();"
            "return [Math.round(r.left),Math.round(r.top),Math.round(r.width),Math.round(r.height)];})()");
        ASSERT_TRUE(label.is_array() && label.size() == 4) << label.dump();

        // Levels arrive; the capture is taken once the page has painted the
        // strips and the first strip's purple bar shows in its lane (the
        // views have drawn the levels). Each capture waits for the window
        // to paint the levels just fed.
        std::optional<shot_t> shot;
        const bool lit = page_probe_t::spin_until([&] {
            feed_meters();
            shot = capture_painted(overlay->get_hwnd());
            return shot && shot->width() >= 1360 && shot->height() >= 820 &&
                   shot->has_colour(label[0], label[1], label[2], label[3], 0xA521F6) &&
                   shot->has_colour(lane[0], lane[1], lane[2], lane[3], 0xA521F6) &&
                   shot->has_colour(video[0] + video[2] / 2 - 10, video[1] + video[3] / 2 - 10, 20, 20, video_rgb);
        });
        ASSERT_TRUE(shot) << "no capture of the window";
        keep_picture(*shot, "window_black_" + name);
        ASSERT_TRUE(lit) << "the strips' labels, the mixer meters' levels or the video never showed (lane "
                         << lane.dump() << ", label " << label.dump() << ", video at " << video[0] << ","
                         << video[1] << ") in a " << shot->width() << " x " << shot->height() << " window";
        // The 4:3 picture in the wider room leaves bars left and right in
        // the page's background, not black.
        EXPECT_LT(shot->black_share(video[0], video[1], video[2], video[3]), 0.01);
        EXPECT_TRUE(shot->has_colour(video[0] + 2, video[1] + video[3] / 2 - 10, 10, 20, 0x1B1C1F))
            << "no page background beside the picture";

        const double share = shot->black_share(0, 0, shot->width(), shot->height());
        EXPECT_LT(share, 0.02) << "pure black is " << share * 100 << " % of the window";
        RecordProperty("pure_black_percent", std::to_string(share * 100));
        std::printf("%s: pure black is %.3f %% of the %d x %d window\n", name.c_str(), share * 100, shot->width(),
                    shot->height());

        // Every strip's fader, knob and buttons are seen, not under black.
        const json controls = dom(test::strip_controls_script);
        ASSERT_TRUE(controls.is_array());
        EXPECT_GE(controls.size(), static_cast<size_t>(strips) * 4u) << controls.dump();
        for (const json& c : controls) {
            const double b = shot->black_share(c[1], c[2], c[3], c[4]);
            EXPECT_LT(b, 0.05) << c.dump() << " is " << b * 100 << " % black";
        }

        // The receive tab with its recorder open: the waveform strip lies
        // over the page's own strip area.
        dom("document.getElementById('receiver_tab_button').click(), 1");
        ASSERT_TRUE(page_probe_t::spin_until([&] { return gui->current_tab == current_tab_receive; }));
        if (gui->audio_panel_collapsed)
            dom("document.querySelector('#rc_tab [data-control=audio_button]').click(), 1");
        ASSERT_TRUE(page_probe_t::spin_until([&] {
            return gui->rc_audio_file_waveform && gui->rc_audio_file_waveform->is_visible();
        })) << "the recorder's waveform never showed";
        const json tab = dom(
            "(function(){var r=document.getElementById('receiver_tab_button').getBoundingClientRect();"
            "return [Math.round(r.left),Math.round(r.top),Math.round(r.width),Math.round(r.height)];})()");
        ASSERT_TRUE(tab.is_array() && tab.size() == 4) << tab.dump();
        // Taken once the page shows the receive tab selected (its green).
        ASSERT_TRUE(page_probe_t::spin_until([&] {
            shot = capture_painted(overlay->get_hwnd());
            return shot && shot->has_colour(tab[0], tab[1], tab[2], tab[3], 0x00B149);
        })) << "the page never showed the receive tab";
        keep_picture(*shot, "window_black_" + name + "_receive");
        const double receive_share = shot->black_share(0, 0, shot->width(), shot->height());
        EXPECT_LT(receive_share, 0.02) << "pure black is " << receive_share * 100 << " % of the receive tab";
        std::printf("%s: pure black is %.3f %% of the receive tab with its recorder\n", name.c_str(),
                    receive_share * 100);
        // The strip itself shows the page's area behind its columns.
        const double* w = gui->view_locations.rc_waveform;
        const double strip = shot->black_share(static_cast<int>(w[0]), static_cast<int>(w[1]) + 8,
                                               static_cast<int>(w[2]), static_cast<int>(w[3]) - 16);
        EXPECT_LT(strip, 0.05) << "the recorder's waveform strip is " << strip * 100 << " % black";
        EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
    }

    // A 4:3 picture of one colour (`video_rgb`).
    static std::string video_file() {
        return media_test::make_file("window black clip.mkv",
                                     media_test::lavfi("color=c=0x2080ff:size=160x120:rate=25:duration=1") +
                                         std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    }
    static constexpr uint32_t video_rgb = 0x2080FF;

    scoped_file_dialogs_t dialogs_;

    // Paints of the toplevel window finished since the count was reset.
    static void count_paint(GdkFrameClock*, gpointer paints) { ++*static_cast<int*>(paints); }

    // Waits until the window has finished `n` more paints.
    bool wait_for_paints(int& paints, int n) {
        paints = 0;
        return page_probe_t::spin_until([&] { return paints >= n; });
    }

    // The mixer folded and unfolded from the page, the pointer moved across
    // the window, a capture once the ticking views have had the window
    // painted a dozen times; then a capture of a full redraw with every view
    // paused, and the strips' controls compared between the two.
    void check_band(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(make_real_gui(setup()));
        overlay->set_size(1360, 820);
        ASSERT_NO_FATAL_FAILURE(show_and_wait_for_page());
        GtkWidget* window = overlay->get_hwnd();
        ASSERT_TRUE(page_probe_t::spin_until([&] {
            XWindowAttributes a{};
            return XGetWindowAttributes(xdisplay(), GDK_WINDOW_XID(gtk_widget_get_window(window)), &a) &&
                   a.map_state == IsViewable;
        })) << "the window was never mapped";
        int paints = 0;
        GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(window));
        ASSERT_NE(clock, nullptr);
        const gulong counter = g_signal_connect(clock, "after-paint", G_CALLBACK(count_paint), &paints);

        const std::string head = "document.querySelector('[data-control=mixer_monitor_button]').click(), 1";
        if (!gui->mixer_panel_collapsed) dom(head);
        ASSERT_TRUE(page_probe_t::spin_until([&] { return gui->mixer_panel_collapsed; }));
        dom(head);
        ASSERT_TRUE(page_probe_t::spin_until([&] {
            return !gui->mixer_panel_collapsed && gui->mixer_channel_meters && gui->mixer_channel_meters->is_visible() &&
                   gui->output_meter && gui->output_meter->is_visible();
        })) << "the mixer's meters never showed";

        // The pointer crosses the window, as a user's hand does.
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
        for (const auto& [x, y] : {std::pair{400, 300}, std::pair{700, 500}, std::pair{900, 700}})
            XTestFakeMotionEvent(xdisplay(), -1, ox + x, oy + y, 0);
        XFlush(xdisplay());
        ASSERT_TRUE(wait_for_paints(paints, 12)) << "the window stopped painting while its meters tick";
        std::optional<shot_t> ticking = capture_toplevel(window);
        ASSERT_TRUE(ticking) << "no capture of the window";
        keep_picture(*ticking, "window_band_" + name);

        // The reference: nothing ticks, the whole window is painted at once.
        std::vector<meter_view_t*> views;
        for (const auto& v : {gui->mixer_channel_meters, gui->output_meter, gui->listenback_meter, gui->talkback_meters,
                              gui->tr_streaming_meters, gui->rc_streaming_meters})
            if (v) views.push_back(v.get());
        for (meter_view_t* v : views) v->set_paused(true);
        gtk_widget_queue_draw(window);
        ASSERT_TRUE(wait_for_paints(paints, 1));
        std::optional<shot_t> full = capture_toplevel(window);
        for (meter_view_t* v : views) v->set_paused(false);
        g_signal_handler_disconnect(clock, counter);
        ASSERT_TRUE(full) << "no capture of the window";
        keep_picture(*full, "window_band_" + name + "_full_redraw");

        const json controls = dom(
            "(function(){var out=[];document.querySelectorAll('#mixer_block .strip > .knob, #mixer_block .strip > .m, "
            "#mixer_block .strip > .s').forEach(function(e){var r=e.getBoundingClientRect();if(r.width>0&&r.height>0)"
            "out.push([e.id||e.className,Math.round(r.left),Math.round(r.top),Math.round(r.width),Math.round(r.height)]);"
            "});return out;})()");
        ASSERT_TRUE(controls.is_array());
        // One transmit strip and the master: a knob and M on each, S on the strip.
        EXPECT_GE(controls.size(), 5u) << controls.dump();
        for (const json& c : controls) {
            const double d = ticking->difference_share(*full, c[1], c[2], c[3], c[4]);
            EXPECT_LT(d, 0.02) << c.dump() << ": " << d * 100 << " % of it differs from a full redraw of the window";
        }
    }

    std::unique_ptr<test::child_process_t> window_manager_, compositor_;
};

TEST_F(gui_window_black, the_views_leave_the_page_seen_under_a_window_manager) {
    ASSERT_NO_FATAL_FAILURE(start_desktop(false));
    check_window("openbox");
}

TEST_F(gui_window_black, the_views_leave_the_page_seen_under_a_compositor) {
    ASSERT_NO_FATAL_FAILURE(start_desktop(true));
    check_window("xcompmgr");
}

TEST_F(gui_window_black, the_mixer_controls_stay_seen_while_the_meters_tick_under_a_window_manager) {
    ASSERT_NO_FATAL_FAILURE(start_desktop(false));
    check_band("openbox");
}

TEST_F(gui_window_black, the_mixer_controls_stay_seen_while_the_meters_tick_under_a_compositor) {
    ASSERT_NO_FATAL_FAILURE(start_desktop(true));
    check_band("xcompmgr");
}

}  // namespace
}  // namespace gui_test
