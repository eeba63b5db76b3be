// The audio file player: loading, position, the end of the file, and the
// read-ahead that decodes off the audio thread.
#include "media/audio_file_player.h"
#include "media_test_files.h"
#include "support/alloc_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace media_test;

TEST(media_player, a_new_player_has_nothing_and_ignores_seeks)
{
    md::audio_file_player_t player;
    EXPECT_TRUE(player.is_unloaded());
    EXPECT_FALSE(player.is_loaded());
    EXPECT_EQ(player.position_sec(), 0.0);
    player.seek_sec(5.0);
    EXPECT_EQ(player.position_sec(), 0.0);
    EXPECT_EQ(player.num_channels(), 0);
    EXPECT_EQ(player.file_path(), "");
}

TEST(media_player, a_video_only_file_is_not_loaded)
{
    const std::string path =
        make_file("video_only.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "libx264",
                                     "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(path.empty());
    md::audio_file_player_t player;
    player.open_file(path, 48000);
    EXPECT_FALSE(player.is_loaded());
    EXPECT_FALSE(player.is_unloaded());
    EXPECT_EQ(player.num_channels(), 0);
}

TEST(media_player, a_44k_file_plays_at_48k_with_its_position_and_its_end)
{
    const std::string path =
        make_file("cd.wav", lavfi(tone_source(1000, 44100, 2, 1.5)) + std::vector<std::string>{"-c:a", "pcm_s16le"});
    md::audio_file_player_t player;
    player.open_file(path, 48000);
    ASSERT_TRUE(player.is_loaded());
    EXPECT_EQ(player.file_path(), path);
    EXPECT_EQ(player.num_channels(), 2);
    EXPECT_NEAR(player.duration_sec(), 1.5, 0.01);
    std::vector<float> l(480), r(480);
    float* ch[2] = {l.data(), r.data()};
    for (int i = 0; i < 100; ++i) ASSERT_EQ(player.read_samples(ch, 480, 2), 480);
    // Within one decoded frame (4096 frames of 44.1 kHz at most) of one second.
    EXPECT_NEAR(player.position_sec(), 1.0, 0.1);
    player.seek_sec(0.25);
    EXPECT_LE(player.position_sec(), 0.25);
    int total = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        const int n = player.read_samples(ch, 480, 2);
        total += n;
        if (n < 480) break;
    }
    EXPECT_TRUE(player.is_at_end());
    EXPECT_EQ(player.position_sec(), 0.0);
    EXPECT_GE(total, int(1.25 * 48000) - 500);
    player.seek_sec(0.0);
    EXPECT_FALSE(player.is_at_end());
    player.unload();
    EXPECT_TRUE(player.is_unloaded());
    EXPECT_EQ(player.position_sec(), 0.0);
}

// The read-ahead, on a file whose samples count their own frame (channel 0
// holds n, channel 1 holds -n): where a block came from shows in its values.
namespace {

constexpr int32_t ramp_rate = 48000;

std::string ramp_file(double seconds)
{
    const std::string name = "ramp_" + std::to_string(int(seconds * 1000)) + ".wav";
    return make_file(name, lavfi("aevalsrc=n|-n:s=" + std::to_string(ramp_rate) + ":d=" + std::to_string(seconds)) +
                               std::vector<std::string>{"-c:a", "pcm_f32le"});
}

// One block as the audio thread gets it.
struct ramp_block_t {
    std::vector<float> left, right;
    float* ch[2];
    explicit ramp_block_t(int32_t frames) : left(size_t(frames), -1.0f), right(size_t(frames), 1.0f)
    {
        ch[0] = left.data();
        ch[1] = right.data();
    }
    // The frames read are consecutive frames of the ramp on both channels.
    bool consecutive(int32_t n) const
    {
        for (int32_t i = 0; i < n; ++i)
            if (left[size_t(i)] != left[0] + float(i) || right[size_t(i)] != -left[size_t(i)]) return false;
        return true;
    }
};

}  // namespace

TEST(media_player_read_ahead, a_slow_and_a_fast_consumer_get_every_frame_once_in_order)
{
    const std::string path = ramp_file(5.0);  // longer than the ring
    ASSERT_FALSE(path.empty());
    const int64_t total = 5 * ramp_rate;
    for (const bool slow : {true, false}) {
        SCOPED_TRACE(slow ? "slow consumer" : "fast consumer");
        md::audio_file_player_t player;
        player.open_file(path, ramp_rate);
        ASSERT_TRUE(player.is_loaded());
        ramp_block_t block(1000);
        int64_t next = 0;
        for (int64_t guard = 0; guard < 100000000 && !player.is_at_end(); ++guard) {
            if (slow) {
                ASSERT_TRUE(player.wait_until_idle(std::chrono::seconds(20)));
            }
            const int32_t n = player.read_samples(block.ch, 1000, 2);
            if (n == 0) continue;
            ASSERT_EQ(block.left[0], float(next)) << "no frame skipped or repeated";
            ASSERT_TRUE(block.consecutive(n));
            next += n;
            if (slow && next < total) {
                ASSERT_EQ(n, 1000) << "a waiting consumer never runs dry";
                EXPECT_DOUBLE_EQ(player.position_sec(), double(next) / ramp_rate);
            }
        }
        EXPECT_TRUE(player.is_at_end());
        EXPECT_EQ(next, total);
        EXPECT_EQ(player.position_sec(), 0.0);
        if (slow) {
            EXPECT_EQ(player.underruns(), 0u);
        }
        EXPECT_EQ(player.read_samples(block.ch, 1000, 2), 0) << "nothing after the end";
    }
}

TEST(media_player_read_ahead, seeks_from_the_audio_thread)
{
    const std::string path = ramp_file(1.0);
    ASSERT_FALSE(path.empty());
    md::audio_file_player_t player;
    player.open_file(path, ramp_rate);
    ASSERT_TRUE(player.wait_until_idle(std::chrono::seconds(20)));
    ramp_block_t block(4800);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(player.read_samples(block.ch, 4800, 2), 4800);
    EXPECT_EQ(block.left[4799], 47999.0f);
    EXPECT_TRUE(player.is_at_end());
    // Back to the start at the end: decoded already, so the very next block plays it.
    player.request_seek_sec(0.0);
    EXPECT_FALSE(player.is_at_end());
    EXPECT_EQ(player.position_sec(), 0.0);
    ASSERT_EQ(player.read_samples(block.ch, 4800, 2), 4800);
    EXPECT_EQ(block.left[0], 0.0f);
    EXPECT_TRUE(block.consecutive(4800));

    // Elsewhere: silence until the read-ahead got there, then the new place
    // (a key frame up to one second before it).
    player.request_seek_sec(0.75);
    EXPECT_EQ(player.position_sec(), 0.75);
    int32_t n = 0;
    for (int guard = 0; guard < 1000 && n == 0; ++guard) {
        n = player.read_samples(block.ch, 480, 2);
        if (n == 0) {
            ASSERT_TRUE(player.wait_until_idle(std::chrono::seconds(20)));
        }
    }
    ASSERT_EQ(n, 480);
    EXPECT_GE(block.left[0], 0.0f);
    EXPECT_LE(block.left[0], 0.75f * ramp_rate);
    EXPECT_TRUE(block.consecutive(480));
    EXPECT_NEAR(player.position_sec(), (block.left[0] + 480) / ramp_rate, 1e-6);

    // Seeks of a player nobody reads pile up; the last one counts.
    for (int i = 0; i < 50; ++i) player.request_seek_sec(i % 2 == 0 ? 0.9 : 0.25);
    n = 0;
    for (int guard = 0; guard < 1000 && n == 0; ++guard) {
        ASSERT_TRUE(player.wait_until_idle(std::chrono::seconds(20)));
        n = player.read_samples(block.ch, 480, 2);
    }
    ASSERT_EQ(n, 480);
    EXPECT_LE(block.left[0], 0.25f * ramp_rate);
}

TEST(media_player_read_ahead, a_seek_while_the_audio_thread_reads_gives_no_stale_samples)
{
    const std::string path = ramp_file(4.0);
    ASSERT_FALSE(path.empty());
    // Seek k (from 1) goes to 3.5 s or 1.2 s by turns, so what was read ahead
    // from one place lies more than a second away from the next.
    auto target_frame = [](uint32_t k) { return k == 0 ? 0.0 : (k % 2 == 1 ? 3.5 : 1.2) * ramp_rate; };
    md::audio_file_player_t player;
    player.open_file(path, ramp_rate);
    // 2k once seek k returned, odd while it runs.
    std::atomic<uint32_t> seeking{0};
    std::atomic<bool> stop{false};
    std::atomic<int> checked{0};
    std::string failure;
    std::thread audio([&] {
        ramp_block_t block(256);
        float chain_start = 0.0f;  // the first frame of the run of consecutive blocks this one belongs to
        float chain_end = -1.0f;
        while (!stop.load()) {
            const uint32_t before = seeking.load();
            const int32_t n = player.read_samples(block.ch, 256, 2);
            const uint32_t after = seeking.load();
            if (n == 0) continue;
            if (!block.consecutive(n)) {
                failure = "a block spliced from two places at " + std::to_string(block.left[0]);
                break;
            }
            if (block.left[0] != chain_end) chain_start = block.left[0];
            chain_end = block.left[0] + float(n);
            if (before != after || (before & 1u) != 0) continue;  // read while a seek ran: either place
            // Read wholly after seek `before / 2` returned: its run started
            // where that seek went (a key frame up to a second before).
            const double t = target_frame(before / 2);
            if (chain_start < t - ramp_rate || chain_start > t) {
                failure = "samples from " + std::to_string(chain_start) + " on after a seek to " + std::to_string(t);
                break;
            }
            ++checked;
        }
    });
    for (uint32_t k = 1; k <= 40 && failure.empty(); ++k) {
        seeking.fetch_add(1);
        player.seek_sec(target_frame(k) / ramp_rate);
        seeking.fetch_add(1);
        // Let the audio thread take a block or more from here.
        const int seen = checked.load();
        for (int guard = 0; guard < 2000000 && checked.load() == seen; ++guard) std::this_thread::yield();
    }
    stop = true;
    audio.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(checked.load(), 10);
}

TEST(media_player_read_ahead, unloading_and_reopening_while_the_audio_thread_reads)
{
    const std::string path = ramp_file(1.0);
    ASSERT_FALSE(path.empty());
    md::audio_file_player_t player;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        ramp_block_t block(128);
        for (int i = 0; !stop.load(); ++i) {
            player.read_samples(block.ch, 128, 2);
            player.position_sec();
            player.is_at_end();
            if (player.is_at_end() || i % 97 == 0) player.request_seek_sec(i % 2 == 0 ? 0.0 : 0.5);
        }
    });
    ramp_block_t block(128);
    for (int i = 0; i < 30; ++i) {
        player.open_file(path, ramp_rate);
        EXPECT_TRUE(player.is_loaded());
        if (i % 3 == 0) player.seek_sec(0.3);
        player.unload();
        EXPECT_FALSE(player.is_loaded());
        EXPECT_EQ(player.read_samples(block.ch, 128, 2), 0) << "an unloaded player reads silence";
    }
    stop = true;
    audio.join();
}

TEST(media_player_read_ahead, the_audio_thread_allocates_nothing)
{
    const std::string path = ramp_file(1.0);
    ASSERT_FALSE(path.empty());
    md::audio_file_player_t player;
    player.open_file(path, ramp_rate);
    ramp_block_t block(512);
    player.read_samples(block.ch, 512, 2);
    test::alloc_probe_t probe;
    {
        test::realtime_scope_t rt;
        // Through the end, back to the start, and to elsewhere, many times over.
        for (int i = 0; i < 2000; ++i) {
            player.read_samples(block.ch, 512, 2);
            if (player.is_at_end()) player.request_seek_sec(0.0);
            if (i % 500 == 499) player.request_seek_sec(0.5);
            player.position_sec();
        }
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();
}

TEST(media_player_read_ahead, a_seek_in_a_resampled_file_starts_without_the_old_place)
{
    // 44.1 kHz: half scale for the first second, minus half scale after it.
    const std::string path = make_file(
        "step_44k.wav", lavfi("aevalsrc=if(lt(t\\,1)\\,0.5\\,-0.5):s=44100:d=6") + std::vector<std::string>{"-c:a", "pcm_f32le"});
    ASSERT_FALSE(path.empty());
    md::audio_file_player_t player;
    player.open_file(path, 48000);
    // The read-ahead stopped two seconds in, inside the negative part; the
    // resampler's filter still holds samples from there.
    ASSERT_TRUE(player.wait_until_idle(std::chrono::seconds(20)));
    player.seek_sec(0.2);
    std::vector<float> mono(480);
    float* ch[1] = {mono.data()};
    ASSERT_EQ(player.read_samples(ch, 480, 1), 480);
    for (size_t i = 0; i < mono.size(); ++i) ASSERT_GT(mono[i], -0.25f) << "frame " << i << " is from before the seek";
    EXPECT_NEAR(mono[400], 0.5f, 0.01f);
}
