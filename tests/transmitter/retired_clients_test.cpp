// Clients taken out of service are released on the GUI thread, never by the
// audio thread's copy and never on the thread that retired them deferred.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/alloc_probe.h"
#include "tr_test_support.h"

namespace {

// A session holding a client after a granted login, and a watch on that client.
class retired_clients : public ::testing::Test {
protected:
    static std::unique_ptr<tr_test::test_processor_t> logged_in(tr_test::session_env_t& env) {
        auto p = env.make();
        p->login("ann", "pw", true, true, false, {});
        env.logins.reply(0, 0);
        return p;
    }

    tr_test::session_env_t env;
    std::unique_ptr<tr_test::test_processor_t> p = logged_in(env);
    std::weak_ptr<ws_client_t> client = p->get_ws_client();
};

TEST_F(retired_clients, without_audio_an_immediate_retirement_releases_at_once) {
    ASSERT_FALSE(client.expired());
    p->retire_ws_client(false);
    EXPECT_FALSE(p->get_ws_client());
    EXPECT_TRUE(client.expired());
}

TEST_F(retired_clients, a_copy_held_by_the_audio_thread_is_never_the_last_reference) {
    // The audio thread is inside a block and holds a copy.
    p->audio_block_begin();
    std::shared_ptr<ws_client_t> audio_copy = p->get_ws_client();
    p->retire_ws_client(false);
    EXPECT_EQ(p->release_retired_clients(), 1u);
    audio_copy.reset();  // the block ends: the list still holds the client
    EXPECT_FALSE(client.expired());
    p->audio_block_end();
    ASSERT_TRUE(tr_test::run_gui_until([&] { return client.expired(); }));
}

TEST_F(retired_clients, a_later_block_shows_the_old_one_has_ended) {
    p->audio_block_begin();
    p->retire_ws_client(false);
    p->audio_block_end();
    p->audio_block_begin();  // the next block runs: no copy of the old client can be left
    EXPECT_EQ(p->release_retired_clients(), 0u);
    EXPECT_TRUE(client.expired());
    p->audio_block_end();
}

TEST_F(retired_clients, a_deferred_retirement_is_released_on_the_gui_thread) {
    std::thread io([&] { p->retire_ws_client(true); });
    io.join();
    EXPECT_FALSE(p->get_ws_client());
    EXPECT_FALSE(client.expired());  // the retiring thread did not release it
    tr_test::drain_gui();
    EXPECT_TRUE(client.expired());
}

TEST_F(retired_clients, a_new_client_replaces_the_old_one_the_same_way) {
    p->audio_block_begin();
    p->recreate_ws_client();
    EXPECT_FALSE(client.expired());
    EXPECT_NE(p->get_ws_client(), client.lock());
    p->audio_block_end();
    ASSERT_TRUE(tr_test::run_gui_until([&] { return client.expired(); }));
}

TEST_F(retired_clients, shutdown_releases_everything_still_waiting) {
    p->audio_block_begin();
    p->retire_ws_client(false);
    p->audio_block_end();
    p.reset();
    EXPECT_TRUE(client.expired());
}

// A session whose clients, once `offline` is set, make no connection (an
// empty access token): each is then made and released in a moment, where a
// connecting one costs a TLS set-up, seconds under the sanitizers on a
// loaded machine.
class offline_processor_t : public tr_test::test_processor_t {
public:
    using tr_test::test_processor_t::test_processor_t;
    // The clients' threads end before this override goes.
    ~offline_processor_t() override { shutdown(); }

    con_info_t get_con_info() override {
        con_info_t info = tr_test::test_processor_t::get_con_info();
        if (offline.load()) info.access_token.clear();
        return info;
    }

    std::atomic<bool> offline{false};
};

// A thread standing in for the audio thread runs blocks without pause, each
// using the client it is handed, while the test thread replaces the client
// again and again and releases what it retired. A client released while a
// block still used it is a use after free (AddressSanitizer) or a race
// (ThreadSanitizer); handing the client over takes no allocation on the audio
// thread, and every replaced client is released on the test thread.
TEST(client_replacement, replacing_the_client_while_blocks_run) {
    constexpr int replacements = 100;
    tr_test::session_env_t env;
    offline_processor_t proc(env.setup());
    offline_processor_t* const p = &proc;
    p->login("ann", "pw", true, true, false, {});
    env.logins.reply(0, 0);
    ASSERT_TRUE(p->get_ws_client());
    p->offline = true;
    std::weak_ptr<ws_client_t> client = p->get_ws_client();
    test::alloc_probe_t probe;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> blocks{0}, blocks_with_client{0};
    std::thread audio([&] {
        test::realtime_scope_t rt;
        while (!stop.load()) {
            p->audio_block_begin();
            if (ws_client_t* c = p->audio_block_client()) {
                // Touches the client for a while, as a block's sends do.
                for (int i = 0; i < 64; ++i) (void)c->connected.load();
                blocks_with_client.fetch_add(1);
            }
            p->audio_block_end();
            blocks.fetch_add(1);
        }
    });
    std::vector<std::weak_ptr<ws_client_t>> replaced{client};
    for (int i = 0; i < replacements; ++i) {
        // At least one block between replacements, so that blocks meet clients of every age.
        const uint64_t seen = blocks.load();
        while (blocks.load() == seen) std::this_thread::yield();
        p->recreate_ws_client();
        replaced.push_back(p->get_ws_client());
        p->release_retired_clients();
    }
    stop = true;
    audio.join();
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    EXPECT_GT(blocks_with_client.load(), 0u);
    replaced.pop_back();  // the client in service
    ASSERT_TRUE(tr_test::run_gui_until([&] {
        p->release_retired_clients();
        for (const auto& w : replaced)
            if (!w.expired()) return false;
        return true;
    }));
    EXPECT_EQ(p->audio_block_client(), p->get_ws_client().get());
    p->retire_ws_client(false);
    EXPECT_EQ(p->audio_block_client(), nullptr);
}

// While a new client is built (its constructor asks for the login result),
// another thread, standing in for the audio thread, takes the current client.
class probing_processor_t : public tr_test::test_processor_t {
public:
    using tr_test::test_processor_t::test_processor_t;
    // The clients' threads end before this override goes.
    ~probing_processor_t() override { shutdown(); }

    con_info_t get_con_info() override {
        // The old client's threads ask too: only the test thread's call probes.
        if (std::this_thread::get_id() == test_thread && probe_next.exchange(false)) {
            taker = std::thread([this] {
                get_ws_client();
                std::lock_guard<std::mutex> l(mutex);
                taken = true;
                changed.notify_all();
            });
            std::unique_lock<std::mutex> l(mutex);
            // Only a thread kept waiting for the lock lets the bound pass.
            taken_while_building = changed.wait_for(l, std::chrono::seconds(10), [this] { return taken; });
        }
        return tr_test::test_processor_t::get_con_info();
    }

    const std::thread::id test_thread = std::this_thread::get_id();
    std::atomic<bool> probe_next{false};  // the test thread's next call probes
    std::thread taker;
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;
    bool taken_while_building = false;
};

TEST(client_replacement, the_audio_thread_never_waits_while_a_new_client_is_built) {
    tr_test::session_env_t env;
    probing_processor_t p(env.setup());
    p.login("ann", "pw", true, true, false, {});
    env.logins.reply(0, 0);
    ASSERT_TRUE(p.get_ws_client());
    p.probe_next = true;
    p.recreate_ws_client();
    ASSERT_TRUE(p.taker.joinable());
    p.taker.join();
    EXPECT_TRUE(p.taken_while_building);
}

// A session that notes the client a status handler off the test thread
// found, and a sink that keeps that first handler running (it holds its copy
// of the client meanwhile) until the test thread has let the client go, or
// until the client's threads are being ended.
class held_status_t : public processor_events_t {
public:
    void connection_status_changed() override {
        ws_client_t* c = nullptr;
        {
            std::unique_lock<std::mutex> l(mutex);
            if (std::this_thread::get_id() == test_thread || client == nullptr || entered) return;
            entered = true;
            c = client;
            changed.notify_all();
        }
        std::unique_lock<std::mutex> l(mutex);
        // The handler's own copy keeps `c` alive while this waits. Nothing
        // signals the start of the client's shutdown: it is looked at often.
        while (!changed.wait_for(l, std::chrono::milliseconds(1),
                                 [&] { return released || c->shutting_down.load(); })) {
        }
    }

    const std::thread::id test_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    ws_client_t* client = nullptr;  // set by the test once it holds the client
    bool entered = false;
    bool released = false;
};

// The GUI thread takes the client out of service (a logout, a new client
// for a renamed session) and releases it while a status handler on the
// client's own thread still holds a copy. Were that copy the last, the client
// would end on its own thread, which cannot join itself (std::terminate).
TEST(client_release, a_handler_on_the_clients_own_thread_never_holds_the_last_copy) {
    const std::pair<const char*, std::function<void(tr_test::test_processor_t&)>> actions[] = {
        {"retire", [](tr_test::test_processor_t& p) { p.retire_ws_client(false); }},
        {"replace", [](tr_test::test_processor_t& p) { p.recreate_ws_client(); }},
    };
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        tr_test::session_env_t env;
        auto p = env.make();
        held_status_t sink;
        p->add_events_sink(&sink);
        p->login("ann", "pw", true, true, false, {});
        env.logins.reply(0, 0);
        std::shared_ptr<ws_client_t> held = p->get_ws_client();
        ASSERT_TRUE(held);
        std::weak_ptr<ws_client_t> client = held;
        {
            // The attempt to the closed port fails on the client's threads,
            // which tell the session.
            std::unique_lock<std::mutex> l(sink.mutex);
            sink.client = held.get();
            ASSERT_TRUE(sink.changed.wait_for(l, std::chrono::seconds(60), [&] { return sink.entered; }));
        }
        held.reset();
        action(*p);
        p->release_retired_clients();
        {
            std::lock_guard<std::mutex> l(sink.mutex);
            sink.released = true;
        }
        sink.changed.notify_all();
        ASSERT_TRUE(tr_test::run_gui_until([&] {
            p->release_retired_clients();
            return client.expired();
        }));
        p->remove_events_sink(&sink);
    }
}

}  // namespace
