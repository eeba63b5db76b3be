/*
 * Tests the meter's per-entry level, peak and extremes, fed planar float blocks through update
 * with an injected clock that stands in for the wall clock. The block level is clamped in dB, and
 * the JSON export lists only entries below the channel count. The level decays and the peak holds
 * according to clock time, not block length. update and reset take a first entry and a count, both
 * clipped to the entries that exist.
 */
#include "meters/meter_info.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// A wall clock that tests move by hand and that counts its readings.
struct manual_clock_t {
    // The clock steps by 10'000 for a 10 ms block, so its unit is microseconds; a start far from
    // zero lets a last_update of 0 mark an entry that was never updated.
    uint64_t now = 1'000'000'000;
    int readings = 0;
    // The returned function captures this, so the clock must outlive every meter built from it.
    mtr::meter_info_t::clock_fn fn() {
        return [this] {
            ++readings;
            return now;
        };
    }
};

std::vector<float> block(float value, int n) {
    return std::vector<float>(static_cast<size_t>(n), value);
}

TEST(meter_info, block_level_floor_and_cap) {
    struct case_t {
        float peak;
        float db;
    } cases[] = {
        {0.0f, -72.0f}, {0.00025118864f, -72.0f}, {0.001f, -60.0f}, {0.5f, -6.0206f},
        {1.0f, 0.0f},   {3.98f, 11.998f},         {4.0f, 12.0f},    {100.0f, 12.0f},
    };
    // The floor 0.00025118864 is -72 dB, and 0.5 gives -6.0206 dB; 4.0 would be 12.04 dB and is
    // capped at 12, while 3.98 stays under the cap at 11.998.
    for (const auto& c : cases) EXPECT_NEAR(mtr::meter_block_level_db(c.peak), c.db, 1e-3) << c.peak;
}

TEST(meter_info, json_of_fresh_and_empty_records) {
    mtr::meter_info_t info;
    EXPECT_EQ(info.to_json(true).dump(), R"({"meter_info":{"peaks":[],"values":[]}})");

    info.resize(2);
    EXPECT_EQ(info.to_json(false).dump(), R"({"meter_info":{"peaks":[],"values":[]}})") << "channel count is still 0";

    info.set_num_channels(5);  // more than there are entries: only the entries are exported
    const auto db = info.to_json(true);
    ASSERT_EQ(db["meter_info"]["peaks"].size(), 2u);
    // Fresh entries sit at the -72 dB floor, which reads as about 0.000251 in the linear export.
    EXPECT_EQ(db["meter_info"]["values"][1].get<double>(), -72.0);
    const auto linear = info.to_json(false);
    EXPECT_NEAR(linear["meter_info"]["peaks"][0].get<double>(), 0.000251, 1e-6);
    EXPECT_NEAR(linear["meter_info"]["values"][0].get<double>(), 0.000251, 1e-6);
}

TEST(meter_info, level_falls_and_peak_holds_then_steps_down) {
    manual_clock_t clock;
    mtr::meter_info_t info(clock.fn());
    info.set_sample_rate(48000);
    info.resize(1);
    info.set_num_channels(1);
    // At 48000 Hz, 480 frames are 10 ms, and the clock is moved by the same 10'000 per block.
    const int n = 480;  // 10 ms blocks
    auto silence = block(0.0f, n);
    auto full = block(1.0f, n);
    const float* ch[1];

    ch[0] = silence.data();
    info.update(ch, 1, 0, n);
    clock.now += 10'000;
    ch[0] = full.data();
    info.update(ch, 1, 0, n);
    // After one full-scale block, both level and peak stand at 0 dB.
    EXPECT_FLOAT_EQ(info.entries()[0].level, 0.0f);
    EXPECT_FLOAT_EQ(info.entries()[0].peak, 0.0f);

    // Silence every 10 ms from here: the level falls 0.118 dB a block, the
    // peak holds for 0.8 s and then joins the level after an 11.8 dB step.
    ch[0] = silence.data();
    struct step_t {
        int blocks;  // blocks of silence after the full-scale one
        float level;
        float peak;
    } steps[] = {{1, -0.118f, 0.0f}, {40, -4.72f, 0.0f}, {80, -9.44f, 0.0f}, {81, -9.558f, -9.558f}};
    int done = 0;
    for (const auto& s : steps) {
        // done is not reset, so each step counts blocks from the full-scale one, not from the
        // previous step.
        for (; done < s.blocks; ++done) {
            clock.now += 10'000;
            info.update(ch, 1, 0, n);
        }
        EXPECT_NEAR(info.entries()[0].level, s.level, 2e-3) << s.blocks;
        EXPECT_NEAR(info.entries()[0].peak, s.peak, 2e-3) << s.blocks;
    }
}

// No sample rate is set and blocks are 64 frames, yet a 500 ms gap must take 5.9 dB off the level
// and a 250 ms gap 2.95 dB.
TEST(meter_info, decay_follows_wall_clock_not_block_length) {
    manual_clock_t clock;
    mtr::meter_info_t info(clock.fn());
    info.resize(1);
    auto full = block(1.0f, 64);
    auto silence = block(0.0f, 64);
    const float* ch[1] = {full.data()};
    info.update(ch, 1, 0, 64);
    ch[0] = silence.data();
    for (int64_t gap_us : {500'000, 250'000}) {
        const float before = info.entries()[0].level;
        clock.now += static_cast<uint64_t>(gap_us);
        info.update(ch, 1, 0, 64);
        EXPECT_NEAR(before - info.entries()[0].level, 11.8f * gap_us / 1e6f, 1e-3) << gap_us;
    }
}

TEST(meter_info, update_ranges_null_channels_and_running_extremes) {
    manual_clock_t clock;
    mtr::meter_info_t info(clock.fn());
    info.resize(3);
    auto a = std::vector<float>{0.25f, -0.5f, 0.1f};
    auto b = std::vector<float>{0.75f, -0.1f, 0.0f};
    const float* ch[3] = {nullptr, a.data(), b.data()};

    info.update(ch, 5, 1, 3);  // entries 1 and 2 only; the count is clipped
    auto e = info.entries();
    EXPECT_EQ(e[0].last_update, 0u);
    // Entry i reads ch[i]: entry 1 takes a's minimum and entry 2 takes b's maximum, while the null
    // ch[0] is never read.
    EXPECT_FLOAT_EQ(e[1].block_minimum, -0.5f);
    EXPECT_FLOAT_EQ(e[2].block_maximum, 0.75f);
    EXPECT_FLOAT_EQ(info.running_maximum(), 0.75f);
    EXPECT_FLOAT_EQ(info.running_minimum(), -0.5f);

    const int readings = clock.readings;
    info.update(ch, 2, 7, 3);  // first beyond the entries: only the clock is read
    EXPECT_EQ(clock.readings, readings + 1);
    EXPECT_EQ(info.entries()[0].last_update, 0u);

    info.update(nullptr, 3, 0, 3);  // no samples: a silent block
    e = info.entries();
    EXPECT_EQ(e[0].last_update, clock.now);
    EXPECT_FLOAT_EQ(e[1].block_maximum, 0.0f);

    info.update(ch, 3, 0, 0);  // nothing to meter: not even the clock
    EXPECT_EQ(clock.readings, readings + 2);

    // Only entries 1 and 2 are reset, and the count of 10 is clipped; entry 0 keeps its
    // last_update, and the reset entries return to 0 and the -72 dB floor.
    info.reset(1, 10);
    e = info.entries();
    EXPECT_NE(e[0].last_update, 0u);
    EXPECT_EQ(e[1].last_update, 0u);
    EXPECT_EQ(e[2].level, -72.0f);
}

}  // namespace
