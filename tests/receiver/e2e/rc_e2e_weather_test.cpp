// The stream over a bad network: the transmitter's and the receiver's legs
// each cross the weather relay (tests/service/weather_relay.py, a fixed
// seed), and both devices run paced by the steady clock as real devices do,
// the output pulling from the moment the link is joined, so a stall of the
// route is a stall of the stream.
#include "receiver/e2e/rc_e2e_fixture.h"
#include "foundation/time_utils.h"
#include "support/weather_relay.h"

namespace rc_e2e {
namespace {

class rc_e2e_weather_t : public rc_e2e_t {
protected:
    void SetUp() override {
        // The sessions' wall clock, which spaces their network warnings; a
        // test can move it on (`wall_skip_us_`).
        client_clocks_.wall_us = [this] { return shared::unix_time_us() + wall_skip_us_.load(); };
        rc_e2e_t::SetUp();
    }
    // One transmit block and one output block whenever a block is due.
    void tick() {
        const auto now = std::chrono::steady_clock::now();
        while (next_due_ <= now) {
            transmit();
            mixer_test::block_data_t b(0, 2, block);
            b.block.device = out_dev_;
            rp_->process_block(&b.block);
            renv_.wall = renv_.wall.load() + block / rate;
            next_due_ += std::chrono::nanoseconds(block_ns);
            // The GUI tick shows what the audio thread flagged.
            if (++blocks_ % 6 == 0) renv_.tick();
            // Once the join's hold has ended, a later change of the
            // connection holds warnings back only as long as its timer runs.
            if (hold_ended_ && renv_.timers.at(1).running) renv_.timers.at(1).fire();
        }
    }
    // Runs the devices and the loop until `done` holds (at most a minute).
    bool paced_until(const std::function<bool()>& done) {
        return service_test::run_loop_until(
            [&] {
                tick();
                return done();
            },
            60s);
    }
    void paced_for(std::chrono::steady_clock::duration d) {
        const auto end = std::chrono::steady_clock::now() + d;
        ASSERT_TRUE(paced_until([&] { return std::chrono::steady_clock::now() >= end; }));
    }
    size_t network_warnings() {
        size_t n = 0;
        for (const auto& p : gui_.panels()) n += p.text == recv_audio_path_t::network_warning_text;
        return n;
    }

    // A "lan" relay (seed 1) in `relay_` with a leg for each role: the
    // transmitter streams PCM 24 through its "tx" leg and the receiver
    // joins through its "rx" leg, its output pulling all along; the join's
    // hold on warnings ends and the stream runs steady for `steady_for`.
    // `client` is the session's.
    void join_through_relay(std::shared_ptr<ws_client_recv_t>& client, std::chrono::steady_clock::duration steady_for) {
        relay_ = std::make_unique<test::weather_relay_t>(
            test::weather_relay_options_t{.profile = "lan",
                                          .seed = 1,
                                          .legs = {{"tx", "tcp", service().host(), service().port()},
                                                   {"rx", "tcp", service().host(), service().port()}}});
        test::weather_relay_t& relay = *relay_;
        ASSERT_TRUE(relay.running()) << relay.error_text();
        ASSERT_TRUE(service().set("connection_info", relay.sender_info("tx")));
        const wait_for_t paced = [this](const std::function<bool()>& done) { return paced_until(done); };
        // The receiver's discovery names the relay's other leg once the
        // transmitter is live; the output device pulls all along.
        tp_->set_quality_index(tr_test::quality_of(audio_codec_raw, 24));
        tp_->set_session_name("Show");
        tp_->login("ann", "pw", true, true, false, {});
        ASSERT_TRUE(paced([&] { return tp_->is_connected(); }));
        tp_->set_streaming(true);
        json sessions;
        ASSERT_TRUE(paced([&] {
            sessions = service().command({{"cmd", "relay_sessions"}});
            return sessions.is_object() && !sessions.empty();
        }));
        json listed = json::object();
        for (const auto& [session, outputs] : sessions.items()) listed[session] = relay.receiver_info("rx");
        ASSERT_TRUE(service().set("sessions", listed));
        rp_->connect_to_link(tp_->session_link());
        ASSERT_EQ(rp_->session_ids().size(), 1u);
        id_ = rp_->session_ids()[0];
        ASSERT_TRUE(paced([&] {
            auto client = rp_->session_client(id_);
            return rp_->is_session_streaming(id_) && client && client->get_audio_format().first.codec == audio_codec_raw &&
                   client->audio_packets_received() > 0;
        }));
        // The session's receive channels, as the GUI makes them on the format.
        rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id_));
        ASSERT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id_)), 2);
        client = rp_->session_client(id_);
        // The join's hold on warnings ends (its timer, the second the receiver
        // made, fires), and the stream runs steady for a while.
        ASSERT_TRUE(renv_.timers.at(1).running);
        renv_.timers.at(1).fire();
        hold_ended_ = true;
        ASSERT_TRUE(rp_->network_warnings_enabled());
        ASSERT_NO_FATAL_FAILURE(paced_for(steady_for));
    }

    std::unique_ptr<test::weather_relay_t> relay_;
    std::chrono::steady_clock::time_point next_due_ = std::chrono::steady_clock::now();
    uint64_t blocks_ = 0;
    bool hold_ended_ = false;
    std::atomic<int64_t> wall_skip_us_{0};
};

// A route that stalls for longer than the latency in the first minute after
// the join: the listener is told, although the join's own first pulls (an
// underrun nobody was shown) came less than a minute before; and once the
// held-up audio arrives at once, the latency returns to its setting instead
// of staying raised by the stall.
TEST_F(rc_e2e_weather_t, a_stall_after_the_join_warns_and_the_latency_returns) {
    std::shared_ptr<ws_client_recv_t> client;
    ASSERT_NO_FATAL_FAILURE(join_through_relay(client, 3s));
    ASSERT_TRUE(client);
    const double latency = client->get_latency();
    const size_t before = network_warnings();
    // A loaded machine can underrun in the steady run after the join's hold
    // too; its warning holds the next back for a period, by design. The
    // period passes first then, so the stall still has a warning to give.
    if (before > 0) wall_skip_us_ += (recv_audio_path_t::underrun_warning_period_s + 1) * 1'000'000;

    const auto stalled_at = std::chrono::steady_clock::now();
    ASSERT_EQ(relay_->command({{"cmd", "stall"}, {"ms", 1500}, {"leg", "rx"}, {"dir", "down"}}), 1);
    const bool warned = paced_until([&] {
        return network_warnings() > before || std::chrono::steady_clock::now() > stalled_at + 10s;
    }) && network_warnings() > before;
    ASSERT_TRUE(warned) << "no warning during a 1.5 s stall; warnings enabled: " << rp_->network_warnings_enabled()
                        << ", warnings before it: " << before << ", panels: " << gui_.panels().size();
    ASSERT_NO_FATAL_FAILURE(paced_for(4s));
    const auto decoder = client->decoder();
    ASSERT_TRUE(decoder);
    // This thread is the output device's: it may read the buffer's level.
    EXPECT_LE(double(decoder->available_frames()),
              (latency + recv_audio_path_t::shed_margin_seconds) * rate + block)
        << "the stall's backlog stayed in the buffer";
}

// The whole program held for longer than the latency (a machine stall): its
// output reads nothing, its transmitter sends nothing, and its connection
// reads nothing (the relay holds the receiver's leg as long), while the
// receive buffer keeps what it had. On waking, what the route had on the
// way comes at once and begins a new run before the output's next pull;
// the latency comes back to its setting instead of keeping what the old
// run left under a whole pre-roll for as long as the stream lasts.
TEST_F(rc_e2e_weather_t, a_stall_of_the_whole_program_leaves_the_latency_at_its_setting) {
    std::shared_ptr<ws_client_recv_t> client;
    ASSERT_NO_FATAL_FAILURE(join_through_relay(client, 1s));
    ASSERT_TRUE(client);
    const double latency = client->get_latency();
    const auto decoder = client->decoder();
    ASSERT_TRUE(decoder);
    ASSERT_GT(double(decoder->available_frames()), (latency / 2) * rate) << "no buffer to be held";

    // Held: no block is due and none is pulled. The last block sent goes
    // into the relay's hold; once what was already on its way has come,
    // the next packet is what the hold lets go.
    const auto held_at = std::chrono::steady_clock::now();
    ASSERT_EQ(relay_->command({{"cmd", "stall"}, {"ms", 900}, {"leg", "rx"}, {"dir", "down"}}), 1);
    transmit();
    const auto settled = held_at + 200ms;
    ASSERT_TRUE(service_test::run_loop_until([&] { return std::chrono::steady_clock::now() >= settled; }, 10s));
    const uint64_t packets = client->audio_packets_received();
    ASSERT_TRUE(service_test::run_loop_until([&] { return client->audio_packets_received() > packets; }, 10s))
        << "the hold let nothing go";
    // The devices wake on time, as after an overrun: no catching up.
    next_due_ = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(paced_for(1500ms));
    const recv_audio_counts_t counts = client->audio_counts();
    EXPECT_GE(counts.runs, 2u);
    // This thread is the output device's: it may read the buffer's level.
    EXPECT_LE(double(decoder->available_frames()),
              (latency + recv_audio_path_t::shed_margin_seconds) * rate + block)
        << "what the old run left stayed in the latency; runs " << counts.runs << ", underrun "
        << counts.underrun_frames << ", shed " << counts.shed_frames << ", backlog " << counts.backlog_frames;
}

}  // namespace
}  // namespace rc_e2e
