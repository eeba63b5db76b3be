// Dialog windows on a real X display: what the window manager is told, the
// corner it is placed at, the close rule, and a window that goes with its
// owner.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/modal_window.h"
#include "desktop/primary_monitor.h"
#include "desktop/title_width.h"
#include "support/gtk_display.h"

namespace {

// Fixture for each dialog test: a shown toplevel `owner_` holding a vertical box `inner_`, and
// `inner_` is what every test hands to `create()` as the widget the dialog belongs to.
class modal_window_gtk : public test::gtk_suite_t {
protected:
    void SetUp() override {
        gtk_suite_t::SetUp();
        // When the base suite skipped the test, for example with no display, `owner_` stays null,
        // so `TearDown` has nothing to destroy.
        if (IsSkipped()) return;
        owner_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(owner_), box);
        inner_ = box;
        gtk_widget_show_all(owner_);
    }
    void TearDown() override {
        if (owner_ != nullptr) gtk_widget_destroy(owner_);
        // Drains every pending event so that the destruction of the owner and of any dialog
        // finishes before the next test starts; with FALSE the call never blocks and returns false
        // once nothing was dispatched.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Runs the loop until `done`, at most 10 s (a bound, not a wait).
    template <class Pred>
    static bool pump_until(Pred done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The deadline is checked before each iteration, so a predicate that never turns true
        // makes this return false after about 10 s instead of hanging the suite.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            // When nothing was dispatched, it sleeps 2 ms rather than spinning the CPU while
            // waiting for the X server.
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
        }
        return true;
    }

    // Geometry shared by the tests; `system_menu` picks the variant, and the close tests show it
    // decides both whether the window is deletable and whether a close request reaches `on_close`.
    static modal_window_params_t params(bool system_menu) {
        modal_window_params_t p;
        p.width = 240;
        p.height = 130;
        p.left = 300;
        p.top = 200;
        p.has_system_menu = system_menu;
        p.title = "Identification Required";
        return p;
    }

    GtkWidget* owner_ = nullptr;
    GtkWidget* inner_ = nullptr;
};

// The shown tooltip windows of the process.
int visible_tooltips() {
    // Counts toplevels that are visible and whose GObject type name is the tooltip window's; the
    // list must be freed, but the windows in it are not referenced.
    int n = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
            g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GtkTooltipWindow") == 0)
            ++n;
    g_list_free(windows);
    return n;
}

TEST_F(modal_window_gtk, a_dialog_window_hides_the_tooltip_that_is_up_when_it_shows) {
    // GTK's own tooltip window, as a hovered button would show it.
    GObject* tooltip = G_OBJECT(g_object_new(GTK_TYPE_TOOLTIP, nullptr));
    GtkWidget* tip_window = nullptr;
    // Only the GObject is at hand, so its window is found by type name among the toplevels; if
    // there are several, the last one wins.
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next)
        if (g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GtkTooltipWindow") == 0) tip_window = GTK_WIDGET(l->data);
    g_list_free(windows);
    ASSERT_NE(tip_window, nullptr) << "GTK made no tooltip window";
    gtk_widget_show(tip_window);
    // The precondition is exactly one visible tooltip, so that the later count of 0 proves
    // `show()` hid it.
    ASSERT_EQ(visible_tooltips(), 1);

    auto host = make_gtk_modal_window_host();
    auto w = host->create(params(true), inner_, {});
    ASSERT_NE(w->container(), nullptr);
    w->show();
    EXPECT_EQ(visible_tooltips(), 0) << "the tooltip stays over the dialog";
    EXPECT_TRUE(gtk_widget_get_visible(w->container()));
    // The dialog is released before the tooltip object is unreffed.
    w.reset();
    g_object_unref(tooltip);
}

// The owner's hint that is still due (the web view handed GTK the hovered
// button's hint just before the click that opened the dialog) does not come
// up over the dialog; a hint set again afterwards shows again.
TEST_F(modal_window_gtk, a_dialog_window_drops_the_owners_hints_still_due) {
    // The button sits inside `inner_`, so it is a descendant of the widget given to the dialog as
    // its owner.
    GtkWidget* button = gtk_button_new_with_label("Settings");
    gtk_widget_set_tooltip_text(button, "Settings");
    gtk_container_add(GTK_CONTAINER(inner_), button);
    gtk_widget_show(button);
    ASSERT_TRUE(gtk_widget_get_has_tooltip(button));

    auto host = make_gtk_modal_window_host();
    auto w = host->create(params(true), inner_, {});
    ASSERT_NE(w->container(), nullptr);
    w->show();
    // The hint is removed, not merely blocked: setting the text again turns has-tooltip back on
    // while the dialog is still up.
    EXPECT_FALSE(gtk_widget_get_has_tooltip(button)) << "the hint would come up over the dialog";
    gtk_widget_set_tooltip_text(button, "Settings again");
    EXPECT_TRUE(gtk_widget_get_has_tooltip(button));
    w.reset();
}

TEST_F(modal_window_gtk, a_dialog_window_is_transient_not_modal_fixed_and_at_its_corner) {
    auto host = make_gtk_modal_window_host();
    auto w = host->create(params(true), inner_, {});
    ASSERT_NE(w->container(), nullptr);
    GtkWindow* win = GTK_WINDOW(w->container());
    // Transient for the owner's toplevel and destroyed with it, yet not modal; dialog type hint,
    // fixed size, and a close button because a system menu was asked for.
    EXPECT_EQ(gtk_window_get_transient_for(win), GTK_WINDOW(owner_));
    EXPECT_TRUE(gtk_window_get_destroy_with_parent(win));
    EXPECT_FALSE(gtk_window_get_modal(win));
    EXPECT_EQ(gtk_window_get_type_hint(win), GDK_WINDOW_TYPE_HINT_DIALOG);
    EXPECT_FALSE(gtk_window_get_resizable(win));
    EXPECT_TRUE(gtk_window_get_deletable(win));
    EXPECT_STREQ(gtk_window_get_title(win), "Identification Required");
    w->show();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(w->container()); }));
    // `left` and `top` are divided by the primary monitor's scale, which is at least 1: at scale 2
    // the origin 300,200 becomes 150,100.
    const int32_t scale = std::max(1, primary_monitor_scale_factor());
    GdkWindow* gw = gtk_widget_get_window(w->container());
    int x = -1, y = -1;
    // No window manager under the test server: the corner is where it was put.
    ASSERT_TRUE(pump_until([&] {
        gdk_window_get_origin(gw, &x, &y);
        return x == 300 / scale && y == 200 / scale;
    })) << x << "," << y;
    // Not being modal, the dialog leaves the owner sensitive.
    EXPECT_TRUE(gtk_widget_is_sensitive(owner_));
}

// The title's width in a bold face of the window's font, measured here.
int bold_title_width(GtkWidget* window, const char* title) {
    PangoLayout* layout = gtk_widget_create_pango_layout(window, title);
    PangoFontDescription* font = pango_font_description_from_string("bold");
    // A replace of FALSE keeps the bold weight from `font` and fills only the family, size and
    // other unset fields from the context's description.
    pango_font_description_merge(font, pango_context_get_font_description(pango_layout_get_context(layout)), FALSE);
    pango_layout_set_font_description(layout, font);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    pango_font_description_free(font);
    g_object_unref(layout);
    return w;
}

TEST_F(modal_window_gtk, a_window_too_narrow_for_its_title_grows_to_show_it_whole) {
    auto host = make_gtk_modal_window_host();
    struct row_t {
        const char* title;
        int32_t width;
        bool grows;
    };
    // Each row expects the width to become the bold title width plus `title_bar_room` when that
    // exceeds the asked width, and otherwise to stay as asked; the `EXPECT_GT` checks that a
    // growing row's premise holds with the fonts on hand.
    for (const row_t& r : {row_t{"Add Streaming Channels", 220, true}, row_t{"Identification Required", 240, true},
                           row_t{"Login", 350, false}, row_t{"Settings", 740, false}}) {
        modal_window_params_t p = params(false);
        p.title = r.title;
        p.width = r.width;
        auto w = host->create(p, inner_, {});
        ASSERT_NE(w->container(), nullptr) << r.title;
        int width = 0, height = 0;
        gtk_window_get_default_size(GTK_WINDOW(w->container()), &width, &height);
        // Only the width can change; the height is always the one asked for.
        EXPECT_EQ(height, p.height) << r.title;
        const int needed = bold_title_width(w->container(), r.title) + title_bar_room;
        if (r.grows) {
            EXPECT_GT(needed, r.width) << r.title;
            EXPECT_EQ(width, needed) << r.title;
        } else {
            EXPECT_EQ(width, r.width) << r.title;
        }
    }
}

TEST_F(modal_window_gtk, close_request_reaches_the_owner_only_with_a_system_menu_and_never_destroys) {
    auto host = make_gtk_modal_window_host();
    int closes = 0;
    modal_window_events_t ev;
    ev.on_close = [&] { ++closes; };
    auto with_menu = host->create(params(true), inner_, ev);
    auto without = host->create(params(false), inner_, ev);
    // Without a system menu, the window manager is told there is no close button.
    EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(without->container())));
    with_menu->show();
    without->show();
    gtk_window_close(GTK_WINDOW(without->container()));
    // Runs until the context has nothing pending, so any delete event from the close has had its
    // chance to run; the result is not checked because nothing is expected to happen.
    pump_until([] { return !g_main_context_pending(nullptr); });
    EXPECT_EQ(closes, 0);
    // The request was swallowed: no `on_close`, and the window still exists.
    EXPECT_TRUE(without->alive());
    gtk_window_close(GTK_WINDOW(with_menu->container()));
    ASSERT_TRUE(pump_until([&] { return closes == 1; }));
    // With a system menu the request reaches `on_close` exactly once, yet the window is not
    // destroyed; destruction is left to the owner.
    EXPECT_TRUE(with_menu->alive());
}

TEST_F(modal_window_gtk, the_owner_may_release_the_window_from_its_close_request) {
    auto host = make_gtk_modal_window_host();
    std::unique_ptr<modal_window_it> w;
    modal_window_events_t ev;
    // The window is released from inside its own close handler; the test passes when `w` becomes
    // null within the bound.
    ev.on_close = [&] { w.reset(); };
    w = host->create(params(true), inner_, ev);
    w->show();
    gtk_window_close(GTK_WINDOW(w->container()));
    ASSERT_TRUE(pump_until([&] { return w == nullptr; }));
}

TEST_F(modal_window_gtk, a_window_gone_with_its_owner_is_forgotten_not_destroyed_again) {
    auto host = make_gtk_modal_window_host();
    auto w = host->create(params(false), inner_, {});
    // The dialog gets content of its own, so its destruction with the owner carries a child with
    // it.
    GtkWidget* child = gtk_label_new("page");
    gtk_container_add(GTK_CONTAINER(w->container()), child);
    w->show();
    // Destroy-with-parent makes GTK take the dialog along; `owner_` is nulled so that `TearDown`
    // does not destroy it a second time.
    gtk_widget_destroy(owner_);
    owner_ = nullptr;
    // The window object has noticed the destruction: it reports not alive and hands out no
    // container.
    EXPECT_FALSE(w->alive());
    EXPECT_EQ(w->container(), nullptr);
    w.reset();  // no second destruction, no owner to focus
}

}  // namespace
