// What the real main page in WebKitGTK tells the user about the transmitter's
// stream, its listeners, the talkback link and a copied text, walked from
// the page as a user does it, against the local test service: a stream whose
// connection gives up, listener rows through approval and a reconnection,
// the talk button over a talkback link that is refused, and "Join" with a
// text that is no link. One page load per case, on an Xvfb of its own when
// the suite has the process to itself.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "devices/frontend/audio_devices_records.h"
#include "gui_fixture.h"
#include "mixer/tb_link.h"
#include "real_page.h"
#include "service_suite.h"
#include "streaming_login.h"
#include "support/page_probe.h"

namespace gui_test {
namespace {

// A presenter that lets the test look at the page while a message box is
// open, as the user sees it before pressing OK.
class box_watch_t : public shared::presenter_it {
public:
    void show_message(const std::string& title, const std::string& text, shared::message_kind_e) override {
        boxes.push_back(title + ": " + text);
        if (on_box) on_box(title, text);
    }
    shared::answer_e ask_yes_no(const std::string& title, const std::string& text, shared::answer_e) override {
        boxes.push_back(title + ": " + text);
        return shared::answer_e::no;
    }
    std::vector<std::string> boxes;
    std::function<void(const std::string&, const std::string&)> on_box;
};

// A talkback link whose state the test sets, as the mixer sees one.
class set_link_t : public tb_encoder_it {
public:
    void connect(const std::string&, const std::string&, const std::string&) override {}
    bool is_connected() override { return connected.load(); }
    bool is_connecting() override { return connecting.load(); }
    std::string problem_text() const override {
        std::lock_guard<std::mutex> l(mutex);
        return problem;
    }
    void set_problem(const std::string& text) {
        std::lock_guard<std::mutex> l(mutex);
        problem = text;
    }
    void set_audio_format(double, int32_t, int32_t, double, int32_t, int32_t) override {}
    void push_audio(const float* const*, int32_t, int32_t) override {}
    void pull_audio(float* const* ch, int32_t count, int32_t frames) override {
        for (int32_t c = 0; c < count; ++c)
            for (int32_t f = 0; f < frames; ++f) ch[c][f] = 0.0f;
    }
    std::atomic<bool> connected{false}, connecting{false};
    mutable std::mutex mutex;
    std::string problem;  // under mutex
};

class gui_real_status : public with_test_service_tt<own_display_tt<real_page_test_base>> {
protected:
    rc_session_setup_t receiver_setup() override { return receiver_on_service(); }

    bool has_page() const { return !shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty(); }

    void open(gui_setup_t s) {
        s.desktop = std::shared_ptr<desktop_calls_it>(make_gtk_desktop_calls());
        desktop_ = s.desktop;
        ASSERT_NO_FATAL_FAILURE(open_real_page(s));
        ASSERT_TRUE(wait_dom("document.documentElement.getAttribute('data-ready')", "1"));
    }
    // Runs `body` in the page; false when it threw or the element was missing.
    void run(const std::string& body) {
        EXPECT_EQ(dom("(function () { " + body + " return true; })()"), true) << body;
    }
    void click(const std::string& id) { run("document.getElementById('" + id + "').click();"); }
    // The service sends `message` on the transmitter's stream.
    void service_says(const json& message) {
        EXPECT_EQ(service_->command({{"cmd", "p2s_send"}, {"json", message}}), true) << service_->error_text();
    }
    // The listener rows as "name|control text|pressed" ("name" alone without a control).
    json rows() {
        return dom("Array.from(document.querySelectorAll('#tr_users_block .user-row')).map(function (r) {"
                   " var b = r.querySelector('button'); return r.querySelector('span').textContent +"
                   " (b ? '|' + b.textContent + '|' + b.getAttribute('aria-pressed') : ''); })");
    }
    static json alter(const std::string& id, const std::string& name, int n, bool approved) {
        return {{"message_type", "s2a_chat_alter_user"},
                {"user_web_id", id},
                {"user_meta", {{"display_name", name}}},
                {"num_instances", n},
                {"auth_status", approved}};
    }

    std::shared_ptr<desktop_calls_it> desktop_;
};

TEST_F(gui_real_status, a_stream_that_gives_up_shows_at_once_and_a_logout_clears_the_listeners) {
    if (!has_page()) GTEST_SKIP() << "no main page beside the test program";
    ASSERT_TRUE(service_->reset({{"p2s_tokens", {streaming_token}}}));
    ASSERT_TRUE(sign_in_to_service(*transmitter, env_, *service_)) << transmitter->login_status().text;
    // An input device is chosen (a record without a back end: nothing plays).
    mixer->input_device = std::make_shared<ad_cx_t>(std::weak_ptr<asio::ad_cx_t>(), std::weak_ptr<wasapi::ad_cx_t>(),
                                                    std::weak_ptr<adm_cx_t>());
    ASSERT_NO_FATAL_FAILURE(open(setup()));
    auto watch = std::make_shared<box_watch_t>();
    const std::shared_ptr<shared::presenter_it> previous = shared::set_presenter(watch);

    const std::string live = "document.getElementById('tr_streaming_button').getAttribute('aria-pressed')";
    const std::string status = "document.getElementById('status_tr_connection_text').textContent";
    const std::string status_is_error = "document.getElementById('status_tr_connection_text').classList.contains('error')";
    // Live, with Bob listening.
    click("tr_streaming_button");
    EXPECT_TRUE(wait_dom(live, "true"));
    EXPECT_TRUE(wait_dom(status, "Live"));
    service_says({{"message_type", "s2a_chat_new_user"}, {"user_web_id", "u-bob"}});
    service_says(alter("u-bob", "Bob", 1, false));
    EXPECT_TRUE(wait_dom("document.querySelectorAll('#tr_users_block .user-row').length", 1));

    // The service refuses every new connection and the open one drops: the
    // client gives up after its attempts. While the "Login Error" box waits
    // for OK, the page already shows the stream down.
    json seen;
    watch->on_box = [&](const std::string& title, const std::string& text) {
        if (title != "Login Error" || !seen.is_null()) return;
        // The box can open from a status change queued just before the
        // client gave up, ahead of the listeners' clearing: what counts is
        // the page while the box waits, not at the instant it opens.
        test::page_probe_t::spin_until(
            [&] {
                return dom(status) == text &&
                       dom("document.querySelectorAll('#tr_users_block .user-row').length") == 0;
            },
            std::chrono::seconds(5));
        seen = {{"text", text},
                {"live", dom(live)},
                {"rows", dom("document.querySelectorAll('#tr_users_block .user-row').length")},
                {"status", dom(status)},
                {"error", dom(status_is_error)}};
    };
    ASSERT_TRUE(service_->add_rule({{"match", {{"endpoint", "p2s_upgrade"}}}, {"reply", {{"status", 503}}}}));
    ASSERT_EQ(service_->command({{"cmd", "p2s_drop"}}), true) << service_->error_text();
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return !seen.is_null(); }, std::chrono::seconds(60)))
        << "no Login Error box; boxes: " << ::testing::PrintToString(watch->boxes);
    EXPECT_FALSE(transmitter->is_streaming());
    EXPECT_EQ(seen.at("live"), "false") << seen.dump();
    EXPECT_EQ(seen.at("rows"), 0) << seen.dump();
    EXPECT_EQ(seen.at("status"), seen.at("text")) << seen.dump();
    EXPECT_EQ(seen.at("error"), true) << seen.dump();
    watch->on_box = nullptr;

    // Back in, live again with Bob; a logout clears his row.
    ASSERT_TRUE(service_->command({{"cmd", "rules_clear"}}) == true);
    ASSERT_TRUE(sign_in_to_service(*transmitter, env_, *service_)) << transmitter->login_status().text;
    EXPECT_TRUE(wait_dom(status, "Connected"));
    click("tr_streaming_button");
    EXPECT_TRUE(wait_dom(live, "true"));
    service_says({{"message_type", "s2a_chat_new_user"}, {"user_web_id", "u-bob"}});
    service_says(alter("u-bob", "Bob", 1, false));
    EXPECT_TRUE(wait_dom("document.querySelectorAll('#tr_users_block .user-row').length", 1));
    EXPECT_TRUE(wait_dom("document.getElementById('tr_login_button').textContent", "Log out"));
    click("tr_login_button");
    EXPECT_TRUE(wait_dom("document.querySelectorAll('#tr_users_block .user-row').length", 0));
    EXPECT_TRUE(wait_dom("document.getElementById('tr_users_title').textContent", "Listeners (0)"));
    EXPECT_TRUE(wait_dom(live, "false"));
    EXPECT_TRUE(wait_dom(status, "Not logged in"));
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
    shared::set_presenter(previous);
}

TEST_F(gui_real_status, listener_rows_show_names_and_say_whether_they_are_approved) {
    if (!has_page()) GTEST_SKIP() << "no main page beside the test program";
    ASSERT_TRUE(service_->reset({{"p2s_tokens", {streaming_token}}}));
    ASSERT_TRUE(sign_in_to_service(*transmitter, env_, *service_)) << transmitter->login_status().text;
    ASSERT_NO_FATAL_FAILURE(open(setup()));
    auto checkbox = [&](bool on) {
        // What the settings page's "Approve listeners" box sends.
        gui->js2cpp_on_checkbox(
            {{"message_type", "js2cpp_on_checkbox"}, {"control_id", "listeners_approval_checkbox"}, {"checked", on}});
    };

    // Bob listens; without approval his row has no control.
    service_says({{"message_type", "s2a_chat_new_user"}, {"user_web_id", "u-bob"}});
    service_says(alter("u-bob", "Bob", 1, false));
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return rows() == json::array({"Bob"}); })) << rows().dump();

    // Approval switched on: the row already listed gets its control at
    // once, and the control says which state it shows.
    checkbox(true);
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return rows() == json::array({"Bob|Approved|true"}); }))
        << rows().dump();
    service_says(alter("u-bob", "Bob", 1, false));
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return rows() == json::array({"Bob|Not approved|false"}); }))
        << rows().dump();

    // The stream reconnects (a new login) while Bob still listens: the
    // service lists him, and his row shows his name and count at once.
    click("tr_login_button");
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return rows() == json::array(); })) << rows().dump();
    ASSERT_TRUE(sign_in_to_service(*transmitter, env_, *service_)) << transmitter->login_status().text;
    service_says({{"message_type", "s2a_chat_list_users"},
                  {"users",
                   {{{"role", "transmitter"}, {"user_web_id", "u-me"}, {"user_meta", {{"display_name", "Me"}}}},
                    {{"role", "listener"},
                     {"user_web_id", "u-bob"},
                     {"num_instances", 2},
                     {"user_meta", {{"display_name", "Bob"}}}}}}});
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return rows() == json::array({"Bob (2)|Not approved|false"}); }))
        << rows().dump();
    // Approval off again: the control goes.
    checkbox(false);
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return rows() == json::array({"Bob (2)"}); })) << rows().dump();
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

TEST_F(gui_real_status, the_talk_button_is_green_only_while_the_talkback_link_carries_the_voice) {
    if (!has_page()) GTEST_SKIP() << "no main page beside the test program";
    auto link = std::make_shared<set_link_t>();
    link->connecting = true;
    mixer->set_talkback_connection(101, link);
    ASSERT_NO_FATAL_FAILURE(open(setup()));
    // The controller's look at the links: the second timer it made.
    ASSERT_GE(timers.size(), 2u);
    manual_timer_t* link_clock = timers.at(1);
    ASSERT_TRUE(static_cast<bool>(link_clock->tick)) << "nothing looks at the talkback link";
    auto look = [&] {
        return dom("(function () { var b = document.getElementById('talkback_button');"
                   " return [b.getAttribute('aria-pressed'), getComputedStyle(b).backgroundColor,"
                   " b.classList.contains('warning'), b.title]; })()");
    };
    const std::string green = "rgb(0, 177, 73)";

    // No talkback input yet: the hint says where to choose one.
    EXPECT_TRUE(wait_dom("document.getElementById('talkback_button').title",
                         "No talkback input: choose one with the \u25BE beside Talk"));
    // The stand-in mixer has no talkback device: the input the program
    // would name once one is chosen.
    run("document.getElementById('talkback_input_text').textContent = 'Stand-in - Input 1';");

    // The user holds Talk while the link is being made: pressed, not green,
    // and the hint says nobody hears yet.
    run("var b = document.getElementById('talkback_button'); var o = {bubbles: true, pointerId: 3, button: 0};"
        " b.dispatchEvent(new PointerEvent('pointerdown', o));");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return mixer->talkback_enabled.load(); }));
    link_clock->tick();
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return look()[0] == "true"; })) << look().dump();
    EXPECT_TRUE(wait_dom("document.getElementById('talkback_button').title",
                         "Talkback is connecting: nobody hears you yet"));
    EXPECT_NE(look()[1], green) << look().dump();
    EXPECT_EQ(look()[2], true) << look().dump();

    // The service refuses it: not connected, still not green.
    link->connecting = false;
    link_clock->tick();
    EXPECT_TRUE(wait_dom("document.getElementById('talkback_button').title",
                         "Talkback is not connected: nobody hears you"));
    EXPECT_NE(look()[1], green) << look().dump();

    // It says why: the hint names the reason, which changes nothing else.
    link->set_problem("the talkback server does not accept HTTP/3 datagrams, which carry the voice");
    link_clock->tick();
    EXPECT_TRUE(wait_dom("document.getElementById('talkback_button').title",
                         "Talkback is not connected: nobody hears you. The last attempt failed: the talkback server "
                         "does not accept HTTP/3 datagrams, which carry the voice"))
        << look().dump();
    EXPECT_NE(look()[1], green) << look().dump();

    // The link comes up: green, no warning.
    link->connected = true;
    link_clock->tick();
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return look()[1] == green; })) << look().dump();
    EXPECT_EQ(look()[2], false) << look().dump();
    // Talk latches (the default): the hint says a click starts and stops it.
    EXPECT_EQ(look()[3], "Click to talk, click again to stop (talkback connected)");
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

TEST_F(gui_real_status, joining_a_copied_text_that_is_no_link_says_so_without_asking_to_close_sessions) {
    if (!has_page()) GTEST_SKIP() << "no main page beside the test program";
    ASSERT_TRUE(service_->reset({{"sessions", {{"s1", json::object()}}}}));
    ASSERT_NO_FATAL_FAILURE(open(setup()));
    click("receiver_tab_button");
    ASSERT_TRUE(wait_dom("document.body.getAttribute('data-tab')", "rc"));
    desktop_->set_clipboard_text(service_->base_url() + "/sessions/?sess_id=s1#out1");
    click("rc_connect_button");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return receiver->session_ids().size() == 1; }));

    // A copied sentence, not a link: the page says so, nothing is asked and
    // the joined session stays.
    const size_t boxes = presenter.p->shown.size();
    desktop_->set_clipboard_text("see you at the rehearsal");
    click("rc_connect_button");
    EXPECT_TRUE(wait_dom("document.getElementById('rc_info_message_text').textContent",
                         "Incorrect Streaming Link.  Please copy and paste correct streaming link"));
    EXPECT_EQ(dom("document.getElementById('rc_info_message_block').hidden"), false);
    EXPECT_EQ(presenter.p->shown.size(), boxes) << "asked: " << presenter.p->shown.back().text;
    EXPECT_EQ(receiver->session_ids().size(), 1u);
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

}  // namespace
}  // namespace gui_test
