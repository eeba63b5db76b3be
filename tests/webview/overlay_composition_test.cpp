// The overlay composition: its logical size rule, its child list and its
// hook on a real GTK window.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "support/gtk_display.h"
#include "webview/overlay_composition.h"

namespace {

TEST(overlay_logical_extent, truncates_physical_pixels_to_logical_units) {
    struct case_t {
        int32_t physical;
        uint32_t dpi;
        int32_t logical;
    };
    const case_t cases[] = {{1500, 144, 1000}, {900, 144, 600}, {1201, 120, 960}, {1199, 120, 959},
                            {1000, 96, 1000},  {1001, 192, 500}, {7, 0, 7},       {0, 144, 0}};
    for (const case_t& c : cases)
        EXPECT_EQ(overlay_logical_extent(c.physical, c.dpi), c.logical) << c.physical << " at " << c.dpi;
}

class overlay_gtk : public test::gtk_suite_t {
protected:
    static void pump() {
        for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }
};

TEST_F(overlay_gtk, children_are_listed_as_they_come_and_go) {
    overlay_composition_t overlay(320, 200, nullptr);
    GtkWidget* container = overlay.get_container();
    GtkWidget* page = gtk_label_new("page");
    GtkWidget* a = g_object_ref_sink(gtk_drawing_area_new());
    GtkWidget* b = g_object_ref_sink(gtk_drawing_area_new());
    GtkWidget* c = g_object_ref_sink(gtk_drawing_area_new());

    gtk_container_add(GTK_CONTAINER(container), page);  // learnt from the overlay
    overlay.add_child(a);
    overlay.add_child(b, 1);  // before a
    overlay.add_child(a);     // listed already: stays where it is
    EXPECT_EQ(overlay.children(), (std::vector<GtkWidget*>{page, b, a}));
    EXPECT_EQ(gtk_widget_get_parent(b), container);

    // A child of another container moves.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(box);
    gtk_container_add(GTK_CONTAINER(box), c);
    overlay.add_child(c, 0);
    EXPECT_EQ(gtk_widget_get_parent(c), container);
    EXPECT_EQ(overlay.child_count(), 4);

    overlay.remove_child(0);  // c
    EXPECT_EQ(gtk_widget_get_parent(c), nullptr);
    overlay.remove_child(a);
    overlay.remove_child(a);  // not listed: nothing
    EXPECT_EQ(overlay.children(), (std::vector<GtkWidget*>{page, b}));
    gtk_widget_destroy(b);  // its own destruction takes it off the list
    EXPECT_EQ(overlay.children(), (std::vector<GtkWidget*>{page}));

    // A top-level window is no child.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    overlay.add_child(window);
    EXPECT_EQ(overlay.child_count(), 1);
    gtk_widget_destroy(window);

    // Once the window is gone there are no children and nothing is added.
    gtk_widget_destroy(overlay.get_hwnd());
    EXPECT_EQ(overlay.child_count(), 0);
    overlay.add_child(a);
    EXPECT_EQ(overlay.child_count(), 0);
    EXPECT_FALSE(overlay.is_visible());
    overlay.set_size(100, 50);
    EXPECT_EQ(overlay.width(), 100);
    EXPECT_EQ(overlay.height(), 50);

    g_object_unref(a);
    g_object_unref(b);
    g_object_unref(c);
    g_object_unref(box);
}

TEST_F(overlay_gtk, the_stored_size_follows_the_window_unless_the_hook_takes_it) {
    overlay_composition_t overlay(320, 200, nullptr);
    bool take_size = false;
    int32_t seen_width = 0;  // logical, as the hook saw it last
    overlay.set_message_hook([&](native_window_t, window_message_t& m) {
        if (m.kind != window_message_e::size) return false;
        seen_width = overlay_logical_extent(m.width, m.dpi);
        return take_size;
    });
    auto pump_until = [](auto done) {
        const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done() && g_get_monotonic_time() < end)
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
        return done();
    };
    overlay.show(true);
    EXPECT_TRUE(overlay.is_visible());
    overlay.set_size(400, 250);
    ASSERT_TRUE(pump_until([&] { return overlay.width() == 400 && overlay.height() == 250; }));

    take_size = true;
    overlay.set_size(300, 150);
    ASSERT_TRUE(pump_until([&] { return seen_width == 300; }));
    EXPECT_EQ(overlay.width(), 400);  // the hook handled the size
    overlay.show(false);
    EXPECT_FALSE(overlay.is_visible());
}

}  // namespace
