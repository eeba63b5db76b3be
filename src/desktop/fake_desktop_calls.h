// Desktop calls for tests: the clipboard is a string, launched links and
// cursor changes are recorded, the modifier state is set by the test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop_calls.h"

class fake_desktop_calls_t final : public desktop_calls_it {
public:
    void set_clipboard_text(const std::string& text) override { clipboard = text; }
    // Answers at once, as if the clipboard replied within the call; with
    // `reply_later` the reply waits in `pending_replies` for the test.
    void request_clipboard_text(std::function<void(const std::string&)> reply) override {
        if (reply_later)
            pending_replies.push_back(std::move(reply));
        else
            reply(clipboard);
    }
    bool launch_uri(const std::string& uri) override {
        launched.push_back(uri);
        return launch_result;
    }
    modifier_state_t modifier_state() override { return modifiers; }
    void set_cursor_hidden(GtkWidget*, bool hidden) override { cursor_changes.push_back(hidden); }

    std::string clipboard;
    std::vector<std::string> launched;
    bool launch_result = true;
    modifier_state_t modifiers;
    std::vector<bool> cursor_changes;  // true: hidden
    bool reply_later = false;
    std::vector<std::function<void(const std::string&)>> pending_replies;
};
