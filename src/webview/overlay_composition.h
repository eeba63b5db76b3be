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
// The composition keeps the list of its children: the widget put into the
// overlay as its main child (gtk_container_add) and those given to
// `add_child`, in that order; a child leaves the list when it leaves the
// overlay (removed or destroyed). Overlay children that others add with
// gtk_overlay_add_overlay themselves are not listed. It also keeps its
// logical size, learnt from each new allocation unless the hook handled the
// `size` message.
//
// Threads: GUI thread only, GTK initialised.
// Failures: none; after the window is destroyed `get_hwnd` is nullptr, the
// child list is empty, `set_size` only stores the size and the other
// operations do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

    // Puts `child` (any widget but a top-level window) into the overlay above
    // the page, at `index` of the child list (the end when negative or past
    // it), moving it out of another container. Nothing when the window is
    // gone or the child is listed already.
    void add_child(GtkWidget* child, int32_t index = -1);
    // Takes the child at `index` (below `child_count`) out of the overlay and
    // the list. The overlay's reference goes: a child the caller holds no
    // reference to is destroyed.
    void remove_child(int32_t index);
    // The same for the first listing of `child`; nothing when not listed.
    void remove_child(GtkWidget* child);
    int32_t child_count() const noexcept;
    const std::vector<GtkWidget*>& children() const noexcept;

    bool is_visible() const noexcept;
    // Resizes the window to width × height logical units (physical pixels
    // at the window's DPI, truncated); the stored size then follows the
    // allocation. Without a window only the size is stored.
    void set_size(double width, double height);
    void show(bool visible);
    // The logical size: from construction, then from each allocation.
    double width() const noexcept;
    double height() const noexcept;

private:
    std::shared_ptr<overlay_composition_impl_t> impl_;
};

// A physical extent as the logical one the composition stores: the integer
// part of physical × 96 / dpi (a DPI of 0 counts as 96). 1201 pixels at 120
// DPI are 960, not 961.
int32_t overlay_logical_extent(int32_t physical, uint32_t dpi) noexcept;
