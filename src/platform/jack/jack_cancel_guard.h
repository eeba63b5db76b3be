// Runs one of our JACK callbacks with thread cancellation held off.
//
// JACK ends its threads with pthread_cancel, asynchronous on the process
// thread. A cancel acting inside a callback would unwind through frames that
// catch everything (a caught forced unwind aborts the process: "exception not
// rethrown") or are noexcept (which ends it too), or leave our locks held.
//
// Turning cancellation off (the state) is not enough: glibc's cancel signal,
// sent while the thread still had cancellation on, may arrive after the
// callback turned it off, and the handler acts on the asynchronous type
// alone. So the callback also switches the type to deferred first, and the
// state off second; on the way out the state comes back first and the type
// last, where a cancel that came meanwhile acts, unwinding from here into
// JACK's own frames. So `jack_without_cancel` is not noexcept, and `body`
// must catch every exception of its own. jack_deactivate, which cancels and
// joins the thread, thereby waits for a running block.
//
// An asynchronous cancel may also come before the guard is on or after it is
// off, at any instruction of the callback's own frame and of the guard's. The
// unwinder can leave a frame from any instruction only when the frame has no
// exception handling of its own (the table of a frame that has one covers its
// calls, and the unwinder ends the process at any other instruction: a
// callback whose body was compiled into it did so, "terminate called without
// an active exception"). So the body runs in a frame of its own, and the
// callbacks themselves (which hold only the body's closure) and the guard
// have none; neither is instrumented by the sanitizers either
// (JACK_CANCELLABLE_FRAME): AddressSanitizer's frame markings a cancel would
// leave behind, and a cancel inside ThreadSanitizer's bookkeeping of an access
// cannot be unwound.
//
// Threads: the JACK thread that runs the callback. Neither call blocks or
// allocates.
#pragma once

#include <pthread.h>

// For the frames a cancel may leave from any instruction: the callbacks, the
// guard, and a JACK thread's own start frames.
#define JACK_CANCELLABLE_FRAME __attribute__((no_sanitize("address", "thread")))

namespace jack_cancel_guard_detail {

// The body's own frame, entered and left with cancellation off.
template <class F>
__attribute__((noinline)) void run_body(F& body) noexcept {
    body();
}

}  // namespace jack_cancel_guard_detail

template <class F>
__attribute__((noinline)) JACK_CANCELLABLE_FRAME void jack_without_cancel(F&& body) {
    int old_type = PTHREAD_CANCEL_ASYNCHRONOUS;
    int old_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old_type);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    jack_cancel_guard_detail::run_body(body);
    pthread_setcancelstate(old_state, nullptr);
    pthread_setcanceltype(old_type, nullptr);
}
