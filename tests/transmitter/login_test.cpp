// Login, logout, relogin with its back-off and the login status, with logins
// the test answers itself and the relogin thread on a hand-driven clock.
#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "tr_test_support.h"

namespace {

using tr_test::session_env_t;
constexpr int64_t ms = evl_test::fake_timer_clock_t::ms;

// Each code gives a fixed text, except codes 6, 9, 11, 12 and 13, which show the service's
// message, and code 5, which shows the update message. Codes with no text of their own, such as 3
// and 770, fall back to "Server error. code: N". Only code 0 turns login off, and code 1 gives an
// empty text with no error shown.
TEST(login_status, texts_and_flags_for_each_login_code) {
    struct case_t {
        int32_t code;
        std::string text;
        bool show_error;
        bool login_enabled;
    };
    const std::vector<case_t> cases = {
        {0, "logged in", false, false},
        {1, "", false, true},
        {2, "wrong username and/or password", true, true},
        {4, "you were logged out, try login again", true, true},
        {5, "please update", true, true},
        {6, "service says", true, true},
        {9, "service says", true, true},
        {11, "service says", true, true},
        {12, "service says", true, true},
        {13, "service says", true, true},
        {768, "no network connection", true, true},
        {769, "server error", true, true},
        {770, "Server error. code: 770", true, true},
        {3, "Server error. code: 3", true, true},
    };
    for (const auto& c : cases) {
        con_info_t ci;
        // The cast through decltype keeps the table as plain numbers, whatever type the code field
        // has.
        ci.code = static_cast<decltype(ci.code)>(c.code);
        // The message and the update message are two different strings, so each row shows which
        // field its text came from.
        ci.message = "service says";
        ci.update_message = "please update";
        // Both flags stay false here; the next test shows that the second one sets connected and
        // the third one clears connecting.
        const login_status_t s = make_login_status(ci, false, false);
        EXPECT_EQ(s.text, c.text) << c.code;
        EXPECT_EQ(s.show_error, c.show_error) << c.code;
        EXPECT_EQ(s.login_enabled, c.login_enabled) << c.code;
        // The logged_in and update_available flags follow from the code itself, not from the
        // table.
        EXPECT_EQ(s.logged_in, c.code == 0) << c.code;
        EXPECT_EQ(s.update_available, c.code == 5) << c.code;
    }
}

// For a granted login, the update message goes after a newline. The status reads as connecting
// until one of the two flags says connected or not connecting.
TEST(login_status, a_granted_login_with_an_update_shows_it_on_a_second_line) {
    con_info_t ci;
    ci.code = static_cast<decltype(ci.code)>(0);
    ci.update_available = true;
    ci.update_message = "version 2 is out";
    login_status_t s = make_login_status(ci, false, false);
    EXPECT_EQ(s.text, "logged in\nversion 2 is out");
    EXPECT_TRUE(s.update_available);
    EXPECT_TRUE(s.connecting);
    s = make_login_status(ci, false, true);
    EXPECT_FALSE(s.connecting);
    s = make_login_status(ci, true, false);
    EXPECT_TRUE(s.connected);
    EXPECT_FALSE(s.connecting);
}

// The answer to the login comes from the test, and a refused answer (code 2) still leaves the
// credentials saved.
TEST(login, a_refused_login_saves_the_login_keeps_no_client_and_tells_the_sinks) {
    session_env_t env;
    auto p = env.make();
    tr_test::recording_sink_t sink;
    p->add_events_sink(&sink);
    // Adding the same sink again changes nothing, so the single reply below counts one connection
    // notice, not two.
    p->add_events_sink(&sink);  // held once
    int done = 0;
    // The third argument decides whether the password outlives a logout, and the fifth one says
    // whether the password given is already the saved form.
    p->login("ann", "pw", true, true, false, [&](const con_info_t& ci) {
        ++done;
        EXPECT_EQ(static_cast<int32_t>(ci.code), 2);
    });
    ASSERT_EQ(env.logins.count(), 1u);
    EXPECT_EQ(env.logins.at(0).username, "ann");
    EXPECT_EQ(env.logins.at(0).password, "pw");
    // The reply calls the completion before it returns, so done is already 1 on the next line.
    env.logins.reply(0, 2);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(sink.connection, 1);
    EXPECT_FALSE(p->get_ws_client());
    EXPECT_EQ(p->login_status().text, "wrong username and/or password");
    // The password is kept in the scrambled saved form, and unscrambling it gives back the plain
    // text.
    EXPECT_EQ(unscramble_saved_password(p->get_credentials().password), "pw");
    p->remove_events_sink(&sink);
}

// When the fifth argument is true, the session unscrambles the password before sending it, but it
// stores the password just as it was given.
TEST(login, a_login_with_the_saved_password_sends_its_plain_text) {
    session_env_t env;
    auto p = env.make();
    p->login("ann", "pw", true, true, false, {});
    // Code 768 (no network) leaves no client but keeps the saved credentials, ready for the second
    // login.
    env.logins.reply(0, 768);
    const std::string saved = p->get_credentials().password;
    p->login("ann", saved, true, true, true, {});
    EXPECT_EQ(env.logins.at(1).password, "pw");
    env.logins.reply(1, 768);
    EXPECT_EQ(p->get_credentials().password, saved);  // stored as given
}

TEST(login, a_reply_for_a_destroyed_session_changes_nothing) {
    session_env_t env;
    auto p = env.make();
    p->login("ann", "pw", true, true, false, {});
    p.reset();
    int done = 0;
    con_info_t ci;
    // Here the completion that the login handed out runs after the session is destroyed, and it
    // must return without touching the session.
    env.logins.at(0).on_done(ci);
    EXPECT_EQ(done, 0);
}

// With keep false, logout empties the saved password; with keep true, it stays. Either way there
// is one credentials notice, and two connection notices: one from the reply and one from the
// logout.
TEST(logout, empties_the_password_unless_kept_and_tells_the_sinks) {
    for (bool keep : {false, true}) {
        session_env_t env;
        auto p = env.make();
        tr_test::recording_sink_t sink;
        p->add_events_sink(&sink);
        p->login("ann", "pw", keep, true, false, {});
        env.logins.reply(0, 768);
        p->logout();
        // After a logout the code is 1 (logged out), and login is enabled again.
        EXPECT_EQ(static_cast<int32_t>(p->get_con_info().code), 1);
        EXPECT_EQ(p->get_credentials().password.empty(), !keep);
        EXPECT_EQ(sink.credentials, 1);
        EXPECT_EQ(sink.last_credentials.password.empty(), !keep);
        EXPECT_EQ(sink.connection, 2);
        EXPECT_TRUE(p->login_status().login_enabled);
        p->remove_events_sink(&sink);
    }
}

// A session whose last login failed with no connection, with a saved password.
std::unique_ptr<tr_test::test_processor_t> offline_session(session_env_t& env) {
    // Code 768 leaves a saved password and no connection, which is the state the relogin thread
    // retries from.
    auto p = env.make();
    p->login("ann", "pw", true, true, false, {});
    env.logins.reply(0, 768);
    return p;
}

// Code 1 means a plain logout, so relogin sends one login right away with the saved password and
// starts no thread.
TEST(relogin, with_code_logged_out_logs_in_once_at_once_without_a_thread) {
    session_env_t env;
    auto p = env.make();
    p->login("ann", "pw", true, true, false, {});
    env.logins.reply(0, 1);  // holds code 1
    p->relogin();
    EXPECT_EQ(env.logins.count(), 2u);
    EXPECT_EQ(env.logins.at(1).password, "pw");
    EXPECT_FALSE(p->relogin_running());
}

// With no login made, the saved password is empty, so relogin only logs and sends nothing.
TEST(relogin, with_an_empty_saved_password_gives_up) {
    session_env_t env;
    auto p = env.make();
    test::captured_log_t log;
    p->relogin();
    EXPECT_EQ(env.logins.count(), 0u);
    EXPECT_EQ(log.count("relogin - password is empty; giving up"), 1u);
}

// The wait doubles after each failed try and is capped at 60000 ms: 3000, 6000, 12000, 24000,
// 48000, then 96000 becomes 60000, and it stays there.
TEST(relogin, backs_off_from_three_seconds_doubling_to_sixty) {
    session_env_t env;
    auto p = offline_session(env);
    p->relogin();
    EXPECT_TRUE(p->relogin_running());
    // While the thread runs, a second call starts nothing, which is why the login count below
    // grows by only one each round.
    p->relogin();  // one at a time
    const std::vector<int64_t> waits = {3000, 6000, 12000, 24000, 48000, 60000, 60000};
    for (size_t i = 0; i < waits.size(); ++i) {
        // The deadline is the time at which the relogin thread, asleep on the fake clock, will
        // wake.
        const auto deadline = env.clock->sleeping_deadline();
        ASSERT_TRUE(deadline);
        EXPECT_EQ(*deadline - env.clock->now_ns(), waits[i] * ms) << i;
        EXPECT_EQ(env.logins.count(), 1 + i);
        // Moving the clock to the deadline wakes the thread, and wait_for blocks until its login
        // reaches the test.
        env.clock->set(*deadline);
        env.logins.wait_for(2 + i);
        EXPECT_EQ(env.logins.at(1 + i).password, "pw");
        env.logins.reply(1 + i, 768);  // still offline: goes on
    }
    EXPECT_TRUE(p->relogin_running());
}

// Success (0), a wrong password (2) and an update request (5) all end the thread, because retrying
// would not change the answer.
TEST(relogin, stops_on_success_and_on_replies_that_retrying_cannot_fix) {
    for (int32_t final_code : {0, 2, 5}) {
        session_env_t env;
        auto p = offline_session(env);
        p->relogin();
        env.clock->set(*env.clock->sleeping_deadline());
        env.logins.wait_for(2);
        env.logins.reply(1, final_code, "why");
        // The thread ends by itself, and run_gui_until keeps the GUI work running until it has.
        ASSERT_TRUE(tr_test::run_gui_until([&] { return !p->relogin_running(); }));
        if (final_code == 2) {
            EXPECT_EQ(p->login_status().text, "wrong username and/or password");
        }
        // A later call starts a new thread.
        if (final_code != 0) {
            // A new thread starting here shows that the old one really ended.
            p->relogin();
            EXPECT_TRUE(p->relogin_running());
        }
    }
}

// A logout while the thread sleeps stops it before it sends another login.
TEST(relogin, logout_ends_a_running_relogin) {
    session_env_t env;
    auto p = offline_session(env);
    p->relogin();
    ASSERT_TRUE(env.clock->sleeping_deadline());
    p->logout();
    ASSERT_TRUE(tr_test::run_gui_until([&] { return !p->relogin_running(); }));
    EXPECT_EQ(env.logins.count(), 1u);
}

TEST(relogin, destroying_the_session_while_the_thread_sleeps_returns) {
    session_env_t env;
    auto p = offline_session(env);
    p->relogin();
    ASSERT_TRUE(env.clock->sleeping_deadline());
    // Destroying the session wakes and joins the thread without moving the clock, so no login is
    // sent.
    p.reset();  // wakes and joins the thread without moving the clock
    EXPECT_EQ(env.logins.count(), 1u);
}

// The relogin thread only runs when always_keep_signed_in is set.
TEST(relogin, without_always_keep_signed_in_nothing_starts) {
    session_env_t env;
    env.config.always_keep_signed_in = false;
    auto p = offline_session(env);
    p->relogin();
    EXPECT_FALSE(p->relogin_running());
}

}  // namespace
