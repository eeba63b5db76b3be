// The waveform store: analyses of WAV, FLAC and MP3 files made by the ffmpeg
// program, one task per path, failures, cancellation, cache files, the
// clean-up on an injected clock, recordings and sinks.
#include "views/wv_storage.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/thread_pool.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"
#include "support/pool_gate.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "views/wv_cache.h"
#include "views/wv_mixer_store.h"

namespace fs = std::filesystem;

namespace {

using bytes_t = std::vector<int8_t>;

// Records the events and lets the test wait for them. It keeps no waveform
// alive (the mixer's sink would not either).
struct wv_recording_sink_t : wv_data_event_sink_it {
    struct event_t {
        const wv_data_source_it* data;
        bool ready;
        std::string message;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<event_t> events;

    void on_data_ready(std::shared_ptr<wv_data_source_it> data) override { add({data.get(), true, {}}); }
    void on_data_error(std::shared_ptr<wv_data_source_it> data, const std::string& m) override {
        add({data.get(), false, m});
    }
    void add(event_t e) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        }
        cv.notify_all();
    }
    // The n-th event (1-based), waiting for it; a generous bound only keeps
    // a broken run from hanging.
    event_t wait_for(size_t n) {
        // Waits on the condition variable until at least n events are recorded. The predicate is
        // rechecked after each notify, so spurious wake-ups and events arriving before the wait
        // are both handled.
        std::unique_lock lock(mutex);
        const bool got = cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= n; });
        // On time-out it returns an event with no data, not ready and the message "timed out", so
        // a caller's check on ready fails with a readable message instead of the test hanging.
        if (!got) return {nullptr, false, "timed out"};
        // n is 1-based and must be at least 1; the event is copied out while the lock is still
        // held.
        return events[n - 1];
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

// Expects the source to be a wv_data_t and copies its maxs while holding that object's mutex, so
// an analysis still writing on the pool thread cannot change the vector mid-copy.
bytes_t maxs_of(const std::shared_ptr<wv_data_source_it>& d) {
    auto* data = dynamic_cast<wv_data_t*>(d.get());
    std::lock_guard lock(data->mutex);
    return data->maxs;
}

// The number of points in the waveform, read through wv_data_t's own size().
size_t points_of(const std::shared_ptr<wv_data_source_it>& d) {
    return dynamic_cast<wv_data_t*>(d.get())->size();
}

class wv_storage_test : public ::testing::Test {
protected:
    test::temp_dir_t dir;
    fs::path cache = dir.path() / "cache" / "waveforms";
    // One thread: a job submitted after an analysis has reported runs only
    // once that analysis has ended and let its waveform go.
    thread_pool_t pool{1};
    // The value the injected clock returns; tests move it forward or back to drive the cache
    // clean-up.
    int64_t now = 1797000000;
    std::shared_ptr<wv_recording_sink_t> sink = std::make_shared<wv_recording_sink_t>();

    // The default folder "-" selects the fixture's cache path, while an explicit empty string
    // gives a store without a cache folder. The injected clock reads the fixture's now, and every
    // store made here reports to the fixture's sink.
    std::unique_ptr<wv_storage_t> make_storage(thread_pool_t* p = nullptr, std::string folder = "-") {
        wv_storage_options_t o;
        o.cache_folder = folder == "-" ? cache.string() : folder;
        o.now_seconds = [this] { return now; };
        o.pool = p != nullptr ? p : &pool;
        auto s = std::make_unique<wv_storage_t>(std::move(o));
        s->subscribe(sink);
        return s;
    }

    // An analysis queued behind a job that holds the pool until `gate` opens.
    test::pool_gate_t gate;
    // Runs before any member is destroyed, so a job still holding the single pool thread cannot
    // keep it blocked when the test ends early.
    ~wv_storage_test() override { gate.release(); }  // never leave the pool held
    std::pair<std::unique_ptr<wv_storage_t>, std::shared_ptr<wv_data_source_it>> queued_analysis(
        const std::string& path) {
        // The gate occupies the only pool thread, so the analysis submitted next stays queued
        // until the gate is released; the test can act on the store while it waits.
        gate.hold(pool);
        auto storage = make_storage();
        auto data = storage->file_analysis(path, 20.0);
        return {std::move(storage), std::move(data)};
    }

    // Submits an empty job and waits for it. With a single thread, this returns only after all
    // earlier work has finished, such as the clean-up that follows a notification or the release
    // of a finished task's waveform.
    void settle() {
        std::promise<void> done;
        pool.submit([&] { done.set_value(); });
        done.get_future().wait();
    }

    // A tone made by the ffmpeg program.
    std::string make_tone(const std::string& name, int rate, int channels, double seconds,
                          std::vector<std::string> codec = {}) {
        const std::string path = (dir.path() / name).string();
        // The lavfi sine source makes a 500 Hz tone at the given rate and length, and -ac sets the
        // channel count. The codec arguments are inserted before the output path, which always
        // comes last.
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-v",  "error", "-y", "-f", "lavfi", "-i",
                                      "sine=frequency=500:sample_rate=" + std::to_string(rate) +
                                          ":duration=" + std::to_string(seconds),
                                      "-ac", std::to_string(channels)};
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(path);
        // Uses EXPECT rather than ASSERT because the helper has to return the path.
        EXPECT_EQ(test::run_program(args).status, 0) << name;
        return path;
    }

    size_t cache_files() {
        std::error_code ec;
        size_t n = 0;
        // A missing cache folder sets ec and counts as zero files.
        for (fs::directory_iterator it(cache, ec), end; !ec && it != end; ++it) ++n;
        return n;
    }
};

}  // namespace

TEST_F(wv_storage_test, analyses_wav_flac_and_mp3_files) {
    const struct {
        std::string name;
        int rate;
        double seconds;
        std::vector<std::string> codec;
        size_t min_points, max_points;
    } cases[] = {
        // 48000 samples: 20 whole points and no empty one after them.
        {"tone.wav", 48000, 1.0, {"-c:a", "pcm_s16le"}, 20, 20},
        // 46305 samples of 2205: 21 points.
        {"tone.flac", 44100, 1.05, {"-c:a", "flac"}, 21, 21},
        // The encoder's delay and padding add a little.
        {"tone.mp3", 44100, 1.0, {"-c:a", "libmp3lame", "-b:a", "128k"}, 20, 22},
    };
    // One store serves all three files, so the n-th analysis is matched with the n-th sink event.
    auto storage = make_storage();
    size_t n = 0;
    for (const auto& c : cases) {
        const std::string path = make_tone(c.name, c.rate, 2, c.seconds, c.codec);
        auto data = storage->file_analysis(path, 20.0);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->name(), path);
        const auto e = sink->wait_for(++n);
        ASSERT_TRUE(e.ready) << c.name << ": " << e.message;
        EXPECT_EQ(e.data, data.get());
        const size_t points = points_of(data);
        EXPECT_GE(points, c.min_points) << c.name;
        EXPECT_LE(points, c.max_points) << c.name;
        // ffmpeg's sine source has amplitude 1/8, spread over two channels
        // at -3 dB: the mono mix peaks at 0.088, quantised 11.
        const bytes_t maxs = maxs_of(data);
        EXPECT_NEAR(maxs[points / 2], 11, 1) << c.name;
    }
    // Each successful analysis leaves one cache file.
    EXPECT_EQ(cache_files(), 3u);
}

TEST_F(wv_storage_test, one_task_per_path_until_released_then_read_from_the_cache) {
    const std::string path = make_tone("one.wav", 48000, 1, 0.5);
    auto storage = make_storage();
    auto first = storage->file_analysis(path, 20.0);
    auto second = storage->file_analysis(path, 20.0);
    // A second request for a path whose analysis is still held returns the same object and starts
    // no new task.
    EXPECT_EQ(first, second);
    ASSERT_TRUE(sink->wait_for(1).ready);
    EXPECT_EQ(storage->file_analysis(path, 20.0), first);  // after it finished too
    ASSERT_EQ(cache_files(), 1u);
    const bytes_t computed = maxs_of(first);
    EXPECT_EQ(computed.size(), 10u);

    // Replace the cache file's points: the next analysis must read them.
    const fs::path cache_file = fs::directory_iterator(cache)->path();
    std::string raw = test::read_file(cache_file.string());
    raw[24 + 10] = 77;
    test::write_file(cache_file.string(), raw);

    // Dropping both references and settling lets the finished task leave the store, so the next
    // request starts a new task, and that task reads the edited cache file.
    first.reset();
    second.reset();
    settle();
    auto third = storage->file_analysis(path, 20.0);
    const auto e = sink->wait_for(2);
    ASSERT_TRUE(e.ready) << e.message;
    EXPECT_EQ(e.data, third.get());
    EXPECT_EQ(maxs_of(third)[0], 77);
    storage.reset();
    EXPECT_EQ(sink->count(), 2u);  // no second task for the first two calls
}

TEST_F(wv_storage_test, failures_reach_the_sinks_and_are_not_retried_while_held) {
    test::captured_log_t log;
    const std::string missing = (dir.path() / "missing.wav").string();
    const std::string text = (dir.path() / "notes.wav").string();
    test::write_file(text, "this is not audio at all");
    auto storage = make_storage();
    auto a = storage->file_analysis(missing, 20.0);
    auto e1 = sink->wait_for(1);
    EXPECT_FALSE(e1.ready);
    EXPECT_EQ(e1.message, "file: " + missing + " doesn't exist or is not a regular file");
    // A folder fails the regular-file check just like a missing path.
    auto b = storage->file_analysis(dir.path().string(), 20.0);  // a folder
    EXPECT_FALSE(sink->wait_for(2).ready);
    auto c = storage->file_analysis(text, 20.0);
    auto e3 = sink->wait_for(3);
    EXPECT_FALSE(e3.ready);
    EXPECT_EQ(e3.message, "file: " + text + " cannot be opened or parsed");
    // A failed analysis still returns a waveform object, one that has no points.
    EXPECT_EQ(points_of(c), 0u);
    // While c is held, the failed waveform is returned again and the file is not analysed a second
    // time.
    EXPECT_EQ(storage->file_analysis(text, 20.0), c);
    storage.reset();  // waits for anything still running
    EXPECT_EQ(sink->count(), 3u);
    // Failures write no cache file.
    EXPECT_EQ(cache_files(), 0u);
    // The logged line names the source file and the task function ahead of the message.
    EXPECT_NE(log.text().find("wv_storage.cpp, wv_task_fn file: " + missing + " doesn't exist"), std::string::npos);
}

TEST_F(wv_storage_test, cancelling_keeps_the_points_made_so_far) {
    const std::string path = make_tone("long.wav", 48000, 1, 5.0);
    auto [storage, data] = queued_analysis(path);
    // The analysis is cancelled while it is still queued behind the gate, so the task checks for
    // cancellation after decoding its first block.
    storage->cancel_analyses();
    gate.release();
    const auto e = sink->wait_for(1);
    EXPECT_FALSE(e.ready);
    EXPECT_EQ(e.message, "task cancelled");
    EXPECT_EQ(points_of(data), 1u);  // one block of 4096 frames: one whole point of 2400
    EXPECT_EQ(cache_files(), 0u);
    EXPECT_EQ(storage->file_analysis(path, 20.0), data);  // not restarted while held
    storage.reset();
    EXPECT_EQ(sink->count(), 1u);
}

TEST_F(wv_storage_test, destroying_the_store_waits_for_queued_analyses) {
    auto [storage, data] = queued_analysis(make_tone("queued.wav", 48000, 1, 5.0));
    // The gate is released on another thread so that it races with the store's destruction; in
    // either order, exactly one event must reach the sink.
    std::thread opener([&] {
        // The store is destroyed meanwhile; whichever comes first, its
        // destructor returns only after the task reported.
        gate.release();
    });
    storage.reset();
    opener.join();
    EXPECT_EQ(sink->count(), 1u);
}

TEST_F(wv_storage_test, an_empty_file_gives_a_waveform_without_points_that_is_cached) {
    // A WAV header with no samples.
    const std::string path = (dir.path() / "empty.wav").string();
    // A duration of 0 gives a WAV file with a header and no samples.
    ASSERT_EQ(test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "anullsrc=r=48000:cl=mono", "-t", "0", "-c:a", "pcm_s16le", path})
                  .status,
              0);
    auto storage = make_storage();
    auto data = storage->file_analysis(path, 20.0);
    const auto e = sink->wait_for(1);
    ASSERT_TRUE(e.ready) << e.message;
    EXPECT_EQ(points_of(data), 0u);
    ASSERT_EQ(cache_files(), 1u);
    // Only the 24-byte header, because there are no points after it.
    EXPECT_EQ(fs::file_size(fs::directory_iterator(cache)->path()), 24u);
    data.reset();
    settle();
    auto again = storage->file_analysis(path, 20.0);
    ASSERT_TRUE(sink->wait_for(2).ready);
    // The second analysis is answered from the existing cache file and adds none.
    EXPECT_EQ(cache_files(), 1u);
}

TEST_F(wv_storage_test, clean_up_runs_first_then_every_three_days_on_the_clock) {
    const std::string path = make_tone("c.wav", 48000, 1, 0.2);
    auto storage = make_storage();
    auto stale = [&](const std::string& name) {
        const fs::path p = cache / name;
        test::write_file(p.string(), "x");
        // Access and modification times set 100 days before the clock, old enough for the clean-up
        // to delete the file.
        const struct timespec t[2] = {{now - 100 * 86400, 0}, {now - 100 * 86400, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), t, 0);
        return p;
    };
    size_t events = 0;
    auto run_once = [&] {
        auto d = storage->file_analysis(path, 20.0);
        EXPECT_TRUE(sink->wait_for(++events).ready);
        d.reset();
        settle();  // the clean-up follows the notification on the task's thread
    };
    const fs::path first = stale("first_1_1_1.kfwd");
    run_once();
    EXPECT_FALSE(fs::exists(first));  // the first task after start-up cleans

    const fs::path second = stale("second_1_1_1.kfwd");
    // One second short of three days since the last clean-up, so the next task must not clean.
    now += 3 * 86400 - 1;
    run_once();
    EXPECT_TRUE(fs::exists(second));
    // Exactly three days since the last clean-up: the clean-up is due.
    now += 1;
    run_once();
    EXPECT_FALSE(fs::exists(second));

    const fs::path third = stale("third_1_1_1.kfwd");
    // Moving the clock back before the last clean-up also triggers a clean-up.
    now -= 86400;  // the clock set back
    run_once();
    EXPECT_FALSE(fs::exists(third));
}

TEST_F(wv_storage_test, without_a_cache_folder_analyses_run_and_nothing_is_written) {
    const std::string path = make_tone("n.wav", 48000, 1, 0.5);
    const fs::path cwd = fs::current_path();
    const bool had_folder = fs::exists(cwd / "waveforms");
    // An empty folder gives a store with no cache; analyses still run, but no cache file is
    // written.
    auto storage = make_storage(nullptr, "");
    EXPECT_EQ(storage->cache_folder(), "");
    auto data = storage->file_analysis(path, 20.0);
    ASSERT_TRUE(sink->wait_for(1).ready);
    EXPECT_EQ(points_of(data), 10u);
    // Nothing is created in the working directory as a fallback.
    EXPECT_EQ(fs::exists(cwd / "waveforms"), had_folder);

    // The program's store finds no folder without XDG_CACHE_HOME and HOME.
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
    const std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    {
        test::captured_log_t log;
        // Built from an application id; with neither variable set, it finds no folder and its log
        // output is captured.
        wv_storage_t program_store("com.kestrelfolk.veltrano");
        EXPECT_EQ(program_store.cache_folder(), "");
    }
    ::setenv("XDG_CACHE_HOME", (dir.path() / "xdg").c_str(), 1);
    {
        wv_storage_t program_store("com.kestrelfolk.veltrano");
        // With XDG_CACHE_HOME set, the folder is that directory, then the id, then waveforms, and
        // the store creates it.
        EXPECT_EQ(program_store.cache_folder(), (dir.path() / "xdg" / "com.kestrelfolk.veltrano" / "waveforms").string());
        EXPECT_TRUE(fs::is_directory(program_store.cache_folder()));
    }
    // Puts back whichever variables existed before; XDG_CACHE_HOME is removed if it was not set.
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    if (saved_xdg) ::setenv("XDG_CACHE_HOME", saved_xdg->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(wv_storage_test, a_stored_recording_is_read_back_by_the_analysis_of_its_file) {
    const std::string path = make_tone("rec.wav", 48000, 2, 1.0);
    auto storage = make_storage();
    auto rec = storage->create_recording_data(path, 48000, 20.0);
    std::vector<float> loud(4800, 0.9f);
    const float* channels[2] = {loud.data(), loud.data()};
    // 4800 frames at 48000 / 20 = 2400 per point make two points. Both channels are 0.9, so the
    // mix is 0.9, which quantises to 114.
    rec->add_block(0, channels, 2, 4800);
    EXPECT_EQ(maxs_of(rec->get_data()), (bytes_t{114, 114}));
    EXPECT_EQ(rec->get_data()->name(), path);
    // Writes the recording's points as the file's cache entry; a null recording is ignored.
    storage->store_recording_data(rec);
    storage->store_recording_data(nullptr);
    ASSERT_EQ(cache_files(), 1u);
    auto data = storage->file_analysis(path, 20.0);
    ASSERT_TRUE(sink->wait_for(1).ready);
    EXPECT_EQ(maxs_of(data), (bytes_t{114, 114}));  // from the cache, not decoded (which gives 20 points)
}

TEST_F(wv_storage_test, sinks_are_listed_once_and_dead_ones_skipped) {
    const std::string path = make_tone("s.wav", 48000, 1, 0.2);
    auto storage = make_storage();
    // Subscribing the same sink again must not make it hear each event twice, and an unsubscribed
    // sink hears nothing.
    storage->subscribe(sink);  // a second time: still one entry
    auto other = std::make_shared<wv_recording_sink_t>();
    storage->subscribe(other);
    storage->unsubscribe(other);
    auto dead = std::make_shared<wv_recording_sink_t>();
    storage->subscribe(dead);
    // Once its only outside reference is gone, the sink must be skipped rather than notified.
    dead.reset();
    auto data = storage->file_analysis(path, 20.0);
    ASSERT_TRUE(sink->wait_for(1).ready);
    storage.reset();
    // Exactly one event means the sink was listed once.
    EXPECT_EQ(sink->count(), 1u);
    EXPECT_EQ(other->count(), 0u);
}

TEST_F(wv_storage_test, the_mixer_reaches_the_store_through_its_own_interface) {
    const std::string path = make_tone("mix.wav", 48000, 1, 0.2);
    auto storage = make_storage();
    wv_mixer_store_t store(*storage);
    rc_waveform_store_it& mixer_side = store;

    auto live = mixer_side.create_recording_data(path, 48000, 20.0);
    ASSERT_NE(live, nullptr);
    std::vector<float> samples(2400, -1.0f);
    const float* channels[1] = {samples.data()};
    // 2400 mono samples at 48000 / 20 samples a point complete one point. The argument order here
    // differs from wv_recorded_data_t's add_block.
    live->add_block(channels, 1, 2400, 0);
    live->add_block(channels, 0, 2400, 0);  // no channels: nothing
    EXPECT_EQ(points_of(live->data_source()), 1u);
    EXPECT_EQ(live->data_source()->name(), path);

    struct foreign_t : rc_live_waveform_it {
        void add_block(const float* const*, int32_t, int32_t, uint32_t) override {}
        std::shared_ptr<wv_data_source_it> data_source() override { return nullptr; }
    };
    // A live waveform not made by this store, whose data source is null, is not stored, and
    // neither is a null pointer.
    mixer_side.store_recording_data(std::make_shared<foreign_t>());
    mixer_side.store_recording_data(nullptr);
    EXPECT_EQ(cache_files(), 0u);
    mixer_side.store_recording_data(live);
    EXPECT_EQ(cache_files(), 1u);

    auto data = mixer_side.file_analysis(path, 20.0);
    ASSERT_TRUE(sink->wait_for(1).ready);
    // The mixer-side request and the store's own request share one task per path.
    EXPECT_EQ(storage->file_analysis(path, 20.0), data);
    EXPECT_EQ(points_of(data), 1u);  // the recording's point, from the cache
}

TEST_F(wv_storage_test, the_mixer_feeds_a_live_recording_without_allocating) {
    auto storage = make_storage();
    wv_mixer_store_t store(*storage);
    rc_waveform_store_it& mixer_side = store;
    auto live = mixer_side.create_recording_data((dir.path() / "live.wav").string(), 48000, 20.0);
    ASSERT_NE(live, nullptr);
    const std::shared_ptr<wv_data_source_it> source = live->data_source();

    // Three minutes of stereo blocks of 512 frames as the output device
    // delivers them, the view reading the tail after every block as the
    // GUI thread does (its reads are not real-time; they only share the lock).
    constexpr int32_t frames = 512;
    std::vector<float> left(frames), right(frames);
    for (int32_t i = 0; i < frames; ++i) {
        // A square wave with a period of 64 samples; the right channel is the negation of the
        // left, so the two channels cancel in the mix.
        left[static_cast<size_t>(i)] = (i % 64 < 32) ? 0.5f : -0.5f;
        right[static_cast<size_t>(i)] = -left[static_cast<size_t>(i)];
    }
    const float* channels[2] = {left.data(), right.data()};
    std::vector<int8_t> mins(300), maxs(300);
    // 3 × 60 × 48000 / 512 = 16875 blocks. These carry 8640000 frames, which at 2400 frames a
    // point make 3600 points.
    const int64_t blocks = 3 * 60 * 48000 / frames;
    test::alloc_probe_t probe;
    for (int64_t b = 0; b < blocks; ++b) {
        {
            test::realtime_scope_t rt;
            // The last argument is the block's start time in whole seconds.
            live->add_block(channels, 2, frames, static_cast<uint32_t>(b * frames / 48000));
        }
        // Every 1000 blocks, a 300-column tail ending at column 150, read outside the real-time
        // scope.
        if (b % 1000 == 0) source->tail(mins.data(), maxs.data(), 300, 150);
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    EXPECT_EQ(points_of(source), static_cast<size_t>(blocks * frames / 2400));
}
