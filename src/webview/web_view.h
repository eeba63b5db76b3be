// The web view host: one HTML page of the program's "html" folder in a
// WebKitGTK view, and the only road between the program and that page.
//
// The program calls into the page through `web_js_it`: `call_js` hands the
// page's bridge (html/js/bridge.js) one envelope,
//   {"message_type":"kf_js2cpp_call","fn":"<name>","arg":<argument>}
// and the bridge calls the function the page registered under that name.
// The page talks to the program with `kf.post(message)`: a JSON object whose
// "message_type" names a handler registered here. Every document the view
// loads finds the owner's initial state as the global `kf_cpp`, installed
// before the page's own scripts run.
//
// The view lives in a host widget of its own (`get_hwnd`), made at once and
// placed in the parent given: the main child of an overlay (or of a window
// holding one) for an opaque page, an overlay child for a transparent one,
// or a hidden top-level window when there is no parent. The WebKit view
// itself is made a moment later, from the GUI thread's event loop; until
// then `call_js` and `execute_js` are dropped without a trace (no queue),
// as are calls on a view whose page could not be opened.
//
// What the host enforces:
// - Only pages inside the program's "html" folder are shown; any other
//   navigation (links, redirects, scripts) is refused and logged.
// - A page message's "file_paths" is never the page's: it is removed, and
//   for a message that has "has_files" it is set to the paths of the files
//   of the last drag that GTK delivered over the view (an empty array when
//   there was none). Those paths are handed out once.
// - A handler that throws is caught and logged; the page carries on.
// - A message that cannot be dispatched is logged by its type and size,
//   never by its content.
// - No context menu, no developer tools, no zoom (keys or gestures), no
//   swipe navigation.
//
// Threads: GUI thread only (GTK initialised), for every operation, every
// handler call and the destructor. Failures: nothing is reported to the
// caller; each failure is logged in the ui area and the view carries on in a
// reduced state (see the operations).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// GTK's widget type, named here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

// A page message handler: takes the whole message, "message_type" included.
// Must not be empty. Runs on the GUI thread; it may destroy its own view.
using page_message_fn_t = std::function<void(const nlohmann::json& message)>;
// The second form of registration, which this host does not implement.
using page_message_fn_r_t = std::function<nlohmann::json(const nlohmann::json& message)>;

// The calls a page's owner makes into the page.
class web_js_it {
public:
    // Calls the page function `fn` with `arg` through the bridge. Dropped
    // while the view is not ready.
    virtual void call_js(const std::string& fn, const nlohmann::json& arg) = 0;
    // Runs `script` in the page. Dropped while the view is not ready; a
    // script that fails is logged (with its text when below 800 bytes).
    virtual void execute_js(const std::string& script) = 0;
    // Registers `handler` for the messages of type `name`, replacing any.
    virtual void register_message_handler(const std::string& name, page_message_fn_t handler) = 0;
    // Not implemented: logs and registers nothing.
    virtual void register_message_handler_r(const std::string& name, page_message_fn_r_t handler) = 0;
    // Forgets the handler of `name`; nothing when there is none.
    virtual void unregister_message_handler(const std::string& name) = 0;

protected:
    ~web_js_it() = default;
};

// One entry of the handler list given to the constructor.
struct page_message_handler_t {
    std::string name;
    page_message_fn_t handler;
    page_message_fn_r_t handler_r;  // never read by this host
};

struct web_view_preferences_t {
    bool reserved_1 = false;  // carried along, read by nothing
    bool reserved_2 = false;  // carried along, read by nothing
    // A transparent page background; the host goes above its siblings (an
    // overlay child, not the overlay's main child).
    bool transparent = false;
    // Composited by WebKit (a whole frame of the page for each change) rather
    // than painted box by box. Painted pages vanish from a window GTK paints
    // with GL, as it does when a GL view shares the window's own drawing (a
    // video view without a window of its own, under a transparent page).
    bool composited = false;
};

class web_view_impl_t;

class web_view_t final : public web_js_it {
public:
    // `url`: the page, an absolute path or a file:// URI inside the html
    // folder (an empty or outside one is refused and logged, and the view
    // stays empty). `width` × `height`: logical (96-DPI) size. `handlers`:
    // registered in order, a later entry replacing an earlier one of the same
    // name. `initial_state`: what every document sees as `kf_cpp`.
    // `parent`: see the file comment; may be null.
    web_view_t(const std::string& url, int32_t width, int32_t height, const std::vector<page_message_handler_t>& handlers,
               const nlohmann::json& initial_state, const web_view_preferences_t& preferences, GtkWidget* parent);
    web_view_t(const std::string& url, int32_t width, int32_t height, const std::vector<page_message_handler_t>& handlers,
               const nlohmann::json& initial_state, GtkWidget* parent);
    web_view_t(const std::string& url, int32_t width, int32_t height, GtkWidget* parent);
    // Destroys the host widget (when it still exists) and the view.
    ~web_view_t();
    web_view_t(const web_view_t&) = delete;
    web_view_t& operator=(const web_view_t&) = delete;

    void call_js(const std::string& fn, const nlohmann::json& arg) override;
    void execute_js(const std::string& script) override;
    void register_message_handler(const std::string& name, page_message_fn_t handler) override;
    void register_message_handler_r(const std::string& name, page_message_fn_r_t handler) override;
    void unregister_message_handler(const std::string& name) override;

    // The host widget; null once it was destroyed (with its parent).
    GtkWidget* get_hwnd() const noexcept;
    // True once the WebKit view exists and calls reach the page.
    bool is_ready() const noexcept;

    // Logical size; the host is sized to the physical size (truncated) at
    // the host's DPI. Without a host only the size is stored.
    void set_size(double width, double height);
    // Logical position inside an overlay (ignored for an overlay's main
    // child, which fills it). Not stored.
    void set_position(double x, double y);
    void show(bool visible);

    // After the owner moved the host into another container: the host is
    // registered under its new top-level window (see root_window_registry.h).
    void window_has_changed_parent();
    // After the owner changed the host's size by other means than `set_size`.
    void update_bounds();
    // How many times the view was told that its top-level window moved or
    // its bounds changed (for tests and the log).
    uint64_t position_notices() const noexcept;

    // Names the folder where every web view keeps its data (cookies,
    // storage, caches): $XDG_DATA_HOME/<app id>/WebView2_user_data. Call
    // before the first web view is made.
    static void set_app_id(const std::string& app_id);
    // The stored identifier; empty until `set_app_id` was called.
    static const std::string& app_id();

private:
    std::shared_ptr<web_view_impl_t> impl_;
};
