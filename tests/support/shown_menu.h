// The GtkMenu a popup shows on screen, for tests that answer a program's
// native menus as a user would. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace test {

// The first mapped popup menu for which `accept` holds (any, without it);
// null when none is shown.
inline GtkWidget* shown_gtk_menu(const std::function<bool(GtkWidget*)>& accept = nullptr) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
        GtkWidget* w = GTK_WIDGET(it->data);
        if (gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(w)) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        if (child == nullptr || !GTK_IS_MENU(child)) continue;
        if (!accept || accept(child)) found = child;
    }
    g_list_free(all);
    return found;
}

}  // namespace test
