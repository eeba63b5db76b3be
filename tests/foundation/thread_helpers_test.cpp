#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/captured_log.h"
#include "foundation/thread_helpers.h"

namespace {

std::string name_of_this_thread() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(set_thread_name, short_long_and_multibyte_names) {
    test::captured_log_t log;
    struct case_t {
        const char* name;
        const char* kept;
    };
    const case_t cases[] = {
        {"adm.dispatch_t", "adm.dispatch_t"},
        {"ad_audio_process_thread: Speakers", "ad_audio_proces"},
        {"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},  // 'é' would be split at byte 15
        {"", ""},
    };
    for (const case_t& c : cases) {
        std::string got;
        std::thread([&] {
            shared::set_thread_name(c.name);
            got = name_of_this_thread();
        }).join();
        EXPECT_EQ(got, c.kept);
    }
    std::thread([] { shared::set_thread_name(nullptr); }).join();
    EXPECT_NE(log.text().find(" is: ad_audio_process_thread: Speakers\n"), std::string::npos) << log.text();
}

TEST(mmcss_pro_audio, asks_once_per_thread) {
    std::thread([] {
        shared::mmcss_pro_audio();
        int policy = -1;
        sched_param p{};
        pthread_getschedparam(pthread_self(), &policy, &p);
        if (policy != SCHED_FIFO) {
            // Refused (no rights): silent, and the thread runs on as before.
            EXPECT_EQ(policy, SCHED_OTHER);
            shared::mmcss_pro_audio();
            return;
        }
        EXPECT_EQ(p.sched_priority, shared::pro_audio_priority);
        // Put the thread back by hand: a second call must not ask again.
        sched_param other{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &other);
        shared::mmcss_pro_audio();
        pthread_getschedparam(pthread_self(), &policy, &p);
        EXPECT_EQ(policy, SCHED_OTHER);
    }).join();
    // A fresh thread starts without it.
    std::thread([] {
        int policy = -1;
        sched_param p{};
        pthread_getschedparam(pthread_self(), &policy, &p);
        EXPECT_EQ(policy, SCHED_OTHER);
    }).join();
}

TEST(sleep_ms, negative_does_not_wait_forever) {
    // A negative count must not become an endless (or 49-day) wait. Bounded
    // poll: the sleeper is detached so a fault fails the test, not the run.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
        shared::sleep_ms(-1);
        shared::sleep_ms(0);
        shared::sleep_ms(1);
        done->store(true);
    }).detach();
    for (int i = 0; i < 1000 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done->load());
}

// What a detached job captured is gone once the wait returns, also for a
// job started from inside another job, and the jobs' log lines all landed
// in a capture that ends right after.
TEST(run_detached, waiting_covers_every_job_and_what_it_captured) {
    struct marks_t {
        std::atomic<int> ran{0};
        std::atomic<int> destroyed{0};
    };
    auto marks = std::make_shared<marks_t>();
    struct token_t {
        std::shared_ptr<marks_t> m;
        ~token_t() {
            if (m) m->destroyed.fetch_add(1);
        }
    };
    {
        test::captured_log_t log;
        for (int i = 0; i < 8; ++i) {
            auto token = std::make_shared<token_t>();
            token->m = marks;
            ASSERT_TRUE(shared::run_detached([token = std::move(token), marks]() mutable {
                shared::set_thread_name("release job");  // logs
                marks->ran.fetch_add(1);
                token.reset();
                auto inner = std::make_shared<token_t>();
                inner->m = marks;
                shared::run_detached([inner = std::move(inner), marks] { marks->ran.fetch_add(1); });
            }));
        }
        shared::wait_for_detached_jobs();
        EXPECT_EQ(marks->ran.load(), 16);
        EXPECT_EQ(marks->destroyed.load(), 16);
        EXPECT_EQ(log.count("is: release job"), 8u);
    }
}

}  // namespace
