// The driver-model back-end on fake drivers.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "devices/asio/asio_buffers.h"
#include "asio_fixture.h"

namespace {

using asio_test::fixture_t;
using asio_test::recording_client_t;

TEST(asio_buffer_sizes, offered_lists) {
    struct row_t {
        int min, max, preferred, granularity;
        std::vector<int> want;
    };
    const row_t rows[] = {
        {64, 2048, 256, -1, {64, 128, 256, 512, 1024, 2048}},
        {32, 2048, 256, 32, {32, 64, 128, 256, 480, 512, 1024, 2048}},  // 488 - 32 is off the grid
        {256, 256, 256, 0, {256}},
        {48, 1000, 96, -1, {48, 96, 192, 384, 768}},                    // max not on the series
        {100, 700, 300, 100, {100, 300, 700}},                          // no candidate on the grid
        {64, 512, 128, 8, {64, 128, 256, 480, 488, 512}},
        {0, 2048, 256, 0, {256}},                                       // would double for ever
        {-32, 2048, 256, -1, {256}},
        {0, 0, 0, -1, {}},
        {1 << 29, 2147483647, 1 << 29, -1, {1 << 29, 1 << 30}},          // no overflow past max
    };
    for (const auto& r : rows)
        EXPECT_EQ(asio::build_buffer_sizes(r.min, r.max, r.preferred, r.granularity), r.want)
            << r.min << " " << r.max << " " << r.granularity;
}

TEST_F(fixture_t, list_ids_and_defaults) {
    auto alpha = std::make_shared<fake_driver_script_t>();
    registry->add("fake-a", "Alpha", alpha);
    auto list = asio::list_devices(adm);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name, "Alpha");
    EXPECT_EQ(list[1]->name, "Beta");
    EXPECT_EQ(asio::list_devices(adm), list);  // the same objects each time
    EXPECT_EQ(alpha->loads, 0);                // listing loads no driver

    EXPECT_EQ(asio::device_id(list[1]), 8192);
    EXPECT_EQ(asio::device_id(list[0]), 8193);
    EXPECT_EQ(asio::device_id(list[1]), 8192);
    EXPECT_EQ(asio::device_by_id(adm, 8193), list[0]);
    EXPECT_EQ(asio::device_by_id(adm, 9999), nullptr);
    EXPECT_EQ(asio::ad_instance_uid(list[0]), "{fake-a}");
    EXPECT_EQ(asio::ad_device_api(list[0]), ad_api_asio);

    EXPECT_EQ(asio::default_device(adm, true), list[0]);
    EXPECT_TRUE(asio::ad_is_default(list[0], true));
    registry->remove("fake-a");
    std::weak_ptr<asio::ad_cx_t> gone = list[0];
    list = asio::list_devices(adm);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(asio::device_by_id(adm, 8193), nullptr);
    EXPECT_EQ(asio::default_device(adm, true), list[0]);  // the first by name again

    registry->add("fake-a", "Alpha", alpha);  // back again: a new object, the same id
    list = asio::list_devices(adm);
    EXPECT_EQ(asio::device_id(list[0]), 8193);
}

// A list that does not find a driver (a JACK server too busy to take the
// list's client in time looks like none) keeps a device that runs on a
// driver still reaching what it drives; an idle device, or one whose driver
// heard that what it drives went away, is let go (its driver stopped) as
// before. A kept device is logged once until a list finds it again.
TEST_F(fixture_t, a_list_that_misses_a_driver_lets_go_only_a_device_not_running_on_it) {
    struct case_t {
        const char* name;
        bool running;
        bool driver_gone;  // the driver heard of a shutdown
        bool kept;
    };
    const case_t cases[] = {
        {"idle", false, false, false},
        {"running", true, false, true},
        {"running on a driver that is gone", true, true, false},
    };
    const std::string missed_line = "list_devices - the driver list missed the running device {fake-b}, Beta";
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::captured_log_t log;
        script->gone = false;
        registry->add("fake-b", "Beta", script);
        auto d = probed_device();
        const int id = asio::device_id(d);
        recording_client_t client;
        if (c.running) {
            ASSERT_TRUE(asio::ad_start(d, &client));
        }
        script->gone = c.driver_gone;
        registry->remove("fake-b");
        for (int list = 0; list < 2; ++list) {
            const auto listed = asio::list_devices(adm);
            EXPECT_EQ(listed.size(), c.kept ? 1u : 0u);
            EXPECT_EQ(asio::device_by_id(adm, id), c.kept ? d : nullptr);
        }
        EXPECT_EQ(d->started.load(), c.running);
        EXPECT_EQ(log.count(missed_line), c.kept ? 1u : 0u) << log.text();
        if (c.running) {
            block();
            EXPECT_EQ(client.count(), 1);  // the driver runs on
        }
        // Found again: the same object, and the next miss is logged again.
        registry->add("fake-b", "Beta", script);
        EXPECT_EQ(asio::list_devices(adm)[0] == d, c.kept);
        registry->remove("fake-b");
        (void)asio::list_devices(adm);
        EXPECT_EQ(log.count(missed_line), c.kept ? 2u : 0u);
        if (c.running) asio::ad_stop_sync(d, &client);
        EXPECT_TRUE(asio::list_devices(adm).empty());  // stopped: let go at the next list
        d.reset();
        loop.run();
        EXPECT_FALSE(script->running.load());
    }
}

TEST_F(fixture_t, probing_loads_and_releases_the_driver) {
    auto d = device();
    EXPECT_EQ(asio::ad_latency(d, true), 0);
    EXPECT_FALSE(asio::ad_is_available(d));  // not probed yet, and not probed by this query
    EXPECT_EQ(script->loads, 0);

    EXPECT_EQ(asio::ad_num_input_channels(d), 2);
    EXPECT_EQ(script->loads, 1);
    EXPECT_EQ(script->releases, 1);
    EXPECT_TRUE(asio::ad_is_available(d));
    EXPECT_EQ(asio::ad_sample_rates(d), (std::vector<double>{44100, 48000}));
    EXPECT_EQ(asio::ad_sample_rate(d), 48000);
    EXPECT_EQ(asio::ad_buffer_sizes(d), (std::vector<int>{64, 128, 256, 512, 1024, 2048}));
    EXPECT_EQ(asio::ad_buffer_size(d), 256);
    EXPECT_EQ(asio::ad_latency(d, true), 0);  // latencies come from a started driver only
    EXPECT_EQ(script->loads, 1);              // one probe for all queries
    loop.run();
    // The first probe notifies no changed values, only that the device is
    // now available.
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));
    sink.clear();

    // A later probe that finds new channels tells the subscribers.
    script->num_inputs = 4;
    asio::ad_asio_request_reprobe(d);
    EXPECT_EQ(asio::ad_num_input_channels(d), 4);
    EXPECT_EQ(script->releases, 2);
    loop.run();
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_input_channels}));
}

TEST_F(fixture_t, a_device_never_probed_reports_its_driver_size) {
    script->preferred_size = 512;
    auto d = device();
    EXPECT_EQ(script->loads, 0);
    EXPECT_EQ(asio::ad_buffer_size(d), 512);  // not 0: its first query asks the driver
    EXPECT_EQ(script->loads, 1);
    script->preferred_size = 128;
    EXPECT_EQ(asio::ad_buffer_size(d), 512);  // later ones do not
    EXPECT_EQ(script->loads, 1);
}

TEST_F(fixture_t, first_probe_reports_availability_and_a_broken_driver) {
    script->loadable = false;
    auto d = device();
    test::captured_log_t log;
    EXPECT_EQ(asio::ad_num_output_channels(d), 0);
    EXPECT_FALSE(asio::ad_is_available(d));
    EXPECT_NE(log.text().find("audio_devices.win.asio, asio_device_t::asio_device_t - cannot instantiate device: "
                              "{fake-b}, Beta, JACK driver load failed: "),
              std::string::npos)
        << log.text();
    loop.run();
    EXPECT_TRUE(sink.whats().empty());  // it was not available before either

    script->loadable = true;
    asio::ad_asio_request_reprobe(d);
    EXPECT_EQ(asio::ad_num_output_channels(d), 2);
    EXPECT_TRUE(asio::ad_is_available(d));
    loop.run();
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));

    sink.clear();
    script->init_ok = false;
    asio::ad_asio_request_reprobe(d);
    asio::ad_num_output_channels(d);
    EXPECT_FALSE(asio::ad_is_available(d));
    EXPECT_EQ(script->releases, script->loads);  // a driver that failed init is released too
    loop.run();
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));
}

TEST_F(fixture_t, requested_rate_and_size_at_the_next_probe) {
    auto d = device();
    asio::ad_num_input_channels(d);
    EXPECT_TRUE(asio::ad_set_sample_rate(d, 44100));  // idle: remembered
    EXPECT_EQ(asio::ad_sample_rate(d), 44100);
    EXPECT_EQ(script->rate, 48000);
    asio::ad_asio_request_reprobe(d);
    asio::ad_num_input_channels(d);
    EXPECT_EQ(script->rate, 44100);  // applied with the driver's set-rate, then forgotten
    EXPECT_EQ(d->requested_sample_rate, 0);

    EXPECT_TRUE(asio::ad_set_buffer_size(d, 100));  // not offered
    EXPECT_EQ(asio::ad_buffer_size(d), 100);
    loop.run();
    sink.clear();
    asio::ad_asio_request_reprobe(d);
    asio::ad_num_input_channels(d);
    EXPECT_EQ(asio::ad_buffer_size(d), 256);
    loop.run();
    auto whats = sink.whats();
    ASSERT_EQ(whats.size(), 1u);
    EXPECT_TRUE(whats[0] & adcf_buffer_size);
}

TEST_F(fixture_t, start_delivers_blocks_with_time_records) {
    auto d = device();
    recording_client_t client(0.5f);
    ASSERT_TRUE(asio::ad_start(d, &client));
    EXPECT_TRUE(d->started);
    EXPECT_EQ(asio::ad_latency(d, true), 300);  // read from the started driver
    EXPECT_EQ(asio::ad_latency(d, false), 400);
    EXPECT_EQ(script->starts, 1);

    auto out = block(0.25f);
    EXPECT_EQ(client.count(), 1);
    EXPECT_EQ(client.device, d.get());
    EXPECT_EQ(client.last_frames, 256);
    EXPECT_EQ(client.first_input, 0.25f);
    EXPECT_EQ(client.input_time.position_num, 1000000u);
    EXPECT_EQ(client.input_time.position_den, 48u);
    EXPECT_EQ(client.input_time.host_time, static_cast<uint64_t>(clock->now_ns()));
    EXPECT_EQ(client.input_time.host_num, 1u);
    EXPECT_EQ(client.input_time.host_den, 1u);
    EXPECT_EQ(client.output_time.host_time, client.input_time.host_time);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0], 0.5f);
    EXPECT_EQ(out[1][255], 1.0f);

    block(0.0f);
    EXPECT_EQ(client.input_time.position, 256u);

    // Without time info, and with time info lacking both times: empty records.
    ASSERT_TRUE(script->deliver_block(nullptr, {}, nullptr));
    EXPECT_EQ(client.input_time.host_den, 0u);
    drv_time_info_t only_rate;
    only_rate.sample_rate = 48000;
    only_rate.flags = drv_time_rate_valid;
    ASSERT_TRUE(script->deliver_block(&only_rate, {}, nullptr));
    EXPECT_EQ(client.input_time.host_den, 0u);
    EXPECT_EQ(client.count(), 4);

    asio::ad_stop_sync(d, &client);
    EXPECT_FALSE(d->started);
    EXPECT_EQ(script->stops, 1);
    EXPECT_EQ(script->releases, script->loads);
    EXPECT_FALSE(script->has_buffers());
    EXPECT_EQ(pauses, (std::vector<int>{50}));
    EXPECT_FALSE(script->deliver_block(nullptr, {}, nullptr));
}

TEST_F(fixture_t, clients_outputs_are_summed) {
    auto d = device();
    recording_client_t a(0.25f), b(0.5f), c(1.0f);
    ASSERT_TRUE(asio::ad_start(d, &a));
    ASSERT_TRUE(asio::ad_start(d, &b));
    EXPECT_EQ(script->starts, 1);  // the second client does not touch the driver
    EXPECT_FALSE(asio::ad_start(d, &a));  // already started
    auto out = block();
    EXPECT_EQ(out[0][0], 0.75f);
    EXPECT_EQ(out[1][100], 1.5f);
    ASSERT_TRUE(asio::ad_start(d, &c));
    out = block();
    EXPECT_EQ(out[0][7], 1.75f);
    EXPECT_EQ(a.count(), 2);
    EXPECT_EQ(c.count(), 1);
    EXPECT_EQ(c.first_input, 0.25f);  // every client sees the same inputs

    asio::ad_stop_sync(d, &b);
    EXPECT_TRUE(d->started);
    EXPECT_EQ(script->stops, 0);
    out = block();
    EXPECT_EQ(out[0][0], 1.25f);
    EXPECT_EQ(b.count(), 2);
    asio::ad_stop_sync(d, &a);
    asio::ad_stop_sync(d, &c);
    EXPECT_EQ(script->stops, 1);
    asio::ad_stop_sync(d, &c);  // never started: nothing
    EXPECT_EQ(script->stops, 1);
}

TEST_F(fixture_t, input_only_device_gives_every_client_the_same_block) {
    script->num_inputs = 8;
    script->num_outputs = 0;
    auto d = device();
    recording_client_t a(1.0f), b(1.0f);
    ASSERT_TRUE(asio::ad_start(d, &a));
    ASSERT_TRUE(asio::ad_start(d, &b));
    auto out = block(0.5f);
    EXPECT_TRUE(out.empty());
    for (auto* c : {&a, &b}) {
        EXPECT_EQ(c->count(), 1);
        EXPECT_EQ(c->last_inputs, 8u);
        EXPECT_TRUE(c->outputs_null);
        EXPECT_EQ(c->last_outputs, 0u);
        EXPECT_EQ(c->first_input, 0.5f);
    }
    asio::ad_stop_sync(d, &a);
    asio::ad_stop_sync(d, &b);
}

TEST_F(fixture_t, integer_driver_formats_are_converted) {
    script->sample_type = 16;  // 16-bit little-endian
    script->sample_bytes = 2;
    script->num_inputs = 1;
    script->num_outputs = 1;
    auto d = device();
    recording_client_t client(-1.0f);
    ASSERT_TRUE(asio::ad_start(d, &client));
    std::vector<std::vector<unsigned char>> out;
    drv_time_info_t t;
    t.sample_rate = 48000;
    t.flags = drv_time_rate_valid | drv_time_system_valid;
    ASSERT_TRUE(script->deliver_block(&t, {{0xFF, 0x7F}}, &out));
    EXPECT_EQ(client.first_input, 1.0f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 0x00);
    EXPECT_EQ(out[0][1], 0x80);
    asio::ad_stop_sync(d, &client);
}

TEST_F(fixture_t, requested_buffer_size_serves_one_start) {
    auto d = probed_device();
    EXPECT_TRUE(asio::ad_set_buffer_size(d, 128));
    loop.run();
    EXPECT_TRUE(sink.whats().empty());  // idle: no notice
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    EXPECT_EQ(script->buffer_size, 128);
    EXPECT_EQ(asio::ad_buffer_size(d), 128);
    asio::ad_stop_sync(d, &client);
    ASSERT_TRUE(asio::ad_start(d, &client));
    EXPECT_EQ(script->buffer_size, 256);

    // Running: the driver restarts with the new size and the change is told
    // at once, on this thread.
    EXPECT_TRUE(asio::ad_set_buffer_size(d, 512));
    EXPECT_EQ(script->buffer_size, 512);
    EXPECT_EQ(script->starts, 3);
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_buffer_size}));
    block();
    EXPECT_EQ(client.last_frames, 512);
    asio::ad_stop_sync(d, &client);
}

TEST_F(fixture_t, set_sample_rate_on_a_running_device) {
    auto d = device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    loop.run();
    sink.clear();
    EXPECT_TRUE(asio::ad_set_sample_rate(d, 48000));  // already current: accepted, nothing sent
    EXPECT_TRUE(sink.whats().empty());
    EXPECT_TRUE(asio::ad_set_sample_rate(d, 44100));
    EXPECT_EQ(script->rate, 44100);
    EXPECT_EQ(d->sample_rate, 44100);
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_sample_rate}));
    EXPECT_FALSE(asio::ad_set_sample_rate(d, 96000));  // the driver refuses
    asio::ad_stop_sync(d, &client);
}

// The transmitter's clock reads the input latency on the audio thread while
// a rate change on the GUI thread reads it anew from the driver (ThreadSanitizer).
TEST_F(fixture_t, latency_reads_on_another_thread_meet_a_rate_change) {
    auto d = device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread audio([&] {
        while (!done.load()) {
            const int latency = asio::ad_latency(d, true);
            EXPECT_TRUE(latency == 0 || latency == 300) << latency;
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(asio::ad_set_sample_rate(d, i % 2 == 0 ? 44100 : 48000));
    while (reads.load() == 0) std::this_thread::yield();
    done = true;
    audio.join();
    EXPECT_EQ(asio::ad_latency(d, true), 300);
    asio::ad_stop_sync(d, &client);
}

TEST_F(fixture_t, start_failure_reports_unavailable) {
    auto d = probed_device();
    script->failing = {"start"};
    recording_client_t client;
    EXPECT_FALSE(asio::ad_start(d, &client));
    EXPECT_FALSE(asio::ad_is_available(d));
    EXPECT_TRUE(d->callbacks.empty());
    EXPECT_FALSE(script->has_buffers());
    EXPECT_EQ(script->releases, script->loads);
    loop.run();
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));

    script->failing = {"create_buffers"};
    EXPECT_FALSE(asio::ad_start(d, &client));
    script->failing.clear();
    EXPECT_TRUE(asio::ad_start(d, &client));
    EXPECT_TRUE(asio::ad_is_available(d));
    asio::ad_stop_sync(d, &client);
}

TEST_F(fixture_t, late_blocks_send_one_overload_notice_per_run) {
    auto d = device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    loop.run();
    sink.clear();
    // The run's start passes (its first health period), on time.
    block();
    ASSERT_TRUE(health_tick());
    EXPECT_TRUE(sink.whats().empty());
    // 256 frames at 48 kHz: 5333 us expected, more than 10666 us is late.
    block();
    blocks_after(1, 10 * ms);  // in time
    blocks_after(5, 11 * ms);
    loop.run();
    EXPECT_TRUE(sink.whats().empty());  // five late blocks
    blocks_after(1, 11 * ms);
    loop.run();
    // The driver's thread only flags it (posting would allocate there): the
    // next health tick sends the notice.
    EXPECT_TRUE(sink.whats().empty());
    ASSERT_TRUE(health_tick());
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_overload}));
    blocks_after(3, 50 * ms);
    ASSERT_TRUE(health_tick());
    EXPECT_EQ(sink.whats().size(), 1u);

    // A new run counts afresh, once its start has passed.
    asio::ad_stop_sync(d, &client);
    ASSERT_TRUE(asio::ad_start(d, &client));
    block();
    ASSERT_TRUE(health_tick());
    EXPECT_EQ(sink.whats().size(), 1u);
    blocks_after(1, 5 * ms);
    blocks_after(6, 11 * ms);
    ASSERT_TRUE(health_tick());
    EXPECT_EQ(sink.whats().size(), 2u);
    asio::ad_stop_sync(d, &client);
}

// A JACK server misses cycles while a client joins its graph and its ports
// are connected: blocks late in the run's first two seconds are the start's,
// not a thread that cannot keep up. Later ones still are.
TEST_F(fixture_t, late_blocks_while_the_device_starts_are_no_overload_but_later_ones_are) {
    auto d = device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    loop.run();
    sink.clear();
    block();
    blocks_after(12, 30 * ms);   // twice the late blocks that make an overload
    blocks_after(1, 1500 * ms);  // the last gap starts within the first two seconds too
    ASSERT_TRUE(health_tick());  // two seconds after the start
    EXPECT_TRUE(sink.whats().empty());

    blocks_after(1, 5 * ms);
    blocks_after(6, 11 * ms);
    ASSERT_TRUE(health_tick());
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_overload}));
    asio::ad_stop_sync(d, &client);
}

TEST_F(fixture_t, reset_request_restarts_on_the_gui_loop) {
    auto d = probed_device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    loop.run();
    block();
    EXPECT_EQ(script->send_message(drv_msg_reset_request, 0), 1);
    EXPECT_EQ(script->starts, 1);  // nothing on the driver's thread
    loop.run();
    EXPECT_EQ(script->stops, 1);
    EXPECT_EQ(script->starts, 2);
    EXPECT_EQ(pauses, (std::vector<int>{50}));
    EXPECT_EQ(d->callbacks.size(), 1u);
    block();
    EXPECT_EQ(client.count(), 2);  // the client keeps receiving blocks

    // A restart that fails leaves the device stopped with its client.
    script->failing = {"start"};
    EXPECT_EQ(script->send_message(drv_msg_resync_request, 0), 1);
    loop.run();
    EXPECT_FALSE(d->started);
    EXPECT_FALSE(asio::ad_is_available(d));
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));
    EXPECT_EQ(d->callbacks.size(), 1u);
    asio::ad_stop_sync(d, &client);
    EXPECT_TRUE(d->callbacks.empty());
}

// The driver goes away under a started device (a JACK server killed): the
// restart its reset request asks for fails, and the device is reported
// unavailable. It stays listed under its id while its driver is missing,
// and once the driver answers again it is started again for the client
// that still waits, or, when that client stopped meanwhile, probed; either
// way it is reported available, without a list or a query of anyone's.
TEST_F(fixture_t, a_device_whose_driver_went_away_in_use_is_taken_up_again_when_it_answers) {
    struct case_t {
        const char* name;
        bool client_waits;
    };
    for (const case_t c : {case_t{"client waits", true}, case_t{"client stopped meanwhile", false}}) {
        SCOPED_TRACE(c.name);
        test::captured_log_t log;
        script->gone = false;
        registry->add("fake-b", "Beta", script);
        auto d = probed_device();
        const int id = asio::device_id(d);
        recording_client_t client;
        ASSERT_TRUE(asio::ad_start(d, &client));
        loop.run();
        block();
        sink.clear();
        const int starts = script->starts;

        EXPECT_EQ(driver_goes_away(), 1);
        EXPECT_FALSE(d->started.load());
        EXPECT_FALSE(asio::ad_is_available(d));
        EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));
        EXPECT_EQ(log.count("resync_device - device: {fake-b}, Beta lost while in use"), 1u) << log.text();
        if (!c.client_waits) asio::ad_stop_sync(d, &client);
        // A list meanwhile keeps the object and its id.
        for (int list = 0; list < 2; ++list) {
            const auto listed = asio::list_devices(adm);
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0], d);
            EXPECT_EQ(asio::device_by_id(adm, id), d);
            EXPECT_EQ(asio::device_id(d), id);
        }

        // Looks while the driver is missing change nothing.
        const int loads = script->loads;
        sink.clear();
        for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(timer_tick());
        EXPECT_FALSE(d->started.load());
        EXPECT_FALSE(asio::ad_is_available(d));
        EXPECT_EQ(script->loads, loads);
        EXPECT_TRUE(sink.whats().empty());

        // Back: the next look finds it.
        script->gone = false;
        registry->add("fake-b", "Beta", script);
        ASSERT_TRUE(timer_tick());
        EXPECT_TRUE(asio::ad_is_available(d));
        EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));
        EXPECT_EQ(log.count("find_lost_device - device: {fake-b}, Beta found again"), 1u) << log.text();
        EXPECT_EQ(d->started.load(), c.client_waits);
        EXPECT_EQ(script->starts, starts + (c.client_waits ? 1 : 0));
        EXPECT_EQ(script->loads, loads + 1);
        if (c.client_waits) {
            const int before = client.count();
            block();
            EXPECT_EQ(client.count(), before + 1);  // blocks reach the client again
            asio::ad_stop_sync(d, &client);
        } else {
            EXPECT_EQ(script->releases, script->loads);  // probed and released
        }
        // Found: a list that misses the idle device lets it go, as any.
        registry->remove("fake-b");
        EXPECT_TRUE(asio::list_devices(adm).empty());
        d.reset();
        loop.run();
    }
}

// A start the driver refuses while it is there (a JACK server too busy to
// take the client just after the last one left): the device is looked for
// as a lost one, and the next look that finds the driver reports it
// available, so that its user starts it again; it is not left unavailable
// while its driver runs.
TEST_F(fixture_t, a_start_the_driver_refuses_is_reported_available_once_the_driver_answers) {
    test::captured_log_t log;
    auto d = probed_device();
    sink.clear();
    script->failing = {"start"};
    recording_client_t client;
    EXPECT_FALSE(asio::ad_start(d, &client));
    loop.run();
    EXPECT_FALSE(asio::ad_is_available(d));
    EXPECT_TRUE(d->lost.load());
    EXPECT_EQ(log.count("ad_start - device: {fake-b}, Beta did not start"), 1u) << log.text();
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));

    script->failing.clear();
    sink.clear();
    ASSERT_TRUE(timer_tick());
    EXPECT_TRUE(asio::ad_is_available(d));
    EXPECT_FALSE(d->lost.load());
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));
    EXPECT_FALSE(d->started.load());  // no client waits: its user starts it
    ASSERT_TRUE(asio::ad_start(d, &client));
    asio::ad_stop_sync(d, &client);
}

// A JACK server that is stopped but not gone takes a look and never answers
// it. The watch never waits for that look: no second look starts meanwhile,
// and the GUI thread's calls that stop the watch (a start of the device)
// return at once; once the look comes back the watch goes on.
TEST_F(fixture_t, a_driver_that_never_answers_a_look_holds_up_no_one) {
    auto d = probed_device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    loop.run();
    driver_goes_away();
    ASSERT_TRUE(d->lost.load());

    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    std::atomic<int> looks{0};
    registry->on_answers = [&] {
        ++looks;
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait(lock, [&] { return open; });
    };
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(gate_mutex);
            open = true;
        }
        gate.notify_all();
    };
    ASSERT_TRUE(timer_fires());
    ASSERT_TRUE(test::poll_until([&] { return looks.load() == 1; }));
    // The watch ticks on while its look hangs, and starts no second one.
    const bool ticked = timer_fires();
    EXPECT_TRUE(ticked);
    EXPECT_EQ(looks.load(), 1);

    // A start of the device meanwhile (the user chooses it again) rests the
    // watch without waiting for the look, and the driver is still missing.
    recording_client_t other;
    auto start = std::async(std::launch::async, [&] { return asio::ad_start(d, &other); });
    const bool returned = start.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release();
    EXPECT_TRUE(returned) << "ad_start waited for a look that does not come back";
    EXPECT_FALSE(start.get());
    shared::wait_for_detached_jobs();
    registry->on_answers = nullptr;
    EXPECT_TRUE(d->lost.load());

    // The driver is back: the watch goes on and finds it.
    script->gone = false;
    registry->add("fake-b", "Beta", script);
    ASSERT_TRUE(timer_tick());
    EXPECT_TRUE(asio::ad_is_available(d));
    EXPECT_FALSE(d->lost.load());
    asio::ad_stop_sync(d, &client);
}

// A device that a probe or a start found unavailable is looked at afresh at
// its first query after a list finds its driver: the page that lists it
// never shows it greyed out while its driver works. An available device is
// not probed again.
TEST_F(fixture_t, a_list_that_finds_an_unavailable_device_has_it_probed_afresh) {
    struct case_t {
        const char* name;
        std::function<void(const std::shared_ptr<asio::ad_cx_t>&)> break_it, mend_it;
        bool reprobed;
    };
    recording_client_t client;
    const case_t cases[] = {
        {"probe failed",
         [&](const auto& d) {
             script->loadable = false;
             asio::ad_asio_request_reprobe(d);
             asio::ad_num_input_channels(d);
         },
         [&](const auto&) { script->loadable = true; }, true},
        {"start failed",
         [&](const auto& d) {
             script->failing = {"start"};
             EXPECT_FALSE(asio::ad_start(d, &client));
         },
         [&](const auto&) { script->failing.clear(); }, true},
        {"available", [](const auto&) {}, [](const auto&) {}, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = probed_device();
        c.break_it(d);
        loop.run();
        EXPECT_EQ(asio::ad_is_available(d), !c.reprobed);
        c.mend_it(d);
        sink.clear();
        const int loads = script->loads;
        ASSERT_EQ(asio::list_devices(adm)[0], d);
        EXPECT_EQ(asio::ad_num_input_channels(d), 2);
        EXPECT_TRUE(asio::ad_is_available(d));
        EXPECT_EQ(script->loads, loads + (c.reprobed ? 1 : 0));
        loop.run();
        EXPECT_EQ(sink.whats(), c.reprobed ? std::vector<unsigned>{adcf_availability} : std::vector<unsigned>{});
    }
}

TEST_F(fixture_t, driver_messages) {
    auto d = probed_device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    loop.run();
    struct row_t {
        int selector, value;
        long want;
    };
    const row_t rows[] = {
        {drv_msg_selector_supported, drv_msg_supports_time_code, 1},
        {drv_msg_selector_supported, drv_msg_latencies_changed, 0},
        {drv_msg_selector_supported, drv_msg_overload, 1},
        {drv_msg_selector_supported, 99, 0},
        {drv_msg_engine_version, 0, 2},
        {drv_msg_supports_time_info, 0, 1},
        {drv_msg_supports_time_code, 0, 0},
        {drv_msg_latencies_changed, 0, 0},
        {drv_msg_overload, 0, 1},
        {1234, 0, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(script->send_message(r.selector, r.value), r.want) << r.selector;
    loop.run();
    EXPECT_TRUE(sink.whats().empty());

    // A buffer-size request tells the subscribers when the size differs.
    EXPECT_EQ(script->send_message(drv_msg_buffer_size_change, 0), 1);
    loop.run();
    EXPECT_TRUE(sink.whats().empty());
    script->preferred_size = 512;
    EXPECT_EQ(script->send_message(drv_msg_buffer_size_change, 512), 1);
    EXPECT_EQ(asio::ad_buffer_size(d), 256);  // nothing changes before the GUI loop runs
    loop.run();
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_buffer_size | adcf_buffer_sizes}));
    // From now on the device reports the driver's size, not its buffers'.
    EXPECT_EQ(asio::ad_buffer_size(d), 512);
    EXPECT_EQ(d->buffers->buffer_size, 256);
    EXPECT_TRUE(d->needs_probe);  // its size list is read again once it is idle
    script->failing = {"get_buffer_size"};
    EXPECT_EQ(script->send_message(drv_msg_buffer_size_change, 0), 0);
    script->failing.clear();

    // A rate notice is checked with the driver on the GUI loop.
    sink.clear();
    script->announce_rate(44100);
    EXPECT_EQ(d->sample_rate, 48000);
    loop.run();
    EXPECT_EQ(d->sample_rate, 44100);
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_sample_rate}));

    // And a rate change announced with a block.
    sink.clear();
    drv_time_info_t t;
    t.sample_rate = 96000;
    t.flags = drv_time_rate_valid | drv_time_rate_changed;
    ASSERT_TRUE(script->deliver_block(&t, {}, nullptr));
    EXPECT_EQ(d->sample_rate, 96000);
    loop.run();
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_sample_rate}));
    asio::ad_stop_sync(d, &client);
}

TEST_F(fixture_t, health_check_reports_a_silent_driver_every_two_seconds) {
    auto d = device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    loop.run();
    sink.clear();
    auto notices = [&] { return sink.whats().size(); };
    test::captured_log_t log;

    // No block at all: dead at the first tick, 2 s after the start.
    clock->advance(1999 * ms);
    EXPECT_TRUE(clock->sleeping_deadline().has_value());
    loop.run();
    EXPECT_EQ(notices(), 0u);
    clock->advance(1 * ms + 1);
    ASSERT_TRUE(run_gui_until([&] { return notices() == 1; }));
    EXPECT_FALSE(asio::ad_is_available(d));
    EXPECT_NE(log.text().find("audio_devices.win.asio, check_device_health - device: {fake-b}, Beta is dead, no "
                              "callback for 2 seconds"),
              std::string::npos);
    EXPECT_TRUE(d->started);  // reported, not stopped
    clock->advance(2000 * ms);
    ASSERT_TRUE(run_gui_until([&] { return notices() == 2; }));
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability, adcf_availability}));

    // Blocks keep coming: one notice that it is available again, no further one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(health_tick());
    EXPECT_EQ(notices(), 3u);
    EXPECT_TRUE(asio::ad_is_available(d));
    asio::ad_stop_sync(d, &client);
}

// A driver that stalls and goes on (a JACK server stopped with SIGSTOP for a
// few seconds, then continued): it is reported dead while no block comes,
// and available again at the first health tick that finds blocks coming, so
// the window no longer says it cannot run and it is not greyed out. Only the
// health check's own verdict is taken back.
TEST_F(fixture_t, a_driver_that_calls_back_again_after_a_stall_is_available_again) {
    auto d = device();
    recording_client_t client;
    ASSERT_TRUE(asio::ad_start(d, &client));
    ASSERT_TRUE(health_tick());
    loop.run();
    sink.clear();
    test::captured_log_t log;

    for (int stall = 0; stall < 2; ++stall) {
        SCOPED_TRACE(stall);
        // Two ticks without a block: dead, said twice.
        for (int tick = 0; tick < 2; ++tick) {
            const auto deadline = clock->sleeping_deadline();
            ASSERT_TRUE(deadline.has_value());
            ASSERT_TRUE(fire_at(*deadline));
            loop.run();
        }
        EXPECT_FALSE(asio::ad_is_available(d));
        EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability, adcf_availability}));
        sink.clear();

        // Blocks come again: available at the next tick, said once.
        ASSERT_TRUE(health_tick());
        EXPECT_TRUE(asio::ad_is_available(d));
        EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));
        EXPECT_EQ(log.count("check_device_health - device: {fake-b}, Beta calls back again"), size_t(stall + 1))
            << log.text();
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(health_tick());
        EXPECT_EQ(sink.whats(), (std::vector<unsigned>{adcf_availability}));
        EXPECT_TRUE(d->started);
        sink.clear();
    }
    asio::ad_stop_sync(d, &client);
}

TEST_F(fixture_t, stop_waits_for_a_running_block) {
    // A client that blocks inside its block until released, on a driver
    // thread of its own.
    struct slow_client_t final : asio::audio_callback_it {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, release = false;
        void process_block(const asio::ad_block_t*) override {
            std::unique_lock<std::mutex> lock(m);
            inside = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
    } slow;
    auto d = device();
    ASSERT_TRUE(asio::ad_start(d, &slow));
    std::thread driver([&] { block(); });
    {
        std::unique_lock<std::mutex> lock(slow.m);
        ASSERT_TRUE(slow.cv.wait_for(lock, std::chrono::seconds(10), [&] { return slow.inside; }));
    }
    std::atomic<bool> stopped{false};
    std::thread gui([&] {
        asio::ad_stop_sync(d, &slow);
        stopped = true;
    });
    // The stop cannot finish while the block runs.
    while (!d->stop_pending) std::this_thread::yield();
    EXPECT_FALSE(stopped);
    {
        std::lock_guard<std::mutex> lock(slow.m);
        slow.release = true;
    }
    slow.cv.notify_all();
    driver.join();
    gui.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(d->started);
}

TEST_F(fixture_t, blocks_arriving_while_the_device_is_taken_are_skipped) {
    auto d = device();
    recording_client_t client(0.5f);
    ASSERT_TRUE(asio::ad_start(d, &client));
    block();
    {
        asio::exclusive_scope_t taken(*d);
        std::thread driver([&] { block(); });  // must not wait for the lock
        driver.join();
        EXPECT_EQ(client.count(), 1);
    }
    EXPECT_FALSE(d->stop_pending);
    block();
    EXPECT_EQ(client.count(), 2);
    asio::ad_stop_sync(d, &client);
}

TEST_F(fixture_t, a_skipped_block_plays_silence_not_an_older_block) {
    auto d = device();
    recording_client_t client(0.5f);
    ASSERT_TRUE(asio::ad_start(d, &client));
    for (int half = 0; half < 2; ++half) {
        const auto out = block();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1][0], 1.0f);
    }
    std::vector<std::vector<float>> skipped;
    {
        asio::exclusive_scope_t taken(*d);
        std::thread driver([&] { skipped = block(); });
        driver.join();
    }
    EXPECT_EQ(client.count(), 2);
    ASSERT_EQ(skipped.size(), 2u);
    for (const auto& channel : skipped)
        EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float s) { return s == 0.0f; }));
    asio::ad_stop_sync(d, &client);
}

TEST(asio_lock, recursion_and_refused_upgrade) {
    asio::device_lock_t lock;
    EXPECT_TRUE(asio::acquire_lock(lock, false));
    EXPECT_TRUE(asio::acquire_lock(lock, false));
    EXPECT_TRUE(asio::acquire_lock(lock, true));  // shared while exclusive
    asio::release_lock(lock, true);
    asio::release_lock(lock, false);
    EXPECT_FALSE(lock.srw.try_lock_shared());  // still held exclusively
    asio::release_lock(lock, false);
    EXPECT_TRUE(lock.srw.try_lock_shared());
    lock.srw.unlock_shared();

    EXPECT_TRUE(asio::acquire_lock(lock, true));
    EXPECT_TRUE(asio::acquire_lock(lock, true));
    EXPECT_FALSE(asio::acquire_lock(lock, false));  // an upgrade would hang: refused
    asio::release_lock(lock, true);
    asio::release_lock(lock, true);
    EXPECT_TRUE(lock.srw.try_lock());
    lock.srw.unlock();
}

}  // namespace

// A script asked for a block before any buffers exist delivers nothing and
// touches no memory (it used to hand null pointers to memcpy).
TEST(fake_driver_script, block_without_buffers_is_refused) {
    fake_driver_script_t script;
    std::vector<std::vector<float>> outputs{{1.0f}};
    EXPECT_FALSE(script.deliver_float_block(0.5f, 1000, &outputs));
    EXPECT_EQ(outputs.size(), 1u);
}
