// The web view host in a real WebKitGTK view on an X display, with the echo
// page of the html folder beside this test program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/gtk_display.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "desktop/dpi_conversions.h"
#include "foundation/process_helpers.h"
#include "webview/overlay_composition.h"
#include "webview/root_window_registry.h"
#include "webview/web_view.h"

namespace {

using nlohmann::json;

// The path of this source file, handed to html_path_module_dir to locate the html folder used by
// page().
const char* anchor = __FILE__;

// Full path of a page in that folder, for example .../html/echo.html.
std::string page(const std::string& name) {
    return shared::html_path_module_dir(anchor).folder + "/html/" + name;
}

class web_view_gtk : public test::gtk_suite_t {
protected:
    // The data and cache homes point into a temporary folder before the GTK suite starts, so
    // whatever the web views store during the suite lands there and is deleted in
    // TearDownTestSuite.
    static void SetUpTestSuite() {
        home_ = new test::temp_dir_t();
        std::filesystem::create_directories(home_->file("data"));
        std::filesystem::create_directories(home_->file("cache"));
        setenv("XDG_DATA_HOME", home_->file("data").c_str(), 1);
        setenv("XDG_CACHE_HOME", home_->file("cache").c_str(), 1);
        gtk_suite_t::SetUpTestSuite();
        // One app id for the whole suite, set after the environment is in place.
        web_view_t::set_app_id("com.kestrelfolk.veltrano-test");
    }
    static void TearDownTestSuite() {
        // GTK is shut down first, then the temporary home is deleted.
        gtk_suite_t::TearDownTestSuite();
        delete home_;
        home_ = nullptr;
    }

    // Runs the GTK loop until `done` or 30 s (a loaded machine starts the
    // web process slowly).
    template <class Pred>
    static bool pump_until(Pred done) {
        // A deadline on the monotonic clock, so changes to the wall clock cannot cut the wait
        // short or stretch it.
        const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (!done()) {
            if (g_get_monotonic_time() >= end) return false;
            // One non-blocking iteration; when nothing was pending, a 2 ms sleep keeps the loop
            // from spinning the CPU.
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
        }
        return true;
    }

    // Every message of the given types, in arrival order.
    std::vector<page_message_handler_t> recording(std::initializer_list<const char*> types) {
        std::vector<page_message_handler_t> out;
        // Each handler appends the whole message to messages; the third field is left null.
        for (const char* t : types) out.push_back({t, [this](const json& m) { messages.push_back(m); }, nullptr});
        return out;
    }
    size_t count(const std::string& type) const {
        size_t n = 0;
        // A message without message_type counts under the empty type.
        for (const json& m : messages) n += m.value("message_type", "") == type ? 1 : 0;
        return n;
    }
    const json& last(const std::string& type) const {
        // A static null JSON, returned by reference when no message of that type has arrived.
        static const json none;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->value("message_type", "") == type) return *it;
        return none;
    }

    // A shown overlay window with the echo page as its main child, loaded.
    std::unique_ptr<web_view_t> open_echo(overlay_composition_t& window, const json& initial_state = nullptr) {
        // The view is placed in the given window and records all four types; the wait below ends
        // once a js2cpp_loaded message is recorded, and a timeout is reported by EXPECT while the
        // view is still returned.
        auto view = std::make_unique<web_view_t>(page("echo.html"), 400, 300,
                                                 recording({"js2cpp_loaded", "js2cpp_echo", "js2cpp_painted", "js2cpp_files"}),
                                                 initial_state, window.get_hwnd());
        view->show(true);
        window.show(true);
        EXPECT_TRUE(pump_until([&] { return count("js2cpp_loaded") > 0; }));
        return view;
    }

    // Calls cpp2js_echo and waits for the page's answer.
    bool echo(web_view_t& view, const json& arg) {
        // Counted before the call, so only an answer that arrives after it ends the wait.
        const size_t before = count("js2cpp_echo");
        view.call_js("cpp2js_echo", arg);
        return pump_until([&] { return count("js2cpp_echo") > before; });
    }

    std::vector<json> messages;
    // Shared by the whole suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
    static test::temp_dir_t* home_;
};
test::temp_dir_t* web_view_gtk::home_ = nullptr;

TEST_F(web_view_gtk, the_echo_page_round_trip) {
    overlay_composition_t window(480, 360, nullptr);
    auto view = std::make_unique<web_view_t>(page("echo.html"), 400, 300,
                                             recording({"js2cpp_loaded", "js2cpp_echo"}), nullptr, window.get_hwnd());
    // Made before the WebKit view exists: dropped, not queued.
    EXPECT_FALSE(view->is_ready());
    view->call_js("cpp2js_echo", json{{"early", true}});
    view->execute_js("kf.post({message_type: 'js2cpp_echo', early: true});");
    view->show(true);
    window.show(true);
    // The page ran and posted js2cpp_loaded, so the WebKit view now exists.
    ASSERT_TRUE(pump_until([&] { return count("js2cpp_loaded") > 0; }));
    EXPECT_TRUE(view->is_ready());
    // The host widget is the overlay window's only child.
    EXPECT_EQ(window.children(), std::vector<GtkWidget*>{view->get_hwnd()});
    // The page saw kf_cpp as null.
    EXPECT_TRUE(last("js2cpp_loaded").contains("kf_cpp"));
    EXPECT_TRUE(last("js2cpp_loaded")["kf_cpp"].is_null());

    ASSERT_TRUE(echo(*view, json{{"a", 1}}));
    EXPECT_EQ(count("js2cpp_echo"), 1u);  // the early calls never arrived
    // The page reports the raw envelope it received, which must match call_envelope byte for byte.
    EXPECT_EQ(last("js2cpp_echo")["envelope"], R"({"message_type":"kf_js2cpp_call","fn":"cpp2js_echo","arg":{"a":1}})");
    EXPECT_EQ(last("js2cpp_echo")["arg"], json({{"a", 1}}));
    ASSERT_TRUE(echo(*view, nullptr));
    EXPECT_EQ(last("js2cpp_echo")["envelope"], R"({"message_type":"kf_js2cpp_call","fn":"cpp2js_echo","arg":null})");

    // A new handler replaces the old one; an unregistered type is logged by
    // its type and size, never its content.
    std::vector<json> replaced;
    // From here echoes go to replaced, not to messages.
    view->register_message_handler("js2cpp_echo", [&](const json& m) { replaced.push_back(m); });
    view->call_js("cpp2js_echo", "second");
    ASSERT_TRUE(pump_until([&] { return !replaced.empty(); }));
    EXPECT_EQ(replaced[0]["arg"], "second");

    // Log capture starts here, so only the lines below are checked.
    test::captured_log_t log;
    view->unregister_message_handler("js2cpp_echo");
    view->unregister_message_handler("js2cpp_never");  // nothing
    view->call_js("cpp2js_echo", "secret-password");
    ASSERT_TRUE(pump_until([&] { return log.count("unrecognized message type: js2cpp_echo received") > 0; }));
    EXPECT_EQ(log.text().find("secret-password"), std::string::npos) << log.text();
    view->register_message_handler_r("js2cpp_r", nullptr);
    EXPECT_EQ(log.count("web_view_t::register_message_handler_r unimplemented"), 1u);
}

TEST_F(web_view_gtk, every_document_finds_the_initial_state) {
    overlay_composition_t window(480, 360, nullptr);
    // Non-ASCII text, an array and a double, compared as whole JSON after the trip through the
    // page.
    const json state = {{"user", "Zoë"}, {"channels", {1, 2}}, {"gain", 0.5}};
    auto view = open_echo(window, state);
    EXPECT_EQ(last("js2cpp_loaded")["kf_cpp"], state);
    // A reload installs the same object again.
    view->execute_js("location.reload();");
    ASSERT_TRUE(pump_until([&] { return count("js2cpp_loaded") == 2; }));
    EXPECT_EQ(last("js2cpp_loaded")["kf_cpp"], state);
}

TEST_F(web_view_gtk, placement_size_and_a_transparent_page_above) {
    overlay_composition_t window(480, 360, nullptr);
    // No handlers and no state: the view becomes the overlay's main child.
    web_view_t main_page(page("echo.html"), 400, 300, window.get_hwnd());
    GtkWidget* overlay = window.get_container();
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(overlay)), main_page.get_hwnd());  // the page underneath
    // Before the WebKit view exists a bounds change tells nobody.
    main_page.update_bounds();
    EXPECT_EQ(main_page.position_notices(), 0u);

    web_view_preferences_t clear;
    clear.transparent = true;
    // The full constructor with preferences: no handlers, no state, a transparent page.
    web_view_t above(page("echo.html"), 200, 100, {}, nullptr, clear, window.get_hwnd());
    EXPECT_EQ(gtk_widget_get_parent(above.get_hwnd()), overlay);
    EXPECT_NE(gtk_bin_get_child(GTK_BIN(overlay)), above.get_hwnd());  // an overlay child, above the page
    const int scale = gtk_widget_get_scale_factor(above.get_hwnd());
    above.set_size(250, 120);
    above.set_position(30, 40);
    int w = 0, h = 0;
    gtk_widget_get_size_request(above.get_hwnd(), &w, &h);
    // The request times the scale equals the size at the window's dpi, truncated: 250 at 144 dpi
    // and scale 1 asks for 375; at 192 dpi and scale 2 it asks for 250 logical, 500 device pixels.
    EXPECT_EQ(w * scale, static_cast<int>(250.0 * window_dpi(above.get_hwnd()) / 96.0));
    EXPECT_EQ(h * scale, static_cast<int>(120.0 * window_dpi(above.get_hwnd()) / 96.0));
    // The position becomes the start and top margins unchanged, with no dpi scaling.
    EXPECT_EQ(gtk_widget_get_margin_start(above.get_hwnd()), 30);
    EXPECT_EQ(gtk_widget_get_margin_top(above.get_hwnd()), 40);
    // Hidden until shown.
    EXPECT_FALSE(gtk_widget_get_visible(above.get_hwnd()));
    above.show(true);
    EXPECT_TRUE(gtk_widget_get_visible(above.get_hwnd()));
    // Both WebKit views must exist before a bounds update is counted.
    ASSERT_TRUE(pump_until([&] { return main_page.is_ready() && above.is_ready(); }));
    main_page.update_bounds();
    // Now the main page's update_bounds reaches its WebKit view once.
    EXPECT_EQ(main_page.position_notices(), 1u);
}

TEST_F(web_view_gtk, failing_scripts_are_logged_with_their_text_when_short) {
    overlay_composition_t window(480, 360, nullptr);
    auto view = open_echo(window);
    test::captured_log_t log;
    // A failing script of 799 bytes is logged with its text, one of 800
    // bytes without it.
    auto failing = [](size_t size, char mark) {
        // A script that throws, followed by a line comment padded with x to the exact size; the
        // mark tells the two failures apart in the log.
        std::string s = "throw new Error('" + std::string(1, mark) + "');//";
        s.append(size - s.size(), 'x');
        return s;
    };
    const std::string short_script = failing(799, 'a');
    const std::string long_script = failing(800, 'b');
    ASSERT_EQ(short_script.size(), 799u);
    view->execute_js(short_script);
    view->execute_js(long_script);
    // Both scripts fail, each with one failure line, before the text lines are counted.
    ASSERT_TRUE(pump_until([&] { return log.count("webkit_web_view_evaluate_javascript failed") == 2; }));
    EXPECT_EQ(log.count("web_view_t::execute_js the script which fail: "), 1u);
    EXPECT_EQ(log.count(short_script), 1u);
    // The long script's text, recognisable by its b mark, never reaches the log.
    EXPECT_EQ(log.count("throw new Error('b')"), 0u);
}

TEST_F(web_view_gtk, a_view_dropped_early_or_by_its_own_handler_is_never_touched_again) {
    overlay_composition_t window(480, 360, nullptr);
    // Gone before WebKit was asked for a view.
    auto early = std::make_unique<web_view_t>(page("echo.html"), 100, 100, window.get_hwnd());
    // Destroyed before any main-loop iteration; the iterations below let anything queued for it
    // run, and the test only needs them not to touch the freed view.
    early.reset();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);

    // A handler that destroys its own view.
    std::unique_ptr<web_view_t> view;
    bool destroyed = false;
    view = std::make_unique<web_view_t>(page("echo.html"), 400, 300,
                                        std::vector<page_message_handler_t>{{"js2cpp_loaded",
                                                                             [&](const json&) {
                                                                                 // Destroys the view from inside its own handler
                                                                                 // while the message is still being dispatched.
                                                                                 view.reset();
                                                                                 destroyed = true;
                                                                             },
                                                                             nullptr}},
                                        nullptr, window.get_hwnd());
    view->show(true);
    window.show(true);
    ASSERT_TRUE(pump_until([&] { return destroyed; }));
    // The destroyed view's widget has left the overlay window.
    EXPECT_EQ(window.child_count(), 0);
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST_F(web_view_gtk, the_page_gets_no_developer_tools_and_no_zoom) {
    overlay_composition_t window(480, 360, nullptr);
    auto view = open_echo(window);
    // The WebKit view is the first child of the host widget.
    GList* children = gtk_container_get_children(GTK_CONTAINER(view->get_hwnd()));
    ASSERT_NE(children, nullptr);
    WebKitWebView* web = WEBKIT_WEB_VIEW(children->data);
    g_list_free(children);
    WebKitSettings* settings = webkit_web_view_get_settings(web);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
    EXPECT_FALSE(webkit_settings_get_enable_back_forward_navigation_gestures(settings));
    webkit_web_view_set_zoom_level(web, 2.0);  // what a pinch or a zoom key would do
    // The zoom change is undone, so the level stays 1.
    EXPECT_EQ(webkit_web_view_get_zoom_level(web), 1.0);
    // The context menu signal is answered "handled": no menu.
    gboolean handled = FALSE;
    WebKitContextMenu* menu = webkit_context_menu_new();
    g_signal_emit_by_name(web, "context-menu", menu, static_cast<GdkEvent*>(nullptr),
                          static_cast<WebKitHitTestResult*>(nullptr), &handled);
    g_object_unref(menu);
    EXPECT_TRUE(handled);
}

TEST_F(web_view_gtk, a_page_is_painted_without_compositing_unless_asked) {
    // Composited, each change of a time code costs the web process a frame
    // of the whole page; only a page over a GL picture needs it.
    struct case_t {
        bool composited;
        bool painted;
    };
    // Default preferences must give the NEVER acceleration policy; composited ones must give any
    // other policy.
    for (const case_t c : {case_t{false, true}, case_t{true, false}}) {
        SCOPED_TRACE(c.composited ? "composited" : "default");
        overlay_composition_t window(480, 360, nullptr);
        web_view_preferences_t prefs;
        prefs.composited = c.composited;
        web_view_t view(page("echo.html"), 400, 300, {}, nullptr, prefs, window.get_hwnd());
        GList* children = nullptr;
        // The WebKit view appears in the host widget only after main-loop iterations, so the test
        // polls for the first child.
        ASSERT_TRUE(pump_until([&] {
            children = gtk_container_get_children(GTK_CONTAINER(view.get_hwnd()));
            return children != nullptr;
        }));
        WebKitWebView* web = WEBKIT_WEB_VIEW(children->data);
        g_list_free(children);
        const WebKitHardwareAccelerationPolicy policy =
            webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(web));
        EXPECT_EQ(policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, c.painted);
    }
}

TEST_F(web_view_gtk, navigation_outside_the_html_folder_is_refused) {
    overlay_composition_t window(480, 360, nullptr);
    auto view = open_echo(window);
    test::captured_log_t log;
    view->execute_js("location.href = 'file:///etc/hostname';");
    // Both refusals are logged with the target URI, one for a file outside the folder and one for
    // another scheme.
    ASSERT_TRUE(pump_until([&] { return log.count("navigation to file:///etc/hostname refused") > 0; }));
    view->execute_js("location.assign('https://example.com/');");
    ASSERT_TRUE(pump_until([&] { return log.count("navigation to https://example.com/ refused") > 0; }));
    // The page is still there.
    ASSERT_TRUE(echo(*view, 1));
    // Still one js2cpp_loaded: neither navigation loaded a new document.
    EXPECT_EQ(count("js2cpp_loaded"), 1u);

    // A page outside the folder is never opened.
    test::temp_dir_t dir;
    // The page would post js2cpp_loaded if it ever ran.
    test::write_file(dir.file("outside.html"), "<script>kf.post({message_type:'js2cpp_loaded'})</script>");
    // Created without a parent window; loading is refused and logged instead of opening the file.
    web_view_t outside(dir.file("outside.html"), 100, 100, recording({"js2cpp_loaded"}), nullptr, nullptr);
    ASSERT_TRUE(pump_until([&] { return log.count("is not in the html folder") > 0; }));
    EXPECT_TRUE(outside.is_ready());  // calls are still accepted, and reach nothing
}

TEST_F(web_view_gtk, a_throwing_handler_is_caught_and_the_page_carries_on) {
    overlay_composition_t window(480, 360, nullptr);
    auto view = open_echo(window);
    test::captured_log_t log;
    int survived = 0;
    view->register_message_handler("js2cpp_echo", [&](const json& m) {
        (void)m.at("arg").get<int>();  // a text where a number belongs throws
        ++survived;
    });
    view->call_js("cpp2js_echo", "not a number");
    // The exception from the first handler call is caught and logged with the message type.
    ASSERT_TRUE(pump_until([&] { return log.count("on_message_from_js handler of js2cpp_echo failed") > 0; }));
    view->call_js("cpp2js_echo", 5);
    // The handler still runs for the next message, with a number this time.
    ASSERT_TRUE(pump_until([&] { return survived == 1; }));
}

TEST_F(web_view_gtk, file_paths_come_only_from_a_gtk_drop) {
    overlay_composition_t window(480, 360, nullptr);
    auto view = open_echo(window);
    auto post = [&](const json& message) {
        const size_t before = count("js2cpp_files");
        // Sends the message to the page, which posts it back, so it arrives through the host's
        // message path.
        view->call_js("cpp2js_post", message);
        return pump_until([&] { return count("js2cpp_files") > before; });
    };
    // The page's own paths are removed, with or without "has_files".
    ASSERT_TRUE(post({{"message_type", "js2cpp_files"}, {"file_paths", {"/etc/shadow"}}}));
    EXPECT_FALSE(last("js2cpp_files").contains("file_paths"));
    ASSERT_TRUE(post({{"message_type", "js2cpp_files"}, {"has_files", true}, {"file_paths", {"/etc/shadow"}}}));
    // has_files without a drop yields an empty list, never the page's paths.
    EXPECT_EQ(last("js2cpp_files")["file_paths"], json::array());

    // A drop that GTK delivers on the view: the real selection data of a
    // file list, handed to the view's "drag-data-received" as GTK does. The
    // test stops the signal before WebKit's own handler, which would need a
    // real drag.
    test::temp_dir_t dir;
    // Two real files, one with a space in its name, turned into file URIs below.
    test::write_file(dir.file("take one.wav"), "RIFF");
    test::write_file(dir.file("b.mov"), "mov");
    const std::vector<std::string> paths = {dir.file("take one.wav"), dir.file("b.mov")};
    // A private selection, so the test neither reads nor replaces the user's clipboard.
    GtkClipboard* clipboard = gtk_clipboard_get(gdk_atom_intern_static_string("VELTRANO_TEST_DROP"));
    // Static because the captureless get callback below cannot capture; cleared in case the test
    // runs again in this process.
    static std::vector<std::string> uris;
    uris.clear();
    for (const std::string& p : paths) {
        // g_filename_to_uri escapes the space; the allocated string is copied and freed.
        gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        uris.emplace_back(u);
        g_free(u);
    }
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // The get callback fills the selection with the NULL-terminated URI list; the clear callback
    // has nothing to free.
    ASSERT_TRUE(gtk_clipboard_set_with_data(
        clipboard, &target, 1,
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
            std::vector<gchar*> list;
            for (std::string& u : uris) list.push_back(u.data());
            list.push_back(nullptr);
            gtk_selection_data_set_uris(data, list.data());
        },
        [](GtkClipboard*, gpointer) {}, nullptr));
    // Requests the contents synchronously; GTK calls the get callback above to produce real
    // uri-list selection data.
    GtkSelectionData* selection =
        gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"));
    ASSERT_NE(selection, nullptr);

    GList* children = gtk_container_get_children(GTK_CONTAINER(view->get_hwnd()));
    ASSERT_NE(children, nullptr);
    GtkWidget* web = GTK_WIDGET(children->data);
    g_list_free(children);
    // Connected after the view's own handler, so that one runs first; stopping the emission here
    // keeps WebKit's class handler from running.
    const gulong stop = g_signal_connect(web, "drag-data-received",
                                         G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, gint, gint, GtkSelectionData*,
                                                        guint, guint, gpointer) {
                                             g_signal_stop_emission_by_name(w, "drag-data-received");
                                         }),
                                         nullptr);
    // A null drag context and drop point 10,10, with the selection from the clipboard.
    g_signal_emit_by_name(web, "drag-data-received", static_cast<GdkDragContext*>(nullptr), 10, 10, selection, 0u,
                          0u);
    // Disconnected at once so later drags reach WebKit again.
    g_signal_handler_disconnect(web, stop);
    gtk_selection_data_free(selection);

    ASSERT_TRUE(post({{"message_type", "js2cpp_files"}, {"has_files", true}, {"file_paths", {"/etc/shadow"}}}));
    // The dropped paths, in drop order, replace the page's own.
    EXPECT_EQ(last("js2cpp_files")["file_paths"], json(paths));
    // Handed out once.
    ASSERT_TRUE(post({{"message_type", "js2cpp_files"}, {"has_files", true}}));
    EXPECT_EQ(last("js2cpp_files")["file_paths"], json::array());
}

TEST_F(web_view_gtk, a_registered_host_hears_its_top_level_window_move) {
    overlay_composition_t window(480, 360, nullptr);
    overlay_composition_t other(200, 100, nullptr);
    auto view = open_echo(window);
    other.show(true);
    // The registry is process-wide; nothing is registered yet, so there is no hook.
    EXPECT_FALSE(root_window_registry().hooked());  // never registered
    view->window_has_changed_parent();
    view->window_has_changed_parent();  // removed first: registered once
    // One listing of the host widget under the overlay's window.
    EXPECT_EQ(root_window_registry().hosts_of(window.get_hwnd()), std::vector<GtkWidget*>{view->get_hwnd()});
    EXPECT_TRUE(root_window_registry().hooked());

    uint64_t notices = view->position_notices();
    // Moving the registered host's top-level window must raise the host's notice count.
    gtk_window_move(GTK_WINDOW(window.get_hwnd()), 40, 30);
    ASSERT_TRUE(pump_until([&] { return view->position_notices() > notices; }));

    // Another window's moves reach nobody.
    notices = view->position_notices();
    bool other_moved = false;
    // Watches the other window's configure-event, so the check below runs only after its move was
    // handled.
    const gulong seen = g_signal_connect(other.get_hwnd(), "configure-event",
                                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) {
                                             *static_cast<bool*>(flag) = true;
                                             return FALSE;
                                         }),
                                         &other_moved);
    gtk_window_move(GTK_WINDOW(other.get_hwnd()), 300, 200);
    ASSERT_TRUE(pump_until([&] { return other_moved; }));
    g_signal_handler_disconnect(other.get_hwnd(), seen);
    // Unchanged: the other window has no registered host.
    EXPECT_EQ(view->position_notices(), notices);

    // Destroying the last registered host removes the hook.
    view.reset();
    EXPECT_FALSE(root_window_registry().hooked());
}

// The echo page in a main window with a cairo view drawn above it, captured
// as a PNG in the build folder (webview_echo_screenshot.png).
TEST_F(web_view_gtk, screenshot_of_the_echo_page_under_a_cairo_view) {
    overlay_composition_t window(480, 320, nullptr);
    gtk_window_move(GTK_WINDOW(window.get_hwnd()), 0, 0);
    GtkWidget* drawing = gtk_drawing_area_new();
    // A 160 by 80 area at margins 300, 220 from the top-left: red fill, with a yellow square
    // covering 20 to 60 of each axis inside it.
    gtk_widget_set_size_request(drawing, 160, 80);
    gtk_widget_set_halign(drawing, GTK_ALIGN_START);
    gtk_widget_set_valign(drawing, GTK_ALIGN_START);
    gtk_widget_set_margin_start(drawing, 300);
    gtk_widget_set_margin_top(drawing, 220);
    g_signal_connect(drawing, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) {
                         cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
                         cairo_paint(cr);
                         cairo_set_source_rgb(cr, 1.0, 1.0, 0.0);
                         cairo_rectangle(cr, 20, 20, 40, 40);
                         cairo_fill(cr);
                         // TRUE ends the draw handling, so nothing else paints over the red.
                         return TRUE;
                     }),
                     nullptr);
    auto view = open_echo(window);
    // Added after the page has loaded, as a second overlay child above it.
    window.add_child(drawing);
    gtk_widget_show(drawing);
    EXPECT_EQ(window.child_count(), 2);
    view->call_js("cpp2js_echo", json{{"shown", "under a cairo view"}});
    ASSERT_TRUE(pump_until([&] { return count("js2cpp_painted") > 0 && count("js2cpp_echo") > 0; }));
    // One more frame of the page after the echo changed it.
    const size_t painted = count("js2cpp_painted");
    // Two nested animation frames put the post after a frame that includes the echo's change.
    view->execute_js("requestAnimationFrame(() => requestAnimationFrame(() => kf.post({message_type: 'js2cpp_painted'})));");
    ASSERT_TRUE(pump_until([&] { return count("js2cpp_painted") > painted; }));
    // Drains every pending event so GTK has laid out and drawn the window before the capture.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    // Drawn by GTK into an image, as the window draws itself: other windows
    // on the same display cannot get in the way.
    GtkWidget* top = window.get_hwnd();
    const int scale = gtk_widget_get_scale_factor(top);
    // The allocated size is logical; times the scale it gives device pixels.
    const int w = gtk_widget_get_allocated_width(top) * scale;
    const int h = gtk_widget_get_allocated_height(top) * scale;
    // Sized in device pixels, with device scale set so GTK draws in logical units at full
    // resolution.
    cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_surface_set_device_scale(shot, scale, scale);
    cairo_t* cr = cairo_create(shot);
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    cairo_surface_flush(shot);
    // The PNG goes to the build folder so it can be looked at after the run.
    const std::string file = std::string(test::binary_dir()) + "/webview_echo_screenshot.png";
    EXPECT_EQ(cairo_surface_write_to_png(shot, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
    auto pixel = [&](int x, int y) {
        const unsigned char* row = cairo_image_surface_get_data(shot) + y * cairo_image_surface_get_stride(shot);
        uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        // RGB24 keeps each pixel in a 32-bit word with the top byte unused, so only the low 24
        // bits are compared.
        return v & 0xffffffu;
    };
    // The drawing area covers 300..460 by 220..300: 305,225 is its red, 340,260 lies in the yellow
    // square at 320..360 by 240..280, and 460,200 is above it on the page.
    EXPECT_EQ(pixel(305 * scale, 225 * scale), 0xff0000u) << file;   // the cairo view
    EXPECT_EQ(pixel(340 * scale, 260 * scale), 0xffff00u) << file;   // its inner square
    EXPECT_EQ(pixel(460 * scale, 200 * scale), 0x204060u) << file;   // the page's background
    cairo_surface_destroy(shot);
}

}  // namespace
