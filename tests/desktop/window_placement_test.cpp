// The placement store over hand-made monitors and a scripted window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "desktop/window_placement.h"
#include "support/captured_log.h"
#include "monitor_fixtures.h"

namespace {

using nlohmann::json;
using test::monitor;
using test::with_work;

// A window that does at once what it is asked. Restoring a maximized window
// gives back `restored`.
class fake_window_t : public placement_window_it {
public:
    // An empty optional stands for a window whose rectangle cannot be read. It is used by the
    // unreadable-window test.
    std::optional<physical_rect_t> rect = physical_rect_t{100, 80, 800, 600};
    physical_rect_t restored{};
    bool is_maximized = false;
    bool is_fullscreen = false;
    // The fake starts decorated and resizable. set_window_fullscreen saves this as record.style
    // and restores it on leaving.
    uint32_t frame = window_style_decorated | window_style_resizable;
    struct set_t {
        physical_rect_t rect;
        bool move;
        bool size;
    };
    // Each set_outer_rect call is recorded with its move and size flags, so tests can check which
    // parts an apply touched.
    std::vector<set_t> sets;
    int maximize_calls = 0;

    std::optional<physical_rect_t> outer_rect() override { return rect; }
    // Always succeeds and adopts the new rectangle, so later reads see it.
    bool set_outer_rect(const physical_rect_t& r, bool move, bool size) override {
        sets.push_back({r, move, size});
        rect = r;
        return true;
    }
    bool maximized() override { return is_maximized; }
    // Restoring drops the maximized flag and jumps to `restored`. This is how the fullscreen test
    // learns the un-maximized rectangle.
    void restore() override {
        is_maximized = false;
        rect = restored;
    }
    void maximize() override {
        ++maximize_calls;
        is_maximized = true;
    }
    uint32_t style() override { return frame; }
    void set_style(uint32_t s) override { frame = s; }
    void set_fullscreen(bool enable) override { is_fullscreen = enable; }
};

// monitor takes left, top, right and bottom, as the keys below show. The single monitor's work
// area is 40 px shorter at the bottom. The second of two_monitors spans 2880 × 1620 physical
// pixels at 144 DPI, a scale of 1.5.
const std::vector<monitor_dpi_info_t> one_monitor{with_work(monitor(0, 0, 1920, 1080), 0, 0, 1920, 1040)};
const std::vector<monitor_dpi_info_t> two_monitors{monitor(0, 0, 1920, 1080), monitor(1920, 0, 4800, 1620, 144)};

// Each monitor adds its four edges joined by underscores. Negative edges keep their sign, and an
// empty list gives "".
TEST(window_placement, display_config_keys_name_each_rectangle) {
    EXPECT_EQ(display_config_key(one_monitor), "0_0_1920_1080");
    EXPECT_EQ(display_config_key({monitor(0, 0, 1920, 1080), monitor(1920, 0, 3840, 1080)}),
              "0_0_1920_1080_1920_0_3840_1080");
    EXPECT_EQ(display_config_key({monitor(-1280, -24, 0, 1000)}), "-1280_-24_0_1000");
    EXPECT_EQ(display_config_key(std::vector<monitor_dpi_info_t>{}), "");
}

// A save into null writes the placement at the root, an empty "displays" array, and one
// "display_configs" entry that holds the same values plus the configuration key as "id".
TEST(window_placement, first_save_into_null_writes_root_and_one_entry) {
    fake_window_t w;
    json root;
    window_placement_save(root, one_monitor, w, placement_part_position | placement_part_size);
    const json expected_place = {{"x", 100}, {"y", 80}, {"width", 800}, {"height", 600}, {"fullscreen", false}};
    for (const auto& [k, v] : expected_place.items()) EXPECT_EQ(root[k], v) << k;
    EXPECT_EQ(root["displays"], json::array());
    ASSERT_EQ(root["display_configs"].size(), 1u);
    json entry = expected_place;
    entry["id"] = "0_0_1920_1080";
    EXPECT_EQ(root["display_configs"][0], entry);

    // window_placement_make is the same into an empty object.
    EXPECT_EQ(window_placement_make(one_monitor, w, placement_part_position | placement_part_size), root);
}

TEST(window_placement, save_and_load_on_a_mixed_dpi_monitor_round_trip_in_logical_units) {
    fake_window_t w;
    w.rect = physical_rect_t{2400, 300, 1500, 900};  // on the 144-DPI monitor
    json root;
    window_placement_save(root, two_monitors, w, 3);
    EXPECT_EQ(root["x"], 2240);
    EXPECT_EQ(root["y"], 200);
    EXPECT_EQ(root["width"], 1000);
    EXPECT_EQ(root["height"], 600);

    logical_rect_t r;
    bool fullscreen = true;
    EXPECT_TRUE(window_placement_load(r, fullscreen, root, 7, two_monitors));
    EXPECT_DOUBLE_EQ(r.x, 2240);
    EXPECT_DOUBLE_EQ(r.y, 200);
    EXPECT_DOUBLE_EQ(r.width, 1000);
    EXPECT_DOUBLE_EQ(r.height, 600);
    EXPECT_FALSE(fullscreen);

    fake_window_t moved;
    EXPECT_TRUE(window_placement_apply(moved, 3, root, two_monitors));
    ASSERT_EQ(moved.sets.size(), 1u);
    EXPECT_EQ(moved.sets[0].rect, (physical_rect_t{2400, 300, 1500, 900}));
    EXPECT_TRUE(moved.sets[0].move);
    EXPECT_TRUE(moved.sets[0].size);
}

// Eleven saves under distinct keys keep ten, and the oldest (n = 0) is dropped.
// find_display_config returns -1 for a key that is absent.
TEST(window_placement, keeps_the_ten_configurations_saved_last) {
    fake_window_t w;
    json root;
    auto monitors_n = [](int n) { return std::vector<monitor_dpi_info_t>{monitor(0, 0, 1000 + n, 800)}; };
    for (int n = 0; n < 11; ++n) window_placement_save(root, monitors_n(n), w, 3);
    json& configs = root["display_configs"];
    ASSERT_EQ(configs.size(), 10u);
    EXPECT_EQ(configs.front()["id"], display_config_key(monitors_n(1)));
    EXPECT_EQ(configs.back()["id"], display_config_key(monitors_n(10)));
    EXPECT_EQ(find_display_config(configs, display_config_key(monitors_n(0))), -1);

    // Saving again under a stored configuration moves it to the end.
    w.rect = physical_rect_t{10, 20, 300, 200};
    // n = 4 was at index 3. Moving it to the end shifts n = 5 down into index 3, and the entry
    // takes the new x.
    window_placement_save(root, monitors_n(4), w, 3);
    ASSERT_EQ(configs.size(), 10u);
    EXPECT_EQ(configs.back()["id"], display_config_key(monitors_n(4)));
    EXPECT_EQ(configs.back()["x"], 10);
    EXPECT_EQ(find_display_config(configs, display_config_key(monitors_n(4))), 9);
    EXPECT_EQ(configs[3]["id"], display_config_key(monitors_n(5)));
}

// The saved root is x = 1920 + (3000 − 1920) / 1.5 = 2640 and y = 200, with a size of 600 × 400.
// On one monitor, x = 2640 fails the visibility check. The size stays 600 × 400, and the position
// becomes the centre of a 400 × 300 box: (1920 − 400) / 2 = 760 and (1080 − 300) / 2 = 390.
TEST(window_placement, load_after_unplugging_uses_the_last_placement_made_visible) {
    fake_window_t w;
    w.rect = physical_rect_t{3000, 300, 900, 600};
    json root;
    window_placement_save(root, two_monitors, w, 3);

    // Only the primary is left: no entry for its key, the root's position
    // is off screen and becomes a centred 400 × 300 window.
    logical_rect_t r{1, 2, 3, 4};
    bool fullscreen = false;
    EXPECT_TRUE(window_placement_load(r, fullscreen, root, 3, one_monitor));
    EXPECT_DOUBLE_EQ(r.x, 760);
    EXPECT_DOUBLE_EQ(r.y, 390);
    EXPECT_DOUBLE_EQ(r.width, 600);
    EXPECT_DOUBLE_EQ(r.height, 400);

    // Centring on a scaled primary is in its physical pixels, then logical.
    const std::vector<monitor_dpi_info_t> scaled{monitor(0, 0, 2560, 1440, 144)};
    // At scale 1.5 the 400 × 300 box is 600 × 450 physical pixels. Centred on 2560 × 1440, that
    // gives 1280 − 300 and 720 − 225, which are then divided by 1.5.
    EXPECT_TRUE(window_placement_load(r, fullscreen, root, 1, scaled));
    EXPECT_DOUBLE_EQ(r.x, (1280 - 300) / 1.5);
    EXPECT_DOUBLE_EQ(r.y, (720 - 225) / 1.5);
}

// A point is kept only when the point plus 50 px fits inside one work area. For example, 1869 + 50
// = 1919 stays inside 1920 and 989 + 50 = 1039 stays inside 1040, while 1870 + 50 reaches the edge
// and is rejected. Rejected points get the centre position used above.
TEST(window_placement, a_position_needs_a_50_pixel_corner_inside_one_work_area) {
    struct case_t {
        physical_point_t p;
        physical_point_t expected;
    };
    const physical_point_t centred{760, 390};
    const case_t cases[] = {
        {{1869, 989}, {1869, 989}},  // the corner just fits the work area
        {{1870, 500}, centred},      // 50 px from the right edge
        {{500, 990}, centred},       // 50 px from the work area's bottom (a panel below)
        {{-10, 100}, centred},       // left of every monitor
        {{0, 0}, {0, 0}},
    };
    for (const case_t& c : cases) EXPECT_EQ(ensure_visible_position(one_monitor, c.p), c.expected) << c.p.x << "," << c.p.y;
    // A point that straddles two monitors has its corner on neither alone.
    EXPECT_EQ(ensure_visible_position(two_monitors, {1900, 100}), centred);
    // 1900 + 50 crosses into the second monitor, so the point fails. 1920 lies wholly on the
    // second monitor, so it passes. With no monitors at all, the result is the origin.
    EXPECT_EQ(ensure_visible_position(two_monitors, {1920, 100}), (physical_point_t{1920, 100}));
    EXPECT_EQ(ensure_visible_position({}, {5, 5}), (physical_point_t{0, 0}));
}

// The matching entry's x and y (10, 20) win over the root's (500, 500). Parts it lacks are left as
// passed in, so width stays 3 and fullscreen stays false. The false return reports the missing
// parts. With these values, parts 1 succeeds and parts 2 fails.
TEST(window_placement, load_reports_missing_parts_and_leaves_them_alone) {
    json root = {{"display_configs", json::array({{{"id", "0_0_1920_1080"}, {"x", 10}, {"y", 20}}})},
                 {"x", 500}, {"y", 500}, {"fullscreen", true}};
    logical_rect_t r{1, 2, 3, 4};
    bool fullscreen = false;
    // The entry has a position but no flag; the root's flag is not used.
    EXPECT_FALSE(window_placement_load(r, fullscreen, root, 5, one_monitor));
    EXPECT_DOUBLE_EQ(r.x, 10);
    EXPECT_DOUBLE_EQ(r.y, 20);
    EXPECT_DOUBLE_EQ(r.width, 3);
    EXPECT_FALSE(fullscreen);
    EXPECT_TRUE(window_placement_load(r, fullscreen, root, 1, one_monitor));
    EXPECT_FALSE(window_placement_load(r, fullscreen, root, 2, one_monitor));
}

// Each root is damaged in a different way: not an object, a string or boolean where a number is
// expected, a null size, invalid UTF-8, or a "display_configs" that is not an array of well-formed
// entries. Load must return false and leave fullscreen false, and apply must not throw.
TEST(window_placement, bad_json_counts_as_not_found_and_never_throws) {
    test::captured_log_t log;
    const json bad[] = {
        json(42),
        json::array({1, 2}),
        json("text"),
        {{"x", "10"}, {"y", 20}, {"width", 300}, {"height", 200}, {"fullscreen", 1}},
        {{"x", 10}, {"width", 300}, {"height", nullptr}},
        {{"x", "\xff\xfe"}, {"y", 20}},  // not even UTF-8
        {{"display_configs", 5}, {"x", 10}, {"y", 20}},
        {{"display_configs", {{"a", 1}}}, {"x", 10}, {"y", 20}},
        {{"display_configs", json::array({7, nullptr, {{"id", 3}}, {{"id", "0_0_1920_1080"}, {"x", true}}})},
         {"x", 10},
         {"y", 20}},
    };
    for (const json& root : bad) {
        logical_rect_t r{1, 2, 3, 4};
        bool fullscreen = false;
        bool ok = true;
        EXPECT_NO_THROW(ok = window_placement_load(r, fullscreen, root, 7, one_monitor)) << root.dump();
        EXPECT_FALSE(ok) << root.dump();
        EXPECT_FALSE(fullscreen) << root.dump();
        fake_window_t w;
        EXPECT_NO_THROW(window_placement_apply(w, 3, root, one_monitor)) << root.dump();
        EXPECT_NO_THROW(window_placement_apply(w, 4, root, one_monitor)) << root.dump();
    }
    // A damaged "display_configs" still lets the root's position through.
    logical_rect_t r;
    bool fullscreen = false;
    // bad[6] has "display_configs" as 5 but a usable root x and y, so loading with parts 1 still
    // gives x = 10.
    EXPECT_TRUE(window_placement_load(r, fullscreen, bad[6], 1, one_monitor));
    EXPECT_DOUBLE_EQ(r.x, 10);
    EXPECT_NE(log.text().find("\"x\" is not a number"), std::string::npos);
    EXPECT_NE(log.text().find("\"x\" without \"y\""), std::string::npos);
}

TEST(window_placement, save_replaces_damaged_values_and_keeps_the_rest) {
    test::captured_log_t log;
    fake_window_t w;
    for (json root : {json(42), json("\xff"), json::array({1}), json{{"display_configs", 5}, {"keep", "me"}},
                      json{{"display_configs", {{"a", 1}}}, {"keep", "me"}}}) {
        // Only a root that was already an object can have held "keep". A non-object root is
        // replaced by a new object.
        const bool had_keep = root.is_object();
        EXPECT_NO_THROW(window_placement_save(root, one_monitor, w, 3));
        // The save turns the root into an object, makes "display_configs" an array with a single
        // entry, and keeps every other key.
        ASSERT_TRUE(root.is_object());
        EXPECT_EQ(root["x"], 100);
        ASSERT_TRUE(root["display_configs"].is_array());
        EXPECT_EQ(root["display_configs"].size(), 1u);
        if (had_keep) {
            EXPECT_EQ(root["keep"], "me");
        }
    }
    EXPECT_NE(log.text().find("starting a new one"), std::string::npos);
}

// With no rectangle, the save writes no position, size or fullscreen keys. It writes only
// "displays" and an entry that holds just the "id".
TEST(window_placement, an_unreadable_window_rectangle_saves_only_the_bookkeeping) {
    fake_window_t w;
    w.rect.reset();
    json root;
    window_placement_save(root, one_monitor, w, 7);
    EXPECT_EQ(root, (json{{"displays", json::array()}, {"display_configs", json::array({{{"id", "0_0_1920_1080"}}})}}));
}

// Position alone calls set_outer_rect with move true and size false, and size alone does the
// reverse. A null or empty root returns false without touching the window.
TEST(window_placement, apply_moves_or_sizes_only_the_asked_parts) {
    const json root = {{"x", 200}, {"y", 150}, {"width", 640}, {"height", 480}};
    fake_window_t w;
    EXPECT_TRUE(window_placement_apply(w, placement_part_position, root, one_monitor));
    ASSERT_EQ(w.sets.size(), 1u);
    EXPECT_TRUE(w.sets[0].move);
    EXPECT_FALSE(w.sets[0].size);
    EXPECT_EQ(w.sets[0].rect.x, 200);
    EXPECT_EQ(w.sets[0].rect.y, 150);

    EXPECT_TRUE(window_placement_apply(w, placement_part_size, root, one_monitor));
    EXPECT_FALSE(w.sets[1].move);
    EXPECT_TRUE(w.sets[1].size);
    EXPECT_EQ(w.sets[1].rect.width, 640);

    // Nothing stored: the window is left where it is.
    fake_window_t untouched;
    EXPECT_FALSE(window_placement_apply(untouched, 3, json(), one_monitor));
    EXPECT_FALSE(window_placement_apply(untouched, 3, json::object(), one_monitor));
    EXPECT_TRUE(untouched.sets.empty());
}

// At 192 DPI the scale is 2. The record keeps the restored rectangle 200,100,1600,1000 as
// 100,50,800,500, together with the maximized flag and the original style. Only the decorated bit
// is cleared while fullscreen.
TEST(window_placement, fullscreen_on_a_maximized_window_and_back) {
    const std::vector<monitor_dpi_info_t> hidpi{monitor(0, 0, 3840, 2160, 192)};
    fake_window_t w;
    w.is_maximized = true;
    w.rect = physical_rect_t{0, 0, 3840, 2100};
    w.restored = physical_rect_t{200, 100, 1600, 1000};
    fullscreen_info_t record;

    set_window_fullscreen(w, record, true, hidpi);
    EXPECT_TRUE(record.fullscreen);
    EXPECT_TRUE(record.maximized);
    EXPECT_DOUBLE_EQ(record.x, 100);
    EXPECT_DOUBLE_EQ(record.y, 50);
    EXPECT_DOUBLE_EQ(record.width, 800);
    EXPECT_DOUBLE_EQ(record.height, 500);
    EXPECT_EQ(record.style, window_style_decorated | window_style_resizable);
    EXPECT_TRUE(w.is_fullscreen);
    EXPECT_EQ(w.frame, window_style_resizable);  // no frame while fullscreen

    // Entering again keeps the state saved first.
    w.rect = physical_rect_t{0, 0, 3840, 2160};
    // A second enter while record.fullscreen is already set does not overwrite the record with the
    // fullscreen rectangle.
    set_window_fullscreen(w, record, true, hidpi);
    EXPECT_DOUBLE_EQ(record.width, 800);

    // Leaving sets the saved rectangle back in physical pixels (800 × 2 = 1600), puts the frame
    // back, and maximizes again, which is the one maximize call counted.
    set_window_fullscreen(w, record, false, hidpi);
    EXPECT_FALSE(record.fullscreen);
    EXPECT_FALSE(w.is_fullscreen);
    EXPECT_EQ(w.frame, window_style_decorated | window_style_resizable);
    ASSERT_FALSE(w.sets.empty());
    EXPECT_EQ(w.sets.back().rect, (physical_rect_t{200, 100, 1600, 1000}));
    EXPECT_EQ(w.maximize_calls, 1);
}

TEST(window_placement, the_fullscreen_record_travels_through_save_and_apply) {
    // The fields are x, y, width, height, style, ex_style, maximized and fullscreen, so this
    // record is fullscreen and not maximized. to_json writes all eight keys.
    fullscreen_info_t record{10.5, 20, 800, 600, window_style_decorated, 0, false, true};
    json root;
    fullscreen_info_to_json(root["fullscreen_info"], record);
    EXPECT_EQ(root["fullscreen_info"].size(), 8u);

    fake_window_t w;
    window_placement_save(root, one_monitor, w, 7);
    // The fake window is not fullscreen, yet the saved flag comes from the record, as does the
    // entry's copy of "fullscreen_info".
    EXPECT_EQ(root["fullscreen"], true);  // the record's flag
    const json& entry = root["display_configs"][0];
    EXPECT_EQ(entry["fullscreen_info"], root["fullscreen_info"]);
    EXPECT_EQ(entry["fullscreen"], true);

    // Applying with the fullscreen part switches the window from the record.
    fake_window_t target;
    EXPECT_TRUE(window_placement_apply(target, 7, root, one_monitor));
    EXPECT_TRUE(target.is_fullscreen);
    EXPECT_TRUE(target.sets.empty());  // position and size are not applied

    // A stored record that says windowed takes the window's own state and
    // leaves fullscreen with it.
    root["display_configs"][0]["fullscreen_info"]["fullscreen"] = false;
    fake_window_t windowed;
    windowed.is_fullscreen = true;
    EXPECT_TRUE(window_placement_apply(windowed, placement_part_fullscreen, root, one_monitor));
    EXPECT_FALSE(windowed.is_fullscreen);
    ASSERT_EQ(windowed.sets.size(), 1u);
    // The one move uses the fake's own default rectangle 100,80,800,600, not the record's
    // 10.5,20,800,600.
    EXPECT_EQ(windowed.sets[0].rect, (physical_rect_t{100, 80, 800, 600}));
}

// from_json accepts a record only when every key is present with the right type and a style fits
// in 32 bits. 1 << 33 and -1 both fail. On failure the target keeps its prior values, as the x and
// maximized checks show.
TEST(window_placement, fullscreen_records_read_back_only_when_complete) {
    const fullscreen_info_t original{1.25, -2, 300, 200, 3, 0, true, false};
    json j;
    fullscreen_info_to_json(j, original);
    fullscreen_info_t back;
    ASSERT_TRUE(fullscreen_info_from_json(back, j));
    EXPECT_DOUBLE_EQ(back.x, 1.25);
    EXPECT_DOUBLE_EQ(back.y, -2);
    EXPECT_EQ(back.style, 3u);
    EXPECT_TRUE(back.maximized);
    EXPECT_FALSE(back.fullscreen);

    test::captured_log_t log;
    json missing = j;
    missing.erase("ex_style");
    json negative = j;
    negative["style"] = -1;
    json wide = j;
    wide["style"] = 1ull << 33;
    json wrong = j;
    wrong["maximized"] = "yes";
    for (const json& bad : {missing, negative, wide, wrong, json(), json::array()}) {
        fullscreen_info_t r = original;
        EXPECT_FALSE(fullscreen_info_from_json(r, bad)) << bad.dump();
        EXPECT_DOUBLE_EQ(r.x, 1.25);
        EXPECT_TRUE(r.maximized);
    }
}

// Starting from no bits, both calls set window_style_decorated. The resizable bit follows the
// argument.
TEST(window_placement, set_window_resizable_keeps_the_frame) {
    fake_window_t w;
    w.frame = 0;
    set_window_resizable(w, false);
    EXPECT_EQ(w.frame, window_style_decorated);
    set_window_resizable(w, true);
    EXPECT_EQ(w.frame, window_style_decorated | window_style_resizable);
}

}  // namespace
