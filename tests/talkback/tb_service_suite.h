// A suite with the local test service serving talkback (its control leg on
// port 443 of a loopback address), started once for the suite. Without the
// right to bind that port (root or CAP_NET_BIND_SERVICE) every test skips.
#pragma once

#include <gtest/gtest.h>

#include "support/test_service.h"

namespace tb_test {

inline constexpr const char* no_port_443_text =
    "serving talkback needs the right to bind port 443 (root or CAP_NET_BIND_SERVICE)";

class tb_service_suite_t : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::can_bind_loopback_port(443)) return;
        test::test_service_options_t o;
        o.talkback = true;
        service_ = new test::test_service_t(o);
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        if (!test::can_bind_loopback_port(443)) GTEST_SKIP() << no_port_443_text;
        ASSERT_TRUE(service_->running()) << service_->error_text();
        ASSERT_FALSE(service_->talkback_host().empty()) << service_->error_text();
    }

    static inline test::test_service_t* service_ = nullptr;
};

}  // namespace tb_test
