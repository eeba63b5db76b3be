// Handles of the front-end: one per back-end device object, the dispatch of
// device operations, invalid handles and the purge of stale ones.

#include <functional>
#include <string>

#include "frontend_fixture.h"

namespace {

using frontend_test::frontend_fixture_t;

using handles_t = std::vector<std::shared_ptr<ad_cx_t>>;

// Collects the display names in list order, so a whole listing can be checked with one comparison.
std::vector<std::string> names(const handles_t& list) {
    std::vector<std::string> out;
    for (auto& h : list) out.push_back(ad_name(h));
    return out;
}

// Counts matches that may overlap, because the search resumes one character after a match rather
// than after its end: "aaa" with needle "aa" gives 2.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

using handles_test = frontend_fixture_t;

// Checks that each back-end device has one handle, whether it is reached through a list, a default
// or an id.
TEST_F(handles_test, one_stable_handle_per_device_across_lists_defaults_and_ids) {
    const handles_t in = adm_devices(adm, true);
    const handles_t out = adm_devices(adm, false);
    // Drivers by name for both directions, then the endpoints of the direction.
    EXPECT_EQ(names(in), (std::vector<std::string>{"JACK: Alpha", "JACK: Beta", "PipeWire: Name of in-a"}));
    EXPECT_EQ(names(out), (std::vector<std::string>{"JACK: Alpha", "JACK: Beta", "PipeWire: Name of out-a",
                                                    "PipeWire: Name of out-b"}));
    // Listing again returns the same shared pointers, not new handles for the same devices.
    EXPECT_EQ(adm_devices(adm, true), in);
    EXPECT_EQ(adm_devices(adm, false), out);
    // A driver serves both directions under one handle. Alpha sorts first by name even though Beta
    // was registered first.
    EXPECT_EQ(in[0], out[0]);
    EXPECT_EQ(in[1], out[1]);
    // Five handles: two drivers plus out-a, out-b and in-a. The drivers are not counted twice.
    EXPECT_EQ(adm->handles.size(), 5u);

    // The render default is an endpoint; without a capture default the first
    // driver stands in.
    EXPECT_EQ(adm_default_device(adm, false), out[3]);
    // in[0] is Alpha, the first driver by name.
    EXPECT_EQ(adm_default_device(adm, true), in[0]);
    EXPECT_TRUE(ad_is_default(out[3], false));
    EXPECT_FALSE(ad_is_default(out[2], false));
    EXPECT_TRUE(ad_is_default(in[0], true));
    EXPECT_FALSE(ad_is_default(in[1], true));

    // Each handle's id leads back to the same handle. Driver ids are 8192 or more, and endpoint
    // ids stay below that.
    for (const auto& list : {in, out})
        for (const auto& h : list) {
            const int id = ad_device_id(h);
            EXPECT_EQ(adm_device_by_id(adm, id), h) << ad_name(h) << " id " << id;
            EXPECT_EQ(ad_device_id(h) >= 8192, ad_device_api(h) == ad_api_asio) << ad_name(h);
        }
    // Neither an unknown id nor 0 finds a handle. 0 is also the id an invalid handle reports.
    EXPECT_EQ(adm_device_by_id(adm, 4242), nullptr);
    EXPECT_EQ(adm_device_by_id(adm, 0), nullptr);

    EXPECT_EQ(ad_device_api(in[0]), ad_api_asio);
    EXPECT_EQ(ad_device_api(in[2]), ad_api_wasapi);
    // A driver's instance uid is its registry key in braces. An endpoint's uid is its endpoint id
    // unchanged.
    EXPECT_EQ(ad_instance_uid(in[0]), "{drv-a}");
    EXPECT_EQ(ad_instance_uid(in[2]), "in-a");
    // None of these calls on live handles wrote the invalid-device line.
    EXPECT_EQ(log.count("invalid device"), 0) << log.text();
}

TEST_F(handles_test, a_handle_made_by_a_block_or_notice_is_the_listed_one) {
    // The default is met first, the list later: one handle all the same.
    const auto def = adm_default_device(adm, false);
    ASSERT_TRUE(def);
    EXPECT_EQ(adm_devices(adm, false).back(), def);
    // adm_handle_of maps a back-end device object to its front-end handle. A null object or a null
    // manager gives null.
    EXPECT_EQ(adm_handle_of(adm, wasapi::adm_default_device(wasapi_adm, false)), def);
    EXPECT_EQ(adm_handle_of(adm, std::shared_ptr<wasapi::ad_cx_t>()), nullptr);
    EXPECT_EQ(adm_handle_of(nullptr, wasapi::adm_default_device(wasapi_adm, false)), nullptr);
}

TEST_F(handles_test, device_operations_are_answered_by_the_handles_own_back_end) {
    const handles_t out = adm_devices(adm, false);
    ASSERT_EQ(out.size(), 4u);
    // The back-end lists come in the same order as the front-end's driver part (Alpha, Beta) and
    // its endpoint part (out-a, out-b). The pairing below relies on this.
    const auto a = asio::list_devices(asio_adm);  // Alpha, Beta
    const auto w = wasapi::adm_devices(wasapi_adm, false);  // out-a, out-b

    // Each case turns both answers into strings, so answers of every type fit one vector and one
    // comparison.
    struct pair_t {
        std::shared_ptr<ad_cx_t> handle;
        std::function<std::string()> back_end;  // what the back-end itself says
        std::function<std::string()> front_end;
    };
    // Joins the values with a trailing comma each, e.g. {44100, 48000} gives "44100,48000,".
    auto text = [](auto v) {
        std::string s;
        for (auto x : v) s += std::to_string(x) + ",";
        return s;
    };
    std::vector<pair_t> cases;
    // out[0] and out[1] are the drivers, paired with a[0] and a[1].
    for (int i = 0; i < 2; ++i) {
        const auto h = out[i];
        const auto d = a[i];
        cases.push_back({h, [=] { return std::to_string(asio::ad_num_input_channels(d)); },
                         [=] { return std::to_string(ad_num_input_channels(h)); }});
        cases.push_back({h, [=] { return std::to_string(asio::ad_num_output_channels(d)); },
                         [=] { return std::to_string(ad_num_output_channels(h)); }});
        cases.push_back({h, [=] { return text(asio::ad_sample_rates(d)); }, [=] { return text(ad_sample_rates(h)); }});
        cases.push_back({h, [=] { return std::to_string(asio::ad_sample_rate(d)); },
                         [=] { return std::to_string(ad_sample_rate(h)); }});
        // The front-end's buffer-size query takes a sample rate and the driver's does not, so
        // 44100 only reaches the front-end side.
        cases.push_back({h, [=] { return text(asio::ad_buffer_sizes(d)); },
                         [=] { return text(ad_buffer_sizes(h, 44100)); }});
        cases.push_back({h, [=] { return std::to_string(asio::ad_buffer_size(d)); },
                         [=] { return std::to_string(ad_buffer_size(h)); }});
        cases.push_back({h, [=] { return std::to_string(asio::ad_latency(d, true)); },
                         [=] { return std::to_string(ad_latency(h, true)); }});
        cases.push_back({h, [=] { return std::to_string(asio::ad_latency(d, false)); },
                         [=] { return std::to_string(ad_latency(h, false)); }});
        cases.push_back({h, [=] { return std::to_string(asio::ad_is_available(d)); },
                         [=] { return std::to_string(ad_is_available(h)); }});
    }
    // out[2] and out[3] are the endpoints, paired with w[0] and w[1].
    for (int i = 0; i < 2; ++i) {
        const auto h = out[2 + i];
        const auto d = w[i];
        cases.push_back({h, [=] { return std::to_string(wasapi::ad_num_output_channels(d)); },
                         [=] { return std::to_string(ad_num_output_channels(h)); }});
        cases.push_back({h, [=] { return text(wasapi::ad_sample_rates(d)); }, [=] { return text(ad_sample_rates(h)); }});
        cases.push_back({h, [=] { return text(wasapi::ad_buffer_sizes(d, 44100)); },
                         [=] { return text(ad_buffer_sizes(h, 44100)); }});
        cases.push_back({h, [=] { return std::to_string(wasapi::ad_buffer_size(d)); },
                         [=] { return std::to_string(ad_buffer_size(h)); }});
        // The front-end volume calls take a direction. false asks about output, matching these
        // render endpoints.
        cases.push_back({h, [=] { return std::to_string(wasapi::ad_has_scalar_volume(d)); },
                         [=] { return std::to_string(ad_has_scalar_volume(h, false)); }});
        cases.push_back({h, [=] { return std::to_string(wasapi::ad_db_volume_range(d).first); },
                         [=] { return std::to_string(ad_db_volume_range(h, false).first); }});
        cases.push_back({h, [=] { return wasapi::ad_matching_device_id(d); }, [=] { return ad_matching_device_id(h); }});
    }
    // The case index in the message shows which pairing failed.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].front_end(), cases[i].back_end()) << "case " << i << " on " << ad_name(cases[i].handle);

    // The drivers differ, so a wrong driver would show.
    EXPECT_EQ(ad_num_input_channels(out[0]), 4);
    // Alpha was given 4 inputs by the fixture, so a handle dispatched to Beta would answer 2 here.
    EXPECT_EQ(ad_num_input_channels(out[1]), 2);

    // Endpoint volume is the endpoint's alone: a driver answers neutrally and
    // silently.
    EXPECT_TRUE(ad_has_scalar_volume(out[2], false));
    // The set goes through to the endpoint, so the read-back returns the new value.
    EXPECT_TRUE(ad_set_scalar_volume(out[2], false, 0.25f));
    EXPECT_FLOAT_EQ(ad_scalar_volume(out[2], false), 0.25f);
    EXPECT_FALSE(ad_has_scalar_volume(out[0], false));
    EXPECT_FALSE(ad_set_mute(out[0], false, true));
    EXPECT_EQ(ad_db_volume_range(out[0], false), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(ad_matching_device_id(out[0]), "");
    ad_subscribe_volume(out[0]);
    ad_unsubscribe_volume(out[0]);
    EXPECT_EQ(log.count("invalid device"), 0) << log.text();
}

// Removing an endpoint should purge its handle, leaving the test's copy invalid with neutral
// answers.
TEST_F(handles_test, a_removed_endpoint_leaves_an_invalid_handle_with_neutral_answers) {
    auto in = adm_devices(adm, true).back();
    ASSERT_EQ(ad_instance_uid(in), "in-a");
    const ad_cx_t* raw = in.get();
    endpoints->remove_endpoint("in-a");
    // The removal is handled on the GUI loop, so the loop runs until the sink has heard at least
    // one notice.
    ASSERT_TRUE(gui.run_until([&] { return sink.count() > 0; }));
    ASSERT_FALSE(holds_handle(raw));  // purged before the sinks heard of it
    EXPECT_TRUE(adm->wasapi_handles.empty());

    // Every operation: its neutral answer, and its one line where it has one.
    char pointer[32];
    // Formats the address with %p, as the log line does, so the expected line can be matched
    // exactly.
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<const void*>(raw));
    struct case_t {
        // op names the operation in the expected log line. A null op means the call must log
        // nothing.
        const char* op;  // the name in the line; null: no line
        std::function<bool()> neutral;
    };
    const std::vector<case_t> cases = {
        {"ad_device_id", [&] { return ad_device_id(in) == 0; }},
        {nullptr, [&] { return ad_instance_uid(in) == "unknown_instance_uid"; }},
        {nullptr, [&] { return ad_name(in) == "Unknown"; }},
        {nullptr, [&] { return !ad_is_available(in); }},
        {nullptr, [&] { return !ad_is_default(in, true); }},
        {nullptr, [&] { return ad_num_input_channels(in) == 0 && ad_num_output_channels(in) == 0; }},
        {nullptr, [&] { return ad_sample_rate(in) == 0.0 && ad_sample_rates(in).empty(); }},
        {nullptr, [&] { return !ad_set_sample_rate(in, 48000); }},
        {nullptr, [&] { return ad_buffer_size(in) == 0 && ad_buffer_sizes(in, 48000).empty(); }},
        {nullptr, [&] { return !ad_set_buffer_size(in, 256); }},
        {nullptr, [&] { return ad_latency(in, false) == 0; }},
        {nullptr, [&] {
             // These calls return nothing. The case passes if they neither fail nor log.
             ad_asio_request_reprobe(in);
             ad_subscribe_volume(in);
             ad_unsubscribe_volume(in);
             return true;
         }},
        {"ad_has_scalar_volume", [&] { return !ad_has_scalar_volume(in, true); }},
        {"ad_has_db_volume", [&] { return !ad_has_db_volume(in, true); }},
        {"ad_has_mute", [&] { return !ad_has_mute(in, true); }},
        {"ad_scalar_volume", [&] { return ad_scalar_volume(in, true) == 0.0f; }},
        {"ad_db_volume", [&] { return ad_db_volume(in, true) == 0.0f; }},
        {"ad_db_volume_range", [&] { return ad_db_volume_range(in, true) == std::make_pair(0.0f, 0.0f); }},
        {"ad_mute", [&] { return !ad_mute(in, true); }},
        {"ad_set_scalar_volume", [&] { return !ad_set_scalar_volume(in, true, 0.5f); }},
        {"ad_set_db_volume", [&] { return !ad_set_db_volume(in, true, -6.0f); }},
        {"ad_set_mute", [&] { return !ad_set_mute(in, true, true); }},
        {"ad_matching_device_id", [&] { return ad_matching_device_id(in).empty(); }},
    };
    for (const auto& c : cases) {
        const std::string before = log.text();
        EXPECT_TRUE(c.neutral()) << (c.op ? c.op : "");
        // Only the text added by this one call is checked, taken as the log past its earlier
        // length.
        const std::string added = log.text().substr(before.size());
        if (c.op != nullptr) {
            const std::string line = std::string("audio_devices.win.comp ") + c.op +
                                     " called on an invalid device with pointer: " + pointer +
                                     ", likely all will fall apart";
            // Exactly one matching line and exactly one newline, so the call logged nothing else.
            EXPECT_EQ(count_of(added, line), 1) << added;
            EXPECT_EQ(count_of(added, "\n"), 1) << added;
        } else {
            // The non-volume operations answer neutrally and log nothing.
            EXPECT_EQ(added, "") << "case " << (&c - cases.data());
        }
    }
    {
        const std::string before = log.text();
        // ad_device_api still answers wasapi for the invalid handle, but it logs its own line in
        // place of the usual invalid-device text.
        EXPECT_EQ(ad_device_api(in), ad_api_wasapi);
        const std::string added = log.text().substr(before.size());
        EXPECT_EQ(count_of(added, "ad_device_api - device is invalid and has no any API"), 1) << added;
    }
    {
        frontend_test::counting_client_t client;
        // A start on an invalid handle fails and leaves no callback entry behind. The stop that
        // follows then has nothing to stop.
        EXPECT_FALSE(ad_start(in, &client));
        EXPECT_TRUE(in->callbacks.empty());
        ad_stop_sync(in, &client);
    }

    // Capture listings now hold only the two drivers.
    EXPECT_EQ(names(adm_devices(adm, true)), (std::vector<std::string>{"JACK: Alpha", "JACK: Beta"}));

    // Plugged in again: a new device object, so a new handle; the old one
    // stays invalid.
    endpoints->add_endpoint(frontend_test::endpoint("in-a", ae_flow_e::capture));
    auto again = adm_devices(adm, true).back();
    EXPECT_EQ(ad_instance_uid(again), "in-a");
    // The endpoint that came back is a new device object, so it gets a new handle.
    EXPECT_NE(again, in);
    EXPECT_EQ(ad_name(in), "Unknown");
}

TEST_F(handles_test, a_driver_gone_from_its_back_end_is_dropped_by_name_and_purge) {
    const auto alpha_handle = adm_devices(adm, false).front();
    ASSERT_EQ(ad_name(alpha_handle), "JACK: Alpha");
    // Alpha leaves the registry, so the driver back-end drops it on its next re-read.
    registry->remove("drv-a");
    // The back-end lets go of the driver on its own re-read; the front-end
    // has not purged yet.
    EXPECT_EQ(asio::list_devices(asio_adm).size(), 1u);
    ASSERT_TRUE(holds_handle(alpha_handle.get()));
    // Querying the stale handle answers "Unknown" and also removes it from the handle list, as the
    // next check shows.
    EXPECT_EQ(ad_name(alpha_handle), "Unknown");
    EXPECT_FALSE(holds_handle(alpha_handle.get()));
    // The driver map is not touched by that query. Its entry goes only at the next listing.
    EXPECT_EQ(adm->asio_handles.size(), 2u);  // the map waits for the purge

    // The next listing purges the map entry of the handle already dropped by name.
    EXPECT_EQ(names(adm_devices(adm, false)),
              (std::vector<std::string>{"JACK: Beta", "PipeWire: Name of out-a", "PipeWire: Name of out-b"}));
    EXPECT_EQ(adm->asio_handles.size(), 1u);  // the entry of the handle let go by name goes too
    EXPECT_EQ(adm->handles.size(), 3u);
    // With the first driver gone, the other one is the capture default.
    EXPECT_EQ(ad_name(adm_default_device(adm, true)), "JACK: Beta");
}

// Checks a null manager and a manager with no devices: every call is accepted and gives an empty
// answer.
TEST(handles_empty_manager, gives_no_devices_and_accepts_every_call) {
    frontend_test::gui_loop_t gui;
    asio::adm_env_t env;
    env.registry = std::make_shared<fake_driver_registry_t>();
    env.loop = gui.access();
    auto a = asio::adm_create(std::move(env));
    auto w = wasapi::adm_create(std::make_shared<fake_audio_endpoints_t>(), gui.access());
    // The front-end needs both back-ends, so a null back-end gives no manager.
    EXPECT_EQ(adm_create(nullptr, w), nullptr);
    EXPECT_EQ(adm_create(a, nullptr), nullptr);

    // With a null manager, every query returns empty or null and every other call does nothing.
    const std::shared_ptr<adm_cx_t> none;
    EXPECT_TRUE(adm_devices(none, true).empty());
    EXPECT_EQ(adm_default_device(none, false), nullptr);
    EXPECT_EQ(adm_device_by_id(none, 1), nullptr);
    frontend_test::recording_sink_t sink;
    adm_subscribe(none, &sink);
    adm_unsubscribe(none, &sink);
    adm_run_ui_dispatch(none);

    // A manager whose back-ends have no devices at all.
    auto adm = adm_create(a, w);
    ASSERT_TRUE(adm);
    EXPECT_TRUE(adm_devices(adm, false).empty());
    EXPECT_EQ(adm_default_device(adm, true), nullptr);
    // A null handle has the same name as an invalid one.
    EXPECT_EQ(ad_name(nullptr), "Unknown");
    // Releases in the order the fixture's teardown uses: the front-end first, then both back-ends,
    // then the GUI loop's leftover work.
    adm.reset();
    w.reset();
    a.reset();
    gui.run_ready();
}

}  // namespace
