// The program's GUI loop run by a test whose thread is the GUI thread.
#pragma once

#include <glib.h>

#include <functional>

#include "foundation/ui_event_loop.h"

namespace test {

// Runs the GUI work queued so far.
inline void drain_gui() {
    evl::get_ui_event_loop();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs GUI work until `done` holds; false after `seconds` of waiting for it.
inline bool run_gui_until(const std::function<bool()>& done, double seconds = 20.0) {
    evl::get_ui_event_loop();
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!done()) {
        if (g_get_monotonic_time() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

}  // namespace test
