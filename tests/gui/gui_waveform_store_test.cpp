// The program's waveform store and its change sink: an analysis that ends
// on a pool thread refreshes the receive-side and the transmitter's
// displays on the GUI thread, once per burst, and a recorded file's
// waveform reaches the receive strip when its analysis ends.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/thread_pool.h"
#include "gui/mixer_waveforms.h"
#include "mixer/rc_audio_media.h"
#include "gui_fixture.h"
#include "support/pool_gate.h"
#include "views/repaint_tick.h"
#include "views/wv_display_link.h"
#include "views/wv_view.h"
#include "../transmitter/tr_file_fakes.h"

namespace gui_test {
namespace {

// Both displays' refreshes as the mixer and the transmitter send them, with
// the thread each came on.
class display_spy_t : public tr_gui_it {
public:
    struct call_t {
        std::string what;
        bool force;
        std::thread::id thread;
    };
    void update_rc_recorded_file_waveform(double, bool, bool force) override { add("rc waveform", force); }
    void notify_rc_audio_recorder_playback_position_changed(const nlohmann::json&) override { add("rc time", true); }
    void update_tr_audio_file_waveform(int32_t, double, bool, bool force) override { add("tr waveform", force); }
    void notify_tr_audio_file_playback_position_changed(const nlohmann::json&) override { add("tr time", true); }

    std::vector<call_t> take() {
        std::lock_guard lock(mutex);
        std::vector<call_t> out;
        out.swap(calls);
        return out;
    }

private:
    void add(const char* what, bool force) {
        std::lock_guard lock(mutex);
        calls.push_back({what, force, std::this_thread::get_id()});
    }
    std::mutex mutex;
    std::vector<call_t> calls;
};

// Work posted to "the GUI thread", run when the test says.
class gui_queue_t {
public:
    waveform_change_sink_t::post_t poster() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex);
            queued.push_back(std::move(work));
        };
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return queued.size();
    }
    void run() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(queued);
        }
        for (auto& f : now) f();
    }

private:
    std::mutex mutex;
    std::vector<std::function<void()>> queued;
};

class gui_waveform_store : public gui_test_base {
protected:
    void TearDown() override {
        if (mixer) mixer->set_gui(nullptr);
        if (transmitter) transmitter->detach_gui(&spy);
        gui_test_base::TearDown();
    }

    void watch_displays() {
        mixer->set_gui(&spy);
        transmitter->attach_gui(&spy);
    }

    display_spy_t spy;
    gui_queue_t gui_queue;
};

TEST_F(gui_waveform_store, an_ended_analysis_refreshes_both_displays_once_on_the_gui_thread) {
    watch_displays();
    auto sink = std::make_shared<waveform_change_sink_t>(mixer.get(), transmitter.get(), gui_queue.poster());

    // A burst of endings on an analysis thread: nothing is refreshed there,
    // one refresh is queued for all of them.
    std::thread analysis([&] {
        sink->on_data_ready(nullptr);
        sink->on_data_error(nullptr, "task cancelled");
        sink->on_data_ready(nullptr);
    });
    analysis.join();
    EXPECT_TRUE(spy.take().empty()) << "refreshed on the analysis thread";
    ASSERT_EQ(gui_queue.size(), 1u);

    gui_queue.run();
    const std::vector<display_spy_t::call_t> calls = spy.take();
    std::vector<std::string> seen;
    for (const auto& c : calls) {
        seen.push_back(c.what);
        EXPECT_TRUE(c.force) << c.what;
        EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.what;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"rc time", "rc waveform", "tr time", "tr waveform"}));

    // The next ending queues the next refresh.
    sink->on_data_ready(nullptr);
    ASSERT_EQ(gui_queue.size(), 1u);
    gui_queue.run();
    EXPECT_EQ(spy.take().size(), 4u);

    // Cleared: a refresh queued before or after refreshes nothing.
    sink->on_data_ready(nullptr);
    sink->clear();
    sink->on_data_ready(nullptr);
    gui_queue.run();
    EXPECT_TRUE(spy.take().empty());

    // A refresh queued by a sink that is gone by the time it runs.
    auto other = std::make_shared<waveform_change_sink_t>(mixer.get(), transmitter.get(), gui_queue.poster());
    other->on_data_ready(nullptr);
    other.reset();
    gui_queue.run();
    EXPECT_TRUE(spy.take().empty());
}

TEST_F(gui_waveform_store, the_owner_hands_the_store_over_and_takes_it_back) {
    watch_displays();
    const std::string path = home_.file("slot.wav");
    tr_test::write_wav(path, 1, 0.3);
    thread_pool_t pool(1);
    test::pool_gate_t gate;
    gate.hold(pool);
    wv_storage_options_t o;
    o.cache_folder = home_.file("waveforms");
    o.pool = &pool;
    auto waveforms =
        std::make_unique<mixer_waveforms_t>(*mixer, *transmitter, std::make_unique<wv_storage_t>(o), gui_queue.poster());

    // The transmitter's slot asks the mixer's store: the program's analysis.
    transmitter->load_audio_file(path, 0);
    const std::shared_ptr<wv_data_source_it> slot_wave = transmitter->audio_waveform(0);
    ASSERT_NE(slot_wave, nullptr);
    EXPECT_EQ(waveforms->storage().file_analysis(path, 20.0), slot_wave);
    spy.take();

    // Gone with an analysis still queued: the analysis is cancelled, nothing
    // is refreshed afterwards, and the mixer's store answers with nothing.
    gate.release();
    waveforms.reset();
    gui_queue.run();
    EXPECT_TRUE(spy.take().empty());
    EXPECT_EQ(mixer->rc_audio_media().store().file_analysis(path, 20.0), nullptr);
    transmitter->unload_audio_file(0);
}

// ---- the receive strip over the real store --------------------------------------------------

json strip_locations() {
    json m{{"message_type", "js2cpp_meter_location"}};
    for (const char* k :
         {"tr_streaming_channel_left", "tr_streaming_channel_top", "tr_streaming_channels_offset",
          "tr_streaming_channels_height", "rc_streaming_channel_left", "rc_streaming_channel_top",
          "rc_streaming_channels_offset", "rc_streaming_channels_height", "talkback_location_left",
          "talkback_location_top", "listenback_location_left", "mixer_channels_width", "mixer_channels_offset",
          "tr_mixer_channel_left", "tr_mixer_channel_top", "rc_mixer_channel_left", "rc_mixer_channel_top",
          "output_channel_left", "output_channel_top", "listenback_channel_left", "listenback_channel_top",
          "tr_video_view_left", "tr_video_view_top", "tr_video_view_width", "tr_video_view_height",
          "rc_video_view_left", "rc_video_view_top", "rc_video_view_width", "rc_video_view_height"})
        m[k] = 10;
    m["tr_audio_file_waveform"] = {{"left", 20}, {"top", 300}, {"width", 300}, {"height", 56}};
    m["rc_audio_file_waveform"] = {{"left", 30}, {"top", 310}, {"width", 320}, {"height", 60}};
    return m;
}

// The largest column the receive strip shows.
int max_column(wv_view_t& view) {
    const wv_view_buffers_t b = view.get_buffers();
    int top = 0;
    for (int32_t i = 0; i < b.width; ++i) top = std::max(top, static_cast<int>(b.maxs[i]));
    return top;
}

TEST_F(gui_waveform_store, a_recorded_file_waveform_reaches_the_receive_strip_when_its_analysis_ends) {
    // The program's path: the store on a pool, its sink posting to the GUI
    // loop. The repaint tick does not run by itself, so only the sink's
    // refresh can redraw the strip once the analysis has ended.
    thread_pool_t pool(1);
    test::pool_gate_t gate;
    gate.hold(pool);
    wv_storage_options_t o;
    o.cache_folder = home_.file("waveforms");
    o.pool = &pool;
    mixer_waveforms_t waveforms(*mixer, *transmitter, std::make_unique<wv_storage_t>(o));

    repaint_tick_t::options_t to;
    to.run_thread = false;
    to.post = [](std::function<void()>) {};
    repaint_tick_t tick(to);
    gui_setup_t s = setup();
    s.display_link = std::make_shared<wv_display_link_t>(tick);
    gui = std::make_shared<exposed_gui_t>(*overlay, *transmitter, *receiver, *mixer, std::move(s));
    page = pages.back();
    ASSERT_TRUE(page->deliver(json{{"message_type", "js2cpp_page_loaded"}}));
    overlay->set_size(1200, 800);
    overlay->show(true);
    gui->audio_panel_collapsed = false;
    gui->current_tab = current_tab_receive;
    ASSERT_TRUE(page->deliver(strip_locations()));
    drain();
    ASSERT_TRUE(gui->rc_audio_file_waveform);
    wv_view_t& view = *gui->rc_audio_file_waveform;

    // A recording in the recordings folder: 0.1 on its one channel.
    const std::filesystem::path folder = std::filesystem::path(home_.file("Documents")) / "Veltrano Recordings";
    std::filesystem::create_directories(folder);
    tr_test::write_wav((folder / "take.wav").string(), 1, 2.0);
    mixer->step_rc_audio_file(1);
    const std::shared_ptr<wv_data_source_it> source = mixer->get_rc_waveform_source();
    ASSERT_NE(source, nullptr);
    mixer->update_rc_audio_time(true);
    drain();
    EXPECT_EQ(max_column(view), 0) << "the analysis has not run yet";

    gate.release();
    EXPECT_TRUE(test::gtk_spin_until([&] { return max_column(view) > 0; })) << "the strip was not refreshed";
    EXPECT_EQ(max_column(view), static_cast<int>(tr_test::channel_value(0) * 127.0f));
    EXPECT_TRUE(view.is_visible());

    gui.reset();
    drain();
}

}  // namespace
}  // namespace gui_test
