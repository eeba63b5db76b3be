// The controller's life: what it makes and in which order, its start-up
// object and registry, the first start, the page-loaded burst, teardown;
// the status texts; the connection feedback; the helpers.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "gui_fixture.h"
#include "mixer/mixer_fakes.h"
#include "mixer/standing_device.h"
#include "support/captured_log.h"

namespace gui_test {
namespace {

// Adds nothing to gui_test_base; each test makes its own controller with make_gui or
// make_loaded_gui, so anything set on the mixer or the transmitter beforehand is what the
// controller finds when it is built.
class gui_controller : public gui_test_base {};

TEST_F(gui_controller, makes_the_main_page_with_its_registry_and_start_up_object) {
    mixer->master_mute = true;  // the object carries the negation
    mixer->listenback_mute = false;
    // Made only after the mutes are set, because the start-up object in the page spec takes the
    // mixer's values at this point.
    make_gui();
    ASSERT_EQ(pages.size(), 1u);
    const gui_page_spec_t& s = page->spec;
    EXPECT_EQ(s.page, "html/standalone.html");
    EXPECT_EQ(s.width, 1360);
    EXPECT_EQ(s.height, 820);
    EXPECT_TRUE(s.preferences.reserved_1);
    EXPECT_TRUE(s.preferences.reserved_2);
    EXPECT_FALSE(s.preferences.transparent);
    EXPECT_EQ(s.parent, overlay->get_hwnd());

    std::vector<std::string> names;
    // Every handler must be registered with the plain handler and no handler_r; the names are
    // compared in order, so a new js2cpp message needs its name at the same place in the list
    // below.
    for (const page_message_handler_t& h : s.handlers) {
        names.push_back(h.name);
        EXPECT_TRUE(h.handler) << h.name;
        EXPECT_FALSE(h.handler_r) << h.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "js2cpp_on_click", "js2cpp_on_popup", "js2cpp_on_canvas", "js2cpp_page_loaded",
                         "js2cpp_canvas_touch", "js2cpp_meter_location", "js2cpp_set_mtcg_offset",
                         "js2cpp_set_tr_session_name", "js2cpp_set_tr_channel_label", "js2cpp_video_files_dropped",
                         "js2cpp_video_offset_changed", "js2cpp_video_seek_to_timecode", "js2cpp_video_start_time"}));

    const json& o = s.initial_state;
    // Exactly nine keys: a key added to the start-up object fails this count until the test lists
    // it, and the dump shows which one it is.
    EXPECT_EQ(o.size(), 9u) << o.dump();
    EXPECT_EQ(o.at("talkback_latch"), true) << "a press of Talk latches from a first start";
    EXPECT_EQ(o.at("master_mute"), false);
    EXPECT_EQ(o.at("listenback_mute"), true);
    EXPECT_EQ(o.at("password_enabled"), false);
    EXPECT_EQ(o.at("debug"), false);
    // is_number_float rejects an integer 0, so the volume must be stored as a double and not just
    // equal zero.
    EXPECT_TRUE(o.at("master_volume").is_number_float());
    EXPECT_DOUBLE_EQ(o.at("master_volume").get<double>(), 0.0);
    // Only the type of these three is checked; their values come from the mixer's defaults.
    for (const char* k : {"master_panner", "listenback_volume", "listenback_panner"})
        EXPECT_TRUE(o.at(k).is_number()) << k;

    // The page is made, told of its parent and bounds, then shown.
    EXPECT_EQ(log.events, (std::vector<std::string>{"made html/standalone.html", "parent changed", "bounds", "show"}));
    // The controller is the mixer's and the transmitter's.
    EXPECT_EQ(mixer->gui(), gui.get());
    // Both back-pointers must name this controller; the teardown test checks that both are cleared
    // to null.
    EXPECT_EQ(transmitter->gui(), gui.get());
}

// This test's home holds no settings file, so every value checked here is one of the controller's
// own defaults.
TEST_F(gui_controller, a_first_start_without_a_file) {
    make_gui();
    EXPECT_EQ(mixer->tr_channels.size(), 1u);
    // The default folder is Recordings inside the home's Documents, with a trailing slash; the
    // non-ASCII test shows XDG_DOCUMENTS_DIR replacing Documents.
    EXPECT_EQ(gui->media_file_dialog_last_dir, home_.file("Documents") + "/Veltrano Recordings/");
    EXPECT_EQ(gui->current_tab, current_tab_transmit);
    for (bool folded : {gui->midi_panel_collapsed, gui->mixer_panel_collapsed, gui->audio_panel_collapsed,
                        gui->video_panel_collapsed, gui->tr_users_panel_collapsed, gui->message_panel_collapsed})
        EXPECT_TRUE(folded);
    // Of all the panels checked, only the status panel starts unfolded.
    EXPECT_FALSE(gui->status_panel_collapsed);
    EXPECT_EQ(gui->tr_video_window_placement, json::object());
    EXPECT_EQ(gui->rc_video_window_placement, json::object());
}

TEST_F(gui_controller, teardown_saves_before_the_page_goes_and_detaches_everywhere) {
    make_gui();
    bool file_there_when_page_went = false;
    // The destroy hook records whether the settings file exists at that moment, which proves the
    // settings are saved before the page is destroyed.
    page->on_destroy = [&] { file_there_when_page_went = std::filesystem::exists(settings_path()); };
    auto ran = std::make_shared<bool>(false);
    // A call is queued but not run before the controller goes; the drain afterwards must find it
    // dropped, so ran stays false.
    gui->deferred_call([ran] { *ran = true; });
    gui.reset();
    drain();
    EXPECT_TRUE(file_there_when_page_went);
    EXPECT_FALSE(*ran);
    EXPECT_EQ(mixer->gui(), nullptr);
    EXPECT_EQ(transmitter->gui(), nullptr);
    // Destroying the page is the last thing logged.
    EXPECT_EQ(log.events.back(), "gone html/standalone.html");
}

TEST_F(gui_controller, page_loaded_sends_the_state_and_a_reload_sends_it_again) {
    make_gui();
    // Both changes are made before page-loaded, so the burst must reflect them: the receive tab
    // activates only the receiver tab, and the folded status panel gives is_collapse true for
    // tr_status_block.
    gui->current_tab = current_tab_receive;
    gui->status_panel_collapsed = true;
    ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
    drain();
    EXPECT_TRUE(gui->main_page_loaded.load());

    // One list, holding the single channel a first start makes.
    ASSERT_EQ(page->args_of("cpp2js_update_tr_channels_list").size(), 1u);
    EXPECT_EQ(page->args_of("cpp2js_update_tr_channels_list")[0].at("channels_list").size(), 1u);
    EXPECT_EQ(page->args_of("cpp2js_activate_receiver_tab").size(), 1u);
    EXPECT_TRUE(page->args_of("cpp2js_activate_transmitter_tab").empty());
    EXPECT_EQ(page->last_for("cpp2js_collapse_panel", "tr_status_block", "panel_id").at("is_collapse"), true);
    EXPECT_EQ(page->last_for("cpp2js_collapse_panel", "mixer_block", "panel_id").at("button_id"),
              "mixer_monitor_button");
    EXPECT_FALSE(page->last_for("cpp2js_change_value", "tr_session_name").is_null());
    EXPECT_FALSE(page->last_for("cpp2js_change_value", "tr_password_input").is_null());
    EXPECT_EQ(page->args_of("cpp2js_connection_status_changed").size(), 1u);
    // The eight status texts, in order.
    std::vector<std::string> status_ids;
    for (const page_call_t& c : page->calls) {
        // Timer texts change on their own and are skipped; the status_ texts are gathered in the
        // order they were sent.
        if (c.fn != "cpp2js_change_textContent" || is_timer_text(c)) continue;
        const std::string id = c.arg.at("control_id");
        if (id.rfind("status_", 0) == 0) status_ids.push_back(id);
    }
    EXPECT_EQ(status_ids, (std::vector<std::string>{"status_latency_text", "status_quality_text",
                                                    "status_output_text_midi", "status_input_text_midi",
                                                    "status_tr_sample_rate_text", "status_rc_sample_rate_text",
                                                    "status_input_text_audio", "status_output_text_audio"}));
    // With no input device, the audio input status reads None.
    EXPECT_EQ(page->last_for("cpp2js_change_textContent", "status_input_text_audio").at("label"), "None");

    // A second page-loaded, as on a reload, must repeat exactly as many calls: more would mean
    // duplicates, fewer a missed update.
    const size_t first = page->call_count();
    page->calls.clear();
    ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
    drain();
    EXPECT_EQ(page->call_count(), first);
}

TEST_F(gui_controller, page_loaded_logs_in_once_with_remembered_credentials) {
    struct case_t {
        bool keep_signed_in;
        size_t logins;
    };
    // Two cases share the test, with credentials kept and not kept; each case makes and tears down
    // its own controller.
    for (const case_t c : {case_t{true, 1}, case_t{false, 0}}) {
        SCOPED_TRACE(c.keep_signed_in);
        // The login happens before the controller exists, so whether the credentials are saved
        // depends only on keep_signed_in.
        transmitter->login("user", "secret", c.keep_signed_in, true, false, nullptr);
        env_.logins.wait_for(env_.logins.count());
        const size_t before = env_.logins.count();
        // The login is refused: the saved credentials stay, the panel offers a login again.
        env_.logins.reply(before - 1, 2);
        drain();
        make_gui();
        // Two page-loaded messages; the second arrives while the automatic login started by the
        // first is still unanswered, so at most one login may follow.
        for (int load = 0; load < 2; ++load) {
            ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
            drain();
        }
        // A reload while the first automatic login runs never logs in again.
        EXPECT_EQ(env_.logins.count() - before, c.logins);
        // Any automatic login is refused as well, so it is finished before the controller is
        // reset.
        if (env_.logins.count() > before) env_.logins.reply(env_.logins.count() - 1, 2);
        gui.reset();
        drain();
        // The refusals recorded boxes; the list is cleared so the next case starts empty.
        presenter.p->shown.clear();
    }
}

TEST_F(gui_controller, status_texts_line_and_routing_without_devices) {
    make_loaded_gui();
    gui->update_rc_gradient_line();
    gui->update_talkback_input_text();
    gui->update_listenback_output_text();
    gui->notify_mixer_listenback_channel_changed();
    drain();
    // at(0) throws when no line was sent, so a missing update fails the test instead of reading
    // past the end.
    const json line = page->args_of("cpp2js_rc_gradient_line_status_changed").at(0);
    EXPECT_EQ(line.dump(),
              R"({"color":"#FF0303","gradient_on":false,"message_text":"Output device is not configured. Please assign output device in application settings","text_color":"#FFFFFF"})");
    EXPECT_EQ(page->last_for("cpp2js_change_textContent", "talkback_input_text").at("label"), "None");
    EXPECT_EQ(page->last_for("cpp2js_change_textContent", "listenback_output_text").at("label"), "None");
    // With no listenback channel routed, the panner is hidden, its block has display none, and the
    // display value -1 matches the None entry in the popup below.
    EXPECT_EQ(page->last_for("cpp2js_change_display", "mixer_channel_panner_listenback").at("display"), "hidden");
    EXPECT_EQ(page->last_for("cpp2js_change_display", "listenback_mixer_channel_and_label_block").at("display"),
              "none");
    EXPECT_EQ(page->last_for("cpp2js_change_mixer_display_value", "mixer_channel_display_text_listenback").at("value"),
              "-1");
    EXPECT_EQ(page->last_for("cpp2js_update_popup_list", "mixer_channel_popup_listenback", "popup_element_name")
                  .at("elements")
                  .dump(),
              R"([{"element_name":"None","element_value":-1},{"element_name":"Mixer Master","element_value":-2}])");
}

// The receive tab's bar and the status block for an output device that is
// chosen but cannot run (its JACK server went away), beside none and one
// that runs.
TEST_F(gui_controller, the_bar_and_status_name_an_output_device_that_cannot_run) {
    // Used only by the third case, the device that runs.
    mixer_test::standing_device_t running;
    make_loaded_gui();
    struct case_t {
        const char* name;
        std::shared_ptr<ad_cx_t> device;
        const char* bar;
        const char* status;
    };
    // The same two updates are checked for three outputs: none, a handle whose device is detached,
    // and one that runs; the bar and the status text differ for each.
    const case_t cases[] = {
        {"none", nullptr,
         "Output device is not configured. Please assign output device in application settings", "None"},
        {"cannot run", mixer_test::detached_handle(),
         "Output device is not available. Please check it or assign another in application settings",
         "Unknown (not available)"},
        {"runs", running.handle, "No audio. No session connected or no stream on connected sessions",
         "JACK: Standing"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        mixer->output_device = c.device;
        // Calls are cleared and both updates are made directly, so the calls read below come only
        // from this device.
        page->calls.clear();
        gui->update_rc_gradient_line();
        gui->update_status_texts();
        drain();
        const auto lines = page->args_of("cpp2js_rc_gradient_line_status_changed");
        // Each call of update_rc_gradient_line must send exactly one bar update.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].at("message_text"), c.bar);
        EXPECT_EQ(page->last_for("cpp2js_change_textContent", "status_output_text_audio").at("label"), c.status);
    }
    // Put back to none so the mixer keeps no handle from this test once the cases end.
    mixer->output_device = nullptr;
}

TEST_F(gui_controller, connection_feedback_shows_one_login_error_per_change_and_offers_updates) {
    make_loaded_gui();
    struct case_t {
        const char* name;
        int32_t code;
        bool update;
        size_t boxes;
    };
    // Code 2 (refused) must show exactly one warning box titled Login Error; code 0 with an update
    // must show no box and offer the update panel.
    for (const case_t c : {case_t{"refused", 2, false, 1}, case_t{"granted with an update", 0, true, 0}}) {
        SCOPED_TRACE(c.name);
        presenter.p->shown.clear();
        page->calls.clear();
        transmitter->login("user", "secret", false, false, false, nullptr);
        env_.logins.wait_for(env_.logins.count());
        con_info_t ci;
        ci.code = static_cast<decltype(ci.code)>(c.code);
        ci.host = "127.0.0.1:1";
        ci.access_token = "token";
        ci.update_available = c.update;
        ci.update_link = "https://example.invalid/update";
        ci.update_message = "A new version";
        // The last login's completion is called directly with ci, as if the service had answered.
        env_.logins.at(env_.logins.count() - 1).on_done(ci);
        drain();
        size_t boxes = 0;
        for (const auto& s : presenter.p->shown)
            if (s.title == "Login Error" && s.kind == shared::message_kind_e::warning) ++boxes;
        EXPECT_EQ(boxes, c.boxes);
        const std::vector<json> panels = page->args_of("cpp2js_activate_message_panel");
        if (c.update) {
            // Every change of the connection offers it again (a loaded
            // machine may see the client fail meanwhile).
            ASSERT_GE(panels.size(), 1u);
            // The first panel carries the update link and message in the colours shown, with
            // timer_time_ms 0.
            EXPECT_EQ(panels[0].dump(),
                      R"({"button_color":"#272728","button_text":"Cancel","button_text_color":"#007D99","link":"https://example.invalid/update","link_color":"#00FFFF","panel_color":"#007D99","panel_id":"tr_info_message_block","text":"A new version","text_color":"#FFFFFF","timer_time_ms":0})");
        } else {
            EXPECT_TRUE(panels.empty());
        }
        ASSERT_FALSE(page->args_of("cpp2js_connection_status_changed").empty());
        // The server name shows the host only when access is granted (code 0); on a refusal it is
        // empty.
        EXPECT_EQ(page->args_of("cpp2js_connection_status_changed").back().at("server_name"),
                  c.code == 0 ? "127.0.0.1:1" : "");
    }
}

TEST_F(gui_controller, login_error_boxes_never_stack) {
    // A presenter whose box lets another status change arrive while it is up.
    class reentrant_presenter_t : public test::recording_presenter_t {
    public:
        void show_message(const std::string& t, const std::string& x, shared::message_kind_e k) override {
            recording_presenter_t::show_message(t, x, k);
            if (again) {
                // The callback is moved out before it runs, so a nested show_message from inside f
                // finds again empty and the nesting stops after one level.
                auto f = std::move(again);
                f();
            }
        }
        std::function<void()> again;
    };
    auto p = std::make_shared<reentrant_presenter_t>();
    auto previous = shared::set_presenter(p);
    make_loaded_gui();
    transmitter->login("user", "secret", false, false, false, nullptr);
    env_.logins.wait_for(1);
    // A second status change arrives while the first Login Error box is still up; it must not add
    // a second box.
    p->again = [this] { gui->connection_status_changed(); };
    env_.logins.reply(0, 2);
    drain();
    shared::set_presenter(previous);
    EXPECT_EQ(p->shown.size(), 1u);
    // Checked before shown[0] is read, so an empty list fails instead of indexing out of range.
    ASSERT_FALSE(p->shown.empty());
    EXPECT_EQ(p->shown[0].text, "wrong username and/or password");
}

TEST(gui_helpers, texts_levels_prefixes_and_rectangles) {
    struct strip_t {
        const char* host;
        const char* shown;
    };
    // Only a host made of a label and then the known suffix is cut to that first label; an
    // address, a host with more after the suffix, or a bare suffix stays whole.
    for (const strip_t s : {strip_t{"eu1.veltrano.net", "eu1"}, strip_t{"10.0.0.7", "10.0.0.7"},
                            strip_t{"eu1.veltrano.net.example", "eu1.veltrano.net.example"},
                            strip_t{".veltrano.net", ".veltrano.net"}})
        EXPECT_EQ(strip_domain_suffix(s.host), s.shown) << s.host;
    EXPECT_EQ(standalone_gui_t::version_text(), "3.99.20250703");
    // The 0 dB and -20 dB levels differ by exactly a factor of ten.
    EXPECT_FLOAT_EQ(meter_level_from_db(0.0f), 0.85714287f);
    EXPECT_FLOAT_EQ(meter_level_from_db(-20.0f), 0.085714287f);
    EXPECT_TRUE(starts_with_rc_prefix("rc_connect_button"));
    // Prefixes count only at the very start and are case-sensitive: tr_rc_ is no rc prefix, and
    // TR_x is no tr prefix.
    EXPECT_FALSE(starts_with_rc_prefix("tr_rc_"));
    EXPECT_TRUE(starts_with_tr_prefix("tr_"));
    EXPECT_FALSE(starts_with_tr_prefix("TR_x"));
    // Integers and fractions are both read into the double fields.
    const gui_rect_t r = rect_from_json(json{{"left", 1}, {"top", 2.5}, {"width", 300}, {"height", 16}});
    EXPECT_EQ((std::vector<double>{r.left, r.top, r.width, r.height}), (std::vector<double>{1, 2.5, 300, 16}));
    // A string or null value, and a missing field, each give 0.
    const gui_rect_t bad = rect_from_json(json{{"left", "1"}, {"top", nullptr}});
    EXPECT_EQ((std::vector<double>{bad.left, bad.top, bad.width, bad.height}), (std::vector<double>{0, 0, 0, 0}));
}

TEST_F(gui_controller, recorded_files_and_a_non_ascii_recordings_folder) {
    const std::string docs = home_.file("Dokumente für Ö");
    // The variable is set only for this test; the controller builds its recordings folder from it,
    // so non-ASCII letters and spaces must come through unchanged.
    test::scoped_env_t env("XDG_DOCUMENTS_DIR", docs);
    make_gui();
    EXPECT_EQ(gui->media_file_dialog_last_dir, docs + "/Veltrano Recordings/");
    const std::string folder = docs + "/Veltrano Recordings";
    // A directory with a wav name, an upper-case extension and an extra extension: only a.wav is
    // listed, so a file must be a regular file whose final extension matches in lower case.
    std::filesystem::create_directories(folder + "/dir.wav");
    test::write_file(folder + "/a.wav", "x");
    test::write_file(folder + "/B.WAV", "x");
    test::write_file(folder + "/c.wav.txt", "x");
    EXPECT_EQ(gui->list_recorded_files("wav"), std::vector<std::string>{folder + "/a.wav"});
    // The wall clock text is always eight characters long, whatever the time.
    EXPECT_EQ(gui->wallclock_text().size(), 8u);
}

}  // namespace
}  // namespace gui_test
