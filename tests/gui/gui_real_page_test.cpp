// The controller over the real main page in WebKitGTK: what the page shows
// after it announced itself, what notifications from a worker thread add,
// and a reload. One page load for the whole suite.
#include <thread>

#include "desktop/shell_helpers.h"
#include "gui_fixture.h"
#include "real_page.h"
#include "support/page_probe.h"

namespace gui_test {
namespace {

class gui_real_page : public real_page_test_base {};

TEST_F(gui_real_page, the_page_shows_the_controllers_state_and_gets_it_again_after_a_reload) {
    if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
        GTEST_SKIP() << "no main page beside the test program";
    // Saved credentials for an automatic login, and the receive tab.
    transmitter->login("user", "secret", true, true, false, nullptr);
    env_.logins.wait_for(1);
    env_.logins.reply(0, 2);
    drain();
    test::write_file(settings_path(), R"({"current_tab": 1, "midi_panel_collapsed": true, "status_panel_collapsed": false})");

    ASSERT_NO_FATAL_FAILURE(make_real_gui(setup()));
    const size_t logins = env_.logins.count();
    ASSERT_NO_FATAL_FAILURE(show_and_wait_for_page());
    ASSERT_TRUE(test::page_probe_t::spin_until(
        [&] { return dom("document.documentElement.getAttribute('data-ready')") == "1"; }));

    // The transmit row of the one channel, the status texts, the panels, the tab.
    EXPECT_EQ(dom("!!document.getElementById('tr_streaming_channel_label_0')"), true);
    EXPECT_EQ(dom("document.getElementById('status_latency_text').textContent"), transmitter->latency_text());
    EXPECT_EQ(dom("document.getElementById('status_input_text_audio').textContent"), "None");
    EXPECT_EQ(dom("document.getElementById('tr_midi_block').hidden"), true);
    EXPECT_EQ(dom("document.getElementById('tr_status_block').hidden"), false);
    EXPECT_EQ(dom("document.body.getAttribute('data-tab')"), "rc");
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
    EXPECT_EQ(env_.logins.count(), logins + 1) << "the automatic login";

    // From a worker thread: two more channels and an information message.
    mixer->add_tr_channels(2);
    gui_message_info_t m;
    m.text = "Session link copied to Clipboard";
    m.panel_color = "#00B149";
    std::thread([&] {
        gui->notify_tr_channels_list_changed();
        gui->activate_info_message_panel(current_tab_transmit, m);
    }).join();
    EXPECT_TRUE(test::page_probe_t::spin_until(
        [&] { return dom("!!document.getElementById('tr_streaming_channel_label_2')") == true; }));
    EXPECT_EQ(dom("document.getElementById('tr_info_message_text').textContent"), m.text);
    EXPECT_EQ(dom("document.getElementById('tr_info_message_block').hidden"), false);

    // A reload: the state comes again, the login does not.
    real->view.execute_js("location.reload();");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return *real->loads == 2; }, page_load_limit));
    ASSERT_TRUE(test::page_probe_t::spin_until(
        [&] { return dom("document.documentElement.getAttribute('data-ready')") == "1"; }));
    EXPECT_EQ(dom("!!document.getElementById('tr_streaming_channel_label_2')"), true);
    EXPECT_EQ(dom("document.body.getAttribute('data-tab')"), "rc");
    EXPECT_EQ(env_.logins.count(), logins + 1);
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

}  // namespace
}  // namespace gui_test
