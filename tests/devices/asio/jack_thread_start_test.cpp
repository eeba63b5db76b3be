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
#include <functional>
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
        std::shared_ptr<jack_started_thread_t> end;
        pthread_t thread{};
        {
            jack_started_threads_t started;
            ASSERT_EQ(jack_start_running_thread(&thread, nullptr, e.routine, nullptr), 0);
            end = started.last();
        }
        ASSERT_TRUE(end);
        if (e.routine == &exits) {
            EXPECT_FALSE(end->wait_ended(0ms));  // it runs
            release = true;
        }
        if (e.cancel) pthread_cancel(thread);
        EXPECT_TRUE(end->wait_ended(10s));
        pthread_join(thread, nullptr);
    }
}

TEST(jack_thread_start, the_collector_holds_the_last_thread_started_on_its_thread_only) {
    pthread_t first{}, second{};
    std::shared_ptr<jack_started_thread_t> last;
    {
        jack_started_threads_t started;
        EXPECT_EQ(started.last(), nullptr);
        ASSERT_EQ(jack_start_running_thread(&first, nullptr, &returns, nullptr), 0);
        ASSERT_EQ(jack_start_running_thread(&second, nullptr, &returns, nullptr), 0);
        last = started.last();
    }
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->wait_ended(10s));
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

// libjack's notification thread waits in a read() for the server's next
// notice; between notices it runs. The record tells the two apart.
int pipe_ends[2] = {-1, -1};
std::atomic<bool> stop_spinning{false};

void* reads_the_pipe(void*) {
    char c = 0;
    while (read(pipe_ends[0], &c, 1) < 0) {
    }
    while (!stop_spinning.load()) {
    }
    return nullptr;
}

TEST(jack_thread_start, a_thread_waiting_in_a_read_is_told_from_one_that_runs) {
    ASSERT_EQ(pipe(pipe_ends), 0);
    stop_spinning = false;
    pthread_t thread{};
    std::shared_ptr<jack_started_thread_t> record;
    {
        jack_started_threads_t started;
        ASSERT_EQ(jack_start_running_thread(&thread, nullptr, &reads_the_pipe, nullptr), 0);
        record = started.last();
    }
    ASSERT_TRUE(record);
    const auto until = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < end) usleep(1000);
        return done();
    };
    EXPECT_TRUE(until([&] { return record->waits_in_read(); }));
    ASSERT_EQ(write(pipe_ends[1], "x", 1), 1);
    EXPECT_TRUE(until([&] { return !record->waits_in_read(); }));  // it spins now
    stop_spinning = true;
    EXPECT_TRUE(record->wait_ended(10s));
    EXPECT_FALSE(record->waits_in_read());
    pthread_join(thread, nullptr);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

}  // namespace
