// A real main page for the controller's tests: a WebKitGTK web view on the
// page beside the test program that counts how often the page announced
// itself, and a fixture that makes the controller over it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/shell_helpers.h"
#include "gui/gui_page.h"
#include "gui_fixture.h"
#include "support/page_probe.h"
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

// The controller over the real main page; `dom` reads the page once it has
// announced itself. Fatal failures stay in the helpers: call them under
// ASSERT_NO_FATAL_FAILURE.
class real_page_test_base : public gui_test_base {
protected:
    // A first web view starts its web process: slow on a loaded machine.
    static constexpr std::chrono::seconds page_load_limit{90};

    void TearDown() override {
        probe.reset();
        gui_test_base::TearDown();
    }

    // Makes the controller from `s` with the real page in place of the
    // recording one.
    void make_real_gui(gui_setup_t s) {
        s.make_page = [this](const gui_page_spec_t& spec) {
            auto p = std::make_shared<counted_page_t>(spec);
            real = p.get();
            return p;
        };
        gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, s);
        ASSERT_NE(real, nullptr);
    }

    // Shows the main window and waits for the page's first announcement.
    void show_and_wait_for_page() {
        gtk_widget_show_all(overlay->get_hwnd());
        ASSERT_TRUE(test::page_probe_t::spin_until([&] { return *real->loads == 1; }, page_load_limit))
            << "the page never announced itself";
        probe = std::make_unique<test::page_probe_t>(real->view);
    }

    void open_real_page(gui_setup_t s) {
        ASSERT_NO_FATAL_FAILURE(make_real_gui(std::move(s)));
        ASSERT_NO_FATAL_FAILURE(show_and_wait_for_page());
    }

    // The value of a script expression on the page.
    json dom(const std::string& expr) { return probe->eval(expr); }

    // Waits until `expr` is `value`; a test failure naming both when not.
    bool wait_dom(const std::string& expr, const json& value) {
        const bool ok = test::page_probe_t::spin_until([&] { return dom(expr) == value; }, std::chrono::seconds(30));
        EXPECT_TRUE(ok) << expr << " is " << dom(expr).dump() << ", not " << value.dump();
        return ok;
    }

    counted_page_t* real = nullptr;
    std::unique_ptr<test::page_probe_t> probe;
};

// The controller over real pages only, the dialog pages in real GTK
// windows: `real_pages` holds the newest page made from each file. Fatal
// failures stay in the helpers: call them under ASSERT_NO_FATAL_FAILURE.
class real_dialogs_test_base : public gui_test_base {
protected:
    // A first web view starts its web process: slow on a loaded machine.
    static constexpr std::chrono::seconds load_limit{90};

    void TearDown() override {
        main_probe.reset();
        gui_test_base::TearDown();
    }

    // Makes the controller from `s`, shows the main window and waits until
    // the main page has announced itself and is ready.
    void open_main_page(gui_setup_t s) {
        s.modal_windows = make_gtk_modal_window_host();
        s.make_page = [this](const gui_page_spec_t& spec) {
            auto p = std::make_shared<counted_page_t>(spec);
            real_pages[spec.page] = p.get();
            return p;
        };
        gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, s);
        counted_page_t* main_page = real_pages["html/standalone.html"];
        ASSERT_NE(main_page, nullptr);
        gtk_widget_show_all(overlay->get_hwnd());
        ASSERT_TRUE(test::page_probe_t::spin_until([&] { return *main_page->loads == 1; }, load_limit))
            << "the main page never announced itself";
        main_probe = std::make_unique<test::page_probe_t>(main_page->view);
        ASSERT_TRUE(test::page_probe_t::spin_until(
            [&] { return main_probe->eval("document.documentElement.getAttribute('data-ready')") == "1"; }));
    }

    // Clicks the main page's element `id` through the DOM.
    void click_main(const std::string& id) {
        EXPECT_EQ(main_probe->eval("(function () { document.getElementById('" + id + "').click(); return true; })()"),
                  true)
            << id;
    }

    // Opens the settings page by the main page's button and waits until it
    // has said it loaded, which starts its clock (the controller's first
    // timer).
    void open_settings_page(counted_page_t*& settings, manual_timer_t*& clock) {
        click_main("settings_button");
        ASSERT_TRUE(test::page_probe_t::spin_until([&] { return gui->settings_view != nullptr; }, load_limit));
        settings = real_pages["html/settings.html"];
        ASSERT_NE(settings, nullptr);
        ASSERT_FALSE(timers.empty());
        clock = timers.front();
        ASSERT_TRUE(test::page_probe_t::spin_until([&] { return static_cast<bool>(clock->tick); }, load_limit))
            << "the settings page never said it had loaded";
    }

    std::map<std::string, counted_page_t*> real_pages;
    std::unique_ptr<test::page_probe_t> main_probe;
};

}  // namespace gui_test
