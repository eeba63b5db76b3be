// The native views over the real main page: the page reports its areas, the
// meters are placed there, and a DOM tab click moves them. A capture of the
// main window is kept beside the test program for review
// (real_native_views.png).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "desktop/shell_helpers.h"
#include "gui_fixture.h"
#include "real_page.h"
#include "support/page_probe.h"
#include "views/meter_view.h"

namespace gui_test {
namespace {

class gui_real_views : public real_page_test_base {
protected:
    // The controller on the real main page, in a window of 1200 x 800;
    // skipped without the page beside the test program.
    void open_main_page() {
        if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
            GTEST_SKIP() << "no main page beside the test program";
        ASSERT_NO_FATAL_FAILURE(make_real_gui(setup()));
        overlay->set_size(1200, 800);
        ASSERT_NO_FATAL_FAILURE(show_and_wait_for_page());
    }
};

GdkPixbuf* capture(GtkWidget* window) {
    GdkWindow* w = gtk_widget_get_window(window);
    if (!w) return nullptr;
    return gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
}

TEST_F(gui_real_views, the_meters_sit_where_the_page_reported_and_follow_a_tab_click) {
    open_main_page();
    if (IsSkipped() || HasFatalFailure()) return;

    // The page's first report makes the views; the transmit tab's streaming
    // meters sit over its channel list, 8 above the reported top.
    ASSERT_TRUE(test::page_probe_t::spin_until(
        [&] { return gui->tr_streaming_meters && gui->tr_streaming_meters->is_visible(); }))
        << "no layout report from the page";
    const view_locations_t l = gui->view_locations;
    EXPECT_GT(l.tr_streaming_channel_left, 0);
    EXPECT_GT(l.tr_streaming_channel_top, 0);
    const json list = dom(
        "(function(){var e=document.getElementById('tr_channels_list');var r=e.getBoundingClientRect();"
        "return [Math.round(r.left+e.clientLeft+e.clientWidth-280),Math.round(r.top+e.clientTop+8)];})()");
    EXPECT_EQ(list, (json{l.tr_streaming_channel_left, l.tr_streaming_channel_top}));
    GtkWidget* meters = gui->tr_streaming_meters->get_hwnd();
    int x = -1, y = -1;
    ASSERT_TRUE(test::page_probe_t::spin_until([&] {
        return gtk_widget_translate_coordinates(meters, overlay->get_container(), 0, 0, &x, &y) &&
               x == l.tr_streaming_channel_left && y == l.tr_streaming_channel_top - 8;
    })) << "at " << x << "," << y;

    // The main window as it stands, kept for review.
    if (GdkPixbuf* shot = capture(overlay->get_hwnd())) {
        gdk_pixbuf_save(shot, "real_native_views.png", "png", nullptr, nullptr);
        g_object_unref(shot);
    }

    // A DOM click on the receive tab: the page reports again and the
    // transmit meters go (the receive tab has no channels to meter).
    dom("document.getElementById('receiver_tab_button').click(), 1");
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return gui->current_tab == current_tab_receive; }));
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return !gui->tr_streaming_meters->is_visible(); }));
    EXPECT_FALSE(gui->rc_streaming_meters->is_visible());
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

// Receive channels that come while the page shows (a second session's, a
// sender growing from 2 to 8 channels): their meters show at once, in the
// channel list and the mixer strips, without a fold of the mixer.
TEST_F(gui_real_views, meters_of_channels_added_later_show_at_once) {
    open_main_page();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->tr_streaming_meters != nullptr; }))
        << "no layout report from the page";
    dom("document.getElementById('receiver_tab_button').click(), 1");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->current_tab == current_tab_receive; }));
    if (gui->mixer_panel_collapsed) {
        gui->mixer_panel_collapsed = false;
        gui->notify_mixer_panel_collapse();
    }

    auto bars = [&](const std::shared_ptr<meter_view_t>& v, size_t group) {
        const std::vector<meter_group_t> m = v->get_meters();
        return v->is_visible() && m.size() > group ? m[group].bar_count : 0;
    };
    struct step_t {
        const char* name;
        int32_t count;
        uint32_t session;
        int32_t rows;
    };
    for (const step_t& step : {step_t{"a session's two channels", 2, 1, 2}, step_t{"its sender grows to 8", 6, 1, 8},
                               step_t{"a second session's channel", 1, 2, 9}}) {
        SCOPED_TRACE(step.name);
        mixer->add_rc_channels(step.count, step.session);
        gui->notify_rc_channels_list_changed();
        EXPECT_TRUE(test::page_probe_t::spin_until([&] {
            return bars(gui->rc_streaming_meters, 0) == step.rows && bars(gui->mixer_channel_meters, 1) == step.rows;
        })) << bars(gui->rc_streaming_meters, 0) << " in the list, " << bars(gui->mixer_channel_meters, 1)
            << " in the strips";
    }
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

}  // namespace
}  // namespace gui_test
