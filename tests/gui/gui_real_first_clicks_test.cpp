// Real pointer clicks (XTest) on the real main page at 1366 x 768, the
// first of each on its target: a panel head opens from its title as from
// its triangle, with the native views over the page taking none of the
// clicks. On an Xvfb of its own (a real pointer moves).
#include "gui_fixture.h"
#include "real_page.h"
#include "service_suite.h"
#include "support/page_probe.h"

// Xlib's macros (None, Status, ...) clash with GoogleTest's names: last.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace gui_test {
namespace {

class gui_real_first_clicks : public own_display_tt<real_page_test_base> {
protected:
    // Presses and releases the first button at page point (x, y).
    void click_page(int x, int y) {
        GtkWidget* window = overlay->get_hwnd();
        int wx = 0, wy = 0, ox = 0, oy = 0;
        gtk_widget_translate_coordinates(overlay->get_container(), window, x, y, &wx, &wy);
        gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
        Display* xd = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        XTestFakeMotionEvent(xd, -1, ox + wx, oy + wy, CurrentTime);
        XTestFakeButtonEvent(xd, 1, True, CurrentTime);
        XTestFakeButtonEvent(xd, 1, False, CurrentTime);
        XFlush(xd);
    }

    // The page point of a spot of the first element that `selector`
    // matches: its triangle (the head's ::before, 4 px in) or the middle
    // of its title text.
    std::pair<int, int> spot(const std::string& selector, bool triangle) {
        const json p = dom("(function(){var e=document.querySelector('" + selector +
                           "');var r=e.getBoundingClientRect();var t=document.createRange();"
                           "t.selectNodeContents(e);var q=t.getBoundingClientRect();"
                           "return " +
                           (triangle ? std::string("[Math.round(r.left+10),Math.round(r.top+r.height/2)]")
                                     : std::string("[Math.round((q.left+q.right)/2),Math.round(r.top+r.height/2)]")) +
                           ";})()");
        EXPECT_TRUE(p.is_array() && p.size() == 2) << selector << " " << p.dump();
        return p.is_array() && p.size() == 2 ? std::make_pair(p[0].get<int>(), p[1].get<int>()) : std::make_pair(-1, -1);
    }
};

TEST_F(gui_real_first_clicks, a_panel_head_opens_at_the_first_click_on_its_title_or_its_triangle) {
    if (shared::html_page_path(counted_page_t::anchor, "html/standalone.html").empty())
        GTEST_SKIP() << "no main page beside the test program";
    ASSERT_NO_FATAL_FAILURE(make_real_gui(setup()));
    overlay->set_size(1366, 768);
    ASSERT_NO_FATAL_FAILURE(show_and_wait_for_page());
    ASSERT_TRUE(wait_dom("document.documentElement.getAttribute('data-ready')", "1"));
    // The native views are made at the first report: they must be there,
    // over the page, when the clicks come.
    ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->talkback_meters != nullptr; }));
    auto wait = [](const std::function<bool()>& done) { return test::page_probe_t::spin_until(done); };

    struct case_t {
        const char* name;
        bool receive_tab;
        const char* head;
        bool triangle;
        bool* folded;
    };
    const case_t cases[] = {
        {"Monitor mixer, title", false, "#mixer_head > button.head", false, &gui->mixer_panel_collapsed},
        {"Monitor mixer, triangle", false, "#mixer_head > button.head", true, &gui->mixer_panel_collapsed},
        {"Recorder, triangle", true, "#rc_tab [aria-controls=rc_audio_recorder_block]", true,
         &gui->audio_panel_collapsed},
        {"Recorder, title", true, "#rc_tab [aria-controls=rc_audio_recorder_block]", false,
         &gui->audio_panel_collapsed},
        {"Audio files, title", false, "#tr_tab [aria-controls=tr_audio_block]", false, &gui->audio_panel_collapsed},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        dom(std::string("document.getElementById('") + (c.receive_tab ? "receiver" : "transmitter") +
            "_tab_button').click(), 1");
        ASSERT_TRUE(wait([&] { return gui->current_tab == (c.receive_tab ? current_tab_receive : current_tab_transmit); }));
        const std::string expanded = std::string("document.querySelector('") + c.head + "').getAttribute('aria-expanded')";
        // Two clicks: the first opens a folded panel (or folds an open one),
        // the second undoes it; each one counts.
        for (int i = 0; i < 2; ++i) {
            const bool before = *c.folded;
            ASSERT_TRUE(wait_dom(expanded, before ? "false" : "true"));
            const auto [x, y] = spot(c.head, c.triangle);
            click_page(x, y);
            EXPECT_TRUE(wait([&] { return *c.folded != before; })) << "click " << i + 1 << " at " << x << "," << y;
            EXPECT_TRUE(wait_dom(expanded, before ? "true" : "false"));
        }
    }
    EXPECT_EQ(dom("kf.errors().length"), 0) << dom("kf.errors()").dump();
}

}  // namespace
}  // namespace gui_test
