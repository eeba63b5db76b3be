// The controller built in the program's own order (the settings read while
// the receiver still holds its stand-in video hooks; the receiver tab's
// player and its hooks set afterwards), saved at teardown and read again:
// the receive tab's local video keeps its start timecode and its offset,
// and the transmitter's video file stops before the players are let go.
#include <fstream>

#include "gui_fixture.h"
#include "media/media_test_files.h"
#include "receiver/rc_video_player_hooks.h"
#include "video/video_receiver.h"

namespace gui_test {
namespace {

using namespace media_test;

class gui_restart : public gui_test_base {
protected:
    void TearDown() override {
        gui_test_base::TearDown();  // the controller and the receiver go first
        hooks.reset();
        rc_player.reset();
    }
    // As `main` does: the controller first, then the player and its hooks.
    void start_program() {
        make_gui();
        rc_player = std::make_unique<video_receiver_player_t>();
        hooks = std::make_unique<rc_video_player_hooks_t>(*rc_player);
        receiver->set_video_hooks(hooks.get());
        gui->set_rc_video_player(rc_player.get());
    }
    // As `main` does at exit, the controller goes before the player; the
    // receiver is left on its stand-in hooks for the next start.
    void stop_program() {
        gui.reset();
        receiver->set_video_hooks(nullptr);
        hooks.reset();
        rc_player.reset();
        drain();
    }
    json saved() const {
        std::ifstream in(settings_path());
        return json::parse(in, nullptr, false);
    }

    std::unique_ptr<video_receiver_player_t> rc_player;
    std::unique_ptr<rc_video_player_hooks_t> hooks;
};

TEST_F(gui_restart, the_local_video_start_timecode_and_offset_survive_restarts) {
    {
        std::ofstream out(settings_path());
        out << json{{"video_file_start_timecode_overridden_by_user", "01:00:00:00"},
                    {"rc_video_file_last_offset", 7}}
                   .dump();
    }
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        start_program();
        const std::optional<timecode_t> tc = rc_player->file_source().file_start_timecode_override();
        ASSERT_TRUE(tc.has_value()) << "the start timecode read before the player came is lost";
        EXPECT_EQ(timecode_to_string(*tc), "01:00:00:00");
        EXPECT_EQ(rc_player->file_source().file_offset_frames(), 7);
        stop_program();
        const json j = saved();
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j.value("video_file_start_timecode_overridden_by_user", ""), "01:00:00:00");
        EXPECT_EQ(j.value("rc_video_file_last_offset", 0), 7);
    }
}

TEST_F(gui_restart, the_offset_saved_is_the_players_even_before_its_report_has_run) {
    start_program();
    // The player reports the change by a call queued for the GUI thread;
    // the controller goes before that call runs.
    rc_player->file_source().set_file_offset_frames(12);
    stop_program();
    EXPECT_EQ(saved().value("rc_video_file_last_offset", 0), 12);

    // A save from the settings page while the program runs, too.
    start_program();
    rc_player->file_source().set_file_offset_frames(-3);
    gui->save_settings_to_file(settings_path(), true);
    EXPECT_EQ(saved().value("rc_video_file_last_offset", 0), -3);
    stop_program();
}

TEST_F(gui_restart, the_transmitters_video_file_stops_at_teardown) {
    const std::string path = make_file(
        "tr_teardown.mkv", lavfi("testsrc=size=64x48:rate=25:duration=4") +
                               std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(path.empty()) << "ffmpeg made no test file";
    start_program();
    ASSERT_TRUE(transmitter->video_player().open_file(path, 48000));
    transmitter->video_player().play();
    const md::video_file_player_t& f = transmitter->video_file_player();
    ASSERT_TRUE(f.is_playing());
    stop_program();
    EXPECT_FALSE(f.is_playing()) << "the file plays on after the controller has gone";
}

}  // namespace
}  // namespace gui_test
