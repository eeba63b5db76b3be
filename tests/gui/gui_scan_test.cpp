// The JACK device scan on a scripted device list whose probes take their
// time on the test's clock: which devices are queried, when the progress
// page opens and what it shows, a page that never loads, and a scan started
// inside a scan.
#include "gui_fixture.h"

#include "support/captured_log.h"

namespace gui_test {
namespace {

// Devices and a loop for the scan: each query moves the test's clock on by
// the device's probe time; waiting for the loop runs `on_wait` (or moves
// the clock on by the whole wait when there is none).
class fake_scan_env_t final : public asio_scan_env_it {
public:
    explicit fake_scan_env_t(std::atomic<int64_t>& now) : now_(now) {}

    struct device_t {
        scan_device_t d;
        int64_t probe_ms = 0;
    };
    static device_t driver(int32_t id, std::string name, int64_t probe_ms = 0) {
        return {{id, std::move(name), true, nullptr}, probe_ms};
    }
    static device_t endpoint(int32_t id, std::string name) { return {{id, std::move(name), false, nullptr}, 0}; }

    std::vector<scan_device_t> devices(bool input) override {
        std::vector<scan_device_t> out;
        for (const device_t& d : input ? inputs : outputs) out.push_back(d.d);
        return out;
    }
    void query_channels(const scan_device_t& device, bool input) override {
        queries.push_back(std::string(input ? "in " : "out ") + device.name);
        for (const device_t& d : input ? inputs : outputs)
            if (d.d.id == device.id) now_ += d.probe_ms * 1'000'000;
    }
    void dispatch_pending() override { ++dispatches; }
    void wait_one(int32_t timeout_ms) override {
        ++waits;
        if (on_wait)
            on_wait();
        else
            now_ += int64_t{timeout_ms} * 1'000'000;
    }

    std::vector<device_t> inputs, outputs;
    std::vector<std::string> queries;
    int dispatches = 0;
    int waits = 0;
    std::function<void()> on_wait;

private:
    std::atomic<int64_t>& now_;
};

class gui_scan : public gui_test_base {
protected:
    void SetUp() override {
        gui_test_base::SetUp();
        env = std::make_shared<fake_scan_env_t>(now_ns);
    }
    void make_scan_gui() {
        gui_setup_t s = setup();
        s.device_scan = env;
        // The pages are kept here past the scan, so the test can read them.
        s.make_page = [this, inner = s.make_page](const gui_page_spec_t& spec) {
            std::shared_ptr<gui_page_it> p = inner(spec);
            kept.push_back(p);
            return p;
        };
        gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, s);
        page = pages.back();
    }
    void scan() { gui->scan_asio_devices_dialog(); }
    // The progress pages made so far.
    std::vector<recording_page_t*> scan_pages() const {
        std::vector<recording_page_t*> out;
        for (recording_page_t* p : pages)
            if (p->spec.page == "html/asio_devices_scan.html") out.push_back(p);
        return out;
    }
    // Lets the newest progress page announce that it has loaded.
    void load_newest_page() {
        std::vector<recording_page_t*> p = scan_pages();
        ASSERT_FALSE(p.empty());
        p.back()->deliver(json{{"message_type", "js2cpp_page_loaded"}});
    }

    // True when nothing but the test holds the progress page any more.
    bool released(recording_page_t* p) const {
        for (const auto& k : kept)
            if (k.get() == p) return k.use_count() == 1;
        return false;
    }

    std::shared_ptr<fake_scan_env_t> env;
    std::vector<std::shared_ptr<gui_page_it>> kept;
};

TEST_F(gui_scan, which_devices_are_queried) {
    using E = fake_scan_env_t;
    struct row_t {
        const char* name;
        std::vector<E::device_t> inputs, outputs;
        std::vector<std::string> queries;
    };
    const row_t rows[] = {
        {"no driver", {E::endpoint(1, "PipeWire: Mic")}, {E::endpoint(2, "PipeWire: Speakers")}, {}},
        {"only the excluded driver", {E::driver(3, "ASIO: Realtek ASIO")}, {E::driver(3, "ASIO: Realtek ASIO")}, {}},
        {"a driver of both directions once, for its inputs",
         {E::driver(5, "JACK: default"), E::endpoint(1, "PipeWire: Mic")},
         {E::driver(5, "JACK: default"), E::endpoint(2, "PipeWire: Speakers")},
         {"in JACK: default"}},
        {"an output-only driver for its outputs",
         {E::driver(5, "JACK: default")},
         {E::driver(5, "JACK: default"), E::driver(6, "JACK: playback")},
         {"in JACK: default", "out JACK: playback"}},
        {"the excluded one beside another",
         {E::driver(3, "ASIO: Realtek ASIO"), E::driver(7, "JACK: studio")},
         {},
         {"in JACK: studio"}},
    };
    make_scan_gui();
    for (const row_t& r : rows) {
        env->inputs = r.inputs;
        env->outputs = r.outputs;
        env->queries.clear();
        scan();
        EXPECT_EQ(env->queries, r.queries) << r.name;
    }
    EXPECT_TRUE(scan_pages().empty()) << "quick scans show nothing";
    EXPECT_EQ(windows->windows.size(), 0u);
}

TEST_F(gui_scan, slow_drivers_open_the_page_at_the_second_report_and_show_the_share_reported) {
    using E = fake_scan_env_t;
    env->inputs = {E::driver(1, "JACK: one", 1000), E::driver(2, "JACK: two", 1000), E::driver(3, "JACK: three", 1000)};
    make_scan_gui();
    env->on_wait = [&] { load_newest_page(); };
    scan();
    std::vector<recording_page_t*> p = scan_pages();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]->spec.width, 500);
    EXPECT_EQ(p[0]->spec.height, 100);
    EXPECT_TRUE(p[0]->spec.initial_state.is_null());
    const std::vector<json> bars = p[0]->args_of("cpp2js_update_progress_bar");
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0], (json{{"device_name", "JACK: two"}, {"progress_val", 0.0}}));
    EXPECT_EQ(bars[1], (json{{"device_name", "JACK: three"}, {"progress_val", 1.0 / 3.0}}));
    EXPECT_EQ(env->queries, (std::vector<std::string>{"in JACK: one", "in JACK: two", "in JACK: three"}));
    // The window: centred, no close box, the JACK title; gone at the end
    // with its page.
    auto w = windows->find("JACK Device Scanning");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->params.width, 500);
    EXPECT_FALSE(w->params.has_system_menu);
    EXPECT_TRUE(w->destroyed);
    EXPECT_TRUE(released(p[0]));
    // The loop ran at each report and at the end.
    EXPECT_GE(env->dispatches, 4);
}

TEST_F(gui_scan, a_page_that_never_loads_is_waited_for_ten_seconds_and_the_scan_goes_on) {
    using E = fake_scan_env_t;
    env->inputs = {E::driver(1, "JACK: one", 900), E::driver(2, "JACK: two", 0)};
    make_scan_gui();
    int64_t waited_from = 0;
    env->on_wait = [&] {
        if (waited_from == 0) waited_from = now_ns.load();
        now_ns += 2'500'000'000;  // the loop wakes now and then; the page says nothing
    };
    test::captured_log_t captured;
    scan();
    EXPECT_EQ(env->queries, (std::vector<std::string>{"in JACK: one", "in JACK: two"}));
    EXPECT_EQ(env->waits, 4) << "10 s of waits of 2.5 s";
    EXPECT_NE(captured.text().find("did not load"), std::string::npos);
    ASSERT_EQ(scan_pages().size(), 1u);
    EXPECT_TRUE(windows->find("JACK Device Scanning")->destroyed);
}

TEST_F(gui_scan, a_scan_started_inside_a_scan_runs_on_its_own_state) {
    using E = fake_scan_env_t;
    env->inputs = {E::driver(1, "JACK: one", 1000), E::driver(2, "JACK: two", 1000)};
    make_scan_gui();
    int depth = 0;
    env->on_wait = [&] {
        load_newest_page();
        if (depth++ == 0) scan();  // as a handler running in the wait would
    };
    scan();
    EXPECT_EQ(env->queries,
              (std::vector<std::string>{"in JACK: one", "in JACK: one", "in JACK: two", "in JACK: two"}));
    std::vector<recording_page_t*> p = scan_pages();
    ASSERT_EQ(p.size(), 2u);
    // Each page heard only its own scan's reports.
    for (recording_page_t* pg : p) EXPECT_EQ(pg->args_of("cpp2js_update_progress_bar").size(), 1u);
    EXPECT_EQ(windows->open_count(), 0u);
}

TEST_F(gui_scan, the_settings_page_opens_after_the_scan) {
    using E = fake_scan_env_t;
    env->inputs = {E::driver(1, "JACK: one", 0)};
    make_scan_gui();
    ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
    drain();
    gui->activate_settings_view();
    drain();
    EXPECT_EQ(env->queries, (std::vector<std::string>{"in JACK: one"}));
    EXPECT_NE(gui->settings_view, nullptr);
}

TEST_F(gui_scan, the_mixers_rescan_scans_again_only_while_the_settings_page_is_open) {
    using E = fake_scan_env_t;
    env->inputs = {E::driver(1, "JACK: one", 0)};
    make_scan_gui();
    mixer->rescan_devices();
    EXPECT_TRUE(env->queries.empty());
    gui->activate_settings_view();
    drain();
    ASSERT_NE(gui->settings_view, nullptr);
    env->queries.clear();
    mixer->rescan_devices();
    EXPECT_EQ(env->queries, (std::vector<std::string>{"in JACK: one"}));
}

}  // namespace
}  // namespace gui_test
