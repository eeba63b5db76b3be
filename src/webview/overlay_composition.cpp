/*
 * Wraps a top-level GtkWindow holding one GtkOverlay and turns its GTK signals into
 * window_message_t messages for a hook installed by the caller. The impl object is the user data
 * of every handler. The window's size-allocate, delete, destroy, scale-factor and state signals
 * call the hook, while the overlay's add and remove signals keep children_ in step with the
 * container alongside add_child and remove_child_at. on_destroy drops the hook, both pointers and
 * the list; afterwards add_child, show and the other window operations return early, and set_size
 * only stores the size. overlay_composition_t forwards each call to the shared impl.
 */
#include "webview/overlay_composition.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "desktop/dpi_conversions.h"

class overlay_composition_impl_t {
public:
    overlay_composition_impl_t(int32_t width, int32_t height, native_window_t parent)
        : width_(width), height_(height) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        container_ = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(window_), container_);
        gtk_widget_show(container_);
        // GTK sizes are in application pixels, which are logical units at
        // the monitor's integer scale factor.
        gtk_window_set_default_size(GTK_WINDOW(window_), width > 0 ? width : 1, height > 0 ? height : 1);
        // Only a GtkWindow parent is used; any other widget is ignored.
        if (parent != nullptr && GTK_IS_WINDOW(parent)) gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(parent));

        g_signal_connect(window_, "size-allocate", G_CALLBACK(&on_size_allocate), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(&on_destroy), this);
        g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&on_scale_factor), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&on_window_state), this);
        // The add handler lists the main child put in with gtk_container_add; the remove handler
        // unlists any child that leaves the overlay.
        g_signal_connect(container_, "add", G_CALLBACK(&on_child_added), this);
        g_signal_connect(container_, "remove", G_CALLBACK(&on_child_removed), this);
    }

    ~overlay_composition_impl_t() {
        // Whoever installed the hook may already be gone: destroy quietly.
        hook_ = nullptr;
        // Disconnecting the overlay first keeps the child removals of the teardown away from
        // children_; the window's own handlers stay connected, so on_destroy still runs.
        if (container_ != nullptr) g_signal_handlers_disconnect_by_data(container_, this);
        if (window_ != nullptr) gtk_widget_destroy(window_);  // runs on_destroy, which clears window_
    }

    native_window_t window() const noexcept { return window_; }
    GtkWidget* container() const noexcept { return container_; }

    void set_hook(overlay_composition_t::message_hook_t hook) {
        hook_ = std::move(hook);
        // Asking at once lets a new hook's minimum apply without waiting for a scale change.
        update_min_size();
    }

    void add_child(GtkWidget* child, int32_t index) {
        // Top-level windows cannot go inside another container, so they are refused along with
        // null and non-widget pointers.
        if (window_ == nullptr || child == nullptr || !GTK_IS_WIDGET(child) || gtk_widget_is_toplevel(child)) return;
        if (std::find(children_.begin(), children_.end(), child) != children_.end()) return;
        // A negative index, or one past the list end, appends: with three listed children, index 5
        // becomes 3.
        const size_t at = index < 0 || static_cast<size_t>(index) > children_.size() ? children_.size()
                                                                                  : static_cast<size_t>(index);
        // Listed before reparenting, so any add signal finds it already listed and does not list
        // it twice.
        children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(at), child);
        GtkWidget* parent = gtk_widget_get_parent(child);
        // A widget already in the overlay, such as the main child, is only listed.
        if (parent == container_) return;
        // gtk_container_remove drops the old parent's reference; the temporary one keeps a child
        // held only by that parent alive until the overlay takes its own.
        g_object_ref(child);
        if (parent != nullptr) gtk_container_remove(GTK_CONTAINER(parent), child);
        gtk_overlay_add_overlay(GTK_OVERLAY(container_), child);
        g_object_unref(child);
    }

    void remove_child_at(size_t index) {
        if (index >= children_.size()) return;
        GtkWidget* child = children_[index];
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
        // A child that left the overlay some other way is only unlisted.
        if (container_ != nullptr && gtk_widget_get_parent(child) == container_) {
            removing_ = true;
            gtk_container_remove(GTK_CONTAINER(container_), child);
            removing_ = false;
        }
    }

    void remove_child(GtkWidget* child) {
        auto it = std::find(children_.begin(), children_.end(), child);
        if (it != children_.end()) remove_child_at(static_cast<size_t>(it - children_.begin()));
    }

    const std::vector<GtkWidget*>& children() const noexcept { return children_; }

    bool is_visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

    void set_size(double width, double height) {
        if (window_ == nullptr) {
            width_ = width;
            height_ = height;
            return;
        }
        const auto size = logical_to_physical(window_, width, height);  // (height, width)
        // The physical size is divided by the scale factor into application pixels, so 1600
        // physical at scale 2 becomes 800, and never less than 1. width_ and height_ are left for
        // on_size_allocate.
        gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int32_t>(size.second) / scale()),
                          std::max(1, static_cast<int32_t>(size.first) / scale()));
    }

    void show(bool visible) {
        if (window_ == nullptr) return;
        if (visible)
            gtk_widget_show(window_);
        else
            gtk_widget_hide(window_);
    }

    double width() const noexcept { return width_; }
    double height() const noexcept { return height_; }

private:
    int32_t scale() const { return window_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

    window_message_t make(window_message_e kind) const {
        window_message_t m;
        m.kind = kind;
        // 96 per step of integer scale: scale 2 reports 192 DPI.
        m.dpi = 96u * static_cast<uint32_t>(scale());
        return m;
    }

    bool call_hook(window_message_t& m) {
        // No hook, or no window, counts as unhandled.
        if (!hook_ || window_ == nullptr) return false;
        // The hook may replace itself or destroy the window; keep it alive.
        auto hook = hook_;
        return hook(window_, m);
    }

    void update_min_size() {
        if (window_ == nullptr) return;
        window_message_t m = make(window_message_e::min_max_info);
        GdkGeometry g{};
        // window_ is checked again because the hook may have destroyed the window.
        if (call_hook(m) && window_ != nullptr) {
            // The hook's size is in physical pixels: 640 at scale 2 becomes a minimum of 320; a
            // zero or negative size becomes -1.
            g.min_width = m.width > 0 ? m.width / scale() : -1;
            g.min_height = m.height > 0 ? m.height / scale() : -1;
            gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
        } else if (window_ != nullptr) {
            // Unhandled: an empty mask removes any earlier minimum.
            gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, static_cast<GdkWindowHints>(0));
        }
    }

    static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
        auto* impl = static_cast<overlay_composition_impl_t*>(self);
        window_message_t m = impl->make(window_message_e::size);
        // Physical pixels: a 500-wide allocation at scale 2 reports 1000, which
        // overlay_logical_extent at 192 DPI turns back into 500.
        m.width = allocation->width * impl->scale();
        m.height = allocation->height * impl->scale();
        // A handled size leaves the stored size as it was.
        if (impl->call_hook(m)) return;
        impl->width_ = overlay_logical_extent(m.width, m.dpi);
        impl->height_ = overlay_logical_extent(m.height, m.dpi);
    }

    static void on_child_added(GtkContainer*, GtkWidget* child, gpointer self) {
        auto* impl = static_cast<overlay_composition_impl_t*>(self);
        if (std::find(impl->children_.begin(), impl->children_.end(), child) == impl->children_.end())
            impl->children_.push_back(child);
    }

    static void on_child_removed(GtkContainer*, GtkWidget* child, gpointer self) {
        auto* impl = static_cast<overlay_composition_impl_t*>(self);
        if (impl->removing_) return;
        auto& c = impl->children_;
        // std::remove drops every listing of the child, not just the first.
        c.erase(std::remove(c.begin(), c.end(), child), c.end());
    }

    // A minimised window keeps its allocation on GTK; its client area is
    // reported as 0 × 0 until it is restored, as a minimised window's is
    // elsewhere.
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
        // Only changes to the iconified bit matter; returning FALSE lets GTK go on with the event.
        if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
        auto* impl = static_cast<overlay_composition_impl_t*>(self);
        window_message_t m = impl->make(window_message_e::size);
        // On restore the current allocation is reported; on minimising, the sizes stay as make set
        // them.
        if ((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0) {
            GtkAllocation a{};
            gtk_widget_get_allocation(widget, &a);
            m.width = a.width * impl->scale();
            m.height = a.height * impl->scale();
        }
        // The hook's answer is ignored, and the stored size is not touched here.
        impl->call_hook(m);
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* impl = static_cast<overlay_composition_impl_t*>(self);
        window_message_t m = impl->make(window_message_e::close);
        // TRUE keeps the window; FALSE lets GTK destroy it.
        return impl->call_hook(m) ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        auto* impl = static_cast<overlay_composition_impl_t*>(self);
        window_message_t m = impl->make(window_message_e::destroy);
        // Inside the destructor hook_ is already cleared, so no hook sees this destroy message.
        impl->call_hook(m);
        // The window is gone whatever the hook said: never touch it again.
        impl->hook_ = nullptr;
        if (impl->container_ != nullptr) g_signal_handlers_disconnect_by_data(impl->container_, impl);
        impl->window_ = nullptr;
        impl->container_ = nullptr;
        impl->children_.clear();
    }

    // A new scale changes the application-pixel minimum for the same physical minimum, so the hook
    // is asked again.
    static void on_scale_factor(GObject*, GParamSpec*, gpointer self) {
        static_cast<overlay_composition_impl_t*>(self)->update_min_size();
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* container_ = nullptr;
    overlay_composition_t::message_hook_t hook_;
    std::vector<GtkWidget*> children_;
    double width_ = 0;
    double height_ = 0;
    bool removing_ = false;  // our own removal: the list is already updated
};

overlay_composition_t::overlay_composition_t(int32_t width, int32_t height, native_window_t parent)
    : impl_(std::make_shared<overlay_composition_impl_t>(width, height, parent)) {}

overlay_composition_t::~overlay_composition_t() = default;

native_window_t overlay_composition_t::get_hwnd() const noexcept { return impl_->window(); }

GtkWidget* overlay_composition_t::get_container() const noexcept { return impl_->container(); }

void overlay_composition_t::set_message_hook(message_hook_t hook) { impl_->set_hook(std::move(hook)); }

void overlay_composition_t::add_child(GtkWidget* child, int32_t index) { impl_->add_child(child, index); }

void overlay_composition_t::remove_child(int32_t index) {
    // A negative index is ignored rather than converted to a huge size_t.
    if (index >= 0) impl_->remove_child_at(static_cast<size_t>(index));
}

void overlay_composition_t::remove_child(GtkWidget* child) { impl_->remove_child(child); }

int32_t overlay_composition_t::child_count() const noexcept { return static_cast<int32_t>(impl_->children().size()); }

const std::vector<GtkWidget*>& overlay_composition_t::children() const noexcept { return impl_->children(); }

bool overlay_composition_t::is_visible() const noexcept { return impl_->is_visible(); }

void overlay_composition_t::set_size(double width, double height) { impl_->set_size(width, height); }

void overlay_composition_t::show(bool visible) { impl_->show(visible); }

double overlay_composition_t::width() const noexcept { return impl_->width(); }

double overlay_composition_t::height() const noexcept { return impl_->height(); }

int32_t overlay_logical_extent(int32_t physical, uint32_t dpi) noexcept {
    const double d = dpi != 0 ? static_cast<double>(dpi) : 96.0;
    // std::trunc rounds toward zero for negative extents too: -5 at 192 DPI gives -2.
    return static_cast<int32_t>(std::trunc(static_cast<double>(physical) * 96.0 / d));
}
