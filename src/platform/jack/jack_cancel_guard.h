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
// Threads: the JACK thread that runs the callback. Neither call blocks or
// allocates.
#pragma once

#include <pthread.h>

template <class F>
void jack_without_cancel(F&& body) {
    int old_type = PTHREAD_CANCEL_ASYNCHRONOUS;
    int old_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old_type);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    body();
    pthread_setcancelstate(old_state, nullptr);
    pthread_setcanceltype(old_type, nullptr);
}
