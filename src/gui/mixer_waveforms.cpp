/*
 * Forwards the end of waveform analyses, reported on analysis threads, to one forced refresh of
 * the receive-side time display and the transmitter's playback position on the GUI thread, and
 * connects the waveform storage to the mixer for the lifetime of `mixer_waveforms_t`. The sink
 * folds a burst of events into a single posted task with an atomic flag. That task holds only a
 * weak reference to the sink, and a mutex keeps `refresh` and `clear` apart. The owner subscribes
 * the sink and gives the mixer its store on construction, then undoes both in reverse order on
 * destruction.
 */
#include "gui/mixer_waveforms.h"

#include <utility>

#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"
#include "mixer/channels_mixer.h"
#include "transmitter/transmitter_processor.h"

namespace {

// Default `post`: hands the work to the UI event loop, which runs it later on the GUI thread.
void post_to_gui_loop(std::function<void()> work) { evl::get_ui_event_loop().get_access()->post(std::move(work)); }

}  // namespace

// An empty `post` is replaced here, so `post_` is never empty when `queue_refresh` calls it.
waveform_change_sink_t::waveform_change_sink_t(channels_mixer_t* mixer, transmitter_processor_t* transmitter,
                                               post_t post)
    : mixer_(mixer), transmitter_(transmitter), post_(post ? std::move(post) : post_t(&post_to_gui_loop)) {}

void waveform_change_sink_t::on_data_ready(std::shared_ptr<wv_data_source_it>) { queue_refresh(); }

void waveform_change_sink_t::on_data_error(std::shared_ptr<wv_data_source_it> data, const std::string& message) {
    lgr_debug(lgr_area_ui, "waveform_change_sink_t::on_data_error - %s: %s",
              data ? data->name().c_str() : "(no waveform)", message.c_str());
    queue_refresh();
}

void waveform_change_sink_t::queue_refresh() {
    // `exchange` returns the previous value: if a refresh is already pending, it will cover this
    // event too, so ten events in a row post only one task.
    if (refresh_queued_.exchange(true)) return;
    // A weak reference keeps a queued task from holding the sink alive. When the sink is not owned
    // by a `shared_ptr`, `weak` is empty, `lock` fails and the task does nothing.
    std::weak_ptr<waveform_change_sink_t> weak = weak_from_this();
    post_([weak] {
        if (std::shared_ptr<waveform_change_sink_t> self = weak.lock()) {
            // Cleared first: an analysis that ends during this refresh
            // queues the next one.
            self->refresh_queued_ = false;
            self->refresh();
        }
    });
}

void waveform_change_sink_t::refresh() {
    // The same mutex as in `clear`, so a refresh never uses a pointer while it is being set to
    // null.
    std::lock_guard lock(mutex_);
    if (mixer_ != nullptr) mixer_->update_rc_audio_time(true);
    if (transmitter_ != nullptr) transmitter_->update_playback_position(true);
}

void waveform_change_sink_t::clear() {
    std::lock_guard lock(mutex_);
    mixer_ = nullptr;
    transmitter_ = nullptr;
}

mixer_waveforms_t::mixer_waveforms_t(channels_mixer_t& mixer, transmitter_processor_t& transmitter,
                                     std::unique_ptr<wv_storage_t> storage, waveform_change_sink_t::post_t post)
    : mixer_(mixer),
      storage_(std::move(storage)),
      store_(*storage_),
      sink_(std::make_shared<waveform_change_sink_t>(&mixer, &transmitter, std::move(post))) {
    // Subscribing before the mixer gets the store means events from analyses the mixer starts
    // always reach the sink.
    storage_->subscribe(sink_);
    mixer_.set_rc_waveform_store(&store_);
}

// The sink is cleared first, so a refresh already posted finds null pointers. It is then
// unsubscribed so no new events arrive. The store is detached from the mixer last, before the
// members, `store_` and then `storage_`, are destroyed.
mixer_waveforms_t::~mixer_waveforms_t() {
    sink_->clear();
    storage_->unsubscribe(sink_);
    sink_.reset();
    mixer_.set_rc_waveform_store(nullptr);
}
