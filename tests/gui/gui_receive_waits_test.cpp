// What the receive tab says while its sessions wait, on the real receiver
// against a local test service of the test's own: a protected session's row
// and its password prompt, which names the session it asks for, with the
// audio format sent before the password's proof or only after it (as a
// service may), and with other sessions joined beside it; a session waiting
// for approval, with its format or without, and with its audio coming all
// the same; the status bar agreeing with the rows; a service that stops for
// good, named as out of reach on the row and the bar, with the row's clock
// cleared.
#include <atomic>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "gui_fixture.h"
#include "mixer/standing_device.h"
#include "support/page_probe.h"
#include "support/test_service.h"

namespace gui_test {
namespace {

const std::string no_session_text = "No audio. No session connected or no stream on connected sessions";
const std::string protected_text = "Session is Password protected. Enter Session Password to connect";

class gui_receive_waits : public gui_test_base {
protected:
    rc_session_setup_t receiver_setup() override {
        service_ = std::make_unique<test::test_service_t>();
        config_.host = service_->host();
        config_.port = service_->port();
        config_.use_https = true;
        rc_session_setup_t s;
        s.config = &config_;
        s.settings_path = home_.file("rc-settings");
        // A connection that ends is tried again soon.
        s.client_timing.reconnect = std::chrono::milliseconds(200);
        // The receiver's steady clock stands unless a test moves it: audio
        // stops arriving only when the test says time passed.
        s.steady_ns = [this] { return steady_.load(); };
        return s;
    }
    void SetUp() override {
        gui_test_base::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(service_->running()) << service_->error_text();
        mixer->output_device = output_.handle;  // an output device that runs
        make_loaded_gui();
    }

    // The frames every connection gets when it opens: the session's name, a
    // format, its output, the listener approved, the stream live.
    static json on_open(const std::string& name = "Live") {
        const json format = {{"message_type", "p2s_audio_format"}, {"sample_rate", 48000}, {"bit_depth", 24},
                             {"is_float", false}, {"num_channels", 2}, {"codec", "raw"}, {"bitrate", 0},
                             {"output_id", "out1"}};
        const json outputs = {{"message_type", "s2a_outputs"},
                              {"outputs", {{{"id", "out1"}, {"name", "Main"}, {"base_num", 0}, {"num_channels", 2}}}}};
        return json::array({{{"text", {{"message_type", "s2b_session_name"}, {"session_name", name}}}},
                            {{"text", format}},
                            {{"text", outputs}},
                            {{"text",
                              {{"message_type", "s2a_chat_introduce"}, {"user_web_id", "u1"}, {"auth_status", true}}}},
                            {{"text", {{"message_type", "s2b_mute"}, {"is_muted", false}}}}});
    }
    int32_t join(const std::string& sess) {
        const auto before = receiver->session_ids();
        receiver->connect_to_link(service_->base_url() + "/sessions/?sess_id=" + sess + "#out1");
        const auto ids = receiver->session_ids();
        EXPECT_EQ(ids.size(), before.size() + 1);
        return ids.empty() ? 0 : ids.back();
    }
    // Spins the loop until `done` holds, the controller's work run.
    bool wait(const std::function<bool()>& done) {
        return test::page_probe_t::spin_until([&] {
            drain();
            return done();
        });
    }
    // The last status text the page got for the session's row.
    std::string row(int32_t id) const {
        std::string text;
        for (const json& a : page->args_of("cpp2js_update_rc_session_stream"))
            if (a.value("session_unique_id", 0) == id) text = a.value("info_message_text_left", std::string());
        return text;
    }
    std::string bar() const {
        const auto all = page->args_of("cpp2js_rc_gradient_line_status_changed");
        return all.empty() ? std::string() : all.back().value("message_text", std::string());
    }
    std::string text_of(const std::string& control) const {
        const json j = page->last_for("cpp2js_change_textContent", control);
        return j.is_object() ? j.value("label", std::string("(none)")) : std::string("(none)");
    }
    // The prompt as the page shows it: the session it asks for, 0 when folded.
    int32_t prompt() const {
        const json j = page->last_for("cpp2js_collapse_panel", "rc_password_block", "panel_id");
        if (!j.is_object() || j.value("is_collapse", true)) return 0;
        return gui->session_awaiting_password;
    }
    void give_password(const std::string& password) {
        ASSERT_TRUE(page->deliver(
            {{"message_type", "js2cpp_on_click"}, {"control_id", "rc_password_ok_button"}, {"password", password}}));
        drain();
    }

    // `on_open` with the listener waiting for the transmitter's approval,
    // and without the format when `format` is false.
    static json waiting_for_approval(bool format) {
        json frames = json::array();
        for (json f : on_open()) {
            const std::string kind = f["text"].value("message_type", std::string());
            if (kind == "p2s_audio_format" && !format) continue;
            if (kind == "s2a_chat_introduce") {
                f["text"]["auth_status"] = false;
                f["text"]["for_authorization"] = true;
            }
            frames.push_back(f);
        }
        return frames;
    }
    void send(const json& frames) { ASSERT_EQ(service_->command({{"cmd", "b2s_send"}, {"frames", frames}}), 1); }

    mixer_test::standing_device_t output_;
    std::unique_ptr<test::test_service_t> service_;
    config_t config_;
    std::atomic<int64_t> steady_{1'000'000'000'000};
};

const std::string approval_row = "Connected to Session. Please Wait for Approval from Remote Transmitter";
const std::string approval_bar = "No audio. Waiting for approval from the remote transmitter";

// Sessions s1 and s3 are protected, s2 is not; s2 joins while s1's prompt is
// open, s3 after it. The prompt stays with s1 until its password is given,
// then asks for s3, naming the session it asks for; each row says what it
// waits for, the bar too.
TEST_F(gui_receive_waits, each_protected_sessions_password_can_be_given_whatever_else_is_joined) {
    for (const bool format_after_proof : {false, true}) {
        SCOPED_TRACE(format_after_proof ? "the format after the password's proof" : "the format first");
        for (int32_t id : receiver->session_ids()) receiver->remove_session(id);
        ASSERT_TRUE(wait([&] { return receiver->session_ids().empty() && prompt() == 0; }));
        const json sessions = {{"s1", json::object()}, {"s2", json::object()}, {"s3", json::object()}};
        ASSERT_TRUE(service_->reset({{"sessions", sessions},
                                     {"b2s_password",
                                      {{"s1", shared::session_password_hash("one", "s1")},
                                       {"s3", shared::session_password_hash("three", "s3")}}},
                                     {"b2s_format_after_proof", format_after_proof},
                                     {"b2s_on_open", {{"s1", on_open("One")},
                                                      {"s2", on_open("Two")},
                                                      {"s3", on_open("Three")}}}}));
        page->calls.clear();

        const int32_t s1 = join("s1");
        EXPECT_TRUE(wait([&] { return row(s1) == "Waiting for Password ..." && prompt() == s1; }))
            << "row: " << row(s1) << ", prompt for " << prompt();
        EXPECT_EQ(text_of("rc_password_message_text"), protected_text);
        EXPECT_EQ(text_of("rc_password_session_text"), "One");
        EXPECT_TRUE(wait([&] { return bar() == "No audio. Waiting for the session password"; })) << bar();

        const int32_t s2 = join("s2");
        EXPECT_TRUE(wait([&] { return row(s2) == "Connected"; })) << row(s2);
        EXPECT_TRUE(wait([&] { return bar() == "Receiving Audio"; })) << bar();
        EXPECT_EQ(prompt(), s1) << "a session joined beside took the prompt away";
        EXPECT_EQ(row(s1), "Waiting for Password ...");

        const int32_t s3 = join("s3");
        EXPECT_TRUE(wait([&] { return row(s3) == "Waiting for Password ..."; })) << row(s3);
        EXPECT_EQ(prompt(), s1) << "a second protected session took the first one's prompt";
        EXPECT_EQ(text_of("rc_password_session_text"), "One");

        give_password("wrong");
        EXPECT_TRUE(wait([&] { return text_of("rc_password_message_text") == "Wrong Password. Please try again"; }));
        EXPECT_EQ(prompt(), s1);
        give_password("one");
        EXPECT_TRUE(wait([&] { return row(s1) == "Connected" && prompt() == s3; }))
            << "row: " << row(s1) << ", prompt for " << prompt();
        EXPECT_EQ(text_of("rc_password_message_text"), protected_text);
        EXPECT_EQ(text_of("rc_password_session_text"), "Three");
        give_password("three");
        EXPECT_TRUE(wait([&] { return row(s3) == "Connected" && prompt() == 0; }))
            << "row: " << row(s3) << ", prompt for " << prompt();
        for (int32_t id : {s1, s3}) {
            auto client = receiver->session_client(id);
            ASSERT_TRUE(client);
            EXPECT_TRUE(client->get_audio_format().second) << "session " << id << " never got its format";
        }
        EXPECT_EQ(bar(), "Receiving Audio");
    }
}

// A listener waits for the transmitter's approval: its row and the bar say
// so whether the service sent the audio format first or sends it only with
// the approval, and when a listener that came back after a stall is new to
// the service; the approval brings the stream.
TEST_F(gui_receive_waits, the_row_and_the_bar_name_the_wait_for_approval_with_or_without_the_format) {
    struct case_t {
        const char* what;
        bool format_first;
        bool after_a_stall;  // approved and streaming first; the service then asks again
    };
    const json approved = {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "u1"}, {"auth_status", true}};
    for (const case_t& c : {case_t{"the format first", true, false}, case_t{"the format with the approval", false, false},
                            case_t{"a new listener to the service after a stall", false, true}}) {
        SCOPED_TRACE(c.what);
        for (int32_t id : receiver->session_ids()) receiver->remove_session(id);
        // The frames go to the open connections: the last case's is gone.
        ASSERT_TRUE(wait([&] {
            return receiver->session_ids().empty() && service_->command({{"cmd", "b2s_count"}}) == json(0);
        }));
        const json first = c.after_a_stall ? on_open() : waiting_for_approval(c.format_first);
        ASSERT_TRUE(service_->reset({{"sessions", {{"s1", json::object()}}}, {"b2s_on_open", first}}));
        page->calls.clear();
        const int32_t s1 = join("s1");
        if (c.after_a_stall) {
            ASSERT_TRUE(wait([&] { return row(s1) == "Connected" && bar() == "Receiving Audio"; })) << row(s1);
            ASSERT_TRUE(service_->set("b2s_on_open", waiting_for_approval(c.format_first)));
            ASSERT_EQ(service_->command({{"cmd", "b2s_close"}, {"code", 1001}}), true);
        }
        EXPECT_TRUE(wait([&] { return row(s1) == approval_row; })) << row(s1);
        EXPECT_TRUE(wait([&] { return bar() == approval_bar; })) << bar();
        if (!c.format_first) {
            EXPECT_FALSE(receiver->session_status(s1).has_audio_format);
        }

        json frames = json::array({{{"text", approved}}});
        if (!c.format_first) frames.push_back(on_open()[1]);  // the format
        ASSERT_NO_FATAL_FAILURE(send(frames));
        EXPECT_TRUE(wait([&] { return row(s1) == "Connected"; })) << row(s1);
        EXPECT_TRUE(wait([&] { return bar() == "Receiving Audio"; })) << bar();
    }
}

// A service may send the audio before the transmitter's approval: it plays,
// and the bar says so while it comes, whatever the row says of the wait. A
// second after the last packet the bar names the wait again.
TEST_F(gui_receive_waits, audio_that_comes_before_the_approval_is_not_called_no_audio) {
    ASSERT_TRUE(service_->reset({{"sessions", {{"s1", json::object()}}}, {"b2s_on_open", waiting_for_approval(true)}}));
    const int32_t s1 = join("s1");
    ASSERT_TRUE(wait([&] { return row(s1) == approval_row && bar() == approval_bar; })) << row(s1) << " / " << bar();
    // The watch starts at a tick that sees the session wait.
    receiver->gui_tick();
    auto client = receiver->session_client(s1);
    ASSERT_TRUE(client);
    const uint8_t packet[6] = {0, 0, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(send({{{"binary", shared::base64_encode(packet, 6)}}}));
    ASSERT_TRUE(wait([&] { return client->audio_packets_received() >= 1; }));
    receiver->gui_tick();
    EXPECT_TRUE(wait([&] { return bar() == "Receiving Audio"; })) << bar();
    EXPECT_EQ(row(s1), approval_row);

    steady_ += 1'500'000'000;
    receiver->gui_tick();
    EXPECT_TRUE(wait([&] { return bar() == approval_bar; })) << bar();
    EXPECT_EQ(row(s1), approval_row);
}

// The service stops for good while a session streams: its row and the bar
// say that the service cannot be reached, and the row's clock is cleared
// rather than standing still at the stream's last time.
TEST_F(gui_receive_waits, a_service_gone_for_good_is_named_out_of_reach) {
    ASSERT_TRUE(service_->reset({{"sessions", {{"s1", json::object()}}}, {"b2s_on_open", on_open()}}));
    const int32_t s1 = join("s1");
    ASSERT_TRUE(wait([&] { return row(s1) == "Connected"; })) << row(s1);
    const std::string clock = "rc_stream_label_time_" + std::to_string(s1);
    receiver->session_time_changed(static_cast<uint32_t>(s1), 12.0, std::nullopt);
    receiver->gui_tick();
    ASSERT_TRUE(wait([&] { return !text_of(clock).empty() && text_of(clock) != "(none)"; })) << text_of(clock);

    service_.reset();
    EXPECT_TRUE(wait([&] { return row(s1) == "No internet connection"; })) << row(s1);
    EXPECT_TRUE(wait([&] { return bar() == "No audio. No internet connection"; })) << bar();
    receiver->gui_tick();
    EXPECT_TRUE(wait([&] { return text_of(clock).empty(); })) << "the clock stands at " << text_of(clock);
    // It stays so while the attempts go on.
    receiver->gui_tick();
    drain();
    EXPECT_EQ(row(s1), "No internet connection");
    EXPECT_EQ(text_of(clock), "");
}

}  // namespace
}  // namespace gui_test
