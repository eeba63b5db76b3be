// End to end: the transmitter processor streams two tones through the local
// test service, which relays its connection to the receiver processor that
// joined its link; both sit on one channel mixer, the transmitter on an
// input device and the receiver on an output device that the test thread
// drives block by block. The receiver's pre-roll runs on the real
// performance counter, so the blocks are paced like a device's (each waits
// for its due time, then for its audio to reach the receiver).
#include "rc_e2e_fixture.h"

namespace {

using namespace rc_e2e;

TEST_F(rc_e2e_t, pcm24_arrives_sample_exact_after_the_latency_and_the_page_shows_the_session) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    const double latency = rp_->session_status(id_).latency;
    ASSERT_GT(latency, 0.0);
    const int blocks = static_cast<int>((latency + 0.5) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));

    const int64_t start = first_heard();
    ASSERT_GE(start, 0) << "nothing was heard";
    // Silence for the pre-roll: the latency (real time) after the first
    // packet arrived (the blocks keep to real time, so the time that took
    // delays the first heard block too).
    const double arrival = std::chrono::duration<double>(first_arrival_).count();
    EXPECT_LE(start, static_cast<int64_t>((latency + arrival) * rate) + 2 * block);
    ASSERT_EQ(start % block, 0) << "a pull gives whole blocks";
    EXPECT_GE(check_pcm24(static_cast<size_t>(start), 0), 4800 / block);

    // The receive tab's row for the session.
    const json rows = rp_->sessions_status_json();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["session_unique_id"], id_);
    EXPECT_EQ(rows[0]["session_name"], "Show");
    EXPECT_EQ(rows[0]["codec_name"], "PCM 24");
    EXPECT_EQ(rows[0]["sample_rate"], "48.0 kHz");
    EXPECT_EQ(rows[0]["streams_num"], 1);

    EXPECT_EQ(rows[0]["session_color"], "#0073FF");
    EXPECT_EQ(rows[0]["stream_muted"], false);
    EXPECT_EQ(rp_->sessions_list_json(false), json::array({{{"element_name", "Show"}, {"element_value", id_}}}));
}

// The coded streams: each channel's tone at its frequency and level.
class rc_e2e_coded_t : public rc_e2e_t, public ::testing::WithParamInterface<std::pair<audio_codec_e, const char*>> {};

TEST_P(rc_e2e_coded_t, arrives_at_its_frequencies_and_levels) {
    const auto [codec, name] = GetParam();
    ASSERT_NO_FATAL_FAILURE(stream(codec, 0, name));
    const double latency = rp_->session_status(id_).latency;
    const int blocks = static_cast<int>((latency + 0.6) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));

    const int64_t start = first_heard();
    ASSERT_GE(start, 0) << "nothing was heard";
    // Past the codec's start-up (whole blocks).
    const size_t from = static_cast<size_t>(start) + 19 * block;
    ASSERT_GT(heard_[0].size(), from + 9600);
    const double expected_db = 20.0 * std::log10(0.5 / std::sqrt(2.0));
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_NEAR(frequency(c, from), c == 0 ? 440.0 : 1000.0, c == 0 ? 10.0 : 20.0);
        EXPECT_NEAR(rms_db(c, from), expected_db, 1.0);
    }
    const std::string shown = codec == audio_codec_opus ? "OPUS " : "AAC ";
    EXPECT_EQ(rp_->sessions_status_json()[0]["codec_name"].get<std::string>().rfind(shown, 0), 0u)
        << rp_->sessions_status_json()[0]["codec_name"];
}

INSTANTIATE_TEST_SUITE_P(codecs, rc_e2e_coded_t,
                         ::testing::Values(std::make_pair(audio_codec_opus, "opus"), std::make_pair(audio_codec_aac, "aac")),
                         [](const auto& info) { return std::string(info.param.second); });

TEST_F(rc_e2e_t, the_transmitter_leaves_and_returns_on_the_same_channels_and_warnings_wait_their_quiet_period) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    const double latency = rp_->session_status(id_).latency;
    const int blocks = static_cast<int>((latency + 0.2) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
    ASSERT_GE(first_heard(), 0);

    // The service's warning: hidden in the quiet period after a status
    // change, shown once the warning timer has ended it.
    auto warn = [&] { return service().command({{"cmd", "b2s_network_warning"}}) == json(1); };
    ASSERT_TRUE(warn());
    // A mute-off after it on the same connection: once that is reported,
    // the warning has been handled.
    const std::string unmuted = "mute " + std::to_string(id_) + " 0";
    const size_t before = gui_.count(unmuted);
    ASSERT_EQ(service().command({{"cmd", "b2s_send"},
                                 {"frames", {{{"text", {{"message_type", "s2b_mute"}, {"is_muted", false}}}}}}}),
              1);
    ASSERT_TRUE(wait_for([&] { return gui_.count(unmuted) > before; }));
    rc_test::drain_gui();
    EXPECT_EQ(network_warnings(), 0u);
    renv_.timers.at(1).fire();
    ASSERT_TRUE(rp_->network_warnings_enabled());
    ASSERT_TRUE(warn());
    ASSERT_TRUE(wait_for([&] { return network_warnings() >= 1; }));
    rc_test::drain_gui();
    EXPECT_EQ(network_warnings(), 1u);

    // The transmitter's connection ends and it may not come back yet: the
    // relay closes the receiver, which finds no transmitter.
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "p2s_upgrade"}}}, {"reply", {{"status", 503}}}}));
    ASSERT_EQ(service().command({{"cmd", "p2s_close"}, {"code", 1001}}), true);
    ASSERT_TRUE(wait_for([&] { return !tp_->is_connected() && !rp_->is_session_streaming(id_); }));
    ASSERT_TRUE(wait_for([&] { return rp_->session_status(id_).inactive; }));
    EXPECT_FALSE(rp_->session_status(id_).streaming);
    // The session keeps its name where the user picks it: video, MIDI and
    // time-code sources, and the recording's file name.
    EXPECT_EQ(rp_->session_status(id_).session_name, "Show");
    EXPECT_EQ(rp_->session_name(id_), "Show");
    EXPECT_EQ(rp_->sessions_list_json(false), json::array({{{"element_name", "Show"}, {"element_value", id_}}}));
    const size_t silent_from = heard_[0].size();
    for (int i = 0; i < 8; ++i) play();
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::all_of(heard_[c].begin() + std::ptrdiff_t(silent_from), heard_[c].end(),
                                [](float v) { return v == 0.0f; }));
    EXPECT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id_)), 2);
    // Warnings are quiet again after the status change.
    ASSERT_TRUE(wait_for([&] { return !rp_->network_warnings_enabled(); }));

    // It returns: the receiver finds it again, on the same channels.
    ASSERT_TRUE(service().command({{"cmd", "rules_clear"}}) == json(true));
    ASSERT_TRUE(wait_for([&] { return tp_->is_connected(); }));
    ASSERT_TRUE(wait_for([&] {
        auto client = rp_->session_client(id_);
        return rp_->is_session_streaming(id_) && client && !client->is_muted();
    })) << rp_->session_status(id_).status_text;
    rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id_));
    EXPECT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id_)), 2);
    EXPECT_EQ(mixer_->channel_count(current_tab_receive), 2);
    const size_t back_from = heard_[0].size();
    const uint64_t resumed = tx_frame_;
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
    EXPECT_GE(check_pcm24(back_from, resumed), 4800 / block) << "not heard again";
}

// A session password, as a listener meets it: set by the transmitter while
// the listener is joined, then again on a fresh join. Each time the
// listener is asked (its stored password, empty, is answered as wrong),
// hears nothing while it waits or types a wrong one, and hears the stream
// once it typed the right one.
TEST_F(rc_e2e_t, a_session_password_is_asked_for_refused_when_wrong_and_the_right_one_brings_the_audio) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    const double latency = rp_->session_status(id_).latency;
    const int blocks = static_cast<int>((latency + 0.2) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
    ASSERT_GE(first_heard(), 0);

    auto waiting_for_password = [&](int32_t id) {
        const rc_session_status_t st = rp_->session_status(id);
        return st.streaming && st.password_required && st.wrong_password;
    };
    auto kept_back = [&] {
        const uint64_t sent = sent_bytes(), received = rp_->received.load();
        return sent > received ? sent - received : uint64_t(0);
    };
    auto verifications = [&] {
        size_t n = 0;
        for (const json& r : service().log_of("b2s"))
            if (r.contains("json") && r["json"].is_object() &&
                r["json"].value("message_type", "") == "b2s_session_verify_password")
                ++n;
        return n;
    };
    // Blocks while the service keeps the stream back: once what arrived
    // before has played out (the latency), nothing is heard.
    auto transmit_unheard = [&] {
        for (int i = 0; i < blocks; ++i) {
            transmit();
            play();
        }
        const size_t from = heard_[0].size();
        for (int i = 0; i < blocks; ++i) {
            transmit();
            play();
        }
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE(std::all_of(heard_[c].begin() + std::ptrdiff_t(from), heard_[c].end(),
                                    [](float v) { return v == 0.0f; }))
                << "heard while the password was missing";
    };
    // A wrong password, then the right one: the stream is heard again.
    auto type_wrong_then_right = [&](int32_t id) {
        const size_t asked = verifications();
        const std::string status_line = "status " + std::to_string(id);
        const size_t reports = gui_.count(status_line);
        rp_->set_session_password(id, "guess");
        ASSERT_TRUE(wait_for([&] { return verifications() > asked && gui_.count(status_line) > reports; }));
        EXPECT_TRUE(waiting_for_password(id)) << "a wrong password was taken";
        ASSERT_NO_FATAL_FAILURE(transmit_unheard());

        rp_->set_session_password(id, "s3cret");
        ASSERT_TRUE(wait_for([&] {
            return (rp_->session_client(id)->get_status() & ws_client_recv_t::status_password_ok) != 0;
        })) << rp_->session_status(id).status_text;
        EXPECT_FALSE(waiting_for_password(id));
        EXPECT_EQ(rp_->session_status(id).status_text, "connected, session password matches");
        // Every block sent so far reached the receiver or was kept back.
        withheld_bytes_ = kept_back();
        // The tones again (the first packet after the gap may begin before
        // the block it went out with: their frequencies tell them).
        const size_t back_from = heard_[0].size();
        ASSERT_NO_FATAL_FAILURE(run_blocks(2 * blocks));
        ASSERT_GE(sounding(0, back_from).size(), 4800u) << "the right password did not bring the audio";
        EXPECT_NEAR(frequency(0, back_from), 440.0, 10.0);
        EXPECT_NEAR(frequency(1, back_from), 1000.0, 20.0);
    };

    // Set while the listener is joined.
    tp_->set_session_password("s3cret", true);
    ASSERT_TRUE(wait_for([&] { return waiting_for_password(id_); })) << rp_->session_status(id_).status_text;
    ASSERT_NO_FATAL_FAILURE(transmit_unheard());
    ASSERT_NO_FATAL_FAILURE(type_wrong_then_right(id_));

    // A fresh join of the protected session (the old one's channels go, as
    // the GUI has them go).
    rp_->remove_session(id_);
    rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id_));
    rp_->connect_to_link(tp_->session_link());
    ASSERT_EQ(rp_->session_ids().size(), 1u);
    const int32_t again = rp_->session_ids()[0];
    ASSERT_TRUE(wait_for([&] { return waiting_for_password(again); })) << rp_->session_status(again).status_text;
    rp_->update_rc_stream_channels_list(static_cast<uint32_t>(again));
    withheld_bytes_ = kept_back();
    ASSERT_NO_FATAL_FAILURE(transmit_unheard());
    ASSERT_NO_FATAL_FAILURE(type_wrong_then_right(again));
}

// A password kept across a new login: the service goes away, the
// transmitter's client gives up, and the user logs in again by hand with a
// fresh session name (as "randomize session link" picks one), so the
// session id changes. The digest the transmitter sends must be salted with
// the new id (the relay checks it against the id of the connection): a
// listener who joins the new link with the right password is let in, and so
// after the password was switched off and set again, and on a fresh join.
TEST_F(rc_e2e_t, a_password_kept_across_a_new_login_with_a_new_session_id_lets_the_right_password_in) {
    ASSERT_TRUE(service().set("relay_session_password", "s3cret"));
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    auto let_in = [&](int32_t id) {
        return wait_for([&] {
            auto client = rp_->session_client(id);
            return client && (client->get_status() & ws_client_recv_t::status_password_ok) != 0;
        });
    };
    auto asked = [&](int32_t id) {
        return wait_for([&] {
            const rc_session_status_t st = rp_->session_status(id);
            return st.streaming && st.password_required;
        });
    };
    // A new client announces the format with its first block, as a device
    // gives it.
    auto format_announced = [&] {
        const size_t before = received("p2s_audio_format").size();
        return wait_for([&] {
            transmit();
            return received("p2s_audio_format").size() > before;
        });
    };
    // A fresh join of the transmitter's current link, with the right password.
    auto join_with_password = [&](int32_t& id) {
        rp_->remove_session(id);
        rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id));
        rp_->connect_to_link(tp_->session_link());
        ASSERT_EQ(rp_->session_ids().size(), 1u);
        id = rp_->session_ids()[0];
        ASSERT_TRUE(asked(id)) << rp_->session_status(id).status_text;
        rp_->set_session_password(id, "s3cret");
        EXPECT_TRUE(let_in(id)) << "the right password was refused: " << rp_->session_status(id).status_text;
    };
    auto salts = [&] {
        std::vector<bool> out;
        for (const json& r : service().log_of("relay"))
            if (r.value("message_type", "") == "p2s_set_password" && r.contains("current_session"))
                out.push_back(r["current_session"].get<bool>());
        return out;
    };

    tp_->set_session_password("s3cret", true);
    ASSERT_TRUE(asked(id_)) << rp_->session_status(id_).status_text;
    rp_->set_session_password(id_, "s3cret");
    ASSERT_TRUE(let_in(id_)) << rp_->session_status(id_).status_text;

    // The service goes away: the connection drops and every token is
    // refused, so the client gives up (not authorized).
    ASSERT_TRUE(service().set("p2s_refuse_token", true));
    ASSERT_EQ(service().command({{"cmd", "p2s_drop"}}), true);
    ASSERT_TRUE(wait_for([&] { return !tp_->is_connected() && tp_->get_con_info().code != 0; }));

    // Back; the user logs in by hand, with a new session name.
    ASSERT_TRUE(service().set("p2s_refuse_token", false));
    const std::string old_link = tp_->session_link();
    tp_->set_session_name("Session #4242");
    tp_->login("ann", "pw", true, true, false, {});
    ASSERT_TRUE(wait_for([&] { return tp_->is_connected(); }));
    ASSERT_NE(tp_->session_link(), old_link);
    ASSERT_TRUE(format_announced());
    ASSERT_NO_FATAL_FAILURE(join_with_password(id_));

    // Switched off and set again, then a fresh join.
    tp_->set_session_password(tp_->session_password(), false);
    tp_->set_session_password("s3cret", true);
    ASSERT_NO_FATAL_FAILURE(join_with_password(id_));

    const std::vector<bool> checked = salts();
    ASSERT_GE(checked.size(), 3u) << "the relay saw too few digests";
    for (size_t i = 0; i < checked.size(); ++i)
        EXPECT_TRUE(checked[i]) << "digest " << i << " was salted with another session id";
}

// A service may send a protected session's audio format only after the
// listener proved the password: until then the session's row says it waits
// for the password (not that the link is inactive), and the password lets
// the stream in.
TEST_F(rc_e2e_t, a_format_sent_only_after_the_password_proof_waits_for_the_password) {
    ASSERT_TRUE(service().set("b2s_format_after_proof", true));
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    tp_->set_session_password("s3cret", true);
    ASSERT_TRUE(wait_for([&] { return rp_->session_status(id_).password_required; }));
    // A fresh join of the protected session.
    ASSERT_NO_FATAL_FAILURE(join_again());
    ASSERT_TRUE(wait_for([&] { return row() == "Waiting for Password ..."; })) << row();
    EXPECT_FALSE(rp_->session_status(id_).has_audio_format) << "the format came before the password's proof";

    rp_->set_session_password(id_, "s3cret");
    ASSERT_NO_FATAL_FAILURE(heard_once_let_in("the password"));
}

// A service may send the audio format only once the transmitter approved
// the listener: until then a fresh join's row says it waits for approval
// (not that the link is inactive), and the approval lets the stream in.
TEST_F(rc_e2e_t, a_format_sent_only_after_the_approval_waits_for_the_approval) {
    ASSERT_TRUE(service().set("b2s_format_after_approval", true));
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    // Introduced by the service (and approved, as none is asked for yet).
    ASSERT_TRUE(wait_for([&] { return rp_->session_status(id_).is_authorized; }));
    tp_->set_listeners_approval(true, true);
    ASSERT_TRUE(wait_for([&] { return !rp_->session_status(id_).is_authorized; }));
    // The listener's answers to the service's introductions.
    auto answers = [&] {
        size_t n = 0;
        for (const json& r : service().log_of("b2s"))
            n += r.contains("json") && r["json"].is_object() &&
                 r["json"].value("message_type", "") == "b2s_chat_introduce";
        return n;
    };
    const size_t answered = answers();
    // A fresh join of the session.
    ASSERT_NO_FATAL_FAILURE(join_again());
    ASSERT_TRUE(wait_for([&] {
        return row() == "Connected to Session. Please Wait for Approval from Remote Transmitter";
    })) << row();
    EXPECT_FALSE(rp_->session_status(id_).has_audio_format) << "the format came before the approval";

    // The transmitter approves the listener (its list of listeners is the
    // GUI's, not here: the message its approval sends), under the id the
    // listener keeps, once the service knows it by that id.
    ASSERT_TRUE(wait_for([&] { return answers() > answered; }));
    tp_->send_chat_message(
        json{{"message_type", "p2s_chat_authorize_user"}, {"user_web_id", rp_->user_id()}, {"decision", "allowed"}}
            .dump());
    ASSERT_NO_FATAL_FAILURE(heard_once_let_in("the approval"));
}

// A service may send the audio before the transmitter approved the
// listener: it is heard, and the session says that audio arrives (the
// status line's "Receiving Audio") while its row names the wait; a second
// after the stream stops it no longer does. The processor's steady clock is
// moved by hand around its ticks.
TEST_F(rc_e2e_t, audio_sent_before_the_approval_is_heard_and_said_to_arrive) {
    ASSERT_TRUE(service().set("b2s_audio_before_approval", true));
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    auto after = [&](int64_t ms) {
        renv_.steady += ms * 1'000'000;
        renv_.tick();
    };
    ASSERT_TRUE(wait_for([&] { return rp_->session_status(id_).is_authorized; }));
    tp_->set_listeners_approval(true, true);
    ASSERT_TRUE(wait_for([&] { return !rp_->session_status(id_).is_authorized; }));
    EXPECT_EQ(row(), "Connected to Session. Please Wait for Approval from Remote Transmitter");
    after(0);
    const std::string flow = "flow " + std::to_string(id_);
    const size_t flows = gui_.count(flow);
    const size_t from = heard_[0].size();
    const uint64_t g = tx_frame_;
    const int blocks = static_cast<int>((rp_->session_status(id_).latency + 0.2) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
    after(33);
    EXPECT_TRUE(rp_->session_status(id_).audio_arriving);
    EXPECT_GE(check_pcm24(from, g), 4800 / block) << "not heard while waiting for approval";
    EXPECT_EQ(gui_.count(flow), flows + 1) << "the listeners were not told that audio arrives";

    after(1000);
    EXPECT_FALSE(rp_->session_status(id_).audio_arriving);
    EXPECT_EQ(gui_.count(flow), flows + 2);
    EXPECT_EQ(row(), "Connected to Session. Please Wait for Approval from Remote Transmitter");
}

// A sender logged in but not live: the receiver's output runs dry, which is
// no network fault, so no network warning is shown, nor as it starts and
// its first packets are on their way; once the sender is live and nothing
// comes, the output running dry is one.
TEST_F(rc_e2e_t, no_network_warning_while_the_transmitter_has_not_started) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    const int blocks = static_cast<int>((rp_->session_status(id_).latency + 0.2) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
    ASSERT_GE(first_heard(), 0);
    // The output plays on with nothing sent, past what it holds, after a
    // quiet period that ended (which lets the next underrun warn at once);
    // the GUI tick shows what it raised.
    auto run_dry = [&] {
        rp_->timeout_network_warning_messages(5000);
        rc_test::drain_gui();
        renv_.timers.at(1).fire();
        ASSERT_TRUE(rp_->network_warnings_enabled());
        for (int i = 0; i < 2 * blocks; ++i) play();
        renv_.tick();
        rc_test::drain_gui();
    };
    auto client = rp_->session_client(id_);
    ASSERT_TRUE(client);

    tp_->set_streaming(false);
    ASSERT_TRUE(wait_for([&] { return client->is_muted(); }));
    ASSERT_NO_FATAL_FAILURE(run_dry());
    EXPECT_EQ(rp_->session_status_json(id_)["info_message_text_left"], "No Streaming. Waiting for Stream to Start ...");
    EXPECT_EQ(network_warnings(), 0u) << "a network warning while the transmitter has not started";

    tp_->set_streaming(true);
    ASSERT_TRUE(wait_for([&] { return !client->is_muted(); }));
    rc_test::drain_gui();
    // As if the sender had been off for longer than the warnings' period.
    client->rearm_underrun_warning();
    for (int i = 0; i < 2; ++i) play();
    renv_.tick();
    rc_test::drain_gui();
    EXPECT_EQ(network_warnings(), 0u) << "a network warning as the transmitter starts";

    ASSERT_NO_FATAL_FAILURE(run_dry());
    EXPECT_EQ(network_warnings(), 1u);
}

// The service stalls (the relay holds what the transmitter sends): a second
// later the session's row no longer says "Connected"; when the relay writes
// again, the held audio arrives and the row says "Connected" again. The
// processor's steady clock is moved by hand around its ticks.
TEST_F(rc_e2e_t, a_stalled_relay_shows_on_the_sessions_row_until_the_audio_flows_again) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    auto after = [&](int64_t ms) {
        renv_.steady += ms * 1'000'000;
        renv_.tick();
    };
    const std::string flow = "flow " + std::to_string(id_);
    after(0);
    ASSERT_NO_FATAL_FAILURE(run_blocks(20));
    after(1500);
    EXPECT_EQ(row(), "Connected") << "audio arrived between the ticks";

    // Everything sent so far has arrived (`run_blocks` waits for it); what
    // is sent now waits in the relay.
    ASSERT_EQ(service().command({{"cmd", "relay_pause"}}), true);
    const uint64_t held_from = sent_bytes();
    after(0);
    for (int i = 0; i < 10; ++i) transmit();
    ASSERT_TRUE(wait_for([&] { return sent_bytes() > held_from; }));
    after(1000);
    EXPECT_TRUE(rp_->session_status(id_).audio_stalled);
    EXPECT_EQ(row(), "No Audio. Waiting for Stream to Resume ...");
    EXPECT_EQ(gui_.count(flow), 1u);
    EXPECT_TRUE(rp_->is_session_streaming(id_)) << "the connection itself stays";

    ASSERT_EQ(service().command({{"cmd", "relay_resume"}}), true);
    ASSERT_TRUE(wait_for([&] { return rp_->received.load() >= sent_bytes(); }));
    after(33);
    EXPECT_FALSE(rp_->session_status(id_).audio_stalled);
    EXPECT_EQ(row(), "Connected");
    EXPECT_EQ(gui_.count(flow), 2u);
}

}  // namespace
