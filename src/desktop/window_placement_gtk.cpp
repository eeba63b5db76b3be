// The placement store's view of a GtkWindow.
#include <gtk/gtk.h>

#include <algorithm>

#include "desktop/window_placement.h"

namespace {

class gtk_placement_window_t final : public placement_window_it {
public:
    // Anything that is not a GtkWindow leaves window_ null, and then every method reads nothing
    // and changes nothing: outer_rect gives empty, set_outer_rect and maximized give false, and
    // style gives 0.
    explicit gtk_placement_window_t(GtkWidget* widget)
        : window_(widget != nullptr && GTK_IS_WINDOW(widget) ? GTK_WINDOW(widget) : nullptr) {}

    std::optional<physical_rect_t> outer_rect() override {
        if (window_ == nullptr) return std::nullopt;
        // GTK's position and size are multiplied by the widget's scale factor to give physical
        // pixels: at scale 2, a 400 × 300 window at (10, 20) reads as 800 × 600 at (20, 40).
        const int32_t s = scale();
        gint x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(window_, &x, &y);
        gtk_window_get_size(window_, &w, &h);
        return physical_rect_t{x * s, y * s, w * s, h * s};
    }

    bool set_outer_rect(const physical_rect_t& r, bool move, bool size) override {
        if (window_ == nullptr) return false;
        const int32_t s = scale();
        // Dividing back truncates, so at scale 2 a physical x of 21 moves the window to 10.
        if (move) gtk_window_move(window_, r.x / s, r.y / s);
        // GTK takes no empty size; the smallest window is 1 × 1.
        if (size) gtk_window_resize(window_, std::max(1, r.width / s), std::max(1, r.height / s));
        // True once the requests are issued; whether the window ended where it was asked to is not
        // checked.
        return true;
    }

    bool maximized() override { return window_ != nullptr && gtk_window_is_maximized(window_); }
    void restore() override {
        if (window_ != nullptr) gtk_window_unmaximize(window_);
    }
    void maximize() override {
        if (window_ != nullptr) gtk_window_maximize(window_);
    }

    uint32_t style() override {
        if (window_ == nullptr) return 0;
        return (gtk_window_get_decorated(window_) ? window_style_decorated : 0u) |
               (gtk_window_get_resizable(window_) ? window_style_resizable : 0u);
    }
    void set_style(uint32_t style) override {
        if (window_ == nullptr) return;
        gtk_window_set_decorated(window_, (style & window_style_decorated) != 0);
        gtk_window_set_resizable(window_, (style & window_style_resizable) != 0);
    }

    void set_fullscreen(bool enable) override {
        if (window_ == nullptr) return;
        if (enable)
            gtk_window_fullscreen(window_);
        else
            gtk_window_unfullscreen(window_);
    }

private:
    // Clamped to at least 1 so the divisions in set_outer_rect never divide by zero.
    int32_t scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

    GtkWindow* window_;
};

}  // namespace

// Always returns an object, even for a null widget; that object then does nothing.
std::unique_ptr<placement_window_it> make_gtk_placement_window(GtkWidget* window) {
    return std::make_unique<gtk_placement_window_t>(window);
}
