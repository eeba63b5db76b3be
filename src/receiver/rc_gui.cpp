/*
 * Runs the work inline on the GUI loop thread; from any other thread, posts it to that loop.
 */
#include "receiver/rc_gui.h"

#include <utility>

#include "foundation/ui_event_loop.h"

void rc_gui_it::call_on_gui_thread(std::function<void()> work) {
    evl::access_base_it& loop = *evl::get_ui_event_loop().get_access();
    if (loop.is_loop_thread())
        work();
    else
        loop.post(std::move(work));
}
