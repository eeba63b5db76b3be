/*
 * Keeps one analysis context per media path in a map guarded by a shared_mutex. file_analysis
 * returns the live waveform for a path, or makes a new one, and submits one pool task per
 * waveform. That task loads the cache file or decodes the media, tells every live sink, then marks
 * itself done. A waveform holds its context weakly, and its destructor erases the map entry only
 * if the entry is still that context. The store's destructor cancels running tasks and waits for
 * each to finish. Recording waveforms stay out of the map and reach the cache through
 * store_recording_data.
 */
#include "views/wv_storage.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "foundation/logger.h"
#include "foundation/thread_pool.h"
#include "media/media_file_reader.h"
#include "views/wv_cache.h"

namespace fs = std::filesystem;

namespace {
// Hours of recording whose points are allocated when the recording starts.
constexpr double recording_reserve_seconds = 4.0 * 3600.0;
// Each read decodes up to this many frames per channel.
constexpr int32_t block_frames = 4096;

int64_t system_now_seconds() {
    // Whole seconds from time(), used as the store's default clock.
    return static_cast<int64_t>(::time(nullptr));
}
}  // namespace

class wv_compute_task_cx_t;

// One per media path in the store's map.
class wv_anal_cx_t {
public:
    std::weak_ptr<wv_data_t> data;
    std::mutex mutex;                              // guards task
    std::shared_ptr<wv_compute_task_cx_t> task;    // set while an analysis runs or waits
    // The weak pointer means contexts and tasks never keep the store alive.
    std::weak_ptr<wv_storage_impl_t> storage;
};

// One per started analysis.
class wv_compute_task_cx_t {
public:
    std::weak_ptr<wv_anal_cx_t> context;
    // This strong pointer keeps the waveform, and so its map entry, alive until the task object is
    // dropped.
    std::shared_ptr<wv_data_t> data;  // kept alive while the task runs
    std::condition_variable cv;
    std::mutex mutex;                 // guards error and done
    std::string error;
    bool done = false;
    // Polled by compute_from_file after each block it reads.
    std::atomic<bool> cancel{false};
};

class wv_storage_impl_t : public std::enable_shared_from_this<wv_storage_impl_t> {
public:
    explicit wv_storage_impl_t(wv_storage_options_t o) : options(std::move(o)) {
        if (!options.now_seconds) options.now_seconds = system_now_seconds;
    }

    wv_storage_options_t options;
    std::mutex sinks_mutex;
    std::vector<std::weak_ptr<wv_data_event_sink_it>> sinks;
    std::shared_mutex map_mutex;
    std::unordered_map<std::string, std::shared_ptr<wv_anal_cx_t>> map;
    std::atomic<int64_t> last_cleanup{0};

    thread_pool_t& pool() { return options.pool != nullptr ? *options.pool : thread_pool_t::instance(); }

    // The sink list is copied under the lock and expired sinks are skipped, so sinks are called
    // without sinks_mutex held.
    std::vector<std::shared_ptr<wv_data_event_sink_it>> live_sinks() {
        std::vector<std::shared_ptr<wv_data_event_sink_it>> out;
        std::lock_guard lock(sinks_mutex);
        for (auto& w : sinks)
            if (auto s = w.lock()) out.push_back(std::move(s));
        return out;
    }

    void clean_cache() {
        const int64_t now = options.now_seconds();
        // Skipped when there is no cache folder or when wv_cleanup_due, given last_cleanup and
        // now, says no.
        if (options.cache_folder.empty() || !wv_cleanup_due(last_cleanup, now)) return;
        wv_clean_cache_folder(options.cache_folder, now);
    }
};

// A waveform's last holder removes its map entry, unless the entry has been
// replaced meanwhile.
wv_data_t::~wv_data_t() {
    auto cx = context.lock();
    if (!cx) return;
    auto storage = cx->storage.lock();
    if (!storage) return;
    // Holds the erased context until the function returns, so it is freed after map_mutex is
    // released.
    std::shared_ptr<wv_anal_cx_t> dropped;
    {
        std::unique_lock lock(storage->map_mutex);
        auto it = storage->map.find(name_);
        // When file_analysis has already replaced the entry for a newer waveform, that entry is
        // left in place.
        if (it != storage->map.end() && it->second == cx) {
            dropped = std::move(it->second);
            storage->map.erase(it);
        }
    }
}

namespace {

void finish_task(const std::shared_ptr<wv_compute_task_cx_t>& task, const std::shared_ptr<wv_anal_cx_t>& cx) {
    {
        std::lock_guard lock(task->mutex);
        // done is set under the task mutex so the destructor's wait predicate cannot miss it.
        task->done = true;
    }
    task->cv.notify_one();
    std::lock_guard lock(cx->mutex);
    // The context's task is cleared only if it is still this task.
    if (cx->task == task) cx->task.reset();
}

void notify_data_ready(const std::shared_ptr<wv_compute_task_cx_t>& task, const std::shared_ptr<wv_anal_cx_t>& cx) {
    if (auto storage = cx->storage.lock()) {
        // Sinks are told before finish_task, so a store destructor waiting on done also waits for
        // the sink calls.
        for (auto& sink : storage->live_sinks()) sink->on_data_ready(task->data);
    }
    finish_task(task, cx);
}

void notify_data_error(const std::shared_ptr<wv_compute_task_cx_t>& task, const std::shared_ptr<wv_anal_cx_t>& cx,
                       const std::string& text) {
    {
        std::lock_guard lock(task->mutex);
        task->error = text;
    }
    if (auto storage = cx->storage.lock()) {
        for (auto& sink : storage->live_sinks()) sink->on_data_error(task->data, text);
    }
    finish_task(task, cx);
}

// Decodes the file and builds its points; writes the cache file when done
// (`cache_path` empty: no cache). False with `error` set on failure; the
// points made so far stay.
bool compute_from_file(wv_compute_task_cx_t& task, const fs::path& cache_path, std::string& error) {
    wv_data_t& data = *task.data;
    md::file_reader_t reader;
    if (!reader.open(data.path(), 0) || !reader.has_audio() || reader.sample_rate() <= 0 || reader.num_channels() <= 0) {
        error = "file: " + data.path() + " cannot be opened or parsed";
        return false;
    }
    const int32_t channels = reader.num_channels();
    // 48000 Hz at 20 points a second gives 2400 samples per point.
    const double samples_per_point = static_cast<double>(reader.sample_rate()) / data.points_per_second();
    std::vector<float> buffer(static_cast<size_t>(block_frames) * channels);
    std::vector<float*> pointers(static_cast<size_t>(channels));
    // The channel buffers are planar: channel c starts at c * block_frames in one shared buffer.
    for (int32_t c = 0; c < channels; ++c) pointers[c] = buffer.data() + static_cast<size_t>(c) * block_frames;
    std::vector<float> mono(block_frames);
    wv_peak_builder_t builder;
    while (true) {
        const int32_t n = reader.read_audio(pointers.data(), block_frames, channels);
        // n may be 0 or negative at the end; then the mono buffer is zeros and push_samples
        // ignores it.
        std::fill(mono.begin(), mono.end(), 0.0f);
        for (int32_t c = 0; c < channels; ++c)
            for (int32_t i = 0; i < n; ++i) mono[i] += pointers[c][i];
        for (int32_t i = 0; i < n; ++i) mono[i] /= static_cast<float>(channels);
        builder.push_samples(data, mono.data(), n, samples_per_point);
        // Cancellation is checked after every block, so the points already built stay in the
        // waveform.
        if (task.cancel.load()) {
            error = "task cancelled";
            return false;
        }
        // A read that returns no frames ends the file: the last partial point is flushed before
        // the cache is written.
        if (n <= 0) {
            builder.flush(data);
            if (!cache_path.empty()) wv_save_data_to_cache(data, cache_path);
            return true;
        }
    }
}

void wv_task_fn(const std::shared_ptr<wv_compute_task_cx_t>& task) {
    auto cx = task->context.lock();
    if (!cx) return;
    const std::string& name = task->data->path();
    std::error_code ec;
    // The error_code overload does not throw, so a missing path reaches the error branch instead.
    if (!fs::is_regular_file(fs::path(name), ec)) {
        lgr_message(lgr_area_fs, "wv_storage.cpp, wv_task_fn file: %s doesn't exist or is not a regular file",
                    name.c_str());
        notify_data_error(task, cx, "file: " + name + " doesn't exist or is not a regular file");
        return;
    }
    auto storage = cx->storage.lock();
    if (!storage) {
        // With the store gone, the task is only marked done; no sink is told.
        finish_task(task, cx);
        return;
    }
    const std::string folder = storage->options.cache_folder;
    // Leaving the cache stage, whatever happened, checks the clean-up.
    struct cleanup_on_exit_t {
        std::weak_ptr<wv_storage_impl_t> storage;
        ~cleanup_on_exit_t() {
            if (auto s = storage.lock()) s->clean_cache();
        }
    } cleanup{storage};
    // Dropping the strong pointer stops the store being held for the whole decode; it is locked
    // again only briefly below.
    storage.reset();  // the store is reached through the context from here on
    try {
        fs::path cache_path;
        if (!folder.empty()) {
            cache_path = wv_cache_file_name(folder, name);
            auto s = cx->storage.lock();
            // Falls back to the system clock when the store is gone.
            const int64_t now = s ? s->options.now_seconds() : system_now_seconds();
            // A cache hit skips decoding altogether.
            if (wv_load_data_from_cache(*task->data, cache_path, now)) {
                notify_data_ready(task, cx);
                return;
            }
        }
        std::string error;
        if (compute_from_file(*task, cache_path, error)) {
            notify_data_ready(task, cx);
        } else {
            notify_data_error(task, cx, error);
        }
    } catch (const fs::filesystem_error& e) {
        lgr_message(lgr_area_fs | lgr_area_exception,
                    "wv_storage.cpp, wv_task_fn file %s cannot be read or queried, the error says: %s", name.c_str(),
                    e.what());
        notify_data_error(task, cx, "file: " + name + " cannot be read or queried, the error says: " + e.what());
    }
}

}  // namespace

// Builds the default options from the application folder name, logging when no cache folder can be
// found.
wv_storage_t::wv_storage_t(const std::string& app_folder_name)
    : wv_storage_t([&] {
          wv_storage_options_t o;
          o.cache_folder = wv_cache_folder(app_folder_name);
          if (o.cache_folder.empty()) {
              lgr_error(lgr_area_fs, "wv_storage_t - no cache folder for: %s (neither XDG_CACHE_HOME nor HOME is an "
                                     "absolute folder); waveforms are not cached",
                        app_folder_name.c_str());
          }
          return o;
      }()) {}

wv_storage_t::wv_storage_t(wv_storage_options_t options)
    : impl_(std::make_shared<wv_storage_impl_t>(std::move(options))) {
    // A folder that cannot be made leaves the cache disabled in effect:
    // reads find nothing, writes are abandoned.
    if (!impl_->options.cache_folder.empty()) wv_create_cache_dir(impl_->options.cache_folder);
}

wv_storage_t::~wv_storage_t() {
    // Tasks are collected under the map and context locks, but the wait happens after those locks
    // are released, because a finishing task takes its context mutex in finish_task.
    std::vector<std::shared_ptr<wv_compute_task_cx_t>> tasks;
    {
        std::shared_lock lock(impl_->map_mutex);
        for (auto& [path, cx] : impl_->map) {
            std::lock_guard cx_lock(cx->mutex);
            if (cx->task) {
                cx->task->cancel.store(true);
                tasks.push_back(cx->task);
            }
        }
    }
    for (auto& task : tasks) {
        std::unique_lock lock(task->mutex);
        task->cv.wait(lock, [&] { return task->done; });
    }
}

void wv_storage_t::cancel_analyses() {
    // This only raises the cancel flags; it does not wait for the tasks.
    std::shared_lock lock(impl_->map_mutex);
    for (auto& [path, cx] : impl_->map) {
        std::lock_guard cx_lock(cx->mutex);
        if (cx->task) cx->task->cancel.store(true);
    }
}

std::shared_ptr<wv_data_source_it> wv_storage_t::file_analysis(const std::string& path, double points_per_second) {
    // The fresh waveform and context are built before the map lock is taken, and dropped below if
    // the path already has a live waveform.
    auto fresh_data = std::make_shared<wv_data_t>(path, points_per_second);
    auto fresh_cx = std::make_shared<wv_anal_cx_t>();
    fresh_cx->data = fresh_data;
    fresh_cx->storage = impl_;
    fresh_data->context = fresh_cx;

    std::shared_ptr<wv_data_t> data;
    std::shared_ptr<wv_anal_cx_t> cx;
    std::shared_ptr<wv_anal_cx_t> replaced;
    {
        std::unique_lock lock(impl_->map_mutex);
        auto [it, inserted] = impl_->map.try_emplace(path, fresh_cx);
        if (!inserted) {
            // A failed lock means the entry's waveform is inside its destructor.
            data = it->second->data.lock();
            if (data) {
                cx = it->second;
            } else {
                // Its last holder is letting it go right now: start afresh.
                replaced = std::move(it->second);
                it->second = fresh_cx;
            }
        }
        if (!data) {
            data = fresh_data;
            cx = fresh_cx;
        }
    }
    if (data != fresh_data) {
        fresh_cx.reset();  // first, so that dropping the fresh data leaves the map alone
        fresh_data.reset();
    }
    int expected = 0;
    // The exchange succeeds for one call only, so each waveform gets one task even under
    // concurrent calls for the same path. Later calls just return the waveform.
    if (data->started.compare_exchange_strong(expected, 1)) {
        auto task = std::make_shared<wv_compute_task_cx_t>();
        task->context = cx;
        task->data = data;
        {
            std::lock_guard lock(cx->mutex);
            // The task is stored before it is submitted, so the destructor and cancel_analyses can
            // find it.
            cx->task = task;
        }
        impl_->pool().submit([task] { wv_task_fn(task); });
    }
    return data;
}

std::shared_ptr<wv_data_recording_it> wv_storage_t::create_recording_data(const std::string& path, double sample_rate,
                                                                          double points_per_second) {
    auto data = std::make_shared<wv_data_t>(path, points_per_second);
    // At 20 points a second this reserves 4 x 3600 x 20 = 288000 points; the clamp bounds it to 0
    // through 10 million.
    const double reserve = std::clamp(recording_reserve_seconds * points_per_second, 0.0, 1e7);
    return std::make_shared<wv_recorded_data_t>(std::move(data), sample_rate, static_cast<size_t>(reserve));
}

void wv_storage_t::store_recording_data(const std::shared_ptr<wv_data_recording_it>& recording) {
    if (!recording) return;
    // Sources that are not a wv_data_t are ignored.
    auto data = std::dynamic_pointer_cast<wv_data_t>(recording->get_data());
    if (!data || impl_->options.cache_folder.empty()) return;
    try {
        wv_save_data_to_cache(*data, wv_cache_file_name(impl_->options.cache_folder, data->path()));
    } catch (const fs::filesystem_error& e) {
        lgr_message(lgr_area_fs | lgr_area_exception,
                    "wv_storage_t::store_recording_data file %s cannot be read or queried, the error says: %s",
                    data->path().c_str(), e.what());
    }
}

void wv_storage_t::subscribe(const std::weak_ptr<wv_data_event_sink_it>& sink) {
    std::lock_guard lock(impl_->sinks_mutex);
    for (auto& s : impl_->sinks)
        if (!s.owner_before(sink) && !sink.owner_before(s)) return;
    impl_->sinks.push_back(sink);
}

void wv_storage_t::unsubscribe(const std::weak_ptr<wv_data_event_sink_it>& sink) {
    std::lock_guard lock(impl_->sinks_mutex);
    auto& v = impl_->sinks;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const std::weak_ptr<wv_data_event_sink_it>& s) {
                               // Removes every entry that shares the sink's owner.
                               return !s.owner_before(sink) && !sink.owner_before(s);
                           }),
            v.end());
}

const std::string& wv_storage_t::cache_folder() const {
    return impl_->options.cache_folder;
}
