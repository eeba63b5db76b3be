// The main page's web process while the whole program streams: the program
// put together as main does (tests/gui/journey/program_run.h) on a private
// Xvfb display, a JACK server (dummy back-end) with a tone at the inputs and
// the local test service on loopback. It logs in, goes live, joins its own
// session on the receive tab with the master on the first output pair, so a
// session plays, then reads the CPU time of the page's WebKitWebProcess
// (children of this process, /proc/<pid>/stat) over a window on each tab.
// Figures: percent of one core for the web process and for the program;
// "idle" is the transmit tab before logging in; the receive tab is measured
// with the monitor mixer (its strips and meters, below both tabs) folded
// ("rc") and open ("rc_mixer_open"); the transmit tab with it open.
//
// Run: xvfb-run is not needed (the display is started here);
//   build/test/bench/gui/bench_page_cpu [--benchmark_filter=...]
// The window length is 20 s unless VELTRANO_PAGE_CPU_SECONDS says otherwise.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gui/journey/program_run.h"

namespace {

using namespace test;

// utime + stime of `pid` in clock ticks; 0 when it is gone.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// The web processes this process started.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        const size_t open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = all.substr(open + 1, close - open - 1);
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && comm.rfind("WebKitWebProces", 0) == 0) out.push_back(pid);
    }
    closedir(d);
    return out;
}

struct cpu_share_t {
    double web = 0.0;      // percent of one core
    double program = 0.0;  // percent of one core
};

// Counts the program's calls into the main page by function (and, for the
// text calls, by element) while it runs, with the milliseconds their
// scripts took (layout and painting that follow later are not in them);
// `print_calls` prints them.
const char* const count_calls = R"((function () {
  if (!window.kf.counted) {
    const inner = window.kf.receive.bind(window.kf);
    window.kf.receive = function (text) {
      let key = '?';
      try {
        const e = JSON.parse(text);
        key = e.fn + (e.arg && e.arg.control_id ? ' ' + e.arg.control_id : '');
      } catch (x) {}
      const t0 = performance.now();
      try {
        return inner(text);
      } finally {
        const c = window.kf.counted[key] || (window.kf.counted[key] = [0, 0]);
        c[0] += 1;
        c[1] += performance.now() - t0;
      }
    };
  }
  window.kf.counted = {};
  return true;
})())";

void print_calls(const std::string& what, double seconds) {
    const json counts = eval(find_page("standalone.html"), "window.kf.counted");
    std::fprintf(stderr, "%s: calls into the page per second (and their script's ms per second)\n", what.c_str());
    if (counts.is_object())
        for (const auto& [key, c] : counts.items())
            if (c.is_array() && c.size() == 2)
                std::fprintf(stderr, "  %6.1f (%5.1f ms) %s\n", c[0].get<double>() / seconds,
                             c[1].get<double>() / seconds, key.c_str());
}

// Runs the GTK loop for `seconds` and measures what the web processes and
// this process took meanwhile.
cpu_share_t measure(double seconds) {
    eval(find_page("standalone.html"), count_calls);
    const std::vector<pid_t> pids = web_processes();
    long long web0 = 0;
    for (pid_t p : pids) web0 += cpu_ticks(p);
    const long long own0 = cpu_ticks(getpid());
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long long web1 = 0;
    for (pid_t p : pids) web1 += cpu_ticks(p);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {100.0 * static_cast<double>(web1 - web0) / tick / elapsed,
            100.0 * static_cast<double>(cpu_ticks(getpid()) - own0) / tick / elapsed};
}

// Folds or opens the monitor mixer from its head, as a click does, and
// waits until the page shows it so.
bool set_mixer_open(bool open) {
    const char* page = "standalone.html";
    const char* folded = "document.getElementById('mixer_block').hidden";
    if (page_shows(page, folded, !open, 1s)) return true;
    eval(find_page(page), "(function () { document.querySelector('#mixer_head .head').click(); return true; })()");
    return bool(page_shows(page, folded, !open));
}

void page_cpu_while_streaming(benchmark::State& state) {
    const char* env_seconds = std::getenv("VELTRANO_PAGE_CPU_SECONDS");
    const double seconds = env_seconds != nullptr ? std::atof(env_seconds) : 20.0;
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("DISPLAY");
    gtk_display_t display;
    if (!display.ok()) return state.SkipWithError("no X display");
    juce::MessageManager::getInstance();
    evl::get_ui_event_loop();
    web_view_t::set_app_id(app_identifier);
    temp_dir_t home;
    scoped_env_t home_env("HOME", home.path().string());
    scoped_env_t cache_env("XDG_CACHE_HOME", home.file("cache"));
    scoped_env_t data_env("XDG_DATA_HOME", home.file("data"));
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("PIPEWIRE_REMOTE");
    jack_server_t jack("veltrano-page-cpu");
    scoped_env_t jack_env("JACK_DEFAULT_SERVER", jack.name());
    test_service_t service;
    scoped_presenter_t presenter;
    scoped_file_dialogs_t dialogs;
    if (!service.running()) return state.SkipWithError(("no test service: " + service.error_text()).c_str());
    const std::filesystem::path folder = home.path() / ".config" / app_identifier;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << json{{"hostname", service.host()}, {"port", service.port()},
                                                  {"use_https", true}, {"lgr_file", home.file("veltrano.log")},
                                                  {"lgr_lod", "err"}}
                                                 .dump();
    if (!service.reset({{"accounts", {{"ann", "pw"}}}}) || !spin_until([&] { return jack.accepts_clients(); }))
        return state.SkipWithError("the service or JACK did not come up");
    jack_probe_t probe(jack.name());
    cpu_share_t idle, tr, rc, rc_mixer;
    std::string failure;
    {
        program_run_t run;
        transmitter_processor_t& transmitter = *run.components().transmitter;
        receiver_processor_t& receiver = *run.components().receiver;
        const char* main_page = "standalone.html";
        const auto step = [&](bool ok, const char* what) {
            if (!ok && failure.empty()) failure = what;
            return ok && failure.empty();
        };
        if (step(bool(page_shows(main_page, "document.documentElement.getAttribute('data-ready')", "1", 120s)),
                 "the main page never came up")) {
            spin_until([] { return false; }, 3s);  // the start's own work settles
            idle = measure(seconds);
        }
        if (step(bool(click(main_page, "tr_login_button")), "no login button") &&
            step(bool(page_shows("login.html", "document.documentElement.getAttribute('data-ready')", "1", 120s)),
                 "no login page")) {
            eval(find_page("login.html"), "(function () { document.getElementById('login_username').value = 'ann';"
                                          " document.getElementById('login_password').value = 'pw'; return true; })()");
            step(bool(click("login.html", "login_login_button")), "no log in button");
        }
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (step(spin_until([&] { return transmitter.is_connected(); }, 90s), "never connected") &&
            step(bool(type_into(main_page, "tr_session_name", "Load")), "no session name field") &&
            step(bool(page_shows(main_page, "document.getElementById('tr_streaming_button').disabled", false)),
                 "live stayed disabled")) {
            gtk_clipboard_set_text(clipboard, "", 0);
            step(bool(click(main_page, "tr_streaming_button")), "no live button");
        }
        if (step(spin_until([&] {
                     probe.connect();
                     return transmitter.is_streaming() && service.log_of("relay").size() > 0;
                 }),
                 "nothing relayed") &&
            step(bool(click(main_page, "receiver_tab_button")), "no receive tab") &&
            step(choose(main_page, "mixer_channel_popup_master", "Output 1-2") == true, "no master output") &&
            step(bool(click(main_page, "rc_connect_button")), "no join button") &&
            step(spin_until([&] { return receiver.session_ids().size() == 1; }), "no session joined")) {
            float peak = 0.0f;
            step(spin_until(
                     [&] {
                         probe.connect();
                         peak = std::max(peak, probe.take_peak());
                         return peak > 0.1f;
                     },
                     90s),
                 "the outputs stayed quiet");
        }
        if (failure.empty() && step(set_mixer_open(false), "the monitor mixer did not fold")) {
            spin_until([] { return false; }, 3s);
            rc = measure(seconds);
            print_calls("receive tab, monitor mixer folded", seconds);
        }
        if (failure.empty() && step(set_mixer_open(true), "the monitor mixer did not open")) {
            spin_until([] { return false; }, 3s);
            rc_mixer = measure(seconds);
            print_calls("receive tab, monitor mixer open", seconds);
            click(main_page, "transmitter_tab_button");
            page_shows(main_page, "document.body.getAttribute('data-tab')", "tr");
            spin_until([] { return false; }, 3s);
            tr = measure(seconds);
            print_calls("transmit tab", seconds);
        }
        presenter.p->answers.push_back(shared::answer_e::yes);
        run.close_window();
        spin_until([&] { return run.quit_requested(); });
        run.shut_down();
    }
    juce::MessageManager::deleteInstance();
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    for (auto _ : state) {
    }
    state.counters["idle_web_pct"] = idle.web;
    state.counters["rc_web_pct"] = rc.web;
    state.counters["rc_mixer_open_web_pct"] = rc_mixer.web;
    state.counters["tr_web_pct"] = tr.web;
    state.counters["idle_program_pct"] = idle.program;
    state.counters["rc_program_pct"] = rc.program;
    state.counters["rc_mixer_open_program_pct"] = rc_mixer.program;
    state.counters["tr_program_pct"] = tr.program;
}

}  // namespace

BENCHMARK(page_cpu_while_streaming)->Iterations(1)->Unit(benchmark::kSecond);
