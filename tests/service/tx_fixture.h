// The transmitter client's tests: a recording `ws_client_commands`, the
// local test service with its "p2s" endpoint, and waits on both.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/auth_config.h"
#include "service/tx_client/ws_client.h"
#include "support/test_service.h"

namespace tx_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What the client asks of its configuration.
class fake_config_t : public auth_config_it {
public:
    std::string login_url() const override { return "https://127.0.0.1:1/coord/login/"; }
    std::string agents_url() const override { return "https://127.0.0.1:1/coord/agents/"; }
    std::string machine_id() const override { return "0a1b2c3d4e5f"; }
    std::string additional_server() const override { return {}; }
    std::string login_path() const override { return "/coord/login/"; }
};

// Answers the client's queries with the values below and records every
// notification as one line of text ("mute_changed true").
class recording_commands_t : public ws_client_commands {
public:
    // The answers; change them only while no client runs.
    con_info_t con;
    shared::output_t output{"out0123456789", "Main stream", 0, 2, 0x5};
    std::string session_id = "sess0123456789abcdef";
    std::string password;
    bool disable_remote_recorder = false;
    bool streaming = true;
    chat_state_t chat;
    std::string session_name = "Evening rehearsal";
    double latency = 0.5;
    transport_state_t transport;
    // Runs after each notification is recorded, on the thread that gave it
    // (a test holds the client's I/O thread here). Set it only while no
    // client runs.
    std::function<void(const std::string& line)> on_record;

    // Every notification so far, in order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<json> forwarded() const {
        std::lock_guard lock(mutex_);
        return forwarded_;
    }
    size_t count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& c : calls_)
            if (c.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        forwarded_.clear();
    }
    // Waits until `pred` (called under the lock with the calls) holds.
    bool wait(const std::function<bool(const std::vector<std::string>&)>& pred,
              std::chrono::milliseconds limit = 20s) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(calls_); });
    }
    bool wait_count(const std::string& prefix, size_t n, std::chrono::milliseconds limit = 20s) const {
        return wait(
            [&](const std::vector<std::string>& calls) {
                size_t k = 0;
                for (const auto& c : calls)
                    if (c.rfind(prefix, 0) == 0) ++k;
                return k >= n;
            },
            limit);
    }

    void output_changed() override { record("output_changed"); }
    void connection_status_changed() override { record("connection_status_changed"); }
    void audio_format_changed(const audio_format_t& f) override {
        std::ostringstream s;
        s << "audio_format_changed " << f.sample_rate << " " << f.num_channels << " " << static_cast<int>(f.codec);
        record(s.str());
    }
    void mute_changed(bool is_muted) override { record(std::string("mute_changed ") + (is_muted ? "true" : "false")); }
    void latency_changed(double seconds) override { record("latency_changed " + number(seconds)); }
    void connected_clients_changed(double count) override { record("connected_clients_changed " + number(count)); }
    void toggle_transport_start() override { record("toggle_transport_start"); }
    void set_transport_position(double seconds) override { record("set_transport_position " + number(seconds)); }
    transport_state_t get_transport_state() override { return transport; }
    con_info_t get_con_info() override { return con; }
    void token_prolonged(const token_info_t& info) override { record("token_prolonged " + info.access_token); }
    void show_warning(const std::string& text) override { record("show_warning " + text); }
    void show_marketing_message(const std::string& html) override { record("show_marketing_message " + html); }
    std::string get_session_id() override { return session_id; }
    shared::output_t get_output() override {
        std::lock_guard lock(mutex_);
        return output;
    }
    void set_output(const shared::output_t& o, bool notify) override {
        std::ostringstream s;
        s << "set_output " << o.id << " '" << o.name << "' " << o.base_num << " " << o.num_channels << " 0x" << std::hex
          << o.flags << (notify ? " true" : " false");
        record(s.str());
    }
    std::string get_session_password() override { return password; }
    void session_password_changed(const std::string& enc_pwd) override { record("session_password_changed " + enc_pwd); }
    bool get_disable_remote_recorder() override { return disable_remote_recorder; }
    bool is_streaming() override { return streaming; }
    void forward_to_app(const json& message) override {
        {
            std::lock_guard lock(mutex_);
            forwarded_.push_back(message);
        }
        record("forward_to_app " + message.value("message_type", std::string()));
    }
    void request_authorization_changed(bool value) override {
        {
            std::lock_guard lock(mutex_);
            chat.request_authorization = value;
        }
        record(std::string("request_authorization_changed ") + (value ? "true" : "false"));
    }
    void disable_remote_recorder_changed(bool value) override {
        record(std::string("disable_remote_recorder_changed ") + (value ? "true" : "false"));
    }
    chat_state_t get_chat_state() override {
        std::lock_guard lock(mutex_);
        return chat;
    }
    std::string get_session_name() override { return session_name; }
    double get_latency() override { return latency; }
    void clients_user_limit_changed(int32_t limit) override { record("clients_user_limit_changed " + std::to_string(limit)); }
    int32_t get_clients_user_limit() override { return 0; }

private:
    static std::string number(double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    }
    void record(std::string line) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(line);
        }
        cv_.notify_all();
        if (on_record) on_record(line);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<json> forwarded_;
};

// The token every test connects with; the service accepts it.
inline const std::string good_token = "at-transmitter-test-token";

// A login result pointing at `service`'s p2s endpoint.
inline con_info_t con_info_for(const test::test_service_t& service, const std::string& token = good_token) {
    con_info_t con;
    con.proto = "wss";
    con.host = service.host_port();
    con.ws_root = "connections/p2s/";
    con.access_token = token;
    con.code = access_granged;
    con.local_token_expires_at = 4102444800;  // 2100: no refresh unless a test asks
    return con;
}

// The test service shared by all tests of the program.
inline test::test_service_t& p2s_service() {
    static std::unique_ptr<test::test_service_t> service = std::make_unique<test::test_service_t>();
    return *service;
}

// The "p2s" records of the service log, optionally of one kind.
inline std::vector<json> p2s_log(test::test_service_t& service, const std::string& kind = "") {
    std::vector<json> out;
    for (auto& r : service.log_of("p2s"))
        if (kind.empty() || r.value("kind", std::string()) == kind) out.push_back(std::move(r));
    return out;
}

// Polls the service log until `pred` holds for the "p2s" records.
inline bool wait_log(test::test_service_t& service, const std::function<bool(const std::vector<json>&)>& pred,
                     std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred(p2s_log(service))) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The number of records of one kind in `records`.
inline size_t count_kind(const std::vector<json>& records, const std::string& kind) {
    size_t n = 0;
    for (const auto& r : records)
        if (r.value("kind", std::string()) == kind) ++n;
    return n;
}

// The message types of the text frames in `records`, in order.
inline std::vector<std::string> text_types(const std::vector<json>& records) {
    std::vector<std::string> types;
    for (const auto& r : records) {
        if (r.value("kind", std::string()) != "ws_text") continue;
        const json& j = r["json"];
        types.push_back(j.is_object() ? j.value("message_type", std::string("?")) : std::string("?"));
    }
    return types;
}

// A settable wall clock for the client (seconds since 1970).
struct manual_clock_t {
    std::atomic<int64_t> now{1'800'000'000};
    std::function<int64_t()> fn() {
        return [this] { return now.load(); };
    }
};

// Base of the suites: a reset service that accepts `good_token`, a recording
// owner and a configuration; `make_client` connects a client with a short
// reconnect wait and the manual clock.
class tx_client_test_t : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service().running()) << service().error_text();
        ASSERT_TRUE(service().reset({{"p2s_tokens", {good_token}}})) << service().error_text();
        ASSERT_TRUE(service().clear_log());
        commands_.con = con_info_for(service());
    }
    void TearDown() override { client_.reset(); }

    test::test_service_t& service() { return p2s_service(); }

    ws_client_options_t options() {
        ws_client_options_t o;
        o.reconnect_wait = 20ms;
        o.now_seconds = clock_.fn();
        o.prolong_token = [this](const std::string& token, std::function<void(const token_info_t&)> on_done) {
            std::lock_guard lock(prolong_mutex_);
            prolong_requests_.push_back(token);
            prolong_replies_.push_back(std::move(on_done));
        };
        return o;
    }
    std::shared_ptr<ws_client_t> make_client(ws_client_options_t o) {
        auto client = std::make_shared<ws_client_t>(config_, &commands_, std::move(o));
        client->start_io_thread();
        return client;
    }
    std::shared_ptr<ws_client_t> make_client() { return make_client(options()); }
    // Connects `client_` and waits until the service has logged the
    // messages that follow the open (the last of them is "p2s_mute").
    void connect() { connect(options()); }
    void connect(ws_client_options_t o) {
        client_ = make_client(std::move(o));
        ASSERT_TRUE(commands_.wait_count("connection_status_changed", 1));
        ASSERT_TRUE(client_->connected);
        ASSERT_TRUE(wait_log(service(), [](const std::vector<json>& r) {
            const auto t = text_types(r);
            return std::find(t.begin(), t.end(), "p2s_mute") != t.end();
        }));
    }
    bool send_command(const json& command) { return service().command(command) == true; }
    bool server_sends(const json& message) { return send_command({{"cmd", "p2s_send"}, {"json", message}}); }

    fake_config_t config_;
    recording_commands_t commands_;
    manual_clock_t clock_;
    std::shared_ptr<ws_client_t> client_;

    std::mutex prolong_mutex_;
    std::vector<std::string> prolong_requests_;
    std::vector<std::function<void(const token_info_t&)>> prolong_replies_;
};

}  // namespace tx_test
