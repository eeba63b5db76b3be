// The meter view in a real GTK window on an X display: it repaints on the
// tick, and clicks at its position reach the widget below it.
#include "views/meter_view.h"

#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/gtk_display.h"
#include "views/repaint_tick.h"

// Xlib's macros (None, Status, ...) clash with GoogleTest's names: last.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace {

struct counting_provider_t : metal_meter_data_provider_it {
    int calls = 0;
    void get_meter_data(std::vector<float>& out, int32_t, bool) override {
        ++calls;
        out.assign(2, 0.0f);
    }
};

using test::gtk_spin_until;

// A private X server: the click test moves the real pointer, which on a
// display shared with other suites could land on another test's window.
class meter_view_gtk : public test::gtk_window_test_tt<true> {
protected:
    void SetUp() override {
        gtk_window_test_tt::SetUp();
        if (IsSkipped()) return;
        page_ = gtk_button_new_with_label("page");
        gtk_container_add(GTK_CONTAINER(overlay_), page_);
        g_signal_connect(page_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); }),
                         &clicks_);
    }

    GtkWidget* page_ = nullptr;
    int clicks_ = 0;
};

meter_group_t two_bars() {
    meter_group_t g;
    g.bar_count = 2;
    g.text_size = 11;
    g.zones[0] = {0.0f, 0x00FF00FF, 0xFFFFFFFF, 0x00FF00FF};
    g.origin_x = 2;
    g.origin_y = 2;
    g.bar_width = 80;
    g.bar_height = 10;
    g.spacing = 14;
    g.min = -72;
    g.max = 12;
    return g;
}

TEST_F(meter_view_gtk, repaints_on_the_tick_and_lets_clicks_through) {
    counting_provider_t provider;
    meter_view_t view(100, 60, {two_bars()}, &provider, overlay_, false);
    view.set_position(20, 20);
    gtk_widget_show_all(window_);
    ASSERT_NE(view.get_hwnd(), nullptr);
    EXPECT_EQ(gtk_widget_get_parent(view.get_hwnd()), overlay_);

    // Several frames come from the tick alone.
    ASSERT_TRUE(gtk_spin_until([&] { return provider.calls >= 3; }));
    EXPECT_EQ(view.get_size(), std::make_pair(100.0, 60.0));

    // A real pointer click in the middle of the view reaches the page below.
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(view.get_hwnd()), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(view.get_hwnd(), &a);
    Display* xd = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(xd, -1, x + a.x + 50, y + a.y + 30, 0);
    XTestFakeButtonEvent(xd, 1, True, 0);
    XTestFakeButtonEvent(xd, 1, False, 0);
    XFlush(xd);
    EXPECT_TRUE(gtk_spin_until([&] { return clicks_ == 1; })) << "the click did not reach the page";
}

TEST_F(meter_view_gtk, ticks_follow_show_pause_and_destruction) {
    counting_provider_t provider;
    auto& tick = meter_shared_tick();
    {
        meter_view_t view(100, 60, {two_bars()}, &provider, overlay_, true);
        gtk_widget_show_all(window_);
        EXPECT_FALSE(view.is_visible());
        EXPECT_EQ(tick.subscriber_count(), 0u) << "a hidden view does not tick";

        view.show(true);
        EXPECT_TRUE(view.is_visible());
        EXPECT_EQ(tick.subscriber_count(), 1u);
        view.set_paused(true);
        EXPECT_EQ(tick.subscriber_count(), 0u);
        view.show(false);
        view.show(true);
        EXPECT_TRUE(view.is_visible());
        EXPECT_EQ(tick.subscriber_count(), 0u) << "a paused view shows without ticks";
        view.set_paused(false);
        EXPECT_EQ(tick.subscriber_count(), 1u);
        ASSERT_TRUE(gtk_spin_until([&] { return provider.calls > 0; }));
    }
    EXPECT_EQ(tick.subscriber_count(), 0u);
    EXPECT_FALSE(tick.is_running());
    g_main_context_iteration(nullptr, FALSE);  // a tick still queued finds nothing
}

TEST_F(meter_view_gtk, a_destroyed_widget_leaves_the_view_failed_and_inert) {
    counting_provider_t provider;
    meter_view_t view(100, 60, {two_bars()}, &provider, overlay_, false);
    gtk_widget_show_all(window_);
    gtk_widget_destroy(view.get_hwnd());
    EXPECT_TRUE(view.is_failed());
    EXPECT_EQ(view.get_hwnd(), nullptr);
    EXPECT_EQ(meter_shared_tick().subscriber_count(), 0u);
    view.show(true);
    view.set_size(10, 10);
    EXPECT_EQ(meter_shared_tick().subscriber_count(), 0u);
}

}  // namespace
