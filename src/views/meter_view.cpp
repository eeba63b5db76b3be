/*
 * Shows meter groups in a GTK overlay widget and redraws them on a shared vsync tick. meter_view_t
 * is a handle over a shared meter_view_impl_t, so a tick callback can hold a weak reference and do
 * nothing once the view is gone. The constructor creates the widget, connects draw, size-allocate
 * and destroy with the raw impl pointer, builds the font from the first group, computes the cover
 * and then subscribes. Each tick queues a draw, and on_draw paints with meter_paint inside the
 * cover and clears pending. Size, group and clip changes recompute the cover, and once failed is
 * set, drawing and subscribing stop.
 */
#include "views/meter_view.h"

#include <atomic>
#include <cmath>

#include <gtk/gtk.h>

#include "foundation/logger.h"
#include "views/overlay_area.h"
#include "views/repaint_tick.h"

class meter_view_impl_t : public std::enable_shared_from_this<meter_view_impl_t> {
public:
    double width = 0.0;
    double height = 0.0;
    GtkWidget* widget = nullptr;
    metal_meter_data_provider_it* provider = nullptr;
    std::vector<meter_group_t> groups;
    std::vector<float> data;
    meter_font_ptr font;
    bool ready = false;
    bool failed = false;
    bool paused = false;
    meter_clip_t clip;
    std::vector<overlay_rect_t> cover;  // where the groups draw: the window's shape and the paint's clip
    // Handed to the vsync subscription along with the callback; cleared after every draw.
    std::atomic<bool> pending{false};

    // Unsubscribes first so no tick queues a draw on a destroyed widget. The handlers keyed by
    // this are disconnected before destroying the widget, so on_destroy does not run on a dying
    // object.
    ~meter_view_impl_t() {
        meter_shared_unsubscribe_from_vsync_thread(this);
        if (widget != nullptr) {
            g_signal_handlers_disconnect_by_data(widget, this);
            gtk_widget_destroy(widget);
            g_object_unref(widget);
            widget = nullptr;
        }
    }

    void subscribe() {
        // Subscribing is refused while there is no widget, after failure, or while paused.
        if (widget == nullptr || failed || paused) return;
        // A tick queued for an earlier subscription is dropped by the tick,
        // so the flag starts clear.
        pending.store(false);
        // The weak pointer makes a tick that arrives after the impl is destroyed do nothing; it
        // needs the impl to be owned by a shared_ptr, as make_shared ensures.
        std::weak_ptr<meter_view_impl_t> weak = weak_from_this();
        meter_shared_subscribe_to_vsync_thread(this, &pending, [weak] {
            if (auto self = weak.lock(); self && self->widget != nullptr) gtk_widget_queue_draw(self->widget);
        });
    }

    void unsubscribe() { meter_shared_unsubscribe_from_vsync_thread(this); }

    // The cover follows the layout, the size and the clip; the window is
    // reshaped only when it changes.
    void update_cover() {
        std::vector<overlay_rect_t> c = meter_cover(groups, width, height, clip);
        // The widget is reshaped only when the cover actually changes.
        if (c == cover) return;
        cover = std::move(c);
        views_shape_overlay_area(widget, cover);
        if (widget != nullptr) gtk_widget_queue_draw(widget);
    }

    // pending is cleared even when nothing is painted, e.g. after a failure.
    static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* self = static_cast<meter_view_impl_t*>(data);
        if (self->provider != nullptr && !self->failed) {
            views_paint_over(cr, self->cover, [self](cairo_t* layer) {
                meter_paint(layer, self->width, self->height, self->groups, *self->provider, self->data,
                            self->font.get(), self->clip);
            });
        }
        self->pending.store(false);
        return TRUE;
    }

    // Allocations before construction finishes (ready is false) or after a failure are ignored.
    static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<meter_view_impl_t*>(data);
        if (!self->ready || self->failed) return;
        self->width = allocation->width;
        self->height = allocation->height;
        self->update_cover();
    }

    // The widget was destroyed from outside; failed stops further draws and subscriptions and
    // makes get_hwnd return null.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<meter_view_impl_t*>(data);
        self->unsubscribe();
        self->failed = true;
    }
};

meter_view_t::meter_view_t(int32_t width, int32_t height, std::vector<meter_group_t> groups,
                           metal_meter_data_provider_it* provider, GtkWidget* parent, bool hidden)
    : impl_(std::make_shared<meter_view_impl_t>()) {
    auto& s = *impl_;
    s.width = width;
    s.height = height;
    s.provider = provider;
    s.groups = std::move(groups);

    // Sizes round up, e.g. 100.5 gives a 101-pixel area.
    s.widget = views_make_overlay_area(static_cast<int>(std::ceil(s.width)), static_cast<int>(std::ceil(s.height)),
                                       parent);
    if (s.widget == nullptr) {
        lgr_error(lgr_area_ui, "meter_view.win32, meter_window_create failed: gtk_drawing_area_new returned null");
        s.failed = true;
        return;
    }
    g_signal_connect(s.widget, "draw", G_CALLBACK(meter_view_impl_t::on_draw), impl_.get());
    g_signal_connect(s.widget, "size-allocate", G_CALLBACK(meter_view_impl_t::on_size_allocate), impl_.get());
    g_signal_connect(s.widget, "destroy", G_CALLBACK(meter_view_impl_t::on_destroy), impl_.get());
    // A hidden view is not subscribed until show(true).
    if (!hidden) gtk_widget_show(s.widget);

    // Only the first group's text_size sets the font; with no groups there is no font and no
    // read-outs.
    if (!s.groups.empty()) s.font = meter_make_font(s.groups.front().text_size);
    s.update_cover();
    s.ready = true;
    if (!hidden) s.subscribe();
}

meter_view_t::~meter_view_t() = default;

std::pair<double, double> meter_view_t::get_size() const {
    return {impl_->width, impl_->height};
}

// The cover follows the new size at once; the size request truncates, e.g. 100.7 asks for 100.
void meter_view_t::set_size(double width, double height) {
    auto& s = *impl_;
    s.width = width;
    s.height = height;
    s.update_cover();
    if (s.widget == nullptr) return;
    gtk_widget_set_size_request(s.widget, static_cast<int>(width), static_cast<int>(height));
}

// The position is applied as start and top margins, truncated to whole pixels.
void meter_view_t::set_position(double x, double y) {
    auto& s = *impl_;
    if (s.widget == nullptr) return;
    gtk_widget_set_margin_start(s.widget, static_cast<int>(x));
    gtk_widget_set_margin_top(s.widget, static_cast<int>(y));
}

void meter_view_t::show(bool visible) {
    auto& s = *impl_;
    if (s.widget == nullptr) return;
    if (visible) {
        // subscribe is a no-op while paused, so showing a paused view keeps it unsubscribed until
        // set_paused(false).
        s.subscribe();
        gtk_widget_show(s.widget);
    } else {
        s.unsubscribe();
        gtk_widget_hide(s.widget);
    }
}

// The font is not rebuilt, so read-outs keep the size chosen at construction.
void meter_view_t::set_meters(std::vector<meter_group_t> groups) {
    impl_->groups = std::move(groups);
    impl_->update_cover();
}

const std::vector<meter_group_t>& meter_view_t::get_meters() const { return impl_->groups; }

// Resuming subscribes only if the widget is currently visible.
void meter_view_t::set_paused(bool paused) {
    auto& s = *impl_;
    s.paused = paused;
    if (paused) {
        s.unsubscribe();
    } else if (s.widget != nullptr && gtk_widget_get_visible(s.widget)) {
        s.subscribe();
    }
}

// Converts position and size to edges, e.g. (10, 20, 30, 40) gives right 40 and bottom 60.
void meter_view_t::set_clip(int32_t x, int32_t y, int32_t width, int32_t height) {
    auto& c = impl_->clip;
    c.on = true;
    c.left = static_cast<float>(x);
    c.top = static_cast<float>(y);
    c.right = static_cast<float>(x + width);
    c.bottom = static_cast<float>(y + height);
    impl_->update_cover();
}

// Null after failure, even if a widget was once made.
GtkWidget* meter_view_t::get_hwnd() const {
    return impl_->failed ? nullptr : impl_->widget;
}

bool meter_view_t::is_visible() const {
    return impl_->widget != nullptr && !impl_->failed && gtk_widget_get_visible(impl_->widget);
}

bool meter_view_t::is_failed() const {
    return impl_->failed;
}
