// The suite's shared pieces: one local test service per test program
// (started on first use, reset before each test), the HTTP client started
// for each test with short time limits, a configuration pointing at the
// service, and a wait that runs the GUI loop until replies have arrived.
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/config.h"
#include "foundation/ui_event_loop.h"
#include "service/http/http_request.h"
#include "support/captured_log.h"
#include "support/event_loop.h"
#include "support/loopback_port.h"
#include "support/test_service.h"

namespace service_test {

// Iterates the GUI loop's main context until `done` holds or `limit` has
// passed; returns `done()`.
inline bool run_loop_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    GMainContext* context = g_main_context_ref_thread_default();
    // Some conditions change on other threads without waking the loop: a
    // short tick re-checks them.
    const bool ok = evl_test::run_context_until(context, done, limit, std::chrono::milliseconds(5));
    g_main_context_unref(context);
    return ok;
}

// A loopback port nobody listens on.
inline int closed_port() { return test::unused_loopback_port(SOCK_STREAM); }

// A configuration whose service addresses are those of `service`.
inline config_t config_for(const test::test_service_t& service) {
    config_t config;
    config.host = service.host();
    config.port = service.port();
    config.use_https = service.base_url().rfind("https:", 0) == 0;
    return config;
}

// The test service shared by all tests of the program (the default TLS
// mode), started on first use and ended at exit.
inline test::test_service_t& shared_service() {
    static std::unique_ptr<test::test_service_t> service = std::make_unique<test::test_service_t>();
    return *service;
}

// Base of the suites that talk to the shared service.
class service_test_t : public ::testing::Test {
protected:
    void SetUp() override {
        evl::get_ui_event_loop();
        ASSERT_TRUE(service().running()) << service().error_text();
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(service().clear_log());
        http_set_limits({5000, 2});
        client_ = std::make_unique<async_request_auto_init_t>();
        config_ = config_for(service());
    }
    void TearDown() override {
        client_.reset();
        http_set_limits(http_limits_t{});
    }

    test::test_service_t& service() { return shared_service(); }

    config_t config_;
    std::unique_ptr<async_request_auto_init_t> client_;
};

}  // namespace service_test
