/*
 * Puts a WebKitGTK page into a GTK widget tree and carries messages both ways. web_view_t forwards
 * each call to a web_view_impl_t it owns through a shared_ptr. init builds the host box and places
 * it; an idle callback that holds only a weak pointer then runs create_view, which sets up the
 * content manager, the startup script and the view, and loads the URL only if it lies inside the
 * program's html folder. Page messages on the kf channel are parsed by web_bridge and passed to
 * the handler named by their message_type. Host moves reach the impl through root_window_registry
 * and the host's object data.
 */
#include "webview/web_view.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <system_error>
#include <unordered_map>

#include "desktop/dpi_conversions.h"
#include "desktop/shell_helpers.h"
#include "foundation/logger.h"
#include "foundation/process_helpers.h"
#include "webview/root_window_registry.h"
#include "webview/web_bridge.h"
#include "webview/web_view_host.h"

namespace {

// The key under which a host widget holds its web view's state.
constexpr const char* state_key = "veltrano-web-view-state";
// The script message channel of the bridge: window.webkit.messageHandlers.kf.
constexpr const char* channel_name = "kf";
// Scripts shorter than this go to the log with their failure.
constexpr size_t max_logged_script = 800;

// The source path, handed to the shared folder lookups below as their anchor.
const char* anchor = __FILE__;

// A function-local static, so it exists before any view. It is read only when create_view runs, so
// set_app_id applies to every view whose creation idle has not yet run.
std::string& stored_app_id() {
    static std::string id;
    return id;
}

std::string html_folder() {
    const std::string folder = shared::program_data_folder(anchor);
    // Empty when the program data folder is unknown; folder_ is then empty, and is_page_inside
    // refuses every page.
    return folder.empty() ? std::string() : folder + "/html";
}

bool create_dir(const std::string& path) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return true;
    if (g_mkdir(path.c_str(), 0700) == 0) return true;
    // errno is copied at once, before the logger's own calls can change it.
    const int e = errno;
    lgr_error(lgr_area_ui, "web_view.win32::create_dir mkdir failed, path: %s error: %s\n", path.c_str(),
              std::generic_category().message(e).c_str());
    return false;
}

std::string user_data_folder() {
    const shared::module_path_t m = shared::html_path_module_dir(anchor);
    const std::string id = wv::deduce_app_id(stored_app_id(), m.stem);
    if (stored_app_id().empty())
        lgr_message(lgr_area_ui,
                    "web_view.win32 deduce_app_id - application id is not specified so we just invent it: %s, better "
                    "set it via call web_view_t::set_app_id for consistency",
                    id.c_str());
    const std::string data_home = g_get_user_data_dir();
    const std::string app_folder = data_home + "/" + id;
    const std::string folder = wv::user_data_folder_of(data_home, id);
    // Example: with data home /home/u/.local/share and id myapp, the folder is
    // /home/u/.local/share/myapp/WebView2_user_data, made level by level with mode 0700. If any
    // step fails, the views use the temp dir.
    if (g_mkdir_with_parents(data_home.c_str(), 0700) == 0 && create_dir(app_folder) && create_dir(folder))
        return folder;
    return g_get_tmp_dir();
}

// One WebKit context per data folder, for the life of the process.
WebKitWebContext* context_for(const std::string& folder) {
    // Kept for the life of the process and never freed; views with the same data folder share one
    // context.
    static std::map<std::string, WebKitWebContext*> contexts;
    auto it = contexts.find(folder);
    if (it != contexts.end()) return it->second;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", folder.c_str(), "base-cache-directory", (folder + "/cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the manager, so this one is dropped.
    g_object_unref(data);
    contexts.emplace(folder, context);
    return context;
}

// Example: a 250-byte string with n of 200 gives its first 200 bytes followed by "...".
std::string shorten(const std::string& s, size_t n = 200) { return s.size() <= n ? s : s.substr(0, n) + "..."; }

}  // namespace

// Must be owned by a shared_ptr before init: init, execute_js and on_script_message take weak or
// shared pointers to it. The GLib callbacks get a raw this, which the destructor disconnects.
class web_view_impl_t : public std::enable_shared_from_this<web_view_impl_t> {
public:
    web_view_impl_t(const std::string& url, int32_t width, int32_t height, const nlohmann::json& initial_state,
                    const web_view_preferences_t& preferences)
        : url_(url), initial_state_(initial_state), preferences_(preferences), width_(width), height_(height) {}

    ~web_view_impl_t() {
        // A pending creation idle is removed so create_view never runs after destruction; the
        // source's destroy notify frees the weak_ptr.
        if (idle_ != 0) g_source_remove(idle_);
        // Every handler bound to this is disconnected before anything is freed, so no WebKit or
        // GTK signal reaches a dead object.
        if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
        if (content_ != nullptr) {
            g_signal_handlers_disconnect_by_data(content_, this);
            g_object_unref(content_);
        }
        if (host_ != nullptr) {
            // If on_host_destroy ran first, host_ is null and this whole branch is skipped.
            root_window_registry().remove(host_);
            g_signal_handlers_disconnect_by_data(host_, this);
            // Cleared before the destroy so that web_view_host_parent_moved can no longer find
            // this object.
            g_object_set_data(G_OBJECT(host_), state_key, nullptr);
            gtk_widget_destroy(host_);
        }
        if (popup_ != nullptr) gtk_widget_destroy(popup_);
        // Dropped last: the widget is finalised only once this reference, taken in init, is gone.
        if (host_ref_ != nullptr) g_object_unref(host_ref_);
    }

    // Makes the host widget and asks for the WebKit view on the next turn of
    // the GUI loop.
    void init(GtkWidget* parent) {
        host_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // Sinks the floating reference, so the host stays alive when it is removed from its parent
        // or destroyed with it.
        host_ref_ = G_OBJECT(g_object_ref_sink(host_));
        // Shown only when the owner says so, not by a show-all of its parent.
        gtk_widget_set_no_show_all(host_, TRUE);
        g_object_set_data(G_OBJECT(host_), state_key, this);
        // If a parent destroys the host, on_host_destroy nulls host_ and view_, so later calls do
        // nothing.
        g_signal_connect(host_, "destroy", G_CALLBACK(&on_host_destroy), this);

        GtkWidget* overlay_widget = shared::overlay_container_of(parent);
        GtkOverlay* overlay = overlay_widget != nullptr ? GTK_OVERLAY(overlay_widget) : nullptr;
        if (overlay != nullptr) {
            // An opaque view takes an empty overlay's main slot and fills it. A transparent view,
            // or any view after the first, becomes an overlay child at the top-left, placed by the
            // margins that set_position sets.
            if (!preferences_.transparent && gtk_bin_get_child(GTK_BIN(overlay)) == nullptr) {
                gtk_container_add(GTK_CONTAINER(overlay), host_);
            } else {
                gtk_widget_set_halign(host_, GTK_ALIGN_START);
                gtk_widget_set_valign(host_, GTK_ALIGN_START);
                gtk_overlay_add_overlay(overlay, host_);
            }
        } else if (parent != nullptr && GTK_IS_CONTAINER(parent) &&
                   !(GTK_IS_BIN(parent) && gtk_bin_get_child(GTK_BIN(parent)) != nullptr)) {
            // A bin that already holds a child takes no second one, so that case falls through to
            // a new window.
            gtk_container_add(GTK_CONTAINER(parent), host_);
        } else {
            if (parent != nullptr)
                lgr_error(lgr_area_ui, "create_webview2_parent_window failed: the parent takes no child, a window is made");
            // The new top-level window is not shown here.
            popup_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_container_add(GTK_CONTAINER(popup_), host_);
        }
        // The pair comes back as (height, width), as set_position's (y, x) note shows, hence the
        // swapped arguments.
        const auto size = logical_to_physical_ceil(host_, static_cast<int32_t>(width_), static_cast<int32_t>(height_));
        size_host(size.second, size.first);

        // A heap weak_ptr owned by the idle source and deleted by its destroy notify, whether the
        // source ends by returning REMOVE or by g_source_remove in the destructor. Being weak, a
        // pending idle never keeps the impl alive.
        auto* weak = new std::weak_ptr<web_view_impl_t>(weak_from_this());
        idle_ = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE, &on_create,
            weak, [](gpointer p) { delete static_cast<std::weak_ptr<web_view_impl_t>*>(p); });
    }

    void call_js(const std::string& fn, const nlohmann::json& arg) {
        // Before create_view has run, or after the host is gone, the call is dropped silently;
        // results and errors are not collected.
        if (!navigation_started_ || view_ == nullptr) return;
        const std::string script = wv::envelope_script(wv::call_envelope(fn, arg));
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    void execute_js(const std::string& script) {
        if (!navigation_started_ || view_ == nullptr) return;
        // Freed by on_script_done. Scripts of 800 bytes or more are stored empty, so only shorter
        // ones reach the log.
        auto* pending = new script_pending_t{weak_from_this(), script.size() < max_logged_script ? script : ""};
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &on_script_done, pending);
    }

    // Keyed by message_type; public so that web_view_t can fill and change it.
    std::unordered_map<std::string, page_message_fn_t> handlers;

    GtkWidget* host() const noexcept { return host_; }
    bool ready() const noexcept { return navigation_started_ && view_ != nullptr; }
    uint64_t notices() const noexcept { return notices_; }

    void set_size(double width, double height) {
        // The stored logical size is read only by init; later sizes apply at once.
        width_ = width;
        height_ = height;
        if (host_ == nullptr) return;
        const auto size = logical_to_physical(host_, width, height);
        size_host(static_cast<int32_t>(size.second), static_cast<int32_t>(size.first));
    }

    void set_position(double x, double y) {
        if (host_ == nullptr) return;
        const auto p = logical_to_physical(host_, x, y);  // (y, x)
        // Physical pixels are divided by the scale factor to give GTK application pixels, with at
        // least 1 guarding against a zero factor. The margins place the host only where it was
        // added as a top-left overlay child.
        const int scale = std::max(1, gtk_widget_get_scale_factor(host_));
        gtk_widget_set_margin_start(host_, static_cast<int32_t>(p.second) / scale);
        gtk_widget_set_margin_top(host_, static_cast<int32_t>(p.first) / scale);
    }

    void show(bool visible) {
        if (host_ == nullptr) return;
        if (visible)
            gtk_widget_show(host_);
        else
            gtk_widget_hide(host_);
    }

    void window_has_changed_parent() {
        if (host_ == nullptr) return;
        // Removed first, so re-parenting leaves a single entry under the new root rather than a
        // stale one under the old.
        root_window_registry().remove(host_);
        if (view_ != nullptr) ++notices_;
        GtkWidget* root = gtk_widget_get_toplevel(host_);
        // gtk_widget_get_toplevel returns the widget itself when it has no top-level ancestor. The
        // box is never top-level, so a host with no window is simply not registered.
        if (root != nullptr && gtk_widget_is_toplevel(root)) root_window_registry().add(host_, root);
    }

    void update_bounds() {
        if (view_ == nullptr) return;
        // Queues a new size request for the host; notices_ is the count that position_notices
        // reports.
        gtk_widget_queue_resize(host_);
        ++notices_;
    }

    void parent_moved() {
        // Reached from the registry's notify, through web_view_host_parent_moved, when the host's
        // top-level window is configured.
        if (view_ != nullptr) ++notices_;
    }

private:
    struct script_pending_t {
        std::weak_ptr<web_view_impl_t> state;
        std::string script;  // empty when too long to log
    };

    // Host size in GTK's application pixels from a physical size.
    void size_host(int32_t width, int32_t height) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(host_));
        // Example: a width of 801 at scale 2 gives a request of 400 (integer division); negative
        // values clamp to 0.
        gtk_widget_set_size_request(host_, std::max(0, width / scale), std::max(0, height / scale));
    }

    static gboolean on_create(gpointer data) {
        auto self = static_cast<std::weak_ptr<web_view_impl_t>*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        // Zeroed so that the destructor does not remove a source that has already finished.
        self->idle_ = 0;
        self->create_view();
        return G_SOURCE_REMOVE;
    }

    void create_view() {
        // The host may have been destroyed by its parent before this idle ran.
        if (host_ == nullptr) {
            lgr_error(lgr_area_ui, "web_view_t::internal_init, the host widget is gone, no page");
            return;
        }
        content_ = webkit_user_content_manager_new();
        // The ::kf detail matches channel_name, so only messages on the bridge channel arrive
        // here.
        g_signal_connect(content_, "script-message-received::kf", G_CALLBACK(&on_script_message), this);
        if (!webkit_user_content_manager_register_script_message_handler(content_, channel_name))
            lgr_error(lgr_area_ui, "web_view_t::internal_init, register_script_message_handler failed");
        const std::string startup = wv::startup_script(initial_state_);
        // Injected into the top frame at document start, so kf_cpp exists before any page script
        // runs.
        WebKitUserScript* script =
            webkit_user_script_new(startup.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
        lgr_debug(lgr_area_ui, "web_view_t::internal_init global kf_cpp variable has been installed");

        // user_data_folder runs on each creation, but context_for returns the cached context for a
        // folder it has seen before.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(user_data_folder()),
                                             "user-content-manager", content_, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
        // The pages are consoles whose small texts change many times a
        // second (time codes); levels, waveforms and pictures are native.
        // Composited, every such change costs the web process a whole frame
        // of the page (under a software GL, most of a core for the session
        // clocks); painted directly, only the changed boxes.
        if (!preferences_.composited)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (preferences_.transparent) {
            const GdkRGBA clear{0, 0, 0, 0};
            // A clear background lets the content under an overlay show through.
            webkit_web_view_set_background_color(view_, &clear);
        }
        g_signal_connect(view_, "context-menu", G_CALLBACK(&on_context_menu), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
        g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(&on_zoom), this);
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(&on_drag_data), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&on_terminated), this);
        // Expanding and filling, the view takes the whole host box.
        gtk_box_pack_start(GTK_BOX(host_), GTK_WIDGET(view_), TRUE, TRUE, 0);
        gtk_widget_show(GTK_WIDGET(view_));

        folder_ = html_folder();
        const std::string uri = wv::page_uri(url_);
        // A URL outside the html folder is logged and not loaded, so the view stays blank.
        if (!uri.empty() && wv::is_page_inside(uri, folder_))
            webkit_web_view_load_uri(view_, uri.c_str());
        else
            lgr_error(lgr_area_ui, "web_view_t::internal_init, page %s is not in the html folder %s, not opened",
                      shorten(url_).c_str(), folder_.c_str());
        // Set whether or not a page was loaded, so call_js and execute_js run from here on.
        navigation_started_ = true;
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
        // Owning pending here frees it on every path out.
        std::unique_ptr<script_pending_t> pending(static_cast<script_pending_t*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error == nullptr) return;
        // Nothing is logged once the view is gone.
        if (!pending->state.expired()) {
            lgr_error(lgr_area_ui, "web_view_t::execute_js webkit_web_view_evaluate_javascript failed: %s",
                      error->message);
            if (!pending->script.empty())
                lgr_error(lgr_area_ui, "web_view_t::execute_js the script which fail: %s", pending->script.c_str());
        }
        g_error_free(error);
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        // Held for the whole dispatch: a handler may drop the last owner.
        auto self = static_cast<web_view_impl_t*>(data)->shared_from_this();
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // A string value is taken as it is; any other value is turned into JSON text, so a page
        // may post either.
        gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        const std::string message = text != nullptr ? text : "";
        g_free(text);
        self->dispatch(message);
    }

    void dispatch(const std::string& text) {
        // dropped_ holds the paths of the last drag over the view, and a message with has_files
        // receives them.
        wv::page_message_t m = wv::parse_page_message(text, dropped_);
        if (m.result != wv::page_message_e::dispatch) {
            lgr_error(lgr_area_ui,
                      "web_view.win32, on_message_from_js, the message gotten has no 'message_type' key or it is of a "
                      "bad type, msg: %s of %zu bytes",
                      m.kind, m.size);
            return;
        }
        if (m.wants_files) dropped_.clear();  // each drop's paths are handed out once
        auto it = handlers.find(m.type);
        if (it == handlers.end()) {
            lgr_message(lgr_area_ui,
                        "web_view.win32, on_message_from_js unrecognized message type: %s received, ignoring (%zu bytes)",
                        shorten(m.type, 64).c_str(), m.size);
            return;
        }
        const page_message_fn_t handler = it->second;  // the handler may unregister itself
        // No exception from a handler gets past this point into the GLib callback.
        try {
            handler(m.message);
        } catch (const std::exception& e) {
            lgr_error(lgr_area_ui | lgr_area_exception, "web_view.win32, on_message_from_js handler of %s failed: %s",
                      m.type.c_str(), e.what());
        } catch (...) {
            lgr_error(lgr_area_ui | lgr_area_exception,
                      "web_view.win32, on_message_from_js handler of %s failed: unknown exception", m.type.c_str());
        }
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;  // no menu
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        // Response and other decisions keep WebKit's default.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* self = static_cast<web_view_impl_t*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri != nullptr ? uri : "";
        // Navigations inside the folder go ahead; new-window requests and every other target are
        // refused.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && wv::is_page_inside(target, self->folder_))
            return FALSE;
        lgr_error(lgr_area_ui, "web_view_t, navigation to %s refused: only pages of %s are shown",
                  shorten(target).c_str(), self->folder_.c_str());
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_zoom(GObject* view, GParamSpec*, gpointer) {
        // Pinned at 1.0: the reset notifies again, but the level is then 1.0, so the chain stops.
        if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0)
            webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
    }

    // GTK hands the view the data of a drag over it (WebKit asks for it while
    // the drag moves and on the drop); the paths of its local files are the
    // only ones a page message can carry.
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                             gpointer data) {
        auto* self = static_cast<web_view_impl_t*>(data);
        if (selection == nullptr) return;
        gchar** uris = gtk_selection_data_get_uris(selection);
        if (uris == nullptr) return;
        std::vector<std::string> paths;
        for (gchar** u = uris; *u != nullptr; ++u) {
            // URIs that are not local files give null and are skipped.
            gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
            if (path != nullptr) paths.emplace_back(path);
            g_free(path);
        }
        g_strfreev(uris);
        // Each delivery replaces the paths of the one before, so only the latest drag's files
        // remain.
        self->dropped_ = std::move(paths);
    }

    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
        lgr_error(lgr_area_ui, "web_view_t, the page's web process ended (reason %d)", static_cast<int>(reason));
    }

    static void on_host_destroy(GtkWidget* host, gpointer data) {
        auto* self = static_cast<web_view_impl_t*>(data);
        // The view is a child of the host and is destroyed with it, so only the pointers are
        // cleared; the destructor later releases host_ref_.
        root_window_registry().remove(host);
        if (self->view_ != nullptr) g_signal_handlers_disconnect_by_data(self->view_, self);
        self->view_ = nullptr;
        self->host_ = nullptr;
    }

    std::string url_;
    nlohmann::json initial_state_;
    web_view_preferences_t preferences_;
    double width_;
    double height_;
    // Set by create_view; on_decide_policy compares targets against it.
    std::string folder_;
    GtkWidget* host_ = nullptr;
    GObject* host_ref_ = nullptr;  // our reference, so the widget outlives a parent's destruction
    GtkWidget* popup_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    guint idle_ = 0;
    bool navigation_started_ = false;
    // Counts bound updates and moves seen while the view exists.
    uint64_t notices_ = 0;
    std::vector<std::string> dropped_;
};

void web_view_host_parent_moved(GtkWidget* host) {
    // Finds the impl through the object data that init sets and the destructor clears.
    auto* state = host != nullptr ? static_cast<web_view_impl_t*>(g_object_get_data(G_OBJECT(host), state_key)) : nullptr;
    if (state != nullptr) state->parent_moved();
}

web_view_t::web_view_t(const std::string& url, int32_t width, int32_t height,
                       const std::vector<page_message_handler_t>& handlers, const nlohmann::json& initial_state,
                       const web_view_preferences_t& preferences, GtkWidget* parent)
    : impl_(std::make_shared<web_view_impl_t>(url, width, height, initial_state, preferences)) {
    // Handlers go in before init; when a name repeats, the last one stays.
    for (const auto& h : handlers) impl_->handlers[h.name] = h.handler;
    impl_->init(parent);
}

web_view_t::web_view_t(const std::string& url, int32_t width, int32_t height,
                       const std::vector<page_message_handler_t>& handlers, const nlohmann::json& initial_state,
                       GtkWidget* parent)
    : web_view_t(url, width, height, handlers, initial_state, web_view_preferences_t{}, parent) {}

// A null initial state gives the startup script var kf_cpp = null;.
web_view_t::web_view_t(const std::string& url, int32_t width, int32_t height, GtkWidget* parent)
    : web_view_t(url, width, height, {}, nullptr, web_view_preferences_t{}, parent) {}

web_view_t::~web_view_t() = default;

void web_view_t::call_js(const std::string& fn, const nlohmann::json& arg) { impl_->call_js(fn, arg); }

void web_view_t::execute_js(const std::string& script) { impl_->execute_js(script); }

void web_view_t::register_message_handler(const std::string& name, page_message_fn_t handler) {
    // Replaces any handler of that name. dispatch copies the handler before calling it, so a
    // handler may safely do this from inside itself.
    impl_->handlers[name] = std::move(handler);
}

void web_view_t::register_message_handler_r(const std::string&, page_message_fn_r_t) {
    lgr_error(lgr_area_ui, "web_view_t::register_message_handler_r unimplemented");
}

void web_view_t::unregister_message_handler(const std::string& name) { impl_->handlers.erase(name); }

GtkWidget* web_view_t::get_hwnd() const noexcept { return impl_->host(); }

bool web_view_t::is_ready() const noexcept { return impl_->ready(); }

void web_view_t::set_size(double width, double height) { impl_->set_size(width, height); }

void web_view_t::set_position(double x, double y) { impl_->set_position(x, y); }

void web_view_t::show(bool visible) { impl_->show(visible); }

void web_view_t::window_has_changed_parent() { impl_->window_has_changed_parent(); }

void web_view_t::update_bounds() { impl_->update_bounds(); }

uint64_t web_view_t::position_notices() const noexcept { return impl_->notices(); }

// Affects only views whose data folder is chosen later, in create_view.
void web_view_t::set_app_id(const std::string& app_id) { stored_app_id() = app_id; }

const std::string& web_view_t::app_id() { return stored_app_id(); }
