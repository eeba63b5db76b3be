// The transmit tab's video on the real main page in WebKitGTK: a DOM click on
// the open button answers through the scripted file dialog, the file opens
// in the transmitter's player and its state shows on the page; the page
// video view is placed in the main window where the page left room for it.
#include "desktop/fake_file_dialog.h"
#include "gui_fixture.h"
#include "media/media_test_files.h"
#include "real_page.h"
#include "support/page_probe.h"
#include "views/video/video_view.h"

namespace gui_test {
namespace {

using namespace media_test;

class gui_real_video : public real_page_test_base {};

TEST_F(gui_real_video, a_video_file_opened_from_the_page_shows_its_state_and_its_view) {
    if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
        GTEST_SKIP() << "no main page beside the test program";
    const std::string path = make_file("real page clip.mkv", lavfi("testsrc=size=64x48:rate=25:duration=2") +
                                                                 std::vector<std::string>{"-c:v", "libx264", "-pix_fmt",
                                                                                          "yuv420p"});
    ASSERT_FALSE(path.empty()) << "ffmpeg made no test file";
    scoped_file_dialogs_t dialogs;
    dialogs.p->answers.push_back(fake_file_dialog_presenter_t::accept(path));

    ASSERT_NO_FATAL_FAILURE(make_real_gui(setup()));
    gtk_window_resize(GTK_WINDOW(overlay->get_hwnd()), 1360, 820);
    ASSERT_NO_FATAL_FAILURE(show_and_wait_for_page());
    ASSERT_TRUE(wait_dom("document.documentElement.getAttribute('data-ready')", "1"));
    EXPECT_TRUE(wait_dom("document.getElementById('tr_video_play_pause_button').disabled", true));

    // The video panel open, then the open button.
    if (gui->video_panel_collapsed) {
        ASSERT_EQ(dom("(function () { document.querySelector('[data-control=\"video_button\"]').click(); return true; })()"), true);
        ASSERT_TRUE(test::page_probe_t::spin_until([&] { return !gui->video_panel_collapsed; }));
    }
    ASSERT_EQ(dom("(function () { var e = document.getElementById('tr_choose_video_file_button'); if (!e) return false;"
                  " e.click(); return true; })()"),
              true);
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return !dialogs.p->requests.empty(); }));
    EXPECT_EQ(dialogs.p->requests[0].title, "Open Video File");
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return transmitter->video_file_player().has_video(); }));
    EXPECT_EQ(gui->tr_video_player_last_file, path);

    // The state reached the page: the buttons are usable, the file named.
    EXPECT_TRUE(wait_dom("document.getElementById('tr_video_play_pause_button').disabled", false));
    EXPECT_TRUE(wait_dom("document.getElementById('tr_close_video_file_button').disabled", false));
    EXPECT_TRUE(wait_dom("document.getElementById('tr_video_description').textContent.indexOf('real page clip.mkv') >= 0",
                         true));

    // The page view is the transmitter's picture and sits in the main window
    // (the page reports its layout when it has one).
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->tr_video_view != nullptr; },
                                               std::chrono::seconds(30)))
        << "the page never reported its layout";
    EXPECT_EQ(transmitter->video_player().video_view(),
              std::static_pointer_cast<md::video_view_it>(gui->tr_video_view));
    const bool placed = test::page_probe_t::spin_until(
        [&] { return gui->view_locations.tr_video_view_width > 0 && gui->tr_video_view->is_visible(); });
    EXPECT_TRUE(placed) << "the page reported no room for the video, or the view stayed hidden";
    if (GtkWidget* w = gui->tr_video_view->widget()) {
        EXPECT_TRUE(gtk_widget_get_visible(w));
    }

}

}  // namespace
}  // namespace gui_test
