// The dialog pages: login, recent sessions, settings, identification and
// add streaming channels, each in a dialog window of its own beside the
// main window, with their clicks, checkboxes and popups.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>

#include "desktop/desktop_calls.h"
#include "desktop/display_layout.h"
#include "desktop/primary_monitor.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "mixer/mixer_text.h"
#include "receiver/receiver_processor.h"
#include "transmitter/saved_login.h"
#include "transmitter/transmitter_processor.h"
#include "webview/overlay_composition.h"

using nlohmann::json;

namespace {

// Serves as both the shown name and the value of the first server popup element. A login click
// whose server equals it selects no specific server.
constexpr const char* automatic_selection = "automatic selection";
// The recent window is 32 px per row plus 40, showing at most 16 rows. Three sessions give 32 × 3
// + 40 = 136 px, and 20 or more give 552 px.
constexpr int32_t recent_row_height = 32;
constexpr int32_t recent_visible_rows = 16;
// The recent window is at least 9 × 20 + 40 = 220 px wide, however short the names are.
constexpr int32_t recent_min_text_bytes = 20;

// Writes `out` only when `key` exists and its JSON type fits T. A bool needs a JSON boolean, a
// string a JSON string, an integral T an integer (so 3.0 is refused), and anything else any
// number. Otherwise it returns false and leaves `out` as it was.
template <typename T>
bool read_field(const json& m, const char* key, T& out) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_integral_v<T>) {
        if (!it->is_number_integer()) return false;
    } else {
        if (!it->is_number()) return false;
    }
    out = it->get<T>();
    return true;
}

// A whole decimal number and nothing else.
bool parse_int_text(const std::string& text, int32_t& out) {
    // strtol skips leading blanks and takes a sign. `*end` must be the terminator, so "48" gives
    // 48 and "48k" is refused. The range check matters where long is wider than 32 bits.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// A number and nothing else.
bool parse_double_text(const std::string& text, double& out) {
    // The `*end` check refuses trailing text such as "0.5s"; errno catches a value out of double's
    // range.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

}  // namespace

// --- opening and closing ----------------------------------------------------------------

void standalone_gui_t::open_dialog(dialog_e which, gui_page_spec_t spec, const modal_window_params_t& params) {
    // Fills the dialog's window and view slots. When the dialog is open, both are set, and
    // close_dialog empties them again.
    dialog_slot_t slot = dialog_slot(which);
    modal_window_events_t events;
    // The close box is wired only for windows with a system menu. The identification and
    // add-channels windows have none and close only through their own buttons.
    if (params.has_system_menu) events.on_close = [this, which] { dialog_close_requested(which); };
    // The slot is looked up again when the event fires, so a dialog already closed is left alone.
    // An open page is set back to the logical size it was opened with.
    events.on_scale_changed = [this, which, w = params.width, h = params.height] {
        dialog_slot_t s = dialog_slot(which);
        if (s.view) s.view->set_size(w, h);
    };
    // The window comes first: the page's host is made inside it.
    slot.window = setup_.modal_windows->create(params, overlay.get_hwnd(), std::move(events));
    // If window creation fails, the parent is null, but a page is still made and shown.
    spec.parent = slot.window ? slot.window->container() : nullptr;
    slot.view = setup_.make_page(spec);
    if (slot.view) {
        slot.view->window_has_changed_parent();
        slot.view->show(true);
    }
    // The window is shown last, after its page is in place.
    if (slot.window) slot.window->show();
}

void standalone_gui_t::close_dialog(dialog_e which) {
    dialog_slot_t slot = dialog_slot(which);
    // Both slots are empty before anything is destroyed: a page that goes
    // may call back into the controller.
    std::unique_ptr<modal_window_it> window = std::move(slot.window);
    std::shared_ptr<gui_page_it> view = std::move(slot.view);
    window.reset();
    view.reset();
}

// Only dialogs opened with a system menu reach here. Identification and add channels have no close
// box, so they fall to default.
void standalone_gui_t::dialog_close_requested(dialog_e which) {
    switch (which) {
    case dialog_e::login: deactivate_login_view(); break;
    case dialog_e::recent: deactivate_recent_view(); break;
    // The close box keeps what was set, as "Done" does.
    case dialog_e::settings: settings_done(); break;
    default: break;
    }
}

// add_channels, and any value outside the listed cases, gets the add-channels slot from the final
// return.
standalone_gui_t::dialog_slot_t standalone_gui_t::dialog_slot(dialog_e which) {
    switch (which) {
    case dialog_e::login: return {login_view, login_window_};
    case dialog_e::recent: return {recent_view, recent_window_};
    case dialog_e::settings: return {settings_view, settings_window_};
    case dialog_e::user_name: return {user_dialog_view, user_dialog_window_};
    case dialog_e::add_channels: break;
    }
    return {add_tr_channels_view, add_tr_channels_window_};
}

// Maps each listed handler name to the controller method that takes its message; names not known
// here are dropped. Every handler captures `this`, so its page must not outlive the controller.
gui_page_spec_t standalone_gui_t::dialog_spec(const char* page, int32_t width, int32_t height,
                                              std::initializer_list<const char*> handlers, json startup) {
    gui_page_spec_t spec;
    spec.page = page;
    spec.width = width;
    spec.height = height;
    spec.initial_state = std::move(startup);
    for (const char* name : handlers) {
        const std::string n = name;
        page_message_fn_t fn;
        if (n == "js2cpp_on_click")
            fn = [this](const json& m) { on_click_message(m); };
        else if (n == "js2cpp_on_popup")
            fn = [this](const json& m) { on_popup_message(m); };
        else if (n == "js2cpp_on_checkbox")
            fn = [this](const json& m) { js2cpp_on_checkbox(m); };
        else if (n == "js2cpp_settings_loaded")
            fn = [this](const json& m) { js2cpp_settings_loaded(m); };
        else if (n == "js2cpp_on_session_start_time_changed")
            fn = [this](const json& m) { js2cpp_on_session_start_time_changed(m); };
        if (fn) spec.handlers.push_back({n, std::move(fn), nullptr});
    }
    return spec;
}

modal_window_params_t standalone_gui_t::centred_params(int32_t width, int32_t height, bool system_menu,
                                                       const char* title) {
    modal_window_params_t p;
    p.width = width;
    p.height = height;
    const auto [top, left] = center_on_primary_monitor(width, height);
    p.top = top;
    p.left = left;
    p.has_system_menu = system_menu;
    p.title = title;
    return p;
}

// --- the five pages ------------------------------------------------------------------------------

json standalone_gui_t::login_server_elements(const std::vector<std::shared_ptr<server_info_t>>& servers) {
    // The automatic-selection element always comes first. Each server follows with its external
    // address as value and that address without its domain suffix as name; null entries are
    // skipped.
    json elements = json::array();
    elements.push_back(json{{"element_name", automatic_selection}, {"element_value", automatic_selection}});
    for (const auto& s : servers) {
        if (!s) continue;
        elements.push_back(json{{"element_name", strip_domain_suffix(s->external_ip)}, {"element_value", s->external_ip}});
    }
    return elements;
}

json standalone_gui_t::login_startup_object(bool server_selection_enable) {
    const credentials_t c = transmitter.get_credentials();
    // An empty selection is shown as the automatic selection.
    const std::string selected = transmitter.selected_login_server();
    return json{{"server_list", login_server_elements(transmitter.server_list())},
                {"username", c.username},
                {"server_selection", selected.empty() ? std::string(automatic_selection) : selected},
                {"auto_login", c.auto_login},
                {"login_enable", transmitter.login_status().login_enabled},
                {"remember_me", c.keep_signed_in},
                {"server_selection_enable", server_selection_enable},
                {"password", unscramble_saved_password(c.password)}};
}

void standalone_gui_t::activate_login_view(bool server_selection_enable) {
    if (login_view) return;
    // As tall as the page's rows and footer (the server row adds one), with
    // a little air above the footer: no empty half window.
    gui_page_spec_t spec = dialog_spec("html/login.html", 350, server_selection_enable ? 208 : 176,
                                       {"js2cpp_on_click", "js2cpp_on_checkbox"},
                                       login_startup_object(server_selection_enable));
    // After opening, a fresh server list is requested; its reply replaces the popup's elements.
    open_dialog(dialog_e::login, std::move(spec), centred_params(spec.width, spec.height, true, "Login"));
    update_server_list();
}

void standalone_gui_t::update_server_list() {
    // The reply may come after the login view closed or the controller went. Then the weak pointer
    // or the view check drops it.
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    // The reply runs under the processor's server-list lock: it reads only
    // the list it is given.
    transmitter.update_server_list(
        [weak](const std::vector<std::shared_ptr<server_info_t>>& servers, const std::string& selected) {
            std::shared_ptr<standalone_gui_t> self = weak.lock();
            if (!self || !self->login_view) return;
            self->login_view->call_js(
                "cpp2js_login_server_popup_changed",
                json{{"popup_element_name", "login_server_popup"},
                     {"selected_element", selected.empty() ? std::string(automatic_selection) : selected},
                     {"elements", login_server_elements(servers)}});
        });
}

// The transmit tab passes on the transmitter's JSON as it comes. The receive tab gives an array of
// names, or null when there are none, which activate_recent_view counts as zero rows.
json standalone_gui_t::recent_sessions_list_json(int32_t tab) {
    if (tab != current_tab_receive) return transmitter.recent_sessions_json();
    const std::vector<std::string> names = receiver.recent_session_names();
    if (names.empty()) return nullptr;
    return names;
}

void standalone_gui_t::activate_recent_view(int32_t tab, int32_t x, int32_t y) {
    if (recent_view) return;
    const bool rc = tab == current_tab_receive;
    const json list = recent_sessions_list_json(tab);
    // Three names, the longest 30 bytes, give a width of 9 × 30 + 40 = 310 and a height of 32 × 3
    // + 40 = 136. Non-string entries count as rows but not towards the width.
    const int32_t n = list.is_array() ? static_cast<int32_t>(list.size()) : 0;
    size_t longest = recent_min_text_bytes;
    if (list.is_array())
        for (const json& e : list)
            if (e.is_string()) longest = std::max(longest, e.get_ref<const std::string&>().size());
    const int32_t width = static_cast<int32_t>(9 * longest + 40);
    const int32_t height = recent_row_height * std::min(n, recent_visible_rows) + 40;
    gui_page_spec_t spec = dialog_spec("html/recent.html", width, height, {"js2cpp_on_click"},
                                       json{{"tab_prefix", rc ? "rc" : "tr"}, {"sessions_list", list}});
    modal_window_params_t p;
    p.width = width;
    p.height = height;
    // The window opens at the clicked point, mapped from the main page's logical coordinates to
    // the screen. With no main view, a null host is passed.
    const auto [top, left] = logical_client_to_screen(main_view ? main_view->host() : nullptr, x, y);
    p.top = top;
    p.left = left;
    p.has_system_menu = true;
    p.title = "Recent Sessions";
    open_dialog(dialog_e::recent, std::move(spec), p);
}

json standalone_gui_t::settings_startup_object() {
    return json{{"current_time", wallclock_text()},
                {"latency", transmitter.get_latency()},
                {"veltrano_version", version_text()},
                {"frame_rate", transmitter.frame_rate_text()},
                {"session_start_time", transmitter.session_start_time_text()},
                {"randomize_session", transmitter.randomize_session_link()},
                {"recorder_disabled", transmitter.get_disable_remote_recorder()},
                {"listeners_approval", transmitter.get_chat_state().request_authorization},
                {"transmit_wallclock", transmitter.transmit_wallclock_timecode()}};
}

// Probes each driver device once, before anything lists driver channels. Input drivers are counted
// first. An output driver counts only if its id was not among the input drivers, whether or not
// that input was excluded. With input drivers A(1) and B(2, excluded) and output drivers A(1) and
// C(3), total is 2: A and C. When nothing needs probing, it returns without any window.
void standalone_gui_t::scan_asio_devices_dialog() {
    // One scan's state, on this call's stack: a scan started from inside
    // this one (the loop runs at every device) has its own.
    struct scan_state_t {
        int64_t start = 0;
        int32_t total = 0;
        int32_t reported = 0;
        bool page_tried = false;
        // The page's handler holds only a weak pointer to this flag, so a load message after the
        // scan has returned finds it expired and writes nothing.
        std::shared_ptr<bool> page_loaded = std::make_shared<bool>(false);
        std::unique_ptr<modal_window_it> window;
        std::shared_ptr<gui_page_it> page;
    } st;
    asio_scan_env_it& env = *setup_.device_scan;
    const std::set<std::string>& excluded = asio_scan_exclusion_set();
    st.start = steady_now();
    const std::vector<scan_device_t> inputs = env.devices(true);
    const std::vector<scan_device_t> outputs = env.devices(false);

    std::set<int32_t> seen;
    for (const scan_device_t& d : inputs) {
        if (!d.driver) continue;
        if (excluded.count(d.name) == 0) ++st.total;
        seen.insert(d.id);
    }
    for (const scan_device_t& d : outputs)
        if (d.driver && seen.count(d.id) == 0 && excluded.count(d.name) == 0) ++st.total;
    seen.clear();
    if (st.total == 0) return;

    // Runs at most once per scan, since page_tried is set before anything can fail. It waits up to
    // 10 s for the page's load message so the first progress update reaches a ready page. The wait
    // ends early once the overlay has no window.
    auto open_page = [&] {
        st.page_tried = true;
        gui_page_spec_t spec;
        spec.page = "html/asio_devices_scan.html";
        spec.width = 500;
        spec.height = 100;
        spec.initial_state = nullptr;
        std::weak_ptr<bool> loaded = st.page_loaded;
        spec.handlers.push_back({"js2cpp_page_loaded",
                                 [loaded](const json&) {
                                     if (std::shared_ptr<bool> l = loaded.lock()) *l = true;
                                 },
                                 nullptr});
        st.window = setup_.modal_windows->create(centred_params(500, 100, false, "JACK Device Scanning"),
                                                 overlay.get_hwnd(), {});
        spec.parent = st.window ? st.window->container() : nullptr;
        st.page = setup_.make_page(spec);
        if (st.page) {
            st.page->window_has_changed_parent();
            st.page->show(true);
        }
        if (st.window) st.window->show();
        if (!st.page) return;
        const int64_t wait_start = steady_now();
        while (!*st.page_loaded && overlay.get_hwnd() != nullptr) {
            // The division turns steady_now() into milliseconds: 2.5 s into the wait leaves 7500
            // ms.
            const int64_t left_ms = 10'000 - (steady_now() - wait_start) / 1'000'000;
            if (left_ms <= 0) {
                lgr_error(lgr_area_ui, "standalone_gui_t::scan_asio_devices_dialog - the progress page did not "
                          "load; the scan goes on without waiting");
                break;
            }
            env.wait_one(static_cast<int32_t>(left_ms));
        }
    };
    // The page opens only once the scan has run more than 800 ms, so quick scans show nothing. The
    // fraction is sent before the device is probed and counts only the updates sent. A page opened
    // at the third of four devices starts at 0/4, then shows 1/4. dispatch_pending lets the page
    // draw before the blocking probe.
    auto report = [&](const scan_device_t& d) {
        if (!st.page_tried && (steady_now() - st.start) / 1'000'000 > 800) open_page();
        if (st.page) {
            st.page->call_js("cpp2js_update_progress_bar",
                             json{{"device_name", d.name},
                                  {"progress_val", static_cast<double>(st.reported) / static_cast<double>(st.total)}});
            ++st.reported;
        }
        env.dispatch_pending();
    };

    // This pass keeps the counting pass's rules, so the number of report calls equals `total`.
    // Excluded input ids still go into `seen`.
    for (const scan_device_t& d : inputs) {
        if (!d.driver) continue;
        if (excluded.count(d.name) == 0) {
            report(d);
            env.query_channels(d, true);
        }
        seen.insert(d.id);
    }
    for (const scan_device_t& d : outputs) {
        if (!d.driver || seen.count(d.id) != 0 || excluded.count(d.name) != 0) continue;
        report(d);
        env.query_channels(d, false);
    }
    // Handles whatever the last probe queued before the window and page go.
    env.dispatch_pending();
    // The window first: the page's host goes with it.
    st.window.reset();
    st.page.reset();
}

// The page opens on a later turn of the loop, not inside the click's message. The weak pointer
// skips it if the controller is gone by then.
void standalone_gui_t::activate_settings_view() {
    if (settings_view) return;
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    deferred_call([weak] {
        if (std::shared_ptr<standalone_gui_t> self = weak.lock()) self->open_settings_view();
    });
}

void standalone_gui_t::open_settings_view() {
    // Two queued requests, or a click during the scan's own loop, would
    // otherwise make two pages.
    if (settings_view) return;
    // The settings page lists driver channels, so the scan comes first. A click handled inside the
    // scan's loop may have opened settings meanwhile, hence the second check.
    scan_asio_devices_dialog();
    if (settings_view) return;
    gui_page_spec_t spec = dialog_spec("html/settings.html", 740, 540,
                                       {"js2cpp_on_click", "js2cpp_on_popup", "js2cpp_on_checkbox",
                                        "js2cpp_settings_loaded", "js2cpp_on_session_start_time_changed"},
                                       settings_startup_object());
    spec.preferences = web_view_preferences_t{true, false, false};
    open_dialog(dialog_e::settings, std::move(spec), centred_params(740, 540, true, "Settings"));
}

void standalone_gui_t::activate_user_dialog_view() {
    // Queued work still waiting when the controller goes is dropped unrun.
    call_on_gui_thread([this] {
        // Every request is counted, also those that find the dialog already open.
        ++user_dialog_requests;
        if (user_dialog_view) return;
        open_dialog(dialog_e::user_name, dialog_spec("html/user_name.html", 240, 130, {"js2cpp_on_click"}, nullptr),
                    centred_params(240, 130, false, "Identification Required"));
    });
}

void standalone_gui_t::activate_add_tr_channels_view() {
    if (add_tr_channels_view) return;
    // While streaming, adding channels needs a yes; a no opens nothing.
    if (transmitter.is_streaming() && !ask_yes_no("Streaming in progress.\nAre you sure you want to add channels?", ""))
        return;
    gui_page_spec_t spec = dialog_spec("html/add_tr_channels.html", 220, 94, {"js2cpp_on_click"}, nullptr);
    open_dialog(dialog_e::add_channels, std::move(spec), centred_params(220, 94, false, "Add Streaming Channels"));
}

void standalone_gui_t::deactivate_login_view() { close_dialog(dialog_e::login); }
void standalone_gui_t::deactivate_recent_view() { close_dialog(dialog_e::recent); }
void standalone_gui_t::deactivate_user_dialog_view() { close_dialog(dialog_e::user_name); }
void standalone_gui_t::deactivate_add_tr_channels_view() { close_dialog(dialog_e::add_channels); }

// The wallclock refresh stops with the page; js2cpp_settings_loaded starts it again when a new
// page loads.
void standalone_gui_t::deactivate_settings_view() {
    if (settings_refresh_timer) settings_refresh_timer->stop();
    close_dialog(dialog_e::settings);
}

void standalone_gui_t::deactivate_view_by_name(const std::string& name) {
    if (name == "login_view")
        deactivate_login_view();
    else if (name == "recent_view")
        deactivate_recent_view();
    else if (name == "settings_view")
        deactivate_settings_view();
}

// Whatever the page set is written to the own settings file after the dialog closes.
void standalone_gui_t::settings_done() {
    deactivate_settings_view();
    save_own_settings_file();
}

// Does nothing unless random session links are on. The generator is seeded from the wall time on
// each call, and it draws again while the name equals the current one: a repeat of "Session #42"
// gives another draw.
void standalone_gui_t::randomize_session_name() {
    if (!transmitter.randomize_session_link()) return;
    std::mt19937 rng(static_cast<uint32_t>(setup_.wall_time()));
    std::uniform_int_distribution<int32_t> pick(0, 9999);
    const std::string current = transmitter.get_session_name();
    std::string name;
    do {
        name = "Session #" + std::to_string(pick(rng));
    } while (name == current);
    transmitter.set_session_name(name);
    notify_value_changed("tr_session_name", transmitter.get_session_name());
}

// --- page messages ------------------------------------------------------------------------------

void standalone_gui_t::on_click_message(const json& m) {
    // The dialog pages' controls are tried first; any id they do not handle goes to the general
    // click handler.
    if (!dialog_click(m)) js2cpp_on_click(m);
}

void standalone_gui_t::on_popup_message(const json& m) {
    if (!settings_popup(m)) js2cpp_on_popup(m);
}

// True means the click was taken, including malformed ones, which are logged. False hands it to
// js2cpp_on_click.
bool standalone_gui_t::dialog_click(const json& m) {
    if (!m.is_object()) return false;
    std::string id;
    if (!read_field(m, "control_id", id)) return false;

    // Reads the tab's recent entry "index"; false (logged) when it is missing or outside the list.
    auto recent_name = [&](bool rc, std::string& name) {
        int32_t index = 0;
        if (!read_field(m, "index", index)) return false;
        const std::vector<std::string> names = rc ? receiver.recent_session_names() : transmitter.recent_sessions_copy();
        if (index < 0 || static_cast<size_t>(index) >= names.size()) return false;
        name = names[static_cast<size_t>(index)];
        return true;
    };
    auto bad = [&] {
        log_bad_message("js2cpp_on_click", id);
        return true;
    };

    if (id == "tr_login_button") {
        // Logging out is the main page's own row.
        if (!transmitter.login_status().login_enabled) return false;
        bool alt = false, cmd = false;
        if (!read_field(m, "alt_key_pressed", alt) || !read_field(m, "cmd_key_pressed", cmd)) return bad();
        // Holding both alt and cmd opens the login page with the server selection row.
        activate_login_view(alt && cmd);
        return true;
    }
    if (id == "login_login_button") {
        std::string username, password, server;
        bool auto_login = false, remember_me = false;
        if (!read_field(m, "username", username) || !read_field(m, "password", password) ||
            !read_field(m, "server", server) || !read_field(m, "auto_login", auto_login) ||
            !read_field(m, "remember_me", remember_me))
            return bad();
        // Read before the server is chosen. When login is possible, the dialog closes, a new
        // random session name is drawn and login starts; otherwise this button logs out.
        const bool login_possible = transmitter.login_status().login_enabled;
        if (server == automatic_selection) {
            transmitter.select_login_server(std::string());
        } else {
            bool found = false;
            for (const auto& s : transmitter.server_list())
                if (s && s->external_ip == server) {
                    transmitter.select_login_server(s->external_ip);
                    found = true;
                    break;
                }
            // A server that left the list only warns; the login goes on with the selection as it
            // was.
            if (!found) show_warning_box("Login Error", "Selected login server is no longer in the server list.");
        }
        if (login_possible) {
            deactivate_login_view();
            randomize_session_name();
            transmitter.login(username, password, remember_me, auto_login, false, nullptr);
        } else {
            transmitter.logout();
        }
        return true;
    }
    if (id == "login_register_link" || id == "login_my_account_link" || id == "login_forget_credentials_link") {
        // Each link is one of three paths appended to the configured base address.
        const char* page = id == "login_register_link" ? "/signup" : id == "login_my_account_link" ? "/account" : "/forgot";
        const std::string link = app_config().base_url() + page;
        // The service's own address: still only a web link is opened.
        if (!is_web_link(link)) {
            lgr_error(lgr_area_ui, "standalone_gui_t::js2cpp_on_click - the service address is no web link");
            return true;
        }
        setup_.desktop->launch_uri(link);
        return true;
    }
    if (id == "login_window_close") {
        deactivate_login_view();
        return true;
    }
    if (id == "tr_recent_button" || id == "rc_recent_button") {
        int32_t left = 0, top = 0;
        if (!read_field(m, "left", left) || !read_field(m, "top", top)) return bad();
        // The first letter tells the receive ("rc_") button from the transmit ("tr_") one.
        activate_recent_view(id[0] == 'r' ? current_tab_receive : current_tab_transmit, left, top);
        return true;
    }
    if (id == "tr_recent_session_label") {
        std::string name;
        if (!recent_name(false, name)) return bad();
        transmitter.set_session_name(name);
        notify_value_changed("tr_session_name", transmitter.get_session_name());
        deactivate_recent_view();
        return true;
    }
    if (id == "tr_recent_session_delete_button" || id == "rc_recent_session_delete_button") {
        const bool rc = id[0] == 'r';
        std::string name;
        if (!recent_name(rc, name)) return bad();
        if (rc)
            receiver.remove_recent_session(name);
        else
            transmitter.remove_recent_session(name);
        notify_recent_sessions_list_changed(rc ? current_tab_receive : current_tab_transmit);
        return true;
    }
    if (id == "rc_recent_session_label") {
        std::string name;
        if (!recent_name(true, name)) return bad();
        // The link is looked up by name before the recent view closes, then connected to.
        const std::string link = receiver.recent_session_link(name);
        deactivate_recent_view();
        receiver.connect_to_link(link);
        return true;
    }
    if (id == "recent_sessions_close") {
        deactivate_recent_view();
        return true;
    }
    if (id == "settings_button") {
        activate_settings_view();
        return true;
    }
    if (id == "settings_load_save_button") {
        // The menu waits in a loop of its own: not inside the page's message.
        std::weak_ptr<standalone_gui_t> weak = weak_from_this();
        deferred_call([weak] {
            if (std::shared_ptr<standalone_gui_t> self = weak.lock()) self->open_settings_file_menu();
        });
        return true;
    }
    if (id == "stream_reset_to_default_button") {
        reset_settings_to_defaults();
        return true;
    }
    if (id == "tr_audio_file_button") {
        int32_t slot = 0;
        // Slots run from 0 to audio_slot_count − 1.
        if (!read_field(m, "index", slot) || slot < 0 || slot >= transmitter_processor_t::audio_slot_count)
            return bad();
        on_open_audio_file_button(slot);
        return true;
    }
    if (id == "settings_ok_button" || id == "settings_window_close") {
        settings_done();
        return true;
    }
    if (id == "tr_streaming_channel_plus_button") {
        activate_add_tr_channels_view();
        return true;
    }
    if (id == "channels_number_ok_button") {
        int32_t n = 0;
        // Between 1 and 128 channels are added at a time; other values are logged and ignored.
        if (!read_field(m, "value", n) || n < 1 || n > 128) return bad();
        mixer.add_tr_channels(n);
        deactivate_add_tr_channels_view();
        return true;
    }
    if (id == "channels_number_cancel_button") {
        deactivate_add_tr_channels_view();
        return true;
    }
    if (id == "user_dialog_ok_button") {
        std::string name;
        if (!read_field(m, "value", name)) return bad();
        receiver.set_user_name(name, true);
        notify_value_changed("rc_user_name", receiver.user_name());
        deactivate_user_dialog_view();
        return true;
    }
    if (id == "user_dialog_cancel_button") {
        deactivate_user_dialog_view();
        return true;
    }
    return false;
}

void standalone_gui_t::js2cpp_on_checkbox(const json& m) {
    bool c = false;
    std::string id;
    // control_id is read before `checked`, so a message lacking only `checked` is logged with its
    // id.
    if (!m.is_object() || !read_field(m, "control_id", id) || !read_field(m, "checked", c)) {
        log_bad_message("js2cpp_on_checkbox", id);
        return;
    }
    if (id == "listeners_approval_checkbox")
        transmitter.set_listeners_approval(c, true);
    else if (id == "disable_recorder_checkbox" || id == "allow_receiver_checkbox")
        transmitter.set_disable_remote_recorder(c, true);
    else if (id == "randomize_session_checkbox")
        transmitter.set_randomize_session_link(c);
    else if (id == "transmit_wallclock_checkbox")
        transmitter.set_transmit_wallclock_timecode(c);
    else if (id == "login_remember_me_checkbox") {
        transmitter.set_keep_signed_in(c);
        // Turning remember-me off also turns auto login off.
        if (!c) transmitter.set_auto_login(false);
    } else if (id == "login_auto_login_checkbox")
        transmitter.set_auto_login(c);
    else
        lgr_error(lgr_area_ui, "standalone_gui_t::js2cpp_on_checkbox called with invalid control ID: %s", id.c_str());
}

// Once the page has loaded, it is sent every list it shows. If there is a refresh timer, it then
// updates the wallclock text every 1000 ms while a settings page exists.
void standalone_gui_t::js2cpp_settings_loaded(const json&) {
    notify_audio_device_list_changed(true);
    notify_audio_device_list_changed(false);
    notify_midi_device_list_changed(true);
    notify_midi_device_list_changed(false);
    notify_buffersize_list_changed();
    notify_quality_list_changed();
    if (!settings_refresh_timer) return;
    settings_refresh_timer->start(1000, [this] {
        if (settings_view)
            settings_view->call_js("cpp2js_change_textContent",
                                   json{{"control_id", "current_wallclock"}, {"label", wallclock_text()}});
    });
}

void standalone_gui_t::js2cpp_on_session_start_time_changed(const json& m) {
    std::string value;
    if (!m.is_object() || !read_field(m, "value", value)) {
        log_bad_message("js2cpp_on_session_start_time_changed", "session_start_time");
        return;
    }
    transmitter.set_session_start_time(value);
}

bool standalone_gui_t::settings_popup(const json& m) {
    if (!m.is_object()) return false;
    std::string id;
    if (!read_field(m, "control_id", id)) return false;
    // Only these popups are handled here; any other id goes to js2cpp_on_popup.
    static const char* const ids[] = {"audio_inputs_popup", "audio_outputs_popup", "buffer_size_popup",
                                      "input_device_sample_rate_popup", "output_device_sample_rate_popup",
                                      "quality_popup", "latency_popup"};
    if (std::find_if(std::begin(ids), std::end(ids), [&](const char* s) { return id == s; }) == std::end(ids))
        return false;
    std::string v;
    auto bad = [&] {
        log_bad_message("js2cpp_on_popup", id);
        return true;
    };
    if (!read_field(m, "value", v)) return bad();
    if (id == "audio_inputs_popup" || id == "audio_outputs_popup" || id == "buffer_size_popup") {
        int32_t n = 0;
        if (!parse_int_text(v, n)) return bad();
        if (id == "audio_inputs_popup")
            mixer.set_input_device(n);
        else if (id == "audio_outputs_popup")
            mixer.set_output_device(n);
        else
            mixer.set_buffer_size(n);
        return true;
    }
    if (id == "input_device_sample_rate_popup" || id == "output_device_sample_rate_popup") {
        double r = 0.0;
        if (!parse_double_text(v, r)) return bad();
        // A rate of 0 is accepted and changes nothing.
        if (r == 0.0) return true;
        if (id[0] == 'i')
            mixer.set_input_sample_rate(r);
        else
            mixer.set_output_sample_rate(r);
        return true;
    }
    if (id == "quality_popup") {
        int32_t i = 0;
        const json list = transmitter.quality_list_json();
        // The index must name an entry of the current quality list; "2" needs at least three
        // entries.
        if (!parse_int_text(v, i) || i < 0 || !list.is_array() || static_cast<size_t>(i) >= list.size()) return bad();
        transmitter.set_quality_index(i);
        transmitter.update_audio_format();
        notify_textContent_changed("status_quality_text", transmitter.quality_text());
        return true;
    }
    // Only latency_popup is left: its value must be a positive number of seconds, such as "0.25".
    double seconds = 0.0;
    if (!parse_double_text(v, seconds) || !(seconds > 0.0)) return bad();
    transmitter.set_latency(seconds);
    notify_textContent_changed("status_latency_text", transmitter.latency_text());
    return true;
}
