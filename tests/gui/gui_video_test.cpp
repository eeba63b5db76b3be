// The controller's video glue: dropped files and the receiver's source
// popup values, on a real receiver player.
#include <gtest/gtest.h>

#include "gui/gui_video.h"
#include "support/captured_log.h"
#include "video/video_receiver.h"

TEST(gui_video, the_first_dropped_file_with_a_video_extension_is_opened)
{
    // Each row lists the dropped paths and the path expected to open, or nullopt for none.
    struct row_t {
        std::vector<std::string> paths;
        std::optional<std::string> opened;
    };
    // Case is ignored (.MOV, .3GP), the first video wins over later ones, and a dot in a folder
    // name or no extension at all opens nothing.
    const std::vector<row_t> rows = {
        {{"/m/Clip.MOV", "/m/notes.txt"}, "/m/Clip.MOV"},
        {{"/m/notes.txt", "/m/b.mkv", "/m/c.mp4"}, "/m/b.mkv"},
        {{"/m/notes.txt"}, std::nullopt},
        {{"/m/no_dot", "/m.dir/readme"}, std::nullopt},
        {{"/m/show.3GP"}, "/m/show.3GP"},
        {{}, std::nullopt},
    };
    for (const row_t& r : rows) EXPECT_EQ(first_video_file(r.paths), r.opened);
    EXPECT_EQ(video_file_extensions().front(), "mkv");
    // The list starts with mkv and holds ten extensions.
    EXPECT_EQ(video_file_extensions().size(), 10u);
}

TEST(gui_video, the_source_popup_chooses_the_file_or_a_session)
{
    video_receiver_player_t player;
    test::captured_log_t log;
    EXPECT_TRUE(rc_video_source_change(player, "3"));
    // The change is applied on the player's worker, so each check waits for it to be idle.
    player.wait_until_idle();
    EXPECT_EQ(player.source_kind(), vrsk_stream);
    EXPECT_EQ(player.selected_stream(), 3u);

    EXPECT_TRUE(rc_video_source_change(player, "vrsk_file"));
    player.wait_until_idle();
    EXPECT_EQ(player.source_kind(), vrsk_file);
    EXPECT_EQ(player.selected_stream(), 3u) << "the stream number stays";

    // Letters, empty text, a sign, trailing characters and a 20-digit overflow are each refused
    // and logged once, five lines in all.
    for (const char* bad : {"abc", "", "-1", "3x", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(rc_video_source_change(player, bad));
    }
    player.wait_until_idle();
    EXPECT_EQ(player.source_kind(), vrsk_file);
    EXPECT_EQ(log.count("not a source value, ignored"), 5u) << log.text();

    // Zero parses, so the call returns true, yet it is logged as an unexpected source value.
    EXPECT_TRUE(rc_video_source_change(player, "0"));
    EXPECT_EQ(log.count("unexpected source_value: 0"), 1u);
}
