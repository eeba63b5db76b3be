// End to end, MIDI time code: the receiver's generator follows the
// transmitter's stream as the receiver plays it and sends its messages to a
// scripted MIDI port. The generator runs on the test's wall clock, which
// moves with the output blocks, and so do the sessions' arrival times.
#include <mutex>

#include "devices/midi/midi_device_manager.h"
#include "rc_e2e_fixture.h"

// A namespace of its own: the folder's files are compiled as one unit.
namespace rc_e2e_mtc {

using namespace rc_e2e;

constexpr double fps = 30.0;

// A timecode the generator sent, with the generator's clock then.
struct sent_tc_t {
    timecode_t tc;
    double at;
};

double seconds_of(const timecode_t& tc) {
    return tc.hours * 3600.0 + tc.minutes * 60.0 + tc.seconds + tc.frames / fps;
}

class rc_e2e_mtc_t : public rc_e2e_t {
protected:
    void SetUp() override {
        // The sessions time their packets' arrivals by the output blocks
        // played, as on a machine with time to spare. On the machine's own
        // clock a stall of this thread on loaded cores looks like a pause of
        // the stream: the session starts a new pre-roll while the blocks
        // catch up, then skips the audio that piled up meanwhile, and the
        // played frames no longer tell where the stream is.
        client_clocks_.perf_us = [this, start = renv_.wall.load()] {
            return static_cast<uint64_t>((renv_.wall.load() - start) * 1e6) + 1'000'000;
        };
        rc_e2e_t::SetUp();
        if (HasFatalFailure()) return;
        renv_.ports->plug_output("MTC Out", 12);
        rp_->set_mtcg_output(md_name_key("MTC Out"));
        mtc_settings_t settings;
        settings.is_on = true;
        settings.fps = mtc_fps_30;
        rp_->set_mtc_settings(settings);
        // Only what reached the port counts: the source streams with a
        // stream clock.
        rp_->timecode_hook = [this](const timecode_t& tc) {
            auto client = rp_->session_client(rp_->mtcg_source_session());
            if (!client || !client->has_stream_clock() || !rp_->is_session_streaming(rp_->mtcg_source_session()))
                return;
            std::lock_guard<std::mutex> l(mutex_);
            sent_.push_back({tc, renv_.mtc_clock->now()});
        };
    }
    void TearDown() override {
        // The generator's thread ends here, before the hook's owner goes.
        if (rp_) rp_->set_mtc_settings(mtc_settings_t{});
        rc_e2e_t::TearDown();
    }

    // Blocks as `run_blocks`, the generator's clock following the output.
    void run_with_time_code(int blocks) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i) {
            const auto due = start + std::chrono::nanoseconds(int64_t(i) * block_ns);
            ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() >= due; }));
            transmit();
            ASSERT_TRUE(wait_for([&] { return rp_->received.load() >= sent_bytes(); })) << "block " << i;
            play();
            ASSERT_TRUE(renv_.mtc_clock->run_until(renv_.wall.load()));
        }
    }
    std::vector<sent_tc_t> sent() {
        std::lock_guard<std::mutex> l(mutex_);
        return sent_;
    }
    size_t port_messages(uint8_t status) {
        size_t n = 0;
        for (const auto& m : renv_.ports->sent()) n += m.device == 12 && !m.bytes.empty() && m.bytes[0] == status;
        return n;
    }

    std::mutex mutex_;
    std::vector<sent_tc_t> sent_;
};

TEST_F(rc_e2e_mtc_t, time_code_on_the_port_is_the_transmitted_time_as_heard_within_a_frame) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    // The first streaming session becomes the source (the status slot runs
    // on the session's own thread).
    ASSERT_TRUE(wait_for([&] { return rp_->mtcg_source_session() == id_; }));
    const double origin = renv_.wall.load();  // the first output block's start
    const double latency = rp_->session_status(id_).latency;
    ASSERT_NO_FATAL_FAILURE(run_with_time_code(static_cast<int>((latency + 1.5) * rate / block)));

    const int64_t heard = first_heard();
    ASSERT_GE(heard, 0);
    const std::vector<sent_tc_t> tcs = sent();
    ASSERT_GE(tcs.size(), 10u) << "no time code with the stream clock";
    // The stream's time at a wall-clock time: the stream frames played from
    // the first heard one up to the output frame then (a whole silent block
    // holds the stream back, as a new pre-roll on a loaded machine does;
    // the transmitter's stream starts at 0).
    auto stream_time_at = [&](double at) {
        const int64_t i = static_cast<int64_t>(std::floor((at - origin) * rate));
        int64_t played = 0;
        for (int64_t b = heard; b < i && b + block <= int64_t(heard_[0].size()); b += block) {
            const auto first = heard_[0].begin() + std::ptrdiff_t(b);
            if (std::any_of(first, first + block, [](float v) { return v != 0.0f; }))
                played += std::min<int64_t>(block, i - b);
        }
        return static_cast<double>(played) / rate;
    };
    size_t judged = 0;
    double worst = 0.0;
    for (const sent_tc_t& s : tcs) {
        const double stream_time = stream_time_at(s.at);
        if (stream_time < 0.1) continue;  // the generator's clock fit settles
        ++judged;
        // A time code names the frame under way: frames, not seconds, are
        // compared.
        const long off = std::lround(seconds_of(s.tc) * fps) - static_cast<long>(std::floor(stream_time * fps + 1e-9));
        worst = std::max(worst, std::fabs(seconds_of(s.tc) - stream_time));
        EXPECT_LE(std::labs(off), 1) << "at " << s.at - origin << " s of output: " << seconds_of(s.tc) * fps
                                       << " frames sent, stream at " << stream_time * fps;
    }
    EXPECT_GE(judged, 10u);

    // The counts: four quarter frames a frame, on the port, from the first
    // time code with the clock on; each full time code two frames after the
    // one before.
    const double span = renv_.wall.load() - tcs.front().at;
    const double quarters = static_cast<double>(port_messages(0xF1));
    EXPECT_NEAR(quarters, span * fps * 4.0, 8.0) << "over " << span << " s";
    // The judged ones: never back, never a frame skipped beyond one (a time
    // code near a frame's edge may name either frame; a stream held back on
    // a loaded machine may repeat one); from the first to the last they
    // advance by the stream frames played between them, within a frame.
    size_t first = tcs.size(), last = 0;
    for (size_t i = 1; i < tcs.size(); ++i) {
        if (stream_time_at(tcs[i - 1].at) < 0.1) continue;
        first = std::min(first, i - 1);
        last = i;
        const long step = std::lround(seconds_of(tcs[i].tc) * fps) - std::lround(seconds_of(tcs[i - 1].tc) * fps);
        EXPECT_GE(step, 0) << "at " << tcs[i].at - origin << " s of output";
        EXPECT_LE(step, 3) << "at " << tcs[i].at - origin << " s of output";
    }
    ASSERT_LT(first, last);
    EXPECT_NEAR(double(std::lround(seconds_of(tcs[last].tc) * fps) - std::lround(seconds_of(tcs[first].tc) * fps)),
                (stream_time_at(tcs[last].at) - stream_time_at(tcs[first].at)) * fps, 1.0);
    std::printf("%zu time codes, %zu judged, worst %.1f ms off; %.0f quarter frames over %.3f s; %zu full frames\n",
                tcs.size(), judged, worst * 1000.0, quarters, span, port_messages(0xF0));
}

// The transmitter vanishes (the service closes its connection and refuses
// it for a while): the session goes inactive and silent, its time code
// stops, warnings keep quiet for 5 s from the status change (the timer the
// test fires stands for the 5 s), status and speed reach the page; it comes
// back on the same receive channels, heard and with time code again.
TEST_F(rc_e2e_mtc_t, a_vanished_transmitter_leaves_silence_without_time_code_and_returns_on_its_channels) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    ASSERT_TRUE(wait_for([&] { return rp_->mtcg_source_session() == id_; }));
    const double latency = rp_->session_status(id_).latency;
    const int blocks = static_cast<int>((latency + 0.6) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_with_time_code(blocks));
    ASSERT_GE(first_heard(), 0);
    ASSERT_GT(port_messages(0xF1), 0u) << "no time code while streaming";

    // The speed display (the 1 s timer; the third the processor made):
    // what arrived since the last one.
    rc_test::fake_timer_t& speed = renv_.timers.at(2);
    rc_test::fake_timer_t& quiet = renv_.timers.at(1);
    auto last_speed = [&] {
        std::string text;
        for (const std::string& l : gui_.lines())
            if (l.rfind("text status_rc_speed_text_down ", 0) == 0) text = l.substr(31);
        return text;
    };
    speed.fire();
    const std::string streaming_speed = last_speed();
    EXPECT_NE(streaming_speed, "");
    EXPECT_NE(streaming_speed, "0 KB/s");

    // Gone, and refused for now.
    const std::string status_line = "status " + std::to_string(id_);
    const size_t statuses = gui_.count(status_line);
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "p2s_upgrade"}}}, {"reply", {{"status", 503}}}}));
    ASSERT_EQ(service().command({{"cmd", "p2s_close"}, {"code", 1001}}), true);
    ASSERT_TRUE(wait_for([&] { return !rp_->is_session_streaming(id_) && rp_->session_status(id_).inactive; }));
    ASSERT_TRUE(wait_for([&] { return gui_.count(status_line) > statuses; })) << "no status reached the page";
    EXPECT_FALSE(rp_->session_status(id_).streaming);
    // Warnings keep quiet for 5 s after the change, then may show again.
    ASSERT_TRUE(wait_for([&] { return quiet.running && !rp_->network_warnings_enabled(); }));
    EXPECT_EQ(quiet.interval, 5000.0);

    // A second of output: silence, and no time code (the generator's
    // thread has ended: its clock is simply set).
    const size_t quarters = port_messages(0xF1), full = port_messages(0xF0);
    const size_t silent_from = heard_[0].size();
    for (int i = 0; i < int(rate / block); ++i) {
        play();
        renv_.mtc_clock->set(renv_.wall.load());
    }
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::all_of(heard_[c].begin() + std::ptrdiff_t(silent_from), heard_[c].end(),
                                [](float v) { return v == 0.0f; }))
            << "channel " << c;
    EXPECT_EQ(port_messages(0xF1), quarters);
    EXPECT_EQ(port_messages(0xF0), full);
    speed.fire();
    speed.fire();
    EXPECT_EQ(last_speed(), "0 KB/s");
    quiet.fire();
    EXPECT_TRUE(rp_->network_warnings_enabled());
    EXPECT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id_)), 2);

    // Back: the same session on the same channels, heard, with time code.
    ASSERT_TRUE(service().command({{"cmd", "rules_clear"}}) == json(true));
    ASSERT_TRUE(wait_for([&] { return tp_->is_connected(); }));
    ASSERT_TRUE(wait_for([&] {
        auto client = rp_->session_client(id_);
        return rp_->is_session_streaming(id_) && client && !client->is_muted();
    })) << rp_->session_status(id_).status_text;
    rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id_));
    EXPECT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id_)), 2);
    EXPECT_EQ(mixer_->first_rc_channel_of_session(static_cast<uint32_t>(id_)), 0);
    const size_t back_from = heard_[0].size();
    const uint64_t resumed = tx_frame_;
    ASSERT_NO_FATAL_FAILURE(run_with_time_code(blocks));
    EXPECT_GE(check_pcm24(back_from, resumed), 4800 / block) << "not heard again";
    EXPECT_GT(port_messages(0xF1), quarters) << "no time code after the return";
}

}  // namespace rc_e2e_mtc
