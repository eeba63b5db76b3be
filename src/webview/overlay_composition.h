// The overlay composition: a top-level window that stacks a page and the
// native views drawn above it.
//
// On GTK it is a GtkWindow holding one GtkOverlay; the web view goes in as
// the overlay's main child and the native views as overlay children. For the
// program it is the main window.
//
// The message hook sees the window's events first (see window_message.h).
// When it returns true the message is handled: the composition does nothing
// of its own for it (for `close`, the window stays open; for `min_max_info`,
// the size the hook wrote becomes the window's minimum). When it returns
// false, the composition goes on as usual (`close` destroys the window,
// `min_max_info` leaves the window without a minimum). `destroy` is the last
// message the hook sees; the composition always forgets its window after it.
//
// Threads: GUI thread only, GTK initialised.
// Failures: none; after the window is destroyed `get_hwnd` is nullptr and
// the other operations do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "webview/window_message.h"

class overlay_composition_impl_t;

class overlay_composition_t {
public:
    using message_hook_t = std::function<bool(native_window_t window, window_message_t& message)>;

    // Creates the window, not yet shown, with a client area of width ×
    // height logical (96-DPI) units; `parent`, when given, is the window it
    // stays above.
    overlay_composition_t(int32_t width, int32_t height, native_window_t parent);
    // Destroys the window when it still exists.
    ~overlay_composition_t();
    overlay_composition_t(const overlay_composition_t&) = delete;
    overlay_composition_t& operator=(const overlay_composition_t&) = delete;

    // The GtkWindow; nullptr once destroyed.
    native_window_t get_hwnd() const noexcept;
    // The GtkOverlay that holds the page and its views; nullptr once destroyed.
    GtkWidget* get_container() const noexcept;

    // Installs the hook (replacing any earlier one) and asks it at once for
    // the window's minimum size.
    void set_message_hook(message_hook_t hook);

private:
    std::shared_ptr<overlay_composition_impl_t> impl_;
};
