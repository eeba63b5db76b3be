// The page messages ("js2cpp_...") into the GUI controller over the real
// transmitter, receiver and mixer (no devices, no service), with the pages
// stood in: each page the controller makes (the main page, the dialogs)
// keeps the handlers it registered, and a message goes through the web
// bridge's own parse and cleaning, then to the handler of its type, as the
// web view hands it over. Our pages send these, but a page that went wrong
// (or was made to) must not crash the program.
//
// Input: one or more messages separated by a 0 byte. Each message is a type
// byte (an index into `message_types`), a page byte (which of the pages now
// open gets it) and the message text. When the text is a JSON object its
// "message_type" is set to the chosen type; a text that is no JSON object
// goes to the bridge unchanged. Two types are the desktop's, not a page's:
// "(clipboard)" puts the text on the clipboard (a link the user copied,
// say), "(menu answer)" makes the next native popup menu answer with the
// number the text starts with.
//
// GTK runs on a display of its own (a private Xvfb when DISPLAY is unset).
// Nothing leaves this machine: the service is a closed loopback port and the
// HTTP client is never started.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "desktop/fake_desktop_calls.h"
#include "desktop/fake_modal_window.h"
#include "desktop/fake_popup_menu.h"
#include "desktop/file_dialog.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/message_split.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "platform/alsa_seq/fake_midi_ports.h"
#include "receiver/receiver_processor.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"
#include "transmitter/tr_processor_fixture.h"
#include "transmitter/transmitter_processor.h"
#include "webview/overlay_composition.h"
#include "webview/web_bridge.h"

namespace {

using nlohmann::json;

constexpr std::string_view clipboard_type = "(clipboard)";
constexpr std::string_view menu_answer_type = "(menu answer)";

// Every type a page of the controller registers, and the desktop's two.
constexpr std::string_view message_types[] = {
    "js2cpp_on_click", "js2cpp_on_popup", "js2cpp_on_canvas", "js2cpp_page_loaded", "js2cpp_canvas_touch",
    "js2cpp_meter_location", "js2cpp_set_mtcg_offset", "js2cpp_set_tr_session_name", "js2cpp_set_tr_channel_label",
    "js2cpp_video_files_dropped", "js2cpp_video_offset_changed", "js2cpp_video_seek_to_timecode",
    "js2cpp_video_start_time", "js2cpp_on_checkbox", "js2cpp_settings_loaded", "js2cpp_on_session_start_time_changed",
    "js2cpp_on_dblclick", clipboard_type, menu_answer_type,
};

// A page as the controller sees it; the messages come from the fuzzer.
class page_t : public gui_page_it {
public:
    page_t(const gui_page_spec_t& s, std::vector<page_t*>* open) : spec(s), open_(open) { open_->push_back(this); }
    ~page_t() override { open_->erase(std::find(open_->begin(), open_->end(), this)); }

    void call_js(const std::string&, const json&) override {}
    void show(bool) override {}
    void set_size(double, double) override {}
    void window_has_changed_parent() override {}
    void update_bounds() override {}
    GtkWidget* host() const override { return nullptr; }

    // As the web view hands a message to the handler of its type.
    void deliver(const std::string& text) {
        const wv::page_message_t m = wv::parse_page_message(text, {});
        if (m.result != wv::page_message_e::dispatch) return;
        for (const page_message_handler_t& h : spec.handlers) {
            if (h.name != m.type) continue;
            const page_message_fn_t handler = h.handler;  // the handler may unregister itself
            try {
                handler(m.message);
            } catch (const std::exception& e) {
                lgr_error(lgr_area_ui | lgr_area_exception, "fuzz page: handler of %s failed: %s", m.type.c_str(),
                          e.what());
            }
            return;
        }
    }

    gui_page_spec_t spec;

private:
    std::vector<page_t*>* open_;
};

class manual_timer_t : public mixer_timer_it {
public:
    void start(double, std::function<void()> t) override { tick = std::move(t); }
    void stop() override { tick = nullptr; }
    std::function<void()> tick;
};

// Every file dialog is cancelled at once.
class cancelling_file_dialogs_t : public shared::file_dialog_presenter_it {
public:
    void show(const shared::file_dialog_request_t&, void*,
              std::function<void(const shared::file_dialog_answer_t&)> done) override {
        done(shared::file_dialog_answer_t{});
    }
};

void drain() {
    for (int i = 0; i < 4; ++i)
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
}

struct world_t {
    test::temp_dir_t home;
    tr_test::session_env_t tr_env;
    config_t rc_config;
    std::shared_ptr<fake_midi_ports_t> ports = std::make_shared<fake_midi_ports_t>();
    std::unique_ptr<transmitter_processor_t> transmitter;
    std::unique_ptr<receiver_processor_t> receiver;
    std::unique_ptr<channels_mixer_t> mixer;
    std::unique_ptr<overlay_composition_t> overlay;
    std::shared_ptr<fake_desktop_calls_t> desktop = std::make_shared<fake_desktop_calls_t>();
    std::shared_ptr<fake_modal_window_host_t> windows = std::make_shared<fake_modal_window_host_t>();
    std::shared_ptr<fake_popup_menu_presenter_t> menus = std::make_shared<fake_popup_menu_presenter_t>();
    test::scoped_presenter_t presenter;
    std::vector<page_t*> pages;
    std::shared_ptr<standalone_gui_t> gui;

    world_t() {
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", home.file("Documents").c_str(), 1);
        shared::set_file_dialog_presenter(std::make_shared<cancelling_file_dialogs_t>());
        tr_test::drain_gui();
        // Nothing leaves this machine: the service is a closed loopback port.
        tr_env.config.host = "127.0.0.1";
        tr_env.config.port = 9;
        rc_config.host = "127.0.0.1";
        rc_config.port = 9;
        tr_session_setup_t ts = tr_env.setup();
        ts.midi_manager = tr_test::make_test_midi_manager(ports);
        ts.server_list = [](std::function<void(const server_list_t&)>) {};
        transmitter = std::make_unique<transmitter_processor_t>(std::move(ts));
        rc_session_setup_t rs;
        rs.config = &rc_config;
        rs.settings_path = home.file("rc-settings");
        rs.midi_manager = tr_test::make_test_midi_manager(ports);
        rs.start_http = false;
        rs.client_timing.reconnect = std::chrono::minutes(10);
        receiver = std::make_unique<receiver_processor_t>(std::move(rs));
        mixer = std::make_unique<channels_mixer_t>(*transmitter, *receiver, nullptr);
        overlay = std::make_unique<overlay_composition_t>(400, 300, nullptr);

        gui_setup_t s;
        s.settings_path = home.file("gui_settings.json");
        s.steady_ns = [] { return int64_t{5'000'000'000}; };
        s.wall_time = [] { return std::time_t{1'700'000'000}; };
        s.make_page = [this](const gui_page_spec_t& spec) { return std::make_shared<page_t>(spec, &pages); };
        s.desktop = desktop;
        s.modal_windows = windows;
        s.menus = menus;
        s.make_timer = [] { return std::make_unique<manual_timer_t>(); };
        gui = std::make_shared<standalone_gui_t>(*overlay, *transmitter, *receiver, *mixer, s);
        if (pages.empty()) std::abort();
        pages.front()->deliver(R"({"message_type":"js2cpp_page_loaded"})");
        drain();
    }
    ~world_t() {
        gui.reset();
        drain();
        overlay.reset();
        mixer->stop_audio();
        mixer.reset();
        receiver.reset();
        transmitter.reset();
        tr_test::drain_gui();
        shared::set_file_dialog_presenter(nullptr);
    }

    // What the stand-ins recorded, so that a long run does not grow.
    void forget() {
        desktop->launched.clear();
        desktop->cursor_changes.clear();
        std::erase_if(windows->windows, [](const auto& w) { return w->destroyed; });
        menus->shown.clear();
        menus->owners.clear();
        menus->answers.clear();
        presenter.p->shown.clear();
    }
};

test::xvfb_display_t* display = nullptr;
world_t* world = nullptr;

void tear_down() {
    delete world;
    world = nullptr;
    delete display;
    display = nullptr;
}

void feed(std::string_view message) {
    if (message.size() < 2) return;
    const std::string_view type = message_types[static_cast<uint8_t>(message[0]) % std::size(message_types)];
    const uint8_t page_byte = static_cast<uint8_t>(message[1]);
    std::string text(message.substr(2));
    if (type == clipboard_type) {
        world->desktop->clipboard = text;
        return;
    }
    if (type == menu_answer_type) {
        world->menus->answers.push_back(std::atoi(text.c_str()));
        return;
    }
    json m = json::parse(text, nullptr, false);
    if (!m.is_discarded() && m.is_object()) {
        m["message_type"] = type;
        text = m.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (world->pages.empty()) return;
    world->pages[page_byte % world->pages.size()]->deliver(text);
    drain();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_everything_nowhere();
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on a private display
    display = new test::xvfb_display_t;
    if (display->name().empty() || !gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "fuzz_page_messages: no X display%s%s\n", display->error().empty() ? "" : ": ",
                     display->error().c_str());
        std::exit(1);
    }
    world = new world_t();
    std::atexit(tear_down);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::for_each_message(data, size, feed);
    world->forget();
    return 0;
}
