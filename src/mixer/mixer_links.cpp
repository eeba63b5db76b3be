/*
 * Supplies the GUI controller's default hop onto the UI event loop and the program's mixer timer,
 * a ui_timer_t behind mixer_timer_it.
 */
#include "mixer/mixer_links.h"

#include <utility>

#include "foundation/ui_event_loop.h"
#include "foundation/ui_timer.h"

void mixer_gui_it::call_on_gui_thread(std::function<void()> work) {
    evl::access_base_it& loop = *evl::get_ui_event_loop().get_access();
    // On the loop thread the work runs at once, before this call returns; elsewhere it is queued.
    if (loop.is_loop_thread())
        work();
    else
        loop.post(std::move(work));
}

namespace {

class ui_mixer_timer_t : public mixer_timer_it {
public:
    void start(double interval_ms, std::function<void()> tick) override { timer_.start(interval_ms, std::move(tick)); }
    void stop() override { timer_.stop(); }

private:
    ui_timer_t timer_;
};

}  // namespace

std::unique_ptr<mixer_timer_it> make_gui_timer() { return std::make_unique<ui_mixer_timer_t>(); }
