// The manager, device records, id registry, capability probe and the
// device-format change, on the scripted endpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "wasapi_fixture.h"

using namespace wasapi_test;

namespace {

class manager_test : public wasapi_fixture_t {};

// Worked sequence: a, b and c get 1, 2 and 3, and asking for a again returns its id. Removing a
// and then c frees 1 and then 3, and removing an unknown text changes nothing. So d takes 3, e
// takes 1, and f, with no freed id left, gets the next new one, 4.
TEST(wasapi_id_registry, ids_start_at_one_and_are_reused_most_recently_freed_first) {
    wasapi::id_registry_t ids;
    EXPECT_EQ(ids.get_or_assign("a"), 1);
    EXPECT_EQ(ids.get_or_assign("b"), 2);
    EXPECT_EQ(ids.get_or_assign("c"), 3);
    EXPECT_EQ(ids.get_or_assign("a"), 1);
    ids.remove("a");
    ids.remove("c");
    ids.remove("unknown");
    std::string text;
    // A freed id no longer looks up to its old text.
    EXPECT_FALSE(ids.lookup(3, &text));
    EXPECT_EQ(ids.get_or_assign("d"), 3);  // freed last, reused first
    EXPECT_EQ(ids.get_or_assign("e"), 1);
    EXPECT_EQ(ids.get_or_assign("f"), 4);
    ASSERT_TRUE(ids.lookup(3, &text));
    EXPECT_EQ(text, "d");
}

// The names sort the other way from the endpoint ids, so the order seen can only come from the
// ids. The disabled capture endpoint is left out of the input list.
TEST_F(manager_test, lists_each_direction_in_endpoint_id_order_not_by_name) {
    fake->add_endpoint(endpoint_spec("out.b", ae_flow_e::render, "A speaker"), false);
    fake->add_endpoint(endpoint_spec("in.z", ae_flow_e::capture, "A mic"), false);
    fake->add_endpoint(endpoint_spec("in.a", ae_flow_e::capture, "Z mic"), false);
    fake->add_endpoint(endpoint_spec("out.a", ae_flow_e::render, "Z speaker"), false);
    auto disabled = endpoint_spec("in.m", ae_flow_e::capture);
    disabled.state = ae_state_disabled;
    fake->add_endpoint(disabled, false);
    make();

    auto inputs = wasapi::adm_devices(adm, true);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(wasapi::ad_instance_uid(inputs[0]), "in.a");
    EXPECT_EQ(wasapi::ad_instance_uid(inputs[1]), "in.z");
    EXPECT_EQ(wasapi::ad_name(inputs[0]), "Z mic");
    auto outputs = wasapi::adm_devices(adm, false);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(wasapi::ad_instance_uid(outputs[0]), "out.a");
    EXPECT_EQ(wasapi::ad_instance_uid(outputs[1]), "out.b");

    // With the default endpoint spec, a record reports two channels in its own direction and zero
    // in the other, a 48000 rate, and the rates 44100 and 48000.
    EXPECT_EQ(wasapi::ad_device_api(inputs[0]), ad_api_wasapi);
    EXPECT_EQ(wasapi::ad_num_input_channels(inputs[0]), 2);
    EXPECT_EQ(wasapi::ad_num_output_channels(inputs[0]), 0);
    EXPECT_EQ(wasapi::ad_num_output_channels(outputs[0]), 2);
    EXPECT_EQ(wasapi::ad_num_input_channels(outputs[0]), 0);
    EXPECT_EQ(wasapi::ad_sample_rate(outputs[0]), 48000.0);
    EXPECT_EQ(wasapi::ad_sample_rates(outputs[0]), (std::vector<double>{44100.0, 48000.0}));
    EXPECT_TRUE(wasapi::ad_is_available(outputs[0]));
    // A null record answers "None" and rate 0 instead of failing.
    EXPECT_EQ(wasapi::ad_name(nullptr), "None");
    EXPECT_EQ(wasapi::ad_sample_rate(nullptr), 0.0);
}

// A default is set for render only, so the capture default is null, and ad_is_default depends on
// the direction asked.
TEST_F(manager_test, ids_default_device_and_lookup_by_id_give_the_listed_records) {
    fake->add_endpoint(endpoint_spec("out.1", ae_flow_e::render), false);
    fake->add_endpoint(endpoint_spec("in.1", ae_flow_e::capture), false);
    fake->set_default(ae_flow_e::render, ae_role_e::multimedia, "out.1");
    make();
    auto out = wasapi::adm_devices(adm, false).at(0);
    const int id = wasapi::ad_device_id(out);
    EXPECT_GE(id, 1);
    EXPECT_EQ(wasapi::adm_device_by_id(adm, id), out);
    // 999 is never assigned here, so the lookup gives null.
    EXPECT_EQ(wasapi::adm_device_by_id(adm, 999), nullptr);
    EXPECT_EQ(wasapi::adm_default_device(adm, false), out);
    EXPECT_EQ(wasapi::adm_default_device(adm, true), nullptr);
    EXPECT_TRUE(wasapi::ad_is_default(out, false));
    EXPECT_FALSE(wasapi::ad_is_default(out, true));
}

// The endpoint is added without a notice, so the manager first hears of it through the default
// query. The record made there goes into the map, so the list and a second query return the same
// pointer.
TEST_F(manager_test, default_endpoint_unknown_to_the_map_is_made_and_kept) {
    make();
    fake->add_endpoint(endpoint_spec("late", ae_flow_e::capture), false);
    fake->set_default(ae_flow_e::capture, ae_role_e::multimedia, "late");
    auto d = wasapi::adm_default_device(adm, true);
    ASSERT_TRUE(d);
    EXPECT_EQ(wasapi::adm_devices(adm, true).at(0), d);
    EXPECT_EQ(wasapi::adm_default_device(adm, true), d);
}

// A format that reports rate 0 is logged once and gives rate 0, but the device stays in the list.
TEST_F(manager_test, device_whose_format_cannot_be_read_has_rate_zero_and_is_still_listed) {
    auto s = endpoint_spec("broken", ae_flow_e::render);
    s.format.sample_rate = 0;
    fake->add_endpoint(s, false);
    make();
    auto d = wasapi::adm_devices(adm, false);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(wasapi::ad_sample_rate(d[0]), 0.0);
    EXPECT_EQ(log.count("says that it works but returns 0 sample rate"), 1);
}

// The two scripted failures are used up by the probes made while the manager is created, so both
// records start unprobed with zero channels. Each later channel query probes again. The out query
// answers 0 input channels because of its direction, yet it still completes the probe.
TEST_F(manager_test, failed_probe_leaves_zero_channels_and_is_retried_by_the_next_query) {
    fake->add_endpoint(endpoint_spec("in", ae_flow_e::capture), false);
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    fake->fail(fake_op_e::data_ranges, ae_result_e::failed, 2);
    make();
    auto in = device("in");
    auto out = device("out");
    EXPECT_FALSE(in->probed.load());
    EXPECT_EQ(in->channels.load(), 0u);
    EXPECT_EQ(wasapi::ad_num_input_channels(out), 0);  // a render device, probe or not
    EXPECT_TRUE(out->probed.load());                    // that query probed again
    EXPECT_EQ(wasapi::ad_num_input_channels(in), 2);
    EXPECT_TRUE(in->probed.load());
}

// One probe scenario: the ranges reported, the candidate rates the fake accepts in exclusive mode,
// the rate list expected afterwards, and how many exclusive-mode tests are made.
struct probe_case_t {
    const char* name;
    std::vector<ae_data_range_t> ranges;
    std::vector<uint32_t> accepted;
    std::vector<double> expected;
    int tests;  // exclusive-mode tests made
};

class probe_test : public wasapi_fixture_t, public ::testing::WithParamInterface<probe_case_t> {};

TEST_P(probe_test, rates_come_from_ranges_and_tested_candidates) {
    const auto& c = GetParam();
    auto s = endpoint_spec("dev", ae_flow_e::render);
    s.ranges = c.ranges;
    s.accepted_rates = c.accepted;
    fake->add_endpoint(s, false);
    make();
    // Calls made during make() are subtracted, so only the explicit probe is counted.
    const int before = fake->calls(fake_op_e::is_format_supported);
    EXPECT_TRUE(wasapi::fetch_device_caps(device("dev")));
    EXPECT_EQ(fake->calls(fake_op_e::is_format_supported) - before, c.tests);
    EXPECT_EQ(wasapi::ad_sample_rates(device("dev")), c.expected);
    EXPECT_EQ(device("dev")->channels.load(), 2u);
}

// In narrow, the bounds 44100 and 48000 are listed with no test, and 8000, though accepted, is
// outside the range and never tested. In wide, nine tests add 16000, 48000 and 96000 to the
// bounds, while 384000 lies above the range. In none, with no range, twelve candidates are tested
// and exactly the accepted ones are listed. In two, the bounds of both ranges are listed, and one
// test finds 11025 inside 8000..16000.
INSTANTIATE_TEST_SUITE_P(
    cases, probe_test,
    ::testing::Values(
        probe_case_t{"narrow", {{2, 44100, 48000}}, {8000, 44100, 48000}, {44100, 48000}, 0},
        probe_case_t{"wide",
                     {{2, 8000, 192000}},
                     {16000, 48000, 96000, 384000},
                     {8000, 16000, 48000, 96000, 192000},
                     9},
        probe_case_t{"none", {}, {8000, 44100, 384000}, {8000, 44100, 384000}, 12},
        probe_case_t{"two", {{2, 48000, 48000}, {2, 8000, 16000}}, {11025}, {8000, 11025, 16000, 48000}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The endpoint is added without a notice, so both threads miss the map and race to make the
// record. Only one record may be inserted, and both callers must get that same pointer.
TEST_F(manager_test, two_threads_asking_for_one_new_endpoint_get_one_record) {
    make();
    fake->add_endpoint(endpoint_spec("race", ae_flow_e::capture), false);
    std::shared_ptr<wasapi::ad_cx_t> a, b;
    std::thread t1([&] { a = wasapi::find_or_create(adm, "race"); });
    std::thread t2([&] { b = wasapi::find_or_create(adm, "race"); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(wasapi::adm_devices(adm, true).size(), 1u);
}

// d keeps the record alive after the manager is released. Queries that need the manager give 0 or
// false, or refuse, while the name stored in the record is still returned.
TEST_F(manager_test, queries_after_the_manager_is_gone_answer_neutrally) {
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    make();
    auto d = device("out");
    wasapi::adm_unsubscribe(adm, &sink);
    adm.reset();
    EXPECT_EQ(wasapi::ad_device_id(d), 0);
    EXPECT_FALSE(wasapi::ad_is_available(d));
    EXPECT_FALSE(wasapi::ad_is_default(d, false));
    EXPECT_EQ(wasapi::ad_name(d), "Name of out");
    EXPECT_EQ(wasapi::ad_buffer_size(d), 0u);
    EXPECT_FALSE(wasapi::ad_set_sample_rate(d, 44100));
    recording_client_t client;
    EXPECT_FALSE(wasapi::ad_start(d, &client));
}

// A null endpoints object makes creation fail instead of giving a manager.
TEST_F(manager_test, without_endpoints_there_is_no_manager) {
    EXPECT_EQ(wasapi::adm_create(nullptr, gui.access()), nullptr);
}

// ---- device format ----

struct rate_case_t {
    // The starting format, the rate asked for, the expected result, the number of
    // set_device_format calls, and the rate and bytes per second left on the endpoint.
    const char* name;
    ae_format_t format;
    double rate;
    bool result;
    int set_calls;
    uint32_t written_rate;
    uint32_t written_bytes;
};

class sample_rate_test : public wasapi_fixture_t, public ::testing::WithParamInterface<rate_case_t> {};

TEST_P(sample_rate_test, changes_the_device_format_rate_keeping_the_rest) {
    const auto& c = GetParam();
    auto s = endpoint_spec("out", ae_flow_e::render);
    s.format = c.format;
    fake->add_endpoint(s, false);
    make();
    EXPECT_EQ(wasapi::ad_set_sample_rate(device("out"), c.rate), c.result);
    EXPECT_EQ(fake->calls(fake_op_e::set_device_format), c.set_calls);
    ae_format_t now;
    ASSERT_EQ(fake->device_format("out", &now), ae_result_e::ok);
    EXPECT_EQ(now.sample_rate, c.written_rate);
    EXPECT_EQ(now.avg_bytes_per_second, c.written_bytes);
    // block_align is kept, so only the rate and the byte rate change.
    EXPECT_EQ(now.block_align, c.format.block_align);
    EXPECT_TRUE(sink.changes().empty());  // the system announces the change, not the call
}

// In 24-bit stereo, 2 channels of 3 bytes give block_align 6, and 48000 frames of 6 bytes give
// 288000 bytes per second.
ae_format_t pcm24_48k() {
    ae_format_t f;
    f.channels = 2;
    f.sample_rate = 48000;
    f.bits_per_sample = 24;
    f.block_align = 6;
    f.avg_bytes_per_second = 288000;
    f.is_float = false;
    return f;
}

// The same rate writes nothing. 44100 gives 44100 × 6 = 264600 bytes per second. 44100.5 is
// truncated to 44100 with the same result. NaN and a negative rate are refused before any call, so
// 48000 and 288000 stay.
INSTANTIATE_TEST_SUITE_P(cases, sample_rate_test,
                         ::testing::Values(rate_case_t{"same", pcm24_48k(), 48000.0, true, 0, 48000, 288000},
                                           rate_case_t{"lower", pcm24_48k(), 44100.0, true, 1, 44100, 264600},
                                           rate_case_t{"fraction", pcm24_48k(), 44100.5, true, 1, 44100, 264600},
                                           rate_case_t{"nan", pcm24_48k(), std::nan(""), false, 0, 48000, 288000},
                                           rate_case_t{"negative", pcm24_48k(), -1.0, false, 0, 48000, 288000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each failing step makes the call return false and logs one message naming that step: first the
// write, then the read of the current format, then the lookup of a removed endpoint.
TEST_F(manager_test, failed_format_calls_are_logged_and_refused) {
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    make();
    fake->fail(fake_op_e::set_device_format, ae_result_e::failed);
    EXPECT_FALSE(wasapi::ad_set_sample_rate(device("out"), 44100));
    EXPECT_EQ(log.count("ad_set_sample_rate, PipeWire set_device_format failed: failed"), 1);
    // Now the read of the current format fails, and its own message is logged.
    fake->fail(fake_op_e::device_format, ae_result_e::failed);
    EXPECT_FALSE(wasapi::ad_set_sample_rate(device("out"), 44100));
    EXPECT_EQ(log.count("ad_set_sample_rate, PipeWire device_format failed: failed"), 1);
    auto old = device("out");
    fake->remove_endpoint("out");
    // old still holds the record, but its endpoint is gone, so the lookup fails.
    EXPECT_FALSE(wasapi::ad_set_sample_rate(old, 44100));
    EXPECT_EQ(log.count("audio_devices.win.wasapi, get_mm_device failed"), 1);
}

}  // namespace
