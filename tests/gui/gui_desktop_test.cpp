// The controller on the desktop's own services, each in a child run of this
// program so that what it changes stays there:
// - links and the recordings folder go to the default application that a
//   private XDG data and configuration folder name (a helper writing its
//   argument), and only web links and the folder ever do;
// - Alt and Shift held through XTest on a private Xvfb are what a channel
//   popup reads.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "gui_fixture.h"
#include "support/run_program.h"

namespace gui_test {
namespace {

constexpr const char* child_env = "VELTRANO_GUI_DESKTOP_CHILD";

class gui_desktop : public gui_test_base {
protected:
    // Runs one disabled test of this suite in a child of this program with
    // the environment as it is now; its exit status and output.
    static test::program_result_t run_child(const std::string& test_name) {
        return test::run_program({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_color=no",
                                  "--gtest_filter=gui_desktop." + test_name},
                                 true);
    }
    // The controller on the desktop's own calls, its page loaded.
    void make_gui_on_the_desktop() {
        gui_setup_t s = setup();
        s.desktop = std::shared_ptr<desktop_calls_it>(make_gtk_desktop_calls());
        real_desktop = s.desktop;
        gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, s);
        page = pages.back();
        ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
        drain();
    }
    void send(json message) {
        ASSERT_TRUE(page->deliver(message)) << message.dump();
        drain();
    }
    std::shared_ptr<desktop_calls_it> real_desktop;
};

// The lines of a file, as a set (launched helpers may finish in any order).
std::set<std::string> lines_of(const std::string& path) {
    std::set<std::string> out;
    std::istringstream in(test::read_file(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

TEST_F(gui_desktop, links_and_the_recordings_folder_reach_the_default_application_and_nothing_else_does) {
    test::temp_dir_t dir;
    const std::string root = dir.path().string();
    ASSERT_EQ(root.find(' '), std::string::npos);
    const std::string launched = root + "/launched.txt";
    // The helper is the default for every kind of link the page could send,
    // so only the controller's refusal keeps a link from it.
    std::filesystem::create_directories(root + "/data/applications");
    std::filesystem::create_directories(root + "/config");
    test::write_file(root + "/open-helper", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + launched + "\n");
    chmod((root + "/open-helper").c_str(), 0755);
    const char* types[] = {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/javascript",
                           "inode/directory", "text/plain"};
    std::string mime_list, defaults = "[Default Applications]\n";
    for (const char* t : types) {
        mime_list += std::string(t) + ";";
        defaults += std::string(t) + "=veltrano-open-test.desktop\n";
    }
    test::write_file(root + "/data/applications/veltrano-open-test.desktop",
                     "[Desktop Entry]\nType=Application\nName=Open test\nNoDisplay=true\nExec=" + root +
                         "/open-helper %u\nMimeType=" + mime_list + "\n");
    test::write_file(root + "/config/mimeapps.list", defaults);
    test::write_file(root + "/secret.txt", "not for the browser\n");

    test::scoped_env_t data("XDG_DATA_HOME", root + "/data");
    test::scoped_env_t config("XDG_CONFIG_HOME", root + "/config");
    test::scoped_env_t child(child_env, root);
    const test::program_result_t r = run_child("DISABLED_launch_child");
    const std::string shortfall = test::child_test_shortfall(r, "gui_desktop.DISABLED_launch_child");
    ASSERT_TRUE(shortfall.empty()) << shortfall;

    // The folder leaves as its file URI ("h%C3%B6me", "Veltrano%20Recordings");
    // GIO hands a local file to "%u" as its path, which must come out whole.
    const std::string folder = root + "/h\u00f6me/Documents/Veltrano Recordings";
    const std::set<std::string> expected = {"https://example.invalid/from-the-page", folder};
    EXPECT_TRUE(test::gtk_spin_until([&] { return lines_of(launched).size() >= expected.size(); }))
        << test::read_file(launched);
    EXPECT_EQ(lines_of(launched), expected) << test::read_file(launched);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(gui_desktop, DISABLED_launch_child) {
    const char* root = getenv(child_env);
    if (root == nullptr) GTEST_SKIP() << "run by its parent test";
    // A home whose name is not ASCII; the documents folder follows it.
    test::scoped_env_t home("HOME", std::string(root) + "/h\u00f6me");
    unsetenv("XDG_DOCUMENTS_DIR");
    make_gui_on_the_desktop();
    // The refused ones first: had one been launched, it would be in the
    // helper's file before the others.
    send({{"message_type", "js2cpp_on_click"}, {"control_id", "rc_info_message_link"}, {"link", "javascript:alert(1)"}});
    send({{"message_type", "js2cpp_on_click"},
          {"control_id", "tr_info_message_link"},
          {"link", "file://" + std::string(root) + "/secret.txt"}});
    send({{"message_type", "js2cpp_on_click"},
          {"control_id", "tr_info_message_link"},
          {"link", "https://example.invalid/from-the-page"}});
    send({{"message_type", "js2cpp_on_click"}, {"control_id", "rc_audio_folder_button"}});
}

TEST_F(gui_desktop, alt_and_shift_held_on_the_keyboard_steer_a_channel_popup) {
    // A private Xvfb for the child: the keys it holds reach no other test.
    test::scoped_env_t display("DISPLAY", "");
    test::scoped_env_t child(child_env, "1");
    const test::program_result_t r = run_child("DISABLED_keys_child");
    const std::string shortfall = test::child_test_shortfall(r, "gui_desktop.DISABLED_keys_child");
    ASSERT_TRUE(shortfall.empty()) << shortfall;
}

TEST_F(gui_desktop, DISABLED_keys_child) {
    if (getenv(child_env) == nullptr) GTEST_SKIP() << "run by its parent test";
    make_gui_on_the_desktop();
    mixer->add_tr_channels(2);  // three transmit channels
    drain();
    Display* xd = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const KeyCode alt = XKeysymToKeycode(xd, XK_Alt_L);
    const KeyCode shift = XKeysymToKeycode(xd, XK_Shift_L);
    ASSERT_NE(alt, 0);
    ASSERT_NE(shift, 0);
    auto hold = [&](KeyCode key, bool down) {
        XTestFakeKeyEvent(xd, key, down ? True : False, CurrentTime);
        XFlush(xd);
    };
    struct case_t {
        bool alt, shift;
        std::vector<int32_t> inputs;
    };
    for (const case_t& c : {case_t{true, false, {4, 4, 4}}, case_t{true, true, {0, 4, 5}},
                            case_t{false, true, {0, 4, 0}}, case_t{false, false, {0, 4, 0}}}) {
        SCOPED_TRACE(testing::Message() << "alt " << c.alt << " shift " << c.shift);
        hold(alt, c.alt);
        hold(shift, c.shift);
        ASSERT_TRUE(test::gtk_spin_until([&] {
            const modifier_state_t m = real_desktop->modifier_state();
            return m.alt == c.alt && m.shift == c.shift;
        })) << "the keyboard never showed the keys";
        for (int32_t i = 0; i < 3; ++i) mixer->set_tr_channel_input(i, 0);
        send({{"message_type", "js2cpp_on_popup"}, {"control_id", "tr_streaming_channel_popup"}, {"value", "4"},
              {"index", 1}});
        std::vector<int32_t> inputs;
        for (const auto& ch : mixer->tr_channels) inputs.push_back(ch->assigned_input);
        EXPECT_EQ(inputs, c.inputs);
    }
    hold(alt, false);
    hold(shift, false);
}

}  // namespace
}  // namespace gui_test
