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
#include <stdexcept>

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

// A host that may throw, as ours may.
__attribute__((noinline)) void host_block(void* arg) {
    if (static_cast<std::atomic<long>*>(arg)->fetch_add(1) < 0) throw std::runtime_error("a host that throws");
}

// One of our JACK callbacks as they are written: the guard around a body
// that catches everything, and some work of the callback's own frame before
// the guard is on (as a frame's set-up is). Uninstrumented, as ours are.
__attribute__((noinline)) JACK_CANCELLABLE_FRAME int callback(void* arg) {
    volatile int setup = 0;
    for (int i = 0; i < 64; ++i) setup = setup + i;
    jack_without_cancel([arg]() noexcept {
        try {
            host_block(arg);
        } catch (...) {
        }
    });
    return 0;
}

// JACK's process thread: cancellation asynchronous, one callback after
// another until the thread is cancelled.
JACK_CANCELLABLE_FRAME void* calls_back_until_cancelled(void* arg) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    for (;;) callback(arg);
    return nullptr;
}

// JACK's stop cancels the process thread wherever it is, also between the
// callback's entry and its guard, or after the guard: the thread must unwind
// from there into JACK's frames (a callback whose frame could not be unwound
// from any of its instructions ended the whole program with
// "terminate called without an active exception").
TEST(jack_cancel_guard, a_thread_cancelled_anywhere_in_a_callback_unwinds) {
    ASSERT_NO_FATAL_FAILURE(install_cancel_handler());
    for (int i = 0; i < 3000; ++i) {
        std::atomic<long> calls{0};
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, calls_back_until_cancelled, &calls), 0);
        while (calls.load() < 1 + i % 50) {
        }
        ASSERT_EQ(pthread_cancel(t), 0);
        void* result = nullptr;
        ASSERT_EQ(pthread_join(t, &result), 0);
        ASSERT_EQ(result, PTHREAD_CANCELED);
    }
}

}  // namespace
