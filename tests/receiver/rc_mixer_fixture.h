// The receiver against the local test service with a running channel mixer
// on a stand-in output device, for suites that play its audio blocks.
#pragma once

#include <memory>

#include "mixer/channels_mixer.h"
#include "mixer/mixer_fakes.h"
#include "rc_service_fixture.h"

namespace rc_test {

class rc_mixer_fixture_t : public rc_service_fixture_t {
protected:
    void SetUp() override {
        rc_service_fixture_t::SetUp();
        if (HasFatalFailure()) return;
        mixer_ = std::make_unique<channels_mixer_t>(tr_, *rp_, nullptr);
        mixer_->output_device = out_dev_;
        mixer_->refresh_device_state();
        mixer_->running = true;
    }
    void TearDown() override {
        if (mixer_) mixer_->running = false;
        // As `main` does: the processor goes before the mixer, with no GUI
        // work between (a mixer timer still due, such as its 20 s talkback
        // check on a suite that ran long, calls the processor).
        if (rp_) {
            rp_->detach_gui(&gui_);
            rp_.reset();
        }
        mixer_.reset();
        rc_service_fixture_t::TearDown();
    }

    mixer_test::fake_tr_t tr_;
    std::shared_ptr<ad_cx_t> out_dev_ = mixer_test::detached_handle();
    std::unique_ptr<channels_mixer_t> mixer_;
};

}  // namespace rc_test
