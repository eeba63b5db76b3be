// The dialog pages in WebKitGTK, opened from the real main page by DOM
// clicks, in real dialog windows: the settings page announces itself, and
// its OK closes it and writes the settings file; the login page keeps the
// password in a masked field and its button logs in with the page's values;
// add channels adds the typed number;
// a slow device scan shows its progress page.
#include <filesystem>
#include <map>

#include "gui_fixture.h"
#include "real_page.h"
#include "support/page_probe.h"

namespace gui_test {
namespace {

class gui_real_dialogs : public real_dialogs_test_base {};

TEST_F(gui_real_dialogs, settings_and_login_open_from_the_main_page_work_and_close) {
    if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
        GTEST_SKIP() << "no main page beside the test program";
    ASSERT_NO_FATAL_FAILURE(open_main_page(setup()));

    // Settings: opened after the click (and the device scan), it announces
    // itself, which starts the wall clock's refresh.
    counted_page_t* settings = nullptr;
    manual_timer_t* clock = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_settings_page(settings, clock));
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
    counted_page_t* login = real_pages["html/login.html"];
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

    // Add channels: the typed number of transmit channels.
    const size_t channels = mixer->tr_channels.size();
    click_main("tr_streaming_channel_plus_button");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->add_tr_channels_view != nullptr; }));
    counted_page_t* add = real_pages["html/add_tr_channels.html"];
    ASSERT_NE(add, nullptr);
    {
        test::page_probe_t probe(add->view);
        ASSERT_TRUE(test::page_probe_t::spin_until(
            [&] { return probe.eval("document.documentElement.getAttribute('data-ready')") == "1"; }, load_limit));
        EXPECT_EQ(probe.eval("(function () {"
                             "  document.getElementById('channels_number_input').value = '3';"
                             "  setTimeout(() => document.getElementById('channels_number_ok_button').click(), 0);"
                             "  return true; })()"),
                  true);
    }
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->add_tr_channels_view == nullptr; }));
    EXPECT_EQ(mixer->tr_channels.size(), channels + 3);
}

// Three drivers whose probes take a second each on the test's clock; the
// GUI loop is the real one.
class slow_drivers_env_t final : public asio_scan_env_it {
public:
    slow_drivers_env_t(std::atomic<int64_t>& now, std::function<void(const std::string&)> probing)
        : now_(now), probing_(std::move(probing)), loop_(make_asio_scan_env(nullptr)) {}
    std::vector<scan_device_t> devices(bool input) override {
        if (!input) return {};
        return {{1, "JACK: one", true, nullptr}, {2, "JACK: two", true, nullptr}, {3, "JACK: three", true, nullptr}};
    }
    void query_channels(const scan_device_t& device, bool) override {
        probing_(device.name);
        now_ += 1'000'000'000;
    }
    void dispatch_pending() override { loop_->dispatch_pending(); }
    void wait_one(int32_t timeout_ms) override { loop_->wait_one(timeout_ms); }

private:
    std::atomic<int64_t>& now_;
    std::function<void(const std::string&)> probing_;
    std::shared_ptr<asio_scan_env_it> loop_;
};

TEST_F(gui_real_dialogs, a_slow_scan_shows_the_progress_page_with_the_driver_probed) {
    if (shared::html_page_path(counted_page_t::anchor, "html/asio_devices_scan.html").empty())
        GTEST_SKIP() << "no pages beside the test program";
    std::map<std::string, counted_page_t*> real;
    std::map<std::string, json> shown;  // what the progress page showed while each driver was probed
    gui_setup_t s = setup();
    s.modal_windows = make_gtk_modal_window_host();
    s.make_page = [&real](const gui_page_spec_t& spec) {
        auto p = std::make_shared<counted_page_t>(spec);
        real[spec.page] = p.get();
        return p;
    };
    s.device_scan = std::make_shared<slow_drivers_env_t>(now_ns, [&](const std::string& name) {
        auto it = real.find("html/asio_devices_scan.html");
        if (it == real.end()) return;
        test::page_probe_t probe(it->second->view);
        shown[name] = probe.eval("[document.getElementById('scan_device_name').textContent, "
                                 "document.getElementById('scan_progress').getAttribute('aria-valuenow')]");
    });
    gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, s);
    gtk_widget_show_all(overlay->get_hwnd());
    gui->scan_asio_devices_dialog();

    EXPECT_EQ(shown.count("JACK: one"), 0u) << "no page before 800 ms";
    EXPECT_EQ(shown["JACK: two"], (json{"JACK: two", "0"}));
    EXPECT_EQ(shown["JACK: three"], (json{"JACK: three", "33"}));
}

}  // namespace
}  // namespace gui_test
