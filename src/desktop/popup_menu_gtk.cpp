// Popup menus on GTK: a GtkMenu at the pointer, waited for in a nested main
// loop.
#include <gtk/gtk.h>

#include "desktop/popup_menu.h"
#include "foundation/logger.h"

namespace {

constexpr const char* menu_id_key = "veltrano-menu-id";

struct menu_run_t {
    GMainLoop* loop = nullptr;
    GtkWidget* menu = nullptr;  // the top menu
    int32_t chosen = 0;
    bool closed = false;
};

// A chosen item ends the whole menu, even when its own submenu was not the
// one holding the grab.
void menu_on_activate(GtkMenuItem* item, gpointer data) {
    auto* run = static_cast<menu_run_t*>(data);
    run->chosen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), menu_id_key));
    run->closed = true;
    if (run->menu != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(run->menu));
    if (run->loop != nullptr) g_main_loop_quit(run->loop);
}

// GTK emits the menu's "deactivate" before the chosen item's "activate",
// within one dispatch: quitting here still lets "activate" run before the
// nested loop returns.
void menu_on_deactivate(GtkMenuShell*, gpointer data) {
    auto* run = static_cast<menu_run_t*>(data);
    run->closed = true;
    if (run->loop != nullptr) g_main_loop_quit(run->loop);
}

GtkWidget* menu_build(const popup_menu_t& items, menu_run_t& run) {
    GtkWidget* menu = gtk_menu_new();
    for (const popup_menu_item_t& i : items) {
        GtkWidget* w = nullptr;
        if (i.kind == popup_menu_item_kind_e::separator) {
            w = gtk_separator_menu_item_new();
        } else if (!i.checkable) {
            w = gtk_menu_item_new_with_label(i.text.c_str());
        } else {
            // A check item draws its mark only when checked, so plain and
            // checked lines line up the same way.
            w = gtk_check_menu_item_new_with_label(i.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), i.checked ? TRUE : FALSE);
        }
        if (i.kind != popup_menu_item_kind_e::separator) {
            gtk_widget_set_sensitive(w, i.disabled ? FALSE : TRUE);
            if (i.kind == popup_menu_item_kind_e::submenu) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), menu_build(i.submenu, run));
            } else {
                g_object_set_data(G_OBJECT(w), menu_id_key, GINT_TO_POINTER(i.id));
                g_signal_connect(w, "activate", G_CALLBACK(menu_on_activate), &run);
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        gtk_widget_show(w);
    }
    return menu;
}

GtkWidget* menu_first_visible_toplevel() {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
        GtkWidget* w = GTK_WIDGET(it->data);
        if (gtk_widget_get_visible(w) && gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_TOPLEVEL) found = w;
    }
    g_list_free(all);
    return found;
}

class gtk_popup_menu_presenter_t final : public popup_menu_presenter_it {
public:
    int32_t show(const popup_menu_t& items, GtkWidget* owner) override {
        GtkWidget* top = owner != nullptr ? gtk_widget_get_toplevel(owner) : menu_first_visible_toplevel();
        GdkWindow* gdk_window = top != nullptr ? gtk_widget_get_window(top) : nullptr;
        if (gdk_window == nullptr) {
            lgr_error(lgr_area_ui, "popup_menu_presenter - no window to show the menu over");
            return 0;
        }
        menu_run_t run;
        GtkWidget* menu = menu_build(items, run);
        g_object_ref_sink(menu);
        run.menu = menu;
        gtk_menu_attach_to_widget(GTK_MENU(menu), top, nullptr);
        g_signal_connect(menu, "deactivate", G_CALLBACK(menu_on_deactivate), &run);

        // The pointer's place in the window; its corner when there is no
        // pointer (no seat).
        GdkRectangle at{0, 0, 1, 1};
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer != nullptr) gdk_window_get_device_position(gdk_window, pointer, &at.x, &at.y, nullptr);
        // The menu is opened from queued work, outside any event: GTK takes
        // its grab's device and time from a trigger event, so it gets one.
        GdkEvent* trigger = gtk_get_current_event();
        if (trigger == nullptr && pointer != nullptr) {
            trigger = gdk_event_new(GDK_BUTTON_PRESS);
            trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
            trigger->button.time = gtk_get_current_event_time();
            trigger->button.button = 3;
            gdk_event_set_device(trigger, pointer);
        }
        gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               trigger);
        if (trigger != nullptr) gdk_event_free(trigger);

        // A menu whose grab was refused is not shown and would never
        // deactivate.
        if (!run.closed && gtk_widget_get_visible(menu)) {
            run.loop = g_main_loop_new(nullptr, FALSE);
            g_main_loop_run(run.loop);
            g_main_loop_unref(run.loop);
            run.loop = nullptr;
        } else if (!run.closed) {
            lgr_error(lgr_area_ui, "popup_menu_presenter - the menu could not be shown");
        }
        g_signal_handlers_disconnect_by_data(menu, &run);
        gtk_menu_detach(GTK_MENU(menu));
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        return run.chosen;
    }
};

}  // namespace

std::shared_ptr<popup_menu_presenter_it> make_gtk_popup_menu_presenter() {
    return std::make_shared<gtk_popup_menu_presenter_t>();
}
