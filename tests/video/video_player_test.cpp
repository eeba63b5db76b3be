// The transmitter tab's player and its file: opening and closing as the GUI
// hears them, seeks by fraction and by timecode against the file's start
// timecode or the user's, the view, and the pause guard.
#include "video/video_player.h"
#include "video_rig.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

using namespace video_test;

namespace {

// The player owns md through a unique_ptr and md owns ticks; the raw pointers are kept only so
// tests can read seeks and drive ticks. Work md posts for the GUI is collected in posted, not run.
struct player_rig_t {
    manual_ticks_t* ticks = new manual_ticks_t;
    std::vector<std::function<void()>> posted;
    seek_recording_player_t* md = new seek_recording_player_t(
        std::unique_ptr<md::frame_tick_driver_it>(ticks), [this](std::function<void()> w) { posted.push_back(std::move(w)); });
    // Declared after md and ticks, which it takes ownership of at construction.
    video_player_t player{std::unique_ptr<md::video_file_player_t>(md)};
    test_clock_t clock;
    recording_sink_t sink;
    int context = 0;

    player_rig_t() {
        md->set_time_provider(&clock);
        // Every sink report is expected to carry &context back, as the last entry of sink.contexts
        // shows.
        player.set_transport_sink(&sink, &context);
        player.set_video_packet_sink(&sink);
    }
};

}  // namespace

// An audio-only file is refused as video but left open as audio, and the page gets no "jump 0"; a
// video file ends its reports with one.
TEST(video_player, opening_reports_location_zero_only_for_files_with_video)
{
    const std::string video = av_file("av2.mkv", 2.0);
    const std::string audio = audio_only_file();
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    player_rig_t rig;
    EXPECT_FALSE(rig.player.is_loaded());
    EXPECT_EQ(rig.player.video_size(), std::make_pair(0.0f, 0.0f));

    {
        test::captured_log_t log;
        // The log is scoped to the refused open, so the count of one proves the message is written
        // once.
        EXPECT_FALSE(rig.player.open_file(audio, 48000));
        EXPECT_EQ(log.count("doesn't contain video"), 1u) << log.text();
    }
    EXPECT_EQ(rig.sink.count("jump 0"), 0u) << "the page is told no location";
    EXPECT_FALSE(rig.player.is_loaded());
    // player.is_loaded() means loaded video, while file_player() reports the audio it still holds.
    EXPECT_TRUE(rig.player.file_player().is_loaded()) << "the audio stays open";

    rig.sink.events.clear();
    ASSERT_TRUE(rig.player.open_file(video, 48000));
    EXPECT_TRUE(rig.player.is_loaded());
    EXPECT_EQ(rig.player.video_size(), std::make_pair(64.0f, 48.0f));
    EXPECT_EQ(rig.player.video_description().value("width", 0), 64);
    // The md player's reports, the format and first picture, then the
    // player's own forced location last.
    ASSERT_GE(rig.sink.events.size(), 4u);
    EXPECT_EQ(rig.sink.events.front(), "stopped");
    EXPECT_EQ(rig.sink.events.back(), "jump 0");
    EXPECT_EQ(rig.sink.count("format"), 1u);
    EXPECT_EQ(rig.sink.contexts.back(), &rig.context);

    rig.sink.events.clear();
    rig.player.close_file();
    EXPECT_FALSE(rig.player.is_loaded());
    // Closing reports exactly a stop, then a jump to location zero.
    EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"stopped", "jump 0"}));
    EXPECT_EQ(rig.player.video_size(), std::make_pair(0.0f, 0.0f));
}

TEST(video_player, seeks_by_fraction_and_by_timecode_from_the_start_timecode_in_use)
{
    // 25 frames per second is an exact rate: timecodes are seconds as they
    // read; the drop-frame rate's timecodes are not stretched either.
    struct row_t {
        const char* name;
        std::string path;
        std::optional<std::string> override_tc;
        std::string target;
        double seconds;
    };
    const std::string plain25 = av_file("plain25.mkv", 12.0);
    const std::string tc25 = av_file("tc25.mkv", 12.0, {"-metadata", "timecode=00:00:08:00"});
    const std::string drop = av_file("drop30.mkv", 12.0, {"-metadata", "timecode=01:00:00;00"}, "30000/1001");
    // Seek seconds are the target minus the start timecode in use: for tc25, 00:00:10:00 minus
    // 00:00:08:00 gives 2 s; for the user's 00:59:00;00 and a target of 01:00:10;00 it gives 70 s,
    // not scaled by 1001/1000.
    const std::vector<row_t> rows = {
        {"no start timecode", plain25, std::nullopt, "00:00:10:00", 10.0},
        {"file starts at 8 s", tc25, std::nullopt, "00:00:10:00", 2.0},
        {"drop frame from one hour", drop, std::nullopt, "01:00:10;00", 10.0},
        {"the user's start timecode", drop, "00:59:00;00", "01:00:10;00", 70.0},
        {"the user's start at 5 s", plain25, "00:00:05:00", "00:00:07:00", 2.0},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.path.empty());
        player_rig_t rig;
        // Each row has a fresh rig, so an empty optional means no override at all.
        rig.player.file().set_start_timecode_override(
            r.override_tc ? timecode_from_string(*r.override_tc) : std::optional<timecode_t>());
        ASSERT_TRUE(rig.player.open_file(r.path, 48000));
        rig.player.seek_to_timecode(*timecode_from_string(r.target));
        ASSERT_EQ(rig.md->seeks.size(), 1u);
        EXPECT_NEAR(rig.md->seeks[0], r.seconds, 1e-9);
    }

    player_rig_t rig;
    // Without a file the fraction still yields a recorded seek to 0, but no "sought" report
    // reaches the sink.
    rig.player.seek_fraction(0.5);
    ASSERT_EQ(rig.md->seeks.size(), 1u);
    EXPECT_EQ(rig.md->seeks[0], 0.0) << "no duration: the start";
    EXPECT_EQ(rig.sink.count("sought"), 0u) << "an empty player does nothing";
    ASSERT_TRUE(rig.player.open_file(plain25, 48000));
    rig.player.seek_fraction(0.5);
    // Half of the 12 second file, within a twentieth of a second.
    EXPECT_NEAR(rig.md->seeks.back(), 6.0, 0.05);
    EXPECT_EQ(rig.sink.count("sought"), 1u);
    rig.player.rewind();
    EXPECT_EQ(rig.md->seeks.back(), 0.0);
}

TEST(video_player, the_start_timecode_and_frame_rate_come_from_the_file)
{
    player_rig_t rig;
    // Before any file the rate defaults to 30 frames per second with neither flag set.
    EXPECT_EQ(rig.player.file().frame_rate(), (frame_rate_t{30.0, false, false})) << "before the first file";
    ASSERT_TRUE(rig.player.open_file(av_file("drop30.mkv", 12.0, {"-metadata", "timecode=01:00:00;00"}, "30000/1001"), 0));
    EXPECT_EQ(rig.player.file().frame_rate(), (frame_rate_t{30.0, true, false}));
    EXPECT_TRUE(rig.player.file().has_file_start_timecode());
    EXPECT_EQ(timecode_to_string(rig.player.file().file_start_timecode()), "01:00:00;00");
    // The drop-frame start 01:00:00;00 counts as exactly 3600 s.
    EXPECT_DOUBLE_EQ(rig.player.file().start_offset_sec(), 3600.0);
    ASSERT_TRUE(rig.player.open_file(av_file("plain25.mkv", 12.0), 0));
    EXPECT_FALSE(rig.player.file().has_file_start_timecode());
    EXPECT_EQ(timecode_to_string(rig.player.file().file_start_timecode()), "00:00:00:00");
    EXPECT_EQ(rig.player.file().frame_rate(), (frame_rate_t{25.0, false, false})) << "25 fps is no NTSC rate";
    EXPECT_DOUBLE_EQ(rig.player.file().start_offset_sec(), 0.0);
    rig.player.close_file();
    rig.player.file().set_start_timecode_override(timecode_from_string("00:00:05:00"));
    // With no file open, an override gives no offset.
    EXPECT_DOUBLE_EQ(rig.player.file().start_offset_sec(), 0.0) << "no usable video";
}

TEST(video_player, the_view_and_the_pause_guard)
{
    player_rig_t rig;
    auto view = std::make_shared<recording_view_t>();
    ASSERT_TRUE(rig.player.open_file(av_file("av2.mkv", 2.0), 48000));
    // Attaching the view sends the stream parameters once and shows the current still picture.
    rig.player.set_video_view(view);
    EXPECT_EQ(view->parameters, 1);
    EXPECT_EQ(view->shown.size(), 1u) << "the still picture";

    struct row_t {
        bool playing;
        std::vector<std::string> inside;
        bool playing_after;
    };
    // The guard reports a stop and pauses whether or not the player was playing; on leaving its
    // scope, playback resumes with one "started" only if it was playing before.
    for (const row_t& r : {row_t{false, {"stopped"}, false}, row_t{true, {"stopped"}, true}}) {
        SCOPED_TRACE(r.playing);
        if (r.playing) rig.player.play();
        rig.sink.events.clear();
        {
            video_player_pause_guard_t guard(rig.player);
            EXPECT_EQ(rig.sink.events, r.inside);
            EXPECT_FALSE(rig.player.is_playing());
        }
        EXPECT_EQ(rig.player.is_playing(), r.playing_after);
        EXPECT_EQ(rig.sink.count("started"), r.playing_after ? 1u : 0u);
    }

    rig.player.toggle_play();
    EXPECT_FALSE(rig.player.is_playing());
    rig.player.toggle_play();
    EXPECT_TRUE(rig.player.is_playing());
    // Detaching the view stops playback, and attaching it again does not resume it, though the
    // parameters are sent again.
    rig.player.set_video_view(nullptr);
    EXPECT_FALSE(rig.player.is_playing()) << "detaching the view stops";
    rig.player.set_video_view(view);
    EXPECT_FALSE(rig.player.is_playing());
    EXPECT_EQ(view->parameters, 2);
}

TEST(video_player, source_kinds_and_their_texts)
{
    test::captured_log_t log;
    for (auto k : {vrsk_none, vrsk_file, vrsk_stream})
        EXPECT_EQ(vr_source_kind_from_string(string_from_vr_source_kind(k)), k);
    // An out-of-range kind maps to the none text and logs the cast once.
    EXPECT_EQ(string_from_vr_source_kind(static_cast<vr_source_kind_t>(7)), "vrsk_none");
    EXPECT_EQ(log.count("unrecognized vr_source_kind_t with int value: 7, casting to none"), 1u) << log.text();
    // Only the kind names are parsed, not their numeric values.
    EXPECT_FALSE(vr_source_kind_from_string("3").has_value());
}
