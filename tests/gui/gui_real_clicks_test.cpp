// The transmit tab and the monitor mixer of the real main page in WebKitGTK:
// clicks, an edited text and a fader drag made in the page's DOM reach the
// controller, the mixer, the transmitter and the desktop's clipboard, and the
// page shows the outcome. One page load, on an Xvfb of its own when the
// suite has the process to itself (the clipboard is the display's).
#include "gui_fixture.h"
#include "real_page.h"
#include "service_suite.h"
#include "streaming_login.h"
#include "support/page_probe.h"

namespace gui_test {
namespace {

class gui_real_clicks : public with_test_service_tt<own_display_tt<real_page_test_base>> {};

TEST_F(gui_real_clicks, clicks_texts_and_drags_in_the_page_reach_the_engine_and_come_back) {
    if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
        GTEST_SKIP() << "no main page beside the test program";
    // Signed in and streaming to the local test service, so that the session
    // link can be copied.
    ASSERT_TRUE(service_->reset({{"p2s_tokens", {streaming_token}}}));
    ASSERT_TRUE(sign_in_to_service(*transmitter, env_, *service_)) << transmitter->login_status().text;

    gui_setup_t s = setup();
    s.desktop = std::shared_ptr<desktop_calls_it>(make_gtk_desktop_calls());
    ASSERT_NO_FATAL_FAILURE(open_real_page(s));
    auto run = [&](const std::string& body) {
        EXPECT_EQ(dom("(function () { " + body + " return true; })()"), true) << body;
    };
    auto wait = [](const std::function<bool()>& done) { return test::page_probe_t::spin_until(done); };
    ASSERT_TRUE(wait_dom("document.documentElement.getAttribute('data-ready')", "1"));

    // The status panel folds in the controller and on the page.
    ASSERT_FALSE(gui->status_panel_collapsed);
    run("document.querySelector('#tr_tab [data-control=i_button]').click();");
    EXPECT_TRUE(wait([&] { return gui->status_panel_collapsed; }));
    EXPECT_TRUE(wait_dom("document.getElementById('tr_status_block').hidden", true));

    // The mute of transmit channel 0 flips in the mixer and the button shows it.
    const std::string mute_pressed =
        "document.getElementById('tr_mixer_channel_mute_button_0').getAttribute('aria-pressed')";
    for (int i = 0; i < 2; ++i) {
        const bool muted = mixer->tr_channels[0]->mixer_muted;
        EXPECT_EQ(dom(mute_pressed), muted ? "true" : "false");
        run("document.getElementById('tr_mixer_channel_mute_button_0').click();");
        EXPECT_TRUE(wait([&] { return static_cast<bool>(mixer->tr_channels[0]->mixer_muted) != muted; }));
        EXPECT_TRUE(wait_dom(mute_pressed, muted ? "false" : "true"));
    }

    // An edited session name is kept and shown; a blank one gives the kept one back.
    auto type_name = [&](const std::string& text) {
        run("var f = document.getElementById('tr_session_name'); f.focus(); f.value = '" + text +
            "'; f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));");
    };
    type_name("Rehearsal");
    EXPECT_TRUE(wait([&] { return transmitter->get_session_name() == "Rehearsal"; }));
    type_name("   ");
    EXPECT_TRUE(wait_dom("document.getElementById('tr_session_name').value", "Rehearsal"));
    EXPECT_EQ(transmitter->get_session_name(), "Rehearsal");

    // The link goes to the display's clipboard and the page says so.
    ASSERT_TRUE(wait_dom("document.getElementById('tr_copy_link_button').disabled", false));
    run("document.getElementById('tr_copy_link_button').click();");
    EXPECT_TRUE(wait_dom("document.getElementById('tr_info_message_text').textContent",
                         "Session link copied to Clipboard"));
    EXPECT_EQ(dom("document.getElementById('tr_info_message_block').hidden"), false);
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(text, nullptr) << "nothing on the clipboard";
    EXPECT_EQ(std::string(text), transmitter->session_link());
    EXPECT_FALSE(transmitter->session_link().empty());
    g_free(text);

    // The master fader dragged up by 10 px: a tenth of its travel.
    const double before = mixer->get_master_volume_db();
    const double pos = before <= -72.0 ? 0.0 : std::clamp((before + 72.0) / 84.0, 0.0, 1.0);
    const double expected = -72.0 + std::min(pos + 0.1, 1.0) * 84.0;
    run("var f = document.getElementById('mixer_channel_volume_master');"
        " var o = {bubbles: true, cancelable: true, pointerId: 7, pointerType: 'mouse', button: 0};"
        " f.dispatchEvent(new PointerEvent('pointerdown', Object.assign({clientY: 100}, o)));"
        " window.dispatchEvent(new PointerEvent('pointermove', Object.assign({clientY: 90}, o)));"
        " window.dispatchEvent(new PointerEvent('pointerup', Object.assign({clientY: 90}, o)));");
    EXPECT_TRUE(wait([&] { return std::fabs(mixer->get_master_volume_db() - expected) < 0.01; }))
        << "master at " << mixer->get_master_volume_db() << " dB, not " << expected;
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

}  // namespace
}  // namespace gui_test
