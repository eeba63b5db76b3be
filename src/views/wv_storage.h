// The waveform store: owns the waveforms of media files and of recordings,
// starts at most one analysis per media path on the thread pool, hands the
// waveform out at once (it fills while the analysis runs), tells subscribed
// sinks when an analysis has finished or failed, and keeps finished
// waveforms in cache files (wv_cache.h).
//
// The program makes one store, handed to the channel mixer with its change
// sink subscribed (gui/mixer_waveforms.h); the mixer and the transmitter ask
// for analyses; the GUI controller reads the points with `slice` and `tail`
// for the waveform views.
//
// A waveform lives as long as some holder (a caller, or its running
// analysis) keeps it. While it lives, every `file_analysis` of its path
// returns it unchanged, even after a failure or a cancellation; after its
// last holder let it go, the next call starts afresh.
//
// Threads: every operation may be called from any thread (in practice the
// GUI thread); analyses run on thread-pool threads, several at once, and
// each notifies the sinks on its own thread with no lock of the store held.
// Failures never reach the caller: an analysis failure reaches the sinks as
// `on_data_error`; a missing cache folder only disables the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "views/wv_data.h"

class thread_pool_t;
class wv_storage_impl_t;

struct wv_storage_options_t {
    // The cache folder, used as given; empty: no cache.
    std::string cache_folder;
    // Seconds since 1970 for the cache clean-up and for refreshing the files
    // read; empty: the system clock.
    std::function<int64_t()> now_seconds;
    // Where analyses run; null: the process-wide pool. Must outlive the store.
    thread_pool_t* pool = nullptr;
};

class wv_storage_t {
public:
    // The program's store: the cache folder is "waveforms" in
    // `app_folder_name` under the user's cache folder (made here when
    // missing; without a user cache folder there is no cache).
    explicit wv_storage_t(const std::string& app_folder_name);
    explicit wv_storage_t(wv_storage_options_t options);
    // Cancels the running and queued analyses and waits until each has ended
    // (they notify "task cancelled" or their own outcome meanwhile).
    ~wv_storage_t();
    wv_storage_t(const wv_storage_t&) = delete;
    wv_storage_t& operator=(const wv_storage_t&) = delete;

    // The waveform of the media file `path` (UTF-8): the one being held, or
    // a new one whose analysis is started on the pool. Never null.
    std::shared_ptr<wv_data_source_it> file_analysis(const std::string& path, double points_per_second);

    // A live waveform for a file about to be recorded at `sample_rate`; not
    // analysed, not entered in the store.
    std::shared_ptr<wv_data_recording_it> create_recording_data(const std::string& path, double sample_rate,
                                                                double points_per_second);
    // After the recorded file has been closed: writes the recording's
    // waveform to the cache file of the file named by its `name`. Nothing is
    // written for a null recording, without a cache, or when the file's size
    // or time cannot be read.
    void store_recording_data(const std::shared_ptr<wv_data_recording_it>& recording);

    // Adds a sink unless one with the same owner is listed.
    void subscribe(const std::weak_ptr<wv_data_event_sink_it>& sink);
    // Removes every entry with the same owner.
    void unsubscribe(const std::weak_ptr<wv_data_event_sink_it>& sink);

    // Sets the cancel flag of every running or queued analysis without
    // waiting; the destructor's first step.
    void cancel_analyses();

    // Empty when there is no cache.
    const std::string& cache_folder() const;

private:
    std::shared_ptr<wv_storage_impl_t> impl_;
};
