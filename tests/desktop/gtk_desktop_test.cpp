// The desktop helpers on a private X display: the monitor list, a real file
// chooser cancelled by the user, the clipboard, overlay children and the
// placement of a real window.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/display_layout.h"
#include "desktop/file_dialog.h"
#include "desktop/gtk_presenter.h"
#include "desktop/title_width.h"
#include "desktop/shell_helpers.h"
#include "desktop/window_placement.h"
#include "support/temp_dir.h"
#include "support/gtk_display.h"
#include "foundation/ui_event_loop.h"


namespace {

class gtk_desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("NO_AT_BRIDGE", "1", 1);
        // GTK's own chooser, not a desktop portal over a session bus.
        unsetenv("GTK_USE_PORTAL");
        // The chooser remembers settings and recent files: keep them in
        // memory and in a folder of our own, never in the user's.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // Simulated clicks are core X events, which GDK reads only then.
        setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
        // A server of our own: on a shared one another test's window mapped
        // over ours between the pointer's warp and a simulated press takes
        // the pointer away, and GDK drops the press.
        unsetenv("DISPLAY");
        home_ = new test::temp_dir_t();
        setenv("XDG_DATA_HOME", home_->file("data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", home_->file("config").c_str(), 1);
        setenv("XDG_CACHE_HOME", home_->file("cache").c_str(), 1);
        display_ = new test::gtk_display_t();
        gtk_ok_ = display_->ok();
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override {
        if (!gtk_ok_) GTEST_SKIP() << display_->error();
        evl::get_ui_event_loop();
    }

    // Runs the GTK loop until `done`. The bound only ends a hung run: a
    // file chooser may take most of a minute to appear on two loaded cores.
    template <class Pred>
    static bool pump_until(Pred done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
        }
        return true;
    }
    static void pump() {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }

    // Answers the first shown top-level window that `is` accepts, from a
    // 20 ms timer on the loop (so also from inside a dialog's own loop):
    // `act` runs on it once. Gives up after 6000 looks (two minutes at
    // least, as pump_until).
    class dialog_watch_t {
    public:
        dialog_watch_t(std::function<bool(GtkWidget*)> is, std::function<void(GtkWidget*)> act)
            : is_(std::move(is)), act_(std::move(act)) {
            timer_ = g_timeout_add(20, &dialog_watch_t::look, this);
        }
        ~dialog_watch_t() {
            if (timer_ != 0) g_source_remove(timer_);
        }
        bool acted() const { return acted_; }

    private:
        static gboolean look(gpointer data) {
            auto* self = static_cast<dialog_watch_t*>(data);
            if (++self->ticks_ > 6000) {
                self->timer_ = 0;
                return G_SOURCE_REMOVE;
            }
            GList* windows = gtk_window_list_toplevels();
            GtkWidget* found = nullptr;
            for (GList* it = windows; it != nullptr; it = it->next)
                if (self->is_(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
            g_list_free(windows);
            if (found == nullptr) return G_SOURCE_CONTINUE;
            self->timer_ = 0;
            self->acted_ = true;
            self->act_(found);
            return G_SOURCE_REMOVE;
        }
        std::function<bool(GtkWidget*)> is_;
        std::function<void(GtkWidget*)> act_;
        guint timer_ = 0;
        int ticks_ = 0;
        bool acted_ = false;
    };

    static inline test::gtk_display_t* display_ = nullptr;
    static inline test::temp_dir_t* home_ = nullptr;
    static inline bool gtk_ok_ = false;
};

TEST_F(gtk_desktop, the_display_lists_one_primary_monitor) {
    const std::vector<monitor_dpi_info_t> monitors = enum_monitors_with_dpi();
    ASSERT_FALSE(monitors.empty());
    EXPECT_NE(monitors[0].handle, nullptr);
    EXPECT_EQ(primary_monitor_index(monitors), 0);
    EXPECT_NE(monitors[0].info.flags & monitor_flag_primary, 0u);
    EXPECT_EQ(monitors[0].dpi % 96, 0u);
    const monitor_rect_t& r = monitors[0].info.monitor;
    EXPECT_GT(r.right - r.left, 0);
    EXPECT_GT(r.bottom - r.top, 0);
    EXPECT_EQ(enum_monitor_infos().size(), monitors.size());
    EXPECT_EQ(primary_monitor(), monitors[0].handle);
    EXPECT_EQ(monitor_dpi_at_point(r.left, r.top), monitors[0].dpi);
    const display_layout_t layout = build_logical_display_layout();
    ASSERT_FALSE(layout.empty());
    EXPECT_EQ(layout[0].physical_width, r.right - r.left);
    // The same primary as the primary monitor queries.
    const auto primary = primary_monitor_rect();
    ASSERT_TRUE(primary.has_value());
    EXPECT_EQ(primary->right, r.right);
}

TEST_F(gtk_desktop, a_real_file_chooser_cancelled_calls_back_false) {
    auto previous = shared::set_file_dialog_presenter(nullptr);  // the GTK one

    // Cancels the first file chooser that appears.
    dialog_watch_t watch(
        [](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w); },
        [](GtkWidget* chooser) { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });

    int calls = 0;
    bool ok = true;
    std::vector<std::string> paths{"x"};
    test::temp_dir_t dir;
    shared::file_dialog_options_t o{"Open Settings File", dir.path().string(), false, false,
                                    {{"Setting Files", {"json"}}}};
    auto cx = shared::open_file_dialog_show(
        [&](bool a, const std::vector<std::string>& p) {
            ++calls;
            ok = a;
            paths = p;
        },
        o, nullptr);
    ASSERT_TRUE(cx);
    const bool answered = pump_until([&] { return calls > 0; });
    shared::set_file_dialog_presenter(previous);
    ASSERT_TRUE(answered) << "the file chooser never answered";
    EXPECT_TRUE(watch.acted());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(paths.empty());
    pump();
}

TEST_F(gtk_desktop, a_message_box_with_a_short_text_is_wide_enough_for_its_title) {
    // Answers the first message box once it is on screen, noting its width
    // and what its title needs in the bold face.
    int width = 0, needed = 0;
    dialog_watch_t watch([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_mapped(w); },
                         [&](GtkWidget* box) {
                             PangoLayout* layout = gtk_widget_create_pango_layout(box, gtk_window_get_title(GTK_WINDOW(box)));
                             PangoFontDescription* font = pango_font_description_from_string("bold");
                             pango_font_description_merge(
                                 font, pango_context_get_font_description(pango_layout_get_context(layout)), FALSE);
                             pango_layout_set_font_description(layout, font);
                             int h = 0;
                             pango_layout_get_pixel_size(layout, &needed, &h);
                             pango_font_description_free(font);
                             g_object_unref(layout);
                             width = gtk_widget_get_allocated_width(box);
                             gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
                         });
    make_gtk_presenter()->show_message("Login Error", "Wrong password.", shared::message_kind_e::warning);
    ASSERT_TRUE(watch.acted()) << "the message box never showed";
    EXPECT_GE(width, needed + title_bar_room);
    pump();
}

TEST_F(gtk_desktop, a_question_without_a_caption_carries_its_owners_title) {
    GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(owner), "Veltrano");
    gtk_widget_show(owner);
    std::vector<std::string> titles;
    dialog_watch_t watch([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_mapped(w); },
                         [&](GtkWidget* box) {
                             titles.push_back(gtk_window_get_title(GTK_WINDOW(box)));
                             gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
                         });
    auto presenter = make_gtk_presenter([owner] { return owner; });
    EXPECT_EQ(presenter->ask_yes_no("", "Close the sessions?", shared::answer_e::no), shared::answer_e::no);
    ASSERT_TRUE(watch.acted()) << "the question never showed";
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], "Veltrano");
    gtk_widget_destroy(owner);
    pump();
}

TEST_F(gtk_desktop, a_file_goes_on_the_clipboard_as_a_copied_file) {
    test::temp_dir_t dir;
    const std::string file = dir.file("take 1.wav");
    test::write_file(file, "RIFF");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);

    gtk_clipboard_set_text(clipboard, "before", -1);
    shared::copy_file_to_clipboard(dir.file("missing.wav"));
    shared::copy_file_to_clipboard("relative.wav");
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_STREQ(text, "before");
    g_free(text);

    shared::copy_file_to_clipboard(file);
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const std::string expected_uri = uri;
    g_free(uri);
    EXPECT_NE(expected_uri.find("take%201.wav"), std::string::npos);

    auto contents_of = [&](const char* target) {
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
        if (data == nullptr) return std::string("<none>");
        gint length = 0;
        const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
        std::string s(reinterpret_cast<const char*>(bytes), length > 0 ? static_cast<size_t>(length) : 0);
        gtk_selection_data_free(data);
        return s;
    };
    EXPECT_EQ(contents_of("x-special/gnome-copied-files"), "copy\n" + expected_uri);
    EXPECT_EQ(contents_of("text/uri-list"), expected_uri + "\r\n");
    gtk_clipboard_clear(clipboard);
}

TEST_F(gtk_desktop, overlay_children_come_and_go_and_may_let_the_mouse_through) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_container_add(GTK_CONTAINER(overlay), gtk_label_new("page"));
    GtkWidget* view = gtk_drawing_area_new();
    g_object_ref_sink(view);  // ours for the whole test
    GtkWidget* other = gtk_drawing_area_new();
    g_object_ref_sink(other);

    auto pass_through = [&](GtkWidget* child) {
        gboolean value = FALSE;
        gtk_container_child_get(GTK_CONTAINER(overlay), child, "pass-through", &value, nullptr);
        return value == TRUE;
    };
    auto overlay_children = [&] {
        GList* list = gtk_container_get_children(GTK_CONTAINER(overlay));
        const guint n = g_list_length(list);
        g_list_free(list);
        return n;
    };

    // Through the window, and through the overlay itself; twice is once.
    shared::attach_overlay_child(window, view, true);
    EXPECT_EQ(gtk_widget_get_parent(view), overlay);
    EXPECT_TRUE(pass_through(view));
    shared::attach_overlay_child(overlay, view, false);
    EXPECT_FALSE(pass_through(view));
    shared::attach_overlay_child(overlay, other, false);
    EXPECT_EQ(overlay_children(), 3u);

    gtk_widget_show_all(window);
    pump();

    shared::detach_overlay_child(view);
    EXPECT_EQ(gtk_widget_get_parent(view), nullptr);
    EXPECT_EQ(overlay_children(), 2u);
    shared::detach_overlay_child(view);  // no container: nothing

    // A window that holds no overlay takes no child.
    GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shared::attach_overlay_child(plain, view, false);
    EXPECT_EQ(gtk_widget_get_parent(view), nullptr);
    // A child in another container moves.
    shared::attach_overlay_child(window, view, false);
    EXPECT_EQ(gtk_widget_get_parent(view), overlay);

    gtk_widget_destroy(plain);
    gtk_widget_destroy(window);
    pump();
    g_object_unref(view);
    g_object_unref(other);
}

TEST_F(gtk_desktop, child_search_by_name_direct_children_first_then_deep) {
    // window > "box" > (unnamed box > "meter", "wave"); later a second
    // "meter" goes straight into "box".
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* nested = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* deep_meter = gtk_label_new("deep");
    GtkWidget* wave = gtk_label_new("wave");
    GtkWidget* direct_meter = gtk_label_new("direct");
    gtk_widget_set_name(box, "box");
    gtk_widget_set_name(deep_meter, "meter");
    gtk_widget_set_name(wave, "wave");
    gtk_widget_set_name(direct_meter, "meter");
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_container_add(GTK_CONTAINER(box), nested);
    gtk_container_add(GTK_CONTAINER(nested), deep_meter);
    gtk_container_add(GTK_CONTAINER(box), wave);

    struct case_t {
        GtkWidget* container;
        const char* name;
        bool deep;
        GtkWidget* expected;
    };
    const case_t cases[] = {
        {window, "box", false, box},            // direct
        {window, "wave", false, nullptr},       // a grandchild is not direct
        {window, "wave", true, wave},           // deep
        {window, "meter", true, deep_meter},    // deep, the first in order
        {box, "meter", false, nullptr},
        {window, "missing", true, nullptr},     // missing
        {window, "", true, nullptr},            // never-named widgets report their type name
        {window, nullptr, true, nullptr},
        {wave, "wave", true, nullptr},          // a label holds no children
        {nullptr, "wave", true, nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(shared::find_child_component(c.container, c.name, c.deep), c.expected);
    }

    // A direct child wins over a deeper one found earlier in order.
    gtk_container_add(GTK_CONTAINER(box), direct_meter);
    EXPECT_EQ(shared::find_child_component(box, "meter", true), direct_meter);
    // An explicitly empty name is a name.
    gtk_widget_set_name(wave, "");
    EXPECT_EQ(shared::find_child_component(window, "", true), wave);
    gtk_widget_destroy(window);
}

TEST_F(gtk_desktop, a_click_through_child_lets_the_mouse_reach_the_page) {
    for (const bool click_through : {false, true}) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(window), overlay);
        GtkWidget* page = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(overlay), page);
        GtkWidget* view = gtk_drawing_area_new();
        gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
        // Switched once the other way first: the last attach decides.
        shared::attach_overlay_child(window, view, !click_through);
        shared::attach_overlay_child(window, view, click_through);

        std::string pressed;
        std::string released;
        bool shown = false;
        auto on_button = +[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
            *static_cast<std::string*>(data) = GTK_IS_EVENT_BOX(w) ? "page" : "view";
            return TRUE;
        };
        auto on_map = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return FALSE;
        };
        g_signal_connect(page, "button-press-event", G_CALLBACK(on_button), &pressed);
        g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), &pressed);
        g_signal_connect(page, "button-release-event", G_CALLBACK(on_button), &released);
        g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), &released);
        g_signal_connect(window, "map-event", G_CALLBACK(on_map), &shown);
        gtk_widget_show_all(window);
        // The X server must have mapped the window and GTK laid out both
        // children under the click point; a widget is "mapped" for GTK
        // before the server has shown anything.
        ASSERT_TRUE(pump_until([&] {
            return shown && gtk_widget_get_mapped(view) && gtk_widget_get_mapped(page) &&
                   gtk_widget_get_allocated_width(page) > 100 && gtk_widget_get_allocated_height(page) > 100 &&
                   gtk_widget_get_allocated_width(view) > 100 && gtk_widget_get_allocated_height(view) > 100;
        }));
        pump();

        GdkWindow* target = gtk_widget_get_window(window);
        ASSERT_TRUE(gdk_test_simulate_button(target, 100, 100, 1, static_cast<GdkModifierType>(0), GDK_BUTTON_PRESS));
        const bool got = pump_until([&] { return !pressed.empty(); });
        gdk_test_simulate_button(target, 100, 100, 1, static_cast<GdkModifierType>(0), GDK_BUTTON_RELEASE);
        // The release ends the press's implicit grab: the next window must
        // not be made while it is still on its way from the server.
        const bool let_go = pump_until([&] { return !released.empty(); });
        EXPECT_TRUE(got) << click_through;
        EXPECT_TRUE(let_go) << click_through;
        EXPECT_EQ(pressed, click_through ? "page" : "view");
        EXPECT_EQ(released, pressed);
        gtk_widget_destroy(window);
        pump();
    }
}

TEST_F(gtk_desktop, a_real_window_is_placed_and_stored_in_logical_units) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const int32_t scale = std::max(1, gtk_widget_get_scale_factor(window));
    gtk_window_move(GTK_WINDOW(window), 120, 90);
    gtk_window_resize(GTK_WINDOW(window), 400, 300);
    gtk_widget_show(window);
    pump_until([&] {
        gint w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window), &w, &h);
        return w == 400 && h == 300;
    });

    const nlohmann::json stored = window_placement_make(window, 7);
    EXPECT_EQ(stored["width"], 400);  // logical units are GTK's application pixels
    EXPECT_EQ(stored["fullscreen"], false);
    ASSERT_EQ(stored["display_configs"].size(), 1u);
    EXPECT_EQ(stored["display_configs"][0]["id"], display_config_key(enum_monitor_infos()));

    nlohmann::json bigger = stored;
    bigger["width"] = 500;
    bigger["display_configs"][0]["width"] = 500;
    EXPECT_TRUE(window_placement_apply(window, placement_part_size, bigger));
    EXPECT_TRUE(pump_until([&] {
        gint w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window), &w, &h);
        return w == 500;
    }));

    set_window_resizable(window, false);
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
    EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window)));
    set_window_resizable(window, true);
    EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(window)));

    const auto [y, x] = logical_client_to_screen(window, 10, 20);
    gint ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
    EXPECT_EQ(x, ox * scale + 10 * scale);
    EXPECT_EQ(y, oy * scale + 20 * scale);
    EXPECT_EQ(logical_client_to_screen(nullptr, 1, 1), (std::pair<int32_t, int32_t>{0, 0}));

    gtk_widget_destroy(window);
    pump();
}

}  // namespace
