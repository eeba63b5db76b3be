// Starting and stopping callbacks through the front-end: blocks carry the
// front-end handle, a callback starts once per device, a stop waits for a
// running block, and nothing reaches a callback once the manager is gone.

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "frontend_fixture.h"

namespace {

using frontend_test::counting_client_t;
using frontend_test::frontend_fixture_t;

using blocks_test = frontend_fixture_t;

std::shared_ptr<ad_cx_t> by_name(const std::shared_ptr<adm_cx_t>& adm, bool input, const std::string& name) {
    for (auto& d : adm_devices(adm, input))
        if (ad_name(d) == name) return d;
    return {};
}

TEST_F(blocks_test, endpoint_blocks_carry_the_handle_and_one_side) {
    auto out = by_name(adm, false, "PipeWire: Name of out-a");
    auto in = by_name(adm, true, "PipeWire: Name of in-a");
    ASSERT_TRUE(out && in);
    counting_client_t player(0.5f), reader;
    ASSERT_TRUE(ad_start(out, &player)) << log.text();
    EXPECT_FALSE(ad_start(out, &player));  // the first stream keeps running
    ASSERT_TRUE(ad_start(in, &reader)) << log.text();
    EXPECT_EQ(endpoints->stream_count("out-a"), 1);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(endpoints->step("out-a"), 1);
    endpoints->queue_capture("in-a", {0.125f, -0.125f, 0.125f, -0.125f}, 2);
    EXPECT_EQ(endpoints->step("in-a"), 1);
    {
        std::lock_guard lock(player.mutex);
        EXPECT_EQ(player.blocks, 3);
        EXPECT_EQ(player.device, out);
        EXPECT_TRUE(player.inputs_null);
        EXPECT_EQ(player.num_inputs, 0u);
        EXPECT_FALSE(player.outputs_null);
        EXPECT_EQ(player.num_outputs, 2u);
        EXPECT_NE(player.output_time.host_den, 0u);
    }
    {
        std::lock_guard lock(reader.mutex);
        EXPECT_EQ(reader.blocks, 1);
        EXPECT_EQ(reader.device, in);
        EXPECT_TRUE(reader.outputs_null);
        EXPECT_EQ(reader.num_outputs, 0u);
        EXPECT_EQ(reader.num_inputs, 2u);
        EXPECT_FLOAT_EQ(reader.first_input, 0.125f);
    }
    // What the client wrote is what the endpoint played.
    const auto played = endpoints->played("out-a");
    ASSERT_FALSE(played.empty());
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](float v) { return v == 0.5f; }));

    ad_stop_sync(out, &player);
    EXPECT_EQ(endpoints->step("out-a"), 0);
    EXPECT_EQ(player.count(), 3);
    EXPECT_TRUE(out->callbacks.empty());
    ad_stop_sync(out, &player);  // never started (any more): nothing happens
    ad_stop_sync(in, &reader);
    EXPECT_EQ(endpoints->stream_count("in-a"), 0);
}

TEST_F(blocks_test, a_failed_start_leaves_the_callback_free_to_start_again) {
    auto out = by_name(adm, false, "PipeWire: Name of out-b");
    ASSERT_TRUE(out);
    counting_client_t client;
    endpoints->fail(fake_op_e::open_stream, ae_result_e::failed, 1);
    EXPECT_FALSE(ad_start(out, &client));
    EXPECT_TRUE(out->callbacks.empty());
    ASSERT_TRUE(ad_start(out, &client)) << log.text();
    EXPECT_EQ(out->callbacks.size(), 1u);
    EXPECT_EQ(endpoints->step("out-b"), 1);
    EXPECT_EQ(client.count(), 1);
    ad_stop_sync(out, &client);
}

TEST_F(blocks_test, driver_blocks_carry_the_handle_and_both_sides) {
    auto beta_h = by_name(adm, true, "JACK: Beta");
    ASSERT_TRUE(beta_h);
    counting_client_t first(0.5f), second(0.25f);
    ASSERT_TRUE(ad_start(beta_h, &first)) << log.text();
    EXPECT_FALSE(ad_start(beta_h, &first));
    ASSERT_TRUE(ad_start(beta_h, &second));
    std::vector<std::vector<float>> outs;
    ASSERT_TRUE(beta->deliver_float_block(0.75f, static_cast<uint64_t>(clock->now_ns()), &outs));
    for (auto* c : {&first, &second}) {
        std::lock_guard lock(c->mutex);
        EXPECT_EQ(c->blocks, 1);
        EXPECT_EQ(c->device, beta_h);
        EXPECT_EQ(c->num_inputs, 2u);
        EXPECT_EQ(c->num_outputs, 2u);
        EXPECT_EQ(c->num_frames, 256);
        EXPECT_FLOAT_EQ(c->first_input, 0.75f);
        EXPECT_EQ(c->output_time.position, c->input_time.position);
    }
    // The second client's outputs are summed into the first one's.
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_FLOAT_EQ(outs[0][0], 0.75f);
    ad_stop_sync(beta_h, &first);
    ad_stop_sync(beta_h, &second);
    EXPECT_FALSE(beta->has_buffers());  // the driver is stopped: no more blocks
    EXPECT_FALSE(beta->running.load());
    EXPECT_EQ(first.count(), 1);
}

// Once a device has run a few blocks, a block allocates nothing: neither the
// back-end, the front-end nor the fake that plays the driver's thread.
TEST_F(blocks_test, blocks_allocate_nothing_once_running) {
    auto out = by_name(adm, false, "PipeWire: Name of out-a");
    auto in = by_name(adm, true, "PipeWire: Name of in-a");
    auto driver = by_name(adm, true, "JACK: Beta");
    ASSERT_TRUE(out && in && driver);
    counting_client_t player, reader, both;
    ASSERT_TRUE(ad_start(out, &player)) << log.text();
    ASSERT_TRUE(ad_start(in, &reader)) << log.text();
    ASSERT_TRUE(ad_start(driver, &both)) << log.text();
    const std::vector<float> capture = {0.125f, -0.125f, 0.125f, -0.125f};
    std::vector<std::vector<float>> outs;
    auto run_blocks = [&](int n, test::alloc_probe_t* probe) {
        for (int i = 0; i < n; ++i) {
            endpoints->queue_capture("in-a", capture, 2);  // the test's part, not the device's
            std::optional<test::realtime_scope_t> rt;
            if (probe) rt.emplace();
            EXPECT_EQ(endpoints->step("out-a"), 1);
            EXPECT_EQ(endpoints->step("in-a"), 1);
            EXPECT_TRUE(beta->deliver_float_block(0.25f, static_cast<uint64_t>(clock->now_ns()), &outs));
        }
    };
    run_blocks(3, nullptr);
    test::alloc_probe_t probe;
    run_blocks(20, &probe);
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    EXPECT_EQ(player.count(), 23);
    EXPECT_EQ(reader.count(), 23);
    EXPECT_EQ(both.count(), 23);
    ad_stop_sync(out, &player);
    ad_stop_sync(in, &reader);
    ad_stop_sync(driver, &both);
}

// Holds its first block until released, and says when it has left it.
class held_client_t : public audio_callback_it {
public:
    void process_block(const ad_block_t*) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        left = true;
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    std::atomic<bool> left{false};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(blocks_test, a_stop_from_another_thread_waits_for_the_running_block) {
    auto h = by_name(adm, false, "JACK: Beta");
    held_client_t client;
    ASSERT_TRUE(ad_start(h, &client));
    std::thread audio([&] {
        std::vector<std::vector<float>> outs;
        beta->deliver_float_block(0.1f, static_cast<uint64_t>(clock->now_ns()), &outs);
    });
    ASSERT_TRUE(client.wait_entered());
    std::atomic<bool> stopped{false};
    bool block_had_left = false;
    std::thread stopper([&] {
        ad_stop_sync(h, &client);
        block_had_left = client.left.load();
        stopped = true;
    });
    // Time for the stopper to reach the device; the check below holds
    // whatever the pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load());
    client.release();
    stopper.join();
    audio.join();
    EXPECT_TRUE(block_had_left);
    EXPECT_EQ(beta->stops.load(), 1);
}

TEST_F(blocks_test, a_block_after_the_manager_is_gone_is_not_passed_on) {
    auto h = by_name(adm, false, "JACK: Beta");
    counting_client_t client(0.5f);
    ASSERT_TRUE(ad_start(h, &client));
    adm_unsubscribe(adm, &sink);
    adm.reset();  // the test still holds the handle
    std::vector<std::vector<float>> outs;
    ASSERT_TRUE(beta->deliver_float_block(0.3f, static_cast<uint64_t>(clock->now_ns()), &outs));
    EXPECT_EQ(client.count(), 0);
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs[0][0], 0.0f);  // as the device zeroed it
    ad_stop_sync(h, &client);
    EXPECT_FALSE(beta->running.load());
}

TEST_F(blocks_test, a_started_adapter_outlives_its_handle_and_manager) {
    counting_client_t client;
    {
        auto h = by_name(adm, false, "PipeWire: Name of out-a");
        ASSERT_TRUE(ad_start(h, &client));
        auto d = by_name(adm, false, "JACK: Alpha");
        ASSERT_TRUE(ad_start(d, &client));
    }
    adm_unsubscribe(adm, &sink);
    adm.reset();  // every handle and its adapters' entries go with it
    // The back-ends still call their clients: they find a live adapter that
    // drops the blocks.
    EXPECT_EQ(endpoints->step("out-a"), 1);
    std::vector<std::vector<float>> outs;
    EXPECT_TRUE(alpha->deliver_float_block(0.3f, static_cast<uint64_t>(clock->now_ns()), &outs));
    EXPECT_EQ(client.count(), 0);
}

}  // namespace
