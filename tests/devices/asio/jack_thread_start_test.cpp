// The ends of the threads libjack starts through our thread creator: a
// thread that returns, one that calls pthread_exit (as libjack's threads end)
// and one that is cancelled (as libjack's close ends them)
// each tell that they have ended, and the collector of the opening thread
// holds the end of the last thread started meanwhile.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/jack/jack_thread_start.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> release{false};

void* returns(void*) { return nullptr; }

void* exits(void*) {
    while (!release.load()) usleep(1000);
    pthread_exit(nullptr);
}

// Waits until it is cancelled, as libjack's notification thread waits in its
// read when its client is closed.
void* waits_until_cancelled(void*) {
    for (;;) pause();
    return nullptr;
}

struct ending_t {
    const char* name;
    void* (*routine)(void*);
    bool cancel;
};

TEST(jack_thread_start, each_way_a_thread_ends_marks_its_end) {
    for (const ending_t& e : {ending_t{"returns", &returns, false}, ending_t{"pthread_exit", &exits, false},
                              ending_t{"cancelled", &waits_until_cancelled, true}}) {
        SCOPED_TRACE(e.name);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer loses track of the locks a cancelled thread takes
        // while it unwinds, and reports what they guard as races.
        if (e.cancel) continue;
#endif
        release = false;
        std::shared_ptr<jack_thread_end_t> end;
        pthread_t thread{};
        {
            jack_started_threads_t started;
            ASSERT_EQ(jack_start_running_thread(&thread, nullptr, e.routine, nullptr), 0);
            end = started.last();
        }
        ASSERT_TRUE(end);
        if (e.routine == &exits) {
            EXPECT_FALSE(end->wait(0ms));  // it runs
            release = true;
        }
        if (e.cancel) pthread_cancel(thread);
        EXPECT_TRUE(end->wait(10s));
        pthread_join(thread, nullptr);
    }
}

TEST(jack_thread_start, the_collector_holds_the_last_thread_started_on_its_thread_only) {
    pthread_t first{}, second{};
    std::shared_ptr<jack_thread_end_t> last;
    {
        jack_started_threads_t started;
        EXPECT_EQ(started.last(), nullptr);
        ASSERT_EQ(jack_start_running_thread(&first, nullptr, &returns, nullptr), 0);
        ASSERT_EQ(jack_start_running_thread(&second, nullptr, &returns, nullptr), 0);
        last = started.last();
    }
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->wait(10s));
    pthread_join(first, nullptr);
    pthread_join(second, nullptr);

    // A thread started from another thread is not this thread's.
    jack_started_threads_t here;
    pthread_t helper{};
    ASSERT_EQ(pthread_create(
                  &helper, nullptr,
                  [](void*) -> void* {
                      pthread_t t{};
                      if (jack_start_running_thread(&t, nullptr, &returns, nullptr) == 0) pthread_join(t, nullptr);
                      return nullptr;
                  },
                  nullptr),
              0);
    pthread_join(helper, nullptr);
    EXPECT_EQ(here.last(), nullptr);
}

}  // namespace
