// The meter view in a real GTK window on an X display: it repaints on the
// tick, and clicks at its position reach the widget below it.
#include "views/meter_view.h"

#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "views/repaint_tick.h"
#include "support/gtk_page_button.h"

namespace {

// Every call counts as one frame, and each frame gets two zero values, one per bar of two_bars,
// whatever source or peak flag is asked for.
struct counting_provider_t : metal_meter_data_provider_it {
    int calls = 0;
    void get_meter_data(std::vector<float>& out, int32_t, bool) override {
        ++calls;
        out.assign(2, 0.0f);
    }
};

using test::gtk_spin_until;

// The base fixture supplies window_, overlay_, clicks_ and click_at; the page below the overlay
// counts its clicks in clicks_.
class meter_view_gtk : public test::gtk_page_button_test_t {};

// Two horizontal bars, 80 x 10 DIPs at (2, 2), 14 apart, on the -72 ... +12 scale with a single
// zone.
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

// Built with the last argument false, this view is drawn and ticks once the window shows, without
// a call to show; the second test's view (true) starts hidden.
TEST_F(meter_view_gtk, repaints_on_the_tick_and_lets_clicks_through) {
    counting_provider_t provider;
    meter_view_t view(100, 60, {two_bars()}, &provider, overlay_, false);
    view.set_position(20, 20);
    gtk_widget_show_all(window_);
    ASSERT_NE(view.get_hwnd(), nullptr);
    EXPECT_EQ(gtk_widget_get_parent(view.get_hwnd()), overlay_);

    // Several frames come from the tick alone.
    ASSERT_TRUE(gtk_spin_until([&] { return provider.calls >= 3; }));
    // The size comes back as a pair of doubles, so the expected pair is built from doubles.
    EXPECT_EQ(view.get_size(), std::make_pair(100.0, 60.0));

    // A real pointer click in the middle of the view reaches the page below.
    click_at(view.get_hwnd(), 50, 30);
    // (50, 30) is the middle of the 100 x 60 view, in the view's own coordinates.
    EXPECT_TRUE(gtk_spin_until([&] { return clicks_ == 1; })) << "the click did not reach the page";
}

TEST_F(meter_view_gtk, ticks_follow_show_pause_and_destruction) {
    counting_provider_t provider;
    // The tick is shared by all meter views, so the counts below hold only while no other view is
    // subscribed.
    auto& tick = meter_shared_tick();
    {
        meter_view_t view(100, 60, {two_bars()}, &provider, overlay_, true);
        gtk_widget_show_all(window_);
        EXPECT_FALSE(view.is_visible());
        EXPECT_EQ(tick.subscriber_count(), 0u) << "a hidden view does not tick";

        view.show(true);
        EXPECT_TRUE(view.is_visible());
        EXPECT_EQ(tick.subscriber_count(), 1u);
        // Pausing unsubscribes a shown view, and showing it again while paused does not subscribe
        // it.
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
    // The view's destruction takes its subscription away; with no subscriber left the tick stops.
    EXPECT_EQ(tick.subscriber_count(), 0u);
    EXPECT_FALSE(tick.is_running());
    g_main_context_iteration(nullptr, FALSE);  // a tick still queued finds nothing
}

// The widget is destroyed from outside the view, as GTK may do when its window goes.
TEST_F(meter_view_gtk, a_destroyed_widget_leaves_the_view_failed_and_inert) {
    counting_provider_t provider;
    meter_view_t view(100, 60, {two_bars()}, &provider, overlay_, false);
    gtk_widget_show_all(window_);
    gtk_widget_destroy(view.get_hwnd());
    EXPECT_TRUE(view.is_failed());
    EXPECT_EQ(view.get_hwnd(), nullptr);
    EXPECT_EQ(meter_shared_tick().subscriber_count(), 0u);
    // After the failure, show and set_size must not touch the gone widget or subscribe to the tick
    // again.
    view.show(true);
    view.set_size(10, 10);
    EXPECT_EQ(meter_shared_tick().subscriber_count(), 0u);
}

}  // namespace
