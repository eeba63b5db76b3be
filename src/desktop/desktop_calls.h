// The desktop services the GUI controller's page handlers need: the
// clipboard's text, opening a web link or a folder in the user's default
// application, the keyboard's modifier state, and hiding the pointer over a
// window while it is touched.
//
// The program's are GTK's and GIO's (`make_gtk_desktop_calls`); tests use
// fake_desktop_calls_t, which records and answers from a script.
//
// Threads: GUI thread only (GTK initialised). Failures: logged in the ui
// area and returned as false; nothing throws.
#pragma once

#include <functional>
#include <memory>
#include <string>

// GTK's widget type, named here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

struct modifier_state_t {
    bool alt = false;
    bool shift = false;
};

class desktop_calls_it {
public:
    virtual ~desktop_calls_it() = default;
    // Puts `text` on the clipboard and hands it to the clipboard manager (when
    // one runs) so that it outlives the program.
    virtual void set_clipboard_text(const std::string& text) = 0;
    // Asks for the clipboard's text; `reply` runs later on the GUI thread
    // with it ("" when the clipboard holds no text).
    virtual void request_clipboard_text(std::function<void(const std::string&)> reply) = 0;
    // Opens `uri` in the user's default application for it.
    virtual bool launch_uri(const std::string& uri) = 0;
    // The modifier keys held now.
    virtual modifier_state_t modifier_state() = 0;
    // Hides (or shows again) the pointer over `window`.
    virtual void set_cursor_hidden(GtkWidget* window, bool hidden) = 0;
};

std::unique_ptr<desktop_calls_it> make_gtk_desktop_calls();

// "file://" and the absolute `path`, each byte outside the URI's unreserved
// set escaped (g_filename_to_uri); "" for a relative path.
std::string file_uri_from_path(const std::string& path);

// Only web links are opened from the pages: "http" and "https", compared
// without regard to case.
bool is_web_link(const std::string& uri);
