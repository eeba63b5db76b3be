// The whole program put together as its main does (its window hook, the
// receiver's video hooks, the talkback factory), and a user's hands on its
// real pages: the windows' own web views found in GTK's widget tree, scripts
// run with WebKit's own call. Used by the journey test and the page load
// benchmark. All of it runs on the GTK thread; waits give up after their
// limit and say so in their result.
#pragma once
#include <gtk/gtk.h>
#include <jack/jack.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "desktop/fake_file_dialog.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"
#include "gui/mixer_waveforms.h"
#include "gui/standalone_gui.h"
#include "media/media_test_files.h"
#include "mixer/channels_mixer.h"
#include "receiver/rc_video_player_hooks.h"
#include "receiver/receiver_processor.h"
#include "support/gtk_display.h"
#include "support/jack_server.h"
#include "support/page_probe.h"
#include "support/shown_menu.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "talkback/tb_program.h"
#include "transmitter/transmitter_processor.h"
#include "views/video/video_view.h"
#include "webview/overlay_composition.h"
#include "webview/web_view.h"

namespace test {

using json = nlohmann::json;
using namespace std::chrono_literals;

using components_t = app_components_tt<overlay_composition_t, receiver_processor_t, transmitter_processor_t,
                                       channels_mixer_t, standalone_gui_t>;
using main_window_context_t = main_window_context_tt<channels_mixer_t, standalone_gui_t>;

// Runs the default GLib context until `done` or `limit`; whether it holds.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return page_probe_t::spin_until(done, limit);
}

inline void collect_views(GtkWidget* w, std::vector<WebKitWebView*>& out) {
    if (WEBKIT_IS_WEB_VIEW(w)) out.push_back(WEBKIT_WEB_VIEW(w));
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(
            GTK_CONTAINER(w),
            [](GtkWidget* child, gpointer data) { collect_views(child, *static_cast<std::vector<WebKitWebView*>*>(data)); },
            &out);
}

// The web view of any top-level window showing `page` (a file of html/);
// null when none does.
inline WebKitWebView* find_page(const std::string& page) {
    std::vector<WebKitWebView*> views;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) collect_views(GTK_WIDGET(l->data), views);
    g_list_free(tops);
    for (WebKitWebView* v : views) {
        const char* uri = webkit_web_view_get_uri(v);
        if (uri == nullptr) continue;
        std::string u(uri);
        const size_t cut = u.find_first_of("?#");
        if (cut != std::string::npos) u.resize(cut);
        if (u.size() >= page.size() + 1 && u.compare(u.size() - page.size() - 1, std::string::npos, "/" + page) == 0)
            return v;
    }
    return nullptr;
}

// The value of a script expression in `view` as JSON ({"probe_error": text}
// when it throws, null when no answer came within `limit`).
inline json eval(WebKitWebView* view, const std::string& expression, std::chrono::seconds limit = 30s) {
    struct answer_t {
        bool done = false;
        bool abandoned = false;
        json value;
    };
    auto* answer = new answer_t;
    const std::string script = "JSON.stringify((function () { try { return (" + expression +
                               "); } catch (e) { return {probe_error: String(e)}; } })()) || 'null'";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<answer_t*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (v != nullptr) {
                char* text = jsc_value_to_string(v);
                a->value = json::parse(text != nullptr ? text : "null", nullptr, false);
                g_free(text);
                g_object_unref(v);
            } else {
                a->value = json{{"probe_error", error != nullptr ? error->message : "no value"}};
                if (error != nullptr) g_error_free(error);
            }
            a->done = true;
            if (a->abandoned) delete a;
        },
        answer);
    if (!spin_until([&] { return answer->done; }, limit)) {
        answer->abandoned = true;  // the callback frees it
        return json();
    }
    json v = std::move(answer->value);
    delete answer;
    return v;
}

// Waits until `expression` in the page `page` has `value`.
inline ::testing::AssertionResult page_shows(const std::string& page, const std::string& expression, const json& value,
                                      std::chrono::seconds limit = 60s) {
    json last;
    const bool ok = spin_until(
        [&] {
            WebKitWebView* v = find_page(page);
            if (v == nullptr) return false;
            last = eval(v, expression);
            return last == value;
        },
        limit);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << page << ": " << expression << " is " << last.dump() << ", not "
                                         << value.dump();
}

// Clicks the element `id` of `page` once the loop is free again (a click
// that closes its own page must not do so inside the script's call).
inline ::testing::AssertionResult click(const std::string& page, const std::string& id) {
    WebKitWebView* v = find_page(page);
    if (v == nullptr) return ::testing::AssertionFailure() << "no page " << page;
    const json r = eval(v, "(function () { var e = document.getElementById('" + id +
                               "'); if (!e || e.disabled) return false; setTimeout(function () { e.click(); }, 0);"
                               " return true; })()");
    if (r == true) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << page << ": no enabled #" << id << " (" << r.dump() << ")";
}

// Opens the page's popup `id` and picks the entry named `entry` as a click
// on it does; the entries' names when there is no such entry.
inline json choose(const std::string& page, const std::string& id, const std::string& entry) {
    WebKitWebView* v = find_page(page);
    if (v == nullptr) return "no page " + page;
    return eval(v, "(function () { var e = document.getElementById('" + id +
                       "'); if (!e || e.disabled) return 'no enabled #" + id +
                       "'; e.click(); var all = Array.from(document.querySelectorAll('#vt_listbox [role=option]'));"
                       " var o = all.find(function (x) { return x.textContent === " + json(entry).dump() +
                       "; }); if (!o) return all.map(function (x) { return x.textContent; }); o.click();"
                       " return true; })()");
}

// Types `text` into the field `id` of `page` and commits it as Enter does.
inline ::testing::AssertionResult type_into(const std::string& page, const std::string& id, const std::string& text) {
    WebKitWebView* v = find_page(page);
    if (v == nullptr) return ::testing::AssertionFailure() << "no page " << page;
    const json r = eval(v, "(function () { var e = document.getElementById('" + id +
                               "'); if (!e) return false; e.focus(); e.value = " + json(text).dump() +
                               "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                               " e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
                               " return true; })()");
    if (r == true) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << page << ": no #" << id << " (" << r.dump() << ")";
}

// Answers the next native popup menu as a user's clicks do: once a menu is
// on screen (in its own nested loop), the entry at `path` (labels from the
// top menu down through its submenus) is activated; a menu without that
// entry is cancelled. Made before the click that opens the menu; gives up
// after 30 s.
class menu_answer_t {
public:
    explicit menu_answer_t(std::vector<std::string> path) : path_(std::move(path)) {
        start_ = std::chrono::steady_clock::now();
        source_ = g_timeout_add(20, &menu_answer_t::look, this);
    }
    ~menu_answer_t() {
        if (source_ != 0) g_source_remove(source_);
    }
    menu_answer_t(const menu_answer_t&) = delete;
    menu_answer_t& operator=(const menu_answer_t&) = delete;

    // The menu came and was answered; `found`: with the entry.
    bool done() const { return source_ == 0; }
    bool found() const { return found_; }
    // What the menu held where the path ended (for a failure's message).
    const std::string& seen() const { return seen_; }

private:
    static GtkWidget* item_labelled(GtkWidget* menu, const std::string& text, std::string& seen) {
        GtkWidget* found = nullptr;
        seen.clear();
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* it = items; it != nullptr; it = it->next) {
            if (!GTK_IS_MENU_ITEM(it->data)) continue;
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
            if (label == nullptr) continue;
            seen += std::string(seen.empty() ? "" : " | ") + label;
            if (found == nullptr && text == label) found = GTK_WIDGET(it->data);
        }
        g_list_free(items);
        return found;
    }
    static gboolean look(gpointer data) {
        auto* self = static_cast<menu_answer_t*>(data);
        GtkWidget* top = shown_gtk_menu();
        if (top == nullptr) {
            if (std::chrono::steady_clock::now() - self->start_ < std::chrono::seconds(30)) return G_SOURCE_CONTINUE;
            self->seen_ = "no menu was shown";
            self->source_ = 0;
            return G_SOURCE_REMOVE;
        }
        self->source_ = 0;
        GtkWidget* menu = top;
        GtkWidget* item = nullptr;
        for (size_t i = 0; i < self->path_.size() && menu != nullptr; ++i) {
            item = item_labelled(menu, self->path_[i], self->seen_);
            if (item == nullptr) break;
            menu = i + 1 < self->path_.size() ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
        }
        self->found_ = item != nullptr && menu == nullptr && gtk_widget_get_sensitive(item);
        if (self->found_)
            gtk_menu_item_activate(GTK_MENU_ITEM(item));
        else
            gtk_menu_shell_cancel(GTK_MENU_SHELL(top));
        return G_SOURCE_REMOVE;
    }

    std::vector<std::string> path_;
    std::chrono::steady_clock::time_point start_;
    guint source_ = 0;
    bool found_ = false;
    std::string seen_;
};

// A JACK client of the test's own: a 440 Hz tone out of "tone" into every
// input port of the programs' clients; the loudest sample that reached its
// "listen" ports from the main outputs (1 and 2) of the program in this
// process since the last read, and apart from them the loudest of each
// program's third output (where the journey routes its listenback: the
// program here, a second party's program elsewhere). JACK process thread
// and the test's thread.
class jack_probe_t {
public:
    enum heard_e { heard_here, heard_elsewhere };

    explicit jack_probe_t(const std::string& server) {
        jack_status_t status{};
        client_ = jack_client_open("journey_probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                   &status, server.c_str());
        if (client_ == nullptr) return;
        rate_ = jack_get_sample_rate(client_);
        tone_ = jack_port_register(client_, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        for (int i = 0; i < 2; ++i)
            listen_[i] = jack_port_register(client_, ("listen_" + std::to_string(i + 1)).c_str(),
                                            JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        for (int i = 0; i < 2; ++i)
            heard_port_[i] = jack_port_register(client_, i == heard_here ? "listenback_here" : "listenback_elsewhere",
                                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &jack_probe_t::process, this);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~jack_probe_t() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }

    // Connects the tone to the programs' inputs and their outputs to the
    // listening ports (a restarted device has new ports); how many inputs
    // and main outputs of the program here there are.
    std::pair<int, int> connect() {
        int inputs = 0, outputs = 0;
        const std::string own = std::string(jack_get_client_name(client_)) + ":";
        if (const char** ports = jack_get_ports(client_, ":in_[0-9]+$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput)) {
            for (const char** p = ports; *p != nullptr; ++p) {
                if (std::string(*p).rfind(own, 0) == 0) continue;
                jack_connect(client_, jack_port_name(tone_), *p);
                inputs += here(*p) ? 1 : 0;
            }
            jack_free(ports);
        }
        if (const char** ports = jack_get_ports(client_, ":out_[0-9]+$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput)) {
            int i = 0;
            for (const char** p = ports; *p != nullptr; ++p) {
                const std::string name = *p;
                if (name.rfind(own, 0) == 0) continue;
                const std::string number = name.substr(name.rfind('_') + 1);
                if (number == "3") {
                    jack_connect(client_, *p, jack_port_name(heard_port_[here(*p) ? heard_here : heard_elsewhere]));
                } else if ((number == "1" || number == "2") && here(*p)) {
                    jack_connect(client_, *p, jack_port_name(listen_[i++ % 2]));
                    ++outputs;
                }
            }
            jack_free(ports);
        }
        return {inputs, outputs};
    }

    // The loudest main output sample since the last call.
    float take_peak() { return peak_.exchange(0.0f); }
    // The loudest listenback sample of the program here or elsewhere since
    // the last call.
    float take_heard(heard_e where) { return heard_[where].exchange(0.0f); }

private:
    // The clients with ports like the program's now are this process's;
    // one that comes later belongs to another program (the server does not
    // tell a client's process). Until then every client counts as this
    // process's.
public:
    void note_clients_here() {
        here_.clear();
        const std::string own = std::string(jack_get_client_name(client_)) + ":";
        if (const char** ports = jack_get_ports(client_, ":(in|out)_[0-9]+$", JACK_DEFAULT_AUDIO_TYPE, 0)) {
            for (const char** p = ports; *p != nullptr; ++p)
                if (std::string(*p).rfind(own, 0) != 0) here_.insert(client_of(*p));
            jack_free(ports);
        }
    }

private:
    static std::string client_of(const std::string& port) { return port.substr(0, port.find(':')); }
    bool here(const std::string& port) const { return here_.empty() || here_.count(client_of(port)) > 0; }
    static void raise(std::atomic<float>& to, float peak) {
        float old = to.load();
        while (peak > old && !to.compare_exchange_weak(old, peak)) {
        }
    }
    static float loudest(jack_port_t* p, jack_nframes_t frames) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(p, frames));
        float peak = 0.0f;
        for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(in[i]));
        return peak;
    }
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<jack_probe_t*>(arg);
        auto* out = static_cast<float*>(jack_port_get_buffer(self->tone_, frames));
        const double step = 2.0 * M_PI * 440.0 / self->rate_;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = static_cast<float>(0.5 * std::sin(self->phase_));
            self->phase_ = std::fmod(self->phase_ + step, 2.0 * M_PI);
        }
        raise(self->peak_, std::max(loudest(self->listen_[0], frames), loudest(self->listen_[1], frames)));
        for (int i = 0; i < 2; ++i) raise(self->heard_[i], loudest(self->heard_port_[i], frames));
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* tone_ = nullptr;
    jack_port_t* listen_[2] = {nullptr, nullptr};
    jack_port_t* heard_port_[2] = {nullptr, nullptr};
    double rate_ = 48000.0;
    double phase_ = 0.0;
    std::atomic<float> peak_{0.0f};
    std::atomic<float> heard_[2] = {0.0f, 0.0f};
    std::set<std::string> here_;
};

// One start of the program, as its main puts it together, until the window
// is closed; then the same orderly shutdown.
class program_run_t {
public:
    program_run_t() {
        app_config() = config_t::read_from_file(app_identifier);
        lgr_config_t lc;
        lc.output = app_config().lgr_file;
        lc.lod = app_config().lgr_lod;
        lc.area_mask = app_config().lgr_area;
        lc.write_creation_line = true;
        lgr_configure(lc);

        c_.create_overlay(main_window_logical_width, main_window_logical_height, nullptr);
        window_ = c_.overlay->get_hwnd();
        context_.quit = [this] { quit_ = true; };
        c_.create_components();
        context_.mixer = c_.mixer.get();
        waveforms_ = std::make_unique<mixer_waveforms_t>(*c_.mixer, *c_.transmitter,
                                                         std::make_unique<wv_storage_t>(app_identifier));
        rc_video_ = std::make_unique<video_receiver_player_t>();
        rc_video_hooks_ = std::make_unique<rc_video_player_hooks_t>(*rc_video_);
        c_.receiver->set_video_hooks(rc_video_hooks_.get());
        c_.gui->set_rc_video_player(rc_video_.get());
        talkback_cx_ = tb_shared_task_thread_cx();
        evl::access_base_it* gui_access = evl::get_ui_event_loop().get_access();
        c_.mixer->set_talkback_factory(tb_program_factory(tb_program_env(
            app_config(), talkback_cx_,
            [gui_access](std::function<void()> work) { gui_access->post(std::move(work)); })));
        standalone_gui_t* gui = c_.gui.get();
        c_.overlay->set_message_hook([this, gui](native_window_t w, window_message_t& m) {
            context_.gui = w != nullptr ? gui : nullptr;
            return main_window_hook(context_, m);
        });
        gtk_window_set_title(GTK_WINDOW(window_), main_window_title);
        gtk_widget_show(window_);
    }
    ~program_run_t() { shut_down(); }

    components_t& components() { return c_; }
    video_receiver_player_t& rc_video() { return *rc_video_; }
    GtkWidget* window() const { return window_; }
    // Asks the window to close, as its close button does.
    void close_window() { gtk_window_close(GTK_WINDOW(window_)); }
    bool quit_requested() const { return quit_; }

    // What main does after its loop.
    void shut_down() {
        if (done_) return;
        done_ = true;
        if (c_.overlay && c_.overlay->get_hwnd() != nullptr) gtk_widget_destroy(c_.overlay->get_hwnd());
        waveforms_.reset();
        c_.shutdown();
        rc_video_hooks_.reset();
        rc_video_.reset();
        context_ = main_window_context_t{};
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        talkback_cx_.reset();
        lgr_flush();
    }

private:
    components_t c_;
    main_window_context_t context_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<mixer_waveforms_t> waveforms_;
    std::unique_ptr<video_receiver_player_t> rc_video_;
    std::unique_ptr<rc_video_player_hooks_t> rc_video_hooks_;
    std::shared_ptr<tb_task_thread_cx_t> talkback_cx_;
    bool quit_ = false;
    bool done_ = false;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline json read_json(const std::filesystem::path& p) { return json::parse(read_text(p), nullptr, false); }

}  // namespace test
