// The main window's hook and the start-up and shutdown order, with
// recording stand-ins for the five components and a scripted presenter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main_window.h"
#include "support/recording_presenter.h"
#include "receiver/processor_recv_events.h"
#include "transmitter/processor_events.h"

namespace {

using ::testing::ElementsAre;

std::vector<std::string> g_calls;

// Records only the size it was built with; the parent handle is ignored.
struct overlay_t {
    overlay_t(int32_t w, int32_t h, native_window_t parent) {
        g_calls.push_back("overlay(" + std::to_string(w) + "x" + std::to_string(h) + ")");
    }
    ~overlay_t() { g_calls.push_back("~overlay"); }
};

// remove_events_sink adds "(null)" when given a null sink, so the expected lists show that
// shutdown passed a real sink.
struct receiver_t {
    receiver_t() { g_calls.push_back("receiver"); }
    ~receiver_t() { g_calls.push_back("~receiver"); }
    void add_events_sink(processor_recv_events_t*) { g_calls.push_back("receiver.add_events_sink"); }
    void remove_events_sink(processor_recv_events_t* s) {
        g_calls.push_back(std::string("receiver.remove_events_sink") + (s != nullptr ? "" : "(null)"));
    }
};

struct transmitter_t {
    transmitter_t() { g_calls.push_back("transmitter"); }
    ~transmitter_t() { g_calls.push_back("~transmitter"); }
    void add_events_sink(processor_events_t*) { g_calls.push_back("transmitter.add_events_sink"); }
    void remove_events_sink(processor_events_t* s) {
        g_calls.push_back(std::string("transmitter.remove_events_sink") + (s != nullptr ? "" : "(null)"));
    }
};

// Takes both processors by reference, so it can only be built after the receiver and transmitter
// exist.
struct mixer_t {
    mixer_t(transmitter_t&, receiver_t&) { g_calls.push_back("mixer"); }
    ~mixer_t() { g_calls.push_back("~mixer"); }
    void start_audio() { g_calls.push_back("start_audio"); }
    void stop_audio() { g_calls.push_back("stop_audio"); }
};

// Implements both event interfaces and registers itself with the transmitter and then the receiver
// from its constructor, which is what puts the two add_events_sink entries right after "gui".
struct gui_t : processor_events_t, processor_recv_events_t {
    gui_t(overlay_t&, transmitter_t& t, receiver_t& r, mixer_t&) {
        g_calls.push_back("gui");
        t.add_events_sink(this);
        r.add_events_sink(this);
    }
    ~gui_t() override { g_calls.push_back("~gui"); }
    void resize(int32_t w, int32_t h) { g_calls.push_back("resize(" + std::to_string(w) + "x" + std::to_string(h) + ")"); }
};

using components_t = app_components_tt<overlay_t, receiver_t, transmitter_t, mixer_t, gui_t>;
using context_t = main_window_context_tt<mixer_t, gui_t>;

// SetUp builds a 1360x820 overlay and the components, then points the context at the raw mixer and
// gui and counts quit calls. The list is cleared before building, removing entries left by an
// earlier test, and again after, removing the construction entries. TearDown runs shutdown even
// when a test has already run it itself.
class main_window : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        app.create_overlay(1360, 820, nullptr);
        app.create_components();
        ctx.mixer = app.mixer.get();
        ctx.gui = app.gui.get();
        ctx.quit = [this] { ++quits; };
        g_calls.clear();
    }
    void TearDown() override { app.shutdown(); }

    // Builds a window message of the given kind, DPI and size and returns the hook's answer: true
    // means handled.
    bool send(window_message_e kind, uint32_t dpi = 96, int32_t w = 0, int32_t h = 0) {
        window_message_t m;
        m.kind = kind;
        m.dpi = dpi;
        m.width = w;
        m.height = h;
        return main_window_hook(ctx, m);
    }
    // Same as send, for a power event; the DPI and size fields are left as constructed.
    bool power(power_event_e e) {
        window_message_t m;
        m.kind = window_message_e::power;
        m.power = e;
        return main_window_hook(ctx, m);
    }

    // Declared before app, so the scripted presenter outlives the components on destruction.
    test::scoped_presenter_t presenter;
    components_t app;
    context_t ctx;
    int quits = 0;
};

// A separate set from the fixture's; since SetUp cleared the list, it holds only this set's calls:
// components in dependency order, then the gui's two registrations.
TEST_F(main_window, components_are_created_in_order_and_gui_registers_with_both_processors) {
    components_t fresh;
    fresh.create_overlay(1376, 858, nullptr);
    fresh.create_components();
    EXPECT_THAT(g_calls, ElementsAre("overlay(1376x858)", "receiver", "transmitter", "mixer", "gui",
                                     "transmitter.add_events_sink", "receiver.add_events_sink"));
    fresh.shutdown();
}

TEST_F(main_window, answering_no_keeps_the_window_and_the_program) {
    // One scripted answer per close prompt; "no" keeps the window (hook returns true), never quits
    // and touches no component.
    presenter.p->answers = {shared::answer_e::no};
    EXPECT_TRUE(send(window_message_e::close));  // handled: the window stays
    ASSERT_EQ(presenter.p->shown.size(), 1u);
    EXPECT_EQ(presenter.p->shown[0].title, "");
    EXPECT_EQ(presenter.p->shown[0].text, "Are you sure you want to exit Veltrano?");
    EXPECT_EQ(presenter.p->shown[0].kind, shared::message_kind_e::question);
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(main_window, answering_yes_closes_and_shutdown_runs_in_order) {
    // The first close uses up "no"; the second gets "yes" and returns false, leaving the close to
    // default handling.
    presenter.p->answers = {shared::answer_e::no, shared::answer_e::yes};
    EXPECT_TRUE(send(window_message_e::close));
    EXPECT_FALSE(send(window_message_e::close));  // not handled: the window is destroyed
    EXPECT_EQ(quits, 0);
    // The window's destruction ends the loop and still lets the overlay do its own part.
    EXPECT_FALSE(send(window_message_e::destroy));
    // Quit runs only on destroy, not on the accepted close.
    EXPECT_EQ(quits, 1);

    // Audio stops first; the gui leaves the receiver and then the transmitter, the reverse of
    // registering, with a non-null sink; the gui goes before the overlay, then the receiver,
    // transmitter and mixer.
    app.shutdown();
    EXPECT_THAT(g_calls, ElementsAre("stop_audio", "receiver.remove_events_sink", "transmitter.remove_events_sink",
                                     "~gui", "~overlay", "~receiver", "~transmitter", "~mixer"));
    EXPECT_EQ(app.gui, nullptr);
    EXPECT_EQ(app.mixer, nullptr);
}

// Each suspend stops audio and sets ctx.suspended; a resume starts audio only when the flag is set
// and clears it. So in "second suspend stops again" there are two stops but one start, and every
// power event reports handled.
TEST_F(main_window, suspend_and_resume_stop_and_restart_audio_once) {
    struct case_t {
        const char* name;
        std::vector<power_event_e> events;
        std::vector<std::string> calls;
    };
    using P = power_event_e;
    const case_t cases[] = {
        {"resume without suspend starts nothing", {P::resume_automatic, P::resume_suspend}, {}},
        {"suspend then resume", {P::suspend, P::resume_automatic}, {"stop_audio", "start_audio"}},
        {"second resume starts nothing", {P::suspend, P::resume_suspend, P::resume_automatic},
         {"stop_audio", "start_audio"}},
        {"second suspend stops again", {P::suspend, P::suspend, P::resume_suspend},
         {"stop_audio", "stop_audio", "start_audio"}},
        {"two cycles", {P::suspend, P::resume_automatic, P::suspend, P::resume_automatic},
         {"stop_audio", "start_audio", "stop_audio", "start_audio"}},
    };
    for (const auto& c : cases) {
        // Reset per case: a flag left set by the previous case would make "resume without suspend"
        // start audio.
        ctx.suspended = false;
        g_calls.clear();
        for (const auto e : c.events) EXPECT_TRUE(power(e)) << c.name;
        EXPECT_EQ(g_calls, c.calls) << c.name;
        // Every case ends with a resume, so the flag must end clear.
        EXPECT_FALSE(ctx.suspended) << c.name;
    }
}

// The hook scales physical size by 96/dpi and truncates: 2040x1230 at 144 gives 1360x820, and
// 1701x1026 at 120 gives 1360.8x820.8, which becomes 1360x820.
TEST_F(main_window, size_resizes_gui_in_logical_units) {
    EXPECT_TRUE(send(window_message_e::size, 144, 2040, 1230));
    EXPECT_TRUE(send(window_message_e::size, 120, 1701, 1026));
    EXPECT_TRUE(send(window_message_e::size, 96, 0, 0));  // minimised
    EXPECT_THAT(g_calls, ElementsAre("resize(1360x820)", "resize(1360x820)", "resize(0x0)"));

    // With no gui the size message is still reported handled, but nothing is resized, so the list
    // stays at three entries.
    ctx.gui = nullptr;  // before the controller is stored in the window
    EXPECT_TRUE(send(window_message_e::size, 96, 100, 100));
    EXPECT_EQ(g_calls.size(), 3u);
}

// The hook writes the minimum size into the message: 1360x820 scaled by dpi/96, so 120 gives
// 1700x1025. A DPI of 0 is treated as 96.
TEST_F(main_window, minimum_size_is_the_scaled_logical_size) {
    const std::pair<uint32_t, std::pair<int32_t, int32_t>> cases[] = {
        {96, {1360, 820}}, {120, {1700, 1025}}, {144, {2040, 1230}}, {0, {1360, 820}}};
    for (const auto& [dpi, size] : cases) {
        window_message_t m;
        m.kind = window_message_e::min_max_info;
        m.dpi = dpi;
        EXPECT_TRUE(main_window_hook(ctx, m));
        EXPECT_EQ(m.width, size.first) << dpi;
        EXPECT_EQ(m.height, size.second) << dpi;
    }
}

// Each dimension becomes the smaller of the scaled minimum and its limit. A zero limit is not
// applied: {0, 0} leaves 1360x820. At 144, 2040x1230 is cut to 1908x1014.
TEST_F(main_window, minimum_size_stays_within_the_limit_the_work_area_set) {
    // {dpi, limit} -> minimum: the limit cuts only what exceeds it.
    const std::pair<std::pair<uint32_t, std::pair<int32_t, int32_t>>, std::pair<int32_t, int32_t>> cases[] = {
        {{96, {1358, 724}}, {1358, 724}},
        {{96, {1900, 724}}, {1360, 724}},
        {{96, {0, 0}}, {1360, 820}},
        {{144, {1908, 1014}}, {1908, 1014}},
    };
    for (const auto& [in, size] : cases) {
        ctx.min_width_limit = in.second.first;
        ctx.min_height_limit = in.second.second;
        window_message_t m;
        m.kind = window_message_e::min_max_info;
        m.dpi = in.first;
        EXPECT_TRUE(main_window_hook(ctx, m));
        EXPECT_EQ(m.width, size.first) << in.first << " " << in.second.first;
        EXPECT_EQ(m.height, size.second) << in.first << " " << in.second.second;
    }
}

// Only the overlay exists, so shutdown neither stops audio nor removes sinks; it only destroys the
// overlay.
TEST_F(main_window, shutdown_after_partial_start_up_touches_only_what_exists) {
    components_t partial;
    partial.create_overlay(10, 10, nullptr);
    g_calls.clear();
    partial.shutdown();
    EXPECT_THAT(g_calls, ElementsAre("~overlay"));
}

}  // namespace
