#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "meters/meter_store.h"

namespace {

// One channel of `frames` samples, all `value`.
struct block_t {
    explicit block_t(int32_t frames, float value = 0.0f) : samples(static_cast<size_t>(frames), value) {}
    const float* ptr() const { return samples.data(); }
    std::vector<float> samples;
};

meter_store_t::pair_t published(const meter_store_t& s, size_t i) {
    auto g = s.lock_read();
    return g.pairs().at(i);
}

TEST(meter_store, construction_sizes_both_arrays_and_the_hold_length) {
    meter_store_t s(48000.0f, 3);
    EXPECT_EQ(s.hold_length(), 38400u);
    auto g = s.lock_read();
    ASSERT_EQ(g.pairs().size(), 3u);
    EXPECT_EQ(g.pairs()[2].level, 0.0f);
    meter_store_t empty;
    EXPECT_TRUE(empty.lock_read().pairs().empty());
    EXPECT_EQ(empty.hold_length(), 0u);
}

TEST(meter_store, update_of_zero_frames_changes_nothing) {
    meter_store_t s(48000.0f, 1);
    block_t b(0);
    const float* p = b.ptr();
    s.update(&p, 1, 0);
    EXPECT_EQ(published(s, 0).level, 0.0f);
    // The first real update still decays with its own length: a louder
    // block sets both values at once.
    block_t loud(256, -0.5f);
    p = loud.ptr();
    s.update(&p, 1, 256);
    EXPECT_FLOAT_EQ(published(s, 0).level, 0.5f);
    EXPECT_FLOAT_EQ(published(s, 0).peak, 0.5f);
}

TEST(meter_store, level_decays_11_8_db_per_second_with_the_previous_block_length) {
    meter_store_t s(1000.0f, 1);
    block_t loud(100, 1.0f), quiet(100, 0.0f), quiet_long(500, 0.0f);
    const float* p = loud.ptr();
    s.update(&p, 1, 100);
    p = quiet.ptr();
    s.update(&p, 1, 100);  // decays by 0.1 s
    const float after_one = published(s, 0).level;
    EXPECT_NEAR(20.0f * std::log10(after_one), -1.18f, 1e-3f);
    p = quiet_long.ptr();
    s.update(&p, 1, 500);  // the previous block was 100 long: again 0.1 s
    EXPECT_NEAR(20.0f * std::log10(published(s, 0).level), -2.36f, 1e-3f);
}

TEST(meter_store, peak_holds_for_the_hold_length_then_drops_to_the_block_peak) {
    meter_store_t s(1000.0f, 1);  // hold 800 samples
    block_t loud(100, 0.8f), soft(100, 0.2f);
    const float* p = loud.ptr();
    s.update(&p, 1, 100);  // peak set at counter 0
    p = soft.ptr();
    for (int k = 0; k < 7; ++k) s.update(&p, 1, 100);  // counter 100 ... 700
    EXPECT_FLOAT_EQ(published(s, 0).peak, 0.8f);
    s.update(&p, 1, 100);  // counter 800: the hold has run out
    EXPECT_FLOAT_EQ(published(s, 0).peak, 0.2f);
}

TEST(meter_store, a_held_reader_keeps_the_published_values_until_it_lets_go) {
    meter_store_t s(48000.0f, 1);
    block_t first(64, 0.25f), second(64, 0.75f);
    const float* p = first.ptr();
    s.update(&p, 1, 64);
    {
        auto guard = s.lock_read();
        std::thread writer([&] {
            const float* q = second.ptr();
            s.update(&q, 1, 64);  // must not wait for the reader
        });
        writer.join();
        EXPECT_FLOAT_EQ(guard.pairs()[0].level, 0.25f);
        meter_store_t::unlock_read(guard);
        EXPECT_TRUE(guard.pairs().empty());
    }
    EXPECT_FLOAT_EQ(published(s, 0).level, 0.25f);
    block_t silent(64, 0.0f);
    p = silent.ptr();
    s.update(&p, 1, 64);  // publishes the accumulated state
    EXPECT_FLOAT_EQ(published(s, 0).peak, 0.75f);
}

TEST(meter_store, resize_keeps_channels_and_reset_clears_everything) {
    meter_store_t s(48000.0f, 1);
    block_t b(32, 0.5f);
    const float* p[2] = {b.ptr(), b.ptr()};
    s.update(p, 2, 32);  // more channels than sized: only the first is metered
    s.resize(2);
    EXPECT_FLOAT_EQ(published(s, 0).level, 0.5f);
    EXPECT_EQ(published(s, 1).level, 0.0f);
    s.reset();
    EXPECT_EQ(published(s, 0).level, 0.0f);
    EXPECT_EQ(published(s, 0).peak, 0.0f);
}

}  // namespace

namespace {

// The block peak is the largest absolute sample whatever the length (the
// vector body and the scalar tail), and a NaN sample is passed over.
TEST(meter_store, block_peak_table) {
    struct case_t {
        int32_t frames;
        int32_t at;  // where the extreme sample sits
        float extreme;
    };
    for (const case_t& c : {case_t{1, 0, -0.5f}, case_t{7, 6, 0.25f}, case_t{8, 3, -0.75f}, case_t{37, 36, 0.9f},
                            case_t{64, 17, -2.0f}, case_t{4096, 4000, 1.5f}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames");
        std::vector<float> x(static_cast<size_t>(c.frames), 0.125f);
        x[static_cast<size_t>(c.at)] = c.extreme;
        if (c.frames > 2) x[1] = std::nanf("");
        meter_store_t s(48000.0f, 1);
        const float* p = x.data();
        s.update(&p, 1, c.frames);
        auto g = s.lock_read();
        EXPECT_FLOAT_EQ(g.pairs()[0].peak, std::fabs(c.extreme));
    }
}

}  // namespace
