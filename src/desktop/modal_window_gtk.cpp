#include <gtk/gtk.h>

#include <algorithm>

#include "desktop/modal_window.h"
#include "desktop/primary_monitor.h"
#include "desktop/title_width.h"
#include "foundation/logger.h"

namespace {

GtkWindow* toplevel_window_of(GtkWidget* w) {
    if (w == nullptr) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(w);
    return top != nullptr && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

class gtk_modal_window_t final : public modal_window_it {
public:
    gtk_modal_window_t(const modal_window_params_t& p, GtkWidget* owner, modal_window_events_t events)
        : events_(std::move(events)), system_menu_(p.has_system_menu) {
        owner_ = toplevel_window_of(owner);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (window_ == nullptr) {
            lgr_error(lgr_area_ui, "standalone_gui_t::activate_modal_window - can't create window");
            return;
        }
        GtkWindow* w = GTK_WINDOW(window_);
        gtk_window_set_title(w, p.title.c_str());
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_modal(w, FALSE);
        gtk_window_set_deletable(w, p.has_system_menu ? TRUE : FALSE);
        gtk_window_set_skip_taskbar_hint(w, TRUE);
        if (owner_ != nullptr) {
            gtk_window_set_transient_for(w, owner_);
            gtk_window_set_destroy_with_parent(w, TRUE);
            g_object_add_weak_pointer(G_OBJECT(owner_), reinterpret_cast<gpointer*>(&owner_));
        }
        // Logical units are GTK's application pixels here (DPI = 96 × the
        // integer scale), so the client size needs no conversion. A window
        // too narrow for its title grows to show it whole (its page fills it).
        gtk_window_set_default_size(w, std::max({1, p.width, title_bar_width(window_, p.title)}), std::max(1, p.height));
        gtk_window_set_resizable(w, FALSE);
        const int32_t scale = std::max(1, primary_monitor_scale_factor());
        gtk_window_move(w, p.left / scale, p.top / scale);

        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    }

    ~gtk_modal_window_t() override {
        if (window_ == nullptr) {
            forget_owner();
            return;
        }
        GtkWidget* w = window_;
        g_signal_handlers_disconnect_by_data(w, this);
        window_ = nullptr;
        gtk_widget_destroy(w);
        if (owner_ != nullptr) gtk_window_present(owner_);
        forget_owner();
    }

    GtkWidget* container() const override { return window_; }
    void show() override {
        if (window_ == nullptr) return;
        // A tooltip of the button that opened the dialog would stay over it,
        // or come up over it a moment later (a web view hands GTK the hint of
        // the hovered element before the click, and GTK shows it after).
        hide_tooltips();
        if (owner_ != nullptr) drop_pending_tooltips(GTK_WIDGET(owner_));
        gtk_widget_show(window_);
    }
    bool alive() const override { return window_ != nullptr; }

private:
    void forget_owner() {
        if (owner_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(owner_), reinterpret_cast<gpointer*>(&owner_));
        owner_ = nullptr;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<gtk_modal_window_t*>(data);
        // The owner's close may release this object: copy what runs first.
        if (self->system_menu_ && self->events_.on_close) {
            std::function<void()> close = self->events_.on_close;
            close();
        }
        return TRUE;  // never destroyed by the request itself
    }
    static void on_scale(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<gtk_modal_window_t*>(data);
        if (self->events_.on_scale_changed) self->events_.on_scale_changed();
    }
    // Destroyed with the main window: forgotten, never destroyed again.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<gtk_modal_window_t*>(data);
        self->window_ = nullptr;
    }

    GtkWidget* window_ = nullptr;
    GtkWindow* owner_ = nullptr;
    modal_window_events_t events_;
    bool system_menu_ = false;
};

}  // namespace

void drop_pending_tooltips(GtkWidget* window) {
    if (window == nullptr) return;
    if (gtk_widget_get_has_tooltip(window)) gtk_widget_set_has_tooltip(window, FALSE);
    if (GTK_IS_CONTAINER(window))
        gtk_container_forall(GTK_CONTAINER(window), +[](GtkWidget* child, gpointer) { drop_pending_tooltips(child); },
                             nullptr);
}

void hide_tooltips() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (gtk_widget_get_visible(w) && g_strcmp0(G_OBJECT_TYPE_NAME(w), "GtkTooltipWindow") == 0) gtk_widget_hide(w);
    }
    g_list_free(windows);
}

namespace {

class gtk_modal_window_host_t final : public modal_window_host_it {
public:
    std::unique_ptr<modal_window_it> create(const modal_window_params_t& params, GtkWidget* owner,
                                            modal_window_events_t events) override {
        return std::make_unique<gtk_modal_window_t>(params, owner, std::move(events));
    }
};

}  // namespace

std::shared_ptr<modal_window_host_it> make_gtk_modal_window_host() {
    return std::make_shared<gtk_modal_window_host_t>();
}
