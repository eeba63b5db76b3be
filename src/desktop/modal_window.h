// Dialog windows: the small top-level windows that hold the dialog pages
// beside the main window.
//
// A dialog window is a GtkWindow transient for the main window and destroyed
// with it, not modal (the main window stays usable), with the dialog type
// hint, of fixed size, and placed with its corner at the given physical
// point divided by the monitor's scale. Its close box exists only with a
// system menu; a close request (the close box, the window manager's close)
// never destroys the window by itself: it calls the owner's `on_close`
// when the window has a system menu and is ignored otherwise. Showing the
// window hides any tooltip that is up (the one of the button that opened it
// would stay over the dialog).
//
// The window object owns its GtkWindow: releasing it destroys the window,
// unless the window went already (with the main window), which the object
// notices and then leaves alone.
//
// Threads: GUI thread only. Failures: a window that cannot be made is
// logged; the object then has no container and its operations do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;

struct modal_window_params_t {
    int32_t width = 0;   // client width, logical units
    int32_t height = 0;  // client height, logical units
    int32_t top = 0;     // screen y of the client origin, physical pixels
    int32_t left = 0;    // screen x of the client origin, physical pixels
    bool has_system_menu = false;
    std::string title;  // UTF-8
};

// What the window reports to its owner. Either may be empty.
struct modal_window_events_t {
    // A close request on a window with a system menu.
    std::function<void()> on_close;
    // The window's scale factor changed: the page should take its logical
    // size again.
    std::function<void()> on_scale_changed;
};

class modal_window_it {
public:
    // Destroys the window when it still exists and hands the keyboard focus
    // back to the owner's window.
    virtual ~modal_window_it() = default;
    // Where the page's host goes; null without a window.
    virtual GtkWidget* container() const = 0;
    // Shows the window (after the page's host was placed in it).
    virtual void show() = 0;
    // False once the window is gone (destroyed with its owner).
    virtual bool alive() const = 0;
};

class modal_window_host_it {
public:
    virtual ~modal_window_host_it() = default;
    // A new dialog window, not yet shown, for the window holding `owner`
    // (any widget of the main window; null: a window with no owner).
    virtual std::unique_ptr<modal_window_it> create(const modal_window_params_t& params, GtkWidget* owner,
                                                    modal_window_events_t events) = 0;
};

// Hides every tooltip shown now (a dialog window does so when it shows).
void hide_tooltips();
// Turns off the tooltips of `window` and the widgets in it, so that none
// still due comes up (a dialog window does so to its owner when it shows);
// a widget that sets a tooltip again shows it again.
void drop_pending_tooltips(GtkWidget* window);

// GTK's dialog windows.
std::shared_ptr<modal_window_host_it> make_gtk_modal_window_host();
