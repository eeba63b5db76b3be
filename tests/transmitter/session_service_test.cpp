// The session against the local test service: login, connection, a refused
// token with its relogin, logout, the talkback registry, the stream format
// announcements, and a connection that gives up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_service.h"
#include "talkback/tb_session_table.h"
#include "tr_test_support.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One service runs for the whole suite. Each test resets it to the single account ann/pw with an
// empty log, and builds a session that logs in over HTTPS.
class session_service_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new test::test_service_t(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(service_->running()) << service_->error_text();
        ASSERT_TRUE(service_->reset({{"accounts", {{"ann", "pw"}}}}));
        ASSERT_TRUE(service_->clear_log());
        env.config.host = service_->host();
        env.config.port = service_->port();
        env.config.use_https = true;
        tr_session_setup_t setup = env.setup();
        setup.login = {};  // the login service
        setup.start_http = true;
        // Reconnect attempts are 100 ms apart, so a closed connection comes back well within the
        // waits used here.
        setup.client_options.reconnect_wait = 100ms;
        p = std::make_unique<tr_test::test_processor_t>(std::move(setup));
        p->add_events_sink(&sink);
        std::string error;
        // This table is where the client publishes its session record; records() reads it.
        table = env.segments.open("tb", tb_table_size, error);
    }

    void TearDown() override {
        // The sink is removed before the session is destroyed.
        if (p) p->remove_events_sink(&sink);
        p.reset();
    }

    // The transmitter's messages the service received, by type.
    std::vector<json> received(const std::string& type) {
        std::vector<json> out;
        // From the transmitter-to-service log, only text frames whose JSON object has the given
        // message_type are kept.
        for (const auto& r : service_->log_of("p2s"))
            if (r.value("kind", "") == "ws_text" && r.contains("json") && r["json"].is_object() &&
                r["json"].value("message_type", "") == type)
                out.push_back(r["json"]);
        return out;
    }
    size_t logins() { return service_->log_of("login").size(); }

    bool wait_connected() {
        // Being connected is not enough: the wait also needs the session record to be published
        // with an id, for up to 60 seconds.
        return tr_test::run_gui_until([&] { return p->is_connected() && published(); }, 60);
    }
    // The table's records, read under its lock: the client's I/O thread
    // writes them while the test looks.
    std::vector<tb_session_record_t> records() {
        std::vector<tb_session_record_t> out;
        // If the lock fails, an empty list is returned, which reads as nothing published.
        if (table->lock() == shm::lock_result_e::failed) return out;
        for (int32_t i = 0; i < tb_table_count(table->data()); ++i) out.push_back(tb_table_record(table->data(), i));
        table->unlock();
        return out;
    }
    bool published() {
        const auto r = records();
        // Published means exactly one record, with a non-empty session id.
        return r.size() == 1 && !r[0].sess_id().empty();
    }
    bool server_sends(const json& m) { return service_->command({{"cmd", "p2s_send"}, {"json", m}}) == true; }

    static test::test_service_t* service_;
    tr_test::session_env_t env;
    tr_test::recording_sink_t sink;
    std::unique_ptr<tr_test::test_processor_t> p;
    std::unique_ptr<shm::shared_segment_it> table;
};

test::test_service_t* session_service_test::service_ = nullptr;

TEST_F(session_service_test, login_connect_refused_token_one_relogin_connected_again_then_logout) {
    p->set_session_name("Show");
    p->login("ann", "pw", true, true, false, {});
    ASSERT_TRUE(wait_connected());
    EXPECT_EQ(p->login_status().text, "logged in");
    EXPECT_TRUE(p->login_status().connected);
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    const tb_session_record_t& r = all[0];
    EXPECT_EQ(r.reporter_id(), "test-client");
    EXPECT_EQ(r.sess_id(), p->get_session_id());
    EXPECT_EQ(r.sess_name(), "Show");
    EXPECT_EQ(r.server_url(), env.config.base_url());
    EXPECT_TRUE(r.is_transmitter());
    const auto first = p->get_ws_client();
    EXPECT_EQ(logins(), 1u);

    // Auth code 3 from the service refuses the token. The session logs in once more right away and
    // puts a new client in service, with no relogin thread left running.
    ASSERT_TRUE(server_sends({{"message_type", "s2p_auth"}, {"code", 3}}));
    ASSERT_TRUE(tr_test::run_gui_until([&] { return p->get_ws_client() != first && wait_connected(); }, 60));
    EXPECT_EQ(logins(), 2u);  // one relogin, at once
    EXPECT_FALSE(p->relogin_running());
    EXPECT_EQ(static_cast<int32_t>(p->get_con_info().code), 0);
    EXPECT_EQ(records().size(), 1u);

    // A logout keeps the record but clears its session id. By now the sink has seen at least the
    // connect, the reconnect and the logout.
    p->logout();
    EXPECT_FALSE(p->get_ws_client());
    EXPECT_FALSE(p->is_connected());
    EXPECT_EQ(p->login_status().text, "");
    EXPECT_TRUE(p->login_status().login_enabled);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(records().at(0).sess_id().empty());
    EXPECT_GE(sink.connection, 3);
}

TEST_F(session_service_test, a_notice_on_another_thread_during_the_shutdown_publishes_nothing_after_it) {
    p->login("ann", "pw", true, true, false, {});
    ASSERT_TRUE(wait_connected());
    std::atomic<int> notices{0};
    std::atomic<bool> stop{false};
    // This thread keeps sending status notices while shutdown runs on the test thread; afterwards
    // the table must hold no record.
    std::thread io([&] {
        while (!stop.load()) {
            p->connection_status_changed();
            ++notices;
        }
    });
    while (notices.load() == 0) std::this_thread::yield();
    p->shutdown();
    stop = true;
    io.join();
    EXPECT_TRUE(records().empty());
}

TEST_F(session_service_test, a_wrong_password_keeps_no_client) {
    p->login("ann", "nope", true, true, false, {});
    // The first connection notice means the refused login has come back.
    ASSERT_TRUE(tr_test::run_gui_until([&] { return sink.connection > 0; }, 30));
    EXPECT_FALSE(p->get_ws_client());
    EXPECT_EQ(p->login_status().text, "wrong username and/or password");
    EXPECT_TRUE(p->login_status().show_error);
}

TEST_F(session_service_test, a_close_clears_the_published_session_and_the_reconnect_publishes_it_again) {
    p->login("ann", "pw", true, true, false, {});
    ASSERT_TRUE(wait_connected());
    const auto client = p->get_ws_client();
    // Close code 1001 clears the published id, and the same client reconnects on its own and
    // publishes again.
    ASSERT_TRUE(service_->command({{"cmd", "p2s_close"}, {"code", 1001}, {"reason", "bye"}}) == true);
    ASSERT_TRUE(tr_test::run_gui_until([&] { return !published(); }, 30));
    EXPECT_EQ(records().size(), 1u);
    ASSERT_TRUE(wait_connected());
    EXPECT_EQ(p->get_ws_client(), client);  // the same client reconnected by itself
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(session_service_test, a_client_that_gives_up_shows_its_error) {
    p->login("ann", "pw", true, true, false, {});
    ASSERT_TRUE(wait_connected());
    // Once the upgrade is answered with 500 and the connection is dropped, the client gives up.
    // The session then drops the client, sets code 9 and shows the service's message as an error.
    ASSERT_TRUE(service_->add_rule({{"match", {{"endpoint", "p2s_upgrade"}}}, {"reply", {{"status", 500}}}}));
    ASSERT_TRUE(service_->command({{"cmd", "p2s_drop"}}) == true);
    ASSERT_TRUE(tr_test::run_gui_until([&] { return !p->get_ws_client(); }, 60));
    EXPECT_EQ(static_cast<int32_t>(p->get_con_info().code), 9);
    const login_status_t s = p->login_status();
    EXPECT_TRUE(s.show_error);
    EXPECT_FALSE(s.text.empty());
    EXPECT_EQ(s.text, p->get_con_info().message);
    EXPECT_FALSE(published());
}

TEST_F(session_service_test, stream_formats_are_announced_within_the_limits_and_once_per_change) {
    p->login("ann", "pw", true, true, false, {});
    ASSERT_TRUE(wait_connected());
    // Waits until `marker` latency reached the service, then gives the formats seen.
    auto formats_after = [&](double marker) {
        p->set_latency(marker);
        EXPECT_TRUE(tr_test::run_gui_until(
            [&] {
                for (const auto& m : received("p2s_latency"))
                    if (m.value("latency", 0.0) == marker) return true;
                return false;
            },
            30));
        return received("p2s_audio_format");
    };
    const size_t before = formats_after(0.3).size();

    // 200 channels are announced as 128, and the second identical update sends nothing, so there
    // is only one new format.
    p->channels = 200;
    p->update_stream_format(48000);
    p->update_stream_format(48000);
    auto f = formats_after(0.31);
    ASSERT_EQ(f.size(), before + 1);
    EXPECT_EQ(f.back()["num_channels"], 128);

    // 0 channels are announced as 1.
    p->channels = 0;
    p->update_stream_format(48000);
    f = formats_after(0.32);
    ASSERT_EQ(f.size(), before + 2);
    EXPECT_EQ(f.back()["num_channels"], 1);

    p->channels = 2;
    // Asking for AAC at 320000 gives 192000, the highest AAC choice.
    p->set_quality({audio_codec_aac, 0, 320000});
    p->update_stream_format(44100);
    f = formats_after(0.33);
    ASSERT_EQ(f.size(), before + 3);
    EXPECT_EQ(f.back()["codec"], "aac");
    EXPECT_EQ(p->stream_format().bitrate, 192000);
    EXPECT_EQ(p->stream_format().sample_rate, 44100);

    // Setting the quality updates the stream format at once; for PCM the bitrate is 24 × 48000 ×
    // 8.
    p->channels = 8;
    p->set_quality({audio_codec_raw, 24, 0});
    EXPECT_EQ(p->stream_format().bitrate, 24.0 * 48000 * 8);
    EXPECT_EQ(p->stream_format().bit_depth, 24);
}

}  // namespace
