// Streams, per-block work, time records, buffer sizes and engine periods,
// on the scripted endpoints, stepped block by block.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "wasapi_fixture.h"

using namespace wasapi_test;

namespace {

class stream_test : public wasapi_fixture_t {
protected:
    // Keeps the id apart from the spec before handing the spec over, then builds the manager with
    // make() so that it lists the new endpoint, and returns that endpoint's device by the kept id.
    std::shared_ptr<wasapi::ad_cx_t> add_and_make(fake_endpoint_spec_t s) {
        const std::string id = s.id;
        fake->add_endpoint(s, false);
        make();
        return device(id);
    }
};

// The second block starts at position 64 because the first one covered frames 0 to 63. The
// position ratio is nanoseconds per frame: 1e9 / 44100 reduced by 100 gives 10000000 / 441. Output
// is interleaved, so played[2 * 5 + 1] is channel 1 of frame 5, which the client filled with 1 + 5
// / 1000.
TEST_F(stream_test, render_block_has_outputs_only_with_its_time_record_and_is_played_interleaved) {
    auto s = endpoint_spec("out", ae_flow_e::render);
    s.format = ae_float_format(2, 44100);
    s.current_period = 64;
    auto d = add_and_make(s);
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    EXPECT_EQ(fake->stream_period("out"), 64u);
    EXPECT_EQ(fake->stream_format("out"), ae_float_format(2, 44100));
    ASSERT_EQ(fake->step("out"), 1);
    ASSERT_EQ(fake->step("out"), 1);

    auto blocks = client.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    const auto& b = blocks[1];
    EXPECT_FALSE(b.has_inputs);
    EXPECT_EQ(b.num_inputs, 0u);
    EXPECT_TRUE(b.has_outputs);
    EXPECT_EQ(b.num_outputs, 2u);
    EXPECT_EQ(b.num_frames, 64);
    EXPECT_EQ(b.device, d);
    EXPECT_EQ(b.output_time.position, 64u);
    EXPECT_EQ(b.output_time.position_num, 10000000u);
    EXPECT_EQ(b.output_time.position_den, 441u);
    EXPECT_EQ(b.output_time.host_den, 100u);  // nanoseconds: 100 / 100
    EXPECT_EQ(b.output_time.host_num, 100u);
    EXPECT_GT(b.output_time.host_time, blocks[0].output_time.host_time);

    const auto played = fake->played("out");
    // Two blocks of 64 frames on two channels give 256 samples.
    ASSERT_EQ(played.size(), 2u * 64u * 2u);
    EXPECT_FLOAT_EQ(played[0], 0.0f);              // channel 0, frame 0
    EXPECT_FLOAT_EQ(played[1], 1.0f);              // channel 1, frame 0
    EXPECT_FLOAT_EQ(played[2 * 5 + 1], 1.005f);    // channel 1, frame 5
    wasapi::ad_stop_sync(d, &client);
    // Stopping synchronously leaves no stream of this endpoint open in the fake.
    EXPECT_EQ(fake->stream_count("out"), 0);
}

// A padding of 480 fills the default 480-frame buffer, so the client is still called but with zero
// frames and nothing is played. A padding of 400 then leaves 480 - 400 = 80 free frames.
TEST_F(stream_test, full_render_buffer_gives_a_block_of_zero_frames) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    fake->set_padding("out", 480);
    fake->step("out");
    ASSERT_EQ(client.count(), 1u);
    EXPECT_EQ(client.blocks()[0].num_frames, 0);
    EXPECT_TRUE(fake->played("out").empty());
    fake->set_padding("out", 400);
    fake->step("out");
    EXPECT_EQ(client.blocks()[1].num_frames, 80);
}

// The first three buffer requests fail. The client is still called for all four steps, but only
// the fourth block reaches the endpoint: 480 frames on two channels.
TEST_F(stream_test, render_buffer_failure_drops_the_block_and_logs_once) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    fake->fail(fake_op_e::get_render_buffer, ae_result_e::invalidated, 3);
    for (int i = 0; i < 4; ++i) fake->step("out");
    EXPECT_EQ(client.count(), 4u);
    EXPECT_EQ(fake->played("out").size(), 480u * 2u);
    EXPECT_LE(log.count("ad_audio_process_output, PipeWire get_render_buffer: invalidated"), 1);  // once per process
}

// One step hands over each queued packet as a block of its own. Positions add up the frames
// already delivered: 0, then 0 + 3, then 3 + 1. The ratio is 1e9 / 48000 reduced to 1000000 / 48.
// Interleaved packets are split per channel, so {1, -1, 2, -2, 3, -3} becomes {1, 2, 3} and {-1,
// -2, -3}.
TEST_F(stream_test, capture_delivers_every_ready_packet_as_its_own_block) {
    auto s = endpoint_spec("in", ae_flow_e::capture);
    s.format = ae_float_format(2, 48000);
    auto d = add_and_make(s);
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    fake->queue_capture("in", {1, -1, 2, -2, 3, -3}, 3);
    fake->queue_capture("in", {4, -4}, 1);
    fake->queue_capture("in", {5, -5, 6, -6}, 2);
    fake->step("in");
    auto blocks = client.blocks();
    ASSERT_EQ(blocks.size(), 3u);
    const uint64_t positions[] = {0, 3, 4};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(blocks[i].has_inputs);
        EXPECT_FALSE(blocks[i].has_outputs);
        EXPECT_EQ(blocks[i].num_outputs, 0u);
        EXPECT_EQ(blocks[i].num_inputs, 2u);
        EXPECT_EQ(blocks[i].input_time.position, positions[i]);
        EXPECT_EQ(blocks[i].input_time.position_num, 1000000u);
        EXPECT_EQ(blocks[i].input_time.position_den, 48u);
    }
    EXPECT_EQ(blocks[0].inputs[0], (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(blocks[0].inputs[1], (std::vector<float>{-1, -2, -3}));
    EXPECT_EQ(blocks[2].inputs[1], (std::vector<float>{-5, -6}));
    // With the queue empty, a step calls the client not at all.
    fake->step("in");  // nothing ready: no block
    EXPECT_EQ(client.count(), 3u);
}

// Streams are kept per client: a second start with the same client is refused and logged, while
// another client gets a second running stream. Each client then receives one block per step.
TEST_F(stream_test, starting_a_client_twice_fails_and_keeps_the_first_stream) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    recording_client_t client, other;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    EXPECT_FALSE(wasapi::ad_start(d, &client));
    EXPECT_EQ(log.count("audio_devices.win.wasapi, ad_start - device is started already"), 1);
    EXPECT_EQ(fake->running_stream_count("out"), 1);
    ASSERT_TRUE(wasapi::ad_start(d, &other));  // one stream per client
    EXPECT_EQ(fake->running_stream_count("out"), 2);
    fake->step("out");
    EXPECT_EQ(client.count(), 1u);
    EXPECT_EQ(other.count(), 1u);
    wasapi::ad_stop_sync(d, &other);
    // Stopping a client that no longer has a stream changes nothing, so only the first client's
    // stream keeps running.
    wasapi::ad_stop_sync(d, &other);  // a client without a stream is ignored
    EXPECT_EQ(fake->running_stream_count("out"), 1);
}

// Five invalidated openings use up every attempt, and the start fails with one log line. With four
// invalidated starts, the fifth attempt succeeds and leaves exactly one stream.
TEST_F(stream_test, invalidated_set_up_is_tried_five_times) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    recording_client_t client;
    fake->fail(fake_op_e::open_stream, ae_result_e::invalidated, 5);
    EXPECT_FALSE(wasapi::ad_start(d, &client));
    EXPECT_EQ(fake->calls(fake_op_e::open_stream), 5);
    EXPECT_EQ(log.count("ad_prepare_stream maximum number of retries(5) with AUDCLNT_E_DEVICE_INVALIDATED reached"),
              1);
    fake->fail(fake_op_e::stream_start, ae_result_e::invalidated, 4);
    EXPECT_TRUE(wasapi::ad_start(d, &client));  // the fifth attempt works
    EXPECT_EQ(fake->stream_count("out"), 1);
}

// Any failure other than invalidation ends the start at once with its own log line and leaves no
// stream. The client is not counted as started, so a later start with it succeeds.
TEST_F(stream_test, other_set_up_failures_are_logged_and_leave_no_stream) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    recording_client_t client;
    fake->fail(fake_op_e::open_stream, ae_result_e::failed);
    EXPECT_FALSE(wasapi::ad_start(d, &client));
    EXPECT_EQ(log.count("ad_prepare_stream,1 PipeWire open_stream failed: failed"), 1);
    fake->fail(fake_op_e::stream_start, ae_result_e::failed);
    EXPECT_FALSE(wasapi::ad_start(d, &client));
    EXPECT_EQ(log.count("ad_prepare_stream, PipeWire stream start failed: failed"), 1);
    EXPECT_EQ(fake->stream_count("out"), 0);
    EXPECT_TRUE(wasapi::ad_start(d, &client));  // the client can start again later
}

// The engine's locked 256 wins over the requested 128: the stream runs at 256 and the request is
// overwritten with it. The change notice 0x18 comes from a thread other than the caller's.
TEST_F(stream_test, locked_engine_period_runs_the_stream_at_it_and_tells_0x18) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    d->requested_buffer_size = 128;
    fake->set_locked_period("out", 256);
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    EXPECT_EQ(fake->stream_period("out"), 256u);
    EXPECT_EQ(d->requested_buffer_size.load(), 256u);
    ASSERT_TRUE(sink.wait_for_device_changes(1));
    auto changes = sink.changes();
    EXPECT_EQ(changes[0].what, 0x18u);
    EXPECT_NE(changes[0].thread, std::this_thread::get_id());  // from the worker
}

// Latency is 0 until a stream has started; afterwards it equals the period the stream runs at,
// here 480.
TEST_F(stream_test, latency_is_measured_at_start) {
    auto s = endpoint_spec("out", ae_flow_e::render);
    s.current_period = 480;
    auto d = add_and_make(s);
    EXPECT_EQ(wasapi::ad_latency(d), 0);
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    EXPECT_EQ(wasapi::ad_latency(d), 480);
}

// ---- buffer sizes ----

struct sizes_case_t {
    // Used as the name suffix of the parameterised test.
    const char* name;
    // The endpoint's engine periods, given in the cases below as four values.
    ae_engine_periods_t periods;
    // The endpoint's current period; the cases show it is offered even when it lies off the grid.
    uint32_t current;
    // The sizes ad_buffer_sizes must return, ascending and without duplicates.
    std::vector<int> expected;
};

class buffer_sizes_test : public wasapi_fixture_t, public ::testing::WithParamInterface<sizes_case_t> {};

// The cases show the rule. With a 32 grid between 128 and 1024, the list holds 128, 256, 512 and
// 1024 plus the 480 given first. In current_added, a current of 200 is offered though 200 is no
// multiple of 32. In grid_48, 256 and 512 are not multiples of 48 and do not appear. With a grid
// of 1, every power of two from 16 to 2048 is offered.
TEST_P(buffer_sizes_test, offers_min_max_default_current_and_table_sizes_on_the_fundamental_grid) {
    const auto& c = GetParam();
    auto s = endpoint_spec("out", ae_flow_e::render);
    s.periods = c.periods;
    s.current_period = c.current;
    fake->add_endpoint(s, false);
    make();
    EXPECT_EQ(wasapi::ad_buffer_sizes(device("out"), 0.0), c.expected);
}

// The lambda names each instance after its case, for example cases/buffer_sizes_test.grid_32.
INSTANTIATE_TEST_SUITE_P(cases, buffer_sizes_test,
                         ::testing::Values(sizes_case_t{"grid_32", {480, 32, 128, 1024}, 480, {128, 256, 480, 512, 1024}},
                                           sizes_case_t{"current_added", {480, 32, 128, 1024}, 200,
                                                        {128, 200, 256, 480, 512, 1024}},
                                           sizes_case_t{"grid_48", {240, 48, 144, 480}, 192, {144, 192, 240, 480}},
                                           sizes_case_t{"any_quantum", {1024, 1, 16, 2048}, 1024,
                                                        {16, 32, 64, 128, 256, 512, 1024, 2048}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two failures of the period query make it fall back to the current size alone, with one log line.
// When the current-period query fails as well, nothing is offered. A single failure is absorbed by
// a retry, which gives the full five sizes.
TEST_F(stream_test, failed_period_query_offers_the_current_size_alone) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    fake->fail(fake_op_e::engine_periods, ae_result_e::failed, 2);
    EXPECT_EQ(wasapi::ad_buffer_sizes(d, 0.0), std::vector<int>{480});
    EXPECT_EQ(log.count("ad_buffer_sizes, b1 - PipeWire engine_periods failed: failed"), 1);
    fake->fail(fake_op_e::engine_periods, ae_result_e::failed, 2);
    fake->fail(fake_op_e::current_engine_period, ae_result_e::failed, 1);
    EXPECT_TRUE(wasapi::ad_buffer_sizes(d, 0.0).empty());
    fake->fail(fake_op_e::engine_periods, ae_result_e::failed, 1);  // one failure, then the retry works
    EXPECT_EQ(wasapi::ad_buffer_sizes(d, 0.0).size(), 5u);
}

// The order is checked step by step. With no request and no stream, the size is the engine's 480;
// a stored request of 256 wins over that. Two streams sharing 256 report that period.
TEST_F(stream_test, buffer_size_follows_running_streams_then_the_request_then_the_engine) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    EXPECT_EQ(wasapi::ad_buffer_size(d), 480u);  // the engine
    d->requested_buffer_size = 256;
    EXPECT_EQ(wasapi::ad_buffer_size(d), 256u);  // the request
    recording_client_t a, b;
    ASSERT_TRUE(wasapi::ad_start(d, &a));
    ASSERT_TRUE(wasapi::ad_start(d, &b));
    EXPECT_EQ(wasapi::ad_buffer_size(d), 256u);  // the streams' common period
    // The record's period is changed directly, so a and b now differ; the answer then falls back
    // to the engine's current period, 512.
    stream_of(d, &a)->period = 128;
    fake->set_current_period("out", 512);  // (moves the fake's streams, not the records)
    EXPECT_EQ(wasapi::ad_buffer_size(d), 512u);  // periods differ: the engine's
    stream_of(d, &a)->period = 256;
    stream_of(d, &b)->period = 128;
    EXPECT_EQ(wasapi::ad_buffer_size(d), 512u);  // in either order
}

// Asking for the size already in force stores no request, sends no notice and tries no stream.
TEST_F(stream_test, setting_the_size_in_force_does_nothing) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    EXPECT_TRUE(wasapi::ad_set_buffer_size(d, 480));
    EXPECT_EQ(d->requested_buffer_size.load(), 0u);
    EXPECT_TRUE(sink.changes().empty());
    EXPECT_EQ(fake->calls(fake_op_e::try_stream), 0);
}

// Without streams, a trial stream tests the size. A refused 4096 is still stored as the request,
// but no notice is sent. An accepted 256 sends one adcf_buffer_size notice on the calling thread,
// and the trial stream is closed again.
TEST_F(stream_test, setting_a_size_without_streams_tries_it_and_keeps_it_even_when_refused) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    EXPECT_FALSE(wasapi::ad_set_buffer_size(d, 4096));  // beyond the engine's maximum
    EXPECT_EQ(d->requested_buffer_size.load(), 4096u);
    EXPECT_TRUE(sink.changes().empty());
    EXPECT_TRUE(wasapi::ad_set_buffer_size(d, 256));
    EXPECT_EQ(d->requested_buffer_size.load(), 256u);
    auto changes = sink.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].what, unsigned(adcf_buffer_size));
    EXPECT_EQ(changes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(fake->stream_count("out"), 0);  // the trial keeps nothing
}

// Setting a size with a stream running closes it and opens one in its place at the new period, so
// the count stays 1. The next step hands the client 256 frames.
TEST_F(stream_test, setting_a_size_restarts_running_streams_with_it) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    auto before = stream_of(d, &client);
    EXPECT_EQ(fake->stream_period("out"), 480u);
    // The test drops its reference to the old stream record before it is replaced.
    before.reset();
    EXPECT_TRUE(wasapi::ad_set_buffer_size(d, 256));
    EXPECT_EQ(fake->stream_count("out"), 1);
    EXPECT_EQ(fake->stream_period("out"), 256u);
    EXPECT_EQ(stream_of(d, &client)->period.load(), 256);
    EXPECT_EQ(wasapi::ad_buffer_size(d), 256u);
    EXPECT_EQ(sink.whats(), std::vector<unsigned>{adcf_buffer_size});
    fake->step("out");
    ASSERT_EQ(client.count(), 1u);
    EXPECT_EQ(client.blocks()[0].num_frames, 256);
}

// When the restart cannot open a stream, the client is left without one, the call returns false
// and no notice is sent.
TEST_F(stream_test, restart_that_cannot_make_a_stream_reports_false) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    fake->fail(fake_op_e::open_stream, ae_result_e::failed);
    EXPECT_FALSE(wasapi::ad_set_buffer_size(d, 256));
    EXPECT_EQ(fake->stream_count("out"), 0);
    EXPECT_EQ(stream_of(d, &client), nullptr);
    EXPECT_TRUE(sink.changes().empty());
}

// The first check sees no change. After the engine moves to 960, two checks send only one notice,
// and the check updates the stream's period and the reported size. Posting a notice with 0
// afterwards gives a marker: once it has arrived, the list holding exactly 0x18 then 0 shows the
// second check queued nothing.
TEST_F(stream_test, engine_period_change_is_told_once_by_the_check) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    auto st = stream_of(d, &client);
    wasapi::ad_detect_buffer_size_change(d, *st);
    fake->set_current_period("out", 960);
    wasapi::ad_detect_buffer_size_change(d, *st);
    wasapi::ad_detect_buffer_size_change(d, *st);
    ASSERT_TRUE(sink.wait_for_device_changes(1));
    EXPECT_EQ(st->period.load(), 960);
    EXPECT_EQ(wasapi::ad_buffer_size(d), 960u);
    // Let the worker finish; a second notice would be queued behind the first.
    wasapi::post_device_changed(d, 0);
    ASSERT_TRUE(sink.wait_for_device_changes(2));
    EXPECT_EQ(sink.whats(), (std::vector<unsigned>{0x18u, 0u}));
}

// With a 5 ms interval the watch thread runs the period check by itself, so the engine change is
// noticed without an explicit call.
TEST_F(stream_test, watch_thread_runs_the_check_on_its_own) {
    wasapi::adm_options_t fast;
    fast.watch_interval = std::chrono::milliseconds(5);
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    make(fast);
    auto d = device("out");
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    fake->set_current_period("out", 960);
    ASSERT_TRUE(sink.wait_for_device_changes(1));
    EXPECT_EQ(sink.whats().at(0), 0x18u);
    wasapi::ad_stop_sync(d, &client);
}

// Holds the first thread that passes until the test lets it go.
class gate_t {
public:
    // Only the first caller is held. It marks the gate used and entered, wakes waiters, then
    // blocks until open() is called. Every later caller returns at once.
    void pass() {
        std::unique_lock l(m_);
        if (used_) return;
        used_ = true;
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    // Returns false if no thread entered within 60 s, so a test fails rather than hanging.
    bool wait_entered() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(60), [&] { return entered_; });
    }
    // Releases the held thread. Calls to pass() that come after this do not block either.
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // used_ limits holding to one thread, entered_ tells the test a thread is being held, and
    // open_ releases it.
    bool used_ = false, entered_ = false, open_ = false;
};

// A client whose first block is held at its gate, so a stream thread stays inside a block while
// the test acts.
class gated_client_t : public wasapi::audio_callback_it {
public:
    void process_block(const wasapi::ad_block_t*) override { gate.pass(); }
    gate_t gate;
};

// Everything but a stream's own thread lets go of the device while that
// thread is inside a block or the period check: the device then goes on
// that thread, and its stream, whose destructor ends both of the stream's
// threads, must be destroyed on another. Before, the watch thread joined
// itself (std::terminate) and the processing thread closed its own stream.
class last_reference_test : public stream_test {
protected:
    // Lets go of the test's device and of the manager while `held` waits.
    void let_go(std::shared_ptr<wasapi::ad_cx_t>& d, gate_t& held) {
        // All other references are dropped while the held thread is still inside; the weak pointer
        // shows the device survives only through that thread.
        ASSERT_TRUE(held.wait_entered());
        std::weak_ptr<wasapi::ad_cx_t> weak = d;
        d.reset();
        wasapi::adm_unsubscribe(adm, &sink);
        adm.reset();
        EXPECT_FALSE(weak.expired());  // the stream's thread still holds it
        held.open();
        // The streams go on a thread of their own: wait for that.
        for (int i = 0; i < 60000 && fake->stream_count("out") != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The streams are released on a thread of their own, so the wait above polls for up to 60
        // s until the fake counts none.
        EXPECT_EQ(fake->stream_count("out"), 0);
        EXPECT_TRUE(weak.expired());
    }
};

// The step runs on a thread of its own and stops inside the gated block; once released, the stream
// must not be destroyed on that thread.
TEST_F(last_reference_test, held_by_the_processing_thread) {
    auto d = add_and_make(endpoint_spec("out", ae_flow_e::render));
    gated_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    std::thread stream_thread([&] { fake->step("out"); });
    let_go(d, client.gate);
    stream_thread.join();
    EXPECT_EQ(fake->streams_destroyed_on_their_thread(), 0);
}

// The hook holds the watch thread inside its period query, and so inside the check, while the
// references are dropped.
TEST_F(last_reference_test, held_by_the_watch_thread) {
    wasapi::adm_options_t fast;
    fast.watch_interval = std::chrono::milliseconds(1);
    fake->add_endpoint(endpoint_spec("out", ae_flow_e::render), false);
    make(fast);
    auto d = device("out");
    recording_client_t client;
    ASSERT_TRUE(wasapi::ad_start(d, &client));
    gate_t check;
    fake->set_stream_period_hook([&] { check.pass(); });
    let_go(d, check);
    // Clears the hook so that no later query calls into the local gate once it is gone.
    fake->set_stream_period_hook({});
}

}  // namespace
