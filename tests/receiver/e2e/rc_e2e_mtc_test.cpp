// End to end, MIDI time code: the receiver's generator follows the
// transmitter's stream as the receiver plays it and sends its messages to a
// scripted MIDI port. The generator runs on the test's wall clock, which
// moves with the output blocks.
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
        // The generator stops with the processor; its clock lets it go.
        renv_.mtc_clock->run_until(renv_.wall.load() + 1.0);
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
    // Stream frame g plays at output frame `heard` + g: the stream's time at
    // a wall-clock time is the output's time less the frames before the
    // stream began (the transmitter's stream starts at 0).
    size_t judged = 0;
    double worst = 0.0;
    for (const sent_tc_t& s : tcs) {
        const double stream_time = (s.at - origin) - static_cast<double>(heard) / rate;
        if (stream_time < 0.1) continue;  // the generator's clock fit settles
        ++judged;
        worst = std::max(worst, std::fabs(seconds_of(s.tc) - stream_time));
        EXPECT_NEAR(seconds_of(s.tc), stream_time, 1.0 / fps) << "at " << s.at - origin << " s of output";
    }
    EXPECT_GE(judged, 10u);

    // The counts: four quarter frames a frame, on the port, from the first
    // time code with the clock on; each full time code two frames after the
    // one before.
    const double span = renv_.wall.load() - tcs.front().at;
    const double quarters = static_cast<double>(port_messages(0xF1));
    EXPECT_NEAR(quarters, span * fps * 4.0, 8.0) << "over " << span << " s";
    int steps = 0;
    for (size_t i = 1; i < tcs.size(); ++i) {
        const double step = (seconds_of(tcs[i].tc) - seconds_of(tcs[i - 1].tc)) * fps;
        steps += std::lround(step) == 2;
    }
    EXPECT_GE(steps, static_cast<int>(tcs.size()) - 3) << "time codes not two frames apart";
    std::printf("%zu time codes, %zu judged, worst %.1f ms off; %.0f quarter frames over %.3f s; %zu full frames\n",
                tcs.size(), judged, worst * 1000.0, quarters, span, port_messages(0xF0));
}

}  // namespace rc_e2e_mtc
