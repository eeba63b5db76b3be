// A manager on the scripted endpoints, with a GUI loop and a change sink.
#pragma once

#include <gtest/gtest.h>

#include "foundation/thread_helpers.h"

#include "devices/wasapi/wasapi_records.h"
#include "wasapi_test_support.h"
#include "platform/pipewire/fake_audio_endpoints.h"

namespace wasapi_test {

inline fake_endpoint_spec_t endpoint_spec(const std::string& id, ae_flow_e flow, const std::string& name = "") {
    fake_endpoint_spec_t s;
    s.id = id;
    s.name = name.empty() ? "Name of " + id : name;
    s.flow = flow;
    return s;
}

class wasapi_fixture_t : public ::testing::Test {
protected:
    // Watch threads that never tick on their own: tests call the check.
    static wasapi::adm_options_t quiet_watch() {
        wasapi::adm_options_t o;
        o.watch_interval = std::chrono::hours(1);
        return o;
    }

    void make(const wasapi::adm_options_t& options = quiet_watch()) {
        adm = wasapi::adm_create(fake, gui.access(), options);
        ASSERT_TRUE(adm);
        wasapi::adm_subscribe(adm, &sink);
    }

    void TearDown() override {
        if (adm) wasapi::adm_unsubscribe(adm, &sink);
        adm.reset();
        gui.run_ready();
        // A stream released on a thread of its own still calls into the
        // fakes and the log, which go next.
        shared::wait_for_detached_jobs();
    }

    std::shared_ptr<wasapi::ad_cx_t> device(const std::string& id) {
        std::shared_lock l(adm->devices_lock);
        auto it = adm->devices.find(id);
        return it == adm->devices.end() ? nullptr : it->second;
    }

    std::shared_ptr<wasapi::ad_stream_cx_t> stream_of(const std::shared_ptr<wasapi::ad_cx_t>& d,
                                                      wasapi::audio_callback_it* cb) {
        std::shared_lock l(d->streams_lock);
        auto it = d->streams.find(cb);
        return it == d->streams.end() ? nullptr : it->second;
    }

    test::captured_log_t log;
    gui_loop_t gui;
    std::shared_ptr<fake_audio_endpoints_t> fake = std::make_shared<fake_audio_endpoints_t>();
    std::shared_ptr<wasapi::adm_cx_t> adm;
    recording_sink_t sink;
};

}  // namespace wasapi_test
