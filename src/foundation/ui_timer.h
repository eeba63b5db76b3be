// A periodic timer whose callback runs on the GUI thread.
//
// Public API:
//   ui_timer_t
//     start(interval_ms, callback)  GUI thread; starts the timer unless it runs
//                                   already (then the callback passed in is
//                                   dropped and the running timer keeps its
//                                   interval and callback)
//     stop()                        GUI thread; stops it and drops the callback;
//                                   nothing when it is not running
//     is_running()                  GUI thread
//     ~ui_timer_t()                 GUI thread; stops a running timer first, so no
//                                   tick reaches a destroyed timer
//   ui_timer_interval_ms(double)    the whole milliseconds a timer runs with
//
// The timer is a timeout on the GLib main context of the thread that starts
// it (its thread-default context, the GUI thread's main context in the
// program); ticks run from that thread's main loop, between other events. The
// interval is truncated to whole milliseconds and kept at least 10 ms (the
// shortest interval the system timers ever gave): 83.9 ms ticks every 83 ms.
//
// A callback may stop or restart its own timer, or destroy it; the running
// callback stays alive until it returns.
//
// Failures: none are reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class ui_timer_t {
public:
    ui_timer_t() = default;
    ~ui_timer_t();
    ui_timer_t(const ui_timer_t&) = delete;
    ui_timer_t& operator=(const ui_timer_t&) = delete;

    void start(double interval_ms, std::function<void()> callback);
    void stop();
    bool is_running() const noexcept { return source_ != nullptr; }

private:
    static int on_tick(void* self);

    void* source_ = nullptr;  // the attached GLib timeout source; none when stopped
    std::shared_ptr<std::function<void()>> callback_;
};

uint32_t ui_timer_interval_ms(double interval_ms) noexcept;
