// Clients taken out of service are released on the GUI thread, never by the
// audio thread's copy and never on the thread that retired them deferred.
#include <gtest/gtest.h>

#include <thread>

#include "tr_test_support.h"

namespace {

using tr_test::session_env_t;

// A session holding a client after a granted login.
std::unique_ptr<tr_test::test_processor_t> logged_in(session_env_t& env) {
    auto p = env.make();
    p->login("ann", "pw", true, true, false, {});
    env.logins.reply(0, 0);
    return p;
}

TEST(retired_clients, without_audio_an_immediate_retirement_releases_at_once) {
    session_env_t env;
    auto p = logged_in(env);
    std::weak_ptr<ws_client_t> client = p->get_ws_client();
    ASSERT_FALSE(client.expired());
    p->retire_ws_client(false);
    EXPECT_FALSE(p->get_ws_client());
    EXPECT_TRUE(client.expired());
}

TEST(retired_clients, a_copy_held_by_the_audio_thread_is_never_the_last_reference) {
    session_env_t env;
    auto p = logged_in(env);
    std::weak_ptr<ws_client_t> client = p->get_ws_client();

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

TEST(retired_clients, a_later_block_shows_the_old_one_has_ended) {
    session_env_t env;
    auto p = logged_in(env);
    std::weak_ptr<ws_client_t> client = p->get_ws_client();
    p->audio_block_begin();
    p->retire_ws_client(false);
    p->audio_block_end();
    p->audio_block_begin();  // the next block runs: no copy of the old client can be left
    EXPECT_EQ(p->release_retired_clients(), 0u);
    EXPECT_TRUE(client.expired());
    p->audio_block_end();
}

TEST(retired_clients, a_deferred_retirement_is_released_on_the_gui_thread) {
    session_env_t env;
    auto p = logged_in(env);
    std::weak_ptr<ws_client_t> client = p->get_ws_client();
    std::thread io([&] { p->retire_ws_client(true); });
    io.join();
    EXPECT_FALSE(p->get_ws_client());
    EXPECT_FALSE(client.expired());  // the retiring thread did not release it
    tr_test::drain_gui();
    EXPECT_TRUE(client.expired());
}

TEST(retired_clients, a_new_client_replaces_the_old_one_the_same_way) {
    session_env_t env;
    auto p = logged_in(env);
    std::weak_ptr<ws_client_t> first = p->get_ws_client();
    p->audio_block_begin();
    p->recreate_ws_client();
    EXPECT_FALSE(first.expired());
    EXPECT_NE(p->get_ws_client(), first.lock());
    p->audio_block_end();
    ASSERT_TRUE(tr_test::run_gui_until([&] { return first.expired(); }));
}

TEST(retired_clients, shutdown_releases_everything_still_waiting) {
    session_env_t env;
    auto p = logged_in(env);
    std::weak_ptr<ws_client_t> client = p->get_ws_client();
    p->audio_block_begin();
    p->retire_ws_client(false);
    p->audio_block_end();
    p.reset();
    EXPECT_TRUE(client.expired());
}

}  // namespace
