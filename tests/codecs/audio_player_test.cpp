#include <gtest/gtest.h>

#include <glib.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/audio_player.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"
#include "foundation/ui_event_loop.h"

namespace {

TEST(audio_player, elapsed_text_wraps_hours_minutes_and_seconds) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "00:00:00"},  {3725.4, "01:02:05"}, {59.999, "00:00:59"},
        {86399.9, "23:59:59"}, {90000.0, "01:00:00"}, {-1.0, "00:00:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(audio_player_elapsed_text(seconds), text) << seconds;
}

TEST(audio_player, window_around_the_current_point) {
    std::vector<audio_thumbnail_point_t> points(250);
    for (size_t i = 0; i < points.size(); ++i) points[i].time_ms = int64_t(i) * 50;
    struct case_t {
        size_t count;
        int current;
        size_t size;
        int64_t first_ms;
    };
    const case_t cases[] = {
        {200, 0, 99, 0},      // nothing before: the 99 points from the first
        {200, 150, 149, 2500},  // 100 before, 50 from it: 149 from point 50
        {250, 120, 199, 1000},
        {1, 0, 0, 0},         // a + b = 1: none
        {0, 0, 0, 0},
        {2, 1, 1, 0},
    };
    for (const auto& c : cases) {
        const std::vector<audio_thumbnail_point_t> some(points.begin(), points.begin() + long(c.count));
        const auto w = audio_thumbnail_window(some, c.current);
        EXPECT_EQ(w.size(), c.size) << c.count << " / " << c.current;
        if (!w.empty()) {
            EXPECT_EQ(w.front().time_ms, c.first_ms);
        }
    }
}

// Records what the player reports; `player` is set once the player exists.
class player_listener_t : public audio_player_helper_t {
public:
    void elapsed_time_changed(const std::string& text) override { elapsed.push_back(text); }
    void thumbnail_changed(const std::vector<audio_thumbnail_point_t>& window) override {
        std::lock_guard lock(mutex);
        windows.push_back(window.size());
        audio_player_t* p = player.load();
        counts_at_report.push_back(p != nullptr ? p->point_count() : 0);
    }
    void transport_changed() override { ++transport_notices; }

    std::mutex mutex;
    std::vector<std::string> elapsed;
    std::vector<size_t> windows;
    std::vector<size_t> counts_at_report;
    int transport_notices = 0;
    std::atomic<audio_player_t*> player{nullptr};
};

// A home folder with a recordings folder holding a 10 s stereo file: the
// first 5 s at ±0.5, the rest at ±0.25.
class audio_player_file_t : public ::testing::Test {
protected:
    static void TearDownTestSuite() { juce::MessageManager::deleteInstance(); }

    void SetUp() override {
        juce::MessageManager::getInstance();
        evl::get_ui_event_loop();
        folder = audio_recordings_folder();
        ASSERT_TRUE(folder.getFullPathName().startsWith(juce::String::fromUTF8(home.path().c_str())))
            << folder.getFullPathName();
        ASSERT_TRUE(folder.createDirectory().wasOk());
        auto* stream = new juce::FileOutputStream(folder.getChildFile("ten seconds.wav"));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream, 48000, 2, 24, {}, 0));
        ASSERT_NE(writer, nullptr);
        juce::AudioBuffer<float> buffer(2, 48000);
        for (int second = 0; second < 10; ++second) {
            const float level = second < 5 ? 0.5f : 0.25f;
            for (int i = 0; i < 48000; ++i) {
                buffer.setSample(0, i, (i % 2) != 0 ? level : -level);
                buffer.setSample(1, i, 0.0f);
            }
            ASSERT_TRUE(writer->writeFromAudioSampleBuffer(buffer, 0, 48000));
        }
    }

    // Dispatches the GUI loop's pending work.
    static void run_gui() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    static bool wait_for(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
        return true;
    }

    test::temp_dir_t home;
    test::scoped_env_t home_env{"HOME", home.path().string()};
    test::scoped_env_t xdg_env{"XDG_CONFIG_HOME", (home.path() / ".config").string()};
    test::scoped_env_t docs_env{"XDG_DOCUMENTS_DIR", ""};  // empty: passed over
    juce::File folder;
};

// The player finds recordings where the recorder writes them, and finding
// the folder never waits on or reads without end the user's
// "user-dirs.dirs" (a named pipe there once held the program).
TEST(audio_recordings_folder, is_the_recorders_folder_whatever_user_dirs_is) {
    test::temp_dir_t home;
    test::scoped_env_t home_env{"HOME", home.path().string()};
    test::scoped_env_t xdg_env{"XDG_CONFIG_HOME", home.file(".config")};
    test::scoped_env_t docs_env{"XDG_DOCUMENTS_DIR", ""};
    for (const auto& c : test::odd_file_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::make_odd_file(home.file(".config/user-dirs.dirs"), c.kind));
        EXPECT_EQ(audio_recordings_folder().getFullPathName().toStdString(),
                  home.file("Documents/Veltrano Recordings"));
    }
    test::scoped_env_t docs{"XDG_DOCUMENTS_DIR", home.file("Dokumente")};
    EXPECT_EQ(audio_recordings_folder().getFullPathName().toStdString(), home.file("Dokumente/Veltrano Recordings"));
}

TEST_F(audio_player_file_t, a_ten_second_file_gives_200_points_reported_first_at_100) {
    player_listener_t listener;
    audio_player_t player(&listener);
    listener.player = &player;
    player.open_file(juce::File("/elsewhere/ten seconds.wav"));  // only the name counts
    EXPECT_EQ(player.channel_count(), 2);
    ASSERT_TRUE(wait_for([&] { return !player.overview_running(); }));
    EXPECT_EQ(player.point_count(), 200u);
    {
        std::lock_guard lock(listener.mutex);
        ASSERT_EQ(listener.counts_at_report.size(), 1u);
        EXPECT_GE(listener.counts_at_report[0], 100u);
        EXPECT_LT(listener.counts_at_report[0], 110u);
    }
    const auto window = player.points_window();
    ASSERT_EQ(window.size(), 99u);
    EXPECT_EQ(window[0].max, 0.5f);
    EXPECT_EQ(window[0].min, -0.5f);
    EXPECT_EQ(window[98].time_ms, 98 * 50);

    // The same name again changes nothing; a missing file clears everything.
    player.open_file(juce::File("/x/ten seconds.wav"));
    EXPECT_EQ(player.point_count(), 200u);
    player.open_file(juce::File("/x/missing.wav"));
    EXPECT_EQ(player.channel_count(), 0);
    EXPECT_EQ(player.point_count(), 0u);
    float silence[2][256];
    float* out[2] = {silence[0], silence[1]};
    player.prepare(256, 48000);
    player.render_block(2, out, 256);  // no source: silence, no crash
    EXPECT_EQ(silence[0][255], 0.0f);
}

TEST_F(audio_player_file_t, playing_reports_seconds_points_and_transport_changes) {
    player_listener_t listener;
    {
        audio_player_t player(&listener);
        listener.player = &player;
        player.open_file(juce::File("/ten seconds.wav"));
        ASSERT_TRUE(wait_for([&] { return !player.overview_running(); }));
        player.prepare(480, 48000);
        run_gui();
        const int notices_before = listener.transport_notices;

        player.set_play_state(true);
        run_gui();
        EXPECT_GT(listener.transport_notices, notices_before);
        // The transport plays what the read-ahead thread has buffered; the
        // position moves as blocks arrive. Render until it reaches 2 s.
        std::vector<float> left(480), right(480);
        float* out[2] = {left.data(), right.data()};
        ASSERT_TRUE(wait_for([&] {
            player.render_block(2, out, 480);
            return listener.elapsed.size() >= 3;
        }));
        EXPECT_EQ(listener.elapsed, (std::vector<std::string>{"00:00:00", "00:00:01", "00:00:02"}));
        {
            std::lock_guard lock(listener.mutex);
            // The overview's own report, then one per point reached: the
            // 41 points of 0 … 2000 ms.
            EXPECT_EQ(listener.windows.size(), 42u);
            EXPECT_EQ(listener.windows.back(), 140u);  // 41 before, 100 from it
        }

        const int notices_playing = listener.transport_notices;
        player.set_play_state(false);
        EXPECT_EQ(listener.transport_notices, notices_playing);  // the stop waits for the GUI thread
        run_gui();
        EXPECT_GT(listener.transport_notices, notices_playing);
    }
    run_gui();  // work posted for a gone player is dropped safely
}

}  // namespace
