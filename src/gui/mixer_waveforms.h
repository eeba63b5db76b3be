// The waveform store of the receive-side recorder and player and of the
// transmitter's audio-file slots, and the sink that tells the pages when an
// analysis has ended.
//
// The mixer asks for analyses and feeds a recording's live waveform through
// its small store interface (mixer/rc_waveform_link.h); the store itself,
// its analyses and cache files live on the views floor. `mixer_waveforms_t`
// owns the one store of the program, hands it to the mixer and subscribes a
// `waveform_change_sink_t` to it; `main` makes it once the components exist
// and drops it before they go.
//
// An analysis ends on a thread-pool thread. The sink only queues one
// refresh on the GUI thread from there; the refresh (the receive-side time
// display and waveform, and the transmitter's playback position and
// waveform, both forced) runs on the GUI thread, where their owners expect
// it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "views/wv_data.h"
#include "views/wv_mixer_store.h"
#include "views/wv_storage.h"

class channels_mixer_t;
class transmitter_processor_t;

class waveform_change_sink_t : public wv_data_event_sink_it,
                               public std::enable_shared_from_this<waveform_change_sink_t> {
public:
    // Queues work on the GUI thread; never runs it at once.
    using post_t = std::function<void(std::function<void()>)>;

    // Either pointer may be null. `post` empty: the process's GUI event loop.
    // The mixer and the transmitter outlive the sink or are cleared first.
    waveform_change_sink_t(channels_mixer_t* mixer, transmitter_processor_t* transmitter, post_t post = {});

    // Any thread (the analyses' threads): queues one refresh on the GUI
    // thread. Events that arrive while a refresh is queued share it. Must be
    // held by a shared_ptr (the queued refresh keeps only a weak reference).
    void on_data_ready(std::shared_ptr<wv_data_source_it> data) override;
    void on_data_error(std::shared_ptr<wv_data_source_it> data, const std::string& message) override;

    // GUI thread: refreshes, with force, the receive-side time display and
    // waveform when the mixer is set and the transmitter's playback position
    // and waveform when the transmitter is set.
    void refresh();
    // GUI thread: forgets both; a refresh already queued then does nothing.
    void clear();

private:
    void queue_refresh();

    std::mutex mutex_;
    channels_mixer_t* mixer_;
    transmitter_processor_t* transmitter_;
    const post_t post_;
    std::atomic<bool> refresh_queued_{false};
};

class mixer_waveforms_t {
public:
    // GUI thread, before the main loop runs. Hands `storage` to the mixer's
    // receive-side recorder and player (and through them to the
    // transmitter's file slots) and subscribes the sink. `post` as the
    // sink's. The mixer and the transmitter outlive this object.
    mixer_waveforms_t(channels_mixer_t& mixer, transmitter_processor_t& transmitter,
                      std::unique_ptr<wv_storage_t> storage, waveform_change_sink_t::post_t post = {});
    // GUI thread: clears and unsubscribes the sink, takes the store back from
    // the mixer (it falls back to answering with nothing), then cancels the
    // running analyses and waits for them. Waveforms handed out stay valid.
    ~mixer_waveforms_t();
    mixer_waveforms_t(const mixer_waveforms_t&) = delete;
    mixer_waveforms_t& operator=(const mixer_waveforms_t&) = delete;

    wv_storage_t& storage() { return *storage_; }
    const std::shared_ptr<waveform_change_sink_t>& sink() const { return sink_; }

private:
    channels_mixer_t& mixer_;
    const std::unique_ptr<wv_storage_t> storage_;
    wv_mixer_store_t store_;
    std::shared_ptr<waveform_change_sink_t> sink_;
};
