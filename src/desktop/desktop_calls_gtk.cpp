/*
 * Implements the desktop services on GTK 3 and GIO: the clipboard through GtkClipboard, links
 * through the default application for a URI, modifiers through the display's keymap and the
 * pointer through the GdkWindow's cursor. Each call works on its own and keeps no state between
 * calls. The file-URI and web-link helpers stand apart from the class.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>

#include "desktop/desktop_calls.h"
#include "foundation/logger.h"

namespace {

class gtk_desktop_calls_t final : public desktop_calls_it {
public:
    void set_clipboard_text(const std::string& text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) {
            lgr_error(lgr_area_ui, "desktop_calls, set_clipboard_text - no clipboard");
            return;
        }
        // The explicit length means the text needs no terminating nul.
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        // No target list lets the clipboard manager store every target, and the store call hands
        // the text over at once.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        gtk_clipboard_store(clipboard);
    }

    void request_clipboard_text(std::function<void(const std::string&)> reply) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) {
            lgr_error(lgr_area_ui, "desktop_calls, request_clipboard_text - no clipboard");
            // Here the reply runs before the call returns, while a found clipboard answers later
            // from GTK's callback.
            reply(std::string());
            return;
        }
        // Put on the heap so that it outlives this call; the callback takes it into a unique_ptr
        // and deletes it after the reply runs.
        auto* pending = new std::function<void(const std::string&)>(std::move(reply));
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<std::function<void(const std::string&)>> f(
                    static_cast<std::function<void(const std::string&)>*>(data));
                (*f)(text != nullptr ? std::string(text) : std::string());
            },
            pending);
    }

    bool launch_uri(const std::string& uri) override {
        GError* error = nullptr;
        // No launch context is given, so GIO launches with its defaults.
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            lgr_error(lgr_area_ui, "desktop_calls, launch_uri - g_app_info_launch_default_for_uri failed: %s",
                      error != nullptr ? error->message : "unknown error");
            // Frees the error and sets the pointer back to null.
            g_clear_error(&error);
            return false;
        }
        return true;
    }

    modifier_state_t modifier_state() override {
        modifier_state_t s;
        GdkDisplay* display = gdk_display_get_default();
        GdkKeymap* keymap = display != nullptr ? gdk_keymap_get_for_display(display) : nullptr;
        // Without a display or a keymap, both modifiers read as not held.
        if (keymap == nullptr) return s;
        const guint state = gdk_keymap_get_modifier_state(keymap);
        s.alt = (state & GDK_MOD1_MASK) != 0;
        s.shift = (state & GDK_SHIFT_MASK) != 0;
        return s;
    }

    void set_cursor_hidden(GtkWidget* window, bool hidden) override {
        // A widget with no GdkWindow yet has no cursor to change, so the call does nothing.
        GdkWindow* w = window != nullptr ? gtk_widget_get_window(window) : nullptr;
        if (w == nullptr) return;
        if (!hidden) {
            // A null cursor makes the window use its parent's cursor again.
            gdk_window_set_cursor(w, nullptr);
            return;
        }
        GdkCursor* blank = gdk_cursor_new_for_display(gdk_window_get_display(w), GDK_BLANK_CURSOR);
        gdk_window_set_cursor(w, blank);
        // The window keeps its own reference to the cursor, so ours is dropped.
        if (blank != nullptr) g_object_unref(blank);
    }
};

}  // namespace

std::unique_ptr<desktop_calls_it> make_gtk_desktop_calls() { return std::make_unique<gtk_desktop_calls_t>(); }

std::string file_uri_from_path(const std::string& path) {
    GError* error = nullptr;
    // Fails for a relative path; the failure is logged and "" returned.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        lgr_error(lgr_area_ui, "desktop_calls, file_uri_from_path - g_filename_to_uri failed: %s",
                  error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return std::string();
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

bool is_web_link(const std::string& uri) {
    auto starts = [&uri](const char* scheme) {
        const std::string s(scheme);
        if (uri.size() < s.size()) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(uri[i])) != s[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}
