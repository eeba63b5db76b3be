// Endpoint notices and endpoint volume, on the scripted endpoints.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <cmath>

#include "wasapi_fixture.h"

using namespace wasapi_test;

namespace {

class notifications_test : public wasapi_fixture_t {};

// add_endpoint without false sends a notice. The manager inserts the record and calls the sink on
// the notifying thread itself, here the test thread, with the list flag set.
TEST_F(notifications_test, added_endpoint_is_listed_and_announced_on_the_notifying_thread) {
    make();
    fake->add_endpoint(endpoint_spec("new", ae_flow_e::capture));
    ASSERT_EQ(wasapi::adm_devices(adm, true).size(), 1u);
    auto changes = sink.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].list);
    EXPECT_EQ(changes[0].thread, std::this_thread::get_id());
}

// Removal takes the record out of the map inside the notice, but stopping its streams and telling
// the sink are posted to the GUI loop. Once run_ready has run them, the old id no longer resolves.
TEST_F(notifications_test, removal_leaves_the_list_at_once_and_stops_streams_on_the_gui_loop) {
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    fake->add_endpoint(endpoint_spec("other", ae_flow_e::render), false);
    make();
    auto d = device("out");
    const int id = wasapi::ad_device_id(d);
    recording_client_t client;
    // A running stream lets the test see the deferred stop.
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    ASSERT_EQ(fake->running_stream_count("out"), 1);

    fake->remove_endpoint("out");
    EXPECT_EQ(wasapi::adm_devices(adm, false).size(), 1u);  // gone from the list at once
    EXPECT_EQ(sink.list_changes(), 0);                      // the notice waits for the GUI loop
    EXPECT_EQ(fake->stream_count("out"), 1);                // and so does the stop

    gui.run_ready();
    EXPECT_EQ(fake->stream_count("out"), 0);
    ASSERT_EQ(sink.list_changes(), 1);
    EXPECT_EQ(sink.changes()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(wasapi::adm_device_by_id(adm, id), nullptr);  // its id was freed
    // The old record still answers what it knows.
    EXPECT_EQ(wasapi::ad_name(d), "Name of out");
    EXPECT_FALSE(wasapi::ad_is_available(d));
}

// a, b and c get ids in turn. Removing a and then b frees b's id last, so when b returns as a new
// record it gets that id back.
TEST_F(notifications_test, returning_endpoint_gets_a_new_record_and_the_most_recently_freed_id) {
    for (const char* id : {"a", "b", "c"}) fake->add_endpoint(endpoint_spec(id, ae_flow_e::render), false);
    make();
    const int id_a = wasapi::ad_device_id(device("a"));
    const int id_b = wasapi::ad_device_id(device("b"));
    // c also takes an id, so only the ids freed by a and b can be reused.
    wasapi::ad_device_id(device("c"));
    auto old_b = device("b");
    fake->remove_endpoint("a");
    fake->remove_endpoint("b");
    gui.run_ready();
    fake->add_endpoint(endpoint_spec("b", ae_flow_e::render));
    auto new_b = device("b");
    ASSERT_TRUE(new_b);
    EXPECT_NE(new_b, old_b);
    EXPECT_EQ(wasapi::ad_device_id(new_b), id_b);  // freed last, reused first
    EXPECT_NE(id_a, id_b);
}

// Disabling works like removal: the record leaves the map at once, and its streams are stopped on
// the GUI loop, which empties even the old record's stream map. Enabling again builds a new record
// that holds none of those streams.
TEST_F(notifications_test, disabled_and_enabled_again_makes_a_new_record_without_the_old_streams) {
    fake->add_endpoint(endpoint_spec("in", ae_flow_e::capture), false);
    make();
    auto old = device("in");
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(old, &client));
    fake->set_state("in", ae_state_disabled);
    EXPECT_EQ(device("in"), nullptr);
    gui.run_ready();
    EXPECT_EQ(fake->stream_count("in"), 0);
    {
        std::shared_lock l(old->streams_lock);
        EXPECT_TRUE(old->streams.empty());
    }
    fake->set_state("in", ae_state_active);
    auto fresh = device("in");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(sink.list_changes(), 2);  // removal (GUI loop), then activation
}

// Only default changes for the multimedia role reach the sink. An empty id means there is no
// default, so that notice carries a null device.
TEST_F(notifications_test, default_changes_count_only_for_the_multimedia_role) {
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    make();
    fake->set_default(ae_flow_e::render, ae_role_e::console, "out");
    EXPECT_TRUE(sink.changes().empty());
    fake->set_default(ae_flow_e::render, ae_role_e::multimedia, "out");
    fake->set_default(ae_flow_e::render, ae_role_e::multimedia, "");
    auto changes = sink.changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].what, unsigned(adcf_default_device));
    EXPECT_EQ(changes[0].device, device("out"));
    EXPECT_EQ(changes[1].what, unsigned(adcf_default_device));
    EXPECT_EQ(changes[1].device, nullptr);
}

// Unlike removal, a rename is told at once on the notifying thread, for the current record.
TEST_F(notifications_test, name_change_is_told_at_once) {
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    make();
    fake->rename("out", "New name");
    auto changes = sink.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].what, unsigned(adcf_name));
    EXPECT_EQ(changes[0].device, device("out"));
}

// A worker job handles the format change, so the test waits for its notices. The record is parsed
// again and gives the new rate and six channels. Render and capture get different change bit sets,
// 0x5e and 0x3e, both sent from a thread other than the test's.
TEST_F(notifications_test, format_change_reparses_and_tells_0x5e_or_0x3e_from_the_worker) {
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    fake->add_endpoint(endpoint_spec("in", ae_flow_e::capture), false);
    make();
    fake->change_format("out", ae_float_format(6, 96000), {{6, 8000, 96000}});
    ASSERT_TRUE(sink.wait_for_device_changes(1));
    auto out = device("out");
    EXPECT_EQ(wasapi::ad_sample_rate(out), 96000.0);
    EXPECT_EQ(wasapi::ad_num_output_channels(out), 6);
    // The list holds the bounds of the new 8000..96000 range plus the candidates probed inside it.
    EXPECT_EQ(wasapi::ad_sample_rates(out), (std::vector<double>{8000, 44100, 48000, 96000}));
    fake->change_format("in", ae_float_format(1, 44100), {{1, 44100, 44100}});
    ASSERT_TRUE(sink.wait_for_device_changes(2));
    auto changes = sink.changes();
    EXPECT_EQ(changes[0].what, 0x5eu);
    EXPECT_EQ(changes[0].device, out);
    EXPECT_NE(changes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(changes[1].what, 0x3eu);
    EXPECT_EQ(wasapi::ad_num_input_channels(device("in")), 1);
}

// Renaming an unknown endpoint, renaming a disabled one and removing one never listed all end
// without a notice or posted work.
TEST_F(notifications_test, notices_for_unreachable_or_inactive_endpoints_end_quietly) {
    make();
    fake->rename("nobody", "x");
    auto s = endpoint_spec("off", ae_flow_e::render);
    s.state = ae_state_disabled;
    fake->add_endpoint(s, false);
    fake->rename("off", "y");
    fake->remove_endpoint("never-listed");
    gui.run_ready();
    EXPECT_TRUE(sink.changes().empty());
}

// The flow, the new level and mute state, and the bits expected in order.
struct volume_case_t {
    const char* name;
    ae_flow_e flow;
    float level;
    bool muted;
    std::vector<unsigned> expected;
};

class volume_notice_test : public wasapi_fixture_t, public ::testing::WithParamInterface<volume_case_t> {};

// Once subscribed, the sink gets one notice per changed property, volume before mute, with bits
// for the device's direction.
TEST_P(volume_notice_test, sends_the_bits_of_what_changed_volume_first) {
    const auto& c = GetParam();
    fake->add_endpoint(endpoint_spec("dev", c.flow), false);
    make();
    wasapi::ad_subscribe_volume(device("dev"));
    fake->set_volume("dev", c.level, c.muted);
    EXPECT_EQ(sink.whats(), c.expected);
}

// The endpoint starts at level 1 and unmuted, so setting those again sends nothing. A NaN level is
// reported as a volume change, since it never compares equal to the previous level.
INSTANTIATE_TEST_SUITE_P(
    cases, volume_notice_test,
    ::testing::Values(volume_case_t{"nothing", ae_flow_e::render, 1.0f, false, {}},
                      volume_case_t{"render_volume", ae_flow_e::render, 0.5f, false, {adcf_output_volume}},
                      volume_case_t{"render_mute_only", ae_flow_e::render, 1.0f, true, {adcf_output_mute}},
                      volume_case_t{"render_both", ae_flow_e::render, 0.2f, true, {adcf_output_volume, adcf_output_mute}},
                      volume_case_t{"capture_both", ae_flow_e::capture, 0.2f, true, {adcf_input_volume, adcf_input_mute}},
                      volume_case_t{"nan_counts", ae_flow_e::capture, std::nanf(""), false, {adcf_input_volume}}),
    [](const auto& info) { return std::string(info.param.name); });

// A change before subscribing is not told. A second subscribe still leaves one callback
// registered, and one unsubscribe removes it, so only the 0.4 change is reported.
TEST_F(notifications_test, volume_notices_only_between_subscribe_and_unsubscribe) {
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    make();
    auto d = device("out");
    fake->set_volume("out", 0.3f, false);
    EXPECT_TRUE(sink.changes().empty());
    wasapi::ad_subscribe_volume(d);
    wasapi::ad_subscribe_volume(d);
    EXPECT_EQ(fake->volume_callback_count("out"), 1);
    fake->set_volume("out", 0.4f, false);
    wasapi::ad_unsubscribe_volume(d);
    EXPECT_EQ(fake->volume_callback_count("out"), 0);
    fake->set_volume("out", 0.5f, false);
    EXPECT_EQ(sink.whats(), std::vector<unsigned>{adcf_output_volume});
}

TEST_F(notifications_test, volume_operations_reach_the_endpoint) {
    auto s = endpoint_spec("out", ae_flow_e::render);
    s.volume = 0.5f;
    s.min_db = -60.0f;
    s.max_db = 0.0f;
    fake->add_endpoint(s, false);
    make();
    auto d = device("out");
    EXPECT_TRUE(wasapi::ad_has_scalar_volume(d));
    EXPECT_TRUE(wasapi::ad_has_db_volume(d));
    EXPECT_TRUE(wasapi::ad_has_mute(d));
    EXPECT_FLOAT_EQ(wasapi::ad_scalar_volume(d), 0.5f);
    // With the range -60..0, the expected dB is 60 × log10(0.5), about -18.06. Setting 0 dB, the
    // top of the range, then reads back as scalar 1.0.
    EXPECT_NEAR(wasapi::ad_db_volume(d), 60.0f * std::log10(0.5f), 1e-4);
    EXPECT_EQ(wasapi::ad_db_volume_range(d), (std::pair<float, float>{-60.0f, 0.0f}));
    EXPECT_TRUE(wasapi::ad_set_scalar_volume(d, 0.25f));
    EXPECT_FLOAT_EQ(wasapi::ad_scalar_volume(d), 0.25f);
    EXPECT_TRUE(wasapi::ad_set_db_volume(d, 0.0f));
    EXPECT_FLOAT_EQ(wasapi::ad_scalar_volume(d), 1.0f);
    EXPECT_TRUE(wasapi::ad_set_mute(d, true));
    EXPECT_TRUE(wasapi::ad_mute(d));
    // Two failed reads make the level and mute queries give their neutral values, 0 and false.
    fake->fail(fake_op_e::volume_get, ae_result_e::failed, 2);
    EXPECT_EQ(wasapi::ad_scalar_volume(d), 0.0f);
    EXPECT_FALSE(wasapi::ad_mute(d));
}

// Without volume, the queries give neutral values. Subscribing tries to open the volume, logs the
// not-found error once and goes on.
TEST_F(notifications_test, endpoint_without_volume_gives_neutral_answers_and_one_message) {
    auto s = endpoint_spec("out", ae_flow_e::render);
    s.has_volume = false;
    fake->add_endpoint(s, false);
    make();
    auto d = device("out");
    EXPECT_FALSE(wasapi::ad_has_scalar_volume(d));
    EXPECT_FALSE(wasapi::ad_has_mute(d));
    EXPECT_EQ(wasapi::ad_scalar_volume(d), 0.0f);
    EXPECT_EQ(wasapi::ad_db_volume_range(d), (std::pair<float, float>{0.0f, 0.0f}));
    EXPECT_FALSE(wasapi::ad_set_mute(d, true));
    wasapi::ad_subscribe_volume(d);
    EXPECT_EQ(log.count("ad_volume_cx_t::init, PipeWire open_volume error: not found"), 1);
    // A null record gives false rather than failing.
    EXPECT_FALSE(wasapi::ad_has_db_volume(nullptr));
}

// The manager registers one notification sink, and the volume subscription adds one callback.
// Releasing the manager removes both, so a later notified addition reaches nobody.
TEST_F(notifications_test, destroying_the_manager_unregisters_everything) {
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    make();
    wasapi::ad_subscribe_volume(device("out"));
    EXPECT_EQ(fake->notification_sink_count(), 1);
    EXPECT_EQ(fake->volume_callback_count("out"), 1);
    wasapi::adm_unsubscribe(adm, &sink);
    adm.reset();
    EXPECT_EQ(fake->notification_sink_count(), 0);
    EXPECT_EQ(fake->volume_callback_count("out"), 0);
    fake->add_endpoint(endpoint_spec("after", ae_flow_e::render));  // nobody listens: no crash
}

}  // namespace

namespace {

// Holds every notice, of either kind, until released.
class blocking_sink_t : public wasapi::audio_device_change_it {
public:
    // Both kinds of notice go through hold, so whichever arrives first blocks its thread.
    void audio_device_list_changed(const std::shared_ptr<wasapi::adm_cx_t>&) override { hold(); }
    void audio_device_changed(const std::shared_ptr<wasapi::adm_cx_t>&, const std::shared_ptr<wasapi::ad_cx_t>&,
                              unsigned) override {
        hold();
    }
    // Marks entry and wakes the waiting test, then waits up to ten seconds for released, so a
    // failing test cannot hang forever.
    void hold() {
        std::unique_lock l(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(10), [&] { return released; });
    }
    // Guards entered and released. The test and the blocked notice both wait on cv with it.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
};

// The blocked worker job keeps the only reference left after adm.reset(). Once released, the job
// ends, the last reference goes, and the manager must unregister from the fake. The test waits for
// that while the GUI loop keeps running.
TEST(wasapi_manager_lifetime, worker_job_holding_the_last_reference_ends_the_manager_safely) {
    test::captured_log_t log;
    gui_loop_t gui;
    auto fake = std::make_shared<fake_audio_endpoints_t>();
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    blocking_sink_t sink;
    auto adm = wasapi::adm_create(fake, gui.access());
    ASSERT_TRUE(adm);
    wasapi::adm_subscribe(adm, &sink);
    std::weak_ptr<wasapi::adm_cx_t> weak = adm;
    // The format change is told from the worker, so the sink blocks that job.
    fake->change_format("out", ae_float_format(2, 44100), {{2, 44100, 44100}});  // the worker tells it
    {
        std::unique_lock l(sink.m);
        ASSERT_TRUE(sink.cv.wait_for(l, std::chrono::seconds(10), [&] { return sink.entered; }));
    }
    adm.reset();  // the running job now holds the manager alone
    // The weak pointer still resolving shows that the job is the holder.
    EXPECT_FALSE(weak.expired());
    {
        std::lock_guard l(sink.m);
        sink.released = true;
    }
    sink.cv.notify_all();
    // The reference count drops before the destructor has run on the worker.
    EXPECT_TRUE(gui.run_until([&] { return weak.expired() && fake->notification_sink_count() == 0; }));
    EXPECT_EQ(fake->notification_sink_count(), 0);
}

// When a notice holds the last reference to the manager, the endpoints must
// not be destroyed on their own notice thread: PipeWire's endpoints join that
// thread in their destructor, which aborted the process.
TEST(wasapi_manager_lifetime, notice_holding_the_last_reference_ends_the_endpoints_elsewhere) {
    test::captured_log_t log;
    gui_loop_t gui;
    auto fake = std::make_shared<fake_audio_endpoints_t>();
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    std::mutex destroyed_m;
    std::optional<std::thread::id> destroyed_on;
    fake->on_destroyed = [&] {
        std::lock_guard l(destroyed_m);
        destroyed_on = std::this_thread::get_id();
    };
    blocking_sink_t sink;
    auto adm = wasapi::adm_create(fake, gui.access());
    ASSERT_TRUE(adm);
    wasapi::adm_subscribe(adm, &sink);

    // Only a raw pointer is captured, so once fake and adm are reset, the manager held by the
    // blocked notice owns the endpoints alone.
    std::thread notice([raw = fake.get()] {
        // Tells the fake which thread is its notice thread.
        raw->notice_thread = std::this_thread::get_id();
        raw->add_endpoint(endpoint_spec("in", ae_flow_e::capture));  // tells the sink on this thread
    });
    // Read before join, since a joined thread reports no id.
    const std::thread::id notice_id = notice.get_id();
    {
        std::unique_lock l(sink.m);
        ASSERT_TRUE(sink.cv.wait_for(l, std::chrono::seconds(10), [&] { return sink.entered; }));
    }
    adm.reset();
    fake.reset();  // the running notice now holds the manager, and through it the endpoints, alone
    {
        std::lock_guard l(sink.m);
        sink.released = true;
    }
    sink.cv.notify_all();
    notice.join();
    // Polls under the lock until on_destroyed has run or ten seconds pass, since the endpoints may
    // be destroyed on another thread after join returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard l(destroyed_m);
            if (destroyed_on || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::yield();
    }
    std::lock_guard l(destroyed_m);
    ASSERT_TRUE(destroyed_on.has_value());
    // The endpoints must have been destroyed somewhere other than the notice thread.
    EXPECT_NE(*destroyed_on, notice_id);
}

}  // namespace
