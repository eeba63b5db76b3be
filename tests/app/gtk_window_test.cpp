// The GTK pieces on a real X display: the presenter's dialogs, the overlay
// composition's hook contract, and the real components' shutdown.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "desktop/gtk_presenter.h"
#include "desktop/primary_monitor.h"
#include "support/gtk_display.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "support/temp_dir.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"
#include "webview/overlay_composition.h"


namespace {

class gtk_window : public ::testing::Test {
protected:
    // Runs once for the whole suite, so every test shares one display; a display that fails to
    // open is only recorded here and reported by each test's SetUp.
    static void SetUpTestSuite() {
        // No accessibility bus: nothing here is read aloud.
        setenv("NO_AT_BRIDGE", "1", 1);
        display_ = new test::gtk_display_t();
        gtk_ok_ = display_->ok();
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    // Each test stops at once with the display's error text when GTK could not be started, instead
    // of touching GTK calls that would fail.
    void SetUp() override { ASSERT_TRUE(gtk_ok_) << display_->error(); }

    // Dispatches every pending GTK event without blocking, so that signals such as size-allocate
    // and destroy have reached their handlers before a test checks their effect.
    static void pump() {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }

    // The message dialog on show; null when none.
    static GtkWidget* visible_message_dialog() {
        // Only the list is freed below, not the windows; when several message dialogs are visible,
        // the last one in the list is returned.
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* it = windows; it != nullptr; it = it->next)
            if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
                dialog = GTK_WIDGET(it->data);
        g_list_free(windows);
        return dialog;
    }

    // Answers the next message dialog that appears with `response`.
    static void answer_next_dialog(gint response) {
        // The response lives on the heap because the timer outlives this call; the destroy notify
        // deletes it once the source is removed. Polling every 10 ms lets the timer fire inside
        // the dialog's own blocking loop, which is still running when the presenter call below has
        // not yet returned.
        auto* r = new gint(response);
        g_timeout_add_full(G_PRIORITY_DEFAULT, 10, [](gpointer data) -> gboolean {
            GtkWidget* dialog = visible_message_dialog();
            if (dialog == nullptr) return G_SOURCE_CONTINUE;
            gtk_dialog_response(GTK_DIALOG(dialog), *static_cast<gint*>(data));
            return G_SOURCE_REMOVE;
        }, r, [](gpointer data) { delete static_cast<gint*>(data); });
    }

    // Shared by every test of the suite, set in SetUpTestSuite and cleared in TearDownTestSuite.
    static inline test::gtk_display_t* display_ = nullptr;
    static inline bool gtk_ok_ = false;
};

// The third case checks that closing the dialog's window counts as no even though yes is passed as
// the default.
TEST_F(gtk_window, presenter_question_answers_from_the_dialog) {
    auto p = make_gtk_presenter();
    const std::pair<gint, shared::answer_e> cases[] = {{GTK_RESPONSE_YES, shared::answer_e::yes},
                                                       {GTK_RESPONSE_NO, shared::answer_e::no},
                                                       {GTK_RESPONSE_DELETE_EVENT, shared::answer_e::no}};
    for (const auto& [response, answer] : cases) {
        answer_next_dialog(response);
        EXPECT_EQ(p->ask_yes_no("", "Are you sure you want to exit Veltrano?", shared::answer_e::yes), answer)
            << response;
    }
    answer_next_dialog(GTK_RESPONSE_OK);
    // The presenter call blocks until the dialog is answered, so the OK answer must be queued
    // before it.
    p->show_message("Config read error!", "broken", shared::message_kind_e::error);  // returns once answered
}

// What the next message dialog saw of its windows, read while it is up.
struct dialog_seen_t {
    GtkWindow* main = nullptr;
    GtkWindow* other = nullptr;
    bool seen = false;
    // The dialog's transient-for window, the parent it was given.
    GtkWindow* parent = nullptr;
    bool shares_main_group = false;
    bool shares_other_group = false;
    bool modal = false;
};

TEST_F(gtk_window, message_boxes_belong_to_the_main_window_and_leave_the_others_usable) {
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(main_window);
    gtk_widget_show(other);
    // The main window is deliberately not the active one, so the parent the dialog gets can only
    // have come from the window function given to the presenter.
    gtk_window_present(GTK_WINDOW(other));  // the active window is not the main one
    pump();
    auto p = make_gtk_presenter([main_window] { return main_window; });
    for (const bool question : {false, true}) {
        SCOPED_TRACE(question ? "question" : "message");
        dialog_seen_t seen;
        seen.main = GTK_WINDOW(main_window);
        seen.other = GTK_WINDOW(other);
        // Reads the dialog's state while it is still up, then answers yes; `seen` stays valid
        // because the presenter call below returns only after this answer.
        g_timeout_add(10, [](gpointer data) -> gboolean {
            auto* s = static_cast<dialog_seen_t*>(data);
            GtkWidget* dialog = visible_message_dialog();
            if (dialog == nullptr) return G_SOURCE_CONTINUE;
            GtkWindow* d = GTK_WINDOW(dialog);
            s->seen = true;
            s->parent = gtk_window_get_transient_for(d);
            s->modal = gtk_window_get_modal(d);
            s->shares_main_group = gtk_window_get_group(d) == gtk_window_get_group(s->main);
            s->shares_other_group = gtk_window_get_group(d) == gtk_window_get_group(s->other);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
            return G_SOURCE_REMOVE;
        }, &seen);
        if (question)
            EXPECT_EQ(p->ask_yes_no("", "Are you sure you want to exit Veltrano?", shared::answer_e::no),
                      shared::answer_e::yes);
        else
            p->show_message("Title", "text", shared::message_kind_e::warning);
        ASSERT_TRUE(seen.seen);
        EXPECT_EQ(seen.parent, GTK_WINDOW(main_window)) << "parented to the active window";
        EXPECT_TRUE(seen.modal);
        // Modality only blocks windows in the dialog's group, so sharing the main window's group
        // but not the other's leaves the other window usable.
        EXPECT_TRUE(seen.shares_main_group) << "the main window is not blocked";
        EXPECT_FALSE(seen.shares_other_group) << "every window is blocked";
        // Once the dialog is gone the main window must be left without a group of its own, as it
        // was before.
        EXPECT_FALSE(gtk_window_has_group(GTK_WINDOW(main_window))) << "the main window's own group is given back";
    }
    gtk_widget_destroy(other);
    gtk_widget_destroy(main_window);
    pump();
}

// What the hook saw; `handle_close` decides what the hook answers to close, so one window can test
// both outcomes.
struct recorded_t {
    std::vector<window_message_e> kinds;
    int32_t last_width = -1;
    bool handle_close = true;
};

TEST_F(gtk_window, overlay_hook_sees_size_close_and_destroy_and_keeps_the_handled_contract) {
    recorded_t rec;
    auto overlay = std::make_shared<overlay_composition_t>(400, 300, nullptr);
    native_window_t window = overlay->get_hwnd();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(overlay->get_container(), nullptr);
    // Returning true marks the message handled; for min_max_info the written 500 × 350 becomes the
    // window's minimum client size.
    overlay->set_message_hook([&](native_window_t w, window_message_t& m) {
        EXPECT_EQ(w, window);
        rec.kinds.push_back(m.kind);
        if (m.kind == window_message_e::size) rec.last_width = m.width;
        if (m.kind == window_message_e::min_max_info) {
            m.width = 500;
            m.height = 350;
            return true;
        }
        if (m.kind == window_message_e::close) return rec.handle_close;
        return false;
    });
    // The minimum is asked for as soon as the hook is set, before the window is shown or any event
    // is pumped.
    ASSERT_FALSE(rec.kinds.empty());
    EXPECT_EQ(rec.kinds.front(), window_message_e::min_max_info);

    gtk_widget_show(window);
    ASSERT_TRUE(test::poll_until([&] {
        pump();
        return rec.last_width > 0;
    }));
    // The hook's minimum wins over the smaller default size.
    EXPECT_GE(rec.last_width, 500);

    // Minimising reports an empty client area, restoring the allocation again.
    const int32_t shown_width = rec.last_width;
    // Synthetic state events: first iconified, then the same bit cleared; each must come out as a
    // size message, 0 wide while minimised and the earlier width after.
    for (const auto state : {GDK_WINDOW_STATE_ICONIFIED, GdkWindowState(0)}) {
        GdkEventWindowState ws{};
        ws.type = GDK_WINDOW_STATE;
        ws.window = gtk_widget_get_window(window);
        ws.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
        ws.new_window_state = state;
        gboolean ret = FALSE;
        g_signal_emit_by_name(window, "window-state-event", &ws, &ret);
        EXPECT_EQ(rec.kinds.back(), window_message_e::size);
        EXPECT_EQ(rec.last_width, state == GDK_WINDOW_STATE_ICONIFIED ? 0 : shown_width);
    }

    // A handled close keeps the window.
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    // The event's window gets its own reference because gdk_event_free drops one; the same event
    // is delivered twice below.
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gtk_main_do_event(ev);
    pump();
    EXPECT_EQ(overlay->get_hwnd(), window);

    // An unhandled close destroys it; destroy is the last message.
    rec.handle_close = false;
    // With the hook now answering false, the default delete handling destroys the window, and the
    // overlay forgets both its window and its container.
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    pump();
    EXPECT_EQ(overlay->get_hwnd(), nullptr);
    EXPECT_EQ(overlay->get_container(), nullptr);
    ASSERT_GE(rec.kinds.size(), 2u);
    EXPECT_EQ(rec.kinds.back(), window_message_e::destroy);
    EXPECT_EQ(rec.kinds[rec.kinds.size() - 2], window_message_e::close);
    // The hook is replaced after the window's destroy, which must not call into anything that is
    // gone.
    overlay->set_message_hook(nullptr);  // harmless after the window is gone
}

TEST_F(gtk_window, releasing_the_overlay_destroys_its_window_without_calling_the_hook) {
    int calls = 0;
    bool destroyed = false;
    auto overlay = std::make_shared<overlay_composition_t>(200, 100, nullptr);
    g_signal_connect(overlay->get_hwnd(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
        *static_cast<bool*>(flag) = true;
    }), &destroyed);
    overlay->set_message_hook([&](native_window_t, window_message_t&) {
        ++calls;
        return false;
    });
    // Setting the hook already delivered min_max_info, so the count starts after it.
    calls = 0;
    // Dropping the last reference destroys the window; the destroy flag proves that, and the zero
    // count proves the hook was detached first.
    overlay.reset();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(calls, 0);
}

TEST_F(gtk_window, real_components_start_up_and_shut_down) {
    // The real transmitter session reads and writes its settings file under
    // the user's folders: a folder of the test's own stands in for them.
    test::temp_dir_t home;
    test::scoped_env_t home_env("HOME", home.path().string());
    test::scoped_env_t config_env("XDG_CONFIG_HOME", (home.path() / ".config").string());
    // The real processors, mixer and GUI assembled as the entry point does; the overlay is made
    // before the components.
    app_components_tt<overlay_composition_t, receiver_processor_t, transmitter_processor_t, channels_mixer_t,
                      standalone_gui_t>
        app;
    app.create_overlay(1360, 820, nullptr);
    app.create_components();
    main_window_context_tt<channels_mixer_t, standalone_gui_t> ctx;
    ctx.mixer = app.mixer.get();
    ctx.gui = app.gui.get();
    int quits = 0;
    ctx.quit = [&] { ++quits; };
    // The hook forwards every window message to the main window's handler with this context.
    app.overlay->set_message_hook([&](native_window_t, window_message_t& m) { return main_window_hook(ctx, m); });

    // Suspend and resume reach the real mixer; shutdown stops it again harmlessly.
    window_message_t m;
    // Power messages are reported as handled; suspend then resume reach the real mixer.
    m.kind = window_message_e::power;
    m.power = power_event_e::suspend;
    EXPECT_TRUE(main_window_hook(ctx, m));
    m.power = power_event_e::resume_suspend;
    EXPECT_TRUE(main_window_hook(ctx, m));

    // Destroying the window directly sends the destroy message through the hook, which must call
    // quit exactly once.
    gtk_widget_destroy(app.overlay->get_hwnd());
    EXPECT_EQ(quits, 1);
    app.shutdown();
    // Shutdown releases the overlay, leaving the pointer null.
    EXPECT_EQ(app.overlay, nullptr);
}

TEST_F(gtk_window, primary_monitor_of_the_display) {
    const auto rect = primary_monitor_rect();
    ASSERT_TRUE(rect.has_value());
    EXPECT_GT(rect->right - rect->left, 0);
    // The DPI must be 96 times the monitor's integer scale factor, and centring on the primary
    // monitor must match centring on its rectangle at that DPI.
    EXPECT_EQ(primary_monitor_dpi(), 96u * static_cast<uint32_t>(primary_monitor_scale_factor()));
    EXPECT_EQ(center_on_primary_monitor(1360, 820), center_on_monitor(rect, primary_monitor_dpi(), 1360, 820));
}

}  // namespace
