/*
 * Checks how session_sync_registry_t turns DAW clock readings into microsecond times. Outputs
 * registered with set_output_format give each DAW a sample rate. Readings passed through
 * clock_time or anchor_time share one anchor per DAW. The anchor advances by position over rate,
 * re-anchors on jumps back and on holds, and is dropped when its last member leaves. acquire and
 * release count users, and the registry reports empty only once the count is back at zero.
 */
#include "service/rx_client/session_sync_registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds one clock reading. The block size defaults to 512 frames and matters here only for the
// jump-back step, which continues by one block.
clock_sample_t reading(const char* daw, uint64_t sample, uint64_t time_us, bool hold = false, uint64_t latency_us = 0,
                       int32_t block = 512)
{
    clock_sample_t s;
    s.daw = daw;
    s.sample_position = sample;
    s.time_us = time_us;
    s.hold = hold;
    s.latency_us = latency_us;
    s.block_size = block;
    return s;
}

audio_format_t format_at(double rate)
{
    audio_format_t f;
    f.sample_rate = rate;
    f.num_channels = 2;
    return f;
}

// Two outputs of different sessions. Both get a 48 kHz format below, so their readings for daw1
// share one anchor.
const output_format_key_t key_a{"sess-a", "out-1"};
const output_format_key_t key_b{"sess-b", "out-9"};

TEST(session_sync_registry, anchor_table)
{
    struct step_t {
        const char* what;
        output_format_key_t key;
        clock_sample_t sample;
        uint64_t expected;
    };
    // The DAW "daw1" is announced at 48 kHz for both sessions.
    const std::vector<step_t> steps = {
        {"first reading anchors: its own time less latency", key_a, reading("daw1", 1000, 5'000'000, false, 20'000),
         4'980'000},
        {"48000 samples later: anchor + 1 s less latency, whatever its stamp", key_a,
         reading("daw1", 49000, 7'777'777, false, 20'000), 5'980'000},
        {"the other session of the same DAW shares the anchor", key_b, reading("daw1", 25000, 1, false, 0), 5'500'000},
        {"a jump back continues from last advance + one block", key_a, reading("daw1", 500, 9'999'999, false, 0, 480),
         5'000'000 + (480 + 24000) * 1'000'000ull / 48000},
        {"after the jump the anchor sits at the new position", key_a, reading("daw1", 48500, 1, false, 0),
         5'510'000 + 1'000'000},
        {"an unknown output: its own time, no latency taken off", {"sess-x", "o"},
         reading("daw2", 1, 3'000'000, false, 50'000), 3'000'000},
        {"held: re-anchors at the first held reading", key_a, reading("daw1", 90000, 8'000'000, true, 1000), 7'999'000},
        {"held again: the same anchor time", key_a, reading("daw1", 190000, 9'000'000, true, 2000), 7'998'000},
        {"released: advances from the held anchor", key_a, reading("daw1", 138000, 1, false, 0), 9'000'000},
    };
    // Steps run in order on one registry, so each expectation builds on the anchor left by the
    // steps before it. In the jump back, the last reading was key_b at 25000, which is 24000
    // samples past the anchor at 1000. With a 480 block the new time is 5,000,000 + 24480 * 1e6 /
    // 48000 = 5,510,000, anchored at position 500.
    session_sync_registry_t r;
    r.acquire();
    r.set_output_format(key_a, format_at(48000));
    r.set_output_format(key_b, format_at(48000.7));  // truncated to 48000
    // The held steps keep the time of the first held reading: 8,000,000 less 1000, then 8,000,000
    // less 2000. The release at 138000 is 48000 samples past 90000, one second after 8,000,000.
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(r.clock_time(s.key, s.sample), s.expected);
    }
    // The unknown output made no anchor for its DAW.
    EXPECT_EQ(r.anchor_position("daw2", reading("daw2", 77, 1)), 77u);
    EXPECT_EQ(r.anchor_position("daw1", reading("daw1", 1, 1)), 138000u);
}

TEST(session_sync_registry, last_release_empties_it_and_members_keep_anchors)
{
    session_sync_registry_t r;
    r.acquire();
    r.acquire();
    r.set_output_format(key_a, format_at(44100));
    // Registers member ids 7 and 8 on the anchor of DAW d. The anchor lives while any member
    // remains, and anchor_position then reports 441, the position of the later reading.
    r.anchor_time(reading("d", 0, 100), 44100, 7);
    r.anchor_time(reading("d", 441, 100), 44100, 8);
    r.remove_member("d", 7);
    EXPECT_EQ(r.anchor_position("d", reading("d", 0, 0)), 441u);  // 8 still uses it
    r.remove_member("d", 8);
    EXPECT_EQ(r.anchor_position("d", reading("d", 5, 0)), 5u);  // gone: made afresh
    r.release();
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(r.users(), 1);
    r.release();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.users(), 0);
    r.release();  // one too many stays at zero
    EXPECT_EQ(r.users(), 0);
    r.erase_output_format(key_a);
    // With the format erased the output is unknown again, so clock_time returns the reading's own
    // time with nothing taken off.
    EXPECT_EQ(r.clock_time(key_a, reading("d", 1, 42)), 42u);
}

}  // namespace
