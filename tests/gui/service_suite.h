// Suite layers over a GUI fixture: a display of the suite's own, and a local
// test service started once for the suite (with a receiver set-up that
// points the receiver at it).
#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "foundation/config.h"
#include "receiver/receiver_processor.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace gui_test {

// The clipboard is the display's: an empty DISPLAY makes the suite's
// display a private Xvfb when the suite has the process to itself.
template <class base_tt>
class own_display_tt : public base_tt {
protected:
    static void SetUpTestSuite() {
        if (gdk_display_get_default() == nullptr) own_display_ = new test::scoped_env_t("DISPLAY", "");
        base_tt::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        base_tt::TearDownTestSuite();
        delete own_display_;
        own_display_ = nullptr;
    }

    static inline test::scoped_env_t* own_display_ = nullptr;
};

// The suite's own test service; every test needs it running.
template <class base_tt>
class with_test_service_tt : public base_tt {
protected:
    static void SetUpTestSuite() {
        base_tt::SetUpTestSuite();
        service_ = new test::test_service_t;
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        base_tt::TearDownTestSuite();
    }
    void SetUp() override {
        ASSERT_TRUE(service_->running()) << service_->error_text();
        base_tt::SetUp();
    }
    // A receiver that joins sessions on the suite's service (for a
    // `receiver_setup` override).
    rc_session_setup_t receiver_on_service() {
        config_.host = service_->host();
        config_.port = service_->port();
        config_.use_https = true;
        rc_session_setup_t s;
        s.config = &config_;
        s.settings_path = this->home_.file("rc-settings");
        return s;
    }

    static inline test::test_service_t* service_ = nullptr;
    config_t config_;
};

}  // namespace gui_test
