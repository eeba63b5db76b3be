#include "service/rx_client/recv_audio_path.h"

#include "codecs/codec_factory.h"
#include "codecs/codec_test_support.h"
#include "codecs/decoder.h"
#include "service/rx_client/recording_recv_events.h"
#include "support/alloc_probe.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using service_test::recording_recv_events_t;

audio_format_t pcm16_mono()
{
    audio_format_t f;
    f.sample_rate = 48000;
    f.bit_depth = 16;
    f.num_channels = 1;
    return f;
}

// One packet of `frames` frames at 0.25.
std::vector<uint8_t> packet(unsigned frames)
{
    std::shared_ptr<encoder> enc = encoder_create(pcm16_mono());
    std::vector<float> x(frames, 0.25f);
    float* ch[] = {x.data()};
    enc->encode_samples(ch, int(frames));
    return std::vector<uint8_t>(enc->packet_bytes.begin(), enc->packet_bytes.begin() + enc->packet_sizes.at(0));
}

class recv_audio_path_test_t : public ::testing::Test {
protected:
    recv_audio_path_test_t()
    {
        events_.expected_session = 3;
        path_ = std::make_unique<recv_audio_path_t>(3, &events_, 48000.0, clocks());
    }
    // The test's hand clock and a fixed wall time.
    recv_clocks_t clocks()
    {
        return {[this] { return now_; }, [] { return int64_t(1'700'000'000'000'000); }};
    }
    // A new path at `latency` with PCM 16 mono installed, the clock and the
    // numbered frames back at their start (one case of a table).
    void fresh_path(double latency)
    {
        now_ = 1'000'000;
        sent_ = 0;
        path_ = std::make_unique<recv_audio_path_t>(3, &events_, 48000.0, clocks());
        path_->store_latency(latency);
        ASSERT_TRUE(path_->install_format(pcm16_mono()));
    }
    unsigned pull(unsigned frames = 480)
    {
        buffer_.assign(frames, 9.0f);
        float* ch[] = {buffer_.data()};
        return path_->pull(ch, 1, frames, {2'000'000, 5'000'000});
    }
    void arrive(unsigned frames = 480)
    {
        const auto p = packet(frames);
        path_->packet(p.data(), p.size());
    }
    // The stream's frame k carries value(k), exact in PCM 16.
    static float value(uint64_t k) { return float(k % 16384) / 32768.0f; }
    // A packet of the next `frames` numbered frames.
    void arrive_numbered(unsigned frames)
    {
        std::shared_ptr<encoder> enc = encoder_create(pcm16_mono());
        std::vector<float> x(frames);
        for (unsigned i = 0; i < frames; ++i)
            x[i] = value(sent_++);
        float* ch[] = {x.data()};
        enc->encode_samples(ch, int(frames));
        path_->packet(enc->packet_bytes.data(), size_t(enc->packet_sizes.at(0)));
    }

    // One 10 ms block of a steady stream: its 480 numbered frames arrive
    // (when `arrives`) and one block is pulled; returns the frames read.
    unsigned steady_block(bool arrives)
    {
        if (arrives)
            arrive_numbered(480);
        const unsigned read = pull(480);
        now_ += 10'000;
        return read;
    }

    // A fresh path at `latency` after 0.5 s of a steady stream.
    void steady_path(double latency)
    {
        ASSERT_NO_FATAL_FAILURE(fresh_path(latency));
        for (int i = 0; i < 50; ++i)
            steady_block(true);
    }

    uint64_t now_ = 1'000'000;
    uint64_t sent_ = 0;  // numbered frames so far
    recording_recv_events_t events_;
    std::unique_ptr<recv_audio_path_t> path_;
    std::vector<float> buffer_;
};

TEST_F(recv_audio_path_test_t, preroll_restarts_after_a_gap_longer_than_the_latency)
{
    path_->store_latency(0.1);
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    arrive(4800);
    EXPECT_EQ(pull(), 0u);  // inside the pre-roll: silence
    EXPECT_EQ(buffer_[0], 0.0f);
    now_ += 100'000;
    EXPECT_EQ(pull(), 480u);
    EXPECT_FLOAT_EQ(buffer_[0], 0.25f);
    // A pause of 0.2 s, then the stream comes back: one latency again.
    now_ += 200'000;
    arrive(4800);
    EXPECT_EQ(pull(), 0u);
    now_ += 99'000;
    EXPECT_EQ(pull(), 0u);
    now_ += 1'000;
    EXPECT_EQ(pull(), 480u);
}

// A route that stalls for longer than the latency hands over what it held
// in one burst when it recovers. That burst is a latency's buffer and more:
// the pull plays it at once from one latency behind its newest frame, so
// only the part of the stall beyond the latency is lost and the latency
// stays what it was. (A whole pre-roll on top of the burst added the
// stall's length to the latency for good, and the next such stall overran
// the ring and lost more than it lasted.)
TEST_F(recv_audio_path_test_t, a_stalled_route_resumes_at_the_latency)
{
    path_->store_latency(0.1);
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    // A 480-frame packet and a pull every 10 ms; the pre-roll is 10 pulls.
    arrive_numbered(480);
    EXPECT_EQ(pull(), 0u);
    auto step = [&](bool arrives) {
        now_ += 10'000;
        if (arrives)
            arrive_numbered(480);
        return pull();
    };
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(step(true), 0u);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(step(true), 480u);
    // Each pull starts a latency and a packet behind the newest frame.
    EXPECT_EQ(buffer_[0], value(sent_ - 5280));
    // The route holds everything for 0.3 s: the buffer runs dry after 0.1 s.
    for (int i = 0; i < 30; ++i)
        step(false);
    EXPECT_EQ(path_->counts().underrun_frames, 20u * 480u);
    // Then it delivers the 0.3 s it held at once.
    for (int i = 0; i < 30; ++i)
        arrive_numbered(480);
    EXPECT_EQ(pull(), 480u);
    EXPECT_EQ(buffer_[0], value(sent_ - 4800));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(step(true), 480u) << i;
    EXPECT_EQ(buffer_[0], value(sent_ - 4800));  // the latency held
    const recv_audio_counts_t c = path_->counts();
    EXPECT_EQ(c.decoded.skipped, 14400u - 4800u);  // the stall less the latency
    EXPECT_EQ(c.runs, 2u);
    EXPECT_EQ(c.longest_arrival_gap_us, 300'000u);
}

// The output device restarts at the same rate (`prepare`): the buffer is
// emptied while the stream goes on. The stream then builds its latency
// again, as after a change of rate, rather than playing each packet as it
// comes for the rest of the session, with nothing left to ride out jitter.
TEST_F(recv_audio_path_test_t, a_device_restart_at_the_same_rate_builds_the_latency_again)
{
    ASSERT_NO_FATAL_FAILURE(steady_path(0.1));
    // Each pull starts a latency and a packet behind the newest frame.
    EXPECT_EQ(buffer_[0], value(sent_ - 5280)) << "before the restart";
    path_->reset_decoder();
    unsigned silent = 0;
    for (int i = 0; i < 30; ++i)
        if (steady_block(true) == 0)
            ++silent;
    EXPECT_GE(silent, 9u) << "no new pre-roll after the restart";
    EXPECT_EQ(buffer_[0], value(sent_ - 5280)) << "the latency after the restart";
    EXPECT_EQ(path_->counts().decoded.skipped, 0u);
}

TEST_F(recv_audio_path_test_t, muted_pulls_consume_audio_and_give_silence)
{
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    arrive(960);
    now_ += 600'000;
    path_->set_muted(true);
    EXPECT_EQ(pull(), 480u);
    EXPECT_EQ(buffer_[100], 0.0f);
    path_->set_muted(false);
    EXPECT_EQ(pull(), 480u);
    EXPECT_FLOAT_EQ(buffer_[100], 0.25f);
    EXPECT_EQ(pull(), 0u);  // the muted block was taken
}

TEST_F(recv_audio_path_test_t, new_latency_remakes_the_decoder_and_keeps_pending_tags)
{
    EXPECT_FALSE(path_->set_latency(0.5));  // the current one: nothing
    path_->set_sample_rate(44100);          // before any format: only stored
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    EXPECT_EQ(path_->decoder()->output_rate(), 44100.0);
    path_->set_sample_rate(48000);
    arrive(480);
    path_->put_time(42.0);
    path_->put_transport(false);
    const std::shared_ptr<decoder_t> before = path_->decoder();
    ASSERT_TRUE(path_->set_latency(0.25));
    EXPECT_NE(path_->decoder(), before);
    EXPECT_EQ(path_->decoder()->buffer_seconds(), 0.25);
    // The pending tags come out of the new decoder at the next pull, marked
    // as passed over (their audio stayed in the old one): the tracker skips
    // them and takes the next time base.
    arrive(480);
    path_->put_time(50.0);
    arrive(480);
    now_ += 300'000;
    EXPECT_EQ(pull(960), 960u);
    EXPECT_EQ(events_.events(), (std::vector<std::string>{"position:50"}));
    EXPECT_TRUE(path_->has_stream_clock());
}

// While no audio thread pulls, replaced decoders no longer pile up: a few
// wait for their tags, the older ones go on the replacing thread.
TEST_F(recv_audio_path_test_t, replacements_without_pulls_keep_a_bounded_number_of_decoders)
{
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    std::vector<std::weak_ptr<decoder_t>> made{path_->decoder()};
    for (int i = 0; i < 40; ++i) {
        arrive(480);
        path_->put_time(double(i));
        ASSERT_TRUE(path_->set_latency(i % 2 == 0 ? 0.25 : 0.5));
        made.push_back(path_->decoder());
        size_t alive = 0;
        for (const auto& w : made)
            alive += w.expired() ? 0 : 1;
        EXPECT_LE(alive, size_t(recv_audio_path_t::max_unread_decoders) + 1) << "after " << i + 1;
        EXPECT_EQ(path_->retired_decoders(), 0u);  // no pull runs: nothing to wait for
    }
    // The tags behind the newest replacements still come out.
    arrive(480);
    path_->put_time(100.0);
    arrive(480);
    now_ += 600'000;
    EXPECT_EQ(pull(960), 960u);
    EXPECT_TRUE(path_->has_stream_clock());
    EXPECT_EQ(events_.events(), (std::vector<std::string>{"position:100"}));
}

// An audio thread pulls without pause while another thread replaces and
// drops decoders: no decoder goes while a pull still uses it (a use after
// free under AddressSanitizer, a race under ThreadSanitizer), the pulls
// allocate nothing, and none of the replaced ones is left at the end.
TEST(recv_audio_path_t, replacing_and_dropping_decoders_while_pulls_run)
{
    recv_audio_path_t path(3, nullptr, 48000.0);
    path.store_latency(0.04);
    ASSERT_TRUE(path.install_format(pcm16_mono()));
    const std::vector<uint8_t> p = packet(480);
    test::alloc_probe_t probe;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pulls{0};
    std::thread audio([&] {
        std::vector<float> buffer(480);
        float* ch[] = {buffer.data()};
        for (int i = 0; i < 4; ++i)
            path.pull(ch, 1, 480, {});  // warm-up
        test::realtime_scope_t rt;
        while (!stop.load()) {
            path.pull(ch, 1, 480, {});
            pulls.fetch_add(1);
        }
    });
    std::vector<std::weak_ptr<decoder_t>> made;
    for (int i = 0; i < 200; ++i) {
        const uint64_t seen = pulls.load();
        while (pulls.load() == seen)
            std::this_thread::yield();
        path.packet(p.data(), p.size());
        path.put_time(double(i));
        // (EXPECT, not ASSERT: the audio thread must be stopped below.)
        if (i % 10 == 9) {
            path.drop_decoder();
            EXPECT_TRUE(path.install_format(pcm16_mono()));
        } else {
            EXPECT_TRUE(path.set_latency(0.05 + 0.01 * (i % 5)));
        }
        made.push_back(path.decoder());
    }
    stop = true;
    audio.join();
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    // No pull runs now: the next replacement lets everything retired go.
    ASSERT_TRUE(path.set_latency(0.2));
    path.packet(p.data(), p.size());
    EXPECT_EQ(path.retired_decoders(), 0u);
    size_t alive = 0;
    for (const auto& w : made)
        alive += w.expired() ? 0 : 1;
    EXPECT_LE(alive, size_t(recv_audio_path_t::max_unread_decoders));
}

// Audio held up on the way and then delivered at once (a backlog behind a
// join, the bytes a capped or stalled route kept) must not raise the
// latency for the rest of the stream: after an underrun, what lies beyond
// one latency is dropped. A stream whose packets merely come in bursts
// loses nothing.
TEST_F(recv_audio_path_test_t, latency_returns_to_its_setting_after_a_backlog)
{
    struct case_t {
        const char* name;
        unsigned backlog_in_preroll;  // frames arriving with the first packet
        unsigned starved_blocks;      // 10 ms blocks with half their audio, later delivered
        uint64_t late_delivery_us;    // when that half arrives, after the starving ends
    };
    const case_t cases[] = {
        {"backlog at the join", 9600, 0, 0},
        {"backlog after a capped stretch", 0, 30, 0},
        {"backlog a second after the underruns", 0, 30, 1'000'000},
    };
    constexpr double latency = 0.1;
    constexpr unsigned block = 480;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh_path(latency));
        // The device pulls before the first packet comes, as it does at a join.
        pull(block);
        if (c.backlog_in_preroll > 0) arrive(c.backlog_in_preroll);
        // The pre-roll: one latency of steady arrivals.
        for (int i = 0; i < 10; ++i) {
            arrive(block);
            pull(block);
            now_ += 10'000;
        }
        for (int i = 0; i < 100; ++i) {
            arrive(block);
            pull(block);
            now_ += 10'000;
        }
        unsigned held = 0;
        for (unsigned i = 0; i < c.starved_blocks; ++i) {
            arrive(block / 2);
            held += block / 2;
            pull(block);
            now_ += 10'000;
        }
        for (uint64_t t = 0; t < c.late_delivery_us; t += 10'000) {
            arrive(block);
            pull(block);
            now_ += 10'000;
        }
        if (held > 0) arrive(held);
        for (int i = 0; i < 50; ++i) {
            arrive(block);
            pull(block);
            now_ += 10'000;
        }
        EXPECT_LE(path_->decoder()->available_frames(), int64_t(latency * 48000) + block);
    }
}

// A join whose output device begins to pull the session only after more
// than a latency of the stream has come (the session's channels are made on
// the GUI thread, which a busy machine holds): nothing underruns, and what
// came before the first pull must not stay in the latency for the stream's
// life. The same for a join whose first packets come in one burst after the
// pull began.
TEST_F(recv_audio_path_test_t, a_join_plays_at_the_latency_however_late_its_first_pull)
{
    struct case_t {
        const char* name;
        int blocks_before_the_first_pull;  // 10 ms blocks arriving steadily before it
        unsigned burst_with_the_first;     // frames arriving at once with the first packet
        bool pulls_before_the_first_packet;
    };
    const case_t cases[] = {
        {"first pull 0.16 s after the first packet", 16, 0, false},
        {"first pull 0.09 s after the first packet", 9, 0, false},
        {"first pull 0.16 s late, after a burst", 16, 4800, false},
        {"pulls all along, a burst with the first packet", 0, 4800, true},
    };
    constexpr double latency = 0.1;
    constexpr unsigned block = 480;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh_path(latency));
        if (c.pulls_before_the_first_packet)
            for (int i = 0; i < 5; ++i) {
                pull(block);
                now_ += 10'000;
            }
        if (c.burst_with_the_first > 0) arrive_numbered(c.burst_with_the_first);
        for (int i = 0; i < c.blocks_before_the_first_pull; ++i) {
            arrive_numbered(block);
            now_ += 10'000;
        }
        unsigned played = 0;
        for (int i = 0; i < 300; ++i) {
            arrive_numbered(block);
            played += pull(block);
            now_ += 10'000;
        }
        // A latency and a block behind the newest frame at most, and
        // nothing skipped once it played.
        EXPECT_LE(path_->decoder()->available_frames(), int64_t(latency * 48000) + block);
        EXPECT_EQ(buffer_[0], value(sent_ - uint64_t(path_->decoder()->available_frames()) - block));
        EXPECT_GT(played, 280u * block);
    }
}

// A route that stops for longer than the latency while the buffer still
// holds more than the stop (a burst had come, or the sender dropped what it
// could not send, so nothing is held up on the way): nothing underruns, the
// next packet begins a new run, and a whole pre-roll on top of what the old
// run left kept that in the latency for the stream's life (far, PCM 24 x 64
// at 0.5 s: in to out went from 683 to 1408 ms after a 629 ms stop, and
// stayed). The latency comes back to its setting, or to what was left when
// that is more, and no frame is dropped.
TEST_F(recv_audio_path_test_t, a_stop_longer_than_the_latency_over_a_fuller_buffer_adds_nothing_to_the_latency)
{
    struct case_t {
        const char* name;
        int burst_blocks;  // 10 ms blocks arriving at once before the stop
        int stop_blocks;   // then the route stops this long, the output pulling on
        int left_blocks;   // what the buffer still holds when the route comes back
    };
    const case_t cases[] = {
        {"0.12 s stop over 0.19 s: 0.07 s left", 9, 12, 7},
        {"0.2 s stop over 0.25 s: 0.05 s left", 15, 20, 5},
        {"0.15 s stop over 0.29 s: 0.14 s left, more than the latency", 19, 15, 14},
    };
    constexpr double latency = 0.1;
    constexpr unsigned block = 480;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(steady_path(latency));
        arrive_numbered(unsigned(c.burst_blocks) * block);
        for (int i = 0; i < c.stop_blocks; ++i)
            steady_block(false);
        ASSERT_EQ(path_->decoder()->available_frames(), int64_t(c.left_blocks) * block);
        for (int i = 0; i < 100; ++i)
            steady_block(true);
        const recv_audio_counts_t counts = path_->counts();
        EXPECT_EQ(counts.runs, 2u);
        EXPECT_EQ(counts.underrun_frames, 0u);
        EXPECT_EQ(counts.decoded.skipped, 0u);
        const int64_t held = path_->decoder()->available_frames();
        EXPECT_LE(held, std::max<int64_t>(int64_t(latency * 48000), int64_t(c.left_blocks) * block) + block);
        // In order, a block and what is held behind the newest frame.
        EXPECT_EQ(buffer_[0], value(sent_ - uint64_t(held) - block));
    }
}

// A stall of the whole program longer than the latency (the machine held
// it): the output pulls nothing and the network thread reads nothing, so
// the buffer keeps what it held, and on waking the route hands over at once
// what it had on the way, less than a latency. That begins a new run with a
// whole pre-roll, and what the old run left used to stay under it: the
// latency rose by that much for the stream's life, with nothing run dry to
// shed it (far, Opus x 16 at 0.25 s: in to out went from 478 to 722 ms
// after a 749 ms stall, and stayed). The first read after the pre-roll now
// plays one latency behind the newest frame, as after an underrun.
TEST_F(recv_audio_path_test_t, a_stall_of_the_whole_program_adds_nothing_to_the_latency)
{
    struct case_t {
        const char* name;
        int stall_blocks;    // 10 ms blocks with neither a pull nor a packet
        int handed_blocks;   // then arriving at once, before the next pull
    };
    const case_t cases[] = {
        {"0.3 s stall, nothing on the way", 30, 0},
        {"0.3 s stall, 0.06 s on the way", 30, 6},
        {"0.2 s stall, 0.09 s on the way", 20, 9},
        {"0.75 s stall, 0.05 s on the way", 75, 5},
    };
    constexpr double latency = 0.1;
    constexpr unsigned block = 480;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(steady_path(latency));
        ASSERT_GT(path_->decoder()->available_frames(), int64_t(block));
        now_ += uint64_t(c.stall_blocks) * 10'000;
        for (int i = 0; i < c.handed_blocks; ++i)
            arrive_numbered(block);
        for (int i = 0; i < 100; ++i)
            steady_block(true);
        const recv_audio_counts_t counts = path_->counts();
        EXPECT_EQ(counts.runs, 2u);
        EXPECT_EQ(counts.underrun_frames, 0u);
        // At the latency (and the block that came before the pull), in order.
        EXPECT_LE(path_->decoder()->available_frames(), int64_t(latency * 48000));
        EXPECT_EQ(buffer_[0], value(sent_ - uint64_t(latency * 48000)));
    }
}

// A sender that sends ahead of what was played (a whole pre-roll's worth and
// more at once), stalls past the latency while the first run plays, and then
// keeps ahead again: every frame plays, in order, whatever the new run's
// pre-roll finds still buffered.
TEST_F(recv_audio_path_test_t, a_feed_that_runs_ahead_and_stalls_loses_nothing)
{
    constexpr double latency = 0.1;
    constexpr unsigned block = 480;
    constexpr uint64_t lead = 4320;  // 0.09 s ahead of what was heard
    path_->store_latency(latency);
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    int64_t heard = -1;  // frames since the first one played, silence too
    uint64_t next = 0;   // the next frame to play
    for (int i = 0; i < 300; ++i) {
        if (i % 4 == 0)
            while (sent_ == 0 || int64_t(sent_) < std::max<int64_t>(heard, 0) + int64_t(lead))
                arrive_numbered(block);
        const unsigned read = pull(block);
        if (read > 0) {
            ASSERT_EQ(buffer_[0], value(next)) << "pull " << i;
            next += read;
        }
        if (heard >= 0 || read > 0)
            heard = std::max<int64_t>(heard, 0) + block;
        now_ += 10'000;
    }
    const recv_audio_counts_t counts = path_->counts();
    EXPECT_GE(counts.runs, 2u);
    EXPECT_EQ(counts.decoded.skipped, 0u);
    EXPECT_EQ(next + uint64_t(path_->decoder()->available_frames()), sent_);
}

TEST_F(recv_audio_path_test_t, a_stream_in_bursts_within_the_latency_loses_nothing)
{
    path_->store_latency(0.1);
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    constexpr unsigned block = 480;
    unsigned arrived = 0, played = 0;
    for (int i = 0; i < 600; ++i) {
        // Three blocks at once every 30 ms, and once a 60 ms stall made up
        // at once (shorter than the latency: no underrun).
        if (i % 3 == 0 && (i < 300 || i >= 306)) {
            const unsigned n = i == 306 ? 9 : 3;
            arrive(n * block);
            arrived += n * block;
        }
        played += pull(block);
        now_ += 10'000;
    }
    EXPECT_EQ(int64_t(played) + path_->decoder()->available_frames(), int64_t(arrived));
}

TEST_F(recv_audio_path_test_t, transport_tag_reports_its_offset_in_the_block)
{
    ASSERT_TRUE(path_->install_format(pcm16_mono()));
    path_->put_time(10.0);
    arrive(240);
    path_->put_transport(true);
    arrive(480);
    now_ += 600'000;
    EXPECT_EQ(pull(480), 480u);
    EXPECT_EQ(events_.events(), (std::vector<std::string>{"position:10", "transport:1@-0.005"}));
}

TEST_F(recv_audio_path_test_t, nothing_without_a_decoder)
{
    std::vector<float> untouched(16, 9.0f);
    float* ch[] = {untouched.data()};
    EXPECT_EQ(path_->pull(ch, 1, 16, {}), 0u);
    EXPECT_EQ(untouched[0], 9.0f);
    // A caller that leaves the filling to the pull gets silence.
    EXPECT_EQ(path_->pull(ch, 1, 16, {}, true), 0u);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float v) { return v == 0.0f; }));
    EXPECT_FALSE(path_->push_video_packet(reinterpret_cast<const uint8_t*>("x"), 1));
    arrive(480);  // counted by the caller, dropped here
    audio_format_t bad = pcm16_mono();
    bad.codec = audio_codec_mp3;
    EXPECT_FALSE(path_->install_format(bad));
    EXPECT_EQ(path_->decoder(), nullptr);
}

}  // namespace

namespace {

// An owner that only counts what the audio thread reports (the recording
// one writes texts down, which allocates).
class counting_recv_events_t : public ws_client_events_recv_t {
public:
    void connection_status_changed(uint32_t) override {}
    void push_error(uint32_t, const std::string&) override {}
    void outputs_changed(uint32_t, const std::vector<std::shared_ptr<shared::output_t>>&) override {}
    void mute_changed(uint32_t, bool) override {}
    void audio_format_changed(uint32_t, const std::string&, const std::vector<channel_name_t>&) override {}
    void midi_output_changed(uint32_t, const std::string&) override {}
    void password_required(uint32_t) override {}
    void latency_changed(uint32_t, double) override {}
    void session_time_changed(uint32_t, double, const std::optional<frame_rate_t>&) override {}
    void app_message(uint32_t, const nlohmann::json&) override {}
    void disable_remote_recorder_changed(uint32_t, bool) override {}
    void channel_names_changed(uint32_t, const std::vector<channel_name_t>&) override {}
    void stream_position(uint32_t, double, double) override { ++positions; }
    void stream_clock_reset(uint32_t, bool, bool, double, double, double) override { ++transports; }
    void show_warning(uint32_t, const std::string&) override { ++warnings; }
    void video_packet_due(uint32_t, std::vector<uint8_t>&& packet, uint64_t) override
    {
        ++videos;
        kept.swap(packet);  // handed back to the path's buffer, as a real owner's queue would
    }

    std::atomic<int> positions{0}, transports{0}, warnings{0}, videos{0};
    std::vector<uint8_t> kept;
};

// Runs jobs on a thread of its own, one at a time, and waits for each: the
// network side of the path in lockstep with the blocks.
class network_thread_t {
public:
    network_thread_t() : thread_([this] { loop(); }) {}
    ~network_thread_t()
    {
        run(nullptr);
        thread_.join();
    }
    void run(std::function<void()> job)
    {
        std::unique_lock lock(mutex_);
        job_ = std::move(job);
        stop_ = !job_;
        pending_ = true;
        wake_.notify_all();
        wake_.wait(lock, [this] { return !pending_ || stop_; });
    }

private:
    void loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_; });
            if (stop_)
                return;
            job_();
            pending_ = false;
            wake_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Half a second of a tone on two channels, as the sender's packets.
std::vector<std::vector<uint8_t>> encoded_tone(const audio_format_t& format)
{
    std::shared_ptr<encoder> enc = encoder_create(format);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<float> left(960), right(960);
    float* ch[] = {left.data(), right.data()};
    for (int b = 0; b < 25; ++b) {
        for (size_t f = 0; f < 960; ++f)
            right[f] = -(left[f] = 0.25f * std::sin(float(b * 960 + int(f)) * 0.05f));
        enc->encode_samples(ch, 960);
        for (auto& p : codec_test::packets_of(*enc))
            packets.push_back(std::move(p));
        enc->packet_sizes.clear();
    }
    return packets;
}

// The audio thread's pulls allocate nothing after their first blocks while
// a network thread decodes PCM, AAC or Opus and puts clock, transport and
// video tags, resets the decoder, changes the output rate (a new decoder
// that takes over the old one's tags) and lets the stream run dry (the
// underrun warning).
TEST(recv_audio_path_t, pulls_allocate_nothing_across_resets_and_rate_changes)
{
    for (const audio_codec_e codec : {audio_codec_raw, audio_codec_aac, audio_codec_opus}) {
        audio_format_t format;
        format.codec = codec;
        format.num_channels = 2;
        format.sample_rate = 48000;
        format.bit_depth = 16;
        format.bitrate = 128000;
        const auto packets = encoded_tone(format);
        ASSERT_GT(packets.size(), 10u);
        const double frames_per_packet = 25.0 * 960 / double(packets.size());

        std::atomic<uint64_t> perf_us{1'000'000};
        std::atomic<int64_t> wall_us{1'700'000'000'000'000};
        recv_clocks_t clocks;
        clocks.perf_us = [&] { return perf_us.load(); };
        clocks.wall_us = [&] { return wall_us.load(); };
        counting_recv_events_t events;
        recv_audio_path_t path(1, &events, 48000.0, clocks);
        path.store_latency(0.1);
        network_thread_t network;
        network.run([&] { ASSERT_TRUE(path.install_format(format)); });

        constexpr unsigned block = 480;
        std::vector<float> left(block), right(block);
        float* out[] = {left.data(), right.data()};
        size_t next = 0;
        double owed = 0;  // frames the pulls took that packets have not brought
        uint64_t t = 0;
        auto feed = [&](double frames) {
            network.run([&] {
                for (owed += frames; owed > 0; owed -= frames_per_packet) {
                    if (next % 5 == 0)
                        path.put_time(double(next) / 50.0);
                    if (next % 7 == 0)
                        path.push_video_packet(packets[0].data(), packets[0].size());
                    if (next % 11 == 0)
                        path.put_transport(next % 22 == 0);
                    path.packet(packets[next % packets.size()].data(), packets[next % packets.size()].size());
                    ++next;
                }
            });
        };
        auto pull = [&](bool probed) {
            perf_us += 10'000;
            wall_us += 61'000'000;  // every shortfall may warn
            t += 10'000;
            std::optional<test::realtime_scope_t> rt;
            if (probed)
                rt.emplace();
            return path.pull(out, 2, block, {t, t});
        };

        feed(0.3 * 48000);
        for (int i = 0; i < 40; ++i) {
            feed(block);
            pull(false);
        }
        test::alloc_probe_t probe;
        unsigned heard = 0;
        for (int i = 0; i < 200; ++i) {
            if (i == 40)
                network.run([&] { path.reset_decoder(); });
            if (i == 80)
                network.run([&] { path.set_sample_rate(44100); });
            if (i < 150 || i >= 160)  // ten blocks without packets
                feed(block);
            heard += pull(true);
        }
        EXPECT_EQ(probe.count(), 0u) << probe.report() << " for " << audio_codec_name(codec);
        EXPECT_GT(heard, 100u * block) << audio_codec_name(codec);
        EXPECT_GT(events.positions.load(), 0) << audio_codec_name(codec);
        EXPECT_GT(events.transports.load(), 0) << audio_codec_name(codec);
        EXPECT_GT(events.videos.load(), 0) << audio_codec_name(codec);
        EXPECT_GT(events.warnings.load(), 0) << audio_codec_name(codec);
    }
}

}  // namespace

namespace {

// Stops a thread wherever it is, as a machine stall stops a thread of
// normal priority: a signal whose handler waits until `release`. One at a
// time (the handler's state is the process's).
class thread_stopper_t {
public:
    thread_stopper_t()
    {
        if (pipe(fds_) != 0)
            ADD_FAILURE() << "no pipe";
        struct sigaction a {};
        a.sa_handler = &thread_stopper_t::handler;
        sigemptyset(&a.sa_mask);
        sigaction(SIGUSR1, &a, &previous_);
    }
    ~thread_stopper_t()
    {
        sigaction(SIGUSR1, &previous_, nullptr);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Returns once `t` is stopped.
    void stop(pthread_t t)
    {
        pthread_kill(t, SIGUSR1);
        while (held_.load() == 0)
            std::this_thread::yield();
    }
    // Returns once the stopped thread runs again.
    void release()
    {
        const char c = 1;
        while (write(fds_[1], &c, 1) < 0 && errno == EINTR) {
        }
        while (held_.load() != 0)
            std::this_thread::yield();
    }

private:
    static void handler(int)
    {
        const int saved = errno;
        held_.store(1);
        char c;
        while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
        }
        held_.store(0);
        errno = saved;
    }
    static inline std::atomic<int> held_{0};
    static inline int fds_[2] = {-1, -1};
    struct sigaction previous_ {};
};

// The output thread's pull must not wait for a thread of normal priority
// that the machine stopped while it was looking at the session's decoder:
// the pull would stop the playout for as long as the stall lasts. A thread
// reads the decoder as the GUI and the network thread do, over and over;
// the test stops it many times at whatever instruction it is at and pulls
// while it is stopped. A pull that is not back within seconds waits for it.
TEST(recv_audio_path_t, a_pull_does_not_wait_for_a_stopped_thread_that_reads_the_decoder)
{
    struct case_t {
        const char* name;
        std::function<void(recv_audio_path_t&, const std::vector<uint8_t>&)> work;
    };
    const std::vector<case_t> cases = {
        {"the decoder's accessor", [](recv_audio_path_t& path, const std::vector<uint8_t>&) { path.decoder(); }},
        {"the counts", [](recv_audio_path_t& path, const std::vector<uint8_t>&) { path.counts(); }},
        {"a packet", [](recv_audio_path_t& path, const std::vector<uint8_t>& p) { path.packet(p.data(), p.size()); }},
    };
    const std::vector<uint8_t> p = packet(48);
    thread_stopper_t stopper;
    for (const case_t& c : cases) {
        recv_audio_path_t path(3, nullptr, 48000.0);
        ASSERT_TRUE(path.install_format(pcm16_mono()));
        std::atomic<bool> stop{false};
        std::atomic<bool> working{false};
        std::thread ordinary([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                c.work(path, p);
                working.store(true);
            }
        });
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false, pulled = false, end = false;
        std::thread audio([&] {
            std::vector<float> buffer(480);
            float* ch[] = {buffer.data()};
            path.pull(ch, 1, 480, {});
            std::unique_lock lock(mutex);
            pulled = true;
            changed.notify_all();
            for (;;) {
                changed.wait(lock, [&] { return asked || end; });
                if (end)
                    return;
                asked = false;
                lock.unlock();
                path.pull(ch, 1, 480, {});
                lock.lock();
                pulled = true;
                changed.notify_all();
            }
        });
        // Both threads past their start (a thread stopped while it starts
        // can hold the runtime's locks that another starting thread needs).
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return pulled; });
        }
        while (!working.load())
            std::this_thread::yield();
        int waited = 0;
        for (int i = 0; i < 200 && waited == 0; ++i) {
            stopper.stop(ordinary.native_handle());
            std::unique_lock lock(mutex);
            pulled = false;
            asked = true;
            changed.notify_all();
            if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return pulled; }))
                waited = i + 1;
            lock.unlock();
            stopper.release();
            lock.lock();
            changed.wait(lock, [&] { return pulled; });
        }
        {
            std::lock_guard lock(mutex);
            end = true;
            changed.notify_all();
        }
        audio.join();
        stop = true;
        ordinary.join();
        EXPECT_EQ(waited, 0) << "the pull waited for a thread stopped in " << c.name << " (stop " << waited << ")";
    }
}

}  // namespace
