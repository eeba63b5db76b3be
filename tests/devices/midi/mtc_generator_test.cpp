/*
 * Drives mtc_generator_t on a fake clock and checks what reaches its event sink: 10-byte
 * full-frame messages, two-byte 0xF1 quarter frames and timecodes, each stamped by the sink with
 * the fake time it arrived. Most tests set a position, switch the generator on with set_settings,
 * advance the clock with run_until, then compare the recorded bytes and times with expected ones.
 * Positions are in seconds, and a playing transport advances them with the clock. The last tests
 * cover the rate and output texts and the settings defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "devices/midi/mtc_generator.h"
#include "fake_mtc_clock.h"

namespace {

using bytes_t = std::vector<uint8_t>;
using midi_test::fake_mtc_clock_t;

// Start time of every rig's clock; expected times are written as offsets from it.
constexpr double t0 = 1000.0;

// Records every message and timecode with the fake time it was sent at.
class recording_sink_t : public mtc_event_sink_it {
public:
    // Only a reference is kept, so the clock must outlive the sink; generator_rig_t declares the
    // clock first, so it is built before the sink and destroyed after it.
    explicit recording_sink_t(fake_mtc_clock_t& clock) : clock_(clock) {}

    struct message_t {
        double time;
        bytes_t bytes;
    };
    struct timecode_record_t {
        double time;
        timecode_t tc;
    };

    void on_mtc_bytes(const uint8_t* bytes, int count) override {
        // Callbacks and readers share one mutex and readers return copies, so each read is a whole
        // snapshot.
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message_t{clock_.now(), bytes_t(bytes, bytes + count)});
    }
    void on_mtc_timecode(const timecode_t tc) override {
        std::lock_guard<std::mutex> lock(mutex_);
        timecodes_.push_back(timecode_record_t{clock_.now(), tc});
    }

    std::vector<message_t> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<message_t> full_frames() {
        std::vector<message_t> out;
        for (auto& m : messages()) {
            // Ten bytes is the length full_frame() builds; two-byte quarter frames are left out.
            if (m.bytes.size() == 10) out.push_back(m);
        }
        return out;
    }
    std::vector<timecode_record_t> timecodes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timecodes_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
        timecodes_.clear();
    }

private:
    fake_mtc_clock_t& clock_;
    std::mutex mutex_;
    std::vector<message_t> messages_;
    std::vector<timecode_record_t> timecodes_;
};

// Builds F0 7F 7F 01 01 hh mm ss ff F7, with the rate code in bits 5 and 6 of the hour byte: code
// 1 at hour 1 gives (1 << 5) | 1 = 0x21. The tests pair codes 0, 1, 2 and 3 with 24, 25, 30 drop
// and 30 fps.
bytes_t full_frame(int rate_code, int h, int m, int s, int f) {
    return {0xF0, 0x7F, 0x7F, 0x01, 0x01, static_cast<uint8_t>((rate_code << 5) | h), static_cast<uint8_t>(m),
            static_cast<uint8_t>(s), static_cast<uint8_t>(f), 0xF7};
}

// Settings switched on at the given rate and frame offset, every other field at its default.
mtc_settings_t on(mtc_fps_t fps, int32_t offset = 0) {
    mtc_settings_t s;
    s.is_on = true;
    s.fps = fps;
    s.offset_frames = offset;
    return s;
}

// A generator (switched off) on a fake clock at t0, with a recording sink.
struct generator_rig_t {
    fake_mtc_clock_t clock{t0};
    recording_sink_t sink{clock};
    // The no-op deleter lets the generator hold a shared_ptr to the rig's own clock member without
    // ever deleting it; default settings leave the generator off.
    mtc_generator_t gen{mtc_settings_t{}, &sink,
                        std::shared_ptr<fake_mtc_clock_t>(&clock, [](fake_mtc_clock_t*) {})};
};

class mtc_generator_fixture_t : public ::testing::Test {
protected:
    generator_rig_t rig;
    fake_mtc_clock_t& clock = rig.clock;
    recording_sink_t& sink = rig.sink;
    mtc_generator_t& gen = rig.gen;
};

TEST_F(mtc_generator_fixture_t, a_start_sends_a_full_frame_then_quarter_frames_on_schedule) {
    const double p = 1.0 / 30.0;
    gen.set_position_at(10.0, true, t0);
    gen.set_settings(on(mtc_fps_30));
    // 2.4 periods is past the quarter frame at 2.25 and before the next at 2.5, so exactly ten
    // messages arrive.
    ASSERT_TRUE(clock.run_until(t0 + 2.4 * p));

    struct expected_t {
        double at;  // in frame periods after the start
        bytes_t bytes;
    };
    // A quarter frame is 0xF1 then piece << 4 | nibble; for 10 s at 30 fps that is 0x00 and 0x10
    // for frames, 0x2A and 0x30 for seconds, 0x40 and 0x50 for minutes, 0x60 for hours and 0x76
    // last, holding 3 << 1 = 6 from the 30 fps code. Nothing is expected at 0.25.
    const expected_t expected[] = {
        {0.0, full_frame(3, 0, 0, 10, 0)},
        {0.0, {0xF1, 0x00}},
        {0.5, {0xF1, 0x10}},
        {0.75, {0xF1, 0x2A}},
        {1.0, {0xF1, 0x30}},
        {1.25, {0xF1, 0x40}},
        {1.5, {0xF1, 0x50}},
        {1.75, {0xF1, 0x60}},
        {2.0, {0xF1, 0x76}},
        // The next cycle describes the position at its first quarter frame.
        {2.25, {0xF1, 0x02}},
    };
    const auto got = sink.messages();
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i].time, t0 + expected[i].at * p, 1e-9);
        EXPECT_EQ(got[i].bytes, expected[i].bytes);
    }

    // The timecode goes out with the full frame and with each cycle's start.
    const auto tcs = sink.timecodes();
    // One timecode with the full frame, one as the first cycle starts at the same instant, and
    // frame 2 when the second cycle starts at 2.25 periods.
    ASSERT_EQ(tcs.size(), 3u);
    EXPECT_EQ(timecode_to_string(tcs[0].tc), "00:00:10:00");
    EXPECT_EQ(timecode_to_string(tcs[1].tc), "00:00:10:00");
    EXPECT_EQ(timecode_to_string(tcs[2].tc), "00:00:10:02");
    EXPECT_NEAR(tcs[2].time, t0 + 2.25 * p, 1e-9);
}

TEST_F(mtc_generator_fixture_t, a_jump_sends_a_full_frame_at_once_and_restarts_the_cycle) {
    const double p = 1.0 / 25.0;
    gen.set_position_at(0.0, true, t0);
    gen.set_settings(on(mtc_fps_25));
    ASSERT_TRUE(clock.run_until(t0 + 1.1 * p));
    sink.clear();

    const double jump = clock.now();
    // 3605 s is 1 h 0 min 5 s, so the hour byte is (1 << 5) | 1 at 25 fps; running 0.6 periods
    // admits the full frame and first quarter frame at the jump and the next quarter frame half a
    // period later.
    gen.set_position_at(3600.0 + 5.0, true, jump);
    ASSERT_TRUE(clock.run_until(jump + 0.6 * p));
    const auto got = sink.messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, full_frame(1, 1, 0, 5, 0));
    EXPECT_DOUBLE_EQ(got[0].time, jump);
    EXPECT_EQ(got[1].bytes, (bytes_t{0xF1, 0x00}));
    EXPECT_DOUBLE_EQ(got[1].time, jump);
    EXPECT_EQ(got[2].bytes, (bytes_t{0xF1, 0x10}));
    EXPECT_NEAR(got[2].time, jump + 0.5 * p, 1e-9);
}

TEST_F(mtc_generator_fixture_t, a_stopped_transport_sends_only_full_frames) {
    gen.set_position_at(5.0, false, t0);
    gen.set_settings(on(mtc_fps_24));
    ASSERT_TRUE(clock.run_until(t0 + 1.0));
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, full_frame(0, 0, 0, 5, 0));

    // Each reset while stopped: one full frame, nothing else.
    gen.set_position_at(7.5, false, clock.now());
    ASSERT_TRUE(clock.run_until(t0 + 2.0));
    got = sink.messages();
    ASSERT_EQ(got.size(), 2u);
    // 7.5 s at 24 fps is 7 s and 0.5 × 24 = 12 frames.
    EXPECT_EQ(got[1].bytes, full_frame(0, 0, 0, 7, 12));
    EXPECT_EQ(sink.timecodes().size(), 2u);
}

TEST_F(mtc_generator_fixture_t, a_reset_within_a_tenth_of_a_millisecond_applies_at_once_later_ones_when_due) {
    gen.set_position_at(0.0, false, t0);
    gen.set_settings(on(mtc_fps_25));
    ASSERT_TRUE(clock.run_until(t0 + 0.5));
    sink.clear();

    const double now = clock.now();
    // 90 µs ahead falls within the 0.1 ms window, so the full frame goes out at now, not at the
    // requested time; the 200 µs reset below waits for the clock and carries that time.
    gen.set_position_at(20.0, false, now + 0.00009);
    ASSERT_TRUE(clock.run_until(now));
    auto frames = sink.full_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, full_frame(1, 0, 0, 20, 0));
    EXPECT_DOUBLE_EQ(frames[0].time, now);

    gen.set_position_at(30.0, false, now + 0.0002);
    ASSERT_TRUE(clock.run_until(now + 0.0001));
    EXPECT_EQ(sink.full_frames().size(), 1u);
    ASSERT_TRUE(clock.run_until(now + 0.01));
    frames = sink.full_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].bytes, full_frame(1, 0, 0, 30, 0));
    EXPECT_DOUBLE_EQ(frames[1].time, now + 0.0002);
}

TEST_F(mtc_generator_fixture_t, seventeen_queued_resets_keep_the_newest_sixteen) {
    gen.set_position_at(0.0, false, t0);
    gen.set_settings(on(mtc_fps_25));
    ASSERT_TRUE(clock.run_until(t0 + 0.05));
    sink.clear();
    const double now = clock.now();
    // Resets i = 1 to 17 ask for 100·i s at 0.1·i s ahead; only i = 2 to 17 arrive, so the oldest
    // is dropped. For i = 17, 1700 s gives full_frame(1, 0, 28, 20, 0).
    for (int i = 1; i <= 17; ++i) gen.set_position_at(100.0 * i, false, now + 0.1 * i);
    ASSERT_TRUE(clock.run_until(now + 2.0));
    const auto frames = sink.full_frames();
    ASSERT_EQ(frames.size(), 16u);
    for (int i = 2; i <= 17; ++i) {
        const auto& f = frames[static_cast<size_t>(i - 2)];
        EXPECT_NEAR(f.time, now + 0.1 * i, 1e-9);
        const int s = 100 * i;
        EXPECT_EQ(f.bytes, full_frame(1, 0, s / 60, s % 60, 0)) << i;
    }
}

TEST_F(mtc_generator_fixture_t, rates_offsets_and_drop_frame) {
    struct case_t {
        mtc_fps_t fps;
        int32_t offset;
        double position;
        bytes_t expected;
    };
    // At 30 frames per second, 60 s is frame 1800; minute 0 uses every label, minute 1 skips 00
    // and 01, so 00:01:00;02, and in 600 s nine minutes drop two labels each, giving ;18. Offsets:
    // 1.0 − 0.4 = 0.6 s is 15 frames at 25 fps, 0.2 − 0.4 clamps to zero, and +48 frames at 24 fps
    // adds 2 s.
    const case_t cases[] = {
        // "30d" counts drop frames at exactly 30 frames per second.
        {mtc_fps_30_drop, 0, 60.0, full_frame(2, 0, 1, 0, 2)},
        {mtc_fps_30_drop, 0, 600.0, full_frame(2, 0, 10, 0, 18)},
        {mtc_fps_30, 0, 60.0, full_frame(3, 0, 1, 0, 0)},
        // An offset of -10 frames at 25 fps is 0.4 s back, never below zero.
        {mtc_fps_25, -10, 1.0, full_frame(1, 0, 0, 0, 15)},
        {mtc_fps_25, -10, 0.2, full_frame(1, 0, 0, 0, 0)},
        {mtc_fps_24, 48, 1.0, full_frame(0, 0, 0, 3, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(mtc_user_string_from_fps(c.fps) + " " + std::to_string(c.position));
        // A fresh rig per case; with the transport stopped, the 0.1 s run leaves a single full
        // frame.
        generator_rig_t r;
        r.gen.set_position_at(c.position, false, t0);
        r.gen.set_settings(on(c.fps, c.offset));
        ASSERT_TRUE(r.clock.run_until(t0 + 0.1));
        const auto frames = r.sink.full_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].bytes, c.expected);
    }
}

TEST_F(mtc_generator_fixture_t, the_last_quarter_frame_carries_the_rate_code) {
    gen.set_position_at(0.0, true, t0);
    gen.set_settings(on(mtc_fps_30_drop));
    // Code 2 for 30 drop gives 2 << 1 = 4 in the last piece, 0x74; by 2.1 periods the full frame
    // and eight quarter frames (0 and 0.5 to 2.0) have arrived.
    ASSERT_TRUE(clock.run_until(t0 + 2.1 / 30.0));
    const auto got = sink.messages();
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got.back().bytes, (bytes_t{0xF1, 0x74}));
}

TEST_F(mtc_generator_fixture_t, clock_samples_steer_the_position) {
    struct case_t {
        const char* name;
        bool averaging;
        std::vector<std::pair<double, double>> samples;  // position, seconds after t0
        double slope;
        double position_at_t0;
    };
    // Positions must follow position_at_t0 + slope × (t − t0). The five samples from 0.2 s climb
    // 0.5 per 0.1 s, a slope of 5, tracing back to 10 − 5 × 0.2 = 9 at t0; a lone sample 10 at 0.5
    // s runs back to 9.5.
    const case_t cases[] = {
        {"one sample runs at real speed from it", true, {{10.0, 0.5}}, 1.0, 9.5},
        {"two samples make a line", true, {{10.0, 0.0}, {12.0, 1.0}}, 2.0, 10.0},
        {"the line fits the last five",
         true,
         {{0.0, 0.0}, {0.0, 0.1}, {10.0, 0.2}, {10.5, 0.3}, {11.0, 0.4}, {11.5, 0.5}, {12.0, 0.6}},
         5.0,
         9.0},
        {"samples at one time leave the line alone", true, {{10.0, 0.5}, {20.0, 0.5}}, 1.0, 19.5},
        {"without averaging the last sample is the anchor", false, {{10.0, 0.0}, {12.0, 1.0}}, 1.0, 11.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        generator_rig_t r;
        auto& clock = r.clock;
        auto& sink = r.sink;
        auto& g = r.gen;
        g.set_averaging(c.averaging);
        g.set_position_at(0.0, true, t0);
        // Samples come after the reset to 0 and before switching on, and the expectations show
        // them overriding that reset.
        for (const auto& [position, time] : c.samples) g.add_clock_sample(position, t0 + time);
        g.set_settings(on(mtc_fps_25));
        ASSERT_TRUE(clock.run_until(t0 + 1.0));
        const auto tcs = sink.timecodes();
        ASSERT_GE(tcs.size(), 10u);
        for (const auto& r : tcs) {
            const double expected = c.position_at_t0 + c.slope * (r.time - t0);
            // Each timecode is read back at 25 fps without drop frame and may miss the line by
            // half a frame, 0.02 s.
            EXPECT_NEAR(timecode_to_seconds(r.tc, {25, false, false}), expected, 0.5 / 25 + 1e-9)
                << "at " << r.time - t0 << ": " << timecode_to_string(r.tc);
        }

        // A reset clears the line.
        sink.clear();
        // After this reset the fitted line is gone: the position is 50 at the first run's end and
        // moves at real speed.
        g.set_position_at(50.0, true, clock.now());
        ASSERT_TRUE(clock.run_until(t0 + 2.0));
        for (const auto& r : sink.timecodes()) {
            EXPECT_NEAR(timecode_to_seconds(r.tc, {25, false, false}), 50.0 + (r.time - (t0 + 1.0)), 0.5 / 25 + 1e-9);
        }
    }
}

TEST_F(mtc_generator_fixture_t, is_on_and_active_together_start_it) {
    gen.set_position_at(0.0, false, t0);
    gen.set_active(false);
    gen.set_settings(on(mtc_fps_25));
    // Settings report on while inactive, yet a second of clock sends nothing.
    EXPECT_TRUE(gen.get_settings().is_on);
    clock.set(t0 + 1.0);
    EXPECT_TRUE(sink.messages().empty());

    gen.set_active(true);  // starts with a full frame at the current estimate
    ASSERT_TRUE(clock.run_until(t0 + 1.5));
    EXPECT_EQ(sink.full_frames().size(), 1u);

    gen.set_active(false);  // stops
    sink.clear();
    // Stopped at 3.0 s, the position still reads 3 s when reactivated at t0 + 3, as the full frame
    // below shows.
    gen.set_position_at(3.0, false, t0 + 1.5);
    clock.set(t0 + 3.0);
    EXPECT_TRUE(sink.messages().empty());

    gen.set_active(true);
    ASSERT_TRUE(clock.run_until(t0 + 3.5));
    ASSERT_EQ(sink.full_frames().size(), 1u);
    EXPECT_EQ(sink.full_frames()[0].bytes, full_frame(1, 0, 0, 3, 0));

    mtc_settings_t off = on(mtc_fps_25);
    off.is_on = false;
    gen.set_settings(off);
    sink.clear();
    gen.set_position_at(4.0, false, t0 + 3.5);
    clock.set(t0 + 5.0);
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(mtc_generator_fixture_t, stop_drops_queued_resets_but_keeps_the_clock) {
    gen.set_position_at(8.0, false, t0);
    gen.set_settings(on(mtc_fps_25));
    ASSERT_TRUE(clock.run_until(t0 + 0.1));
    // This reset is queued for t0 + 0.5 and stop() discards it, so the full frame after
    // reactivating still shows the 8 s set before.
    gen.set_position_at(99.0, false, t0 + 0.5);
    gen.stop();
    clock.set(t0 + 1.0);
    sink.clear();
    gen.set_active(false);
    gen.set_active(true);
    ASSERT_TRUE(clock.run_until(t0 + 1.0));
    const auto frames = sink.full_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, full_frame(1, 0, 0, 8, 0));
}

TEST(mtc_texts, fps_and_output_texts) {
    EXPECT_EQ(mtc_user_string_from_fps(mtc_fps_24), "24");
    EXPECT_EQ(mtc_user_string_from_fps(mtc_fps_25), "25");
    EXPECT_EQ(mtc_user_string_from_fps(mtc_fps_30_drop), "30d");
    EXPECT_EQ(mtc_user_string_from_fps(mtc_fps_30), "30");
    // Indices 0 to 3 round-trip through their texts, and each equals its SMPTE type code.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mtc_fps_from_user_string(mtc_user_string_from_fps_index(i)), i);
        EXPECT_EQ(mtc_smpte_type(static_cast<mtc_fps_t>(i)), i);
    }
    // Only exact texts match: empty, "29.97" and "30 " with a trailing space give -1.
    EXPECT_EQ(mtc_fps_from_user_string(""), -1);
    EXPECT_EQ(mtc_fps_from_user_string("29.97"), -1);
    EXPECT_EQ(mtc_fps_from_user_string("30 "), -1);

    EXPECT_EQ(mtc_string_from_output(mtc_out_daw), "mtc_out_daw");
    EXPECT_EQ(mtc_string_from_output(mtc_out_int_device), "mtc_out_int_device");
    EXPECT_EQ(mtc_string_from_output(mtc_out_ext_device), "mtc_out_ext_device");
    EXPECT_EQ(mtc_output_from_string("mtc_out_daw"), 0);
    EXPECT_EQ(mtc_output_from_string("mtc_out_int_device"), 1);
    // "mtc_out_device" is a second text for index 1, and matching is case-sensitive.
    EXPECT_EQ(mtc_output_from_string("mtc_out_device"), 1);
    EXPECT_EQ(mtc_output_from_string("mtc_out_ext_device"), 2);
    EXPECT_EQ(mtc_output_from_string(""), -1);
    EXPECT_EQ(mtc_output_from_string("MTC_OUT_DAW"), -1);

    EXPECT_TRUE((mtc_frame_rate(mtc_fps_30_drop) == frame_rate_t{30, true, false}));
    EXPECT_TRUE((mtc_frame_rate(mtc_fps_24) == frame_rate_t{24, false, false}));
}

TEST(mtc_texts, values_outside_the_four_rates_throw) {
    // Returns what() of an invalid_argument, or "no exception" if f returns; any other exception
    // type escapes and fails the test.
    const auto message_of = [](auto f) -> std::string {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(message_of([] { mtc_frame_rate(static_cast<mtc_fps_t>(7)); }), "unsupported mtc_fps_t: 7");
    EXPECT_EQ(message_of([] { mtc_frame_rate(static_cast<mtc_fps_t>(-1)); }), "unsupported mtc_fps_t: -1");
    EXPECT_EQ(message_of([] { mtc_smpte_type(static_cast<mtc_fps_t>(4)); }), "mtc_smpte_type, wrong fps");
    EXPECT_EQ(message_of([] { mtc_user_string_from_fps_index(4); }), "mtc_user_string_from_fps invalid fps value");
    EXPECT_EQ(message_of([] { mtc_string_from_output(static_cast<mtc_output_t>(3)); }),
              "mtc_string_from_output, invalid mtc_output value");
}

TEST(mtc_settings, defaults) {
    const mtc_settings_t s;
    EXPECT_FALSE(s.is_on);
    EXPECT_EQ(s.fps, mtc_fps_30);
    EXPECT_EQ(s.output, mtc_out_int_device);
    EXPECT_TRUE(s.output_device_name.empty());
    EXPECT_TRUE(s.output_device_id.empty());
    EXPECT_EQ(s.offset_frames, 0);
}

}  // namespace
