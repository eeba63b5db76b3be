// A page of the GUI controller as the controller sees it: the calls it makes
// into the page and the few window operations it needs of the page's host.
//
// The program's pages are web views (`make_web_view_page`); tests hand the
// controller recording pages that log every call and deliver page messages
// themselves, so the controller's page logic runs without a web engine.
//
// Threads: GUI thread only, as the web view host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/web_view.h"

class gui_page_it {
public:
    virtual ~gui_page_it() = default;
    // The page function `fn` with `arg` (web_js_it::call_js).
    virtual void call_js(const std::string& fn, const nlohmann::json& arg) = 0;
    virtual void show(bool visible) = 0;
    // Logical size of the page.
    virtual void set_size(double width, double height) = 0;
    // After the host moved to another container, and after a size change
    // made by other means than `set_size`.
    virtual void window_has_changed_parent() = 0;
    virtual void update_bounds() = 0;
    // The page's host widget; null when there is none.
    virtual GtkWidget* host() const = 0;
};

// What a page is made with.
struct gui_page_spec_t {
    std::string page;  // relative to the executable's folder: "html/standalone.html"
    int32_t width = 0;
    int32_t height = 0;
    std::vector<page_message_handler_t> handlers;
    nlohmann::json initial_state;
    web_view_preferences_t preferences;
    GtkWidget* parent = nullptr;
};

// Makes a page; may return null (no page: every call to it is skipped).
using gui_page_maker_t = std::function<std::shared_ptr<gui_page_it>(const gui_page_spec_t&)>;

// The program's pages: a web_view_t on the page file beside the executable.
std::shared_ptr<gui_page_it> make_web_view_page(const gui_page_spec_t& spec);
