// The settings page in WebKitGTK, opened from the real main page: once it
// has announced itself it shows the six lists the controller sends (both
// device popups, both sample-rate popups, the buffer sizes, the qualities),
// its wall clock follows each tick of the refresh timer, and a refresh
// shows the latency and the buffer size the program holds.
#include <ctime>

#include "gui_fixture.h"
#include "real_page.h"
#include "support/page_probe.h"
#include "transmitter/quality_options.h"

namespace gui_test {
namespace {

class gui_real_settings : public real_dialogs_test_base {
protected:
    std::string clock_text(std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[16];
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
        return text;
    }
    std::atomic<std::time_t> wall{1'700'000'000};
};

TEST_F(gui_real_settings, the_page_shows_the_lists_the_clock_per_tick_and_the_refreshed_values) {
    if (shared::html_page_path(counted_page_t::anchor, "html/settings.html").empty())
        GTEST_SKIP() << "no pages beside the test program";
    mixer->common_buffer_sizes = {128, 256, 512};
    mixer->buffer_size = 256;
    // The quality options as a two-channel stream has them.
    ASSERT_NE(transmitter->quality_options(), nullptr);
    transmitter->quality_options()->rebuild(2);
    transmitter->set_quality_index(2);
    const json qualities = transmitter->quality_list_json();
    ASSERT_TRUE(qualities.is_array() && qualities.size() > 2) << qualities.dump();

    gui_setup_t s = setup();
    s.wall_time = [this] { return wall.load(); };
    ASSERT_NO_FATAL_FAILURE(open_main_page(s));
    counted_page_t* settings = nullptr;
    manual_timer_t* clock = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_settings_page(settings, clock));

    test::page_probe_t probe(settings->view);
    auto face = [](const std::string& id) {
        return "document.getElementById('" + id + "').querySelector('.face').textContent";
    };
    auto entries = [](const std::string& id) {
        return "vt.popup.entries(document.getElementById('" + id + "')).map((e) => e.name).join('|')";
    };
    auto wait_for = [&](const std::string& expr, const json& want) {
        const bool ok = test::page_probe_t::spin_until([&] { return probe.eval(expr) == want; });
        EXPECT_TRUE(ok) << expr << " is " << probe.eval(expr).dump() << ", not " << want.dump();
    };

    // The six lists of the loaded page, with no device chosen.
    std::string quality_names;
    for (const json& q : qualities) quality_names += (quality_names.empty() ? "" : "|") + q.value("element_name", "");
    struct list_t {
        const char* id;
        std::string names;
        std::string shown;
    };
    const list_t lists[] = {
        {"audio_inputs_popup", "None", "None"},
        {"audio_outputs_popup", "None", "None"},
        {"input_device_sample_rate_popup", "None", "None"},
        {"output_device_sample_rate_popup", "None", "None"},
        {"buffer_size_popup", "128 samples|256 samples|512 samples", "256 samples"},
        {"quality_popup", quality_names, qualities[2].value("element_name", "")},
    };
    for (const list_t& l : lists) {
        SCOPED_TRACE(l.id);
        wait_for(entries(l.id), l.names);
        wait_for(face(l.id), l.shown);
    }

    // The clock shows the controller's wall time at each tick.
    for (const std::time_t t : {std::time_t{1'700'000'000}, std::time_t{1'700'003'723}}) {
        wall = t;
        clock->tick();
        wait_for("document.getElementById('current_wallclock').textContent", clock_text(t));
    }

    // A refresh shows the latency (a number) and the buffer size (an integer).
    transmitter->set_latency(2.0);
    mixer->buffer_size = 128;
    gui->refresh_settings_in_gui();
    drain();
    wait_for(face("latency_popup"), "2 sec");
    wait_for(face("buffer_size_popup"), "128 samples");
    EXPECT_EQ(probe.eval("kf.errors().length"), 0) << probe.eval("kf.errors()").dump();
}

}  // namespace
}  // namespace gui_test
