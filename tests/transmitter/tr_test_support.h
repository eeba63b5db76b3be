// A transmitter session for tests: settings file in a temporary folder, the
// talkback registry on the in-process fake, logins answered by the test (or
// passed to the local test service), the relogin thread on a hand-driven
// clock, and GUI work run by `drain_gui` on the test thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_timer_clock.h"
#include "foundation/ui_event_loop.h"
#include "platform/shm/fake_shared_segment.h"
#include "support/temp_dir.h"
#include "support/ui_loop_drain.h"
#include "transmitter/base_tr_processor.h"

namespace tr_test {

// The test thread is the GUI thread.
using test::drain_gui;
using test::run_gui_until;

// Logins the test answers itself.
class fake_login_t {
public:
    struct request_t {
        std::string username;
        std::string password;
        std::string hint;
        std::function<void(const con_info_t&)> on_done;
    };

    tr_login_fn fn() {
        return [this](const std::string& u, const std::string& p, const std::string& h,
                      std::function<void(const con_info_t&)> done) {
            std::lock_guard<std::mutex> l(mutex_);
            requests_.push_back({u, p, h, std::move(done)});
            changed_.notify_all();
        };
    }
    // Blocks until `n` requests were made.
    void wait_for(size_t n) {
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait(l, [&] { return requests_.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> l(mutex_);
        return requests_.size();
    }
    request_t at(size_t i) {
        std::lock_guard<std::mutex> l(mutex_);
        return requests_.at(i);
    }
    // Answers request `i` as the login service would, on the GUI thread.
    void reply(size_t i, int32_t code, const std::string& message = {}) {
        con_info_t ci;
        ci.code = static_cast<decltype(ci.code)>(code);
        ci.message = message;
        if (code == 0) {
            ci.access_token = "token";
            ci.host = "127.0.0.1:1";
        }
        at(i).on_done(ci);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<request_t> requests_;
};

// Counts every notification.
class recording_sink_t : public processor_events_t {
public:
    void output_changed() override { ++output; }
    void connection_status_changed() override { ++connection; }
    void audio_format_changed(const audio_format_t& f) override {
        ++formats;
        last_format = f;
    }
    void mute_changed() override { ++mute; }
    void latency_changed() override { ++latency; }
    void connected_clients_changed() override { ++clients; }
    void request_authorization_changed() override { ++approval; }
    void disable_remote_recorder_changed() override { ++recorder; }
    void credentials_changed(const credentials_t& c) override {
        ++credentials;
        last_credentials = c;
    }
    void session_password_changed() override { ++password; }
    void clients_user_limit_changed() override { ++limit; }
    void app_message(const nlohmann::json& m) override { messages.push_back(m); }

    std::atomic<int> output{0}, connection{0}, formats{0}, mute{0}, latency{0}, clients{0}, approval{0}, recorder{0},
        credentials{0}, password{0}, limit{0};
    audio_format_t last_format;
    credentials_t last_credentials;
    std::vector<nlohmann::json> messages;
};

// The session with a settable channel count and rate.
class test_processor_t : public base_tr_processor_t {
public:
    explicit test_processor_t(tr_session_setup_t setup, const std::string& client_id = "test-client")
        : base_tr_processor_t(std::move(setup)) {
        set_client_id(client_id);
        init();
    }
    ~test_processor_t() override { shutdown(); }

    int32_t stream_channel_count() override { return channels.load(); }
    double stream_sample_rate() override { return rate.load(); }
    uint64_t channel_mask() override { return 0; }

    std::atomic<int32_t> channels{2};
    std::atomic<double> rate{48000.0};
};

// What most tests share: a temporary folder for the settings file, the fake
// registry and login, the fake clock and a configuration.
struct session_env_t {
    test::temp_dir_t dir;
    shm::fake_shared_segments_t segments;
    fake_login_t logins;
    std::shared_ptr<evl_test::fake_timer_clock_t> clock = std::make_shared<evl_test::fake_timer_clock_t>();
    config_t config;

    std::string settings_path() const { return dir.file("com.kestrelfolk.veltrano"); }

    tr_session_setup_t setup() {
        drain_gui();  // makes the GUI loop on this thread first
        tr_session_setup_t s;
        s.config = &config;
        s.settings_path = settings_path();
        s.clock = clock;
        s.registry_opener = segments.opener();
        s.registry_name = "tb";
        s.login = logins.fn();
        s.start_http = false;
        // Clients made after a granted fake login try a closed port; they
        // retry quickly so that tearing them down never waits long.
        s.client_options.reconnect_wait = std::chrono::milliseconds(50);
        return s;
    }

    std::unique_ptr<test_processor_t> make(const std::string& client_id = "test-client") {
        return std::make_unique<test_processor_t>(setup(), client_id);
    }
};

}  // namespace tr_test
