// The dialog pages in WebKitGTK, opened from the real main page by DOM
// clicks, in real dialog windows: the settings page announces itself, and
// its OK closes it and writes the settings file; the login page keeps the
// password in a masked field and its button logs in with the page's values.
#include <filesystem>
#include <map>

#include "gui_fixture.h"
#include "real_page.h"
#include "support/page_probe.h"

namespace gui_test {
namespace {

class gui_real_dialogs : public gui_test_base {};

TEST_F(gui_real_dialogs, settings_and_login_open_from_the_main_page_work_and_close) {
    if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
        GTEST_SKIP() << "no main page beside the test program";
    std::map<std::string, counted_page_t*> real;  // the newest page made from each file
    gui_setup_t s = setup();
    s.modal_windows = make_gtk_modal_window_host();
    s.make_page = [&real](const gui_page_spec_t& spec) {
        auto p = std::make_shared<counted_page_t>(spec);
        real[spec.page] = p.get();
        return p;
    };
    gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, s);
    counted_page_t* main_page = real["html/standalone.html"];
    ASSERT_NE(main_page, nullptr);
    gtk_widget_show_all(overlay->get_hwnd());
    const std::chrono::seconds load_limit(90);  // a first web process is slow on a loaded machine
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return *main_page->loads == 1; }, load_limit))
        << "the main page never announced itself";
    test::page_probe_t main_probe(main_page->view);
    ASSERT_TRUE(test::page_probe_t::spin_until(
        [&] { return main_probe.eval("document.documentElement.getAttribute('data-ready')") == "1"; }));
    auto click_main = [&](const char* id) {
        EXPECT_EQ(main_probe.eval(std::string("(function () { document.getElementById('") + id +
                                  "').click(); return true; })()"),
                  true)
            << id;
    };

    // Settings: opened after the click (and the device scan), it announces
    // itself, which starts the wall clock's refresh.
    click_main("settings_button");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->settings_view != nullptr; }, load_limit));
    counted_page_t* settings = real["html/settings.html"];
    ASSERT_NE(settings, nullptr);
    ASSERT_FALSE(timers.empty());
    manual_timer_t* clock = timers.front();
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return static_cast<bool>(clock->tick); }, load_limit))
        << "the settings page never said it had loaded";
    {
        test::page_probe_t probe(settings->view);
        EXPECT_EQ(probe.eval("document.getElementById('quality_popup').textContent.length > 0"), true);
        EXPECT_EQ(probe.eval("kf.errors().length"), 0) << probe.eval("kf.errors()").dump();
        std::filesystem::remove(settings_path());
        // The click closes the page: it runs after the answer has come back.
        EXPECT_EQ(probe.eval("(function () { setTimeout(() => document.getElementById('settings_ok_button').click(), "
                             "0); return true; })()"),
                  true);
    }
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->settings_view == nullptr; }));
    EXPECT_TRUE(std::filesystem::exists(settings_path())) << "OK writes the settings file";
    EXPECT_FALSE(clock->tick) << "the clock stops with the page";

    // Login: the password in a masked field; the button sends the page's values.
    ASSERT_TRUE(transmitter->login_status().login_enabled);
    const size_t logins = env_.logins.count();
    click_main("tr_login_button");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->login_view != nullptr; }));
    counted_page_t* login = real["html/login.html"];
    ASSERT_NE(login, nullptr);
    {
        test::page_probe_t probe(login->view);
        ASSERT_TRUE(test::page_probe_t::spin_until(
            [&] { return probe.eval("document.documentElement.getAttribute('data-ready')") == "1"; }, load_limit));
        EXPECT_EQ(probe.eval("document.getElementById('login_password').type"), "password");
        EXPECT_EQ(probe.eval("(function () {"
                             "  document.getElementById('login_username').value = 'page user';"
                             "  document.getElementById('login_password').value = 'page secret';"
                             "  setTimeout(() => document.getElementById('login_login_button').click(), 0);"
                             "  return true; })()"),
                  true);
    }
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return env_.logins.count() == logins + 1; }));
    EXPECT_EQ(env_.logins.at(logins).username, "page user");
    EXPECT_EQ(env_.logins.at(logins).password, "page secret");
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return gui->login_view == nullptr; }));
}

}  // namespace
}  // namespace gui_test
