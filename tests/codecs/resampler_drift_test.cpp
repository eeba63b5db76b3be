#include <gtest/gtest.h>

#include "codecs/resampler_drift.h"
#include "support/captured_log.h"

namespace {

constexpr uint64_t second_ns = 1'000'000'000ull;

// A reading with a 1 ns device tick and a 1 ns counter tick, so spans are
// exact integers.
block_time_t at(uint64_t device_ns, uint64_t counter_ns) {
    return block_time_t{device_ns, 1, 1, counter_ns, 1, 1};
}

// Feeds a first reading at zero and one at the end of a span on each side.
void feed(shared::resampler_time_drift_t& d, uint64_t src_device, uint64_t src_counter, uint64_t dst_device,
          uint64_t dst_counter) {
    d.src.add(at(0, 0));
    d.dst.add(at(0, 0));
    d.src.add(at(src_device, src_counter));
    d.dst.add(at(dst_device, dst_counter));
}

TEST(resampler_drift, conclusions_and_their_bounds) {
    const uint64_t s90 = 90 * second_ns;
    struct case_t {
        const char* name;
        uint64_t src_device, src_counter, dst_device, dst_counter;
        bool concludes;
        bool suspicious;
        double ratio;
    };
    const case_t cases[] = {
        {"in step", s90, s90, s90, s90, true, false, 1.0},
        {"src 20 ppm fast (the bound is exclusive)", 90'001'800'000ull, s90, s90, s90, true, false, 1.00002},
        {"src 10 ppm fast, dst 5 ppm slow", 90'000'900'000ull, s90, 89'999'550'000ull, s90, true, false,
         90'000'900'000.0 / 89'999'550'000.0},
        {"dst 15 ppm fast", s90 + 100 * second_ns, s90 + 100 * second_ns, 190'002'850'000ull, s90 + 100 * second_ns,
         true, false, 190'000'000'000.0 / 190'002'850'000.0},
        {"src 30 ppm fast", 90'002'700'000ull, s90, s90, s90, true, true, 1.0},
        {"dst 30 ppm fast", s90, s90, 90'002'700'000ull, s90, true, true, 1.0},
        {"dst device stood still", s90, s90, 0, s90, true, true, 1.0},
        {"src counter short of 90 s", s90, s90 - 1, s90, s90, false, false, 1.0},
        {"dst counter short of 90 s", s90, s90, s90, s90 - 1, false, false, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::captured_log_t log;
        shared::resampler_time_drift_t d;
        feed(d, c.src_device, c.src_counter, c.dst_device, c.dst_counter);
        EXPECT_EQ(shared::resampler_time_drift_conclude_ratio(d), c.concludes);
        EXPECT_EQ(d.concluded, c.concludes && !c.suspicious);
        EXPECT_DOUBLE_EQ(d.ratio, c.ratio);
        EXPECT_EQ(log.count("resampler_time_drift_conclude_ratio - device drift ratio is suspicious: "), c.suspicious ? 1u : 0u)
            << log.text();
        if (c.suspicious) {
            // A fresh start: the next readings are first readings again.
            EXPECT_EQ(d.src.count(), 0);
            EXPECT_EQ(d.dst.count(), 0);
        } else {
            EXPECT_EQ(d.src.count(), 1);
        }
    }
}

TEST(resampler_drift, the_bound_itself_is_accepted_and_just_beyond_it_is_not) {
    shared::resampler_time_drift_t d;
    feed(d, 90'001'800'000ull, 90 * second_ns, 90 * second_ns, 90 * second_ns);
    ASSERT_TRUE(shared::resampler_time_drift_conclude_ratio(d));
    EXPECT_EQ(d.ratio, shared::drift_max_ratio);

    test::captured_log_t log;
    shared::resampler_time_drift_t e;
    feed(e, 90'001'800'001ull, 90 * second_ns, 90 * second_ns, 90 * second_ns);
    ASSERT_TRUE(shared::resampler_time_drift_conclude_ratio(e));
    EXPECT_FALSE(e.concluded);
    EXPECT_EQ(e.ratio, 1.0);
    EXPECT_NE(log.text().find("suspicious: 1.000020,"), std::string::npos) << log.text();
}

TEST(resampler_drift, no_conclusion_without_readings_or_after_one) {
    shared::resampler_time_drift_t d;
    EXPECT_FALSE(shared::resampler_time_drift_conclude_ratio(d));

    // Only first readings on both sides: count 0.
    d.src.add(at(0, 0));
    d.dst.add(at(0, 0));
    EXPECT_FALSE(shared::resampler_time_drift_conclude_ratio(d));

    // One side with readings, the other with its first only.
    d.src.add(at(100 * second_ns, 100 * second_ns));
    EXPECT_FALSE(shared::resampler_time_drift_conclude_ratio(d));
    d.dst.add(at(100 * second_ns, 100 * second_ns));
    EXPECT_TRUE(shared::resampler_time_drift_conclude_ratio(d));
    EXPECT_TRUE(d.concluded);

    // A standing conclusion is not drawn again.
    EXPECT_FALSE(shared::resampler_time_drift_conclude_ratio(d));
    d.reset();
    EXPECT_FALSE(d.concluded);
    EXPECT_EQ(d.ratio, 1.0);
    EXPECT_EQ(d.src.count(), 0);
}

TEST(resampler_drift, an_empty_record_is_replaced_by_the_next_first_reading) {
    shared::resampler_time_drift_t d;
    d.src.add(block_time_t{});
    d.src.add(at(5 * second_ns, 5 * second_ns));  // becomes the first reading
    EXPECT_EQ(d.src.count(), 0);
    d.dst.add(at(0, 0));
    d.src.add(at(95 * second_ns, 95 * second_ns));
    d.dst.add(at(90 * second_ns, 90 * second_ns));
    ASSERT_TRUE(shared::resampler_time_drift_conclude_ratio(d));
    EXPECT_EQ(d.ratio, 1.0);
}

// Device ticks of a sample rate and counter ticks of 100 ns, as the device
// layer reports them: the tick fractions cancel out.
TEST(resampler_drift, tick_fractions_are_applied) {
    shared::resampler_time_drift_t d;
    // 44100 Hz: one tick lasts 10000000 / 441 ns. 48000 Hz: 1000000 / 48 ns.
    d.src.add(block_time_t{1000, 10'000'000, 441, 7, 100, 1});
    d.dst.add(block_time_t{2000, 1'000'000, 48, 7, 100, 1});
    // 100 s of counter (10^9 ticks of 100 ns); src delivered 4410000 frames
    // (100 s), dst 4800072 frames (100.0015 s: 15 ppm fast).
    d.src.add(block_time_t{1000 + 4'410'000, 0, 0, 7 + 1'000'000'000, 0, 0});
    d.dst.add(block_time_t{2000 + 4'800'072, 0, 0, 7 + 1'000'000'000, 0, 0});
    ASSERT_TRUE(shared::resampler_time_drift_conclude_ratio(d));
    EXPECT_TRUE(d.concluded);
    EXPECT_NEAR(d.ratio, 1.0 / 1.000015, 1e-12);
}

}  // namespace
