// The queue that carries the audio thread's frames to the I/O thread: order,
// the wrap at the ring's end, whole batches, a full ring, and one producer
// and one consumer thread at once.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "service/ws_endpoint/ws_frame_queue.h"
#include "support/alloc_probe.h"
#include "support/test_seed.h"

namespace {

// A copy of one popped frame, taken inside the pop callback.
struct popped_t {
    uint64_t tag;
    ws_frame_kind_e kind;
    std::vector<uint8_t> bytes;
};

// pop returns false once nothing is left, which ends the loop.
std::vector<popped_t> pop_all(ws_frame_queue_t& q) {
    std::vector<popped_t> out;
    while (q.pop([&](const ws_frame_view_t& f) {
        out.push_back({f.tag, f.kind, std::vector<uint8_t>(f.data, f.data + f.size)});
    })) {
    }
    return out;
}

// The bytes count up from `first` and wrap past 255, so frames that start differently have
// different contents.
std::vector<uint8_t> bytes_of(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// One round uses 64 + 96 + 16 = 176 bytes. Starting offsets run 0, 176, 96 (352 mod 256), 16 and
// on, so the wrap falls inside a different record from round to round.
TEST(ws_frame_queue, frames_come_out_in_order_across_the_wrap) {
    // 256 bytes: records of 16 + 48, 16 + 80 and 16 + 0 bytes wrap at
    // different points on every round.
    ws_frame_queue_t q(256);
    EXPECT_EQ(q.capacity(), 256u);
    // An empty ring returns false and never calls the callback.
    EXPECT_FALSE(q.pop([](const ws_frame_view_t&) { FAIL(); }));
    uint8_t next = 0;
    for (int round = 0; round < 40; ++round) {
        const std::vector<uint8_t> a = bytes_of(41, next), b = bytes_of(77, static_cast<uint8_t>(next + 1));
        ASSERT_TRUE(q.push(2 * round, ws_frame_kind_e::text, a.data(), a.size())) << round;
        ASSERT_TRUE(q.push(2 * round + 1, ws_frame_kind_e::binary, b.data(), b.size())) << round;
        // A zero-length frame may pass a null pointer, and it still takes a record of its own.
        ASSERT_TRUE(q.push(7, ws_frame_kind_e::binary, nullptr, 0)) << round;
        const std::vector<popped_t> out = pop_all(q);
        ASSERT_EQ(out.size(), 3u) << round;
        EXPECT_EQ(out[0].tag, 2u * round);
        EXPECT_EQ(out[0].kind, ws_frame_kind_e::text);
        EXPECT_EQ(out[0].bytes, a);
        EXPECT_EQ(out[1].tag, 2u * round + 1);
        EXPECT_EQ(out[1].kind, ws_frame_kind_e::binary);
        EXPECT_EQ(out[1].bytes, b);
        EXPECT_TRUE(out[2].bytes.empty());
        // After each round the ring is empty again, but the next round starts where this one
        // stopped.
        EXPECT_EQ(q.used_bytes(), 0u);
        next = static_cast<uint8_t>(next + 3);
    }
}

TEST(ws_frame_queue, a_full_ring_refuses_and_takes_again_once_read) {
    ws_frame_queue_t q(1024);
    // Eight records of 16 + 112 bytes fill the 1024 bytes exactly, so the ninth push fails.
    const std::vector<uint8_t> frame = bytes_of(100, 1);  // 128 bytes a record
    int pushed = 0;
    while (q.push(pushed, ws_frame_kind_e::binary, frame.data(), frame.size())) ++pushed;
    EXPECT_EQ(pushed, 8);
    EXPECT_EQ(q.used_bytes(), 1024u);
    // A batch is judged whole: nothing, then after one frame is read, one
    // frame but not two.
    ws_frame_batch_t one;
    one.add(frame.size());
    ws_frame_batch_t two = one;
    two.add(frame.size());
    // With the ring full, even a single frame is refused.
    EXPECT_FALSE(q.fits(one));
    ASSERT_TRUE(q.pop([](const ws_frame_view_t& f) { EXPECT_EQ(f.tag, 0u); }));
    ASSERT_TRUE(q.pop([](const ws_frame_view_t& f) { EXPECT_EQ(f.tag, 1u); }));
    // Two pops free 256 bytes. That is enough for one record and its possible wrap, but not for
    // two records and a wrap.
    EXPECT_TRUE(q.fits(one)) << "room for one frame and a wrap";
    EXPECT_FALSE(q.fits(two));
    // A frame larger than the whole ring never fits.
    const std::vector<uint8_t> huge(2000);
    EXPECT_FALSE(q.push(99, ws_frame_kind_e::binary, huge.data(), huge.size()));
    // Eight frames were pushed and two popped; the refused huge frame added nothing, which leaves
    // six.
    EXPECT_EQ(pop_all(q).size(), 6u);
}

TEST(ws_frame_queue, a_batch_that_fits_goes_in_whole_wherever_the_ring_wraps) {
    // For every starting offset in an empty ring just big enough for the
    // batch and its worst wrap, the batch fits and goes in completely.
    for (size_t lead = 0; lead < 640; lead += 16) {
        ws_frame_queue_t q(640);
        if (lead > 0) {
            // `lead` is a multiple of 16, so a payload of lead - 16 makes a record of exactly
            // `lead` bytes, with no rounding.
            const std::vector<uint8_t> filler(lead - 16);  // a record of `lead` bytes
            ASSERT_TRUE(q.push(0, ws_frame_kind_e::binary, filler.data(), filler.size()));
            ASSERT_EQ(pop_all(q).size(), 1u);
        }
        // The records are 128, 32, 176 and 80 bytes, 416 in all, in a ring of 640.
        const size_t sizes[] = {100, 3, 150, 60};
        ws_frame_batch_t batch;
        for (size_t s : sizes) batch.add(s);
        // Once `fits` has said yes, every push of the batch must succeed, wherever the wrap falls.
        ASSERT_TRUE(q.fits(batch)) << lead;
        for (size_t s : sizes) {
            const std::vector<uint8_t> f = bytes_of(s, static_cast<uint8_t>(s));
            ASSERT_TRUE(q.push(s, ws_frame_kind_e::binary, f.data(), f.size())) << "lead " << lead << " size " << s;
        }
        const std::vector<popped_t> out = pop_all(q);
        ASSERT_EQ(out.size(), 4u);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i].bytes, bytes_of(sizes[i], static_cast<uint8_t>(sizes[i])));
    }
}

TEST(ws_frame_queue, one_producer_and_one_consumer_thread_keep_every_frame_in_order) {
    // The sizes come only from this seed, so a run can be repeated with the same seed.
    const uint32_t seed = test::random_seed("ws_frame_queue producer sizes");
    ws_frame_queue_t q(4096);
    constexpr uint64_t frames = 20000;
    std::thread producer([&] {
        uint32_t state = seed;
        std::vector<uint8_t> buf(700);
        // Only the producer runs under the real-time scope.
        test::realtime_scope_t rt;
        for (uint64_t i = 0; i < frames;) {
            // This linear congruential step picks each frame's size from the state bits above the
            // lowest eight. Sizes run from 0 to 699.
            state = state * 1664525u + 1013904223u;
            const size_t size = (state >> 8) % buf.size();
            // The payload bytes follow the frame index, so the consumer can check them without
            // sharing the buffer.
            for (size_t k = 0; k < size; ++k) buf[k] = static_cast<uint8_t>(i + k);
            // When the ring is full the push fails and the same index is retried after a yield.
            // This keeps tags gapless.
            if (q.push(i, (i & 1) != 0 ? ws_frame_kind_e::text : ws_frame_kind_e::binary, buf.data(), size)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    // The consumer loop runs inside the probe, and the probe must count no allocation there.
    test::alloc_probe_t probe;
    uint64_t expected = 0;
    bool ok = true;
    while (expected < frames && ok) {
        const bool got = q.pop([&](const ws_frame_view_t& f) {
            // Checking stops at the first mismatch, but `expected` still advances. So the message
            // names frame expected - 1.
            ok = f.tag == expected && f.kind == ((expected & 1) != 0 ? ws_frame_kind_e::text : ws_frame_kind_e::binary);
            for (size_t k = 0; k < f.size && ok; ++k) ok = f.data[k] == static_cast<uint8_t>(expected + k);
            ++expected;
        });
        // An empty ring only yields, then polls again.
        if (!got) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(ok) << "frame " << expected - 1 << " came out wrong";
    EXPECT_EQ(expected, frames);
    EXPECT_EQ(probe.count(), 0u) << probe.report();
}

}  // namespace
