// The receive tab of the real main page in WebKitGTK against the local test
// service: clicks in the page's DOM join a session from the link on the
// display's clipboard, answer its password prompt and leave it again; the
// page shows what the controller and the receiver made of it. One page load,
// on an Xvfb of its own when the suite has the process to itself.
#include <atomic>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "gui_fixture.h"
#include "mixer/standing_device.h"
#include "real_page.h"
#include "service_suite.h"
#include "support/page_probe.h"

namespace gui_test {
namespace {

class gui_real_receive : public with_test_service_tt<own_display_tt<real_page_test_base>> {
protected:
    rc_session_setup_t receiver_setup() override {
        rc_session_setup_t s = receiver_on_service();
        // The receiver's steady clock stands unless a test moves it: a
        // session is shown stalled only when the test says time passed.
        s.steady_ns = [this] { return steady_.load(); };
        return s;
    }
    mixer_test::standing_device_t output_;
    std::atomic<int64_t> steady_{1'000'000'000'000};
};

TEST_F(gui_real_receive, a_session_is_joined_unlocked_and_left_from_the_page) {
    if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
        GTEST_SKIP() << "no main page beside the test program";
    // The session announces its name and asks for a password: the stored
    // one, empty, is refused.
    const std::string digest = shared::session_password_hash("s3cret", "s1");
    ASSERT_TRUE(service_->reset(
        {{"sessions", {{"s1", json::object()}}},
         {"b2s_password", digest},
         {"b2s_on_open", {{{"text", {{"message_type", "s2b_session_name"}, {"session_name", "Live"}}}}}}}));
    const std::string link = service_->base_url() + "/sessions/?sess_id=s1#out1";

    gui_setup_t s = setup();
    s.desktop = std::shared_ptr<desktop_calls_it>(make_gtk_desktop_calls());
    ASSERT_NO_FATAL_FAILURE(open_real_page(s));
    auto click = [&](const std::string& id) {
        EXPECT_EQ(dom("(function () { var e = document.getElementById('" + id + "'); if (!e) return false; e.click();"
                      " return true; })()"),
                  true)
            << "no " << id;
    };
    auto submit_password = [&](const std::string& password) {
        EXPECT_EQ(dom("(function () { document.getElementById('rc_password_input').value = '" + password +
                      "'; document.getElementById('rc_password_ok_button').click(); return true; })()"),
                  true);
    };
    ASSERT_TRUE(wait_dom("document.documentElement.getAttribute('data-ready')", "1"));

    // The receive tab; the link is on the clipboard; the join button.
    click("receiver_tab_button");
    ASSERT_TRUE(wait_dom("document.body.getAttribute('data-tab')", "rc"));
    // The link as a user copies it, on the display's clipboard.
    s.desktop->set_clipboard_text(link + "\n");
    click("rc_connect_button");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return receiver->session_ids().size() == 1; }));
    const int32_t id = receiver->session_ids()[0];
    const std::string row = "document.getElementById('rc_session_" + std::to_string(id) + "')";
    ASSERT_TRUE(wait_dom("!!" + row, true)) << "no session row on the page";
    EXPECT_TRUE(wait_dom(row + ".querySelector('.name').textContent", "Live"));

    // The prompt, a wrong password, the right one.
    const std::string panel_hidden = "document.getElementById('rc_password_block').hidden";
    const std::string prompt = "document.getElementById('rc_password_message_text').textContent";
    ASSERT_TRUE(wait_dom(panel_hidden, false)) << "the password prompt never opened";
    EXPECT_EQ(dom(prompt), "Session is Password protected. Enter Session Password to connect");
    EXPECT_EQ(gui->session_awaiting_password, id);
    submit_password("wrong");
    EXPECT_TRUE(wait_dom(prompt, "Wrong Password. Please try again"));
    EXPECT_EQ(dom(panel_hidden), false);
    submit_password("s3cret");
    EXPECT_TRUE(wait_dom(panel_hidden, true)) << "the right password left the prompt open";
    EXPECT_EQ(dom("document.getElementById('rc_password_input').value"), "") << "the page keeps no password";
    size_t verifications = 0;
    for (const json& r : service_->log_of("b2s"))
        if (r.contains("json") && r["json"].is_object() &&
            r["json"].value("message_type", "") == "b2s_session_verify_password")
            ++verifications;
    EXPECT_EQ(verifications, 3u) << "the empty password's digest, the wrong one, the right one";

    // Leaving: the row goes, the connection closes.
    click("rc_stream_delete_button_" + std::to_string(id));
    EXPECT_TRUE(wait_dom("!!" + row, false));
    EXPECT_TRUE(receiver->session_ids().empty());
    EXPECT_TRUE(test::page_probe_t::spin_until([&] { return !service_->log_of("b2s_close").empty(); }));
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

// The bar above the receive channels says "Receiving Audio" only while a
// session is connected, not waiting for its password or for approval, not
// without a stream and with its audio arriving, and follows each change of
// these as the session's row does: the transmitter stops and starts
// streaming, sets a password that the listener then gives, asks for
// approval and gives it; the audio stops arriving and comes again. While
// the session waits for its password or for approval the bar says so.
TEST_F(gui_real_receive, the_status_line_follows_the_stream_and_the_password) {
    if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
        GTEST_SKIP() << "no main page beside the test program";
    ASSERT_TRUE(service_->reset({{"sessions", {{"s1", json::object()}}}}));
    mixer->output_device = output_.handle;  // an output device that runs
    gui_setup_t s = setup();
    s.desktop = std::shared_ptr<desktop_calls_it>(make_gtk_desktop_calls());
    ASSERT_NO_FATAL_FAILURE(open_real_page(s));
    ASSERT_TRUE(wait_dom("document.documentElement.getAttribute('data-ready')", "1"));
    EXPECT_EQ(dom("(function () { document.getElementById('receiver_tab_button').click(); return true; })()"), true);
    s.desktop->set_clipboard_text(service_->base_url() + "/sessions/?sess_id=s1#out1");
    EXPECT_EQ(dom("(function () { document.getElementById('rc_connect_button').click(); return true; })()"), true);
    ASSERT_TRUE(test::page_probe_t::spin_until([&] {
        const auto ids = receiver->session_ids();
        return ids.size() == 1 && receiver->session_client(ids[0]) &&
               (receiver->session_client(ids[0])->get_status() & ws_client_recv_t::status_connected);
    }));
    const int32_t id = receiver->session_ids()[0];
    const std::string row_text =
        "document.getElementById('rc_session_" + std::to_string(id) + "').querySelector('.info-left').textContent";
    const std::string line = "document.getElementById('rc_status_line').textContent";
    const std::string no_audio = "No audio. No session connected or no stream on connected sessions";
    auto send = [&](const json& message) {
        ASSERT_EQ(service_->command({{"cmd", "b2s_send"}, {"frames", {{{"text", message}}}}}), 1);
    };
    const json format = {{"message_type", "p2s_audio_format"}, {"sample_rate", 48000}, {"bit_depth", 24},
                         {"is_float", false}, {"num_channels", 2}, {"codec", "raw"}, {"bitrate", 0},
                         {"output_id", "out1"}};
    const json outputs = {{"message_type", "s2a_outputs"},
                          {"outputs", {{{"id", "out1"}, {"name", "Main"}, {"base_num", 0}, {"num_channels", 2}}}}};
    auto mute = [](bool on) { return json{{"message_type", "s2b_mute"}, {"is_muted", on}}; };
    auto password_asked = [](bool on) { return json{{"message_type", "s2b_requires_password"}, {"requires", on}}; };

    struct step_t {
        const char* what;
        std::vector<json> messages;
        std::string row;
        std::string line;  // the status line's text
    };
    const std::string receiving = "Receiving Audio";
    const std::vector<step_t> steps = {
        {"streaming", {format, outputs, {{"message_type", "s2b_session_name"}, {"session_name", "Live"}}, mute(false),
                       {{"message_type", "s2a_chat_introduce"}, {"user_web_id", "u1"}, {"auth_status", true}}},
         "Connected", receiving},
        {"the transmitter stops streaming", {mute(true)}, "No Streaming. Waiting for Stream to Start ...", no_audio},
        {"and starts again", {mute(false)}, "Connected", receiving},
        {"a password is set: the stored one is refused", {password_asked(true)}, "Waiting for Password ...",
         "No audio. Waiting for the session password"},
        {"the right one is given", {{{"message_type", "s2b_session_verify_result"}, {"result", true}}}, "Connected",
         receiving},
        {"the password is removed", {password_asked(false)}, "Connected", receiving},
        {"the transmitter asks for approval",
         {{{"message_type", "s2a_chat_introduce"}, {"user_web_id", "u1"}, {"auth_status", false},
           {"for_authorization", true}}},
         "Connected to Session. Please Wait for Approval from Remote Transmitter",
         "No audio. Waiting for approval from the remote transmitter"},
        {"and approves the listener",
         {{{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "u1"}, {"auth_status", true}}}, "Connected",
         receiving},
    };
    for (const step_t& st : steps) {
        SCOPED_TRACE(st.what);
        for (const json& m : st.messages) ASSERT_NO_FATAL_FAILURE(send(m));
        EXPECT_TRUE(wait_dom(row_text, st.row));
        EXPECT_TRUE(wait_dom(line, st.line));
    }

    // Nothing arrives for a second and a half (no audio was sent so far):
    // not green; one packet turns both back. The flow watch starts at the
    // first tick that sees the session play; a tick here makes sure it has
    // started before the clock moves (else it would start at the moved
    // time, and this clock moves no further).
    receiver->gui_tick();
    steady_ += 1'500'000'000;
    EXPECT_TRUE(wait_dom(row_text, "No Audio. Waiting for Stream to Resume ..."));
    EXPECT_TRUE(wait_dom(line, "No audio. Audio stopped arriving from connected sessions"));
    EXPECT_EQ(dom("document.getElementById('rc_status_line').classList.contains('gradient')"), false);
    const uint8_t frame[6] = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(service_->command({{"cmd", "b2s_send"}, {"frames", {{{"binary", shared::base64_encode(frame, 6)}}}}}), 1);
    EXPECT_TRUE(wait_dom(row_text, "Connected"));
    EXPECT_TRUE(wait_dom(line, "Receiving Audio"));
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

}  // namespace
}  // namespace gui_test
