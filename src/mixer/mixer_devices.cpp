// The mixer's devices: start and stop, block-size negotiation, the reaction
// to device notices, and device selection.
#include <algorithm>
#include <cstdio>

#include "codecs/resampler.h"
#include "devices/frontend/audio_devices.h"
#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"
#include "mixer/channels_mixer.h"
#include "mixer/mixer_text.h"

namespace {

// The entry of an ascending list nearest to `r`: r itself when listed or the
// list is empty, the first below it, the last above it, else the largest
// entry below r.
int32_t nearest_size(const std::vector<int32_t>& list, int32_t r) {
    // Worked examples: with the list {64, 128, 256}, r = 200 gives 128, r = 32 gives 64, r = 512
    // gives 256, and r = 128 gives 128.
    if (list.empty() || std::find(list.begin(), list.end(), r) != list.end()) return r;
    if (r < list.front()) return list.front();
    if (r > list.back()) return list.back();
    int32_t best = list.front();
    for (int32_t v : list)
        if (v < r) best = v;
    return best;
}

std::vector<int32_t> sizes_of(const std::shared_ptr<ad_cx_t>& device) {
    // The sizes are those the device offers at its current rate. They are sorted so the
    // intersection and nearest_size work on ascending lists.
    std::vector<int32_t> v = ad_buffer_sizes(device, ad_sample_rate(device));
    std::sort(v.begin(), v.end());
    return v;
}

bool usable(const std::shared_ptr<ad_cx_t>& device) { return device && ad_is_available(device); }

}  // namespace

std::string sample_rate_to_khz_text(double rate) {
    char buf[64];
    // The rate is printed with six decimals and then cut after the first decimal, without
    // rounding. 44100 gives "44.1 kHz", 48000 gives "48.0 kHz", and 22050 gives "22.0 kHz".
    std::snprintf(buf, sizeof buf, "%f", rate / 1000.0);
    std::string s = buf;
    const size_t dot = s.find('.');
    if (dot != std::string::npos && dot + 2 <= s.size()) s.resize(dot + 2);
    return s + " kHz";
}

// ---- start and stop ----

void channels_mixer_t::start_audio() {
    // device_mutex_ serialises start and stop, and `running` makes a repeated call do nothing.
    std::lock_guard<std::mutex> lock(device_mutex_);
    if (running) return;
    // Block memory and converter first (the channel lock is taken and
    // released inside), then the processors, then the devices.
    refresh_device_state();
    // The processors are prepared with the negotiated size and current rates before any device
    // starts, so the first callbacks find them ready.
    rc_processor.prepare(buffer_size, output_rate_.load());
    tr_processor.prepare(buffer_size, input_rate_.load());
    audio_callback_it* rc_cb = rc_processor.audio_callback();
    audio_callback_it* tr_cb = tr_processor.audio_callback();
    if (output_device && rc_cb != nullptr) ad_start(output_device, rc_cb);
    if (input_device && tr_cb != nullptr) ad_start(input_device, tr_cb);
    // The talkback device shares the transmit callback and the listenback device shares the
    // receive callback. Each is skipped when it is already the main device, so no device is
    // started twice.
    if (talkback_device && talkback_device != input_device && tr_cb != nullptr) ad_start(talkback_device, tr_cb);
    if (listenback_device && listenback_device != output_device && rc_cb != nullptr)
        ad_start(listenback_device, rc_cb);
    // A device knows its latency once started (an endpoint measures it at
    // its start, a driver's ports report it).
    const double rate = output_device ? ad_sample_rate(output_device) : 0.0;
    // Latency is turned from frames into seconds; for example, 480 frames at 48000 Hz give 0.01.
    // Both processors receive the output device's figure.
    const double latency = rate > 0.0 ? static_cast<double>(ad_latency(output_device, false)) / rate : 0.0;
    rc_processor.output_latency_changed(latency);
    tr_processor.output_latency_changed(latency);
    running = true;
    lgr_debug(lgr_area_audio, "======== PLAYBACK STARTED ========");
}

void channels_mixer_t::stop_audio() {
    std::lock_guard<std::mutex> lock(device_mutex_);
    // When audio is not running there is nothing to stop, and the network warning timeout is not
    // set either.
    if (!running) return;
    rc_processor.timeout_network_warning_messages(5000);
    audio_callback_it* rc_cb = rc_processor.audio_callback();
    audio_callback_it* tr_cb = tr_processor.audio_callback();
    // The stops mirror the starts in start_audio, under the same same-device checks.
    if (output_device && rc_cb != nullptr) ad_stop_sync(output_device, rc_cb);
    if (input_device && tr_cb != nullptr) ad_stop_sync(input_device, tr_cb);
    if (talkback_device && talkback_device != input_device && tr_cb != nullptr) ad_stop_sync(talkback_device, tr_cb);
    if (listenback_device && listenback_device != output_device && rc_cb != nullptr)
        ad_stop_sync(listenback_device, rc_cb);
    running = false;
    lgr_debug(lgr_area_audio, "======== PLAYBACK STOPPED ========");
}

// ---- block size ----

void channels_mixer_t::negotiate_devices_bs(int32_t requested) {
    // The mismatch flag and the common list are rebuilt on every negotiation. With neither device
    // usable they stay cleared and no size changes.
    buffer_size_mismatch = false;
    common_buffer_sizes.clear();
    const bool in_ok = usable(input_device);
    const bool out_ok = usable(output_device);
    if (in_ok && out_ok) {
        const std::vector<int32_t> li = sizes_of(input_device);
        const std::vector<int32_t> lo = sizes_of(output_device);
        // The common list is the intersection of the two lists and stays ascending because li is.
        for (int32_t v : li)
            if (std::find(lo.begin(), lo.end(), v) != lo.end()) common_buffer_sizes.push_back(v);
        int32_t d, m;
        if (!common_buffer_sizes.empty()) {
            // For example, input {64, 128, 256} and output {128, 256, 512} with a request of 200
            // give the common list {128, 256}, and both sides use 128.
            d = m = nearest_size(common_buffer_sizes, requested);
        } else {
            // With no common size, each side picks its own nearest size and the output is kept at
            // least the input's. For example, input {64} and output {128, 256} with a request of
            // 100 give input 64 and output 128.
            buffer_size_mismatch = true;
            d = nearest_size(li, requested);
            m = std::max(d, nearest_size(lo, requested));
            common_buffer_sizes = {m};
        }
        input_buffer_size = d;
        output_buffer_size = m;
        ad_set_buffer_size(input_device, d);
        ad_set_buffer_size(output_device, m);
        // The mixer's block size follows the output side.
        buffer_size = m;
    } else if (out_ok || in_ok) {
        const std::shared_ptr<ad_cx_t>& dev = out_ok ? output_device : input_device;
        // With one usable device, the offered list is that device's full list.
        common_buffer_sizes = sizes_of(dev);
        const int32_t s = nearest_size(common_buffer_sizes, requested);
        (out_ok ? output_buffer_size : input_buffer_size) = s;
        ad_set_buffer_size(dev, s);
        buffer_size = s;
    }
    lgr_debug(lgr_area_audio, "channels_mixer_t::negotiate_devices_bs id: %s od: %s has common_bs: %d common_bs: %d",
              get_device_name(true).c_str(), get_device_name(false).c_str(), buffer_size_mismatch ? 0 : 1,
              buffer_size);
}

void channels_mixer_t::set_buffer_size(int32_t frames) {
    if (frames == buffer_size) return;
    // The devices are stopped around the negotiation. The size that ends up in buffer_size can
    // differ from `frames`; for example, 200 against the list {128, 256} becomes 128.
    stop_audio();
    negotiate_devices_bs(frames);
    if (mixer_gui_it* g = gui()) g->notify_buffersize_list_changed();
    start_audio();
}

// ---- notices ----

void channels_mixer_t::on_gui_thread(std::function<void()> work) {
    // The work runs only while life_ still owns its object, so a notice queued for a mixer that no
    // longer lives is dropped.
    std::weak_ptr<int> alive = life_;
    auto guarded = [alive, w = std::move(work)] {
        if (alive.lock()) w();
    };
    if (mixer_gui_it* g = gui()) {
        g->call_on_gui_thread(std::move(guarded));
        return;
    }
    // Before the GUI controller attached itself: the process's GUI loop.
    evl::access_base_it& loop = *evl::get_ui_event_loop().get_access();
    // On the loop thread the work runs at once, inside this call; elsewhere it is posted to the
    // loop.
    if (loop.is_loop_thread())
        guarded();
    else
        loop.post(std::move(guarded));
}

void channels_mixer_t::audio_device_list_changed(const std::shared_ptr<adm_cx_t>&) {
    on_gui_thread([this] { handle_device_list_change(); });
}

void channels_mixer_t::audio_device_changed(const std::shared_ptr<adm_cx_t>&, const std::shared_ptr<ad_cx_t>& device,
                                            unsigned what) {
    // The device handle is captured by value, so it stays valid until the GUI thread handles the
    // notice.
    on_gui_thread([this, device, what] { handle_device_change(device, what); });
}

void channels_mixer_t::handle_device_change(const std::shared_ptr<ad_cx_t>& device, unsigned what) {
    if (!device) return;
    const bool is_in = device == input_device;
    const bool is_out = device == output_device;
    const bool is_tb = device == talkback_device;
    const bool is_lb = device == listenback_device;
    // Notices about devices the mixer does not use are ignored. One notice can carry several bits,
    // which are handled in the order below.
    if (!is_in && !is_out && !is_tb && !is_lb) return;
    mixer_gui_it* g = gui();

    if ((what & adcf_input_channels) && is_in) {
        stop_audio();
        input_channel_count = ad_num_input_channels(device);
        {
            std::shared_lock<std::shared_mutex> lock(mixer_lock);
            // mixer_lock is held shared while tr_channels is walked. Audio is stopped around the
            // recount, so no block runs on the old input count.
            for (auto& c : tr_channels) update_tr_channel_actual_input(*c);
        }
        start_audio();
        if ((g = gui())) g->notify_tr_channels_list_inputs_changed();
    }
    if ((what & adcf_output_channels) && is_out) {
        stop_audio();
        output_channel_count = ad_num_output_channels(device);
        {
            std::shared_lock<std::shared_mutex> lock(mixer_lock);
            for (auto& c : rc_channels) update_rc_channel_actual_output(*c);
        }
        // Run after the recount, so a master pair beyond the new output count is cleared before
        // audio restarts.
        const bool master_cleared = fit_master_outputs();
        start_audio();
        if ((g = gui())) {
            g->notify_rc_channels_list_outputs_changed();
            if (master_cleared) g->notify_master_outputs_changed();
        }
    }
    if (what & adcf_buffer_size) {
        const int32_t n = ad_buffer_size(device);
        for (int side = 0; side < 2; ++side) {
            const bool input = side == 0;
            if (input ? !is_in : !is_out) continue;
            std::atomic<int32_t>& stored = input ? input_buffer_size : output_buffer_size;
            int32_t& retries = input ? input_bs_retries : output_bs_retries;
            // A reported size equal to the stored one refills that side's budget of three retries.
            if (n == stored.load()) {
                retries = 3;
            } else if (retries > 0) {
                lgr_debug(lgr_area_audio,
                          input ? "channels_mixer_t::audio_device_changed Received Input Buffer Size: %d for device: %s"
                                : "channels_mixer_t::audio_device_changed, Received Output Buffer Size: %d for device: %s",
                          n, ad_name(device).c_str());
                --retries;
                // While retries remain, the mixer renegotiates to the device's size. The monitor
                // converter's block size on that side follows, at least 1.
                set_buffer_size(n);
                if (auto r = get_monitor_resampler()) {
                    resampler_params_t p = input ? shared::resampler_get_src_params(r) : shared::resampler_get_dst_params(r);
                    p.block_size = std::max(n, 1);
                    if (input)
                        shared::resampler_set_src_params(r, p);
                    else
                        shared::resampler_set_dst_params(r, p);
                }
            } else {
                // Once the retries are spent, the device's size is accepted as it is. The mismatch
                // flag is set when the other, distinct device reports a different size.
                retries = 3;
                const std::shared_ptr<ad_cx_t>& other = input ? output_device : input_device;
                if (other && other != device && ad_buffer_size(other) != n) buffer_size_mismatch = true;
                stored = n;
                // When the input and output are one device, only the input side notifies, so the
                // GUI is not told twice.
                if ((g = gui()) && (input || output_device != input_device)) g->notify_buffersize_list_changed();
            }
        }
    }
    if ((what & adcf_sample_rate) && (is_in || is_out)) {
        stop_audio();
        // Only an input rate change reloads the transmit audio files. Either side refreshes the
        // talkback formats before the restart.
        if (is_in) tr_processor.reload_audio_files();
        update_talkback_formats();
        start_audio();  // rebuilds the monitor converter at the new rates
        if ((g = gui())) {
            if (is_in) {
                g->notify_textContent_changed("status_tr_sample_rate_text", sample_rate_to_khz_text(get_input_sample_rate()));
                g->notify_sample_rate_list_changed(true);
            }
            if (is_out) {
                g->notify_textContent_changed("status_rc_sample_rate_text",
                                              sample_rate_to_khz_text(get_output_sample_rate()));
                g->notify_sample_rate_list_changed(false);
            }
        }
    }
    // A changed list of offered rates only refreshes the GUI lists; nothing is restarted.
    if ((what & adcf_sample_rates) && (g = gui())) {
        if (is_in) g->notify_sample_rate_list_changed(true);
        if (is_out) g->notify_sample_rate_list_changed(false);
    }
    if (what & adcf_availability) {
        const bool a = ad_is_available(device);
        lgr_debug(lgr_area_audio, "channels_mixer_t::audio_device_changed - Device is valid: %d", a ? 1 : 0);
        if (is_in || is_tb) {
            // A change in availability refills the retry budget for each side the device serves.
            input_bs_retries = 3;
            if ((g = gui())) g->notify_audio_device_list_changed(true);
        }
        if (is_out || is_lb) {
            output_bs_retries = 3;
            if ((g = gui())) g->notify_audio_device_list_changed(false);
        }
        if (a) {
            stop_audio();
            // Audio is restarted only when the device became available; a device that left keeps
            // running state until the list change lets it go.
            start_audio();  // counts the device's channels afresh
            // A device that could not tell its outputs or rate before does now.
            if (is_out && fit_master_outputs() && (g = gui())) g->notify_master_outputs_changed();
            if (is_tb || is_lb) update_talkback_formats();
        }
    }
    if (what & adcf_overload) {
        lgr_error(lgr_area_audio,
                  "channels_mixer_t::audio_device_changed adcf_overload for the device: %s ; Increase buffer size to "
                  "avoid sound drops!",
                  ad_name(device).c_str());
        if ((g = gui())) {
            gui_message_info_t m;
            m.panel_color = "#FF0303";
            m.text_color = "#FFFFFF";
            m.text = "A CPU overload error detected. Increase audio device buffer size in Settings";
            m.timer_time_ms = 5000;
            g->activate_info_message_panel(current_tab_transmit, m);
        }
        // An overload also refills the retries, so a later size change can be renegotiated.
        if (is_in || is_tb) input_bs_retries = 3;
        if (is_out || is_lb) output_bs_retries = 3;
    }
}

void channels_mixer_t::handle_device_list_change() {
    rescan_devices();  // lists the devices afresh
    const std::vector<std::shared_ptr<ad_cx_t>> inputs = adm_held_devices(devices_, true);
    const std::vector<std::shared_ptr<ad_cx_t>> outputs = adm_held_devices(devices_, false);
    auto listed = [](const std::vector<std::shared_ptr<ad_cx_t>>& list, const std::shared_ptr<ad_cx_t>& d) {
        return std::find(list.begin(), list.end(), d) != list.end();
    };
    // A device that left the list is let go as if "None" had been chosen. Its
    // handle may already read id 0 (the back-end let go of what it named), so
    // the selection's own "same id: nothing to do" check must not decide here.
    if (input_device && !listed(inputs, input_device)) apply_input_device(0);
    if (output_device && !listed(outputs, output_device)) apply_output_device(0);
    // A talkback or listenback device that left the list is set to none in the same way, without
    // the id check.
    if (talkback_device && !listed(inputs, talkback_device)) set_talkback_device(0, -1);
    if (listenback_device && !listed(outputs, listenback_device)) set_listenback_device(0, -1, -1);
    if (mixer_gui_it* g = gui()) {
        g->notify_audio_device_list_changed(true);
        g->notify_audio_device_list_changed(false);
    }
}

void channels_mixer_t::rescan_devices() {
    for (bool input : {true, false})
        for (const auto& d : adm_devices(devices_, input))
            if (ad_device_api(d) == ad_api_asio) ad_asio_request_reprobe(d);
    if (mixer_gui_it* g = gui(); g != nullptr && g->is_settings_view_open()) g->scan_asio_devices();
}

// ---- queries ----

std::shared_ptr<ad_cx_t> channels_mixer_t::device_by_id(int32_t id) const {
    // Always the manager's device object for the id, never one kept here: a
    // list that missed a JACK server for a moment (one that did not answer in
    // time) may have dropped an idle device's object, the next list makes a
    // new one under the same id, and a handle kept from before then reaches
    // nothing (no channels, rate 0, starts nothing, named "Unknown").
    return id == 0 ? nullptr : adm_device_by_id(devices_, id);
}

int32_t channels_mixer_t::get_device_id(bool input) const {
    const auto& d = input ? input_device : output_device;
    // An id of 0 means no device is selected, matching device_by_id.
    return d ? ad_device_id(d) : 0;
}

int32_t channels_mixer_t::get_talkback_listenback_device_id(bool talkback) const {
    const auto& d = talkback ? talkback_device : listenback_device;
    return d ? ad_device_id(d) : 0;
}

std::string channels_mixer_t::get_device_name(bool input) const {
    const auto& d = input ? input_device : output_device;
    // With no device, the name reads "None".
    return d ? ad_name(d) : std::string("None");
}

double channels_mixer_t::get_listenback_sample_rate() const { return device_rate_or_default(listenback_device); }

int32_t channels_mixer_t::find_device_id_by_uid(const std::string& text, bool input) const {
    // The first device whose instance uid matches wins. The function returns 0, meaning none, when
    // nothing matches.
    for (const auto& d : adm_devices(devices_, input))
        if (ad_instance_uid(d) == text) return ad_device_id(d);
    return 0;
}

int32_t channels_mixer_t::find_device_id_by_name(const std::string& text, bool input) const {
    for (const auto& d : adm_devices(devices_, input))
        if (ad_name(d) == text) return ad_device_id(d);
    return 0;
}

// ---- selection ----

void channels_mixer_t::set_input_device(int32_t id) {
    // Selecting the current id is a no-op; apply_input_device does the work unconditionally.
    if (id == get_device_id(true)) return;
    apply_input_device(id);
}

void channels_mixer_t::apply_input_device(int32_t id) {
    stop_audio();
    if (id != 0) {
        input_device = device_by_id(id);
        // An id the manager does not know gives a null device and a channel count of 0.
        input_channel_count = input_device ? ad_num_input_channels(input_device) : 0;
    } else {
        input_device.reset();
        input_channel_count = 0;
        // Choosing none also stops transmit streaming.
        tr_processor.set_streaming(false);
    }
    // Renegotiation keeps the current block size as the request, so the new device lands on its
    // nearest size.
    negotiate_devices_bs(buffer_size);
    {
        std::shared_lock<std::shared_mutex> lock(mixer_lock);
        for (auto& c : tr_channels) update_tr_channel_actual_input(*c);
    }
    tr_processor.reload_audio_files();
    start_audio();
    // Playback restart and file status updates run only when a GUI controller is attached.
    if (mixer_gui_it* g = gui()) {
        tr_processor.restart_audio_playback_if_playing();
        tr_processor.update_audio_files_status();
        g->notify_buffersize_list_changed();
        g->notify_tr_connection_status_changed();
        g->notify_audio_device_list_changed(true);
        g->notify_tr_channels_list_inputs_changed();
        g->notify_textContent_changed("status_input_text_audio", get_device_name(true));
        g->notify_textContent_changed("status_tr_sample_rate_text", sample_rate_to_khz_text(get_input_sample_rate()));
    }
}

void channels_mixer_t::set_output_device(int32_t id) {
    if (id == get_device_id(false)) return;
    apply_output_device(id);
}

void channels_mixer_t::apply_output_device(int32_t id) {
    // Dropping the output also drops a listenback that sits on it, before audio is stopped.
    if (id == 0 && listenback_device && listenback_device == output_device) set_listenback_device(0, -1, -1);
    stop_audio();
    if (id != 0) {
        std::shared_ptr<ad_cx_t> dev = device_by_id(id);
        // A listenback mixed into the master, with channel -2, follows the output to the new
        // device.
        if (listenback_device && listenback_device == output_device && listenback_output_channel_left == -2)
            listenback_device = dev;
        output_device = dev;
        output_channel_count = dev ? ad_num_output_channels(dev) : 0;
        if (listenback_device && listenback_device == output_device) {
            // A listenback on the output device is always mixed into the master pair.
            listenback_output_channel_left = -2;
            listenback_output_channel_right = -2;
        }
    } else {
        output_device.reset();
        output_channel_count = 0;
        // Without an output, the master pair is unassigned.
        master_output_left = -1;
        master_output_right = -1;
    }
    negotiate_devices_bs(buffer_size);
    {
        std::shared_lock<std::shared_mutex> lock(mixer_lock);
        for (auto& c : rc_channels) update_rc_channel_actual_output(*c);
    }
    // Its result is not needed here, since the GUI is told about the master outputs in any case.
    fit_master_outputs();
    start_audio();
    if (mixer_gui_it* g = gui()) {
        g->notify_master_outputs_changed();
        g->update_rc_gradient_line();
        g->notify_buffersize_list_changed();
        g->update_listenback_output_text();
        g->notify_audio_device_list_changed(false);
        g->notify_rc_channels_list_outputs_changed();
        g->notify_mixer_listenback_channel_changed();
        g->notify_textContent_changed("status_output_text_audio", get_device_name(false));
        g->notify_textContent_changed("status_rc_sample_rate_text", sample_rate_to_khz_text(get_output_sample_rate()));
    }
}

bool channels_mixer_t::fit_master_outputs() {
    // A device whose driver did not open (a JACK server still starting)
    // cannot tell its outputs: the pair waits for the device to report them.
    if (output_device && !ad_is_available(output_device)) return false;
    // The pair fits while its left index leaves room for the right one. With 2 outputs, left may
    // be at most 0. With 0 outputs, even -1 fails the test, and the pair is reset and true is
    // returned.
    if (master_output_left <= output_channel_count.load() - 2) return false;
    master_output_left = -1;
    master_output_right = -1;
    return true;
}

void channels_mixer_t::prepare_side_device(const std::shared_ptr<ad_cx_t>& device) {
    // Only a side device that is not also the main input or output is reconfigured.
    if (!device || device == input_device || device == output_device) return;
    double rate = ad_sample_rate(device);
    // Except on WASAPI, a side device is moved to 48000 Hz, and the rate is read back in case the
    // device refused.
    if (ad_device_api(device) != ad_api_wasapi && rate != 48000.0) {
        ad_set_sample_rate(device, 48000.0);
        rate = ad_sample_rate(device);
    }
    // The buffer is set to one hundredth of the rate, i.e. 10 ms: 480 frames at 48000 Hz, or 441
    // at 44100 on WASAPI.
    if (static_cast<double>(ad_buffer_size(device)) * 100.0 != rate)
        ad_set_buffer_size(device, static_cast<int32_t>(rate / 100.0));
}

void channels_mixer_t::set_talkback_device(int32_t id, int32_t input_index) {
    bool selected = false;
    // None first: a device that left the list may no longer tell its id.
    if (id == 0 || id != get_talkback_listenback_device_id(true)) {
        stop_audio();
        talkback_device = device_by_id(id);
        prepare_side_device(talkback_device);
        start_audio();
        selected = talkback_device != nullptr;
    }
    if (talkback_device) {
        // The input index is written under the exclusive mixer_lock.
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        talkback_input_channel_index = input_index;
    } else {
        talkback_meter.reset();
    }
    // Formats are refreshed only when a device was newly selected. The connections are revalidated
    // in every case.
    if (selected) update_talkback_formats();
    talkback_revalidate_all_connections();
    if (mixer_gui_it* g = gui()) g->update_talkback_input_text();
}

void channels_mixer_t::set_listenback_device(int32_t id, int32_t left, int32_t right) {
    // The device is reapplied unless the same non-zero id is chosen again; an id of 0 always
    // reapplies.
    if (!(id != 0 && id == get_talkback_listenback_device_id(false))) {
        stop_audio();
        listenback_device = device_by_id(id);
        prepare_side_device(listenback_device);
        start_audio();
    }
    if (listenback_device) {
        const bool on_output = listenback_device == output_device;
        // -2, meaning mixed into the master, is kept only when listenback is on the output device;
        // elsewhere it becomes -1. For example, (-2, -2) on a separate device becomes (-1, -1).
        listenback_output_channel_left = (left == -2 && !on_output) ? -1 : left;
        listenback_output_channel_right = (right == -2 && !on_output) ? -1 : right;
        update_talkback_formats();
    } else {
        listenback_output_channel_left = -1;
        listenback_output_channel_right = -1;
    }
    talkback_revalidate_all_connections();
    if (!listenback_device) {
        listenback_meter.reset();
        listenback_out_meter.reset();
    }
    if (mixer_gui_it* g = gui()) {
        g->update_listenback_output_text();
        g->notify_mixer_listenback_channel_changed();
    }
}

void channels_mixer_t::select_default_devices() {
    // Each side is set only when the manager reports a default. The set_ functions skip a device
    // that is already selected.
    if (auto d = adm_default_device(devices_, true)) set_input_device(ad_device_id(d));
    if (auto d = adm_default_device(devices_, false)) set_output_device(ad_device_id(d));
}

void channels_mixer_t::set_input_sample_rate(double rate) {
    // A rate of 0, or no device, leaves the rate unchanged.
    if (input_device && rate != 0.0) ad_set_sample_rate(input_device, rate);
}

void channels_mixer_t::set_output_sample_rate(double rate) {
    if (output_device && rate != 0.0) ad_set_sample_rate(output_device, rate);
}
