/*
 * Scripts a test frame decoder and feeds the tags it releases to stream_clock_tracker_t, checking
 * the stream time and transport events reported for each read block. run() plays a list of ops:
 * writes, time-base and transport tags, resets and reads. After each read it fetches the tags the
 * read released and hands them to process_tags. It then asks stream_time and take_transport_event,
 * passing the block's length in seconds. The later tests cover an exact time base at any place in
 * a block and swapping the decoder with set_decoder.
 */
#include "service/rx_client/stream_clock_tracker.h"

#include "service/rx_client/frame_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double rate = 48000.0;

// One step of a script: write frames, put a tag, reset, or read a block.
struct op_t {
    // value is the frame count for write and read, the time in seconds for time_base, and the
    // playing flag for transport (0 gives playing false, 1 gives true). reset ignores it.
    enum kind_e { write, time_base, transport, reset, read } kind;
    double value = 0;
};

// What the tracker reported after one read.
struct report_t {
    // Left empty when stream_time reports no time base.
    std::optional<double> time;
    bool event = false;
    // offset and playing are compared only when event is set.
    double offset = 0;
    bool playing = false;
};

struct case_t {
    const char* name;
    std::vector<op_t> ops;
    std::vector<report_t> expected;  // one per read
};

std::vector<report_t> run(const std::vector<op_t>& ops)
{
    // A 0.5 s buffer: a ring of 65536 frames.
    auto d = test::frame_decoder_t::make(rate, 0.5);
    stream_clock_tracker_t tracker(d);
    std::vector<decoder_tag_t> tags;
    std::vector<report_t> out;
    for (const op_t& op : ops) {
        switch (op.kind) {
        case op_t::write: d->add_frames(uint64_t(op.value)); break;
        case op_t::time_base: put_time_tag(d, op.value); break;
        case op_t::transport: put_transport_tag(d, uint8_t(op.value)); break;
        case op_t::reset: d->reset(); break;
        case op_t::read: {
            // The block length passed to the tracker is n / rate seconds, so a 480-frame read is
            // 0.01 s.
            const unsigned n = unsigned(op.value);
            d->read_frames(n);
            // Tags are fetched after read_frames, so only those this read released reach
            // process_tags. Clearing the vector keeps each read to its own tags.
            d->fetch_tags(tags);
            tracker.process_tags(tags);
            tags.clear();
            report_t r;
            double t = 0;
            if (tracker.stream_time(n / rate, t))
                r.time = t;
            r.event = tracker.take_transport_event(n / rate, r.offset, r.playing);
            out.push_back(r);
            break;
        }
        }
    }
    return out;
}

using o = op_t;
// The most time the tracker adds past a time base is 8192 frames, about 0.171 s at 48 kHz. The
// third read of the playback case, 9600 frames in, is held to this value.
const double cap = 8192.0 / rate;

// Expected offsets follow one rule: the frames from the tag to the block's end, as seconds, less
// the block's length. A stop at frame 480 of a 960-frame block gives 0.01 - 0.02 = -0.01, and a
// tag at the block's start gives 0.
const case_t cases[] = {
    {"no time base yet", {{o::write, 480}, {o::read, 480}}, {{}}},
    {"time base released inside a block reports the block start as its time",
     {{o::write, 240}, {o::time_base, 10.0}, {o::write, 720}, {o::read, 480}, {o::read, 480}},
     {{10.0}, {10.0 + 240 / rate}}},
    {"time runs with playback, at most 8192 frames past the time base",
     {{o::time_base, 5.0}, {o::write, 24000}, {o::read, 4800}, {o::read, 4800}, {o::read, 4800}, {o::read, 4800}},
     {{5.0}, {5.1}, {5.0 + cap}, {5.0 + cap}}},
    {"a stop holds the time at the time base and is reported inside the block",
     {{o::time_base, 1.0}, {o::write, 480}, {o::transport, 0}, {o::write, 480}, {o::read, 960}, {o::write, 480}, {o::read, 480}},
     {{1.0, true, (960 - 480) / rate - 0.02, false}, {1.0}}},
    {"two transport tags in one block give one event, the later one's",
     {{o::write, 100}, {o::transport, 0}, {o::write, 100}, {o::transport, 1}, {o::write, 280}, {o::read, 480}, {o::write, 480}, {o::read, 480}},
     {{std::nullopt, true, (480 - 200) / rate - 0.01, true}, {}}},
    {"an event at the start of the block has offset 0",
     {{o::write, 480}, {o::read, 480}, {o::transport, 1}, {o::write, 480}, {o::read, 480}},
     {{}, {std::nullopt, true, 0.0, true}}},
    {"a reset drops pending time base and transport, and is back to playing",
     {{o::time_base, 2.0}, {o::write, 480}, {o::read, 480}, {o::write, 480}, {o::time_base, 9.0}, {o::transport, 0}, {o::reset}, {o::write, 480}, {o::read, 480}},
     {{2.0}, {}}},
    {"tags skipped by an overrun are ignored",
     {{o::time_base, 1.0}, {o::write, 480}, {o::read, 480}, {o::time_base, 7.0}, {o::transport, 0}, {o::write, 70000}, {o::read, 480}},
     {{1.0}, {1.0 + cap}}},
    {"several tags in one block: time base, stop, time base",
     {{o::time_base, 3.0}, {o::write, 100}, {o::transport, 0}, {o::time_base, 4.0}, {o::write, 380}, {o::read, 480}},
     {{4.0, true, (480 - 100) / rate - 0.01, false}}},
};

TEST(stream_clock_tracker, tag_sequences)
{
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<report_t> got = run(c.ops);
        // The sizes must match before indexing, since one report is expected per read op.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            const report_t& e = c.expected[i];
            ASSERT_EQ(got[i].time.has_value(), e.time.has_value());
            if (e.time) {
                // A tolerance absorbs the rounding of frame counts divided by the rate.
                EXPECT_NEAR(*got[i].time, *e.time, 1e-9);
            }
            ASSERT_EQ(got[i].event, e.event);
            if (e.event) {
                EXPECT_NEAR(got[i].offset, e.offset, 1e-9);
                EXPECT_EQ(got[i].playing, e.playing);
            }
        }
    }
}

TEST(stream_clock_tracker, time_base_inside_block_is_exact)
{
    // Exactly the base time, not a moment before it, at any place in the block.
    for (unsigned at : {1u, 100u, 255u}) {
        auto d = test::frame_decoder_t::make(rate, 0.05);
        stream_clock_tracker_t tracker(d);
        d->add_frames(at);
        put_time_tag(d, 123.456);
        d->add_frames(256);
        d->read_frames(256);
        std::vector<decoder_tag_t> tags;
        d->fetch_tags(tags);
        tracker.process_tags(tags);
        double t = -1;
        ASSERT_TRUE(tracker.stream_time(256 / rate, t));
        EXPECT_EQ(t, 123.456);
    }
}

TEST(stream_clock_tracker, new_decoder_forgets_the_time_base_but_keeps_a_pending_event)
{
    auto d = test::frame_decoder_t::make(rate, 0.05);
    stream_clock_tracker_t tracker(d);
    put_time_tag(d, 1.0);
    put_transport_tag(d, 0);
    d->add_frames(480);
    d->read_frames(480);
    std::vector<decoder_tag_t> tags;
    d->fetch_tags(tags);
    tracker.process_tags(tags);
    // Both tags have been processed at this point: the time base is known and a stop event is
    // pending.
    ASSERT_TRUE(tracker.has_time_base());

    auto d2 = test::frame_decoder_t::make(rate, 0.05);
    // Swapping the decoder drops the time base. The stop event not yet taken survives and is then
    // reported with playing false.
    tracker.set_decoder(d2);
    double t = 0;
    EXPECT_FALSE(tracker.stream_time(0.01, t));
    EXPECT_FALSE(tracker.has_time_base());
    double offset = 1;
    bool playing = true;
    EXPECT_TRUE(tracker.take_transport_event(0.01, offset, playing));
    EXPECT_FALSE(playing);
    // Stopped: the next time base is reported as it stands.
    put_time_tag(d2, 8.0);
    d2->add_frames(480);
    d2->read_frames(480);
    tags.clear();
    d2->fetch_tags(tags);
    tracker.process_tags(tags);
    ASSERT_TRUE(tracker.stream_time(0.01, t));
    EXPECT_EQ(t, 8.0);
}

}  // namespace
