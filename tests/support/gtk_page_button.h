// A suite of tests on a private X display (a real pointer moves: on a
// display shared with other suites it could land on another test's window)
// whose window holds a button as the overlay's page, counting its clicks,
// and real pointer clicks through XTest for what lies above the page.
#pragma once

#include <gtk/gtk.h>

#include "support/gtk_display.h"

// Xlib's macros (None, Status, ...) clash with GoogleTest's names: last.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace test {

class gtk_page_button_test_t : public gtk_window_test_tt<true> {
protected:
    void SetUp() override {
        gtk_window_test_tt::SetUp();
        if (IsSkipped()) return;
        page_ = gtk_button_new_with_label("page");
        gtk_container_add(GTK_CONTAINER(overlay_), page_);
        g_signal_connect(page_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); }),
                         &clicks_);
    }

    // Presses and releases the first button at (x, y) of `widget` (logical
    // units from its top-left corner) on the X server.
    void click_at(GtkWidget* widget, int x, int y) {
        int ox = 0, oy = 0, wx = 0, wy = 0;
        gtk_widget_translate_coordinates(widget, window_, x, y, &wx, &wy);
        gdk_window_get_origin(gtk_widget_get_window(window_), &ox, &oy);
        Display* xd = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        XTestFakeMotionEvent(xd, -1, ox + wx, oy + wy, 0);
        XTestFakeButtonEvent(xd, 1, True, 0);
        XTestFakeButtonEvent(xd, 1, False, 0);
        XFlush(xd);
    }

    GtkWidget* page_ = nullptr;
    int clicks_ = 0;
};

}  // namespace test
