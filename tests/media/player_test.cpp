// The audio file player: loading, position, the end of the file.
#include "media/audio_file_player.h"
#include "media_test_files.h"

#include <gtest/gtest.h>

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
