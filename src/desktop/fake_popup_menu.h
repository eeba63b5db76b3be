// A popup menu presenter for tests: it shows nothing, records every menu it
// was asked to show, and answers from a script (an empty script cancels:
// 0). A test that needs to act while the menu is "open" (as the GUI loop
// would go on running) sets `during_show`.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "desktop/popup_menu.h"

class fake_popup_menu_presenter_t final : public popup_menu_presenter_it {
public:
    int32_t show(const popup_menu_t& menu, GtkWidget* owner) override {
        shown.push_back(menu);
        owners.push_back(owner);
        if (during_show) during_show(menu);
        if (answers.empty()) return 0;
        const int32_t id = answers.front();
        answers.pop_front();
        return id;
    }

    std::vector<popup_menu_t> shown;
    std::vector<GtkWidget*> owners;
    std::deque<int32_t> answers;
    std::function<void(const popup_menu_t&)> during_show;
};
