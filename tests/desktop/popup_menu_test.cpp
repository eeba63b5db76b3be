// Popup menus: the look-ups in a menu's tree, and a real GtkMenu on an X
// display answering the chosen item's id, an inner submenu item's id, and 0
// for Escape.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktop/popup_menu.h"
#include "support/gtk_display.h"
#include "support/shown_menu.h"

namespace {

using item = popup_menu_item_t;

// Sample tree covering a command, a checked choice with a negative id, a separator, a checked
// submenu nested two levels deep, an empty submenu, and a choice the GTK test shows as unchecked
// and insensitive.
popup_menu_t sample_menu() {
    return {item::make_action(101, "Load Settings"),
            item::make_item(-10, "Talkback Latch", true),
            item::make_separator(),
            item::make_submenu("Device",
                               {item::make_submenu("Mono Output", {item::make_item(12, "Output 1"),
                                                                   item::make_item(13, "Output 2", true)}),
                                item::make_item(14, "Outputs 1-2")},
                               true),
            item::make_submenu("Empty Device", {}, false, true),
            item::make_item(104, "Reset Channel Names", false, true)};
}

TEST(popup_menu_model, items_are_found_by_id_through_submenus_and_lines_by_text) {
    const popup_menu_t m = sample_menu();
    struct row_t {
        int32_t id;
        const char* text;  // null: not found
    };
    // Rows cover a top-level id, a negative id, an item two submenus deep, one a single level
    // deep, and ids 0 and 99, which match nothing.
    for (const row_t& r : {row_t{101, "Load Settings"}, row_t{-10, "Talkback Latch"}, row_t{13, "Output 2"},
                           row_t{14, "Outputs 1-2"}, row_t{0, nullptr}, row_t{99, nullptr}}) {
        const popup_menu_item_t* found = find_popup_menu_item(m, r.id);
        if (r.text == nullptr) {
            EXPECT_EQ(found, nullptr) << r.id;
        } else {
            ASSERT_NE(found, nullptr) << r.id;
            EXPECT_EQ(found->text, r.text);
        }
    }
    // Submenu lines and separators are never found by id (both carry 0).
    EXPECT_EQ(find_popup_menu_item({item::make_separator(), item::make_submenu("x", {})}, 0), nullptr);
    // Lines are looked up by text only among the top-level lines, which is how a submenu line and
    // its check mark are reached.
    ASSERT_NE(find_popup_menu_line(m, "Device"), nullptr);
    EXPECT_TRUE(find_popup_menu_line(m, "Device")->checked);
    EXPECT_EQ(find_popup_menu_line(m, "Output 1"), nullptr);  // inside a submenu
}

class popup_menu_gtk : public test::gtk_suite_t {
protected:
    void SetUp() override {
        gtk_suite_t::SetUp();
        if (IsSkipped()) return;
        owner_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(owner_), 400, 300);
        inner_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(owner_), inner_);
        gtk_widget_show_all(owner_);
        // Waits until the owner is mapped, so the menu has a realized window to show over, unlike
        // the last test.
        ASSERT_TRUE(test::gtk_spin_until([&] { return gtk_widget_get_mapped(owner_) != FALSE; }));
    }
    void TearDown() override {
        if (owner_ != nullptr) gtk_widget_destroy(owner_);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // The shown menu whose first line reads `first_text`: its GtkMenu, or null.
    static GtkWidget* shown_menu(const char* first_text) {
        // Picks the shown menu by the label of one of its items, which tells it apart from any
        // other menu that is up.
        return test::shown_gtk_menu([&](GtkWidget* menu) { return item_labelled(menu, first_text) != nullptr; });
    }
    // Cancels every menu that is the child of a toplevel, which ends the presenter's nested loop
    // with no choice made.
    static void cancel_any_menu() {
        GList* all = gtk_window_list_toplevels();
        for (GList* it = all; it != nullptr; it = it->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
            if (child != nullptr && GTK_IS_MENU(child)) gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
        }
        g_list_free(all);
    }
    static GtkWidget* item_labelled(GtkWidget* menu, const char* text) {
        GtkWidget* found = nullptr;
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        // Stops at the first match; items whose label is null, such as separators, are skipped.
        for (GList* it = items; it != nullptr && found == nullptr; it = it->next) {
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
            if (label != nullptr && std::string(label) == text) found = GTK_WIDGET(it->data);
        }
        g_list_free(items);
        return found;
    }

    // Runs `act` on the shown menu from the nested loop of `show`, once the
    // menu whose first line is the menu's first text is on screen; the
    // answer of `show`.
    int32_t show_and(const popup_menu_t& menu, std::function<void(GtkWidget*)> act) {
        struct ctx_t {
            std::function<void(GtkWidget*)> act;
            std::string first;
            int polls = 0;
            bool acted = false;
        } ctx{std::move(act), menu.front().text};
        const guint source = g_timeout_add(
            5,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<ctx_t*>(data);
                GtkWidget* m = shown_menu(c->first.c_str());
                if (m == nullptr) {
                    // 4000 polls at 5 ms give the menu about 20 s to appear before the test gives
                    // up.
                    if (++c->polls < 4000) return G_SOURCE_CONTINUE;
                    cancel_any_menu();  // so that a failing test ends
                    return G_SOURCE_REMOVE;
                }
                c->acted = true;
                c->act(m);
                return G_SOURCE_REMOVE;
            },
            &ctx);
        auto presenter = make_gtk_popup_menu_presenter();
        const int32_t answer = presenter->show(menu, inner_);
        // Once the action has run, the callback has already removed its source by returning
        // `G_SOURCE_REMOVE`.
        if (!ctx.acted) g_source_remove(source);
        EXPECT_TRUE(ctx.acted) << "the menu never showed";
        return answer;
    }

    GtkWidget* owner_ = nullptr;
    GtkWidget* inner_ = nullptr;
};

TEST_F(popup_menu_gtk, a_chosen_item_answers_its_id_and_its_marks_are_shown) {
    bool checked = false, sensitive = true, action_has_box = true, choice_has_box = false;
    const int32_t answer = show_and(sample_menu(), [&](GtkWidget* menu) {
        // A command is a plain line; a choice keeps its check box, checked or not.
        action_has_box = GTK_IS_CHECK_MENU_ITEM(item_labelled(menu, "Load Settings"));
        choice_has_box = GTK_IS_CHECK_MENU_ITEM(item_labelled(menu, "Reset Channel Names"));
        checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_labelled(menu, "Talkback Latch")));
        sensitive = gtk_widget_get_sensitive(item_labelled(menu, "Reset Channel Names"));
        // Activating a choice ends the menu, and `show` answers its id, -10.
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), item_labelled(menu, "Talkback Latch"), TRUE);
    });
    EXPECT_EQ(answer, -10);
    EXPECT_FALSE(action_has_box);
    EXPECT_TRUE(choice_has_box);
    EXPECT_TRUE(checked);
    EXPECT_FALSE(sensitive);
}

TEST_F(popup_menu_gtk, an_item_inside_a_submenu_answers_its_own_id) {
    const int32_t answer = show_and(sample_menu(), [&](GtkWidget* menu) {
        // Walks Device, then Mono Output, by label and activates Output 2 in the innermost menu,
        // so the answer is the inner item's own id, 13.
        GtkWidget* device = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item_labelled(menu, "Device")));
        GtkWidget* mono = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item_labelled(device, "Mono Output")));
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(mono), item_labelled(mono, "Output 2"), TRUE);
    });
    EXPECT_EQ(answer, 13);
}

TEST_F(popup_menu_gtk, escape_cancels_with_0) {
    const int32_t answer = show_and(sample_menu(), [&](GtkWidget* menu) {
        GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
        // The window is referenced because freeing the event drops a reference to it.
        ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(menu))));
        ev->key.keyval = GDK_KEY_Escape;
        ev->key.time = GDK_CURRENT_TIME;
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        // The hardware keycode comes from the keymap's first entry for Escape and is left at 0 if
        // the keymap has none.
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Escape,
                                              &keys, &n) &&
            n > 0)
            ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        // The event is tied to the seat's keyboard device, then dispatched directly to GTK, as if
        // it had come from the X server.
        gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    });
    EXPECT_EQ(answer, 0);
}

TEST_F(popup_menu_gtk, a_menu_with_no_window_to_show_over_answers_0) {
    // This window is never shown, so it is not realized, and `show` answers 0 without putting up a
    // menu.
    GtkWidget* unrealized = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto presenter = make_gtk_popup_menu_presenter();
    EXPECT_EQ(presenter->show(sample_menu(), unrealized), 0);
    gtk_widget_destroy(unrealized);
}

}  // namespace
