// Two talkback endpoints of one session, as the program makes them (real
// task clock, real transport, coordinator discovery), through the local test
// service's talkback server: the receiver's talkback voice comes out of the
// transmitter's endpoint.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "foundation/ui_event_loop.h"
#include "mixer/channels_mixer.h"
#include "mixer/mixer_fakes.h"
#include "service/service_fixture.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"
#include "talkback/tb_encoder.h"
#include "talkback/tb_program.h"
#include "tb_service_suite.h"

namespace tb_e2e_test {

using namespace std::chrono_literals;

constexpr double pi = 3.14159265358979323846;
constexpr int block = 480;

// Power of `f` Hz in `x` at 48 kHz (Goertzel).
double power_at(const std::vector<float>& x, double f)
{
    const double w = 2 * pi * f / 48000.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The longest run of exact zeros: a gap the decoder filled with silence.
size_t longest_silence(const std::vector<float>& x)
{
    size_t run = 0, longest = 0;
    for (float v : x) {
        run = v == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// What came out from the first sound on, with the endpoint's own record of
// each block: whether the playout buffer gave it in full, and whether
// latency piled up by a stall was shed in it. A busy machine can stall the
// route for longer than the pre-roll (an underrun, then silence until the
// pre-roll is buffered again) or deliver a stall's voice at once (shed
// afterwards, which speeds the tone up while it lasts): both as designed, so
// the tone is judged where neither happened.
struct tone_run_t {
    std::vector<float> heard;
    std::vector<bool> full;    // per block of `heard`: read in full from the buffer
    std::vector<bool> steady;  // ... and nothing shed
    uint64_t underruns = 0, shed_frames = 0;

    // One block as it came out: kept from the first sound on.
    void keep(const std::vector<float>& out, bool read_in_full, bool shed_in_it)
    {
        const bool sound = std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
        if (!sound && heard.empty()) return;
        heard.insert(heard.end(), out.begin(), out.end());
        full.push_back(read_in_full);
        steady.push_back(read_in_full && !shed_in_it);
    }
    // The last `blocks` blocks, when every one of them is steady.
    bool steady_tail(size_t blocks) const
    {
        return steady.size() >= blocks && std::all_of(steady.end() - long(blocks), steady.end(), [](bool b) { return b; });
    }
    // The longest run of exact zeros within blocks read in full: a gap the
    // decoder filled with silence where concealment should stand. What an
    // underrun left silent is the route's stall, not the decoder's.
    size_t longest_silence_read() const
    {
        size_t longest = 0;
        std::vector<float> run;
        for (size_t b = 0; b <= full.size(); ++b) {
            if (b < full.size() && full[b]) {
                run.insert(run.end(), heard.begin() + long(b * block), heard.begin() + long((b + 1) * block));
                continue;
            }
            longest = std::max(longest, longest_silence(run));
            run.clear();
        }
        return longest;
    }
    // The endpoint's underruns and shed frames from `before` to `after`.
    void tally(const tb_encoder_t::playout_state_t& before, const tb_encoder_t::playout_state_t& after)
    {
        underruns = after.underruns_total - before.underruns_total;
        shed_frames = after.shed_frames_total - before.shed_frames_total;
    }
    std::string record() const
    {
        return std::to_string(heard.size() / block) + " blocks heard, " + std::to_string(underruns) +
               " underruns, " + std::to_string(shed_frames) + " frames shed";
    }
};

// The strongest frequency within 40 Hz of `near`, to a quarter hertz: the
// pitch that came out. A datagram concealed while the machine was busy puts a
// few extra zero crossings in the tone, but moves its peak by little.
double peak_frequency(const std::vector<float>& x, double near)
{
    double best = near, best_power = -1.0;
    for (double f = near - 40.0; f <= near + 40.0; f += 0.25) {
        const double p = power_at(x, f);
        if (p > best_power) {
            best_power = p;
            best = f;
        }
    }
    return best;
}

class talkback_end_to_end_test : public tb_test::tb_service_suite_t {
protected:
    void SetUp() override
    {
        evl::get_ui_event_loop();
        tb_service_suite_t::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // One in four latency echoes comes 300 ms late: a spread of some
        // 140 ms, so a loaded machine's scheduling does not starve playback.
        ASSERT_TRUE(service_->reset({{"sessions", {{"S1", nlohmann::json::object()}}},
                                     {"tb_latency_delays_ms", {0, 0, 0, 300}}}));
        ASSERT_TRUE(service_->command({{"cmd", "tb_h3"}, {"peer", {{"cmd", "set"}, {"drop_every", 0}, {"h3_datagram", true}}}})
                        .is_boolean());
        ASSERT_TRUE(service_->clear_log());
        http_set_limits({5000, 2});
        client_ = std::make_unique<async_request_auto_init_t>();
        config_ = service_test::config_for(*service_);
        evl::access_base_it* gui = evl::get_ui_event_loop().get_access();
        env_ = tb_program_env(config_, cx_, [gui](std::function<void()> f) { gui->post(std::move(f)); });
        tx_ = std::make_shared<tb_encoder_t>(0, env_);
        rx_ = std::make_shared<tb_encoder_t>(1, env_);
        for (auto* e : {tx_.get(), rx_.get()}) e->set_audio_format(48000, 1, block, 48000, 1, block);
    }
    void TearDown() override
    {
        tx_.reset();
        rx_.reset();
        env_ = {};
        // What the task threads handed to the GUI thread goes before the client.
        service_test::run_loop_until([] { return false; }, 50ms);
        client_.reset();
        http_set_limits(http_limits_t{});
    }

    // Both endpoints connected, both with a spread.
    bool connect_both()
    {
        tx_->connect(service_->base_url(), "S1", "tx-user");
        rx_->connect(service_->base_url(), "S1", "rx-user");
        return service_test::run_loop_until(
            [&] { return tx_->is_connected() && rx_->is_connected() && tx_->spread_valid() && rx_->spread_valid(); },
            40s);
    }

    // Runs paced 10 ms blocks: a 440 Hz tone into the receiver's endpoint,
    // the transmitter's endpoint pulled; the GUI loop runs between blocks.
    // Stops once `playing_blocks` blocks have come out after the first sound
    // and the last `steady_blocks` of them were steady, or after `limit`.
    tone_run_t run_tone(int playing_blocks, size_t steady_blocks = 0, std::chrono::seconds limit = 30s)
    {
        std::vector<float> in(block), out(block);
        tone_run_t run;
        const float* ip = in.data();
        float* op = out.data();
        int64_t n = 0;
        int warm = 0;
        auto next = std::chrono::steady_clock::now();
        const auto end = next + limit;
        const tb_encoder_t::playout_state_t before = tx_->playout_state();
        test::alloc_probe_t probe;
        while (std::chrono::steady_clock::now() < end &&
               (run.heard.size() < size_t(playing_blocks) * block || !run.steady_tail(steady_blocks))) {
            for (int i = 0; i < block; ++i, ++n) in[size_t(i)] = 0.5f * float(std::sin(2 * pi * 440.0 * double(n) / 48000.0));
            int32_t read = 0;
            uint64_t shed = 0, shed_after = 0;
            {
                // The first blocks may allocate (scratch, first packets).
                // The playout's record is read where the device would read
                // it, between pulls on the audio thread.
                std::optional<test::realtime_scope_t> rt;
                if (warm >= 20) rt.emplace();
                shed = tx_->playout_state().shed_frames_total;
                rx_->push_audio(&ip, 1, block);
                read = tx_->pull_audio_frames(&op, 1, block);
                shed_after = tx_->playout_state().shed_frames_total;
            }
            ++warm;
            run.keep(out, read == block, shed_after != shed);
            next += 10ms;
            g_main_context_iteration(nullptr, FALSE);
            // Both ends share this clock: after a stall the blocks go on at
            // their pace instead of catching up in a burst, as two devices
            // would.
            const auto now = std::chrono::steady_clock::now();
            if (now > next) next = now;
            std::this_thread::sleep_until(next);
        }
        EXPECT_EQ(probe.count(), 0u) << probe.report();
        run.tally(before, tx_->playout_state());
        return run;
    }

    // The talkback voice datagrams the peer saw, in arrival order. The
    // peer answers a command after every line it wrote before: once the
    // answer is in, so are those lines.
    std::vector<nlohmann::json> datagrams()
    {
        EXPECT_TRUE(service_->command({{"cmd", "tb_h3"}, {"peer", {{"cmd", "stats"}}}}).is_object());
        return service_->log_of("h3_datagram");
    }

    std::shared_ptr<tb_task_thread_cx_t> cx_ = tb_shared_task_thread_cx();
    std::unique_ptr<async_request_auto_init_t> client_;
    config_t config_;
    tb_encoder_env_t env_;
    std::shared_ptr<tb_encoder_t> tx_, rx_;
};


TEST_F(talkback_end_to_end_test, a_tone_on_the_receivers_talkback_comes_out_of_the_transmitters_endpoint_at_440_hz)
{
    ASSERT_TRUE(connect_both()) << "tx: " << tx_->status_text() << ", rx: " << rx_->status_text();
    EXPECT_EQ(tx_->status_text(), "Connected");
    // Both introduced themselves on the control leg of the same session.
    int hellos = 0;
    for (const auto& r : service_->log_of("tb"))
        hellos += r["json"].is_object() && r["json"].value("message_type", "") == "tb2s_hello";
    EXPECT_EQ(hellos, 2);

    const tone_run_t run = run_tone(100, 50);
    const std::vector<float>& heard = run.heard;
    ASSERT_GE(heard.size(), size_t(100 * block)) << "no tone came through";
    // The last half second, without an underrun or shedding: a steady 440 Hz
    // tone. On a quiet machine that is simply the last half second.
    ASSERT_TRUE(run.steady_tail(50)) << run.record();
    const std::vector<float> tail(heard.end() - 24000, heard.end());
    const double p440 = power_at(tail, 440), p400 = power_at(tail, 400), p480 = power_at(tail, 480),
                 p880 = power_at(tail, 880);
    EXPECT_GT(p440, 100 * std::max({p400, p480, p880}));
    EXPECT_NEAR(peak_frequency(tail, 440.0), 440.0, 6.0) << run.record();
    // Continuous after the pre-roll wherever the buffer had voice: not even
    // 1 ms of silence in it.
    EXPECT_LT(run.longest_silence_read(), 48u) << run.record();

    // The datagrams carry the voice header (kind 1, FEC flag 1) and sequence
    // numbers without a gap, all relayed to the other end.
    const auto sent = datagrams();
    ASSERT_GE(sent.size(), 100u);
    int expected = 0;
    for (const auto& d : sent) {
        const std::string head = d.value("head", "");
        ASSERT_EQ(head.size(), 8u);
        EXPECT_EQ(head.substr(0, 4), "0101");
        const int seq = std::stoi(head.substr(4, 2), nullptr, 16) | std::stoi(head.substr(6, 2), nullptr, 16) << 8;
        EXPECT_EQ(seq, expected);
        expected = seq + 1;
        EXPECT_EQ(d.value("relayed", 0), 1);
    }
    EXPECT_EQ(tx_->playout_state().lost_packets, 0u);
}

TEST_F(talkback_end_to_end_test, every_tenth_datagram_dropped_is_counted_lost_and_the_tone_stays_continuous)
{
    ASSERT_TRUE(connect_both()) << "tx: " << tx_->status_text() << ", rx: " << rx_->status_text();
    ASSERT_TRUE(service_->command({{"cmd", "tb_h3"}, {"peer", {{"cmd", "set"}, {"drop_every", 10}}}}).is_boolean());
    const tone_run_t run = run_tone(100, 50);
    const std::vector<float>& heard = run.heard;
    ASSERT_GE(heard.size(), size_t(100 * block));
    ASSERT_TRUE(run.steady_tail(50)) << run.record();
    // Wait until what is in flight has arrived, then count.
    service_test::run_loop_until([] { return false; }, 200ms);
    const auto sent = datagrams();
    size_t last_passed = 0;
    for (size_t i = 0; i < sent.size(); ++i)
        if (!sent[i].value("dropped", false)) last_passed = i;
    uint64_t dropped = 0;
    for (size_t i = 0; i < last_passed; ++i) dropped += sent[i].value("dropped", false);
    ASSERT_GE(dropped, 9u);
    EXPECT_EQ(tx_->playout_state().lost_packets, dropped);
    // FEC of the next packet restores each lost one: not even 1 ms of silence.
    EXPECT_LT(run.longest_silence_read(), 48u) << run.record();
    const std::vector<float> tail(heard.end() - 24000, heard.end());
    EXPECT_NEAR(peak_frequency(tail, 440.0), 440.0, 10.0) << run.record();
}

TEST_F(talkback_end_to_end_test, a_closed_http3_connection_reconnects_after_the_retry_with_the_same_binding)
{
    ASSERT_TRUE(connect_both()) << "tx: " << tx_->status_text() << ", rx: " << rx_->status_text();
    const std::string binding = rx_->binding_uid();
    ASSERT_FALSE(binding.empty());
    service_->clear_log();
    ASSERT_EQ(service_->command({{"cmd", "tb_h3"}, {"peer", {{"cmd", "close"}}}}), 2);
    ASSERT_TRUE(service_test::run_loop_until([&] { return rx_->status_text() == "Trying to reconnect"; }, 20s))
        << rx_->status_text();
    EXPECT_FALSE(rx_->is_connected());
    // The endpoint's own 4 s retry, then both legs again.
    ASSERT_TRUE(service_test::run_loop_until([&] { return rx_->is_connected() && rx_->status_text() == "Connected"; },
                                             30s))
        << rx_->status_text();
    EXPECT_EQ(rx_->binding_uid(), binding);
    bool reopened = false;
    for (const auto& r : service_->log_of("tb_open"))
        reopened = reopened || r.value("query", "").find("binding_uid=" + binding) != std::string::npos;
    EXPECT_TRUE(reopened) << "the new control leg carries the same binding";
    // Voice flows again.
    ASSERT_TRUE(service_test::run_loop_until([&] { return tx_->is_connected() && tx_->spread_valid() && rx_->spread_valid(); },
                                             30s));
    EXPECT_GE(run_tone(30).heard.size(), size_t(30 * block));
}

// A talkback server that takes QUIC datagrams but does not announce HTTP/3
// datagrams (SETTINGS_H3_DATAGRAM): the endpoint logs why, and its status
// and the mixer's link state, which the talk control shows, name the reason
// while it retries; once the server announces them, the next retry brings
// the link up and the reason goes.
TEST_F(talkback_end_to_end_test, a_server_without_http3_datagrams_is_named_as_the_reason_until_a_retry_connects)
{
    ASSERT_TRUE(service_->command({{"cmd", "tb_h3"}, {"peer", {{"cmd", "set"}, {"h3_datagram", false}}}}).is_boolean());
    mixer_test::fake_tr_t tr;
    mixer_test::fake_rc_t rc;
    channels_mixer_t mixer{tr, rc, nullptr};
    mixer.set_talkback_connection(0, rx_);
    const std::string why = "the talkback server does not accept HTTP/3 datagrams, which carry the voice";
    test::captured_log_t log;
    rx_->connect(service_->base_url(), "S1", "rx-user");
    ASSERT_TRUE(service_test::run_loop_until([&] { return rx_->status_text() != "Connecting"; }, 20s));
    EXPECT_EQ(rx_->status_text(), "Trying to reconnect: " + why);
    EXPECT_FALSE(rx_->is_connected());
    const talkback_link_t link = mixer.talkback_link();
    EXPECT_EQ(link.state, talkback_link_connecting);
    EXPECT_EQ(link.problem, why);
    EXPECT_GE(log.count("did not announce SETTINGS_H3_DATAGRAM"), 1u) << log.text();

    ASSERT_TRUE(service_->command({{"cmd", "tb_h3"}, {"peer", {{"cmd", "set"}, {"h3_datagram", true}}}}).is_boolean());
    // The status follows the transport's open on the task thread.
    ASSERT_TRUE(service_test::run_loop_until([&] { return rx_->is_connected() && rx_->status_text() == "Connected"; },
                                             30s))
        << rx_->status_text();
    EXPECT_EQ(rx_->problem_text(), "");
    EXPECT_EQ(mixer.talkback_link().state, talkback_link_connected);
    EXPECT_EQ(mixer.talkback_link().problem, "");
    mixer.set_talkback_connection(0, nullptr);
}

// The mixer's own talkback endpoint (local id 0) on fake devices: its
// talkback microphone (440 Hz) reaches a listener's endpoint elsewhere in the
// session, whose voice (660 Hz) comes out of the mixer's listenback output;
// both audio paths of the mixer allocate nothing once warmed up.
TEST_F(talkback_end_to_end_test, the_mixers_talkback_and_listenback_carry_voice_both_ways)
{
    mixer_test::fake_tr_t tr;
    mixer_test::fake_rc_t rc;
    mixer_test::fake_gui_t gui;
    channels_mixer_t mixer{tr, rc, nullptr};
    mixer.set_gui(&gui);
    mixer.talkback_device = mixer_test::detached_handle();
    mixer.listenback_device = mixer_test::detached_handle();
    mixer.talkback_input_channel_index = 0;
    mixer.talkback_enabled = true;
    mixer.listenback_enabled = true;
    mixer.listenback_output_channel_left = 0;
    mixer.listenback_output_channel_right = 1;
    mixer.set_talkback_connection(0, tx_);
    ASSERT_TRUE(connect_both()) << "tx: " << tx_->status_text() << ", rx: " << rx_->status_text();

    mixer_test::block_data_t mic(1, 0, block), out(0, 2, block);
    std::vector<float> far_in(block), far_out(block);
    const float* fp = far_in.data();
    float* fo = far_out.data();
    // What each endpoint played: the mixer's through its listenback, the
    // far one pulled here. The mixer does not say how much its pull read;
    // the endpoint's record does: a block came in full when the endpoint
    // was playing after it without a new underrun.
    tone_run_t by_mixer, far;
    const tb_encoder_t::playout_state_t tx_start = tx_->playout_state(), rx_start = rx_->playout_state();
    test::alloc_probe_t probe;
    int64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    const auto end = next + 30s;
    for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
        for (int i = 0; i < block; ++i, ++n) {
            mic.in[0][size_t(i)] = 0.5f * float(std::sin(2 * pi * 440.0 * double(n) / 48000.0));
            far_in[size_t(i)] = 0.5f * float(std::sin(2 * pi * 660.0 * double(n) / 48000.0));
        }
        tb_encoder_t::playout_state_t tx_before, tx_after, rx_before, rx_after;
        int32_t far_read = 0;
        {
            // The mixer's two device threads, after a warm-up; the
            // playout's record is read between pulls, where the device
            // would read it.
            std::optional<test::realtime_scope_t> rt;
            if (step >= 20) rt.emplace();
            mixer.process_talkback_send(&mic.block);
            tx_before = tx_->playout_state();
            mixer.process_listenback(&out.block);
            tx_after = tx_->playout_state();
        }
        rx_->push_audio(&fp, 1, block);
        rx_before = rx_->playout_state();
        far_read = rx_->pull_audio_frames(&fo, 1, block);
        rx_after = rx_->playout_state();
        by_mixer.keep(out.out[0],
                      tx_after.has_decoder && tx_after.playing && tx_->spread_valid() &&
                          tx_after.underruns_total == tx_before.underruns_total,
                      tx_after.shed_frames_total != tx_before.shed_frames_total);
        far.keep(far_out, far_read == block, rx_after.shed_frames_total != rx_before.shed_frames_total);
        if (by_mixer.heard.size() >= 60u * block && far.heard.size() >= 60u * block && by_mixer.steady_tail(50) &&
            far.steady_tail(50))
            break;
        next += 10ms;
        g_main_context_iteration(nullptr, FALSE);
        const auto now = std::chrono::steady_clock::now();
        if (now > next) next = now;
        std::this_thread::sleep_until(next);
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    by_mixer.tally(tx_start, tx_->playout_state());
    far.tally(rx_start, rx_->playout_state());
    const std::string mixer_record = "mixer's endpoint: " + by_mixer.record();
    const std::string far_record = "far endpoint: " + far.record();
    ASSERT_GE(by_mixer.heard.size(), 60u * block) << mixer_record;
    ASSERT_GE(far.heard.size(), 60u * block) << far_record;
    // The last half second of each, without an underrun or shedding: the
    // other end's tone. On a quiet machine that is simply the last half
    // second.
    ASSERT_TRUE(by_mixer.steady_tail(50)) << mixer_record;
    ASSERT_TRUE(far.steady_tail(50)) << far_record;
    const std::vector<float> mixer_tail(by_mixer.heard.end() - 24000, by_mixer.heard.end());
    const std::vector<float> far_tail(far.heard.end() - 24000, far.heard.end());
    EXPECT_NEAR(peak_frequency(mixer_tail, 660.0), 660.0, 8.0) << mixer_record;
    EXPECT_NEAR(peak_frequency(far_tail, 440.0), 440.0, 8.0) << far_record;
    EXPECT_GT(power_at(mixer_tail, 660), 100 * power_at(mixer_tail, 440))
        << "no echo of the mixer's own voice; " << mixer_record;
    // Continuous after the pre-roll wherever the buffer had voice.
    EXPECT_LT(by_mixer.longest_silence_read(), 48u) << mixer_record;
    EXPECT_LT(far.longest_silence_read(), 48u) << far_record;
    EXPECT_EQ(out.out[1], out.out[0]) << "both listenback channels carry the bus";
    mixer.set_talkback_connection(0, nullptr);
}

}  // namespace tb_e2e_test
