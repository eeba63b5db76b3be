// Runs a script expression in a real web view and hands back its value as
// JSON: the page posts the value to the program under its own message type,
// which the probe registers on the view. The GLib loop of the test thread is
// run while waiting (bounded), so page calls and page messages go on.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "webview/web_view.h"

namespace test {

class page_probe_t {
public:
    static constexpr const char* message_type = "test_page_probe_result";

    // The handler goes on `view`'s registry under `message_type`.
    explicit page_probe_t(web_js_it& view) : view_(view) {
        view_.register_message_handler(message_type, [this](const nlohmann::json& m) {
            results_[m.value("id", int64_t{-1})] = m.contains("value") ? m.at("value") : nlohmann::json();
        });
    }
    page_probe_t(const page_probe_t&) = delete;
    page_probe_t& operator=(const page_probe_t&) = delete;

    // The value of `expression` (a script expression whose value JSON can
    // carry); {"probe_error": text} when it throws; null when no answer came
    // within `limit`.
    nlohmann::json eval(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const int64_t id = next_id_++;
        // A script handed to a view whose WebKit view is still to be made is
        // dropped: wait for the view rather than for an answer that never comes.
        if (const auto* real = dynamic_cast<const web_view_t*>(&view_);
            real != nullptr && !spin_until([real] { return real->is_ready(); }, limit))
            return nlohmann::json();
        // The answer goes straight to the view's channel, not through the
        // page's bridge: a document still loading (no bridge yet) answers
        // too, so a caller polling for the page's state is not held up.
        view_.execute_js("(function () { var v; try { v = (" + expression +
                         "); } catch (e) { v = {probe_error: String(e)}; }"
                         " window.webkit.messageHandlers.kf.postMessage(JSON.stringify({message_type: '" +
                         message_type + "', id: " + std::to_string(id) +
                         ", value: v === undefined ? null : v})); })();");
        return wait_for(id, limit);
    }

    // Runs the loop until `done` holds or `limit` passed; whether it holds.
    template <class Pred>
    static bool spin_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return true;
    }

private:
    nlohmann::json wait_for(int64_t id, std::chrono::seconds limit) {
        spin_until([&] { return results_.count(id) > 0; }, limit);
        auto it = results_.find(id);
        if (it == results_.end()) return nlohmann::json();
        nlohmann::json v = it->second;
        results_.erase(it);
        return v;
    }

    web_js_it& view_;
    int64_t next_id_ = 1;
    std::map<int64_t, nlohmann::json> results_;
};

}  // namespace test
