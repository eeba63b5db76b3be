// The receive-side recorder and file player through the mixer: file names,
// the folder, recording through the receive mix, the time display,
// stepping, repeat, playback into the receive channels, and the page's
// operations hammered from a second thread while the audio path runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "media/media_file_reader.h"
#include "mixer/rc_audio_media.h"
#include "mixer/rc_recordings.h"
#include "mixer_fakes.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace mixer_test;

// Frames per receive block. At the 48000 Hz the recordings are read back at, 480 frames are 10 ms,
// so the 100 blocks of the first recording test make exactly one second.
constexpr int32_t rc_frames = 480;

// Joined sessions by id.
class sessions_t : public fake_rc_t {
public:
    // Ids come out of the std::map in ascending order, so the lowest id is listed first. With ids
    // 3 and 7, the recording test expects the file named after session 3.
    std::vector<int32_t> session_ids() override {
        std::vector<int32_t> ids;
        for (const auto& [id, name] : names) ids.push_back(id);
        return ids;
    }
    // An unknown id gives an empty name. Because count is checked before operator[], the lookup
    // never inserts an entry into the map.
    std::string session_name(int32_t id) override { return names.count(id) != 0 ? names[id] : std::string(); }
    std::map<int32_t, std::string> names;
};

// The page side: what the recorder told it, and a queue of handed-over work
// and the recorder's request timer, both run when the test (or its GUI-role
// thread) says so.
class recorder_gui_t : public mixer_gui_it {
public:
    // Panels are stored under the mutex, like the work queue, so a panel raised on a thread other
    // than the test's is not lost.
    void activate_info_message_panel(int32_t tab, const gui_message_info_t& m) override {
        std::lock_guard lock(mutex);
        panels.push_back({tab, m});
    }
    // Work is only queued here, never run. It runs at the next run(), so a test can check the
    // mixer's state before and after a handed-over step.
    void call_on_gui_thread(std::function<void()> work) override {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(work));
    }
    // The counter is atomic, so increments made on the audio thread in the hammering test are
    // counted while the test thread reads it.
    void notify_rc_audio_recorder_status_changed() override { ++status_changes; }
    void notify_rc_audio_repeat_mode_changed() override { ++repeat_changes; }
    // Every time display is kept in order, and tests read the latest with times.back().
    void notify_rc_audio_recorder_playback_position_changed(const nlohmann::json& t) override { times.push_back(t); }
    // Each text is kept as container/control=text, the form the recording test matches for the
    // file-name field.
    void notify_scrollable_textContent_changed(const std::string& container, const std::string& control,
                                               const std::string& text) override {
        texts.push_back(container + "/" + control + "=" + text);
    }
    // A list set by the test wins. Otherwise the real listing of `folder` is used, so clearing
    // `files` and pointing `folder` at an empty place gives an empty list.
    std::vector<std::string> list_recorded_files(const std::string& extension) override {
        return files.empty() ? rc_list_recorded_files(folder, extension) : files;
    }
    // Runs what was handed over so far, then one tick of the request timer.
    void run() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            // The queue is swapped out under the lock and run outside it. Work that hands over
            // more work then does not deadlock on the mutex; the new work waits for the next
            // run().
            now.swap(queue);
        }
        for (auto& w : now) w();
        // The timer ticks once per run(), after the queued work. With no timer set, only the queue
        // runs.
        if (timer != nullptr) timer->fire();
    }

    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    std::vector<std::pair<int32_t, gui_message_info_t>> panels;
    std::atomic<int> status_changes{0};
    int repeat_changes = 0;
    std::vector<nlohmann::json> times;
    std::vector<std::string> texts;
    // When non-empty, this is the exact ordered list the stepping code walks through.
    std::vector<std::string> files;
    std::string folder;
    // Not owning. SetUp gives the timer itself to the mixer's media object and keeps this pointer
    // only to fire it.
    fake_timer_t* timer = nullptr;
};

// localtime_r follows the TZ in force when the lambda is called. The recording test sets TZ and
// calls tzset before the recorder asks for the time.
std::tm local_time_of(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// A WAV made by ffmpeg: `expr` per channel ("0.25|-0.5"), `seconds` long.
std::string make_wav(const std::string& path, const std::string& expr, double seconds, int rate = 48000,
                     const char* codec = "pcm_f32le") {
    // ffmpeg's lavfi aevalsrc generates the signal, one expression per channel split by '|',
    // lasting `seconds`, sampled at `rate` and written with `codec`.
    const int status = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" +
                                              std::to_string(seconds),
                                          "-c:a", codec, path})
                           .status;
    // An empty string stands for a failed run. Every caller stops the test with
    // ASSERT_FALSE(path.empty()).
    return status == 0 ? path : std::string();
}

class rc_recording : public ::testing::Test {
protected:
    // The page gets the folder and the timer pointer before the media object takes ownership of
    // the timer. The page and output device are set before refresh_device_state runs.
    void SetUp() override {
        gui.folder = folder();
        auto timer = std::make_unique<fake_timer_t>();
        gui.timer = timer.get();
        mixer.rc_audio_media().set_timer(std::move(timer));
        mixer.set_gui(&gui);
        mixer.output_device = out_dev;
        mixer.refresh_device_state();
    }
    // Detaches the page from the mixer before the fixture's members are destroyed.
    void TearDown() override { mixer.set_gui(nullptr); }

    // The folder lies inside the temp directory. It exists only once a recording or a test creates
    // it.
    std::string folder() const { return dir.file("docs/Veltrano Recordings"); }
    // One output block as the receiver runs it, receive channel i carrying `values[i]`.
    void rc_block(const std::vector<float>& values) {
        block_data_t b(0, 2, rc_frames);
        b.block.device = out_dev;
        // The _unlocked calls expect mixer_lock to be held by the caller; a shared lock is taken
        // here.
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        ASSERT_TRUE(mixer.prepare_rc_block_unlocked(rc_frames));
        // Values beyond the number of receive buffers are dropped, so a test can pass more values
        // than there are channels.
        for (size_t i = 0; i < values.size() && i < mixer.rc_buffers.size(); ++i)
            std::fill(mixer.rc_buffers[i], mixer.rc_buffers[i] + rc_frames, values[i]);
        mixer.process_rc_output_unlocked(&b.block);
    }
    // One block of file playback; the receive channels' first samples.
    std::vector<float> play_block() {
        // This is called without the lock held; the buffers are read afterwards under a shared
        // lock.
        mixer.process_rc_audio_file(rc_frames);
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        std::vector<float> firsts;
        // Only each channel's first sample is returned. The test files hold a constant value per
        // channel, so that sample stands for the whole block.
        for (float* p : mixer.rc_buffers) firsts.push_back(p[0]);
        return firsts;
    }

    test::temp_dir_t dir;
    fake_tr_t tr;
    sessions_t rc;
    recorder_gui_t gui;
    // A detached handle, which is enough to route blocks even though it reads as not available.
    std::shared_ptr<ad_cx_t> out_dev = detached_handle();
    // Declared last, so it is built after, and destroyed before, the fakes and the page it refers
    // to.
    channels_mixer_t mixer{tr, rc, nullptr};
};

}  // namespace

TEST(rc_recordings, file_names_follow_the_session_and_the_local_time) {
    auto tm_of = [](int year, int month, int day, int hour, int minute, int second) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return t;
    };
    // Fields are not zero-padded. Minute 5 and second 7 appear as 5 and 7, joined by dots after
    // the underscore-separated fields.
    EXPECT_EQ(rc_recording_file_name("Band", tm_of(2025, 3, 3, 9, 5, 7)), "Band_2025_3_3_9.5.7.wav");
    EXPECT_EQ(rc_recording_file_name("Mix", tm_of(2025, 12, 12, 14, 3, 9)), "Mix_2025_12_12_14.3.9.wav");
}

TEST(rc_recordings, hostile_session_names_stay_one_plain_file_name) {
    struct case_t {
        std::string in, out;
    };
    // The table pins down the mapping. Path separators, control bytes, the dots of '..' and a
    // leading dot become '_'; an inner dot and a space stay; an empty name stays empty.
    for (const case_t& c : {case_t{"../../etc/passwd", "______etc_passwd"}, case_t{"..", "__"},
                            case_t{".hidden", "_hidden"}, case_t{"a/b\\c", "a_b_c"},
                            case_t{std::string("x\ny\x01z\x7f", 6), "x_y_z_"}, case_t{"v1.2 live", "v1.2 live"},
                            case_t{"", ""}}) {
        EXPECT_EQ(rc_safe_session_name(c.in), c.out) << c.in;
    }
    // Long names are cut at 100 bytes, never inside a character.
    std::string long_name;
    // One 'x' plus 60 two-byte characters is 121 bytes. A 100-byte cut would split the 50th
    // character, so the name stops after 49 characters, at 99 bytes.
    for (int i = 0; i < 60; ++i) long_name += "\xC3\xA9";  // e acute, two bytes
    const std::string cut = rc_safe_session_name("x" + long_name);
    EXPECT_EQ(cut.size(), 99u);
    // ASCII has no multi-byte character to protect, so it is cut at exactly 100 bytes.
    EXPECT_EQ(rc_safe_session_name(std::string(300, 'a')).size(), 100u);
}

// The documents folder itself is shared::user_documents_folder's (tested
// with it); the recordings lie in it.
TEST(rc_recordings, the_recordings_folder_is_in_the_documents_folder) {
    test::temp_dir_t home;
    test::scoped_env_t h("HOME", home.path().string());
    test::scoped_env_t c("XDG_CONFIG_HOME", home.file("config"));
    test::scoped_env_t d("XDG_DOCUMENTS_DIR", "");
    // With no user-dirs.dirs written yet, the documents folder is $HOME/Documents.
    EXPECT_EQ(rc_recordings_folder(), home.path().string() + "/Documents/Veltrano Recordings");
    // Once the config file names another documents folder, the recordings folder moves there with
    // $HOME expanded.
    test::write_file(home.file("config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(rc_recordings_folder(), home.path().string() + "/Dokumente/Veltrano Recordings");
}

TEST_F(rc_recording, a_recording_is_named_after_the_lowest_session_and_holds_the_receive_channels) {
    // The POSIX TZ "UTC-2" means two hours ahead of UTC, so the 11 o'clock UTC time in the file
    // name reads hour 13.
    test::scoped_env_t tz("TZ", "UTC-2");
    tzset();
    // The lower id, 3, names the file, and its "../" becomes "___".
    rc.names = {{7, "Zed"}, {3, "../Band"}};
    mixer.add_rc_channels(2, 3);
    mixer.rc_audio_media().set_local_time([] { return local_time_of(1741000000); });  // 2025-03-03 11:06:40 UTC
    mixer.toggle_rc_audio_recording(folder());
    tzset();
    ASSERT_TRUE(mixer.rc_audio_recording);
    const std::string path = folder() + "/___Band_2025_3_3_13.6.40.wav";
    EXPECT_EQ(mixer.rc_audio_media().file_path(), path);
    EXPECT_EQ(gui.status_changes, 1);
    ASSERT_EQ(gui.texts.size(), 1u);
    EXPECT_EQ(gui.texts[0], "rc_audio_recorder_block/rc_audio_file_name=" + path);
    // 100 blocks of 480 frames at 48000 Hz are 48000 frames, which is one second of position.
    for (int i = 0; i < 100; ++i) rc_block({0.25f, -0.5f});
    EXPECT_NEAR(mixer.rc_audio_position, 1.0, 1e-9);
    // While recording the display shows the recorded length.
    mixer.update_rc_audio_time(true);
    // While recording, total_time stays 00:00 and current_time carries the recorded length.
    EXPECT_EQ(gui.times.back(),
              (nlohmann::json{{"total_time", "00:00"}, {"current_time", "00:01"}, {"position", 1}}));
    mixer.toggle_rc_audio_recording(folder());
    EXPECT_FALSE(mixer.rc_audio_recording);
    EXPECT_EQ(mixer.rc_audio_position, 0.0);

    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(path, 0));
    EXPECT_EQ(reader.num_channels(), 2);
    EXPECT_EQ(reader.sample_rate(), 48000);
    // The buffers hold exactly the 100 blocks written. Reading them back in full shows every block
    // reached the file.
    std::vector<float> l(100 * rc_frames), r(100 * rc_frames);
    float* ch[2] = {l.data(), r.data()};
    EXPECT_EQ(reader.read_audio(ch, 100 * rc_frames, 2), 100 * rc_frames);
    // A sample inside the file and the very last one match what each receive channel was given.
    EXPECT_EQ(l[12345], 0.25f);
    EXPECT_EQ(r[100 * rc_frames - 1], -0.5f);
    // The finished recording is ready to play, from the start.
    mixer.update_rc_audio_time(true);
    EXPECT_EQ(gui.times.back(), (nlohmann::json{{"total_time", "00:01"}, {"current_time", "00:00"}, {"position", 0.0}}));
}

TEST_F(rc_recording, a_second_recording_in_the_same_second_does_not_replace_the_first) {
    rc.names = {{1, "Mix"}};
    mixer.add_rc_channels(1, 1);
    // A fixed clock makes both names equal up to any suffix.
    mixer.rc_audio_media().set_local_time([] { return local_time_of(1765548189); });
    mixer.start_recording_audio_file(folder());
    const std::string first = mixer.rc_audio_media().file_path();
    mixer.stop_rc_audio_recording();
    mixer.start_recording_audio_file(folder());
    const std::string second = mixer.rc_audio_media().file_path();
    mixer.stop_rc_audio_recording();
    EXPECT_NE(first, second);
    // The second recording gets "_2" before the extension instead of overwriting the first.
    EXPECT_EQ(second.substr(second.size() - 6), "_2.wav");
}

TEST_F(rc_recording, no_session_or_no_folder_records_nothing) {
    test::captured_log_t log;
    mixer.add_rc_channels(1, 1);
    // With no session joined, the start is refused and logged once.
    mixer.start_recording_audio_file(folder());
    EXPECT_FALSE(mixer.rc_audio_recording);
    EXPECT_EQ(log.count("channels_mixer_t::start_recording_audio_file - Sissions list empty"), 1u);

    rc.names = {{1, "Mix"}};
    // A plain file where a parent directory should be makes directory creation fail.
    test::write_file(dir.file("plain"), "a file where the folder should be");
    mixer.start_recording_audio_file(dir.file("plain/Veltrano Recordings"));
    EXPECT_FALSE(mixer.rc_audio_recording);
    // The failure is shown once, as a panel on the receive tab with a 3000 ms timer.
    ASSERT_EQ(gui.panels.size(), 1u);
    EXPECT_EQ(gui.panels[0].first, current_tab_receive);
    EXPECT_EQ(gui.panels[0].second.text, "Could not create directory for recording files");
    EXPECT_EQ(gui.panels[0].second.panel_color, "#FF0303");
    EXPECT_EQ(gui.panels[0].second.text_color, "#FFFFFF");
    EXPECT_EQ(gui.panels[0].second.timer_time_ms, 3000);
}

TEST_F(rc_recording, a_session_joining_mid_recording_ends_it_on_the_gui_thread) {
    rc.names = {{1, "Mix"}};
    // The first argument is the channel count: two now, one more at the later call.
    mixer.add_rc_channels(2, 1);
    mixer.start_recording_audio_file(folder());
    ASSERT_TRUE(mixer.rc_audio_recording);
    rc_block({0.1f, 0.2f});
    // The receive layout grows during the recording, and the next block carries three channels
    // against a two-channel file.
    mixer.add_rc_channels(1, 2);
    rc_block({0.1f, 0.2f, 0.3f});
    rc_block({0.1f, 0.2f, 0.3f});
    // The audio thread stopped writing at once; the file is closed once the
    // handed-over stop runs.
    EXPECT_FALSE(mixer.rc_audio_recording);
    const int before = gui.status_changes;
    gui.run();
    EXPECT_EQ(gui.status_changes, before + 1);
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(mixer.rc_audio_media().file_path(), 0));
    // Only the block written before the third channel came is in the file: 480 frames, or 10 ms.
    EXPECT_NEAR(reader.duration_sec(), double(rc_frames) / 48000.0, 1e-6);
}

TEST_F(rc_recording, playback_fills_the_receive_channels_and_repeat_starts_again) {
    mixer.add_rc_channels(3, 1);
    std::filesystem::create_directories(folder());
    // 0.05 s: five blocks and a bit.
    const std::string path = make_wav(folder() + "/dc.wav", "0.25|-0.5", 0.05);
    ASSERT_FALSE(path.empty());
    gui.files = {path};
    mixer.step_rc_audio_file(1);
    EXPECT_EQ(mixer.rc_audio_media().file_path(), path);
    mixer.set_rc_audio_repeat_mode(true);
    EXPECT_EQ(gui.repeat_changes, 1);
    mixer.start_rc_audio_playback();
    // The file's two channels fill the first two receive channels. The third has no source channel
    // and stays silent.
    EXPECT_EQ(play_block(), (std::vector<float>{0.25f, -0.5f, 0.0f}));
    // With the first block that makes 13 blocks, or 6240 frames, well past the 2400-frame file,
    // yet repeat keeps it playing.
    for (int i = 0; i < 12; ++i) play_block();
    EXPECT_TRUE(mixer.rc_audio_playing);
    // The 14th block still carries the file's left channel.
    EXPECT_EQ(play_block()[0], 0.25f);

    mixer.set_rc_audio_repeat_mode(false);
    // With repeat off, playback ends within six blocks, since one pass of 2400 frames is five
    // blocks.
    for (int i = 0; i < 6 && mixer.rc_audio_playing; ++i) play_block();
    EXPECT_FALSE(mixer.rc_audio_playing);
    EXPECT_EQ(mixer.rc_audio_position, 0.0);
    const int before = gui.status_changes;
    // The stop reaches the page only when run() works through the queue and fires the timer.
    gui.run();
    EXPECT_EQ(gui.status_changes, before + 1);
}

TEST_F(rc_recording, playing_a_file_allocates_nothing_across_seeks_the_end_and_repeat) {
    mixer.add_rc_channels(2, 1);
    std::filesystem::create_directories(folder());
    const std::string path = make_wav(folder() + "/loop.wav", "0.25|-0.5", 0.05);
    ASSERT_FALSE(path.empty());
    gui.files = {path};
    mixer.step_rc_audio_file(1);
    mixer.set_rc_audio_repeat_mode(true);
    mixer.start_rc_audio_playback();
    // This block runs before the probe starts, so first-use allocation falls outside the count.
    play_block();  // warm-up
    int audible = 0;
    test::alloc_probe_t probe;
    auto play = [&](int blocks) {
        // Every block of each burst runs inside a realtime scope.
        test::realtime_scope_t rt;
        for (int i = 0; i < blocks; ++i) {
            mixer.process_rc_audio_file(rc_frames);
            std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
            if (mixer.rc_buffers[0][0] == 0.25f) ++audible;
        }
    };
    // 300 blocks of 480 frames are 144000 frames, which wraps the 2400-frame file sixty times.
    play(300);  // three seconds: sixty times through the file
    // Between bursts the page runs its queue and timer, as the GUI thread would.
    gui.run();
    mixer.seek_rc_audio_file(0.5);
    play(20);
    mixer.set_rc_audio_repeat_mode(false);
    play(20);
    // 20 blocks, or 9600 frames, outlast the at most 2400 frames of a pass left once repeat is
    // off.
    EXPECT_FALSE(mixer.rc_audio_playing);
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    EXPECT_GE(audible, 40) << "eight passes are decoded before the first block";
    const int before = gui.status_changes;
    gui.run();
    EXPECT_EQ(gui.status_changes, before + 1) << "the page hears of the stop from its timer";
}

TEST_F(rc_recording, time_texts_and_seeking) {
    std::filesystem::create_directories(folder());
    // Long files at a low rate stay small.
    const std::string hour = make_wav(folder() + "/hour.wav", "0", 3725, 1000, "pcm_u8");
    const std::string minutes = make_wav(folder() + "/minutes.wav", "0", 125, 1000, "pcm_u8");
    ASSERT_FALSE(hour.empty());
    ASSERT_FALSE(minutes.empty());
    mixer.add_rc_channels(1, 1);
    gui.files = {hour, minutes};
    mixer.step_rc_audio_file(1);  // the current file is in no list: index 0, forward opens the second
    EXPECT_EQ(mixer.rc_audio_media().file_path(), minutes);
    mixer.update_rc_audio_time(true);
    // 125 s reads as 02:05, with no hour field below an hour.
    EXPECT_EQ(gui.times.back()["total_time"], "02:05");
    // Forward from the last file wraps to the first, the hour-long one.
    mixer.step_rc_audio_file(1);
    mixer.seek_rc_audio_file(0.5);
    // The seek argument is a fraction of the length: half of 3725 s is 1862.5 s.
    EXPECT_NEAR(mixer.rc_audio_position, 1862.5, 1e-9);
    mixer.update_rc_audio_time(true);
    // At an hour or more the hour field appears: 3725 s reads 01:02:05, and 1862.5 s shows as
    // 31:02 with the half second dropped.
    EXPECT_EQ(gui.times.back(),
              (nlohmann::json{{"total_time", "01:02:05"}, {"current_time", "31:02"}, {"position", 0.5}}));
    // A negative fraction goes to the start.
    mixer.seek_rc_audio_file(-1.0);
    EXPECT_EQ(mixer.rc_audio_position, 0.0);
    // Seeking while recording changes nothing.
    rc.names = {{1, "Mix"}};
    mixer.start_recording_audio_file(folder());
    mixer.seek_rc_audio_file(0.5);
    EXPECT_EQ(mixer.rc_audio_position, 0.0);
    mixer.stop_rc_audio_recording();
}

TEST_F(rc_recording, stepping_wraps_at_both_ends_and_restarts_after_two_seconds) {
    std::filesystem::create_directories(folder());
    std::vector<std::string> files;
    // Three 4-second files, long enough that the two-second point decides between the previous
    // file and a restart.
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) files.push_back(make_wav(folder() + "/" + n, "0.1", 4.0));
    gui.files = files;
    mixer.add_rc_channels(1, 1);
    mixer.step_rc_audio_file(-1);  // from no file (index 0) back to the last
    EXPECT_EQ(mixer.rc_audio_media().file_path(), files[2]);
    // Forward from the last file wraps to the first.
    mixer.step_rc_audio_file(1);
    EXPECT_EQ(mixer.rc_audio_media().file_path(), files[0]);
    mixer.step_rc_audio_file(-1);
    EXPECT_EQ(mixer.rc_audio_media().file_path(), files[2]);
    mixer.seek_rc_audio_file(1.5 / 4.0);
    mixer.step_rc_audio_file(-1);  // 1.5 s in: the previous file
    EXPECT_EQ(mixer.rc_audio_media().file_path(), files[1]);
    mixer.seek_rc_audio_file(2.5 / 4.0);
    mixer.step_rc_audio_file(-1);  // 2.5 s in: the same file from the start
    EXPECT_EQ(mixer.rc_audio_media().file_path(), files[1]);
    EXPECT_EQ(mixer.rc_audio_position, 0.0);
    // Playing carries over to the next file.
    mixer.start_rc_audio_playback();
    mixer.step_rc_audio_file(1);
    EXPECT_TRUE(mixer.rc_audio_playing);
    EXPECT_EQ(mixer.rc_audio_media().file_path(), files[2]);
    // With an empty listing, stepping leaves the current file in place.
    gui.files.clear();
    gui.folder = dir.file("empty");
    mixer.step_rc_audio_file(1);
    EXPECT_EQ(mixer.rc_audio_media().file_path(), files[2]);
}

TEST_F(rc_recording, the_page_hammering_from_its_thread_while_the_audio_path_runs) {
    std::filesystem::create_directories(folder());
    const std::string path = make_wav(folder() + "/tone.wav", "0.25*sin(2*PI*440*t)|0.1", 0.5);
    ASSERT_FALSE(path.empty());
    rc.names = {{1, "Mix"}};
    mixer.add_rc_channels(2, 1);
    mixer.set_rc_audio_repeat_mode(true);
    std::atomic<bool> stop{false};
    // At each pass the audio thread either plays the file or records a receive block, depending on
    // the playing flag, so both paths meet the page's calls.
    std::thread audio([&] {
        while (!stop.load()) {
            if (mixer.rc_audio_playing)
                play_block();
            else
                rc_block({0.25f, -0.5f});
        }
    });
    // 60 rounds cycle through record toggle, seek, play toggle, step, seek and record toggle. Each
    // round runs the page's queue and timer and a time update.
    for (int i = 0; i < 60; ++i) {
        switch (i % 6) {
        case 0: mixer.toggle_rc_audio_recording(folder()); break;
        case 1: mixer.seek_rc_audio_file(0.3); break;
        case 2: mixer.toggle_rc_audio_playback(); break;
        case 3: mixer.step_rc_audio_file(i % 4 == 0 ? 1 : -1); break;
        case 4: mixer.seek_rc_audio_file(0.9); break;
        case 5: mixer.toggle_rc_audio_recording(folder()); break;
        }
        gui.run();
        mixer.update_rc_audio_time(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The audio thread ends before the final stop, so no block runs while it closes the file.
    stop = true;
    audio.join();
    mixer.stop_rc_audio_recording();
    gui.run();
    // Every recording made on the way is a whole file the reader opens.
    for (const std::string& f : rc_list_recorded_files(folder(), "wav")) {
        md::file_reader_t reader;
        EXPECT_TRUE(reader.open(f, 0)) << f;
    }
}
