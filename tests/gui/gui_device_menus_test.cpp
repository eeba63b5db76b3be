// The listenback and talkback device menus: their models from a device
// list, and what the controller does with a choice.
#include "desktop/fake_popup_menu.h"
#include "gui/gui_device_menus.h"
#include "gui_fixture.h"

namespace gui_test {
namespace {

// The lines of a menu as "text[*][-]" (checked, disabled), submenus in
// brackets; separators as "|".
std::string outline(const popup_menu_t& menu) {
    std::string out;
    for (const popup_menu_item_t& i : menu) {
        // Entries are joined with ", " only between them, so a one-item menu has no comma and
        // separators sit as "|" in the running list.
        if (!out.empty()) out += ", ";
        if (i.kind == popup_menu_item_kind_e::separator) {
            out += "|";
            continue;
        }
        out += i.text;
        if (i.checked) out += "*";
        if (i.disabled) out += "-";
        // Recurses, so nested menus show as brackets within brackets; a submenu with no items
        // prints as "[]", which is how a device with no channels appears.
        if (i.kind == popup_menu_item_kind_e::submenu) out += " [" + outline(i.submenu) + "]";
    }
    return out;
}

// Finds the id of the line named `text` under the device's line, either directly below it
// (talkback inputs, or the single output of a one-channel device such as "ASIO: Mono") or one
// level down inside a group such as "Mono Output". It returns 0 when the device or the text is
// missing, and the caller's count check then fails.
int32_t id_of(const popup_menu_t& menu, const std::string& device, const std::string& text) {
    const popup_menu_item_t* d = find_popup_menu_line(menu, device);
    if (!d) return 0;
    for (const popup_menu_item_t& group : d->submenu) {
        if (group.kind == popup_menu_item_kind_e::item && group.text == text) return group.id;
        for (const popup_menu_item_t& i : group.submenu)
            if (i.text == text) return i.id;
    }
    return 0;
}

json device_list() {
    // Each entry has the element_name/element_value shape of the page's popup lists; the ids skip
    // 1 and 2, so a device's id and its place in the list differ.
    auto e = [](const char* name, int id) { return json{{"element_name", name}, {"element_value", id}}; };
    return json::array({e("None", 0), e("ASIO: Two", 3), e("ASIO: Four", 4), e("WASAPI: Speakers", 5),
                        e("ASIO: Realtek ASIO", 6), e("ASIO: Silent", 7), e("ASIO: Mono", 8)});
}

int32_t channels(int32_t id) {
    // Channel counts by device id; "ASIO: Silent" (7) and any id not listed get 0, which both
    // menus show as a disabled device with an empty submenu.
    switch (id) {
        case 3: return 2;
        case 4: return 4;
        case 5: return 2;
        case 6: return 2;
        case 8: return 1;
        default: return 0;
    }
}

TEST(gui_device_menus, the_listenback_menu_offers_mono_outputs_and_overlapping_pairs) {
    device_menu_state_t s;
    s.devices = device_list();
    // Output device 5 is "WASAPI: Speakers", so its listenback line is disabled and marked as in
    // use. Chosen device 4 with left 1 and right 2 checks "Outputs 2-3", since channels count from
    // 0 here and from 1 in the text.
    s.output_device = 5;
    s.chosen_device = 4;
    s.left = 1;
    s.right = 2;
    s.channel_count = channels;
    const listenback_menu_t m = build_listenback_menu(s);
    EXPECT_EQ(outline(m.menu),
              "None, |, Mixer Master Section, |, "
              "ASIO: Two [Mono Output [Output 1, Output 2], Stereo Output [Outputs 1-2]], "
              "ASIO: Four* [Mono Output [Output 1, Output 2, Output 3, Output 4], "
              "Stereo Output* [Outputs 1-2, Outputs 2-3*, Outputs 3-4]], "
              "WASAPI: Speakers - In Use by System Output- [], ASIO: Silent- [], ASIO: Mono [Output 1]");

    // Ids from 10 in build order, each with what the mixer takes.
    EXPECT_EQ(m.choices.size(), 2u + 3u + 7u + 1u);
    // Thirteen choices: "None" and the master section, three for "ASIO: Two" (two mono, one pair),
    // seven for "ASIO: Four" (four mono, three overlapping pairs) and one for "ASIO: Mono". Their
    // ids run from 10 to 22.
    EXPECT_EQ(m.choices.begin()->first, 10);
    EXPECT_EQ(m.choices.rbegin()->first, 22);
    // Each choice is {device id, left, right} with zero-based channels and right -1 for a mono
    // output, so "Outputs 3-4" of device 4 is {4, 2, 3}.
    const struct {
        const char* device;
        const char* item;
        listenback_choice_t choice;
    } rows[] = {{"ASIO: Two", "Outputs 1-2", {3, 0, 1}},
                {"ASIO: Four", "Output 3", {4, 2, -1}},
                {"ASIO: Four", "Outputs 3-4", {4, 2, 3}},
                {"ASIO: Mono", "Output 1", {8, 0, -1}}};
    for (const auto& r : rows) {
        const int32_t id = id_of(m.menu, r.device, r.item);
        ASSERT_TRUE(m.choices.count(id)) << r.device << " " << r.item;
        EXPECT_EQ(m.choices.at(id), r.choice) << r.device << " " << r.item;
    }
    // "None" takes the first id, 10, with no device and no channels.
    EXPECT_EQ(m.choices.at(10), (listenback_choice_t{0, -1, -1}));
    // The master section takes id 11: the output device with -2 for both channels, the values the
    // "into the master section" case below sets to get it checked.
    EXPECT_EQ(m.choices.at(11), (listenback_choice_t{5, -2, -2}));
}

TEST(gui_device_menus, listenback_checks_follow_the_mixer) {
    device_menu_state_t s;
    s.devices = device_list();
    s.channel_count = channels;
    struct case_t {
        const char* name;
        int32_t output, chosen, left, right;
        const char* head;  // the first four lines
        const char* two;   // "ASIO: Two"'s line
    } cases[] = {
        // Without an output device the master section is not chosen, though
        // both ids are 0.
        {"nothing chosen, no output device", 0, 0, -1, -1, "None*, |, Mixer Master Section-, |",
         "ASIO: Two [Mono Output [Output 1, Output 2], Stereo Output [Outputs 1-2]]"},
        {"into the master section", 5, 5, -2, -2, "None, |, Mixer Master Section*, |",
         "ASIO: Two [Mono Output [Output 1, Output 2], Stereo Output [Outputs 1-2]]"},
        {"mono output 2", 5, 3, 1, -1, "None, |, Mixer Master Section, |",
         "ASIO: Two* [Mono Output* [Output 1, Output 2*], Stereo Output [Outputs 1-2]]"},
    };
    // Only the chosen state changes between cases; the device list and channel counts stay as set
    // above.
    for (const case_t& c : cases) {
        s.output_device = c.output;
        s.chosen_device = c.chosen;
        s.left = c.left;
        s.right = c.right;
        const std::string o = outline(build_listenback_menu(s).menu);
        // Only the head's length of the outline is compared, so the later lines need not be
        // spelled out for every case.
        EXPECT_EQ(o.substr(0, std::string(c.head).size()), c.head) << c.name;
        EXPECT_NE(o.find(c.two), std::string::npos) << c.name << ": " << o;
    }
}

TEST(gui_device_menus, the_talkback_menu_lists_inputs_under_the_latch) {
    device_menu_state_t s;
    s.devices = device_list();
    s.chosen_device = 3;
    s.left = 1;
    s.latch = true;
    s.channel_count = channels;
    const popup_menu_t m = build_talkback_menu(s);
    EXPECT_EQ(outline(m),
              "Talkback Latch*, |, None, ASIO: Two* [Input 1, Input 2*], "
              "ASIO: Four [Input 1, Input 2, Input 3, Input 4], WASAPI: Speakers [Input 1, Input 2], "
              "ASIO: Silent- [], ASIO: Mono [Input 1]");
    // The latch and "None" carry fixed command ids rather than the numbered ids the inputs get.
    EXPECT_EQ(m[0].id, talkback_latch_command);
    EXPECT_EQ(m[2].id, talkback_none_command);
    // Device 4's fourth input gets 4003.
    EXPECT_EQ(id_of(m, "ASIO: Four", "Input 4"), 4003);

    s.chosen_device = 0;
    s.latch = false;
    // The 24 characters cover exactly "Talkback Latch, |, None*": with no device chosen, "None" is
    // the checked line.
    EXPECT_EQ(outline(build_talkback_menu(s)).substr(0, 24), "Talkback Latch, |, None*");
    // A device list that is not an array leaves only the latch and its separator.
    s.devices = "not a list";
    EXPECT_EQ(outline(build_talkback_menu(s)), "Talkback Latch, |");
}

// ---- the controller ------------------------------------------------------------------------

class gui_device_menus_gui : public gui_test_base {
protected:
    // Builds the controller with the fake presenter as its menu host and loads the page. It then
    // clears the page's recorded calls so each test sees only what it caused.
    void make_gui_with_menus() {
        gui_setup_t s = setup();
        s.menus = menus;
        gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, std::move(s));
        page = pages.back();
        ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
        drain();
        page->calls.clear();
    }
    // Records each menu it is asked to show and answers from `answers`; the cancel test queues no
    // answer.
    std::shared_ptr<fake_popup_menu_presenter_t> menus = std::make_shared<fake_popup_menu_presenter_t>();
};

TEST_F(gui_device_menus_gui, the_latch_choice_flips_the_latch_and_ends_an_active_talkback) {
    make_gui_with_menus();
    struct case_t {
        const char* name;
        bool latch, talking;
        bool latch_after;
        size_t status_calls;
    } cases[] = {
        {"latched and talking", true, true, false, 1},
        {"not latched, talking", false, true, true, 1},
        {"latched, idle", true, false, false, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        page->calls.clear();
        mixer->talkback_latch = c.latch;
        mixer->talkback_enabled = c.talking;
        menus->answers = {talkback_latch_command};
        gui->open_talkback_device_and_channel_menu();
        drain();
        ASSERT_EQ(menus->shown.size() > 0, true);
        // The latch line shows the mode as it was before the choice.
        EXPECT_EQ(menus->shown.back().at(0).checked, c.latch);
        EXPECT_EQ(mixer->talkback_latch.load(), c.latch_after);
        // Talkback ends in every case, whether the latch turns on or off.
        EXPECT_FALSE(mixer->talkback_enabled.load());
        const std::vector<json> status = page->args_of("cpp2js_talkback_status_changed");
        // A talkback status message goes out only when talkback had been active.
        ASSERT_EQ(status.size(), c.status_calls);
        if (!status.empty()) {
            EXPECT_EQ(status[0], (json{{"status", false}}));
        }
        // The page's talk hint follows the mode.
        const std::vector<json> latch = page->args_of("cpp2js_talkback_latch_changed");
        ASSERT_EQ(latch.size(), 1u);
        EXPECT_EQ(latch[0], (json{{"is_on", c.latch_after}}));
    }
    // value() defaults to true here, so a missing key cannot pass, since the last case leaves the
    // latch off.
    EXPECT_EQ(gui->main_page_startup_object().value("talkback_latch", true), mixer->talkback_latch.load());
    // A reloaded page hears the latch as it is now, not as it was when the
    // page was made.
    page->calls.clear();
    ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
    drain();
    const std::vector<json> again = page->args_of("cpp2js_talkback_latch_changed");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], (json{{"is_on", false}}));
}

TEST_F(gui_device_menus_gui, cancelling_either_menu_changes_nothing) {
    make_gui_with_menus();
    mixer->talkback_latch = true;
    mixer->talkback_enabled = true;
    // An arbitrary index, to see that cancelling leaves it alone.
    mixer->talkback_input_channel_index = 3;
    const int32_t talk = mixer->get_talkback_listenback_device_id(true);
    const int32_t listen = mixer->get_talkback_listenback_device_id(false);
    const int32_t left = mixer->get_listenback_output_channel(0);
    gui->open_talkback_device_and_channel_menu();
    gui->open_listenback_device_and_channel_menu();
    drain();
    ASSERT_EQ(menus->shown.size(), 2u);
    // shown[1] is the listenback menu, opened second.
    EXPECT_EQ(find_popup_menu_line(menus->shown[1], "Mixer Master Section")->disabled, true) << "no output device";
    EXPECT_TRUE(mixer->talkback_latch.load());
    EXPECT_TRUE(mixer->talkback_enabled.load());
    EXPECT_EQ(mixer->talkback_input_channel_index, 3);
    EXPECT_EQ(mixer->get_talkback_listenback_device_id(true), talk);
    EXPECT_EQ(mixer->get_talkback_listenback_device_id(false), listen);
    EXPECT_EQ(mixer->get_listenback_output_channel(0), left);
    // Neither cancelled menu sent anything to the page.
    EXPECT_EQ(page->call_count(), 0u);
}

TEST_F(gui_device_menus_gui, none_in_the_talkback_menu_chooses_no_device) {
    make_gui_with_menus();
    menus->answers = {talkback_none_command};
    gui->open_talkback_device_and_channel_menu();
    drain();
    EXPECT_EQ(mixer->get_talkback_listenback_device_id(true), 0);
    // The mixer took the choice: it refreshed the talkback input text.
    EXPECT_GT(page->call_count(), 0u);
}

TEST_F(gui_device_menus_gui, the_buttons_open_their_menus_after_the_click) {
    make_gui_with_menus();
    for (const char* id : {"talkback_input_button", "listenback_output_button"}) {
        menus->shown.clear();
        // Delivery returns before any menu shows; the menu appears only once drain runs the queued
        // work.
        ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_on_click"}, {"control_id", id}}));
        EXPECT_TRUE(menus->shown.empty()) << id << ": not inside the click";
        drain();
        ASSERT_EQ(menus->shown.size(), 1u) << id;
        const bool talkback = std::string(id) == "talkback_input_button";
        // The first line tells the two menus apart.
        EXPECT_EQ(menus->shown[0].at(0).text, talkback ? "Talkback Latch" : "None") << id;
    }
}

}  // namespace
}  // namespace gui_test
