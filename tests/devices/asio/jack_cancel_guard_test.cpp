// JACK cancels its process thread asynchronously. A cancel that comes while
// one of our callbacks runs must wait for the callback's end, including the
// cancel signal that was sent while the thread still had cancellation on and
// arrives only after the callback turned it off.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/jack/jack_cancel_guard.h"

namespace {

// glibc's cancellation signal (the first real-time signal, kept from
// applications): what pthread_cancel sends to a thread whose cancellation is
// on and asynchronous.
constexpr int cancel_signal = 32;

void* idle(void*) {
    for (;;) pause();
}

// glibc installs its cancel handler at the first pthread_cancel of the
// process, as JACK's first stop does.
void install_cancel_handler() {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, idle, nullptr), 0);
    pthread_cancel(t);
    pthread_join(t, nullptr);
}

struct run_t {
    std::atomic<int> work{0};
    std::atomic<bool> body_ended{false};
    std::atomic<bool> after_guard{false};
};

// A JACK-like thread: cancellation on and asynchronous, one callback in the
// guard, and the cancel signal landing inside the callback.
void* jack_like_thread(void* arg) {
    auto* run = static_cast<run_t*>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    jack_without_cancel([run] {
        syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), cancel_signal);
        // Work after the signal: a cancel acting here would cut it short.
        for (int i = 0; i < 1000; ++i) run->work.fetch_add(1);
        run->body_ended = true;
    });
    run->after_guard = true;
    return nullptr;
}

TEST(jack_cancel_guard, a_late_cancel_signal_waits_for_the_end_of_the_callback) {
    ASSERT_NO_FATAL_FAILURE(install_cancel_handler());
    for (int i = 0; i < 20; ++i) {
        run_t run;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, jack_like_thread, &run), 0);
        void* result = nullptr;
        ASSERT_EQ(pthread_join(t, &result), 0);
        EXPECT_TRUE(run.body_ended) << "cancelled inside the callback";
        // The cancel acts once the callback is over, before the thread goes on.
        EXPECT_EQ(result, PTHREAD_CANCELED);
        EXPECT_FALSE(run.after_guard);
    }
}

}  // namespace
