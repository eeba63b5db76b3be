/*
 * Keeps the web view hosts registered under each top-level window and ties one GTK emission hook
 * to whether any are registered. add and remove take registration_ and then map_lock_ inside it,
 * so installing and removing the hook follow map changes in a single order. location_changed reads
 * a copy of the host list through hosts_of under the shared lock, then calls notify_ with no lock
 * held. The process-wide instance hooks every widget's configure-event and sends top-level windows
 * to location_changed.
 */
#include "webview/root_window_registry.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "webview/web_view_host.h"

root_window_registry_t::root_window_registry_t(hook_ops_t ops, notify_fn_t notify)
    : ops_(std::move(ops)), notify_(std::move(notify)) {}

void root_window_registry_t::add(GtkWidget* host, GtkWidget* root) {
    std::lock_guard<std::mutex> reg(registration_);
    {
        std::unique_lock<std::shared_mutex> lock(map_lock_);
        map_[root].push_back(host);
    }
    // Tried on each add while unhooked, so a failed install is tried again later; install's result
    // becomes the state.
    if (!hooked_ && ops_.install) hooked_ = ops_.install();
}

void root_window_registry_t::remove(GtkWidget* host) {
    std::lock_guard<std::mutex> reg(registration_);
    bool empty = false;
    {
        std::unique_lock<std::shared_mutex> lock(map_lock_);
        for (auto it = map_.begin(); it != map_.end(); ++it) {
            auto& hosts = it->second;
            auto found = std::find(hosts.begin(), hosts.end(), host);
            if (found != hosts.end()) hosts.erase(found);
            // Erasing invalidates it, hence the break: a host under two roots loses only the
            // entries visited before the first list that empties, in the map's unspecified order.
            if (hosts.empty()) {
                map_.erase(it);
                break;
            }
        }
        empty = map_.empty();
    }
    // hooked_ is read and written under registration_, which add also holds.
    if (empty && hooked_) {
        if (ops_.remove) ops_.remove();
        hooked_ = false;
    }
}

void root_window_registry_t::location_changed(GtkWidget* window) {
    const std::vector<GtkWidget*> hosts = hosts_of(window);
    if (!notify_) return;
    // No lock is held here, so notify_ may call add or remove without deadlock.
    for (GtkWidget* host : hosts) notify_(host);
}

std::vector<GtkWidget*> root_window_registry_t::hosts_of(GtkWidget* root) const {
    std::shared_lock<std::shared_mutex> lock(map_lock_);
    auto it = map_.find(root);
    return it != map_.end() ? it->second : std::vector<GtkWidget*>{};
}

bool root_window_registry_t::hooked() const {
    std::lock_guard<std::mutex> reg(registration_);
    return hooked_;
}

namespace {

guint g_signal = 0;
gulong g_hook = 0;

gboolean on_configure(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
    if (count < 1) return TRUE;
    GObject* instance = static_cast<GObject*>(g_value_get_object(&params[0]));
    // Only top-level windows themselves, not the widgets inside them.
    if (instance != nullptr && GTK_IS_WINDOW(instance) && gtk_widget_is_toplevel(GTK_WIDGET(instance)))
        root_window_registry().location_changed(GTK_WIDGET(instance));
    return TRUE;  // stay installed
}

}  // namespace

root_window_registry_t& root_window_registry() {
    static root_window_registry_t registry(
        {[] {
             // The signal id is looked up once and kept; 0 means the lookup failed and the install
             // reports false, so the next add tries again.
             if (g_signal == 0) g_signal = g_signal_lookup("configure-event", GTK_TYPE_WIDGET);
             if (g_signal == 0) return false;
             g_hook = g_signal_add_emission_hook(g_signal, 0, &on_configure, nullptr, nullptr);
             return g_hook != 0;
         },
         [] {
             if (g_hook != 0) g_signal_remove_emission_hook(g_signal, g_hook);
             g_hook = 0;
         }},
        &web_view_host_parent_moved);
    return registry;
}
