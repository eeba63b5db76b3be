/*
 * Wraps a `web_view_t` as a `gui_page_it` page. `make_web_view_page` builds it from a spec,
 * locating the page file relative to this module's anchor.
 */
#include "gui/gui_page.h"

#include "desktop/shell_helpers.h"

namespace {

// Anchors the page lookup in this library's module (the executable).
constexpr const char* page_anchor = "gui/web_view_page";

class web_view_page_t final : public gui_page_it {
public:
    explicit web_view_page_t(const gui_page_spec_t& s)
        : view_(shared::html_page_path(page_anchor, s.page), s.width, s.height, s.handlers, s.initial_state,
                s.preferences, s.parent) {}

    // Each override forwards unchanged to the owned view.
    void call_js(const std::string& fn, const nlohmann::json& arg) override { view_.call_js(fn, arg); }
    void show(bool visible) override { view_.show(visible); }
    void set_size(double width, double height) override { view_.set_size(width, height); }
    void window_has_changed_parent() override { view_.window_has_changed_parent(); }
    void update_bounds() override { view_.update_bounds(); }
    // The host widget is the view's own widget.
    GtkWidget* host() const override { return view_.get_hwnd(); }

private:
    // The view is held by value, so it lives and dies with the page object.
    web_view_t view_;
};

}  // namespace

std::shared_ptr<gui_page_it> make_web_view_page(const gui_page_spec_t& spec) {
    return std::make_shared<web_view_page_t>(spec);
}
