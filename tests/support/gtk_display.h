// GTK on an X display for a test suite: the display of xvfb_display_t, GTK
// initialised on it, and GDK's connection closed before a server started
// here goes away. Make one in SetUpTestSuite and delete it in
// TearDownTestSuite.
#pragma once

#include <gtk/gtk.h>

#include "support/xvfb_display.h"

namespace test {

class gtk_display_t {
public:
    gtk_display_t() : ok_(!display_.name().empty() && gtk_init_check(nullptr, nullptr)) {}
    ~gtk_display_t() {
        if (ok_ && display_.started_here()) gdk_display_close(gdk_display_get_default());
    }
    gtk_display_t(const gtk_display_t&) = delete;
    gtk_display_t& operator=(const gtk_display_t&) = delete;

    // False when no display could be had or GTK would not start on it.
    bool ok() const { return ok_; }

private:
    xvfb_display_t display_;
    bool ok_;
};

}  // namespace test
