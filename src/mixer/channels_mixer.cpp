/*
 * Owns the transmit and receive channel lists, the per-block sample memory that parallels them,
 * the master buffers, the meter stores, the monitor converter and the talkback connections, and
 * answers meter requests in dB. List changes run on one thread. New block memory is built before
 * `mixer_lock` is taken exclusively, `install_block_memory` swaps it in, and the old arrays are
 * freed after the lock ends. Each install also resizes the meter stores and sets their rates from
 * the devices. After a change the processors are prepared again, and the transmit side also
 * rebuilds the monitor converter and its stream channel count.
 */
#include "mixer/channels_mixer.h"

#include <algorithm>
#include <cmath>

#include "codecs/resampler.h"
#include "devices/frontend/audio_devices.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/presenter.h"
#include "mixer/rc_audio_media.h"
#include "mixer/tb_link.h"

namespace {

// Zeroed samples that nothing here writes; every new buffer-pointer slot points at it.
alignas(64) float g_silence[mixer_max_block_frames] = {};

constexpr const char* channel_limit_text =
    "Channel limit reached. The maximum number of streaming channels allowed is 128";
constexpr const char* remove_while_streaming_text = "Streaming in progress.\nAre you sure you want to remove channels?";

// The actual input of an assigned source code: a device input below the
// input count (this includes -1), an existing player channel, else none.
int32_t resolve_tr_input(int32_t assigned, int32_t inputs, int32_t audio_channels, int32_t video_channels) {
    // Below the device input count is a device input (negative codes pass unchanged), 1000 and up
    // an audio player channel, 2000 and up a video player channel. With 8 inputs and 4 audio
    // player channels, 5 and 1003 are kept, while 9 and 1004 become -1.
    if (assigned < inputs) return assigned;
    if (assigned >= 1000 && assigned < 1000 + audio_channels) return assigned;
    if (assigned >= 2000 && assigned < 2000 + video_channels) return assigned;
    return -1;
}

}  // namespace

float* mixer_silence_buffer() noexcept { return g_silence; }

float mixer_meter_floor() noexcept {
    // 10^-3.6 is the -72 dB floor as a linear amplitude, about 0.000251.
    static const float floor = static_cast<float>(std::pow(10.0, -3.6));
    return floor;
}

float mixer_meter_ceiling() noexcept {
    // 10^0.6 is +12 dB as a linear amplitude, about 3.98.
    static const float ceiling = static_cast<float>(std::pow(10.0, 0.6));
    return ceiling;
}

channels_mixer_t::channels_mixer_t(mixer_tr_processor_it& transmitter, mixer_rc_processor_it& receiver)
    : channels_mixer_t(transmitter, receiver, adm_instance()) {}

channels_mixer_t::channels_mixer_t(mixer_tr_processor_it& transmitter, mixer_rc_processor_it& receiver,
                                   std::shared_ptr<adm_cx_t> devices)
    : tr_processor(transmitter),
      rc_processor(receiver),
      rc_audio_media_(std::make_unique<rc_audio_media_t>(*this)),
      devices_(std::move(devices)) {
    // rc_media_ starts at the owned media object; set_rc_media may later point it elsewhere.
    rc_media_ = rc_audio_media_.get();
    // The device manager learns its drivers now: the device menus show the
    // devices it holds.
    (void)adm_devices(devices_, true);
    adm_subscribe(devices_, this);
    tr_processor.set_mixer(this);
    rc_processor.set_mixer(this);
    {
        // The lists are still empty, so this first install mostly sets the master buffers and the
        // meter rates.
        block_memory_t memory = make_block_memory(0, 0, wanted_block_capacity());
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        resize_master(2);
        block_capacity_ = wanted_block_capacity();
        install_block_memory(memory);
    }
}

channels_mixer_t::~channels_mixer_t() {
    // No notice runs or starts once this returns; posted ones find `life_` gone.
    adm_unsubscribe(devices_, this);
    life_.reset();
    if (talkback_timer_) talkback_timer_->stop();
    stop_audio();
    // `main` releases the mixer last, after both processors: their references
    // are dangling here and must not be touched.
    for (int32_t k : {0, 1, 2, 3, 4, 6, 7, 8}) meter_store(k)->reset();
    lgr_debug(lgr_area_websocket, "channels_mixer_t::~channels_mixer_t - Bye Bye");
}

void channels_mixer_t::set_rc_media(rc_media_it* media) {
    std::unique_lock<std::shared_mutex> lock(mixer_lock);
    rc_media_ = media;
}

// ---- sizing ----

double channels_mixer_t::device_rate_or_default(const std::shared_ptr<ad_cx_t>& device) {
    // No device, or a rate of zero or less, reads as 48000 Hz.
    if (!device) return 48000.0;
    const double r = ad_sample_rate(device);
    return r > 0.0 ? r : 48000.0;
}

int32_t channels_mixer_t::wanted_block_capacity() const {
    // The largest of the three sizes, at least 1 and at most mixer_max_block_frames: sizes of 256,
    // 512 and 1024 give 1024 when that limit allows.
    int32_t cap = std::max({buffer_size, input_buffer_size.load(), output_buffer_size.load(), 1});
    return std::min(cap, mixer_max_block_frames);
}

// Built without the mixer lock, so the allocation happens outside it. Each channel gets capacity
// samples, and every pointer list starts at the silence buffer; mix buffers cover the channels of
// both lists.
channels_mixer_t::block_memory_t channels_mixer_t::make_block_memory(size_t ntr, size_t nrc, int32_t capacity) {
    const size_t cap = static_cast<size_t>(std::max(capacity, 0));
    block_memory_t m;
    m.tr_samples.assign(ntr * cap, 0.0f);
    m.tr_buffers.assign(ntr, mixer_silence_buffer());
    m.monitor_samples.assign(ntr * cap, 0.0f);
    m.rc_samples.assign(nrc * cap, 0.0f);
    m.rc_buffers.assign(nrc, mixer_silence_buffer());
    m.rc_record_buffers.assign(nrc, mixer_silence_buffer());
    m.mix_buffers.assign(ntr + nrc, mixer_silence_buffer());
    return m;
}

// The caller holds mixer_lock exclusively. The swap leaves the old arrays in m, so they are freed
// when the caller's memory leaves scope, after its lock has been released.
void channels_mixer_t::install_block_memory(block_memory_t& m) {
    ++lists_generation_;
    tr_samples.swap(m.tr_samples);
    tr_buffers.swap(m.tr_buffers);
    monitor_samples_.swap(m.monitor_samples);
    rc_samples.swap(m.rc_samples);
    rc_buffers.swap(m.rc_buffers);
    rc_record_buffers.swap(m.rc_record_buffers);
    mix_buffers_.swap(m.mix_buffers);
    rc_record_count_ = 0;
    const float in_rate = static_cast<float>(input_rate_.load());
    const float out_rate = static_cast<float>(output_rate_.load());
    const int32_t ntr = static_cast<int32_t>(tr_channels.size());
    const int32_t nrc = static_cast<int32_t>(rc_channels.size());
    // Transmit meters run at the input rate and receive meters at the output rate, each sized to
    // its list.
    for (meter_store_t* store : {&tr_streaming_meter, &tr_mixer_meter}) {
        store->set_sample_rate(in_rate);
        store->resize(ntr);
    }
    for (meter_store_t* store : {&rc_streaming_meter, &rc_mixer_meter}) {
        store->set_sample_rate(out_rate);
        store->resize(nrc);
    }
}

void channels_mixer_t::resize_master(int32_t channels) {
    // At least two master channels. Each one gets a full mixer_max_block_frames block regardless
    // of block_capacity_, and the pointers are rebuilt because assign may move the samples.
    channels = std::max(channels, 2);
    master_samples_.assign(static_cast<size_t>(channels) * mixer_max_block_frames, 0.0f);
    master_buffers_.resize(static_cast<size_t>(channels));
    for (int32_t c = 0; c < channels; ++c) master_buffers_[c] = master_samples_.data() + c * mixer_max_block_frames;
    master_meter.set_sample_rate(static_cast<float>(output_rate_.load()));
    master_meter.resize(channels);
    // The talkback and listenback meters are mono and use their own devices' rates, or 48000 Hz
    // without a device.
    talkback_meter.set_sample_rate(static_cast<float>(device_rate_or_default(talkback_device)));
    talkback_meter.resize(1);
    listenback_meter.set_sample_rate(static_cast<float>(device_rate_or_default(listenback_device)));
    listenback_meter.resize(1);
    listenback_out_meter.set_sample_rate(static_cast<float>(output_rate_.load()));
    listenback_out_meter.resize(1);
}

void channels_mixer_t::refresh_device_state() {
    input_rate_ = device_rate_or_default(input_device);
    output_rate_ = device_rate_or_default(output_device);
    input_channel_count = input_device ? ad_num_input_channels(input_device) : 0;
    output_channel_count = output_device ? ad_num_output_channels(output_device) : 0;
    output_id_.store(output_device.get());
    listenback_id_.store(listenback_device.get());
    {
        // The lists change only on this thread: their sizes hold until the lock.
        const int32_t capacity = wanted_block_capacity();
        block_memory_t memory = make_block_memory(tr_channels.size(), rc_channels.size(), capacity);
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        block_capacity_ = capacity;
        // The master channel count stays the same; the rebuild gives the master and device meters
        // the new rates.
        resize_master(static_cast<int32_t>(master_buffers_.size()));
        install_block_memory(memory);
    }
    // Called after the lock, since the rebuild takes mixer_lock itself and reads channel_count,
    // which takes it shared.
    rebuild_monitor_resampler();
}

// ---- monitor converter ----

void channels_mixer_t::rebuild_monitor_resampler() {
    std::shared_ptr<shared::resampler_t> fresh;
    // Both devices must exist and be available; otherwise the converter becomes null.
    if (input_device && output_device && ad_is_available(input_device) && ad_is_available(output_device)) {
        const bool drift = app_config().audio_clock_drift_compensation;
        resampler_params_t src;
        src.rate = device_rate_or_default(input_device);
        src.device = input_device.get();
        // With drift compensation each side is clocked by its own device; without it, both clock
        // pointers stay null.
        src.clock = drift ? input_device.get() : nullptr;
        src.block_size = std::max(ad_buffer_size(input_device), 1);
        resampler_params_t dst;
        dst.rate = device_rate_or_default(output_device);
        dst.device = output_device.get();
        dst.clock = drift ? output_device.get() : nullptr;
        dst.block_size = std::max(ad_buffer_size(output_device), 1);
        // One converter channel per transmit channel, and at least one.
        const int channels = std::max(channel_count(0), 1);
        fresh = shared::resampler_create(channels, src, dst);
    }
    std::shared_ptr<shared::resampler_t> old;
    {
        // The audio paths use the converter only with the channel lock held
        // shared, so once this exclusive hold ends none of them still holds
        // the old one: it is released here, on the GUI thread.
        std::unique_lock<std::shared_mutex> channels(mixer_lock);
        std::lock_guard<std::mutex> lock(monitor_resampler_mutex_);
        old = std::move(monitor_resampler_);
        monitor_resampler_ = std::move(fresh);
    }
}

std::shared_ptr<shared::resampler_t> channels_mixer_t::get_monitor_resampler() const {
    // Returns a shared copy, so the caller keeps its converter alive even if a rebuild replaces
    // it.
    std::lock_guard<std::mutex> lock(monitor_resampler_mutex_);
    return monitor_resampler_;
}

// ---- lists ----

int32_t channels_mixer_t::channel_count_unlocked(int32_t tab) const {
    return static_cast<int32_t>(list_of(tab).size());
}

int32_t channels_mixer_t::channel_count(int32_t tab) const {
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    return channel_count_unlocked(tab);
}

channels_mixer_t::channel_ptr_t channels_mixer_t::get_channel(int32_t tab, int32_t index) const {
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    // An out-of-range index gives null; the shared pointer keeps the channel alive after a later
    // removal from the list.
    const auto& list = list_of(tab);
    if (index < 0 || index >= static_cast<int32_t>(list.size())) return nullptr;
    return list[index];
}

int32_t channels_mixer_t::last_rc_channel_of_session(uint32_t session_id) const {
    // Searches backward for the session's last channel and returns -1 if there is none. It takes
    // no lock, so callers either hold mixer_lock or run on the thread that changes the lists.
    for (int32_t i = static_cast<int32_t>(rc_channels.size()) - 1; i >= 0; --i)
        if (rc_channels[i]->session_id == static_cast<int32_t>(session_id)) return i;
    return -1;
}

int32_t channels_mixer_t::first_rc_channel_of_session(uint32_t session_id) const {
    for (size_t i = 0; i < rc_channels.size(); ++i)
        if (rc_channels[i]->session_id == static_cast<int32_t>(session_id)) return static_cast<int32_t>(i);
    return -1;
}

int32_t channels_mixer_t::count_rc_channels_of_session_unlocked(uint32_t session_id) const {
    // Counts without a lock; count_rc_channels_of_session is the locked form.
    return static_cast<int32_t>(std::count_if(rc_channels.begin(), rc_channels.end(), [&](const channel_ptr_t& c) {
        return c->session_id == static_cast<int32_t>(session_id);
    }));
}

int32_t channels_mixer_t::count_rc_channels_of_session(uint32_t session_id) const {
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    return count_rc_channels_of_session_unlocked(session_id);
}

// Lowest index in [0, count) that no channel of the tab uses, comparing actual outputs on tab 1
// and actual inputs otherwise. count <= 0 gives the list size. With none free, tab 1 gives -1 and
// other tabs give the list size. Example: count 4 with inputs 0 and 1 in use gives 2.
int32_t channels_mixer_t::first_free_channel(int32_t tab, int32_t count) const {
    const auto& list = list_of(tab);
    const int32_t size = static_cast<int32_t>(list.size());
    if (count <= 0) return size;
    int32_t result = tab == 1 ? -1 : size;
    for (int32_t i = 0; i < count; ++i) {
        const bool used = std::any_of(list.begin(), list.end(), [&](const channel_ptr_t& c) {
            return (tab == 1 ? c->actual_output.load() : c->actual_input.load()) == i;
        });
        if (!used) {
            result = i;
            break;
        }
    }
    // A free output that belongs to the master or listenback pair is refused outright as -1; the
    // search does not move on to the next free one.
    if (tab == 1 && result >= 0 &&
        (result == master_output_left || result == master_output_right || result == listenback_output_channel_left ||
         result == listenback_output_channel_right))
        result = -1;
    return result;
}

void channels_mixer_t::update_tr_channel_actual_input(streaming_channel_t& ch) {
    ch.actual_input = resolve_tr_input(ch.assigned_input, input_channel_count.load(),
                                       tr_processor.audio_player_channel_count(),
                                       tr_processor.video_player_channel_count());
}

void channels_mixer_t::update_rc_channel_actual_output(streaming_channel_t& ch) {
    const int32_t a = ch.assigned_output;
    // Outputs below the device's output count are kept, negative codes included; the rest become
    // -1.
    ch.actual_output = a < output_channel_count.load() ? a : -1;
}

void channels_mixer_t::show_channel_limit_message() {
    mixer_gui_it* g = gui();
    if (g == nullptr) return;
    gui_message_info_t m;
    m.panel_color = "#FF0303";
    m.text_color = "#FFFFFF";
    m.text = channel_limit_text;
    m.timer_time_ms = 3000;
    g->activate_info_message_panel(current_tab_transmit, m);
}

void channels_mixer_t::add_tr_channels(int32_t n) {
    // Asked before the lock: the processor may read the mixer.
    const int32_t audio_ch = tr_processor.audio_player_channel_count();
    const int32_t video_ch = tr_processor.video_player_channel_count();
    // Room left under mixer_max_channels; asking for more than fits sets limit. With room for 2
    // and n = 5, two channels are added and the message shows.
    const size_t room = static_cast<size_t>(mixer_max_channels) - std::min(tr_channels.size(), size_t(mixer_max_channels));
    const size_t adding = std::min(static_cast<size_t>(std::max(n, 0)), room);
    const bool limit = static_cast<size_t>(std::max(n, 0)) > adding;
    block_memory_t memory = make_block_memory(tr_channels.size() + adding, rc_channels.size(), block_capacity_);
    {
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        for (size_t k = 0; k < adding; ++k) {
            auto ch = std::make_shared<streaming_channel_t>();
            ch->channel_label = "Channel " + std::to_string(tr_channels.size() + 1);
            // Each new channel's input is set before the next search, so several channels added at
            // once take successive free inputs.
            ch->assigned_input = first_free_channel(0, input_channel_count.load());
            ch->actual_input = resolve_tr_input(ch->assigned_input, input_channel_count.load(), audio_ch, video_ch);
            tr_channels.push_back(std::move(ch));
        }
        install_block_memory(memory);
    }
    // The message and the follow-up run after the lock, since both call into the GUI and the
    // processor.
    if (limit) show_channel_limit_message();
    after_tr_list_change();
}

void channels_mixer_t::after_tr_list_change() {
    // Rebuilt first, because the converter's channel count is the transmit list size.
    rebuild_monitor_resampler();
    apply_tr_stream_channel_count();
    tr_processor.prepare(buffer_size, input_rate_.load());
    if (mixer_gui_it* g = gui()) g->connection_status_changed();
}

void channels_mixer_t::remove_tr_channels(const nlohmann::json& indexes) {
    if (tr_processor.is_streaming() &&
        shared::presenter().ask_yes_no("", remove_while_streaming_text, shared::answer_e::no) != shared::answer_e::yes)
        return;
    // Marked on this thread, the only one that changes the list; the audio
    // threads never read the mark.
    const int64_t count = static_cast<int64_t>(tr_channels.size());
    if (indexes.is_array()) {
        for (const auto& v : indexes) {
            if (!v.is_number()) continue;
            const double d = v.get<double>();
            // Negative, NaN and out-of-range indexes are skipped. A fractional one is truncated,
            // so 2.7 marks channel 2, and repeated indexes mark the same channel once.
            if (!(d >= 0.0) || d >= static_cast<double>(count)) continue;
            tr_channels[static_cast<size_t>(d)]->marked_for_removal = true;
        }
    }
    const size_t kept = static_cast<size_t>(std::count_if(tr_channels.begin(), tr_channels.end(),
                                                          [](const channel_ptr_t& c) { return !c->marked_for_removal; }));
    // kept matches the list after the erase below, so the new memory fits it.
    block_memory_t memory = make_block_memory(kept, rc_channels.size(), block_capacity_);
    bool empty = false;
    {
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        tr_channels.erase(std::remove_if(tr_channels.begin(), tr_channels.end(),
                                         [](const channel_ptr_t& c) { return c->marked_for_removal; }),
                          tr_channels.end());
        install_block_memory(memory);
        empty = tr_channels.empty();
    }
    if (empty) {
        // The transmit list is never left empty: one fresh channel is added, and add_tr_channels
        // runs the follow-up itself.
        add_tr_channels(1);
        return;
    }
    after_tr_list_change();
}

void channels_mixer_t::add_rc_channels(int32_t count, uint32_t session_id) {
    if (count == 0) return;
    // A negative count removes that many channels of the session, last one first.
    if (count < 0) {
        for (int32_t k = 0; k < -count; ++k) remove_rc_channel_of_session(session_id);
        return;
    }
    const std::string color = rc_processor.session_color(session_id);
    block_memory_t memory =
        make_block_memory(tr_channels.size(), rc_channels.size() + static_cast<size_t>(count), block_capacity_);
    {
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        for (int32_t k = 0; k < count; ++k) {
            auto ch = std::make_shared<streaming_channel_t>();
            ch->mixer_muted = false;
            ch->session_id = static_cast<int32_t>(session_id);
            ch->session_color = color;
            const int32_t last = last_rc_channel_of_session(session_id);
            // New channels go right after the session's last one, or at the end for a new session,
            // which keeps a session's channels together.
            const size_t at = last < 0 ? rc_channels.size() : static_cast<size_t>(last) + 1;
            // Left, right, left... by the channel's place in its own session,
            // so a session's pairs stay left-right whatever plays beside it.
            const int32_t place = count_rc_channels_of_session_unlocked(session_id);
            // place is counted before insertion: 0 goes left, 1 right, 2 left again.
            ch->panner_val = (place % 2 == 0) ? -1.0 : 1.0;
            rc_channels.insert(rc_channels.begin() + static_cast<std::ptrdiff_t>(at), std::move(ch));
        }
        // A session of one channel is mono: it plays in the middle. When more
        // channels come, the first goes left again unless the user moved it.
        streaming_channel_t& first = *rc_channels[static_cast<size_t>(first_rc_channel_of_session(session_id))];
        const int32_t total = count_rc_channels_of_session_unlocked(session_id);
        // Example: a session holds one centred channel and one more is added. The new one has
        // place 1 and goes right; total is 2 and total - count is 1, so the first moves from
        // centre to left.
        if (total == 1)
            first.panner_val = 0.0;
        else if (total - count == 1 && first.panner_val == 0.0)
            first.panner_val = -1.0;
        install_block_memory(memory);
    }
    rc_processor.prepare(buffer_size, output_rate_.load());
}

void channels_mixer_t::remove_rc_channel_of_session(uint32_t session_id) {
    // The list changes only on this thread: the index holds until the lock.
    const int32_t k = last_rc_channel_of_session(session_id);
    // If the session has no channel, memory is rebuilt at the same count and nothing is erased.
    block_memory_t memory = make_block_memory(tr_channels.size(), rc_channels.size() - (k >= 0 ? 1 : 0), block_capacity_);
    {
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        if (k >= 0) rc_channels.erase(rc_channels.begin() + k);
        install_block_memory(memory);
    }
    rc_processor.prepare(buffer_size, output_rate_.load());
}

void channels_mixer_t::apply_tr_stream_channel_count() {
    // Asked before the lock, as in add_tr_channels.
    const int32_t limit = tr_processor.max_stream_channels();
    const int32_t inputs = input_channel_count.load();
    const int32_t audio_ch = tr_processor.audio_player_channel_count();
    const int32_t video_ch = tr_processor.video_player_channel_count();
    int32_t n = 0;
    {
        std::shared_lock<std::shared_mutex> lock(mixer_lock);
        for (size_t i = 0; i < tr_channels.size(); ++i) {
            streaming_channel_t& ch = *tr_channels[i];
            ch.actual_input = resolve_tr_input(ch.assigned_input, inputs, audio_ch, video_ch);
            // Channels at or beyond the stream limit are disabled and lose their input: 10
            // channels with a limit of 8 disable the last two and name the stream Channels 1-8.
            const bool beyond = static_cast<int32_t>(i) >= limit;
            ch.disabled = beyond;
            if (beyond) ch.actual_input = -1;
        }
        n = std::min(static_cast<int32_t>(tr_channels.size()), limit);
    }
    tr_processor.set_stream_name("Channels 1-" + std::to_string(n));
    if (mixer_gui_it* g = gui()) g->notify_tr_channels_list_changed();
}

// ---- talkback connections ----

std::shared_ptr<tb_encoder_it> channels_mixer_t::get_talkback_connection(uint32_t session_id) const {
    std::shared_lock<std::shared_mutex> lock(talkback_lock_);
    // Session 0 is the mixer's own connection; any other session is looked up in the map and gives
    // null when absent.
    if (session_id == 0) return own_talkback_;
    auto it = talkback_connections_.find(session_id);
    return it != talkback_connections_.end() ? it->second : nullptr;
}

void channels_mixer_t::set_talkback_connection(uint32_t session_id, std::shared_ptr<tb_encoder_it> connection) {
    std::shared_ptr<tb_encoder_it> old;
    {
        std::unique_lock<std::shared_mutex> lock(talkback_lock_);
        // Session 0 replaces the own connection, even with null. For other sessions, a connection
        // fills or replaces the map slot and null removes it.
        if (session_id == 0) {
            old = std::exchange(own_talkback_, std::move(connection));
        } else if (connection) {
            auto& slot = talkback_connections_[session_id];
            old = std::exchange(slot, std::move(connection));
        } else {
            auto it = talkback_connections_.find(session_id);
            if (it != talkback_connections_.end()) {
                old = std::move(it->second);
                talkback_connections_.erase(it);
            }
        }
    }
    // `old` ends its connection here, outside the lock.
}

talkback_link_e channels_mixer_t::talkback_link_state() const { return talkback_link().state; }

talkback_link_t channels_mixer_t::talkback_link() const {
    std::shared_lock<std::shared_mutex> lock(talkback_lock_);
    talkback_link_t link;
    // If any connection is connected, the link is connected and its problem text is cleared at the
    // end. Otherwise any connecting one makes it connecting, and the problem is the first
    // non-empty text in visiting order, the own connection first.
    auto look = [&link](const std::shared_ptr<tb_encoder_it>& c) {
        if (!c) return;
        if (c->is_connected()) {
            link.state = talkback_link_connected;
            return;
        }
        if (link.state == talkback_link_not_connected && c->is_connecting()) link.state = talkback_link_connecting;
        if (link.problem.empty()) link.problem = c->problem_text();
    };
    look(own_talkback_);
    for (const auto& e : talkback_connections_) look(e.second);
    if (link.state == talkback_link_connected) link.problem.clear();
    return link;
}

std::vector<uint32_t> channels_mixer_t::talkback_session_ids() const {
    std::shared_lock<std::shared_mutex> lock(talkback_lock_);
    std::vector<uint32_t> ids;
    ids.reserve(talkback_connections_.size());
    // Only the map's keys; the own connection of session 0 is not among them.
    for (const auto& e : talkback_connections_) ids.push_back(e.first);
    return ids;
}

// ---- meters ----

meter_store_t* channels_mixer_t::meter_store(int32_t kind) noexcept {
    // Both master kinds share one store; an unknown kind gives null.
    switch (kind) {
        case mmk_tr_streaming: return &tr_streaming_meter;
        case mmk_tr_mixer: return &tr_mixer_meter;
        case mmk_rc_streaming: return &rc_streaming_meter;
        case mmk_rc_mixer: return &rc_mixer_meter;
        case mmk_master:
        case mmk_master_loudest: return &master_meter;
        case mmk_talkback: return &talkback_meter;
        case mmk_listenback: return &listenback_meter;
        case mmk_listenback_out: return &listenback_out_meter;
        default: return nullptr;
    }
}

void channels_mixer_t::get_meter_data(std::vector<float>& out, int32_t kind, bool peak) {
    meter_store_t* store = meter_store(kind);
    if (store == nullptr) return;
    const float lo = mixer_meter_floor();
    const float hi = mixer_meter_ceiling();
    // Clamping to 10^-3.6 .. 10^0.6 keeps log10 finite: a silent 0 reads -72 dB and 10.0 reads +12
    // dB.
    auto clamp = [&](float v) { return v < lo ? lo : (v > hi ? hi : v); };  // NaN passes
    if (kind == mmk_master_loudest) {
        // Starts at 0, so an empty store reports -72 dB.
        float loudest = 0.0f;
        {
            meter_store_t::read_guard_t g = store->lock_read();
            for (const auto& p : g.pairs()) loudest = std::max(loudest, peak ? p.peak : p.level);
        }
        out.resize(1);
        out[0] = 20.0f * std::log10(clamp(loudest));
        return;
    }
    {
        // The guard's scope limits the shared lock to the copy and the clamp.
        meter_store_t::read_guard_t g = store->lock_read();
        const auto& pairs = g.pairs();
        out.resize(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) out[i] = clamp(peak ? pairs[i].peak : pairs[i].level);
    }
    // Converted after the lock is released: 0.5 becomes about -6.02 dB.
    for (float& v : out) v = 20.0f * std::log10(v);
}

