// The dialog pages over recording pages and a dialog-window host that makes
// no window: what each opener builds, how each page closes, and what the
// pages' clicks, checkboxes and popups change.
#include "gui_fixture.h"

#include <set>

#include "transmitter/saved_login.h"

namespace gui_test {
namespace {

// A fixture over the common GUI base, with helpers that find a dialog's page, read its handlers
// and count how often a page file was built.
class gui_dialogs : public gui_test_base {
protected:
    // The open dialog page made from `file`; null when none.
    recording_page_t* page_of(const std::string& file) {
        // Scans the five dialog slots and matches a page by the file it loads; the cast holds
        // because the page host in these tests builds recording pages.
        for (const auto& v : {gui->login_view, gui->recent_view, gui->settings_view, gui->user_dialog_view,
                              gui->add_tr_channels_view}) {
            auto* p = static_cast<recording_page_t*>(v.get());
            if (p != nullptr && p->spec.page == file) return p;
        }
        return nullptr;
    }
    static std::set<std::string> handler_names(const recording_page_t& p) {
        std::set<std::string> names;
        for (const page_message_handler_t& h : p.spec.handlers) names.insert(h.name);
        return names;
    }
    void click(recording_page_t* p, json m) {
        // The message type is set last, so the caller's fields stay and the message always reads
        // as a click.
        m["message_type"] = "js2cpp_on_click";
        ASSERT_TRUE(p->deliver(m));
    }
    size_t made(const std::string& file) const {
        size_t n = 0;
        for (const std::string& e : log.events) n += e == "made " + file ? 1 : 0;
        return n;
    }
};

TEST_F(gui_dialogs, each_opener_builds_its_page_and_window) {
    make_loaded_gui();
    struct row_t {
        const char* name;
        std::function<void()> open;
        const char* file;
        int32_t width, height;
        const char* title;
        bool system_menu;
        std::set<std::string> handlers;
    };
    // Most dialogs handle only clicks.
    const std::set<std::string> click_only{"js2cpp_on_click"};
    // Each row gives an opener, its page file, size, window title, system menu flag and handler
    // names. Login with servers is 32 pixels taller than without, and an empty recent list has a
    // height of 40.
    const row_t rows[] = {
        {"login", [&] { gui->activate_login_view(false); }, "html/login.html", 350, 176, "Login", true,
         {"js2cpp_on_click", "js2cpp_on_checkbox"}},
        {"login with servers", [&] { gui->activate_login_view(true); }, "html/login.html", 350, 208, "Login", true,
         {"js2cpp_on_click", "js2cpp_on_checkbox"}},
        {"recent, none", [&] { gui->activate_recent_view(current_tab_transmit, 10, 20); }, "html/recent.html", 220,
         40, "Recent Sessions", true, click_only},
        {"settings", [&] { gui->activate_settings_view(); drain(); }, "html/settings.html", 740, 540, "Settings", true,
         {"js2cpp_on_click", "js2cpp_on_popup", "js2cpp_on_checkbox", "js2cpp_settings_loaded",
          "js2cpp_on_session_start_time_changed"}},
        {"user name", [&] { gui->activate_user_dialog_view(); }, "html/user_name.html", 240, 130,
         "Identification Required", false, click_only},
        {"add channels", [&] { gui->activate_add_tr_channels_view(); }, "html/add_tr_channels.html", 220, 94,
         "Add Streaming Channels", false, click_only},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared for each row, so the log holds only this opener's three events.
        log.events.clear();
        r.open();
        recording_page_t* p = page_of(r.file);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->spec.width, r.width);
        EXPECT_EQ(p->spec.height, r.height);
        EXPECT_EQ(handler_names(*p), r.handlers);
        // The window is looked up by its title, and its size must match the page's.
        auto w = windows->find(r.title);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->params.width, r.width);
        EXPECT_EQ(w->params.height, r.height);
        EXPECT_EQ(w->params.has_system_menu, r.system_menu);
        EXPECT_TRUE(w->shown);
        // The page learns its window, then shows.
        const std::vector<std::string> expected{"made " + std::string(r.file), "parent changed", "show"};
        EXPECT_EQ(log.events, expected);
        // Only the settings page takes the first window option.
        EXPECT_EQ(p->spec.preferences.reserved_1, std::string(r.file) == "html/settings.html");
        // Close them all again before the next row.
        for (const char* name : {"login_view", "recent_view", "settings_view"}) gui->deactivate_view_by_name(name);
        gui->deactivate_user_dialog_view();
        gui->deactivate_add_tr_channels_view();
        // Each row's window is closed before the next row, so every row starts with none open.
        EXPECT_EQ(windows->open_count(), 0u);
    }
}

TEST_F(gui_dialogs, opening_twice_keeps_one_page_and_queued_settings_requests_make_one) {
    make_loaded_gui();
    gui->activate_login_view(false);
    gui->activate_login_view(true);
    // The second login call reuses the open page, so the window keeps the 176 height of the first
    // call rather than the 208 of the server variant.
    EXPECT_EQ(made("html/login.html"), 1u);
    EXPECT_EQ(windows->find("Login")->params.height, 176);

    // Two requests queued before either ran.
    gui->activate_settings_view();
    // Both requests are queued before drain runs either; the second finds the page already made
    // and builds no other.
    gui->activate_settings_view();
    drain();
    EXPECT_EQ(made("html/settings.html"), 1u);
    // The login window and the settings window.
    EXPECT_EQ(windows->open_count(), 2u);
}

TEST_F(gui_dialogs, login_startup_object_keeps_the_stored_user_and_lists_the_servers) {
    make_loaded_gui();
    gui->activate_login_view(true);
    // The login page's initial state holds every field the page reads.
    const json o = page_of("html/login.html")->spec.initial_state;
    for (const char* key : {"server_list", "username", "server_selection", "auto_login", "login_enable", "remember_me",
                            "server_selection_enable", "password"})
        EXPECT_TRUE(o.contains(key)) << key;
    // The server list starts with the automatic entry, which is also the current selection.
    EXPECT_EQ(o["server_list"][0], (json{{"element_name", "automatic selection"}, {"element_value", "automatic selection"}}));
    EXPECT_EQ(o["server_selection"], "automatic selection");
    EXPECT_EQ(o["server_selection_enable"], true);
    EXPECT_EQ(o["login_enable"], true);
    // Servers follow that entry; here "eu1.veltrano.net" shows as "eu1" and keeps the full host as
    // its value.
    EXPECT_EQ(standalone_gui_t::login_server_elements({std::make_shared<server_info_t>(server_info_t{1.0f, "eu1.veltrano.net", "x"})})[1],
              (json{{"element_name", "eu1"}, {"element_value", "eu1.veltrano.net"}}));
}

TEST_F(gui_dialogs, login_button_logs_in_with_the_page_values_and_closes) {
    make_loaded_gui();
    gui->activate_login_view(false);
    recording_page_t* p = page_of("html/login.html");
    ASSERT_NE(p, nullptr);
    // With all five fields present and of the right types, the login runs and the page closes
    // without a drain.
    click(p, {{"control_id", "login_login_button"},
              {"username", "ann"},
              {"password", "secret"},
              {"server", "automatic selection"},
              {"auto_login", false},
              {"remember_me", true}});
    EXPECT_EQ(gui->login_view, nullptr);
    EXPECT_EQ(windows->open_count(), 0u);
    ASSERT_EQ(env_.logins.count(), 1u);
    EXPECT_EQ(env_.logins.at(0).username, "ann");
    EXPECT_EQ(env_.logins.at(0).password, "secret");
    // The login that this page starts carries no hint.
    EXPECT_EQ(env_.logins.at(0).hint, "");
}

TEST_F(gui_dialogs, login_with_a_server_gone_from_the_list_warns_and_still_logs_in) {
    make_loaded_gui();
    gui->activate_login_view(true);
    // A server that is no longer listed still leads to a login, after one message box warns about
    // it.
    click(page_of("html/login.html"), {{"control_id", "login_login_button"},
                                       {"username", "ann"},
                                       {"password", "pw"},
                                       {"server", "gone.veltrano.net"},
                                       {"auto_login", true},
                                       {"remember_me", true}});
    ASSERT_EQ(presenter.p->shown.size(), 1u);
    EXPECT_EQ(presenter.p->shown[0].title, "Login Error");
    EXPECT_EQ(presenter.p->shown[0].text, "Selected login server is no longer in the server list.");
    EXPECT_EQ(env_.logins.count(), 1u);
}

TEST_F(gui_dialogs, bad_login_messages_change_nothing) {
    make_loaded_gui();
    gui->activate_login_view(false);
    // A click with no fields, one with a number as the user name and one with a string as
    // auto_login; each must leave the page open and start no login.
    const json bad[] = {
        {{"control_id", "login_login_button"}},
        {{"control_id", "login_login_button"}, {"username", 1}, {"password", "p"}, {"server", "automatic selection"},
         {"auto_login", true}, {"remember_me", true}},
        {{"control_id", "login_login_button"}, {"username", "u"}, {"password", "p"}, {"server", "automatic selection"},
         {"auto_login", "yes"}, {"remember_me", true}},
    };
    for (const json& m : bad) {
        click(page_of("html/login.html"), m);
        EXPECT_NE(gui->login_view, nullptr) << m.dump();
    }
    EXPECT_EQ(env_.logins.count(), 0u);
}

TEST_F(gui_dialogs, login_checkboxes_set_the_credentials_flags) {
    make_loaded_gui();
    gui->activate_login_view(false);
    recording_page_t* p = page_of("html/login.html");
    auto box = [&](const char* id, bool c) {
        ASSERT_TRUE(p->deliver(json{{"message_type", "js2cpp_on_checkbox"}, {"control_id", id}, {"checked", c}}));
    };
    box("login_auto_login_checkbox", true);
    box("login_remember_me_checkbox", true);
    EXPECT_TRUE(transmitter->get_credentials().auto_login);
    EXPECT_TRUE(transmitter->get_credentials().keep_signed_in);
    // Turning off remember-me also clears auto-login, while auto-login can then be turned on again
    // by itself.
    box("login_remember_me_checkbox", false);
    EXPECT_FALSE(transmitter->get_credentials().keep_signed_in);
    EXPECT_FALSE(transmitter->get_credentials().auto_login);
    box("login_auto_login_checkbox", true);
    EXPECT_TRUE(transmitter->get_credentials().auto_login);
}

TEST_F(gui_dialogs, close_requests_close_login_recent_and_settings_and_settings_saves) {
    make_loaded_gui();
    gui->activate_login_view(false);
    gui->activate_recent_view(current_tab_receive, 0, 0);
    gui->activate_settings_view();
    drain();
    ASSERT_NE(gui->settings_view, nullptr);
    // The settings file is removed first, so its presence afterwards shows that closing the
    // settings window saved it.
    std::filesystem::remove(settings_path());
    // Each close goes through the window host by title, as a user's close would.
    windows->request_close("Login");
    windows->request_close("Recent Sessions");
    windows->request_close("Settings");
    EXPECT_EQ(gui->login_view, nullptr);
    EXPECT_EQ(gui->recent_view, nullptr);
    EXPECT_EQ(gui->settings_view, nullptr);
    EXPECT_TRUE(std::filesystem::exists(settings_path()));
    EXPECT_EQ(windows->open_count(), 0u);
}

TEST_F(gui_dialogs, recent_size_follows_the_list) {
    // Thirty names of 10 bytes each.
    for (int i = 0; i < 30; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Session_%02d", i);  // 10 bytes
        transmitter->add_recent_session(name);
    }
    make_loaded_gui();
    gui->activate_recent_view(current_tab_transmit, 5, 6);
    recording_page_t* p = page_of("html/recent.html");
    ASSERT_NE(p, nullptr);
    // A 10-byte name would need 9 * 10 + 40 = 130, so the width stays at 220, the same as for an
    // empty list.
    EXPECT_EQ(p->spec.width, 220);
    // The height grows by 32 per name on top of 40 but stops at 552, which is sixteen rows; thirty
    // names would need 32 * 30 + 40 = 1000.
    EXPECT_EQ(p->spec.height, 552);
    EXPECT_EQ(p->spec.initial_state["tab_prefix"], "tr");
    EXPECT_EQ(p->spec.initial_state["sessions_list"].size(), 30u);
    // Closed first, so the next call builds a new page from the longer list.
    gui->deactivate_recent_view();

    // A name of 30 bytes widens it.
    transmitter->add_recent_session(std::string(30, 'x'));
    gui->activate_recent_view(current_tab_transmit, 5, 6);
    // Nine pixels per byte of the longest name plus 40 gives 9 * 30 + 40 = 310, which is above
    // 220.
    EXPECT_EQ(page_of("html/recent.html")->spec.width, 9 * 30 + 40);
}

TEST_F(gui_dialogs, receive_recent_list_skips_empty_names_and_clicks_count_shown_names) {
    // Two of the four sessions have empty names.
    receiver->add_recent_session("", "https://x/a");
    receiver->add_recent_session("Mix B", "https://x/b");
    receiver->add_recent_session("", "https://x/c");
    receiver->add_recent_session("Mix A", "https://x/d");
    make_loaded_gui();
    gui->activate_recent_view(current_tab_receive, 0, 0);
    recording_page_t* p = page_of("html/recent.html");
    ASSERT_NE(p, nullptr);
    const json list = p->spec.initial_state["sessions_list"];
    ASSERT_EQ(list.size(), 2u);
    // Only the two named sessions are shown: 32 * 2 + 40 = 104.
    EXPECT_EQ(p->spec.height, 32 * 2 + 40);
    // Delete the second shown name: it is the second name of the list.
    const std::string second = list[1];
    click(p, {{"control_id", "rc_recent_session_delete_button"}, {"index", 1}});
    const std::vector<std::string> names = receiver->recent_session_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0], second);
    ASSERT_FALSE(p->args_of("cpp2js_update_sessions_list").empty());
    // After the delete, the page gets the remaining names.
    EXPECT_EQ(p->args_of("cpp2js_update_sessions_list").back()["sessions_list"], json(names));
}

TEST_F(gui_dialogs, recent_clicks_out_of_range_or_mistyped_change_nothing) {
    transmitter->add_recent_session("Mix A");
    make_loaded_gui();
    gui->activate_recent_view(current_tab_transmit, 0, 0);
    recording_page_t* p = page_of("html/recent.html");
    const std::string before = transmitter->get_session_name();
    // 1 is past the single session, -1 is negative, "0" is a string and 0.5 is not an integer;
    // each is ignored by both the label and the delete button.
    for (const json& index : {json(1), json(-1), json("0"), json(0.5)}) {
        click(p, {{"control_id", "tr_recent_session_label"}, {"index", index}});
        click(p, {{"control_id", "tr_recent_session_delete_button"}, {"index", index}});
    }
    EXPECT_EQ(transmitter->get_session_name(), before);
    EXPECT_EQ(transmitter->recent_sessions_copy().size(), 1u);
    EXPECT_NE(gui->recent_view, nullptr);

    // A valid label click takes that session's name and closes the list.
    click(p, {{"control_id", "tr_recent_session_label"}, {"index", 0}});
    EXPECT_EQ(transmitter->get_session_name(), "Mix A");
    EXPECT_EQ(gui->recent_view, nullptr);
}

TEST_F(gui_dialogs, add_channels_while_streaming_asks_and_no_opens_nothing) {
    make_loaded_gui();
    transmitter->set_streaming(true);
    // While streaming, opening asks first; "no" builds no page and opens no window.
    presenter.p->answers.push_back(shared::answer_e::no);
    gui->activate_add_tr_channels_view();
    EXPECT_EQ(made("html/add_tr_channels.html"), 0u);
    EXPECT_EQ(windows->open_count(), 0u);
    presenter.p->answers.push_back(shared::answer_e::yes);
    gui->activate_add_tr_channels_view();
    recording_page_t* p = page_of("html/add_tr_channels.html");
    ASSERT_NE(p, nullptr);
    transmitter->set_streaming(false);

    const size_t before = mixer->tr_channels.size();
    click(p, {{"control_id", "channels_number_ok_button"}, {"value", "2"}});  // a string: refused
    EXPECT_NE(gui->add_tr_channels_view, nullptr);
    // A number adds that many transmit channels and closes the dialog.
    click(p, {{"control_id", "channels_number_ok_button"}, {"value", 2}});
    EXPECT_EQ(mixer->tr_channels.size(), before + 2);
    EXPECT_EQ(gui->add_tr_channels_view, nullptr);
}

TEST_F(gui_dialogs, user_name_ok_stores_the_name_and_closes) {
    make_loaded_gui();
    gui->activate_user_dialog_view();
    recording_page_t* p = page_of("html/user_name.html");
    ASSERT_NE(p, nullptr);
    // A non-ASCII name is kept as given, stored on the receiver and echoed to the main page's
    // user-name field.
    click(p, {{"control_id", "user_dialog_ok_button"}, {"value", "Zoë"}});
    EXPECT_EQ(receiver->user_name(), "Zoë");
    EXPECT_EQ(gui->user_dialog_view, nullptr);
    EXPECT_EQ(page->last_for("cpp2js_change_value", "rc_user_name")["value"], "Zoë");
}

TEST_F(gui_dialogs, view_names_other_than_the_three_close_nothing) {
    make_loaded_gui();
    gui->activate_user_dialog_view();
    gui->activate_login_view(false);
    // Only "login_view", "recent_view" and "settings_view" close by name, matched exactly: the two
    // other dialog names, an empty name and the upper-case form are all ignored.
    for (const char* name : {"user_dialog_view", "add_tr_channels_view", "", "LOGIN_VIEW"})
        gui->deactivate_view_by_name(name);
    EXPECT_NE(gui->user_dialog_view, nullptr);
    EXPECT_NE(gui->login_view, nullptr);
    gui->deactivate_view_by_name("login_view");
    EXPECT_EQ(gui->login_view, nullptr);
}

TEST_F(gui_dialogs, main_page_clicks_open_the_dialogs) {
    make_loaded_gui();
    // With both the alt and cmd keys reported, the login page opens with its server selection
    // enabled, as activate_login_view(true) does.
    click(page, {{"control_id", "tr_login_button"}, {"alt_key_pressed", true}, {"cmd_key_pressed", true}});
    ASSERT_NE(gui->login_view, nullptr);
    EXPECT_EQ(page_of("html/login.html")->spec.initial_state["server_selection_enable"], true);
    click(page, {{"control_id", "settings_button"}});
    EXPECT_EQ(gui->settings_view, nullptr);  // built after the click
    drain();
    EXPECT_NE(gui->settings_view, nullptr);
    // The receive tab's recent button opens the list with the "rc" prefix.
    click(page, {{"control_id", "rc_recent_button"}, {"left", 10}, {"top", 20}});
    ASSERT_NE(gui->recent_view, nullptr);
    EXPECT_EQ(page_of("html/recent.html")->spec.initial_state["tab_prefix"], "rc");
    // Without streaming, the plus button opens the add-channels page with no question asked.
    click(page, {{"control_id", "tr_streaming_channel_plus_button"}});
    EXPECT_NE(gui->add_tr_channels_view, nullptr);
}

TEST_F(gui_dialogs, randomized_session_name_is_never_the_old_one) {
    make_loaded_gui();
    transmitter->set_randomize_session_link(true);
    // Repeated so that a random draw matching the old name would show up; each new name starts
    // with "Session #".
    for (int i = 0; i < 20; ++i) {
        const std::string before = transmitter->get_session_name();
        gui->randomize_session_name();
        const std::string after = transmitter->get_session_name();
        EXPECT_NE(after, before);
        EXPECT_EQ(after.rfind("Session #", 0), 0u) << after;
    }
    // With randomizing off, the call leaves the name as it is.
    transmitter->set_randomize_session_link(false);
    const std::string kept = transmitter->get_session_name();
    gui->randomize_session_name();
    EXPECT_EQ(transmitter->get_session_name(), kept);
}

}  // namespace
}  // namespace gui_test
