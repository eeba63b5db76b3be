/*
 * Tests two dispatchers. adm_ui_dispatch_t, once set up with adm_create, hands posted functions to
 * a GUI event loop and runs them there in batches. adm_dispatch_t runs posted functions in posting
 * order on one worker thread, which exists only after something is posted. The UI tests drive the
 * loop by hand through context.run_ready, so nothing runs until a test asks. Both dispatchers log
 * a throwing function and go on with the next one. A function posted before set-up, after destroy,
 * or still queued at destruction is dropped unrun, and what it captured is released.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/adm_dispatch.h"
#include "support/event_loop.h"
#include "foundation/ui_event_loop.h"

namespace {

// Each test gets its own context and loop, so wake-ups left by one test never reach another.
class adm_ui_dispatch : public ::testing::Test {
protected:
    evl_test::private_context_t context;
    evl::ui_event_loop_t loop;
};

TEST_F(adm_ui_dispatch, posts_before_the_loop_runs_make_one_batch_in_posting_order) {
    adm_ui_dispatch_t dispatch;
    adm_create(dispatch, loop.get_access());
    std::vector<int> ran;
    std::vector<std::thread> posters;
    // Each function captures i by value, so it appends its own index and the result shows the
    // order the batch ran in.
    for (int i = 0; i < 10; ++i) dispatch.post([&ran, i] { ran.push_back(i); });
    // One posted from inside the batch waits for the next batch.
    dispatch.post([&] { dispatch.post([&] { ran.push_back(100); }); });
    // Posting alone runs nothing; functions run only when the loop is driven.
    EXPECT_TRUE(ran.empty());

    EXPECT_EQ(context.run_ready(), 1) << "one wake-up of the GUI thread";
    // 100 comes after 0..9 because the inner post joins the queue behind the batch that was
    // running.
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}));
}

TEST_F(adm_ui_dispatch, functions_run_on_the_loop_thread_whoever_posts) {
    adm_ui_dispatch_t dispatch;
    adm_create(dispatch, loop.get_access());
    std::set<std::thread::id> where;
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) dispatch.post([&] { where.insert(std::this_thread::get_id()); });
        });
    for (auto& p : posters) p.join();
    context.run_ready();
    // Three threads post 150 functions, yet every one records the test thread's id, because
    // run_ready drove the loop here. The set is filled without a lock for the same reason.
    EXPECT_TRUE(where == std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(adm_ui_dispatch, nothing_runs_before_set_up_or_after_destroy) {
    int ran = 0;
    auto watched = std::make_shared<int>(0);
    std::weak_ptr<int> watch = watched;
    {
        adm_ui_dispatch_t never_set_up;
        // Without adm_create there is no loop to post to, so the function and its captured
        // shared_ptr are destroyed during post.
        never_set_up.post([&ran, w = std::move(watched)] { ++ran; });
        EXPECT_TRUE(watch.expired()) << "a dropped function is released at once";
    }

    adm_ui_dispatch_t dispatch;
    adm_create(dispatch, loop.get_access());
    dispatch.post([&] { ++ran; });
    // After destroy, both the pending function and the later post are dropped, so run_ready finds
    // nothing to run.
    dispatch.destroy();
    dispatch.post([&] { ++ran; });
    context.run_ready();

    // A dispatcher that goes away with a batch on its way through the loop.
    auto gone = std::make_unique<adm_ui_dispatch_t>();
    adm_create(*gone, loop.get_access());
    gone->post([&] { ++ran; });
    // The dispatcher is freed while its wake-up is still queued in the loop; that wake-up must not
    // run the function, so ran stays 0 across all three cases.
    gone.reset();
    context.run_ready();
    EXPECT_EQ(ran, 0);
}

TEST_F(adm_ui_dispatch, run_pending_runs_on_the_calling_thread_at_once_and_failures_are_logged) {
    test::captured_log_t log;
    adm_ui_dispatch_t dispatch;
    adm_create(dispatch, loop.get_access());
    std::vector<int> ran;
    dispatch.post([] { throw std::runtime_error("resync failed"); });
    dispatch.post([&] { ran.push_back(1); });
    // run_pending drains the queue on the calling thread; the throw is caught and logged before
    // the second function runs.
    dispatch.run_pending();
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_NE(log.text().find("adm_ui_dispatch_t::run_pending - function failed: resync failed"), std::string::npos)
        << log.text();
    context.run_ready();  // the loop's wake-up finds nothing left
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST(adm_ui_dispatch_process, set_up_without_a_loop_uses_the_process_loop) {
    // The process loop lives on the global default context of this thread.
    evl::get_ui_event_loop();
    adm_ui_dispatch_t dispatch;
    adm_create(dispatch);
    bool ran = false;
    dispatch.post([&] { ran = true; });
    // Passing FALSE means the iteration does not block; the loop ends once ran is set or an
    // iteration dispatches nothing.
    while (!ran && g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(ran);
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..". It
// returns 0 if the directory cannot be opened.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(adm_dispatch, a_dispatcher_without_posts_starts_no_thread) {
    const int before = thread_count();
    {
        adm_dispatch_t dispatch;
        EXPECT_EQ(thread_count(), before);
    }
    EXPECT_EQ(thread_count(), before);
}

TEST(adm_dispatch, runs_functions_in_posting_order_on_one_named_worker_thread) {
    std::mutex mutex;
    std::vector<int> ran;
    std::set<std::thread::id> where;
    std::string name;
    evl_test::signal_t all_done;
    {
        adm_dispatch_t dispatch;
        std::vector<std::thread> posters;
        // Two posting threads, each in its own order; one more from the test
        // thread that runs last.
        for (int t = 0; t < 2; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i)
                    dispatch.post([&, v = t * 1000 + i] {
                        std::lock_guard<std::mutex> lock(mutex);
                        ran.push_back(v);
                        where.insert(std::this_thread::get_id());
                    });
            });
        for (auto& p : posters) p.join();
        dispatch.post([&] {
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            all_done.set();
        });
        // This function is posted after both posters joined, so with ordered execution its signal
        // means all 200 earlier functions have run.
        ASSERT_TRUE(all_done.wait());
    }
    ASSERT_EQ(ran.size(), 200u);
    std::vector<int> from0, from1;
    for (int v : ran) (v < 1000 ? from0 : from1).push_back(v);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(from0[i], i);
        EXPECT_EQ(from1[i], 1000 + i);
    }
    EXPECT_EQ(where.size(), 1u);
    EXPECT_EQ(where.count(std::this_thread::get_id()), 0u);
    // pthread names fit in 16 bytes including the terminator, and "adm.dispatch_t" is 14
    // characters.
    EXPECT_EQ(name, "adm.dispatch_t");
}

TEST(adm_dispatch, functions_still_queued_at_destruction_are_dropped_unrun) {
    evl_test::signal_t entered, release;
    std::atomic<bool> queued_ran{false};
    auto queued_watch = std::make_shared<int>(0);
    std::weak_ptr<int> watch = queued_watch;
    auto dispatch = std::make_unique<adm_dispatch_t>();
    dispatch->post([&] {
        entered.set();
        release.wait();
    });
    // The worker is now held inside the first function, so the second post cannot be taken until
    // release is set.
    ASSERT_TRUE(entered.wait());  // the first batch is taken; the next post stays queued
    dispatch->post([&queued_ran, w = std::move(queued_watch)] { queued_ran = true; });
    evl_test::blocking_call_t destroyer([&] { dispatch.reset(); });
    // The destructor is stuck joining a worker that is still waiting on release.
    ASSERT_TRUE(destroyer.wait_blocked());
    EXPECT_FALSE(destroyer.returned()) << "the destructor joins the worker";
    release.set();
    destroyer.join();
    // Once the worker is freed, the destructor drops the queued function without running it and
    // frees its capture.
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(watch.expired());
}

TEST(adm_dispatch, a_throwing_function_is_logged_and_the_next_one_runs) {
    test::captured_log_t log;
    evl_test::signal_t next_ran;
    {
        adm_dispatch_t dispatch;
        dispatch.post([] { throw std::runtime_error("format change failed"); });
        dispatch.post([&] { next_ran.set(); });
        EXPECT_TRUE(next_ran.wait());
    }
    // The log line names thread_proc, the worker's loop, where the throw was caught.
    EXPECT_NE(log.text().find("adm_dispatch_t::thread_proc - function failed: format change failed"),
              std::string::npos)
        << log.text();
}

}  // namespace
