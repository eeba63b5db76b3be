// The controller's road to the GUI thread: run at once there, queued from
// elsewhere, in order, batched, never inside the current call, dropped with
// the controller.
#include <thread>

#include "gui_fixture.h"

namespace gui_test {
namespace {

class gui_queue : public gui_test_base {};

// Each case runs its steps, checks the log, drains the GUI loop and checks again; all cases share
// one controller, so each case starts on the queue the previous drain emptied.
TEST_F(gui_queue, order_batching_reentrance_and_drop) {
    struct case_t {
        const char* name;
        // Runs the steps against the controller; writes to `log`.
        std::function<void(exposed_gui_t& g, std::vector<std::string>& log)> steps;
        std::vector<std::string> before_drain;
        std::vector<std::string> after_drain;
    };
    const std::vector<case_t> cases = {
        {"on the GUI thread it runs before returning",
         [](exposed_gui_t& g, std::vector<std::string>& log) {
             // The test's own thread is the GUI thread here, so the call runs inline, before
             // "returned" is logged.
             g.call_on_gui_thread([&log] { log.push_back("a"); });
             log.push_back("returned");
         },
         {"a", "returned"},
         {"a", "returned"}},
        {"three calls from a worker run in their order in one drain",
         [](exposed_gui_t& g, std::vector<std::string>& log) {
             // The worker is joined before the check, so all three calls are queued; the empty
             // before_drain shows that none of them ran on the worker.
             std::thread([&] {
                 for (const char* n : {"1", "2", "3"}) g.call_on_gui_thread([&log, n] { log.push_back(n); });
             }).join();
         },
         {},
         {"1", "2", "3"}},
        {"queued from the GUI thread it waits for the current call to return",
         [](exposed_gui_t& g, std::vector<std::string>& log) {
             // Even on the GUI thread, deferred_call queues the call instead of running it, so
             // only "handler returned" is logged before the drain.
             g.deferred_call([&log] { log.push_back("queued"); });
             log.push_back("handler returned");
         },
         {"handler returned"},
         {"handler returned", "queued"}},
        {"a call queued by a running call runs after the batch it came from",
         [](exposed_gui_t& g, std::vector<std::string>& log) {
             std::thread([&] {
                 // A runs during the drain and queues C; the expected A, B, C means C waits until
                 // B, from A's own batch, has run.
                 g.call_on_gui_thread([&g, &log] {
                     log.push_back("A");
                     g.deferred_call([&log] { log.push_back("C"); });
                 });
                 g.call_on_gui_thread([&log] { log.push_back("B"); });
             }).join();
         },
         {},
         {"A", "B", "C"}},
        {"a const call is copied into the queue",
         [](exposed_gui_t& g, std::vector<std::string>& log) {
             // f is passed twice as a const lvalue and both calls run, so the queue keeps a copy
             // each time.
             const std::function<void()> f = [&log] { log.push_back("copy"); };
             g.deferred_call(f);
             g.deferred_call(f);
         },
         {},
         {"copy", "copy"}},
    };
    // This drain clears whatever making the controller queued, so the first case starts from an
    // empty queue.
    make_gui();
    drain();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        c.steps(*gui, log);
        EXPECT_EQ(log, c.before_drain);
        drain();
        EXPECT_EQ(log, c.after_drain);
    }
}

TEST_F(gui_queue, calls_still_queued_when_the_controller_goes_never_run) {
    make_gui();
    drain();
    // The shared counter is captured by value, so a call that ran after the controller was gone
    // would still count and fail the zero check.
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::thread([&] {
        for (int i = 0; i < 3; ++i) gui->call_on_gui_thread([ran] { ++*ran; });
    }).join();
    // The controller is destroyed with three calls still queued; the drain after it must run none
    // of them.
    gui.reset();  // the wake-ups are still in the loop
    drain();
    EXPECT_EQ(ran->load(), 0);
}

}  // namespace
}  // namespace gui_test
