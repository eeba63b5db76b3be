// Posting cost of the GUI-thread event loop: items per second that go
// through post, the wake-up and the drain, from the loop's own thread and
// from one or four other threads while a loop thread runs its main loop.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "foundation/ui_event_loop.h"

namespace {

constexpr int batch = 1000;

// A thread that owns a loop on a private main context and runs it.
class loop_thread_t {
public:
    loop_thread_t() {
        std::atomic<bool> ready{false};
        thread_ = std::thread([&] {
            GMainContext* context = g_main_context_new();
            g_main_context_push_thread_default(context);
            main_loop_ = g_main_loop_new(context, FALSE);
            {
                evl::ui_event_loop_t loop;
                access_ = loop.get_access();
                ready = true;
                g_main_loop_run(main_loop_);
            }
            g_main_loop_unref(main_loop_);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        while (!ready) std::this_thread::yield();
    }
    ~loop_thread_t() {
        access_->post([this] { g_main_loop_quit(main_loop_); });
        thread_.join();
    }
    evl::access_base_it* access() const { return access_; }

private:
    std::thread thread_;
    GMainLoop* main_loop_ = nullptr;
    evl::access_base_it* access_ = nullptr;
};

loop_thread_t& shared_loop_thread() {
    static loop_thread_t t;
    return t;
}

void BM_post_from_other_threads(benchmark::State& state) {
    evl::access_base_it* access = shared_loop_thread().access();
    std::atomic<int> done{0};
    for (auto _ : state) {
        done.store(0, std::memory_order_relaxed);
        for (int i = 0; i < batch; ++i) access->post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
        while (done.load(std::memory_order_acquire) < batch) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_post_from_other_threads)->Threads(1)->Threads(4)->UseRealTime();

void BM_post_and_drain_on_loop_thread(benchmark::State& state) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        evl::ui_event_loop_t loop;
        evl::access_base_it* access = loop.get_access();
        int done = 0;
        for (auto _ : state) {
            for (int i = 0; i < batch; ++i) access->post([&done] { ++done; });
            while (g_main_context_iteration(context, FALSE)) {
            }
        }
        benchmark::DoNotOptimize(done);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_post_and_drain_on_loop_thread);

}  // namespace
