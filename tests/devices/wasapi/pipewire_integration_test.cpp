// The back-end on a real PipeWire session of the test's own: a null sink and
// a null source, their listing, a render client whose blocks a capture client
// reads back through a link, volume and format notices, and a removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "support/alloc_probe.h"
#include "support/pipewire_session.h"
#include "wasapi_test_support.h"

using namespace wasapi_test;

namespace {

constexpr const char* sink_name = "veltrano_test_sink";
constexpr const char* source_name = "veltrano_test_source";
constexpr int rendered_blocks = 40;
constexpr float left = 0.25f;
constexpr float right = -0.5f;
// Each client marks its stream's thread real-time for these blocks (counted
// from 1), after its warm-up and before its stop.
constexpr int realtime_from = 5;
constexpr int realtime_to = rendered_blocks + 4;

// Marks the calling thread real-time while block `n` (counted from 1) is in
// [realtime_from, realtime_to).
void mark_block(int n) {
    if (n == realtime_from) test::alloc_probe_t::mark_realtime_thread(true);
    if (n == realtime_to) test::alloc_probe_t::mark_realtime_thread(false);
}

// Plays a constant pair for a counted number of blocks, then silence.
class counted_player_t : public wasapi::audio_callback_it {
public:
    void process_block(const wasapi::ad_block_t* b) override {
        const int n = blocks.load();
        mark_block(n + 1);
        if (b->outputs == nullptr || b->num_outputs < 2) {
            bad = true;
            return;
        }
        if (b->output_time.position < last_position) bad = true;
        last_position = b->output_time.position;
        if (n < rendered_blocks) {
            std::fill(b->outputs[0], b->outputs[0] + b->num_frames, left);
            std::fill(b->outputs[1], b->outputs[1] + b->num_frames, right);
            frames += b->num_frames;
        }
        blocks = n + 1;
    }
    std::atomic<int> blocks{0};
    std::atomic<int64_t> frames{0};
    std::atomic<bool> bad{false};
    uint64_t last_position = 0;
};

// Counts the captured frames that carry the player's pair.
class signal_reader_t : public wasapi::audio_callback_it {
public:
    void process_block(const wasapi::ad_block_t* b) override {
        mark_block(++calls);
        if (b->inputs == nullptr || b->outputs != nullptr || b->num_inputs != 2 || b->input_time.host_den == 0) {
            bad = true;
            return;
        }
        for (int32_t f = 0; f < b->num_frames; ++f)
            if (std::fabs(b->inputs[0][f] - left) < 1e-6f && std::fabs(b->inputs[1][f] - right) < 1e-6f) ++matching;
        ++blocks;
    }
    std::atomic<int> blocks{0};
    std::atomic<int> calls{0};
    std::atomic<int64_t> matching{0};
    std::atomic<bool> bad{false};
};

std::shared_ptr<wasapi::ad_cx_t> find_device(const std::shared_ptr<wasapi::adm_cx_t>& adm, bool input,
                                             const std::string& id) {
    for (auto& d : wasapi::adm_devices(adm, input))
        if (wasapi::ad_instance_uid(d) == id) return d;
    return nullptr;
}

bool has_what(recording_sink_t& sink, const std::shared_ptr<wasapi::ad_cx_t>& d, unsigned what) {
    for (auto& c : sink.changes())
        if (!c.list && c.device == d && c.what == what) return true;
    return false;
}

class session_env_t {
public:
    explicit session_env_t(const std::map<std::string, std::string>& env) {
        for (auto& [k, v] : env) vars_.push_back(std::make_unique<test::scoped_env_t>(k.c_str(), v));
    }

private:
    std::vector<std::unique_ptr<test::scoped_env_t>> vars_;
};

TEST(pipewire_integration, lists_plays_captures_and_follows_a_real_session) {
    test::pipewire_session_t session;
    ASSERT_TRUE(session.ok()) << session.error() << "\n" << session.log_text();
    session_env_t env(session.env());
    test::captured_log_t log;
    gui_loop_t gui;
    recording_sink_t sink;
    auto adm = wasapi::adm_create(ae_create_pipewire_endpoints(), gui.access());
    ASSERT_TRUE(adm);
    wasapi::adm_subscribe(adm, &sink);

    ASSERT_EQ(session.run({"pw-cli", "create-node", "adapter",
                           std::string("{ factory.name=support.null-audio-sink node.name=") + sink_name +
                               " node.description=\"Veltrano Test Sink\" media.class=Audio/Sink object.linger=true "
                               "audio.position=[FL FR] }"}),
              0)
        << session.log_text();
    // Each node's arrival is noticed; two nodes made close together may
    // share one list notice, so the second is made once the first is seen.
    std::shared_ptr<wasapi::ad_cx_t> out, in;
    ASSERT_TRUE(gui.run_until([&] {
        out = find_device(adm, false, sink_name);
        return out && sink.list_changes() >= 1;
    })) << log.text();
    const int changes_with_sink = sink.list_changes();
    // A virtual source has inputs, so the sink's monitor can feed it.
    ASSERT_EQ(session.run({"pw-cli", "create-node", "adapter",
                           std::string("{ factory.name=support.null-audio-sink node.name=") + source_name +
                               " node.description=\"Veltrano Test Source\" media.class=Audio/Source/Virtual "
                               "object.linger=true audio.position=[FL FR] }"}),
              0)
        << session.log_text();

    ASSERT_TRUE(gui.run_until([&] {
        in = find_device(adm, true, source_name);
        return in && sink.list_changes() > changes_with_sink;
    })) << log.text();
    EXPECT_EQ(find_device(adm, false, sink_name), out);
    EXPECT_EQ(wasapi::ad_name(out), "Veltrano Test Sink");
    EXPECT_EQ(wasapi::ad_num_output_channels(out), 2);
    EXPECT_EQ(wasapi::ad_num_input_channels(in), 2);
    EXPECT_EQ(wasapi::ad_sample_rate(out), 48000.0);
    const auto rates = wasapi::ad_sample_rates(out);
    EXPECT_NE(std::find(rates.begin(), rates.end(), 44100.0), rates.end());
    EXPECT_NE(std::find(rates.begin(), rates.end(), 48000.0), rates.end());
    EXPECT_FALSE(wasapi::ad_buffer_sizes(out, 0.0).empty());
    EXPECT_TRUE(wasapi::ad_is_available(out));
    EXPECT_TRUE(gui.run_until([&] { return wasapi::adm_default_device(adm, false) == out; }));

    for (const char* ch : {"FL", "FR"})
        ASSERT_EQ(session.run({"pw-link", std::string(sink_name) + ":monitor_" + ch,
                               std::string(source_name) + ":input_" + ch}),
                  0)
            << session.log_text();

    // After their warm-up, blocks on the streams' threads allocate nothing,
    // in PipeWire's stream, the back-end or the clients.
    signal_reader_t reader;
    counted_player_t player;
    {
        test::alloc_probe_t probe;
        ASSERT_TRUE(wasapi::ad_start(in, &reader)) << log.text();
        ASSERT_TRUE(wasapi::ad_start(out, &player)) << log.text();
        EXPECT_GT(wasapi::ad_latency(out), 0);
        ASSERT_TRUE(gui.run_until([&] { return player.blocks.load() >= realtime_to; })) << log.text();
        wasapi::ad_stop_sync(out, &player);
        EXPECT_TRUE(gui.run_until([&] { return reader.matching.load() > 0 && reader.calls.load() >= realtime_to; }))
            << log.text();
        wasapi::ad_stop_sync(in, &reader);
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }
    EXPECT_FALSE(player.bad.load());
    EXPECT_FALSE(reader.bad.load());
    EXPECT_GT(reader.blocks.load(), 0);
    EXPECT_LE(reader.matching.load(), player.frames.load());

    // Volume: the node's Props change comes back as a notice.
    wasapi::ad_subscribe_volume(out);
    EXPECT_TRUE(wasapi::ad_has_scalar_volume(out));
    ASSERT_TRUE(wasapi::ad_set_scalar_volume(out, 0.5f));
    EXPECT_TRUE(gui.run_until([&] { return has_what(sink, out, adcf_output_volume); })) << log.text();
    EXPECT_NEAR(wasapi::ad_scalar_volume(out), 0.5f, 1e-3);

    // The rate belongs to the whole graph: both endpoints are told.
    ASSERT_TRUE(wasapi::ad_set_sample_rate(out, 44100.0));
    EXPECT_TRUE(gui.run_until([&] { return has_what(sink, out, 0x5e) && has_what(sink, in, 0x3e); })) << log.text();
    EXPECT_EQ(wasapi::ad_sample_rate(out), 44100.0);
    EXPECT_EQ(log.count("clock.force-rate 44100 is system-wide"), 1);

    const int lists_before = sink.list_changes();
    ASSERT_EQ(session.run({"pw-cli", "destroy", source_name}), 0) << session.log_text();
    EXPECT_TRUE(gui.run_until([&] { return sink.list_changes() > lists_before; })) << log.text();
    EXPECT_EQ(find_device(adm, true, source_name), nullptr);
    EXPECT_FALSE(wasapi::ad_is_available(in));

    wasapi::adm_unsubscribe(adm, &sink);
    adm.reset();
    gui.run_ready();
}

TEST(pipewire_integration, without_a_daemon_the_manager_has_no_devices_and_logs_one_line) {
    test::temp_dir_t empty;
    test::scoped_env_t runtime("XDG_RUNTIME_DIR", empty.path().string());
    test::scoped_env_t pw_runtime("PIPEWIRE_RUNTIME_DIR", empty.path().string());
    test::scoped_env_t remote("PIPEWIRE_REMOTE", "pipewire-0");
    test::captured_log_t log;
    gui_loop_t gui;
    auto adm = wasapi::adm_create(ae_create_pipewire_endpoints(), gui.access());
    ASSERT_TRUE(adm);
    EXPECT_TRUE(wasapi::adm_devices(adm, false).empty());
    EXPECT_TRUE(wasapi::adm_devices(adm, true).empty());
    EXPECT_EQ(wasapi::adm_default_device(adm, false), nullptr);
    EXPECT_EQ(log.count("no PipeWire daemon"), 1) << log.text();
    adm.reset();
    gui.run_ready();
}

}  // namespace
