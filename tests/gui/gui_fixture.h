// The GUI controller over the real transmitter (no service), receiver and
// mixer (no devices), with recording pages in place of web views: each page
// logs every call as (fn, arg) and delivers page messages to the handlers
// the controller registered. The test thread is the GUI thread.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/fake_desktop_calls.h"
#include "desktop/fake_modal_window.h"
#include "desktop/fake_popup_menu.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "platform/alsa_seq/fake_midi_ports.h"
#include "receiver/receiver_processor.h"
#include "support/gtk_display.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"
#include "transmitter/transmitter_processor.h"
#include "../transmitter/tr_processor_fixture.h"
#include "webview/overlay_composition.h"

namespace gui_test {

using nlohmann::json;

struct page_call_t {
    std::string fn;
    json arg;
};

// A text the processors' display timers send on their own (timecode,
// speeds), whenever the loop runs.
inline bool is_timer_text(const page_call_t& c) {
    if (c.fn != "cpp2js_change_textContent" || !c.arg.is_object()) return false;
    const std::string id = c.arg.value("control_id", std::string());
    return id == "tr_topbar_timecode" || id == "rc_mtcg_generator_clock" || id.rfind("status_tr_speed_text", 0) == 0 ||
           id.rfind("status_rc_speed_text", 0) == 0;
}

// A call the program makes on its own whenever the loop runs: a display
// timer's text, or the receiver's MIDI port scan refreshing its popups (the
// scan's first result can come late on a loaded machine).
inline bool is_unsolicited(const page_call_t& c) {
    if (is_timer_text(c)) return true;
    if (c.fn != "cpp2js_update_popup_list" || !c.arg.is_object()) return false;
    const std::string popup = c.arg.value("popup_element_name", std::string());
    return popup == "rc_midi_output_popup" || popup == "rc_mtcg_output_popup";
}

// What happened to the pages and the settings file, in order, across pages.
struct event_log_t {
    std::vector<std::string> events;
};

class recording_page_t : public gui_page_it {
public:
    recording_page_t(const gui_page_spec_t& s, event_log_t* log) : spec(s), log_(log) {
        if (log_) log_->events.push_back("made " + spec.page);
    }
    ~recording_page_t() override {
        if (log_) log_->events.push_back("gone " + spec.page);
        if (on_destroy) on_destroy();
    }

    void call_js(const std::string& fn, const json& arg) override { calls.push_back({fn, arg}); }
    void show(bool visible) override {
        shown = visible;
        if (log_) log_->events.push_back(visible ? "show" : "hide");
    }
    void set_size(double w, double h) override {
        width = w;
        height = h;
    }
    void window_has_changed_parent() override {
        if (log_) log_->events.push_back("parent changed");
    }
    void update_bounds() override {
        if (log_) log_->events.push_back("bounds");
    }
    GtkWidget* host() const override { return nullptr; }

    // Hands `message` to the handler registered for its "message_type".
    bool deliver(const json& message) {
        const std::string type = message.value("message_type", std::string());
        for (const page_message_handler_t& h : spec.handlers)
            if (h.name == type) {
                h.handler(message);
                return true;
            }
        return false;
    }
    // The calls so far but the timers' texts.
    size_t call_count() const {
        size_t n = 0;
        for (const page_call_t& c : calls) n += is_timer_text(c) ? 0 : 1;
        return n;
    }
    // The calls of `fn` so far.
    std::vector<json> args_of(const std::string& fn) const {
        std::vector<json> out;
        for (const page_call_t& c : calls)
            if (c.fn == fn) out.push_back(c.arg);
        return out;
    }
    // The last argument of `fn` whose "control_id" (or `key`) is `id`; null when none.
    json last_for(const std::string& fn, const std::string& id, const std::string& key = "control_id") const {
        json found;
        for (const page_call_t& c : calls)
            if (c.fn == fn && c.arg.is_object() && c.arg.value(key, std::string()) == id) found = c.arg;
        return found;
    }

    gui_page_spec_t spec;
    std::vector<page_call_t> calls;
    bool shown = false;
    double width = 0, height = 0;
    std::function<void()> on_destroy;

private:
    event_log_t* log_;
};

// A timer the test fires by hand.
class manual_timer_t : public mixer_timer_it {
public:
    void start(double, std::function<void()> t) override { tick = std::move(t); }
    void stop() override { tick = nullptr; }
    std::function<void()> tick;
};

// The controller with its protected operations open to the tests.
class exposed_gui_t : public standalone_gui_t {
public:
    using standalone_gui_t::standalone_gui_t;
    using standalone_gui_t::js2cpp_on_checkbox;
    using standalone_gui_t::notify_audio_panel_collapse;
    using standalone_gui_t::notify_js_transport_location_updated;
    using standalone_gui_t::notify_message_panel_collapse;
    using standalone_gui_t::notify_midi_panel_collapse;
    using standalone_gui_t::notify_mixer_panel_collapse;
    using standalone_gui_t::notify_password_panel_collapse;
    using standalone_gui_t::notify_status_panel_collapse;
    using standalone_gui_t::notify_tr_session_password_enabled;
    using standalone_gui_t::notify_tr_users_panel_collapse;
    using standalone_gui_t::notify_video_panel_collapse;
    using standalone_gui_t::scan_asio_devices_dialog;
};

// Runs the GUI work queued so far.
inline void drain() {
    for (int i = 0; i < 4; ++i)
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
}

class gui_test_base : public test::gtk_suite_t {
protected:
    void SetUp() override {
        gtk_suite_t::SetUp();
        if (IsSkipped()) return;
        home_env_ = std::make_unique<test::scoped_env_t>("HOME", home_.path().string());
        docs_env_ = std::make_unique<test::scoped_env_t>("XDG_DOCUMENTS_DIR", home_.file("Documents"));
        tr_test::drain_gui();
        ports_ = std::make_shared<fake_midi_ports_t>();
        tr_session_setup_t s = env_.setup();
        s.midi_manager = tr_test::make_test_midi_manager(ports_);
        s.server_list = [](std::function<void(const server_list_t&)>) {};  // never asks the service
        transmitter = std::make_unique<transmitter_processor_t>(std::move(s));
        receiver = std::make_unique<receiver_processor_t>(receiver_setup());
        mixer = std::make_unique<channels_mixer_t>(*transmitter, *receiver, nullptr);
        overlay = std::make_unique<overlay_composition_t>(400, 300, nullptr);
    }

    void TearDown() override {
        gui.reset();
        drain();
        overlay.reset();
        if (mixer) mixer->stop_audio();
        mixer.reset();
        receiver.reset();
        transmitter.reset();
        tr_test::drain_gui();
    }

    // What the receiver is made with (the program's own by default).
    virtual rc_session_setup_t receiver_setup() { return {}; }

    std::string settings_path() const { return home_.file("gui_settings.json"); }

    gui_setup_t setup() {
        gui_setup_t s;
        s.settings_path = settings_path();
        s.steady_ns = [this] { return now_ns.load(); };
        s.wall_time = [] { return std::time_t{1'700'000'000}; };
        s.make_page = [this](const gui_page_spec_t& spec) {
            auto p = std::make_shared<recording_page_t>(spec, &log);
            pages.push_back(p.get());
            return p;
        };
        s.desktop = desktop;
        s.modal_windows = windows;
        s.menus = menus;
        s.make_timer = [this] {
            auto t = std::make_unique<manual_timer_t>();
            timers.push_back(t.get());
            return t;
        };
        return s;
    }

    // Makes the controller (the settings file as the test left it).
    void make_gui() {
        gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, setup());
        page = pages.empty() ? nullptr : pages.back();
    }

    // Makes the controller and lets its page announce itself; the calls of
    // construction and loading are cleared.
    void make_loaded_gui() {
        make_gui();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
        drain();
        page->calls.clear();
    }

    test::temp_dir_t home_;
    std::unique_ptr<test::scoped_env_t> home_env_, docs_env_;
    tr_test::session_env_t env_;
    std::shared_ptr<fake_midi_ports_t> ports_;
    std::unique_ptr<transmitter_processor_t> transmitter;
    std::unique_ptr<receiver_processor_t> receiver;
    std::unique_ptr<channels_mixer_t> mixer;
    std::unique_ptr<overlay_composition_t> overlay;
    std::shared_ptr<exposed_gui_t> gui;
    std::atomic<int64_t> now_ns{5'000'000'000};
    std::shared_ptr<fake_desktop_calls_t> desktop = std::make_shared<fake_desktop_calls_t>();
    event_log_t log;
    std::vector<recording_page_t*> pages;
    std::vector<manual_timer_t*> timers;
    std::shared_ptr<fake_modal_window_host_t> windows = std::make_shared<fake_modal_window_host_t>();
    std::shared_ptr<fake_popup_menu_presenter_t> menus = std::make_shared<fake_popup_menu_presenter_t>();
    recording_page_t* page = nullptr;
    test::scoped_presenter_t presenter;
};

}  // namespace gui_test
