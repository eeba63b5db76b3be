// The receive-side recorder over the program's waveform store: the live
// waveform fills from the receive mix without allocating, is kept with the
// recorded file when the recording stops, and the file's analysis read back
// from it tells the sink.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "foundation/thread_pool.h"
#include "mixer/rc_audio_media.h"
#include "mixer/rc_recordings.h"
#include "support/alloc_probe.h"
#include "support/temp_dir.h"
#include "views/wv_data.h"
#include "views/wv_mixer_store.h"
#include "views/wv_storage.h"
#include "../mixer/mixer_fakes.h"

namespace {

using namespace mixer_test;

constexpr int32_t block_frames_48k = 480;  // 10 ms

class one_session_rc_t : public fake_rc_t {
public:
    std::vector<int32_t> session_ids() override { return {1}; }
    std::string session_name(int32_t) override { return "Mix"; }
};

class folder_gui_t : public mixer_gui_it {
public:
    std::vector<std::string> list_recorded_files(const std::string& extension) override {
        return rc_list_recorded_files(folder, extension);
    }
    std::string folder;
};

// Counts ended analyses; the test waits for them.
struct ended_sink_t : wv_data_event_sink_it {
    void on_data_ready(std::shared_ptr<wv_data_source_it>) override { add(); }
    void on_data_error(std::shared_ptr<wv_data_source_it>, const std::string&) override { add(); }
    void add() {
        {
            std::lock_guard lock(mutex);
            ++ended;
        }
        cv.notify_all();
    }
    // A generous bound only keeps a broken run from hanging.
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    int ended = 0;
};

std::vector<int8_t> recorded_maxs(const std::shared_ptr<wv_data_source_it>& source) {
    auto* data = dynamic_cast<wv_data_t*>(source.get());
    if (data == nullptr) return {};
    std::lock_guard lock(data->mutex);
    return data->maxs;
}

class wv_mixer_recording : public ::testing::Test {
protected:
    void SetUp() override {
        wv_storage_options_t o;
        o.cache_folder = (dir.path() / "cache").string();
        o.pool = &pool;
        storage = std::make_unique<wv_storage_t>(o);
        storage->subscribe(sink);
        store = std::make_unique<wv_mixer_store_t>(*storage);
        gui.folder = dir.file("Veltrano Recordings");
        mixer.rc_audio_media().set_timer(std::make_unique<fake_timer_t>());
        mixer.set_gui(&gui);
        mixer.set_rc_waveform_store(store.get());
        mixer.output_device = out_dev;
        block.block.device = out_dev;
        mixer.refresh_device_state();
        mixer.add_rc_channels(1, 1);
    }
    void TearDown() override {
        mixer.set_gui(nullptr);
        mixer.set_rc_waveform_store(nullptr);
    }

    // One output block as the receiver runs it, the receive channel at `value`.
    void rc_block(float value) {
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        ASSERT_TRUE(mixer.prepare_rc_block_unlocked(block_frames_48k));
        std::fill(mixer.rc_buffers[0], mixer.rc_buffers[0] + block_frames_48k, value);
        mixer.process_rc_output_unlocked(&block.block);
    }

    size_t cache_files() {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() / "cache", ec)) n += e.is_regular_file();
        return n;
    }

    test::temp_dir_t dir;
    thread_pool_t pool{1};
    std::shared_ptr<ended_sink_t> sink = std::make_shared<ended_sink_t>();
    std::unique_ptr<wv_storage_t> storage;
    std::unique_ptr<wv_mixer_store_t> store;
    fake_tr_t tr;
    one_session_rc_t rc;
    folder_gui_t gui;
    std::shared_ptr<ad_cx_t> out_dev = detached_handle();
    block_data_t block{0, 2, block_frames_48k};
    channels_mixer_t mixer{tr, rc, nullptr};
};

TEST_F(wv_mixer_recording, a_recording_is_drawn_live_kept_with_its_file_and_read_back) {
    mixer.start_recording_audio_file(gui.folder);
    ASSERT_TRUE(mixer.rc_audio_recording);
    const std::string path = mixer.rc_audio_media().file_path();
    const std::shared_ptr<wv_data_source_it> live = mixer.get_rc_waveform_source();
    ASSERT_NE(live, nullptr) << "the view has the live waveform while recording";

    // Warm-up, then the rest of two seconds on the audio path with the probe.
    for (int i = 0; i < 10; ++i) rc_block(0.5f);
    {
        test::alloc_probe_t probe;
        {
            test::realtime_scope_t rt;
            for (int i = 10; i < 200; ++i) rc_block(0.5f);
        }
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }
    EXPECT_EQ(recorded_maxs(live), std::vector<int8_t>(40, 63)) << "0.5 at 20 points a second";

    mixer.stop_rc_audio_recording();
    EXPECT_FALSE(mixer.rc_audio_recording);
    EXPECT_EQ(cache_files(), 1u) << "the recording's waveform is kept with the file";
    EXPECT_EQ(mixer.get_rc_waveform_source(), live) << "the finished recording still shows";

    // Stepping to the file (the only one) asks for its analysis, answered
    // from the kept waveform; the sink hears of it.
    mixer.step_rc_audio_file(1);
    const std::shared_ptr<wv_data_source_it> analysed = mixer.get_rc_waveform_source();
    ASSERT_NE(analysed, nullptr);
    EXPECT_NE(analysed, live);
    EXPECT_EQ(analysed->name(), path);
    ASSERT_TRUE(sink->wait_for(1));
    EXPECT_EQ(recorded_maxs(analysed), std::vector<int8_t>(40, 63));
}

}  // namespace
