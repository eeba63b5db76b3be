/*
 * Backs the waveform strip with a GTK drawing area from views_make_overlay_area and two byte
 * arrays that the owner fills between get_buffers and commit. The impl object is the user data of
 * the draw, size-allocate and destroy handlers. Size-allocate keeps the logical size current, draw
 * paints the arrays in device pixels through wv_paint over the page, and destroy marks the view
 * failed. Once the view has failed, get_buffers, commit and show do nothing, and get_hwnd and
 * is_visible report no widget.
 */
#include "views/wv_view.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtk/gtk.h>

#include "foundation/logger.h"
#include "views/overlay_area.h"

class wv_view_impl_t {
public:
    wv_view_params_t params;
    GtkWidget* widget = nullptr;
    // Logical units: the constructor's values, then whatever set_size stores, replaced by each
    // allocation GTK actually grants.
    double width = 0.0;
    double height = 0.0;
    int32_t columns = 0;
    // Device-pixel arrays that only grow, so they may be longer than columns, which holds the
    // width handed out by the last get_buffers.
    std::vector<int8_t> mins;
    std::vector<int8_t> maxs;
    bool failed = false;

    ~wv_view_impl_t() {
        if (widget != nullptr) {
            // Disconnecting first keeps the destroy below from calling on_destroy on this object
            // while it is being torn down.
            g_signal_handlers_disconnect_by_data(widget, this);
            gtk_widget_destroy(widget);
            g_object_unref(widget);
            widget = nullptr;
        }
    }

    // At least 1, also without a widget, so on_draw never divides by zero.
    int scale() const { return widget != nullptr ? std::max(1, gtk_widget_get_scale_factor(widget)) : 1; }

    static gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
        auto* self = static_cast<wv_view_impl_t*>(data);
        // Returning TRUE ends the draw handling; a failed view paints nothing.
        if (self->failed) return TRUE;
        const int s = self->scale();
        cairo_save(cr);
        // Drawing happens in device pixels: at scale 2 a 200-unit-wide allocation gives width 400,
        // matching the 400 columns get_buffers hands out for the same width.
        cairo_scale(cr, 1.0 / s, 1.0 / s);
        const int32_t width = gtk_widget_get_allocated_width(w) * s;
        const int32_t height = gtk_widget_get_allocated_height(w) * s;
        // Over the page: the strip's empty parts show the page's own colour.
        views_paint_over(cr, {overlay_rect_t{0, 0, width, height}}, [self, width, height](cairo_t* layer) {
            wv_paint(layer, width, height, self->mins.data(), self->maxs.data(), self->columns, self->params);
        });
        cairo_restore(cr);
        return TRUE;
    }

    static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<wv_view_impl_t*>(data);
        if (self->failed) return;
        // The granted allocation, not the requested size, sets the column count of the next
        // get_buffers.
        self->width = allocation->width;
        self->height = allocation->height;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        static_cast<wv_view_impl_t*>(data)->failed = true;
    }
};

wv_view_t::wv_view_t(double width, double height, const wv_view_params_t& params, GtkWidget* parent)
    : impl_(std::make_shared<wv_view_impl_t>()) {
    auto& s = *impl_;
    s.params = params;
    s.width = width;
    s.height = height;
    s.widget = views_make_overlay_area(static_cast<int>(width), static_cast<int>(height), parent);
    if (s.widget == nullptr) {
        lgr_error(lgr_area_ui, "wv_view_t::wv_view_t - no widget for the waveform strip: the strip stays empty");
        s.failed = true;
        return;
    }
    g_signal_connect(s.widget, "draw", G_CALLBACK(wv_view_impl_t::on_draw), impl_.get());
    g_signal_connect(s.widget, "size-allocate", G_CALLBACK(wv_view_impl_t::on_size_allocate), impl_.get());
    g_signal_connect(s.widget, "destroy", G_CALLBACK(wv_view_impl_t::on_destroy), impl_.get());
    gtk_widget_show(s.widget);
}

wv_view_t::~wv_view_t() = default;

wv_view_buffers_t wv_view_t::get_buffers() {
    auto& s = *impl_;
    if (s.failed || s.widget == nullptr) return {};
    // The width is truncated before scaling, so 150.7 at scale 2 gives 300 columns; a negative
    // width gives 0.
    const int32_t w = std::max(0, static_cast<int32_t>(s.width) * s.scale());
    // Because the arrays never shrink, pointers from an earlier call stay valid unless this call
    // has to enlarge them.
    if (s.mins.size() < static_cast<size_t>(w)) {
        s.mins.resize(w, 0);
        s.maxs.resize(w, 0);
    }
    s.columns = w;
    return {s.mins.data(), s.maxs.data(), w};
}

void wv_view_t::commit() {
    auto& s = *impl_;
    if (s.failed || s.widget == nullptr) return;
    // A view off the screen is drawn whole when it shows; queueing a draw
    // for it would only cost GTK an allocation per frame.
    if (!gtk_widget_is_drawable(s.widget)) return;
    gtk_widget_queue_draw(s.widget);
}

void wv_view_t::set_size(double width, double height) {
    auto& s = *impl_;
    // Stored even without a widget; the next allocation replaces it with what GTK actually grants.
    s.width = width;
    s.height = height;
    if (s.widget == nullptr) return;
    gtk_widget_set_size_request(s.widget, static_cast<int>(width), static_cast<int>(height));
}

void wv_view_t::set_position(double x, double y) {
    auto& s = *impl_;
    if (s.widget == nullptr) return;
    // Margins place an overlay child inside a GtkOverlay; fractions of a unit are truncated.
    gtk_widget_set_margin_start(s.widget, static_cast<int>(x));
    gtk_widget_set_margin_top(s.widget, static_cast<int>(y));
}

void wv_view_t::show(bool visible) {
    auto& s = *impl_;
    if (s.widget == nullptr || s.failed) return;
    if (visible) {
        gtk_widget_show(s.widget);
        // Only a widget with its own GdkWindow is raised; for other widgets gtk_widget_get_window
        // returns an ancestor's window, and raising that would raise the parent.
        if (GdkWindow* win = gtk_widget_get_window(s.widget); win != nullptr && gtk_widget_get_has_window(s.widget))
            gdk_window_raise(win);
    } else {
        gtk_widget_hide(s.widget);
    }
}

bool wv_view_t::is_visible() const {
    return impl_->widget != nullptr && !impl_->failed && gtk_widget_get_visible(impl_->widget);
}

const wv_view_params_t& wv_view_t::get_params() const { return impl_->params; }

void wv_view_t::set_params(const wv_view_params_t& params) {
    impl_->params = params;
}

GtkWidget* wv_view_t::get_hwnd() const {
    // After a destroy the pointer is kept but no longer handed out.
    return impl_->failed ? nullptr : impl_->widget;
}

std::pair<double, double> wv_view_t::get_size() const {
    return {impl_->width, impl_->height};
}

bool wv_view_t::is_failed() const {
    return impl_->failed;
}
