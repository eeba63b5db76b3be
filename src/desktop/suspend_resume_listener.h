// System suspend and resume notices, from systemd-logind.
//
// logind announces a sleep with the signal PrepareForSleep(true) of
// org.freedesktop.login1.Manager on the system bus, and the wake-up with
// PrepareForSleep(false). The listener turns these into power events for one
// callback.
//
// Threads: construct and destroy on the GUI thread; the callback runs on the
// GUI thread, from the main context that was the thread's default when the
// listener was made.
//
// Failures: without a system bus (containers, CI) nothing is subscribed, one
// line is logged at level msg and `subscribed()` is false; nothing else
// changes.
#pragma once

#include <functional>
#include <memory>
#include <string>

enum class power_event_e {
    suspend,           // the system is about to sleep
    resume_automatic,  // the system woke up
    resume_suspend,    // the system woke up by the user's hand (logind does not tell it apart)
};

class suspend_resume_listener_impl_t;

class suspend_resume_listener_t {
public:
    using callback_t = std::function<void(power_event_e)>;

    // Subscribes on the system bus, or on the bus at `bus_address` when it
    // is not empty (tests use a private bus).
    explicit suspend_resume_listener_t(callback_t callback, const std::string& bus_address = {});
    // Unsubscribes; the callback is not called afterwards.
    ~suspend_resume_listener_t();
    suspend_resume_listener_t(const suspend_resume_listener_t&) = delete;
    suspend_resume_listener_t& operator=(const suspend_resume_listener_t&) = delete;

    bool subscribed() const noexcept;

private:
    std::unique_ptr<suspend_resume_listener_impl_t> impl_;
};
