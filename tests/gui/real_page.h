// A real main page for the controller's tests: a WebKitGTK web view on the
// page beside the test program that counts how often the page announced
// itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/shell_helpers.h"
#include "gui/gui_page.h"
#include "webview/web_view.h"

namespace gui_test {

using nlohmann::json;

// A real web view that also counts the page messages it hands on.
class counted_page_t : public gui_page_it {
public:
    explicit counted_page_t(gui_page_spec_t s)
        : view(shared::html_page_path(anchor, s.page), s.width, s.height, counted(s.handlers, loads), s.initial_state,
               s.preferences, s.parent) {}
    void call_js(const std::string& fn, const json& arg) override { view.call_js(fn, arg); }
    void show(bool visible) override { view.show(visible); }
    void set_size(double w, double h) override { view.set_size(w, h); }
    void window_has_changed_parent() override { view.window_has_changed_parent(); }
    void update_bounds() override { view.update_bounds(); }
    GtkWidget* host() const override { return view.get_hwnd(); }

    static constexpr const char* anchor = "gui_real_page_test";
    std::shared_ptr<int> loads = std::make_shared<int>(0);
    web_view_t view;

private:
    static std::vector<page_message_handler_t> counted(std::vector<page_message_handler_t> handlers,
                                                       std::shared_ptr<int> loads) {
        for (page_message_handler_t& h : handlers)
            if (h.name == "js2cpp_page_loaded")
                h.handler = [inner = h.handler, loads](const json& m) {
                    ++*loads;
                    inner(m);
                };
        return handlers;
    }
};

}  // namespace gui_test
