// The native views over the main page: the meter layouts, the page's layout
// report, the real views it places in the main window (under X), and the
// waveform strips' refresh on a manual repaint tick and the injected clock.
#include <filesystem>
#include <thread>

#include "gui_fixture.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"
#include "mixer/rc_waveform_link.h"
#include "views/meter_view.h"
#include "views/repaint_tick.h"
#include "views/wv_data.h"
#include "views/wv_display_link.h"
#include "views/wv_view.h"
#include "../transmitter/tr_file_fakes.h"

namespace gui_test {
namespace {

// ---- meter layouts ------------------------------------------------------------------------

TEST(gui_meter_layouts, each_builder_gives_its_groups) {
    // The streaming and strip layouts take thresholds as meter levels converted from dB. The
    // talkback rows expect the raw dB values -72, -6.1 and 0.1.
    const float l72 = meter_level_from_db(-72.0f), l6 = meter_level_from_db(-6.1f), l01 = meter_level_from_db(0.1f);
    // One expected meter group: the builder's output, which of its groups to check, and that
    // group's source, bar count, flags, geometry, the three zone thresholds and the zone colours.
    struct row_t {
        const char* name;
        std::vector<meter_group_t> groups;
        size_t index;
        int32_t source, bars, text_size;
        bool text, peaks, vertical;
        float ox, oy, tx, ty, bw, bh, spacing;
        float t1, t2, t3;
        uint32_t bar0, text0, bar1, bar2;
    };
    // Traced from the rows: the streaming builder puts origin_y at 11 plus its third argument (-4
    // gives 7, 8 gives 19) and text_y at 8 plus it (4, 16). The listenback group's x equals the
    // talkback builder's second argument, 100. A one-bar strip's origin_x is 2 more than a two-bar
    // strip's (23 against 21). The mixer's receive group is 230 further right (242 against 12).
    const row_t rows[] = {
        {"streaming purple", streaming_meter_layout(0, 3, -4, meter_purple), 0, 0, 3, 10, true, true, false, 10, 7, 244,
         4, 222, 4, 34, l72, l6, l01, meter_purple, meter_grey, meter_yellow, meter_red},
        {"streaming grey is grey throughout", streaming_meter_layout(0, 1, 8, meter_grey), 0, 0, 1, 10, true, true,
         false, 10, 19, 244, 16, 222, 4, 34, l72, l6, l01, meter_grey, meter_grey, meter_grey, meter_grey},
        {"talkback (plain thresholds)", talkback_meter_layout(6, 100, meter_green, meter_grey), 0, 6, 1, 10, false,
         true, false, 0, 0, 0, 0, 28, 4, 4, -72, -6.1f, 0.1f, meter_green, meter_grey, meter_yellow, meter_red},
        {"listenback beside it, grey", talkback_meter_layout(6, 100, meter_green, meter_grey), 1, 7, 1, 10, false,
         true, false, 100, 0, 100, 0, 30, 4, 4, -72, -6.1f, 0.1f, meter_grey, meter_grey, meter_grey, meter_grey},
        {"output strip", channel_strip_meter_layout(4, 2, meter_output_green), 0, 4, 2, 10, false, true, true, 21, 39,
         0, 0, 2, 100, 4, l72, l6, l01, meter_output_green, meter_white, meter_yellow, meter_red},
        {"one-bar strip sits further right", channel_strip_meter_layout(8, 1, meter_amber), 0, 8, 1, 10, false, true,
         true, 23, 39, 0, 0, 2, 100, 4, l72, l6, l01, meter_amber, meter_white, meter_yellow, meter_red},
        {"strip read-out has no bars", channel_strip_meter_layout(4, 2, meter_output_green), 1, 5, 1, 10, true, false,
         false, 0, 0, 23, 2, 2, 100, 4, l72, l6, l01, 0, meter_white, 0, 0},
        {"mixer transmit strips", mixer_meter_layout(1, 3, 3, 2, 230, -5), 0, 1, 3, 9, true, true, true, 12, 18, 9, 2,
         2, 100, 74, l72, l6, l01, meter_purple, meter_white, meter_yellow, meter_red},
        {"mixer receive strips a gap further", mixer_meter_layout(1, 3, 3, 2, 230, -5), 1, 3, 2, 9, true, true, true,
         242, 18, 239, 2, 2, 100, 74, l72, l6, l01, meter_green, meter_white, meter_yellow, meter_red},
        {"receive tab's streaming meters", tr_meter_layout(current_tab_receive, 2, 0, meter_green), 0, 2, 2, 10, true,
         true, false, 10, 11, 244, 8, 222, 4, 34, l72, l6, l01, meter_green, meter_grey, meter_yellow, meter_red},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        // The index is checked first, so a builder that returns too few groups fails here instead
        // of reading past the vector's end.
        ASSERT_GT(r.groups.size(), r.index);
        const meter_group_t& g = r.groups[r.index];
        EXPECT_EQ(g.source, r.source);
        EXPECT_EQ(g.bar_count, r.bars);
        EXPECT_EQ(g.text_size, r.text_size);
        // Every builder tested uses zone mode 1 and scale mode 0.
        EXPECT_EQ(g.zone_mode, 1);
        EXPECT_EQ(g.scale_mode, 0);
        EXPECT_EQ(std::make_tuple(g.show_text, g.show_peaks, g.vertical), std::make_tuple(r.text, r.peaks, r.vertical));
        EXPECT_EQ(std::make_tuple(g.origin_x, g.origin_y, g.text_x, g.text_y), std::make_tuple(r.ox, r.oy, r.tx, r.ty));
        EXPECT_EQ(std::make_tuple(g.bar_width, g.bar_height, g.spacing), std::make_tuple(r.bw, r.bh, r.spacing));
        // Every group draws 1-wide peaks over a range of -72 to 12.
        EXPECT_EQ(std::make_tuple(g.peak_width, g.min, g.max), std::make_tuple(1.0f, -72.0f, 12.0f));
        EXPECT_EQ(std::make_tuple(g.zones[0].threshold, g.zones[1].threshold, g.zones[2].threshold),
                  std::make_tuple(r.t1, r.t2, r.t3));
        EXPECT_EQ(g.zones[0].bar_color, r.bar0);
        // The first zone's peak colour always equals its bar colour.
        EXPECT_EQ(g.zones[0].peak_color, r.bar0);
        EXPECT_EQ(g.zones[0].text_color, r.text0);
        EXPECT_EQ(g.zones[1].bar_color, r.bar1);
        EXPECT_EQ(g.zones[2].bar_color, r.bar2);
    }
    // The strip's read-out: white, yellow and red texts over no bars.
    const meter_group_t t = channel_strip_meter_layout(4, 2, meter_output_green)[1];
    EXPECT_EQ(std::make_tuple(t.zones[0].text_color, t.zones[1].text_color, t.zones[2].text_color),
              std::make_tuple(meter_white, meter_yellow, meter_red));
}

TEST(gui_meter_layouts, waveform_colours_follow_the_slot_and_the_recorder) {
    const wv_view_params_t s1 = tr_waveform_params(1);
    // Slot 1's left channel and cursor take the slot's colour. Its right channel stays at 0.5, and
    // the cursor mode is 1.
    EXPECT_FLOAT_EQ(s1.left_color[1], 197.0f / 255.0f);
    EXPECT_FLOAT_EQ(s1.left_color[2], 240.0f / 255.0f);
    EXPECT_FLOAT_EQ(s1.cursor_color[2], 240.0f / 255.0f);
    EXPECT_FLOAT_EQ(s1.right_color[0], 0.5f);
    EXPECT_EQ(s1.cursor_mode, 1);
    // Slots outside the valid range, below and above, fall back to an opaque grey left channel.
    for (int32_t slot : {-1, 4}) {
        const wv_view_params_t g = tr_waveform_params(slot);
        EXPECT_FLOAT_EQ(g.left_color[0], 0.5f) << slot;
        EXPECT_FLOAT_EQ(g.left_color[3], 1.0f) << slot;
    }
    EXPECT_FLOAT_EQ(rc_waveform_initial_params().cursor_color[0], 0.5f);
    // The receive strip's cursor differs in its green channel: 3/255 while recording (true),
    // 252/255 when not.
    EXPECT_FLOAT_EQ(rc_waveform_params(true).cursor_color[1], 3.0f / 255.0f);
    EXPECT_FLOAT_EQ(rc_waveform_params(false).cursor_color[1], 252.0f / 255.0f);
    EXPECT_FLOAT_EQ(rc_waveform_params(false).left_color[0], 1.0f);
}

// ---- the page's report ------------------------------------------------------------------------

json locations_message() {
    // A complete report that parses, used as the base of the tests below. The video areas are all
    // zero, and the waveform areas are objects of left, top, width and height, one with a
    // fractional left.
    return json{{"message_type", "js2cpp_meter_location"},
                {"tr_streaming_channel_left", 600},
                {"tr_streaming_channel_top", 120},
                {"tr_streaming_channels_offset", 8},
                {"tr_streaming_channels_height", 102},
                {"rc_streaming_channel_left", 610},
                {"rc_streaming_channel_top", 130},
                {"rc_streaming_channels_offset", 12},
                {"rc_streaming_channels_height", 68},
                {"talkback_location_left", 300},
                {"talkback_location_top", 40},
                {"listenback_location_left", 360},
                {"mixer_channels_width", 500},
                {"mixer_channels_offset", 6},
                {"tr_mixer_channel_left", 20},
                {"tr_mixer_channel_top", 400},
                {"rc_mixer_channel_left", 250},
                {"rc_mixer_channel_top", 404},
                {"output_channel_left", 700},
                {"output_channel_top", 410},
                {"listenback_channel_left", 780},
                {"listenback_channel_top", 412},
                {"tr_video_view_left", 0},
                {"tr_video_view_top", 0},
                {"tr_video_view_width", 0},
                {"tr_video_view_height", 0},
                {"rc_video_view_left", 0},
                {"rc_video_view_top", 0},
                {"rc_video_view_width", 0},
                {"rc_video_view_height", 0},
                {"tr_audio_file_waveform", {{"left", 20}, {"top", 300}, {"width", 300}, {"height", 56}}},
                {"rc_audio_file_waveform", {{"left", 30.5}, {"top", 310}, {"width", 320}, {"height", 60}}}};
}

TEST(gui_view_locations, the_report_is_read_whole_or_not_at_all) {
    json m = locations_message();
    // Fractional values are truncated toward zero into the integer fields: 600.9 becomes 600 and
    // -3.7 becomes -3.
    m["tr_streaming_channel_left"] = 600.9;
    m["talkback_location_top"] = -3.7;
    std::optional<view_locations_t> v = parse_view_locations(m);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tr_streaming_channel_left, 600);
    EXPECT_EQ(v->talkback_location_top, -3);
    EXPECT_EQ(v->rc_streaming_channels_offset, 12);
    // The waveform areas stay doubles, so 30.5 is kept as it is.
    EXPECT_DOUBLE_EQ(v->rc_waveform[0], 30.5);
    EXPECT_DOUBLE_EQ(v->rc_waveform[3], 60.0);

    struct bad_t {
        const char* key;
        json value;  // null: the key removed
    };
    // A missing key, a string, a bool, a non-object where an area belongs, and a wrong type inside
    // an area. In each case the whole report is rejected and the outer key is named.
    const bad_t bad[] = {{"listenback_channel_top", nullptr},
                         {"mixer_channels_width", "500"},
                         {"rc_video_view_height", true},
                         {"tr_audio_file_waveform", 5},
                         {"rc_audio_file_waveform", {{"left", 1}, {"top", 2}, {"width", "3"}, {"height", 4}}}};
    for (const bad_t& b : bad) {
        json broken = locations_message();
        if (b.value.is_null())
            broken.erase(b.key);
        else
            broken[b.key] = b.value;
        // The second argument receives the key that made the parse fail. It is compared exactly,
        // so a nested failure must name the outer key.
        std::string key;
        EXPECT_FALSE(parse_view_locations(broken, &key)) << b.key;
        EXPECT_EQ(key, b.key);
    }
    // Values beyond the int range clamp to INT32_MAX instead of overflowing. A waveform width is
    // capped at no more than 1e6.
    json huge = locations_message();
    huge["tr_streaming_channel_top"] = 1e300;
    huge["tr_audio_file_waveform"]["width"] = 1e300;
    v = parse_view_locations(huge);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tr_streaming_channel_top, INT32_MAX);
    EXPECT_LE(v->tr_waveform[2], 1e6);
}

// ---- the views in the main window ------------------------------------------------------------

// A waveform whose every column reads (-10, 10); it records what the
// strips asked of it without allocating.
class fake_wave_t : public wv_data_source_it {
public:
    std::string name() override { return "fake"; }
    // Fills all `width` columns with -10 and 10, counts the call and records the time and width
    // asked for. It always returns 0.0.
    double slice(int8_t* mins, int8_t* maxs, double time, int32_t width) override {
        ++slices;
        last_time = time;
        last_width = width;
        for (int32_t i = 0; i < width; ++i) {
            mins[i] = -10;
            maxs[i] = 10;
        }
        return 0.0;
    }
    // The recording path: fills `width` columns the same way and records the width and pad it was
    // asked for.
    void tail(int8_t* mins, int8_t* maxs, int32_t width, int32_t pad) override {
        ++tails;
        last_width = width;
        last_pad = pad;
        for (int32_t i = 0; i < width; ++i) {
            mins[i] = -10;
            maxs[i] = 10;
        }
    }
    // last_time and last_pad start at -1, so a value that was never set cannot pass for a real
    // request.
    int slices = 0, tails = 0;
    double last_time = -1.0;
    int32_t last_width = 0, last_pad = -1;
};

class fake_store_t : public rc_waveform_store_it {
public:
    // Every analysis returns the same fake wave whatever the path, so the tests can compare
    // sources with store.wave.
    std::shared_ptr<wv_data_source_it> file_analysis(const std::string&, double) override { return wave; }
    std::shared_ptr<fake_wave_t> wave = std::make_shared<fake_wave_t>();
};

GdkRectangle allocation_of(GtkWidget* w) {
    GdkRectangle a{};
    gtk_widget_get_allocation(w, &a);
    return a;
}

// Where `w` is drawn inside the overlay (an overlay child sits in a window
// of its own, so its allocation starts at 0, 0).
std::tuple<int, int, int, int> rect(GtkWidget* w) {
    const GdkRectangle a = allocation_of(w);
    int x = -1, y = -1;
    GtkWidget* overlay = gtk_widget_get_parent(w);
    if (!overlay || !gtk_widget_translate_coordinates(w, overlay, 0, 0, &x, &y)) return {-1, -1, a.width, a.height};
    return {x, y, a.width, a.height};
}

// Runs the views over a repaint tick that has no thread of its own. Passes run only through
// run_tick(), and posts collect in `posted` until then.
class gui_native_views : public gui_test_base {
protected:
    void SetUp() override {
        gui_test_base::SetUp();
        // The base SetUp may skip the test, and then nothing else is set up.
        if (IsSkipped()) return;
        // With run_thread off and posts captured, each tick pass and each repaint it posts runs
        // only when run_tick() is called.
        repaint_tick_t::options_t o;
        o.run_thread = false;
        o.post = [this](std::function<void()> f) { posted.push_back(std::move(f)); };
        tick = std::make_unique<repaint_tick_t>(o);
        link = std::make_shared<wv_display_link_t>(*tick);
        // The mixer gets the fake store, so every waveform it analyses is store.wave.
        mixer->set_rc_waveform_store(&store);
        // The overlay is sized and shown before any view is made, so GTK can allocate positions
        // for placed() to read.
        overlay->set_size(1200, 800);
        overlay->show(true);
    }
    void TearDown() override {
        // The GUI is destroyed first and drained, so work posted while it is torn down still runs.
        // The link, built over *tick, is then released before the tick.
        gui.reset();
        drain();
        link.reset();
        tick.reset();
        gui_test_base::TearDown();
    }

    void make_gui_with_link() {
        gui_setup_t s = setup();
        // The GUI is built with the fixture's display link, so playing strips subscribe to it.
        s.display_link = link;
        gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, std::move(s));
        page = pages.back();
        // The page-loaded message is delivered, and its work drained, before the calls are
        // cleared. The tests then see only what follows.
        ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
        drain();
        page->calls.clear();
    }

    void report(const json& m = locations_message()) {
        ASSERT_TRUE(page->deliver(m));
        drain();
    }

    // One pass of the repaint tick, its posts run.
    void run_tick() {
        tick->run_pass();
        std::vector<std::function<void()>> p;
        // The posts are swapped out before they run, so any post added while they run waits for
        // the next pass instead of changing the vector being iterated.
        p.swap(posted);
        for (auto& f : p) f();
    }

    // Waits until GTK has placed `w` at `r`.
    static ::testing::AssertionResult placed(GtkWidget* w, std::tuple<int, int, int, int> r) {
        // Placement is asynchronous in GTK, so this spins until the rectangle matches. On failure
        // it reports the last rectangle seen.
        if (test::gtk_spin_until([&] { return rect(w) == r; })) return ::testing::AssertionSuccess();
        const auto [x, y, width, height] = rect(w);
        return ::testing::AssertionFailure() << "at " << x << "," << y << " " << width << "x" << height;
    }

    // A slot file whose waveform is the store's.
    void load_slot_file(int32_t slot) {
        const std::string path = home_.file("slot.wav");
        tr_test::write_wav(path, 2, 0.5);
        transmitter->load_audio_file(path, slot);
        // The fake store answers every analysis, so the loaded slot's waveform must be store.wave.
        ASSERT_EQ(transmitter->audio_waveform(slot), store.wave);
    }
    // A receive-side file whose waveform is the store's.
    void open_rc_file() {
        // The file is written in the recordings folder, where stepping the receive file by one
        // finds it.
        const std::filesystem::path folder = std::filesystem::path(home_.file("Documents")) / "Veltrano Recordings";
        std::filesystem::create_directories(folder);
        tr_test::write_wav((folder / "take.wav").string(), 1, 0.5);
        mixer->step_rc_audio_file(1);
        ASSERT_EQ(mixer->get_rc_waveform_source(), store.wave);
    }

    fake_store_t store;
    std::unique_ptr<repaint_tick_t> tick;
    std::shared_ptr<wv_display_link_t> link;
    std::vector<std::function<void()>> posted;
};

TEST_F(gui_native_views, the_first_report_makes_and_places_the_views) {
    make_gui_with_link();
    gui->mixer_panel_collapsed = false;
    mixer->talkback_enabled = true;
    mixer->listenback_enabled = false;
    report();

    // Every meter view must exist, must not have failed, and must sit directly in the overlay's
    // container.
    for (auto* v : {gui->tr_streaming_meters.get(), gui->rc_streaming_meters.get(), gui->talkback_meters.get(),
                    gui->output_meter.get(), gui->listenback_meter.get(), gui->mixer_channel_meters.get()}) {
        ASSERT_NE(v, nullptr);
        ASSERT_FALSE(v->is_failed());
        EXPECT_EQ(gtk_widget_get_parent(v->get_hwnd()), overlay->get_container());
    }
    ASSERT_TRUE(gui->tr_audio_file_waveform && gui->rc_audio_file_waveform);

    // Transmit tab, one channel: its streaming meters over the list, 8 up.
    EXPECT_TRUE(gui->tr_streaming_meters->is_visible());
    EXPECT_FALSE(gui->rc_streaming_meters->is_visible());
    // Reported left 600 and top 120 less the offset 8 give 600, 112. The height is the reported
    // 102, and the width is 280.
    EXPECT_TRUE(placed(gui->tr_streaming_meters->get_hwnd(), {600, 112, 280, 102}));
    const meter_group_t tr = gui->tr_streaming_meters->get_meters().at(0);
    EXPECT_EQ(tr.bar_count, 1);
    // Reported offset 8, less the 8 taken off the top, plus 11: origin_y is 11.
    EXPECT_EQ(tr.origin_y, 8 - 8 + 11);
    EXPECT_EQ(tr.zones[0].bar_color, meter_grey) << "not streaming";

    // The talkback pair: twice the lane distance wide, 4 high, in the
    // switches' colours.
    EXPECT_TRUE(placed(gui->talkback_meters->get_hwnd(), {300, 40, 120, 4}));
    const std::vector<meter_group_t> talk = gui->talkback_meters->get_meters();
    ASSERT_EQ(talk.size(), 2u);
    EXPECT_EQ(talk[0].zones[0].bar_color, meter_green);
    EXPECT_EQ(talk[1].zones[0].bar_color, meter_grey);
    EXPECT_EQ(talk[1].origin_x, 60.0f);

    // The mixer section: output meter shown, listenback meter not (no
    // listenback device on the output device), strips at the left edge.
    EXPECT_TRUE(gui->output_meter->is_visible());
    // Reported output left 700 and top 410 give 700, 408, and the view is 70 by 160.
    EXPECT_TRUE(placed(gui->output_meter->get_hwnd(), {700, 408, 70, 160}));
    EXPECT_FALSE(gui->listenback_meter->is_visible());
    EXPECT_TRUE(gui->mixer_channel_meters->is_visible());
    // The strips start at reported left 20 less 10, so at x 10. Reported top 400 gives y 402, and
    // the width is the reported mixer width of 500.
    EXPECT_TRUE(placed(gui->mixer_channel_meters->get_hwnd(), {10, 402, 500, 160}));

    // No slot and the audio panel folded: both strips made but hidden.
    EXPECT_FALSE(gui->tr_audio_file_waveform->is_visible());
    EXPECT_FALSE(gui->rc_audio_file_waveform->is_visible());
    EXPECT_FLOAT_EQ(gui->tr_audio_file_waveform->get_params().left_color[0], 0.5f) << "slot -1 is grey";
}

TEST_F(gui_native_views, layouts_follow_channels_tabs_panels_and_streaming) {
    make_gui_with_link();
    gui->mixer_panel_collapsed = false;
    mixer->add_tr_channels(2);
    mixer->add_rc_channels(2, 1);
    report();

    // 3 transmit and 2 receive strips: purple 74 apart from x + 17, green a
    // gap further; x = 20 - 6 - 10.
    const std::vector<meter_group_t> m = gui->mixer_channel_meters->get_meters();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(std::make_tuple(m[0].bar_count, m[0].origin_x, m[0].spacing, m[0].zones[0].bar_color),
              std::make_tuple(3, 4.0f + 17.0f, 74.0f, meter_purple));
    EXPECT_EQ(std::make_tuple(m[1].bar_count, m[1].origin_x, m[1].zones[0].bar_color),
              std::make_tuple(2, 4.0f + 17.0f + 230.0f, meter_green));
    EXPECT_EQ(gui->tr_streaming_meters->get_meters().at(0).bar_count, 3);

    // Streaming starts: purple at the connection feedback and the next layout.
    transmitter->set_streaming(true);
    // The connection feedback alone recolours the streaming meters. The report after it must keep
    // the purple.
    gui->connection_status_changed();
    drain();
    EXPECT_EQ(gui->tr_streaming_meters->get_meters().at(0).zones[0].bar_color, meter_purple);
    EXPECT_EQ(gui->tr_streaming_meters->get_meters().at(0).zones[2].bar_color, meter_red);
    report();
    EXPECT_EQ(gui->tr_streaming_meters->get_meters().at(0).zones[0].bar_color, meter_purple);
    transmitter->set_streaming(false);

    // A tab switch swaps the streaming meters and the strips.
    gui->audio_panel_collapsed = false;
    gui->current_tab = current_tab_receive;
    // The tab is switched by assignment, so this report alone swaps the views shown.
    report();
    EXPECT_FALSE(gui->tr_streaming_meters->is_visible());
    EXPECT_TRUE(gui->rc_streaming_meters->is_visible());
    // Receive top 130 less offset 8 gives 122. The origin_y is 8 - 12 + 11 = 7.
    EXPECT_TRUE(placed(gui->rc_streaming_meters->get_hwnd(), {610, 122, 280, 68}));
    const meter_group_t rc = gui->rc_streaming_meters->get_meters().at(0);
    EXPECT_EQ(std::make_tuple(rc.source, rc.bar_count, rc.origin_y, rc.zones[0].bar_color),
              std::make_tuple(2, 2, 8 - 12 + 11.0f, meter_green));
    EXPECT_TRUE(gui->rc_audio_file_waveform->is_visible());
    // Reported 30.5, 310, 320, 60 becomes 30, 318, 320, 44: left is truncated, top moves down 8,
    // and height shrinks by 16.
    EXPECT_TRUE(placed(gui->rc_audio_file_waveform->get_hwnd(), {30, 318, 320, 44}));
    EXPECT_FALSE(gui->tr_audio_file_waveform->is_visible());

    gui->current_tab = current_tab_transmit;
    transmitter->set_current_audio_file(0);
    report();
    EXPECT_TRUE(gui->tr_streaming_meters->is_visible());
    EXPECT_FALSE(gui->rc_streaming_meters->is_visible());
    EXPECT_FALSE(gui->rc_audio_file_waveform->is_visible());
    EXPECT_TRUE(gui->tr_audio_file_waveform->is_visible());
    // Transmit area 20, 300, 300, 56 gives 20, 308, 300, 40, by the same 8 down and 16 less.
    EXPECT_TRUE(placed(gui->tr_audio_file_waveform->get_hwnd(), {20, 308, 300, 40}));

    // Folding the audio panel hides the strip; folding the mixer its meters.
    gui->audio_panel_collapsed = true;
    // Folding the audio panel hides the strip at once through its notify. Folding the mixer needs
    // the next report to hide its meters.
    gui->notify_audio_panel_collapse();
    EXPECT_FALSE(gui->tr_audio_file_waveform->is_visible());
    gui->mixer_panel_collapsed = true;
    report();
    EXPECT_FALSE(gui->mixer_channel_meters->is_visible());
    EXPECT_FALSE(gui->output_meter->is_visible());
}

// Channels added or removed while the page shows (a session's format comes
// after another's, a sender grows from 2 to 8 channels) move none of the
// areas the page reports, so no report comes: their meters follow the
// channel list at once, on both tabs, in the streaming list and the strips.
TEST_F(gui_native_views, meters_follow_the_channel_list_without_a_new_report) {
    make_gui_with_link();
    gui->mixer_panel_collapsed = false;
    gui->current_tab = current_tab_receive;
    report();
    ASSERT_TRUE(gui->rc_streaming_meters && gui->mixer_channel_meters);
    EXPECT_FALSE(gui->rc_streaming_meters->is_visible()) << "no receive channel yet";

    // A hidden view, or a group index past the end, counts as 0 bars, so a hidden meter cannot
    // pass for an empty one.
    auto bars = [&](const std::shared_ptr<meter_view_t>& v, size_t group) {
        const std::vector<meter_group_t> m = v->get_meters();
        return v->is_visible() && m.size() > group ? m[group].bar_count : 0;
    };
    struct step_t {
        const char* name;
        std::function<void()> change;
        int32_t tab, streaming, tr_strips, rc_strips;
    };
    // Receive totals go 2, 8, 9, then 1 after removing 8. Transmit stays 1 until two are added,
    // making 3. The receive totals stay at 1 on the transmit step.
    const step_t steps[] = {
        {"a session's first channels", [&] { mixer->add_rc_channels(2, 1); }, current_tab_receive, 2, 1, 2},
        {"its sender grows to 8", [&] { mixer->add_rc_channels(6, 1); }, current_tab_receive, 8, 1, 8},
        {"a second session", [&] { mixer->add_rc_channels(1, 2); }, current_tab_receive, 9, 1, 9},
        {"the first one leaves", [&] { mixer->add_rc_channels(-8, 1); }, current_tab_receive, 1, 1, 1},
        {"two transmit channels more", [&] { mixer->add_tr_channels(2); }, current_tab_transmit, 3, 3, 1},
    };
    for (const step_t& step : steps) {
        SCOPED_TRACE(step.name);
        // A tab change needs a report to swap the views. The channel changes themselves get only
        // the notify below.
        if (gui->current_tab != step.tab) {
            gui->current_tab = step.tab;
            report();
        }
        step.change();
        if (step.tab == current_tab_receive)
            gui->notify_rc_channels_list_changed();
        else
            gui->notify_tr_channels_list_changed();
        drain();
        const auto& streaming = step.tab == current_tab_receive ? gui->rc_streaming_meters : gui->tr_streaming_meters;
        EXPECT_EQ(bars(streaming, 0), step.streaming);
        EXPECT_EQ(bars(gui->mixer_channel_meters, 0), step.tr_strips);
        EXPECT_EQ(bars(gui->mixer_channel_meters, 1), step.rc_strips);
    }
}

// The strip is made at the report while nothing is due (no slot chosen);
// choosing a slot later shows it without a new report: it shows where the
// page left its area, not at the window's corner.
TEST_F(gui_native_views, a_strip_shown_without_a_new_report_shows_in_its_area) {
    make_gui_with_link();
    gui->audio_panel_collapsed = false;
    report();
    ASSERT_TRUE(gui->tr_audio_file_waveform);
    EXPECT_FALSE(gui->tr_audio_file_waveform->is_visible()) << "slot -1: nothing due";

    transmitter->set_current_audio_file(0);
    // The forced update shows the strip in the area from the last report: 20, 308, 300, 40.
    gui->update_tr_audio_file_waveform(0, 0.0, false, true);
    drain();
    EXPECT_TRUE(gui->tr_audio_file_waveform->is_visible());
    EXPECT_TRUE(placed(gui->tr_audio_file_waveform->get_hwnd(), {20, 308, 300, 40}));

    // The receive tab's strip, made hidden at the same report.
    gui->current_tab = current_tab_receive;
    // The receive strip, made hidden at the same report, must also appear at its reported area of
    // 30, 318, 320, 44.
    gui->update_rc_recorded_file_waveform(0.0, false, true);
    drain();
    EXPECT_TRUE(gui->rc_audio_file_waveform->is_visible());
    EXPECT_TRUE(placed(gui->rc_audio_file_waveform->get_hwnd(), {30, 318, 320, 44}));
}

TEST_F(gui_native_views, areas_that_are_not_there_hide_their_views) {
    make_gui_with_link();
    struct case_t {
        const char* name;
        std::function<void(json&)> change;
        int32_t tab;
        bool streaming_shown;
    };
    // A left or top of 0 counts as no area. The receive tab with no receive channel shows no
    // streaming meters even with its area reported.
    const case_t cases[] = {
        {"transmit area reported", [](json&) {}, current_tab_transmit, true},
        {"transmit area at left 0", [](json& m) { m["tr_streaming_channel_left"] = 0; }, current_tab_transmit, false},
        {"transmit area at top 0", [](json& m) { m["tr_streaming_channel_top"] = 0; }, current_tab_transmit, false},
        {"receive tab without receive channels", [](json&) {}, current_tab_receive, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        json m = locations_message();
        c.change(m);
        gui->current_tab = c.tab;
        report(m);
        meter_view_t& v = c.tab == current_tab_receive ? *gui->rc_streaming_meters : *gui->tr_streaming_meters;
        EXPECT_EQ(v.is_visible(), c.streaming_shown);
    }

}

// A side column scrolled so that a strip's area leaves its visible box: the
// page reports the area as none, and the strip must go, not stay painted
// where it was over what scrolled under it; scrolled back, it shows at its
// new place. Forced refreshes meanwhile (a file step, a recording) must not
// bring it back.
TEST_F(gui_native_views, a_strip_whose_area_scrolls_out_of_its_column_hides_until_it_is_back) {
    make_gui_with_link();
    gui->audio_panel_collapsed = false;
    transmitter->set_current_audio_file(0);
    struct case_t {
        const char* name;
        int32_t tab;
        const char* key;
        std::function<std::shared_ptr<wv_view_t>()> strip;
        std::function<void()> refresh;
    };
    const case_t cases[] = {
        {"recorder strip", current_tab_receive, "rc_audio_file_waveform", [&] { return gui->rc_audio_file_waveform; },
         [&] { gui->update_rc_recorded_file_waveform(0.0, false, true); }},
        {"transmit strip", current_tab_transmit, "tr_audio_file_waveform", [&] { return gui->tr_audio_file_waveform; },
         [&] { gui->update_tr_audio_file_waveform(0, 0.0, false, true); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        gui->current_tab = c.tab;
        json m = locations_message();
        // Each strip's area is set so that its expected place is 30, 308, 320, 40.
        m[c.key] = {{"left", 30}, {"top", 300}, {"width", 320}, {"height", 56}};
        report(m);
        ASSERT_TRUE(c.strip());
        EXPECT_TRUE(c.strip()->is_visible());
        EXPECT_TRUE(placed(c.strip()->get_hwnd(), {30, 308, 320, 40}));

        // Width 0 marks the area as gone. The strip must hide, and a forced refresh must not bring
        // it back.
        m[c.key] = {{"left", 0}, {"top", 0}, {"width", 0}, {"height", 16}};
        report(m);
        EXPECT_FALSE(c.strip()->is_visible()) << "left painted where its area was";
        c.refresh();
        drain();
        EXPECT_FALSE(c.strip()->is_visible()) << "a refresh brought it back out of its area";

        // Back at top 180, the strip shows at 188, its new place.
        m[c.key] = {{"left", 30}, {"top", 180}, {"width", 320}, {"height", 56}};
        report(m);
        EXPECT_TRUE(c.strip()->is_visible());
        EXPECT_TRUE(placed(c.strip()->get_hwnd(), {30, 188, 320, 40}));
    }
}

TEST_F(gui_native_views, a_strip_waits_for_an_area_wider_than_one) {
    make_gui_with_link();
    json m = locations_message();
    // Widths of 1 and 0.5 are too narrow, so neither strip is made, though the meters still are.
    m["tr_audio_file_waveform"]["width"] = 1;
    m["rc_audio_file_waveform"]["width"] = 0.5;
    report(m);
    EXPECT_FALSE(gui->tr_audio_file_waveform);
    EXPECT_FALSE(gui->rc_audio_file_waveform);
    ASSERT_TRUE(gui->tr_streaming_meters);
    GtkWidget* meters = gui->tr_streaming_meters->get_hwnd();

    report();
    EXPECT_TRUE(gui->tr_audio_file_waveform);
    EXPECT_TRUE(gui->rc_audio_file_waveform);
    // The second report makes the strips but keeps the meter widget from the first.
    EXPECT_EQ(gui->tr_streaming_meters->get_hwnd(), meters) << "views are made once";
}

TEST_F(gui_native_views, a_report_with_a_bad_key_changes_nothing) {
    make_gui_with_link();
    test::captured_log_t captured;
    json m = locations_message();
    // Without this key the report is rejected whole, so no view is made. The log names the key
    // once.
    m.erase("output_channel_top");
    report(m);
    EXPECT_FALSE(gui->tr_streaming_meters);
    EXPECT_EQ(captured.count("output_channel_top"), 1u);

    report();
    ASSERT_TRUE(gui->tr_streaming_meters);
    m = locations_message();
    // A bad left rejects the whole report, so the valid top of 10 is ignored. The stored top stays
    // 120, and the view stays at 600, 112.
    m["tr_streaming_channel_left"] = "far";
    m["tr_streaming_channel_top"] = 10;
    report(m);
    EXPECT_EQ(gui->view_locations.tr_streaming_channel_top, 120);
    EXPECT_TRUE(placed(gui->tr_streaming_meters->get_hwnd(), {600, 112, 280, 102}));
}

// ---- waveform refresh ---------------------------------------------------------------------------

TEST_F(gui_native_views, a_burst_of_forced_reports_makes_one_configuration_pass_per_strip) {
    make_gui_with_link();
    report();
    // Index 0 counts the transmit strip's configuration passes and index 1 the receive strip's.
    const int tr_before = gui->waveform_configuration_passes[0], rc_before = gui->waveform_configuration_passes[1];
    // A hundred forced updates from another thread must fold into a single configuration pass per
    // strip by the time drain() runs.
    std::thread reporter([&] {
        for (int i = 0; i < 50; ++i) {
            gui->update_tr_audio_file_waveform(-1, 0.1 * i, false, true);
            gui->update_rc_recorded_file_waveform(0.1 * i, false, true);
        }
    });
    reporter.join();
    drain();
    EXPECT_EQ(gui->waveform_configuration_passes[0], tr_before + 1);
    EXPECT_EQ(gui->waveform_configuration_passes[1], rc_before + 1);
    // The reports were not forced afterwards: no further pass.
    gui->update_tr_audio_file_waveform(-1, 1.0, false, false);
    drain();
    EXPECT_EQ(gui->waveform_configuration_passes[0], tr_before + 1);
}

TEST_F(gui_native_views, playing_subscribes_once_and_stopping_repaints_once_at_the_stored_position) {
    make_gui_with_link();
    load_slot_file(0);
    gui->audio_panel_collapsed = false;
    report();
    ASSERT_TRUE(gui->tr_audio_file_waveform->is_visible());
    fake_wave_t& wave = *store.wave;
    const int after_layout = wave.slices;
    EXPECT_GE(after_layout, 1) << "the layout draws the strip once";

    // now_ns is the injected clock that the repaints read.
    now_ns = 10'000'000'000;
    // Five playing reports subscribe the strip to the link once, and draw no slice.
    for (int i = 0; i < 5; ++i) gui->update_tr_audio_file_waveform(0, 2.0, true, false);
    drain();
    EXPECT_EQ(link->subscriber_count(), 1u);
    EXPECT_EQ(wave.slices, after_layout) << "playing reports draw nothing themselves";

    // The tick draws from the clock: +33 ms moves the cursor, truncated to
    // whole microseconds.
    now_ns = 10'033'000'999;
    run_tick();
    EXPECT_EQ(wave.slices, after_layout + 1);
    EXPECT_DOUBLE_EQ(wave.last_time, 2.0 + 0.033000);
    EXPECT_EQ(wave.last_width, gui->tr_audio_file_waveform->get_buffers().width);

    // The receive strip subscribes beside it.
    gui->update_rc_recorded_file_waveform(1.0, true, false);
    drain();
    EXPECT_EQ(link->subscriber_count(), 2u);

    // Stop: off the link, one repaint at the stored position.
    gui->update_tr_audio_file_waveform(0, 2.5, false, true);
    // The clock jumps before the drain, yet the stop repaint draws at the stored 2.5, not at a
    // time taken from the clock.
    now_ns = 20'000'000'000;
    drain();
    EXPECT_EQ(link->subscriber_count(), 1u);
    EXPECT_EQ(wave.slices, after_layout + 2);
    EXPECT_DOUBLE_EQ(wave.last_time, 2.5);
    gui->update_rc_recorded_file_waveform(1.0, false, false);
    drain();
    EXPECT_EQ(link->subscriber_count(), 0u);
}

TEST_F(gui_native_views, the_receive_strip_is_red_while_recording_and_draws_the_tail) {
    make_gui_with_link();
    open_rc_file();
    gui->audio_panel_collapsed = false;
    gui->current_tab = current_tab_receive;
    report();
    wv_view_t& view = *gui->rc_audio_file_waveform;
    ASSERT_TRUE(view.is_visible());
    // Before recording, the configured cursor's green channel is 252/255.
    EXPECT_FLOAT_EQ(view.get_params().cursor_color[1], 252.0f / 255.0f) << "configured: light green";

    fake_wave_t& wave = *store.wave;
    mixer->rc_audio_recording = true;
    gui->update_rc_recorded_file_waveform(3.0, false, true);
    drain();
    EXPECT_FLOAT_EQ(view.get_params().cursor_color[1], 3.0f / 255.0f);
    // While recording, the strip draws the tail once, with a pad of half its width.
    EXPECT_EQ(wave.tails, 1);
    EXPECT_EQ(wave.last_pad, wave.last_width / 2);
    EXPECT_GT(wave.last_width, 0);

    mixer->rc_audio_recording = false;
    gui->update_rc_recorded_file_waveform(3.0, false, true);
    drain();
    EXPECT_FLOAT_EQ(view.get_params().cursor_color[1], 252.0f / 255.0f);
    // With recording off, it draws a slice again, at the reported 3.0.
    EXPECT_DOUBLE_EQ(wave.last_time, 3.0);

    // Switching tab and forcing hides the strip that no longer applies.
    gui->current_tab = current_tab_transmit;
    // On the transmit tab, a forced receive update hides the receive strip.
    gui->update_rc_recorded_file_waveform(3.0, false, true);
    drain();
    EXPECT_FALSE(view.is_visible());
}

TEST_F(gui_native_views, slot_minus_one_keeps_the_transmit_strip_hidden_and_undrawn) {
    make_gui_with_link();
    load_slot_file(0);
    gui->audio_panel_collapsed = false;
    report();
    ASSERT_TRUE(gui->tr_audio_file_waveform->is_visible());
    const int slices = store.wave->slices;
    // Slot -1 hides the strip and draws no slice.
    gui->update_tr_audio_file_waveform(-1, 0.0, false, true);
    drain();
    EXPECT_FALSE(gui->tr_audio_file_waveform->is_visible());
    EXPECT_EQ(store.wave->slices, slices);

    // The slot's colour arrives with the files' status.
    gui->notify_tr_audio_files_status_changed(json::array(), true);
    EXPECT_FLOAT_EQ(gui->tr_audio_file_waveform->get_params().left_color[1], 191.0f / 255.0f);
}

TEST_F(gui_native_views, the_repaints_allocate_nothing) {
    make_gui_with_link();
    load_slot_file(0);
    open_rc_file();
    gui->audio_panel_collapsed = false;
    report();
    gui->current_tab = current_tab_receive;
    report();
    gui->update_tr_audio_file_waveform(0, 1.0, true, false);
    gui->update_rc_recorded_file_waveform(1.0, true, false);
    drain();
    // Warm: the views' buffers exist.
    gui->repaint_tr_waveform(false);
    gui->repaint_rc_waveform();
    // Off the screen, so that the probe sees the bodies alone: GTK's own
    // invalidation of a shown view may allocate, depending on whether a
    // frame is still pending.
    gui->tr_audio_file_waveform->show(false);
    gui->rc_audio_file_waveform->show(false);
    const int slices = store.wave->slices;
    // The probe counts allocations while the realtime scope is open.
    test::alloc_probe_t probe;
    {
        test::realtime_scope_t rt;
        for (int i = 0; i < 20; ++i) {
            now_ns += 33'000'000;
            gui->repaint_tr_waveform(false);
            gui->repaint_rc_waveform();
        }
        mixer->rc_audio_recording = true;
        gui->repaint_rc_waveform();
        mixer->rc_audio_recording = false;
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    // The 20 loop passes make 40 slices. The recording repaint is not among them, since recording
    // draws through the tail.
    EXPECT_EQ(store.wave->slices, slices + 40) << "the probe saw real repaints";
}

}  // namespace
}  // namespace gui_test
