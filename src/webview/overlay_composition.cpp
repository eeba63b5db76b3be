#include "webview/overlay_composition.h"

#include <gtk/gtk.h>

#include <algorithm>

class overlay_composition_impl_t {
public:
    overlay_composition_impl_t(int32_t width, int32_t height, native_window_t parent) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        container_ = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(window_), container_);
        gtk_widget_show(container_);
        // GTK sizes are in application pixels, which are logical units at
        // the monitor's integer scale factor.
        gtk_window_set_default_size(GTK_WINDOW(window_), width > 0 ? width : 1, height > 0 ? height : 1);
        if (parent != nullptr && GTK_IS_WINDOW(parent)) gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(parent));

        g_signal_connect(window_, "size-allocate", G_CALLBACK(&on_size_allocate), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(&on_destroy), this);
        g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&on_scale_factor), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&on_window_state), this);
    }

    ~overlay_composition_impl_t() {
        // Whoever installed the hook may already be gone: destroy quietly.
        hook_ = nullptr;
        if (window_ != nullptr) gtk_widget_destroy(window_);  // runs on_destroy, which clears window_
    }

    native_window_t window() const noexcept { return window_; }
    GtkWidget* container() const noexcept { return container_; }

    void set_hook(overlay_composition_t::message_hook_t hook) {
        hook_ = std::move(hook);
        update_min_size();
    }

private:
    int32_t scale() const { return window_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

    window_message_t make(window_message_e kind) const {
        window_message_t m;
        m.kind = kind;
        m.dpi = 96u * static_cast<uint32_t>(scale());
        return m;
    }

    bool call_hook(window_message_t& m) {
        if (!hook_ || window_ == nullptr) return false;
        // The hook may replace itself or destroy the window; keep it alive.
        auto hook = hook_;
        return hook(window_, m);
    }

    void update_min_size() {
        if (window_ == nullptr) return;
        window_message_t m = make(window_message_e::min_max_info);
        GdkGeometry g{};
        if (call_hook(m) && window_ != nullptr) {
            g.min_width = m.width > 0 ? m.width / scale() : -1;
            g.min_height = m.height > 0 ? m.height / scale() : -1;
            gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
        } else if (window_ != nullptr) {
            gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, static_cast<GdkWindowHints>(0));
        }
    }

    static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
        auto* impl = static_cast<overlay_composition_impl_t*>(self);
        window_message_t m = impl->make(window_message_e::size);
        m.width = allocation->width * impl->scale();
        m.height = allocation->height * impl->scale();
        impl->call_hook(m);
    }

    // A minimised window keeps its allocation on GTK; its client area is
    // reported as 0 × 0 until it is restored, as a minimised window's is
    // elsewhere.
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
        if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
        auto* impl = static_cast<overlay_composition_impl_t*>(self);
        window_message_t m = impl->make(window_message_e::size);
        if ((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0) {
            GtkAllocation a{};
            gtk_widget_get_allocation(widget, &a);
            m.width = a.width * impl->scale();
            m.height = a.height * impl->scale();
        }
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
        impl->call_hook(m);
        // The window is gone whatever the hook said: never touch it again.
        impl->hook_ = nullptr;
        impl->window_ = nullptr;
        impl->container_ = nullptr;
    }

    static void on_scale_factor(GObject*, GParamSpec*, gpointer self) {
        static_cast<overlay_composition_impl_t*>(self)->update_min_size();
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* container_ = nullptr;
    overlay_composition_t::message_hook_t hook_;
};

overlay_composition_t::overlay_composition_t(int32_t width, int32_t height, native_window_t parent)
    : impl_(std::make_shared<overlay_composition_impl_t>(width, height, parent)) {}

overlay_composition_t::~overlay_composition_t() = default;

native_window_t overlay_composition_t::get_hwnd() const noexcept { return impl_->window(); }

GtkWidget* overlay_composition_t::get_container() const noexcept { return impl_->container(); }

void overlay_composition_t::set_message_hook(message_hook_t hook) { impl_->set_hook(std::move(hook)); }
