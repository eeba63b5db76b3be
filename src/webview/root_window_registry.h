// Root-window tracking: which web view hosts live inside which top-level
// window, so that a host is told when its top-level window moves.
//
// The registry maps a root (a top-level GtkWindow) to the hosts registered
// under it, in registration order (a host may stand there more than once).
// A "hook" exists exactly while the map is not empty: on GTK an emission
// hook on every widget's "configure-event", through which a top-level
// window's moves and resizes reach `location_changed`, which tells each host
// registered under that window (on the thread that runs the GTK loop).
//
// `root_window_registry_t` is the registry itself, with the hook's install
// and removal injected, so that its rules can be checked without a display;
// `root_window_registry()` is the process-wide one wired to GTK.
//
// Threads: `add`, `remove` and `hosts_of` from any thread (a mutex orders
// registration and the hook; a shared lock guards the map). The hook and
// `location_changed` run on the GUI thread; `notify` is called after the
// map's lock is released, on a copy of the list.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

// GTK's widget type, named here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

class root_window_registry_t {
public:
    struct hook_ops_t {
        std::function<bool()> install;  // true when a hook is now installed
        std::function<void()> remove;
    };
    using notify_fn_t = std::function<void(GtkWidget* host)>;

    root_window_registry_t(hook_ops_t ops, notify_fn_t notify);
    root_window_registry_t(const root_window_registry_t&) = delete;
    root_window_registry_t& operator=(const root_window_registry_t&) = delete;

    // Appends `host` under `root`; installs the hook when there is none (a
    // failed installation is tried again at the next `add`).
    void add(GtkWidget* host, GtkWidget* root);
    // Walks the roots: in each list the first occurrence of `host` goes; the
    // walk stops at the first list that becomes empty, which goes too.
    // Removes the hook when the map becomes empty.
    void remove(GtkWidget* host);
    // A top-level window moved or changed size: every host registered under
    // `window` is notified, in order; any other window notifies nobody.
    void location_changed(GtkWidget* window);

    std::vector<GtkWidget*> hosts_of(GtkWidget* root) const;
    bool hooked() const;

private:
    hook_ops_t ops_;
    notify_fn_t notify_;
    mutable std::mutex registration_;
    mutable std::shared_mutex map_lock_;
    std::unordered_map<GtkWidget*, std::vector<GtkWidget*>> map_;
    bool hooked_ = false;  // under `registration_`
};

// The process-wide registry, wired to GTK's configure events; it notifies
// the web view whose host moved (web_view.h). Made on first use.
root_window_registry_t& root_window_registry();
