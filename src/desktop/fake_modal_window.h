// A dialog window host that makes no window: it records what it was asked
// for, and lets a test raise the close request and the scale change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/modal_window.h"

class fake_modal_window_host_t final : public modal_window_host_it {
public:
    struct record_t {
        modal_window_params_t params;
        modal_window_events_t events;
        bool shown = false;
        bool destroyed = false;
    };

    std::unique_ptr<modal_window_it> create(const modal_window_params_t& params, GtkWidget*,
                                            modal_window_events_t events) override {
        auto r = std::make_shared<record_t>();
        r->params = params;
        r->events = std::move(events);
        windows.push_back(r);
        return std::make_unique<window_t>(r);
    }

    // The newest window titled `title`; null when none.
    std::shared_ptr<record_t> find(const std::string& title) const {
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
            if ((*it)->params.title == title) return *it;
        return nullptr;
    }
    size_t open_count() const {
        size_t n = 0;
        for (const auto& w : windows) n += w->destroyed ? 0 : 1;
        return n;
    }
    // The close request of the newest window titled `title`, as the window
    // itself would raise it (only with a system menu).
    void request_close(const std::string& title) const {
        auto r = find(title);
        if (r && !r->destroyed && r->params.has_system_menu && r->events.on_close) r->events.on_close();
    }

    std::vector<std::shared_ptr<record_t>> windows;

private:
    class window_t final : public modal_window_it {
    public:
        explicit window_t(std::shared_ptr<record_t> r) : r_(std::move(r)) {}
        ~window_t() override { r_->destroyed = true; }
        GtkWidget* container() const override { return nullptr; }
        void show() override { r_->shown = true; }
        bool alive() const override { return !r_->destroyed; }

    private:
        std::shared_ptr<record_t> r_;
    };
};
