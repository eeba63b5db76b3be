// What the transmitter client does with each message of the server, and
// with malformed ones, against the local test service.
#include "service/tx_fixture.h"

#include "service/ws_endpoint/ws_tls_endpoint.h"
#include "support/captured_log.h"

namespace tx_test {
namespace {

// Each test drives frames through calls_for, which waits for the marker's forward. A case whose
// handling itself forwarded s2a_chat_introduce would end that wait early.
class receive_test : public tx_client_test_t {
protected:
    // Sends every frame, then a marker the client forwards, and returns the
    // owner's calls in between.
    std::vector<std::string> calls_for(const std::vector<json>& frames) {
        // Clearing first means wait_count sees only this call's marker, and the returned calls
        // begin with this call's frames.
        commands_.clear();
        for (const auto& f : frames) {
            // A string is raw text the service is told to send as it stands, so non-JSON and
            // wrongly typed frames can reach the client. A JSON value goes through server_sends.
            if (f.is_string())
                EXPECT_TRUE(send_command({{"cmd", "p2s_send"}, {"text", f}}));
            else
                EXPECT_TRUE(server_sends(f));
        }
        // The marker goes out after the frames on the same connection. Once it is forwarded, the
        // frames before it have been handled, provided the client handles them in order.
        EXPECT_TRUE(server_sends({{"message_type", "s2a_chat_introduce"}, {"marker", true}}));
        EXPECT_TRUE(commands_.wait_count("forward_to_app s2a_chat_introduce", 1));
        auto calls = commands_.calls();
        // The marker's own forward is the last call, and popping it leaves only what the frames
        // caused. For example, {mute_changed false, forward_to_app s2a_chat_introduce} becomes
        // {mute_changed false}.
        calls.pop_back();
        return calls;
    }
};

// A frame and the owner calls it must cause, in order. An empty list means the frame must reach
// the owner not at all.
struct frame_case_t {
    json frame;
    std::vector<std::string> calls;
};

TEST_F(receive_test, each_server_message_reaches_the_owner) {
    connect();
    // The cases pin the defaults: a missing is_muted gives true, a missing latency gives 0.25, and
    // a missing limit gives 0. s2a_outputs acts only on the entry whose id is the client's own
    // output. An unknown transport command and s2p_auth with code 0 call nothing.
    const std::vector<frame_case_t> cases = {
        {{{"message_type", "s2p_mute"}, {"is_muted", false}}, {"mute_changed false"}},
        {{{"message_type", "s2p_mute"}}, {"mute_changed true"}},
        {{{"message_type", "s2p_set_password"}, {"enc_pwd", "abc123"}}, {"session_password_changed abc123"}},
        {{{"message_type", "s2p_latency"}, {"latency", 0.75}}, {"latency_changed 0.75"}},
        {{{"message_type", "s2p_latency"}}, {"latency_changed 0.25"}},
        {{{"message_type", "s2p_connected_clients"}, {"connected_clients", 7}}, {"connected_clients_changed 7"}},
        {{{"message_type", "s2p_clients_user_limit"}, {"command", "set"}, {"limit", 10}},
         {"clients_user_limit_changed 10"}},
        {{{"message_type", "s2p_clines_user_limit"}, {"command", "default"}, {"limit", 10}},
         {"clients_user_limit_changed 0"}},
        {{{"message_type", "s2p_clients_user_limit"}}, {"clients_user_limit_changed 0"}},
        {{{"message_type", "s2p_change_output_id"}, {"new_id", "out-new"}},
         {"set_output out-new 'Main stream' 0 2 0x5 true"}},
        {{{"message_type", "s2a_outputs"},
          {"outputs",
           {{{"id", "someone-else"}, {"name", "X"}},
            {{"id", "out0123456789"}, {"name", "Renamed"}, {"num_channels", 4}, {"flags", "0x10"}}}}},
         {"set_output out0123456789 'Renamed' -1 4 0x10 true"}},
        {{{"message_type", "s2a_outputs"}, {"outputs", {{{"id", "someone-else"}}}}}, {}},
        {{{"message_type", "b2s_transport"}, {"command", "toggle_transport_start"}}, {"toggle_transport_start"}},
        {{{"message_type", "b2s_transport"}, {"command", "toggle_transport_position"}, {"value", "12.5"}},
         {"set_transport_position 12.5"}},
        {{{"message_type", "b2s_transport"}, {"command", "toggle_transport_position"}},
         {"set_transport_position 0"}},
        {{{"message_type", "b2s_transport"}, {"command", "rewind"}}, {}},
        {{{"message_type", "a2s_chat_new_message"}, {"text", "hi"}}, {"forward_to_app a2s_chat_new_message"}},
        {{{"message_type", "s2a_chat_alter_user"}}, {"forward_to_app s2a_chat_alter_user"}},
        {{{"message_type", "s2a_chat_new_user"}}, {"forward_to_app s2a_chat_new_user"}},
        {{{"message_type", "s2a_chat_user_disconnected"}}, {"forward_to_app s2a_chat_user_disconnected"}},
        {{{"message_type", "s2a_chat_list_users"}, {"users", json::array()}}, {"forward_to_app s2a_chat_list_users"}},
        {{{"message_type", "s2p_network_warning"}},
         {"show_warning Some Listeners might experience internet connection issues"}},
        {{{"message_type", "s2a_disable_remote_recorder"}, {"value", true}}, {"disable_remote_recorder_changed true"}},
        {{{"message_type", "s2c_marketing_message"}, {"html_text", "<b>New</b>"}},
         {"show_marketing_message <b>New</b>"}},
        {{{"message_type", "s2p_auth"}, {"code", 0}}, {}},
        {{{"message_type", "S2P_MUTE"}, {"is_muted", false}}, {}},  // names are case-sensitive
        {{{"message_type", "s2p_measure_latency"}, {"sec", 5}, {"nsec", 6}}, {}},
    };
    // Each frame runs through its own calls_for, so one case's calls never mix with the next. The
    // dump names the failing frame.
    for (const auto& c : cases) EXPECT_EQ(calls_for({c.frame}), c.calls) << c.frame.dump();
    // None of the frames, the ignored ones included, closes the connection.
    EXPECT_TRUE(client_->connected);
}

TEST_F(receive_test, transport_and_latency_requests_are_answered) {
    commands_.transport = {true, false, 3.0};
    connect();
    // Clearing after the open makes records[0] and records[1] the replies to these two frames, not
    // the messages sent on connecting.
    ASSERT_TRUE(service().clear_log());
    calls_for({{{"message_type", "b2s_transport"}, {"command", "toggle_transport_start"}},
               {{"message_type", "s2p_measure_latency"}, {"sec", 1700000000}, {"nsec", 123.9}}});
    // The replies are written asynchronously, so the check waits until two outgoing texts are
    // logged.
    ASSERT_TRUE(wait_log(service(), [](const auto& r) { return text_types(r).size() >= 2; }));
    const auto records = p2s_log(service(), "ws_text");
    EXPECT_EQ(records[0]["json"], json({{"message_type", "p2s_transport"},
                                        {"is_transport_control_allowed", true},
                                        {"is_transport_started", false},
                                        {"transport_pos", 3.0}}));
    const json& echo = records[1]["json"];
    EXPECT_EQ(echo["message_type"], "p2s_measure_latency");
    EXPECT_EQ(echo["sec"], 1700000000);
    // The fractional nsec 123.9 comes back as the integer 123.
    EXPECT_EQ(echo["nsec"], 123);  // fraction cut
    // plg_sec and plg_nsec are the client's own time. The seconds are later than the sent
    // 1700000000, and the nanoseconds lie in [0, 1e9) and are whole microseconds.
    EXPECT_GT(echo["plg_sec"].get<int64_t>(), 1700000000);
    EXPECT_GE(echo["plg_nsec"].get<int64_t>(), 0);
    EXPECT_LT(echo["plg_nsec"].get<int64_t>(), 1000000000);
    EXPECT_EQ(echo["plg_nsec"].get<int64_t>() % 1000, 0);
}

TEST_F(receive_test, approval_turned_on_asks_for_the_user_list_once) {
    connect();
    ASSERT_TRUE(service().clear_log());
    // Each calls_for below sends this frame once.
    const json on = {{"message_type", "s2p_chat_request_authorization"}, {"request_authorization", true}};
    EXPECT_EQ(calls_for({on}),
              (std::vector<std::string>{"request_authorization_changed true",
                                        "forward_to_app s2p_chat_request_authorization"}));
    calls_for({on});  // the same value again
    ASSERT_TRUE(wait_log(service(), [](const auto& r) { return text_types(r).size() >= 1; }));
    // The pause gives a second request time to appear before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(text_types(p2s_log(service())), (std::vector<std::string>{"a2s_chat_list_users"}));
}

TEST_F(receive_test, malformed_frames_are_dropped_logged_once_a_minute_and_the_connection_carries_on) {
    // The captured log collects the client's log lines for the counts below.
    test::captured_log_t log;
    connect();
    ASSERT_TRUE(service().clear_log());
    const std::vector<json> bad = {
        "not json at all",
        "[1, 2, 3]",
        R"({"no_type": 1})",
        R"({"message_type": 5})",
        R"({"message_type": "s2p_mute", "is_muted": "yes"})",
        R"({"message_type": "s2p_latency", "latency": "slow"})",
        R"({"message_type": "s2p_latency", "latency": -3})",
        R"({"message_type": "s2p_connected_clients", "connected_clients": true})",
        R"({"message_type": "s2a_outputs"})",
        R"({"message_type": "s2a_outputs", "outputs": {"id": "out0123456789"}})",
        R"({"message_type": "s2a_outputs", "outputs": [{"name": "no id"}]})",
        R"({"message_type": "s2a_outputs", "outputs": [{"id": "out0123456789", "num_channels": 100000}]})",
        R"({"message_type": "s2a_outputs", "outputs": [{"id": "out0123456789", "base_num": 1e300}]})",
        R"({"message_type": "s2p_clients_user_limit", "command": "set", "limit": 99999999999})",
        R"({"message_type": "s2c_marketing_message"})",
        R"({"message_type": "s2p_auth", "code": "0"})",
        R"({"message_type": "b2s_transport", "command": 1})",
        R"({"message_type": "s2p_chat_request_authorization", "request_authorization": 1})",
    };
    // Each malformed frame is checked alone, and each must cause no owner call.
    for (const auto& frame : bad) EXPECT_EQ(calls_for({frame}), std::vector<std::string>{}) << frame;
    // A binary frame from the server is ignored.
    EXPECT_TRUE(send_command({{"cmd", "p2s_send"}, {"binary_b64", "AAECAw=="}}));
    // With no frames, only the marker is sent. Its forward shows that the binary frame before it
    // was passed over.
    EXPECT_EQ(calls_for({}), std::vector<std::string>{});
    EXPECT_TRUE(client_->connected);
    EXPECT_TRUE(client_->authorized);

    // One line per message type ("" for frames without a type) in a minute.
    const std::string marker = "ws_client_t::on_message - dropped a malformed message";
    const size_t lines = log.count(marker);
    // The ten lines are for "", s2p_mute, s2p_latency, s2p_connected_clients, s2a_outputs,
    // s2p_clients_user_limit, s2c_marketing_message, s2p_auth, b2s_transport and
    // s2p_chat_request_authorization. The first four frames have no string type and share "".
    EXPECT_EQ(lines, 10u) << log.text();  // "", s2p_mute, s2p_latency, s2p_connected_clients, s2a_outputs, ...
    // is_muted given as the number 0 is malformed. Inside the same minute, s2p_mute logs no second
    // line.
    calls_for({R"({"message_type": "s2p_mute", "is_muted": 0})"});
    EXPECT_EQ(log.count(marker), lines);
    // The fake clock moves past the minute, so one more s2p_mute line is due.
    clock_.now += 61;
    calls_for({R"({"message_type": "s2p_mute", "is_muted": 0})"});
    EXPECT_EQ(log.count(marker), lines + 1);

    // Still working.
    EXPECT_EQ(calls_for({json{{"message_type", "s2p_mute"}, {"is_muted", false}}}),
              std::vector<std::string>{"mute_changed false"});
    // Nothing went out in reply to the malformed frames.
    EXPECT_TRUE(text_types(p2s_log(service())).empty());
}

// A text at its bound is read; one byte more is refused with a log line,
// never parsed, and the connection is closed as after a protocol error
// (1009) and made again.
TEST_F(receive_test, an_oversized_text_closes_the_connection_and_it_is_made_again) {
    test::captured_log_t log;
    connect();
    // A text of exactly the bound is received and handed on. The filler is no valid message, so it
    // is logged once as malformed.
    EXPECT_TRUE(send_command({{"cmd", "p2s_send"}, {"filler_text", ws_max_text_message_bytes}}));
    EXPECT_EQ(calls_for({}), std::vector<std::string>{});
    EXPECT_EQ(log.count("ws_client_t::on_message - dropped a malformed message"), 1u) << log.text();
    // At the bound the connection never changed state.
    EXPECT_EQ(commands_.count("connection_status_changed"), 0u);

    // Clearing makes the wait below count only the close and the reopen.
    commands_.clear();
    EXPECT_TRUE(send_command({{"cmd", "p2s_send"}, {"filler_text", ws_max_text_message_bytes + 1}}));
    // Closed with 1009, then open again. The library drops the connection
    // right after its close frame, as after any protocol error, so the
    // server may or may not read that frame: the client's side is checked.
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 2));
    EXPECT_EQ(log.count("local code: 1009 local message: A message was too large"), 1u) << log.text();
    // 1048577 is the bound 1048576 plus one byte.
    EXPECT_EQ(log.count("a text message of 1048577 bytes is over the limit of 1048576, refused"), 1u) << log.text();
    EXPECT_EQ(log.count("ws_client_t::on_message - dropped a malformed message"), 1u);
    // The remade connection delivers messages to the owner again.
    EXPECT_EQ(calls_for({json{{"message_type", "s2p_mute"}, {"is_muted", false}}}),
              std::vector<std::string>{"mute_changed false"});
}

// What the server sends reaches the log as bounded excerpts, each on one
// line: a long message is cut, a line break shows as "\n".
TEST_F(receive_test, a_servers_texts_reach_the_log_as_bounded_excerpts) {
    test::captured_log_t log;
    connect();
    // 8000 bytes, far past the 1000-character line bound checked at the end.
    const std::string big(8000, 'x');
    // The three frames each reach a different log line. Non-JSON text with an embedded line break
    // is malformed. An unknown type is logged as unknown. A string sec fails the latency handler's
    // bad json check.
    calls_for({"not json\nforged line" + big, json{{"message_type", "s2p_whatever"}, {"pad", big}},
               json{{"message_type", "s2p_measure_latency"}, {"sec", big}, {"nsec", 0}}});
    const std::string text = log.text();
    for (const char* marker : {"dropped a malformed message", "Unknown message gotten", "bad json"})
        EXPECT_EQ(log.count(marker), 1u) << marker << "\n" << text.substr(0, 4000);
    // The server's text appears exactly once, within the malformed-message line.
    EXPECT_EQ(log.count("forged line"), 1u);
    // The line break shows escaped, so the server's "forged line" never starts a log line of its
    // own.
    EXPECT_EQ(log.count("\nforged line"), 0u) << "a line of the server's own";
    EXPECT_LT(log.longest_line(), 1000u);
}

TEST_F(receive_test, measure_latency_without_numbers_is_logged_not_answered) {
    test::captured_log_t log;
    connect();
    ASSERT_TRUE(service().clear_log());
    // sec without nsec. The expected log line carries the frame as compact JSON.
    calls_for({json{{"message_type", "s2p_measure_latency"}, {"sec", 1}}});
    EXPECT_EQ(log.count("ws_client_t::on_msg_s2p_measure_latency - bad json: "
                        R"({"message_type":"s2p_measure_latency","sec":1})"),
              1u);
    // The pause lets any reply arrive before the check that none went out.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(text_types(p2s_log(service())).empty());
}

}  // namespace
}  // namespace tx_test
