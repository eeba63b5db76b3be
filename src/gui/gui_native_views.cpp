// The native views over the main page: the page's layout report, the meter
// and waveform views it places, and the refresh of the waveform strips.
#include <algorithm>

#include "foundation/logger.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "transmitter/transmitter_processor.h"
#include "video/video_receiver.h"
#include "views/meter_view.h"
#include "views/video/video_view.h"
#include "views/wv_data.h"
#include "views/wv_display_link.h"
#include "views/wv_view.h"
#include "webview/overlay_composition.h"

using nlohmann::json;

namespace {

// Display-link keys of the two strips.
constexpr uint64_t tr_waveform_key = 1;
// Each strip uses its own key, so either strip's subscription can be dropped without touching the
// other's.
constexpr uint64_t rc_waveform_key = 2;

// Returns a raw pointer only for a view that exists and has not failed. Callers skip every step
// when it returns null, so a failed native view is never moved, resized or shown.
template <class view_t>
view_t* usable(const std::shared_ptr<view_t>& v) {
    return v && !v->is_failed() ? v.get() : nullptr;
}

// Seconds from `time` to `now`, counted in whole microseconds.
double elapsed_seconds(int64_t now, int64_t time) { return static_cast<double>((now - time) / 1000) / 1e6; }

}  // namespace

// --- the page's report -----------------------------------------------------------------------

void standalone_gui_t::js2cpp_meter_location(const json& message) {
    std::string bad_key;
    // The whole report is checked before anything is used. On a missing or non-numeric key, the
    // previous locations and views stay exactly as they were.
    std::optional<view_locations_t> v = parse_view_locations(message, &bad_key);
    if (!v) {
        log_bad_message("js2cpp_meter_location", bad_key);
        return;
    }
    // The new report replaces the stored one wholesale. Every view is then placed from it, and on
    // the first good report the views are also created.
    view_locations = *v;
    layout_native_views();
}

// --- layout ----------------------------------------------------------------------------------------

// A strip also needs its area in the page's last report: the page reports
// none while the area is folded away or scrolled (even partly) out of its
// column, and a strip left showing there would stay painted over whatever
// scrolled under it.
bool standalone_gui_t::tr_waveform_due(int32_t slot) const {
    // Due only with the audio panel unfolded, the transmit tab current, a file slot chosen (-1
    // means none) and a reported area wider than one pixel.
    return !audio_panel_collapsed && current_tab == current_tab_transmit && slot != -1 &&
           view_locations.tr_waveform[2] > 1;
}

bool standalone_gui_t::rc_waveform_due() const {
    // Same rule as the transmit strip, without a slot condition: the receive strip shows whenever
    // its tab is current and its area has width.
    return !audio_panel_collapsed && current_tab == current_tab_receive && view_locations.rc_waveform[2] > 1;
}

// Runs on each page report and on channel-count changes. It creates missing views, then sizes,
// re-lays, moves and shows or hides each one from the stored locations and the current tab and
// panel flags.
void standalone_gui_t::layout_native_views() {
    const view_locations_t& l = view_locations;
    GtkWidget* parent = overlay.get_container();
    // Every meter view sits over the overlay container and reads from the mixer. The sizes given
    // at creation are placeholders that later set_size calls replace.
    auto make_meter = [&](int32_t w, int32_t h, std::vector<meter_group_t> groups) {
        return std::make_shared<meter_view_t>(w, h, std::move(groups), &mixer, parent, false);
    };
    // Each meter view is created once, with a one-bar layout. Later passes only resize, re-lay and
    // move it.
    if (!tr_streaming_meters)
        tr_streaming_meters = make_meter(280, 10, streaming_meter_layout(meter_source_tr_streaming, 1, 0, meter_purple));
    if (!rc_streaming_meters)
        rc_streaming_meters = make_meter(280, 10, streaming_meter_layout(meter_source_rc_streaming, 1, 0, meter_purple));
    if (!talkback_meters) {
        // Created with zero width and zero colours, then given its real layout by
        // update_talkback_meters.
        talkback_meters = make_meter(100, 4, talkback_meter_layout(meter_source_talkback, 0, 0, 0));
        update_talkback_meters();
    }
    if (!output_meter)
        output_meter = make_meter(10, 150, channel_strip_meter_layout(meter_source_master, 2, meter_output_green));
    if (!listenback_meter)
        listenback_meter = make_meter(10, 150, channel_strip_meter_layout(meter_source_listenback_channel, 1, meter_amber));
    if (!mixer_channel_meters)
        mixer_channel_meters =
            make_meter(10, 150, mixer_meter_layout(meter_source_tr_mixer, 1, meter_source_rc_mixer, 1, 0, 0));
    // The slot is read once, so the due check, the strip's colours and the refresh below all agree
    // on it.
    const int32_t slot = transmitter.current_audio_file();
    // A strip can only be created once its area has width, because its size comes from that area.
    // The 16 pixels removed from the height match the 8-pixel inset added to the top when it is
    // placed. For example, a reported height of 60 gives a 44-pixel strip at top + 8.
    if (!tr_audio_file_waveform && l.tr_waveform[2] > 1) {
        tr_audio_file_waveform =
            std::make_shared<wv_view_t>(l.tr_waveform[2], l.tr_waveform[3] - 16, tr_waveform_params(slot), parent);
        // Made visible: hidden at once unless due, so no strip flashes on
        // the other tab.
        if (!tr_waveform_due(slot)) tr_audio_file_waveform->show(false);
        // Tells update_tr_audio_file_waveform that the strip exists. Until then, every update
        // tries to queue a configuration pass.
        tr_waveform_made_ = true;
    }
    if (!rc_audio_file_waveform && l.rc_waveform[2] > 1) {
        rc_audio_file_waveform =
            std::make_shared<wv_view_t>(l.rc_waveform[2], l.rc_waveform[3] - 16, rc_waveform_initial_params(), parent);
        if (!rc_waveform_due()) rc_audio_file_waveform->show(false);
        // Same flag for the receive strip, read by update_rc_recorded_file_waveform.
        rc_waveform_made_ = true;
    }

    // Both tabs' channel counts are taken up front. They drive the streaming meters of the current
    // tab and the mixer strips of both.
    const int32_t n_tr = mixer.channel_count(current_tab_transmit);
    const int32_t n_rc = mixer.channel_count(current_tab_receive);

    // Called again on every pass because the talkback layout's width comes from the reported left
    // positions, which may have changed.
    update_talkback_meters();
    if (meter_view_t* v = usable(talkback_meters)) {
        // The view is twice the gap between the two reported lefts, clamped at zero. For example,
        // lefts of 100 and 160 give a 120-pixel view, with each meter laid out about 60 wide.
        v->set_size(std::max(0, 2 * (l.listenback_location_left - l.talkback_location_left)), 4);
        v->set_position(l.talkback_location_left, l.talkback_location_top);
    }

    wv_view_t* tr_wave = usable(tr_audio_file_waveform);
    wv_view_t* rc_wave = usable(rc_audio_file_waveform);
    // A strip goes where its area is whether it shows now or not: it can be
    // shown later without a report (a slot chosen, the panel unfolded), and
    // must not show at the window's corner then.
    if (tr_wave && l.tr_waveform[2] > 1) {
        // The strip is moved 8 pixels below the area's top and made 16 pixels shorter than it, so
        // it sits centred vertically.
        tr_wave->set_position(l.tr_waveform[0], l.tr_waveform[1] + 8);
        tr_wave->set_size(l.tr_waveform[2], l.tr_waveform[3] - 16);
    }
    if (rc_wave && l.rc_waveform[2] > 1) {
        rc_wave->set_position(l.rc_waveform[0], l.rc_waveform[1] + 8);
        rc_wave->set_size(l.rc_waveform[2], l.rc_waveform[3] - 16);
    }
    meter_view_t* tr_meters = usable(tr_streaming_meters);
    meter_view_t* rc_meters = usable(rc_streaming_meters);
    // Video views are placed first, independently of the meter and waveform branches below.
    place_video_views();
    // Any tab other than the receive tab is treated as the transmit tab.
    if (current_tab != current_tab_receive) {
        if (rc_meters) rc_meters->show(false);
        if (rc_wave) rc_wave->show(false);
        if (tr_wave && tr_waveform_due(slot)) {
            tr_wave->show(true);
            // Forced, so a configuration pass is queued. Not playing, so the strip gets a one-shot
            // repaint at the transmitter's current position.
            update_tr_audio_file_waveform(slot, transmitter.audio_position(), false, true);
        } else if (tr_wave) {
            tr_wave->show(false);
        }
        if (tr_meters) {
            // The meters show only with at least one channel and a reported left and top above
            // zero; otherwise they are hidden.
            if (n_tr > 0 && l.tr_streaming_channel_left > 0 && l.tr_streaming_channel_top > 0) {
                tr_meters->show(true);
                tr_meters->set_size(280, l.tr_streaming_channels_height);
                // The layout offset is 8 minus the page's scroll offset, and the view sits 8
                // pixels above the list's top. With offset 0, the first bar is drawn at view y 19,
                // which is 11 pixels below the reported top. The colour is purple while streaming
                // and grey otherwise.
                tr_meters->set_meters(tr_meter_layout(current_tab_transmit, n_tr,
                                                      static_cast<float>(8 - l.tr_streaming_channels_offset),
                                                      transmitter.is_streaming() ? meter_purple : meter_grey));
                tr_meters->set_position(l.tr_streaming_channel_left, l.tr_streaming_channel_top - 8);
            } else {
                tr_meters->show(false);
            }
        }
    } else {
        if (tr_meters) tr_meters->show(false);
        if (tr_wave) tr_wave->show(false);
        if (rc_wave && rc_waveform_due()) {
            rc_wave->show(true);
            // Forced in the same way as the transmit strip, so a configuration pass resets the
            // receive colours for the current recording state.
            update_rc_recorded_file_waveform(mixer.rc_audio_position, false, true);
        } else if (rc_wave) {
            rc_wave->show(false);
        }
        if (rc_meters) {
            if (n_rc > 0 && l.rc_streaming_channel_left > 0 && l.rc_streaming_channel_top > 0) {
                rc_meters->show(true);
                rc_meters->set_size(280, l.rc_streaming_channels_height);
                // Receive streaming meters use the receive streaming source directly and are
                // always green.
                rc_meters->set_meters(streaming_meter_layout(meter_source_rc_streaming, n_rc,
                                                             static_cast<float>(8 - l.rc_streaming_channels_offset),
                                                             meter_green));
                rc_meters->set_position(l.rc_streaming_channel_left, l.rc_streaming_channel_top - 8);
            } else {
                rc_meters->show(false);
            }
        }
    }

    meter_view_t* out = usable(output_meter);
    meter_view_t* lb = usable(listenback_meter);
    meter_view_t* strips = usable(mixer_channel_meters);
    // A folded mixer panel hides all three mixer views and ends the pass, because nothing after
    // this point concerns anything else.
    if (mixer_panel_collapsed) {
        for (meter_view_t* v : {strips, out, lb})
            if (v) v->show(false);
        return;
    }
    if (out) {
        out->show(true);
        out->set_size(70, 160);
        // The output meter sits 2 pixels above its reported top inside a fixed 70×160 view.
        out->set_position(l.output_channel_left, l.output_channel_top - 2);
    }
    if (lb) {
        lb->set_size(70, 160);
        lb->set_position(l.listenback_channel_left, l.listenback_channel_top - 2);
        // The listenback meter is shown only when a listenback device is set and it is the same
        // device as the output.
        lb->show(mixer.listenback_device && mixer.listenback_device == mixer.output_device);
    }
    if (strips) {
        // The strips share one view, aligned to the lower of the two reported tops. A result of 0
        // hides the strips.
        const int32_t top = std::max(l.tr_mixer_channel_top, l.rc_mixer_channel_top);
        if (n_tr + n_rc > 0 && top != 0) {
            // The gap is the distance between the receive and transmit strip lefts. The x start is
            // the transmit left less the page's scroll offset and 10, to match the view placed at
            // x = 10. For example, with transmit left 50 and offset 0, x is 40: the first purple
            // strip is drawn at view x 57, which is page x 67.
            strips->set_meters(mixer_meter_layout(
                meter_source_tr_mixer, n_tr, meter_source_rc_mixer, n_rc,
                static_cast<float>(l.rc_mixer_channel_left - l.tr_mixer_channel_left),
                static_cast<float>(l.tr_mixer_channel_left - l.mixer_channels_offset - 10)));
            strips->set_position(10, top - 2);
            strips->set_size(l.mixer_channels_width, 160);
            strips->show(true);
        } else {
            strips->show(false);
        }
    }
}

// Called when a channel list changes. The receive meters exist only after the first report, so
// their presence marks that a layout is possible.
void standalone_gui_t::relayout_channel_meters() {
    // The page reports only areas that moved; channels added at the end of
    // a list (or removed from it) often move none, yet the meters are laid
    // out by the channel count. Before the first report there is nothing to
    // lay out: the views are made then.
    if (rc_streaming_meters) layout_native_views();
}

// Creates whichever of the two video views is missing, sized from the current report and wired for
// drops.
void standalone_gui_t::ensure_video_views() {
    // Made on first use: a view costs a native window and a GL context, so
    // none is made before a picture or a drop needs it. Each has a window of
    // its own with the page's background (--c-bg) around the picture, so the
    // rest of the main window, the page, is still painted without GL. Each
    // takes drops for its tab and, once attached to its player, stays
    // attached (a video window borrows the player).
    const view_locations_t& l = view_locations;
    GtkWidget* parent = overlay.get_container();
    // The backdrop components are given as fractions of 255.
    const md::video_backdrop_t page_background{27 / 255.0f, 28 / 255.0f, 31 / 255.0f};
    if (!tr_video_view) {
        // Width and height are clamped to at least 1, so a view created before its area is
        // reported still gets a non-zero size.
        tr_video_view = std::make_shared<md::video_view_t>(std::max(1, l.tr_video_view_width),
                                                           std::max(1, l.tr_video_view_height), parent,
                                                           page_background);
        tr_video_view->set_drag_and_drop_sink(this, tr_video_view.get());
        // The transmit player is handed this view only while no separate video window holds it.
        if (!tr_video_window) transmitter.video_player().set_video_view(tr_video_view);
    }
    if (!rc_video_view) {
        rc_video_view = std::make_shared<md::video_view_t>(std::max(1, l.rc_video_view_width),
                                                           std::max(1, l.rc_video_view_height), parent,
                                                           page_background);
        rc_video_view->set_drag_and_drop_sink(this, rc_video_view.get());
        // The receive player may not exist yet. If not, the view stays unattached here.
        if (rc_video_player_ && !rc_video_window) rc_video_player_->set_video_view(rc_video_view);
    }
}

void standalone_gui_t::place_video_views() {
    // The current tab's view shows over the page's room for it while its
    // player has a picture; otherwise the page's own text shows there. A
    // view the page leaves no room for (its panel folded) is hidden.
    const view_locations_t& l = view_locations;
    // Hides the view when it is not due or its area is empty; otherwise it sizes, moves and shows
    // it, in that order.
    auto place = [](md::video_view_t* v, bool due, int32_t left, int32_t top, int32_t width, int32_t height) {
        if (!v) return;
        if (!due || width <= 0 || height <= 0) {
            v->show(false);
            return;
        }
        v->set_size(width, height);
        v->set_position(left, top);
        v->show(true);
    };
    const bool rc_tab = current_tab == current_tab_receive;
    const bool tr_loaded = transmitter.video_file_player().has_video();
    const bool rc_loaded = rc_video_player_ && rc_video_player_->is_loaded();
    // Views are created only for the current tab, and only when its player has a picture and the
    // page gave that area width.
    if (rc_tab ? rc_loaded && l.rc_video_view_width > 0 : tr_loaded && l.tr_video_view_width > 0) ensure_video_views();
    place(tr_video_view.get(), !rc_tab && tr_loaded, l.tr_video_view_left, l.tr_video_view_top, l.tr_video_view_width,
          l.tr_video_view_height);
    place(rc_video_view.get(), rc_tab && rc_loaded, l.rc_video_view_left, l.rc_video_view_top, l.rc_video_view_width,
          l.rc_video_view_height);
    // The receive view is cleared whenever its player has nothing loaded, whichever tab is
    // current.
    if (rc_video_view && !rc_loaded) rc_video_view->clear();
}

void standalone_gui_t::update_talkback_meters() {
    // The layout change is queued with call_on_gui_thread. The enabled flags are read as atomics
    // inside the closure, at the time it runs.
    call_on_gui_thread([this] {
        meter_view_t* v = usable(talkback_meters);
        if (!v) return;
        const view_locations_t& l = view_locations;
        // The width passed is the gap between the two lefts, which is half the view width set in
        // layout_native_views. Each meter is green when enabled and grey otherwise.
        v->set_meters(talkback_meter_layout(meter_source_talkback,
                                            static_cast<float>(l.listenback_location_left - l.talkback_location_left),
                                            mixer.talkback_enabled.load() ? meter_green : meter_grey,
                                            mixer.listenback_enabled.load() ? meter_green : meter_grey));
    });
}

void standalone_gui_t::update_tr_streaming_meter_colour() {
    // Only re-lays the transmit meters with the current channel count and streaming colour. Size
    // and position are left as the last layout set them.
    meter_view_t* v = usable(tr_streaming_meters);
    if (!v) return;
    v->set_meters(tr_meter_layout(current_tab_transmit, mixer.channel_count(current_tab_transmit),
                                  static_cast<float>(8 - view_locations.tr_streaming_channels_offset),
                                  transmitter.is_streaming() ? meter_purple : meter_grey));
}

void standalone_gui_t::release_native_views() {
    // The link may outlive the controller; nothing of ours stays on it.
    if (display_link) {
        // Both keys are dropped before the views go, so the link holds no callback that repaints a
        // released strip.
        display_link->unsubscribe(tr_waveform_key);
        display_link->unsubscribe(rc_waveform_key);
    }
    tr_audio_file_waveform.reset();
    rc_audio_file_waveform.reset();
    tr_video_view.reset();
    rc_video_view.reset();
    tr_streaming_meters.reset();
    rc_streaming_meters.reset();
    talkback_meters.reset();
    output_meter.reset();
    listenback_meter.reset();
    mixer_channel_meters.reset();
}

// --- waveform refresh ------------------------------------------------------------------------

void standalone_gui_t::configure_tr_waveform(int32_t slot) {
    // The pending flag is cleared first, so an update arriving during this pass can queue another
    // one.
    tr_waveform_config_pending_.store(false);
    // Counts passes per strip: index 0 is transmit, 1 is receive.
    ++waveform_configuration_passes[0];
    wv_view_t* v = usable(tr_audio_file_waveform);
    if (!v) return;
    const bool due = tr_waveform_due(slot);
    // Visibility changes only when it differs from the due state.
    if (due != v->is_visible()) v->show(due);
    std::lock_guard<std::mutex> l(tr_waveform_.lock);
    // Set under the record's lock. Repaints do nothing until a configuration pass has set it.
    tr_waveform_.configured = true;
}

void standalone_gui_t::configure_rc_waveform() {
    rc_waveform_config_pending_.store(false);
    ++waveform_configuration_passes[1];
    wv_view_t* v = usable(rc_audio_file_waveform);
    if (!v) return;
    // The receive colours are recomputed from the recording state on every pass.
    v->set_params(rc_waveform_params(mixer.rc_audio_recording));
    const bool due = rc_waveform_due();
    if (due != v->is_visible()) v->show(due);
    std::lock_guard<std::mutex> l(rc_waveform_.lock);
    rc_waveform_.configured = true;
}

void standalone_gui_t::update_tr_audio_file_waveform(int32_t slot, double position_sec, bool playing, bool force) {
    // A configuration pass is queued while the strip is not yet created, or when forced. The
    // compare-exchange lets at most one pass be pending at a time.
    if (!tr_waveform_made_.load() || force) {
        bool expected = false;
        if (tr_waveform_config_pending_.compare_exchange_strong(expected, true))
            call_on_gui_thread([this, slot] { configure_tr_waveform(slot); });
    }
    // The time is stamped only while playing. Repaints add the time elapsed since then to the
    // stored position.
    const int64_t now = playing ? steady_now() : 0;
    std::lock_guard<std::mutex> l(tr_waveform_.lock);
    tr_waveform_.position = position_sec;
    tr_waveform_.time = now;
    tr_waveform_.slot = slot;
    tr_waveform_.playing = playing;
    // The link is the GUI thread's: (un)subscribing is queued, under the
    // record's lock so the queue keeps the order of the decisions.
    const uint64_t s = tr_waveform_.subscription;
    // While playing, only the first call subscribes: the stored key marks an active subscription.
    // The link then repaints every frame, so no one-shot repaint is queued.
    if (playing) {
        if (s == 0) {
            tr_waveform_.subscription = tr_waveform_key;
            deferred_call([this] {
                if (display_link) display_link->subscribe([this] { repaint_tr_waveform(false); }, tr_waveform_key);
            });
        }
        return;
    }
    // On a stop or seek, the subscription is dropped once. A single one-shot repaint is then
    // queued, guarded by the pending flag that repaint_tr_waveform(true) clears.
    if (s != 0) {
        tr_waveform_.subscription = 0;
        deferred_call([this] {
            if (display_link) display_link->unsubscribe(tr_waveform_key);
        });
    }
    bool expected = false;
    if (tr_waveform_repaint_pending_.compare_exchange_strong(expected, true))
        deferred_call([this] { repaint_tr_waveform(true); });
}

void standalone_gui_t::update_rc_recorded_file_waveform(double position_sec, bool playing, bool force) {
    if (!rc_waveform_made_.load() || force) {
        bool expected = false;
        if (rc_waveform_config_pending_.compare_exchange_strong(expected, true))
            call_on_gui_thread([this] { configure_rc_waveform(); });
    }
    const int64_t now = playing ? steady_now() : 0;
    std::lock_guard<std::mutex> l(rc_waveform_.lock);
    rc_waveform_.position = position_sec;
    rc_waveform_.time = now;
    rc_waveform_.playing = playing;
    const uint64_t s = rc_waveform_.subscription;
    if (playing) {
        if (s == 0) {
            rc_waveform_.subscription = rc_waveform_key;
            deferred_call([this] {
                if (display_link) display_link->subscribe([this] { repaint_rc_waveform(); }, rc_waveform_key);
            });
        }
        return;
    }
    if (s != 0) {
        rc_waveform_.subscription = 0;
        deferred_call([this] {
            if (display_link) display_link->unsubscribe(rc_waveform_key);
        });
    }
    // The receive strip has no pending flag, so every non-playing update queues its own repaint.
    deferred_call([this] { repaint_rc_waveform(); });
}

void standalone_gui_t::repaint_tr_waveform(bool one_shot) {
    // Cleared first, so an update arriving during this repaint queues a fresh one.
    if (one_shot) tr_waveform_repaint_pending_.store(false);
    double position;
    int64_t time;
    int32_t slot;
    bool playing, configured;
    {
        std::lock_guard<std::mutex> l(tr_waveform_.lock);
        position = tr_waveform_.position;
        time = tr_waveform_.time;
        slot = tr_waveform_.slot;
        playing = tr_waveform_.playing;
        configured = tr_waveform_.configured;
    }
    wv_view_t* v = usable(tr_audio_file_waveform);
    if (!configured || !v) return;
    const std::shared_ptr<wv_data_source_it> source = transmitter.audio_waveform(slot);
    if (!source) return;
    // steady_now counts nanoseconds. elapsed_seconds truncates to microseconds, so 250,000,000 ns
    // adds 0.25 s: a position of 12.5 becomes 12.75.
    if (playing) position += elapsed_seconds(steady_now(), time);
    const wv_view_buffers_t b = v->get_buffers();
    // Nothing is drawn until the view has a positive width and both buffers.
    if (b.width <= 0 || !b.mins || !b.maxs) return;
    // Fills one min and one max per column of the strip, starting from the extrapolated position.
    source->slice(b.mins, b.maxs, position, b.width);
    v->commit();
}

void standalone_gui_t::repaint_rc_waveform() {
    double position;
    int64_t time;
    bool playing, configured;
    {
        std::lock_guard<std::mutex> l(rc_waveform_.lock);
        position = rc_waveform_.position;
        time = rc_waveform_.time;
        playing = rc_waveform_.playing;
        configured = rc_waveform_.configured;
    }
    wv_view_t* v = usable(rc_audio_file_waveform);
    if (!configured || !v) return;
    const std::shared_ptr<wv_data_source_it> source = mixer.get_rc_waveform_source();
    if (!source) return;
    if (playing) position += elapsed_seconds(steady_now(), time);
    const wv_view_buffers_t b = v->get_buffers();
    if (b.width <= 0 || !b.mins || !b.maxs) return;
    // While recording, the strip is filled from the source's tail, passing half the width as the
    // second count, instead of slicing at the playback position.
    if (mixer.rc_audio_recording)
        source->tail(b.mins, b.maxs, b.width, b.width / 2);
    else
        source->slice(b.mins, b.maxs, position, b.width);
    v->commit();
}
