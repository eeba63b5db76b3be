// The transmitter client's connection against the local test service:
// URL and upgrade headers, the messages after open, reconnecting, giving up,
// the token refresh, TLS checks and destruction.
#include "service/tx_fixture.h"

#include <atomic>
#include <future>
#include <stop_token>

#include "support/captured_log.h"
#include "support/loopback_port.h"

namespace tx_test {
namespace {

class connect_test : public tx_client_test_t {
protected:
    // The service closes the sender's connection (maintenance, its own
    // restart) while audio flows from the audio thread, and the client
    // connects again. On the new connection the format goes out before any
    // audio, with the password and the rest of what follows an open, and
    // audio flows again. `open_first` holds the thread that asked for the
    // new connection just after the endpoint's `connect` returned, until the
    // connection's open has run to its end.
    void reconnects_after_a_server_close(bool open_first) {
        commands_.password = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
        ASSERT_TRUE(service().set("p2s_keep_data", false));
        ws_client_options_t o = options();
        std::atomic<int> connects{0};
        if (open_first) {
            o.after_connect = [&] {
                // The first attempt is made before the I/O thread runs; the
                // second is the reconnect: open, close and the new open.
                if (++connects == 2) {
                    EXPECT_TRUE(commands_.wait_count("connection_status_changed", 3));
                }
            };
        }
        connect(std::move(o));
        audio_format_t format{48000.0, 16, false, 1, audio_codec_raw, 0.0, 1};
        client_->send_format_info(format, {});
        std::vector<float> samples(64, 0.25f);
        float* channels[] = {samples.data()};
        ASSERT_GT(client_->send_audio(channels, 64), 0);
        ASSERT_TRUE(wait_log(service(), [](const auto& r) { return count_kind(r, "ws_binary") == 1; }));

        // Audio keeps flowing from the audio thread while the server closes;
        // the thread ends with the test, whatever fails below.
        std::jthread audio([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                client_->send_audio(channels, 64);
                std::this_thread::sleep_for(1ms);
            }
        });
        ASSERT_TRUE(send_command({{"cmd", "p2s_close"}, {"code", 4001}, {"reason", "maintenance"}}));
        ASSERT_TRUE(commands_.wait_count("connection_status_changed", 3));  // open, close, open again
        // The records of the second connection.
        auto second = [this] {
            std::vector<json> out;
            size_t opens = 0;
            for (auto& r : p2s_log(service())) {
                if (r["kind"] == "ws_open") ++opens;
                if (opens == 2) out.push_back(std::move(r));
            }
            return out;
        };
        ASSERT_TRUE(wait_log(service(), [&](const auto&) { return count_kind(second(), "ws_binary") > 0; }))
            << "no audio on the second connection; its texts: " << ::testing::PrintToString(text_types(second()));
        audio.request_stop();
        audio.join();

        // What follows the open, in order, and nothing binary before the format.
        const auto records = second();
        const auto types = text_types(records);
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(types[0], "p2s_output");
        EXPECT_EQ(types[1], "p2s_audio_format");
        EXPECT_EQ(std::count(types.begin(), types.end(), "p2s_set_password"), 1) << ::testing::PrintToString(types);
        EXPECT_EQ(std::count(types.begin(), types.end(), "p2s_mute"), 1) << ::testing::PrintToString(types);
        bool format_seen = false;
        for (const auto& r : records) {
            if (r["kind"] == "ws_text" && r["json"].value("message_type", "") == "p2s_audio_format") format_seen = true;
            if (r["kind"] == "ws_binary") {
                EXPECT_TRUE(format_seen) << "audio before its format";
                break;
            }
        }
        EXPECT_TRUE(client_->connected);
        EXPECT_FALSE(client_->failed);
    }
};

TEST_F(connect_test, url_and_upgrade_headers_as_the_service_receives_them) {
    test::captured_log_t log;
    connect();
    const auto opens = p2s_log(service(), "ws_open");
    ASSERT_EQ(opens.size(), 1u);
    const json& open = opens[0];
    EXPECT_EQ(open["path"], "/connections/p2s/sess0123456789abcdef/out0123456789");
    const json& h = open["headers"];
    EXPECT_EQ(h["Authorization"], "Bearer " + good_token);
    EXPECT_EQ(h["VT-Plugin-Version"], "867");
    EXPECT_EQ(h["VT-Machine-Id"], "0a1b2c3d4e5f");
    EXPECT_EQ(h["VT-Pid"], std::to_string(getpid()));
    EXPECT_EQ(h["VT-Can-Video"], "1");

    // The page learns the session id at the attempt.
    const auto forwarded = commands_.forwarded();
    ASSERT_FALSE(forwarded.empty());
    EXPECT_EQ(forwarded[0], json({{"message_type", "n2a_session_id"}, {"session_id", "sess0123456789abcdef"}}));

    // No secret and no whole id in the log.
    const std::string text = log.text();
    EXPECT_EQ(text.find(good_token), std::string::npos);
    EXPECT_EQ(text.find("Bearer"), std::string::npos);
    EXPECT_EQ(text.find("sess0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.find("out0123456789"), std::string::npos);
    EXPECT_NE(text.find("trying to (re)connect to wss://127.0.0.1:" + std::to_string(service().port()) +
                        "/connections/p2s/sess.../out0..."),
              std::string::npos)
        << text;
}

TEST_F(connect_test, messages_after_open_come_in_order_format_first) {
    commands_.password = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
    commands_.streaming = false;
    commands_.chat.request_authorization = true;
    commands_.disable_remote_recorder = true;
    commands_.transport = {true, true, 12.5};
    // Both formats are given before the connection opens (the first attempt
    // waits until the I/O thread starts): they wait for the open.
    client_ = std::make_shared<ws_client_t>(config_, &commands_, options());
    audio_format_t format{48000.0, 24, false, 2, audio_codec_raw, 0.0, 3};
    client_->send_format_info(format, {{0, "Left"}, {1, "Right"}});
    client_->send_video_format({{"width", 1280}, {"height", 720}});
    EXPECT_EQ(commands_.count("audio_format_changed"), 0u);  // nothing announced while not connected
    client_->start_io_thread();
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 1));

    ASSERT_TRUE(wait_log(service(), [](const auto& r) { return text_types(r).size() >= 10; }));
    const auto records = p2s_log(service());
    EXPECT_EQ(text_types(records),
              (std::vector<std::string>{"p2s_output", "p2s_audio_format", "p2s_video_format", "p2s_transport",
                                        "p2s_session_name", "p2s_latency", "p2s_set_password",
                                        "p2s_chat_request_authorization", "p2s_disable_remote_recorder", "p2s_mute"}))
        << records.size();

    std::vector<json> texts;
    std::vector<std::string> raw;
    for (const auto& r : records)
        if (r["kind"] == "ws_text") {
            texts.push_back(r["json"]);
            raw.push_back(r["text"]);
        }
    EXPECT_EQ(raw[0],
              R"({"message_type":"p2s_output","output":{"base_num":0,"flags":"0x5","id":"out0123456789",)"
              R"("name":"Main stream","num_channels":2}})");
    EXPECT_EQ(raw[1],
              R"({"bit_depth":24,"bitrate":0.0,"channel_mask":"0x3","channel_names":["Left","Right"],"codec":"raw",)"
              R"("is_float":false,"message_type":"p2s_audio_format","num_channels":2,"sample_rate":48000.0})");
    EXPECT_EQ(texts[2], json({{"message_type", "p2s_video_format"}, {"width", 1280}, {"height", 720}}));
    EXPECT_EQ(raw[3],
              "{\n    \"is_transport_control_allowed\": true,\n    \"is_transport_started\": true,\n"
              "    \"message_type\": \"p2s_transport\",\n    \"transport_pos\": 12.5\n}");
    EXPECT_EQ(raw[4], R"({"message_type":"p2s_session_name","session_name":"Evening rehearsal"})");
    EXPECT_EQ(raw[5], R"({"latency":0.5,"message_type":"p2s_latency"})");
    EXPECT_EQ(texts[6]["enc_pwd"], commands_.password);
    EXPECT_EQ(texts[7], json({{"message_type", "p2s_chat_request_authorization"},
                              {"request_authorization", true},
                              {"user_initiated", false}}));
    EXPECT_EQ(texts[8],
              json({{"message_type", "p2s_disable_remote_recorder"}, {"value", true}, {"user_initiated", false}}));
    EXPECT_EQ(texts[9], json({{"message_type", "p2s_mute"}, {"is_muted", true}}));

    // The owner heard of the format (the effective one) before the status.
    const auto calls = commands_.calls();
    auto pos = [&](const std::string& prefix) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0) return i;
        return calls.size();
    };
    EXPECT_LT(pos("audio_format_changed 48000 2 0"), pos("connection_status_changed"));
}

TEST_F(connect_test, empty_password_sends_no_password_message) {
    connect();
    ASSERT_TRUE(wait_log(service(), [](const auto& r) { return text_types(r).size() >= 7; }));
    const auto types = text_types(p2s_log(service()));
    EXPECT_EQ(std::count(types.begin(), types.end(), "p2s_set_password"), 0);
    // No format was ever given: none is announced.
    EXPECT_EQ(std::count(types.begin(), types.end(), "p2s_audio_format"), 0);
}

TEST_F(connect_test, empty_token_makes_no_attempt) {
    test::captured_log_t log;
    commands_.con.access_token.clear();
    client_ = make_client();
    EXPECT_EQ(log.count("ws_client_t::start_connection - no access_token - no connection!"), 1u);
    client_.reset();
    EXPECT_TRUE(p2s_log(service(), "ws_open").empty());
    EXPECT_TRUE(commands_.calls().empty());
}

TEST_F(connect_test, server_close_reconnects_and_announces_format_before_audio) {
    reconnects_after_a_server_close(false);
}

// On a busy machine the thread that asked for the new connection can be held
// just after `connect` returned while the I/O thread already opens the
// connection: the open still announces everything on it, and audio flows.
TEST_F(connect_test, a_reconnect_opened_before_connect_returns_announces_everything_on_the_new_connection) {
    reconnects_after_a_server_close(true);
}

TEST_F(connect_test, three_failures_in_a_row_give_the_failed_state_with_the_status_text) {
    ASSERT_TRUE(service().set("p2s_refuse_token", true));
    client_ = make_client();
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 3));
    EXPECT_TRUE(client_->failed);
    EXPECT_FALSE(client_->connected);
    EXPECT_EQ(client_->error_text(), "Unauthorized");
    EXPECT_EQ(p2s_log(service(), "ws_open").size(), 3u);
    // No fourth attempt follows (the wait is 20 ms; give it many).
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p2s_log(service(), "ws_open").size(), 3u);
    EXPECT_EQ(commands_.count("connection_status_changed"), 3u);
}

TEST_F(connect_test, a_failure_after_an_open_starts_the_count_again) {
    connect();
    ASSERT_TRUE(service().set("p2s_refuse_token", true));
    ASSERT_TRUE(send_command({{"cmd", "p2s_drop"}}));
    // close, then three refused attempts.
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 5));
    EXPECT_TRUE(client_->failed);
    EXPECT_EQ(p2s_log(service(), "ws_open").size(), 4u);
}

TEST_F(connect_test, an_upgrade_dropped_without_answer_reports_the_local_reason) {
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "p2s_upgrade"}}}, {"reply", {{"close", true}}}}));
    client_ = make_client();
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 3));
    EXPECT_TRUE(client_->failed);
    // No HTTP answer and no close frame: the library's own reason.
    EXPECT_EQ(client_->error_text(), "Underlying Transport Error");
}

TEST_F(connect_test, refused_token_refresh_closes_with_no_auth_and_stays_closed) {
    commands_.con.local_token_expires_at = clock_.now + 119;
    connect();
    ASSERT_TRUE(send_command({{"cmd", "p2s_ping"}, {"payload", "x"}}));
    ASSERT_TRUE(wait_log(service(), [](const auto& r) { return count_kind(r, "ws_pong") == 1; }));
    std::function<void(const token_info_t&)> reply;
    for (int i = 0; i < 2000 && !reply; ++i) {
        {
            std::lock_guard lock(prolong_mutex_);
            if (!prolong_replies_.empty()) reply = prolong_replies_[0];
        }
        if (!reply) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(prolong_requests_[0], good_token);

    token_info_t refused;
    refused.code = logged_out;
    reply(refused);  // as the GUI thread would
    EXPECT_FALSE(client_->authorized);
    ASSERT_TRUE(wait_log(service(), [](const auto& r) { return count_kind(r, "ws_closed") == 1; }));
    EXPECT_EQ(p2s_log(service(), "ws_closed")[0]["code"], 1000);
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 2));
    std::this_thread::sleep_for(300ms);  // 15 reconnect waits
    EXPECT_EQ(p2s_log(service(), "ws_open").size(), 1u);
    EXPECT_FALSE(client_->connected);
}

TEST_F(connect_test, ping_refreshes_the_token_only_near_expiry_and_once_at_a_time) {
    commands_.con.local_token_expires_at = clock_.now + 120;
    // The refresh request blocks until the test lets it go, so the token
    // thread is still running at the next ping.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> requests{0};
    std::mutex reply_mutex;
    std::function<void(const token_info_t&)> reply;
    bool released_set = false;
    // Whatever happens below, the token thread is let go before the client
    // and these locals end.
    struct finish_t {
        std::function<void()> f;
        ~finish_t() { f(); }
    } finish{[&] {
        if (!released_set) release.set_value();
        client_.reset();
    }};
    ws_client_options_t o = options();
    o.prolong_token = [&](const std::string& token, std::function<void(const token_info_t&)> on_done) {
        EXPECT_EQ(token, good_token);
        ++requests;
        {
            std::lock_guard lock(reply_mutex);
            reply = std::move(on_done);
        }
        released.wait();
    };
    client_ = make_client(std::move(o));
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 1));
    auto ping = [&](size_t n) {
        EXPECT_TRUE(send_command({{"cmd", "p2s_ping"}}));
        return wait_log(service(), [n](const auto& r) { return count_kind(r, "ws_pong") >= n; });
    };
    ASSERT_TRUE(ping(1));
    EXPECT_EQ(requests, 0);  // 120 s left: not yet

    clock_.now += 1;  // 119 s left
    ASSERT_TRUE(ping(2));
    for (int i = 0; i < 2000 && requests == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(requests, 1);
    ASSERT_TRUE(ping(3));  // the first refresh still runs: no second one
    EXPECT_EQ(requests, 1);
    release.set_value();
    released_set = true;

    token_info_t fresh;
    fresh.code = access_granged;
    fresh.access_token = "at-fresh";
    {
        std::lock_guard lock(reply_mutex);
        ASSERT_TRUE(reply);
        reply(fresh);  // as the GUI thread would
    }
    EXPECT_EQ(commands_.count("token_prolonged at-fresh"), 1u);
    EXPECT_TRUE(client_->authorized);
}

TEST_F(connect_test, destruction_during_a_reconnect_wait_returns_at_once) {
    ws_client_options_t o = options();
    o.reconnect_wait = std::chrono::hours(1);
    client_ = make_client(std::move(o));
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 1));
    ASSERT_TRUE(send_command({{"cmd", "p2s_close"}, {"code", 1001}}));
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 2));  // the close; now waiting an hour
    const auto start = std::chrono::steady_clock::now();
    client_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(p2s_log(service(), "ws_open").size(), 1u);
}

// An owner that stops a client and releases it later (a retired client)
// may stop it while its I/O thread is still ending a failed connect, which
// writes the connection's state. The release must not read that state
// before the thread is done: ThreadSanitizer reports a race otherwise. The
// stop comes at a different point of the attempt each round.
TEST_F(connect_test, a_client_stopped_while_its_connect_fails_is_released_after_its_thread) {
    commands_.con.host = "127.0.0.1:" + std::to_string(test::unused_loopback_port(SOCK_STREAM));
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto client = make_client();
        for (int spin = 0; spin < round * 2000; ++spin) (void)client->connected.load();
        client->stop();
        client->shutdown();
        EXPECT_FALSE(client->connected);
    }
}

// A client destroyed while it sends (the program quitting, a logout) ends
// with a close the service sees as normal, not as a dropped connection.
TEST_F(connect_test, destruction_while_sending_closes_with_1000) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(service().clear_log());
        commands_.clear();
        connect();
        for (int i = 0; i < 200; ++i)
            client_->send_clock_text(R"({"message_type":"p2s_clock","sec":1,"nsec":0,"smp":256,"bs":256})");
        client_.reset();
        ASSERT_TRUE(wait_log(service(), [](const auto& r) { return count_kind(r, "ws_closed") == 1; }));
        EXPECT_EQ(p2s_log(service(), "ws_closed")[0]["code"], 1000);
    }
}

TEST_F(connect_test, server_auth_refusal_stops_reconnects) {
    connect();
    ASSERT_TRUE(server_sends({{"message_type", "s2p_auth"}, {"code", 3}}));
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 2));
    EXPECT_FALSE(client_->authorized);
    ASSERT_TRUE(send_command({{"cmd", "p2s_close"}, {"code", 4003}}));
    ASSERT_TRUE(commands_.wait_count("connection_status_changed", 3));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p2s_log(service(), "ws_open").size(), 1u);

    // A later s2p_auth with code 0 would set it again; none can come now.
    EXPECT_FALSE(client_->connected);
}

// A certificate the client must refuse, with the verifier's reason in the log.
struct tls_case_t {
    const char* mode;
    const char* reason;
};

void PrintTo(const tls_case_t& c, std::ostream* os) { *os << c.mode; }

class tls_refusal_test : public ::testing::TestWithParam<tls_case_t> {};

TEST_P(tls_refusal_test, refused_certificate_fails_and_logs_why) {
    test::test_service_options_t so;
    so.tls = GetParam().mode;
    test::test_service_t other(so);
    ASSERT_TRUE(other.running()) << other.error_text();
    ASSERT_TRUE(other.reset({{"p2s_tokens", {good_token}}}));

    test::captured_log_t log;
    fake_config_t config;
    recording_commands_t commands;
    commands.con = con_info_for(other);
    ws_client_options_t o;
    o.reconnect_wait = 20ms;
    auto client = std::make_shared<ws_client_t>(config, &commands, o);
    client->start_io_thread();
    ASSERT_TRUE(commands.wait_count("connection_status_changed", 3));
    EXPECT_TRUE(client->failed);
    EXPECT_TRUE(other.log_of("p2s").empty()) << "the service saw an upgrade through a refused certificate";
    EXPECT_GE(log.count(std::string("ws_client_t::on_fail - TLS: ") + GetParam().reason), 3u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(modes, tls_refusal_test,
                         ::testing::Values(tls_case_t{"foreign_ca", "certificate verify failed at depth"},
                                           tls_case_t{"wrong_name", "certificate (/CN=test service) does not match the host name 127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace tx_test
