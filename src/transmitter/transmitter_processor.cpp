/*
 * Runs the transmitter's audio side. Each input block from the mixer is rendered together with the
 * file and video players, stamped with clock-reset, clock and sync texts, and sent with its audio
 * over the stream connection. GUI-thread timers refresh the speed, timecode and audio-file
 * displays. Format changes flagged on the audio thread are applied by format_task on the GUI
 * thread through run_on_gui_thread, which skips the work if the processor is gone by then. The
 * atomic flags clock_reset_pending, clock_rst_sent and sync_reset_pending let prepare, connection
 * changes and settings restart the stream clock or the sync time base at the next block.
 */
#include "transmitter/transmitter_processor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <shared_mutex>

#include "foundation/digest.h"
#include "foundation/identifiers.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "devices/frontend/audio_devices.h"
#include "mixer/channels_mixer.h"


namespace {

// One gui controller stand-in: without a page, GUI work still runs on the
// GUI thread through the default of mixer_gui_it.
mixer_gui_it& gui_thread_poster() {
    // Made once and shared by every processor that has no page attached.
    static mixer_gui_it poster;
    return poster;
}

// The first eight characters of the SHA-256 hex digest of the machine id joined with the process
// id. Two processes on the same machine therefore get different ids.
std::string make_daw_id() {
    const std::string digest = shared::sha256_hex(shared::machine_id() + std::to_string(::getpid()));
    return digest.substr(0, 8);
}

// The local time of day in whole seconds (a timecode of 0 frames).
double local_time_of_day_seconds(const frame_rate_t& rate) {
    // localtime_r fills a local copy, so no shared static result is touched.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const double s = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
    // With NTSC rates the seconds are scaled by 1.001. For example, 10:00:00 gives 36000 s, or
    // 36036 s with NTSC.
    return rate.ntsc ? s * 1.001 : s;
}

}  // namespace

// Looks up a fixed table of 17 entries indexed by channel count. A count outside 0..16 gives 0.
uint64_t tr_channel_mask_for(int32_t n) {
    static const uint64_t masks[17] = {0x0,        0x4,        0x3,         0x7,          0x33,         0x37,
                                       0x3F,       0x637,      0x63F,       0x18180607,   0x1818060F,   0xFE7800000,
                                       0x1FE7800000, 0x3FE7800000, 0x7FE7800000, 0xFFE7800000, 0x1FFE7800000};
    if (n < 0 || n > 16) return 0;
    return masks[n];
}

transmitter_processor_t::transmitter_processor_t(tr_session_setup_t setup, tr_clocks_t clocks_in)
    : base_tr_processor_t(std::move(setup)), clocks(std::move(clocks_in)) {
    // Either clock may be supplied through clocks_in. A missing one defaults to Unix wall time in
    // seconds or steady_clock nanoseconds.
    if (!clocks.wall_seconds) clocks.wall_seconds = [] { return static_cast<double>(shared::unix_time_us()) / 1e6; };
    if (!clocks.monotonic_ns)
        clocks.monotonic_ns = [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
        };
    // One slot per channel the stream can carry. send_clock_and_audio fills it for each block.
    send_channels.assign(static_cast<size_t>(stream_channel_limit()), nullptr);
    video_player_->set_video_packet_sink(this);
    init();
    {
        std::lock_guard<std::mutex> l(frame_rate_mutex);
        frame_rate = frame_rate_t{1000.0, false, false};
    }
    // Set before start_midi and the timers, so every later clock text carries this id.
    daw_id_ = make_daw_id();
    start_midi(setup_midi_manager());
    set_client_id(shared::make_uuid_string() + "-t-" + "standalone-app");
    // Started last, since the timer callbacks read state set in the lines above.
    start_timers();
}

transmitter_processor_t::~transmitter_processor_t() {
    // The player's ticks hand packets to this: they stop before anything
    // they reach goes.
    {
        // Taking video_mutex waits out a block that is rendering video, so clearing the sink
        // cannot race a tick.
        std::lock_guard<std::mutex> lock(video_mutex);
        video_player_->set_video_packet_sink(nullptr);
    }
    speed_timer.stop();
    timecode_timer.stop();
    audio_page_timer.stop();
    // The timers are stopped before MIDI and shutdown, so no callback runs on a processor being
    // torn down.
    stop_midi();
    shutdown();
}

void transmitter_processor_t::start_timers() {
    speed_timer.start(1000, [this] { update_speed_display(); });
    timecode_timer.start(83, [this] { update_timecode_display(); });
    audio_page_timer.start(audio_page_interval_ms, [this] { refresh_audio_file_page(); });
}

// gui_ is set before the sink is added, so events sent to the new sink can already reach the page.
void transmitter_processor_t::attach_gui(tr_gui_it* g) {
    gui_ = g;
    add_events_sink(g);
}

void transmitter_processor_t::detach_gui(tr_gui_it* g) {
    tr_gui_it* expected = g;
    // Only the page currently attached is cleared. Taking the exclusive gui_mutex blocks until
    // every shared holder, such as on_midi_message, has released it. After that no notification
    // can still be using `g`.
    if (g != nullptr && gui_.compare_exchange_strong(expected, nullptr)) {
        std::unique_lock<std::shared_mutex> wait_for_notifications(gui_mutex);
    }
    remove_events_sink(g);
}

// --- base overrides -------------------------------------------------------------------

int32_t transmitter_processor_t::output_flags() { return 3; }

// Channels of the mixer's first channel list. The count is 0 while no mixer is set.
int32_t transmitter_processor_t::stream_channel_count() {
    channels_mixer_t* m = mixer.load();
    return m != nullptr ? m->channel_count(0) : 0;
}

std::vector<channel_name_t> transmitter_processor_t::channel_names() {
    std::vector<channel_name_t> names;
    channels_mixer_t* m = mixer.load();
    if (m == nullptr) return names;
    const int32_t count = m->channel_count(0);
    // Indexes follow the mixer's positions. A missing channel leaves a gap rather than shifting
    // later indexes.
    for (int32_t i = 0; i < count; ++i) {
        const auto ch = m->get_channel(0, i);
        if (!ch) continue;
        channel_name_t n;
        n.name = ch->channel_label;
        n.index = i;
        names.push_back(std::move(n));
    }
    return names;
}

double transmitter_processor_t::stream_sample_rate() {
    channels_mixer_t* m = mixer.load();
    return m != nullptr ? m->get_input_sample_rate() : 0.0;
}

// When the count and mask differ from the pair last logged, a debug line is written. The logged
// pair is static and shared by every processor. Counts above 16 skip the log.
uint64_t transmitter_processor_t::channel_mask() {
    const int32_t n = stream_channel_count();
    const uint64_t mask = tr_channel_mask_for(n);
    if (n > 16) return mask;
    static std::mutex logged_mutex;
    static std::pair<uint64_t, int32_t> logged{~0ull, -1};
    std::lock_guard<std::mutex> l(logged_mutex);
    if (logged != std::make_pair(mask, n)) {
        logged = {mask, n};
        lgr_debug(lgr_area_audio, "transmitter_processor_t::get_channel_mask: num_channels = %d, value = %d", n,
                  static_cast<int>(mask));
        lgr_flush();
    }
    return mask;
}

namespace {
// White text on the given panel color, with the timer field set to 3000 ms.
gui_message_info_t info_panel(const std::string& text, const char* panel_color) {
    gui_message_info_t m;
    m.text = text;
    m.text_color = "#FFFFFF";
    m.panel_color = panel_color;
    m.timer_time_ms = 3000;
    return m;
}
}  // namespace

void transmitter_processor_t::show_warning(const std::string& text) {
    if (tr_gui_it* g = gui()) g->activate_info_message_panel(current_tab_transmit, info_panel(text, "#FF0303"));
}

void transmitter_processor_t::show_marketing_message(const std::string& html) {
    if (tr_gui_it* g = gui()) g->activate_info_message_panel(current_tab_transmit, info_panel(html, "#0303FF"));
}

// Streaming is stopped before the base logout. The talkback link and the user list are then
// cleared.
void transmitter_processor_t::logout() {
    set_streaming(false);
    base_tr_processor_t::logout();
    if (channels_mixer_t* m = mixer.load()) m->talkback_disconnect(0);
    clear_users();
}

void transmitter_processor_t::connection_status_changed() {
    const auto c = get_ws_client();
    const bool open = c && c->connected.load();
    const bool authorized = c && c->authorized.load();
    // Any drop or loss of authorization clears the sent flag, so the next live block sends a fresh
    // clock reset before its clock texts.
    if (!open || !authorized) clock_rst_sent = false;
    // Only a client that was authorized and has now failed ends the stream.
    if (c && authorized && c->failed.load()) {
        // The client gave up: the stream is down and nobody listens any
        // more. Done before the sinks hear of it, so that they show it.
        set_streaming(false);
        clear_users();
    }
    base_tr_processor_t::connection_status_changed();
    channels_mixer_t* m = mixer.load();
    if (m == nullptr) return;
    // The mixer's page work belongs to the GUI thread; this may be the I/O thread.
    const bool revalidate = !(open && !authorized);
    // The mixer is looked up again on the GUI thread, because it may have been replaced or removed
    // after the work was posted.
    run_on_gui_thread([revalidate](transmitter_processor_t& p) {
        channels_mixer_t* mm = p.mixer.load();
        if (mm == nullptr) return;
        mm->apply_tr_stream_channel_count();
        if (revalidate) mm->talkback_revalidate_all_connections();
    });
}

bool transmitter_processor_t::is_streaming() { return base_tr_processor_t::is_streaming(); }

// A stream that starts is recorded among the recent sessions under its current name. Any change
// restarts the sync time base on the next live block.
void transmitter_processor_t::set_streaming(bool on) {
    base_tr_processor_t::set_streaming(on);
    if (on) add_recent_session(get_session_name());
    sync_reset_pending = true;
}

int32_t transmitter_processor_t::max_stream_channels() { return stream_channel_limit(); }

void transmitter_processor_t::set_stream_name(const std::string& name) { base_tr_processor_t::set_stream_name(name); }

// --- the mixer and the format ------------------------------------------------------------

void transmitter_processor_t::set_mixer(channels_mixer_t* m) { mixer = m; }

// Called before audio starts with the new block size. The last step, clock_reset_pending, makes
// the next block restart the sample counter and clock start time.
void transmitter_processor_t::prepare(int32_t block_size, double /*sample_rate*/) {
    // The encoders made from now on size their buffers for this block.
    ::max_block_size.store(block_size, std::memory_order_relaxed);
    // The output announced to readers carries the transmit list as it is now.
    refresh_output_channels();
    // Player buffers are sized before the format is recomputed, since the mixer's channels point
    // into them during process_block.
    size_player_buffers(block_size);
    stream_channel_mask = channel_mask();
    update_audio_format();
    clock_reset_pending = true;
}

// An index is accepted only if it is valid in a quality list rebuilt for 0 channels. Other values
// are ignored.
void transmitter_processor_t::set_quality_index(int32_t index) {
    quality_options_set_t all;
    all.rebuild(0);
    if (index < 0 || index >= static_cast<int32_t>(all.options.size())) return;
    quality_index_ = index;
}

// The work captures an instance id instead of `this`. If the processor has been removed before the
// GUI thread runs it, find_instance gives null and the work is skipped. The id is always forgotten
// after one use.
void transmitter_processor_t::run_on_gui_thread(std::function<void(transmitter_processor_t&)> work) {
    mixer_gui_it* g = gui();
    const uint64_t id = register_instance();
    (g != nullptr ? *g : gui_thread_poster()).call_on_gui_thread([id, work = std::move(work)] {
        base_tr_processor_t* p = find_instance(id);
        forget_instance(id);
        if (p != nullptr) work(static_cast<transmitter_processor_t&>(*p));
    });
}

void transmitter_processor_t::update_audio_format() {
    run_on_gui_thread([](transmitter_processor_t& self) { self.format_task(); });
}

void transmitter_processor_t::format_task() {
    const double r = stream_sample_rate();
    const auto options = quality_options();
    const size_t before = options ? options->options.size() : 0;
    std::vector<quality_option_t> previous;
    if (options) previous = options->options;
    if (options && mixer.load() != nullptr) options->rebuild(static_cast<uint32_t>(stream_channel_count()));
    if (options && options->options.size() != before)
        notify_sinks([&](processor_events_t& s) { s.quality_options_changed(previous, *options); });
    const int32_t q = quality_index_.load();
    if (options && q >= 0 && q < static_cast<int32_t>(options->options.size()))
        set_quality(options->options[static_cast<size_t>(q)]);
    stream_channel_mask = channel_mask();
    update_stream_format(std::trunc(r));
    // Cleared last, so a change flagged while this ran is either applied here or flagged again for
    // the next block.
    format_changed = false;
}

// --- the block path (audio thread) -------------------------------------------------------

void transmitter_processor_t::process_block(const ad_block_t* block) {
    // Audio thread. Only blocks from the mixer's input device are rendered and sent. A talkback
    // device block goes to the talkback send only.
    channels_mixer_t* m = mixer.load();
    if (m == nullptr || block == nullptr) return;
    if (!m->running.load()) {
        lgr_error(lgr_area_audio, "transmitter_processor_t::process_block - playback not started");
        return;
    }
    const bool has_inputs = block->inputs != nullptr && block->num_inputs > 0;
    const std::shared_ptr<ad_cx_t> input = m->input_device;  // set only while audio is stopped
    if (has_inputs && block->device == input) {
        // The players' locks stay held until the block is sent: the mixer's
        // channels point into their buffers.
        std::shared_lock<std::shared_mutex> files(audio_lock, std::try_to_lock);
        std::unique_lock<std::mutex> video(video_mutex, std::try_to_lock);
        audio_players_busy = !files.owns_lock();
        video_player_busy = !video.owns_lock();
        if (files.owns_lock()) render_audio_files_locked(block->num_frames);
        if (video.owns_lock()) render_video_file_locked(block->num_frames);
        std::shared_lock<std::shared_mutex> lock(m->mixer_lock);
        m->process_tr_input_unlocked(block);
        send_clock_and_audio(block->num_frames);
    }
    const std::shared_ptr<ad_cx_t> talkback = m->talkback_device;
    if (has_inputs && talkback && block->device == talkback) m->process_talkback_send(block);
}

// Returns whether the block is live. The time is wall time plus the input device's latency: 480
// frames at 48000 Hz adds 0.01 s. A pending reset zeroes the sample counter and sets a new start
// time, and otherwise the counter advances by the block's frames.
bool transmitter_processor_t::clock_step(ws_client_t* client, int32_t frames) {
    channels_mixer_t* m = mixer.load();
    const double r = m != nullptr ? m->get_input_sample_rate() : 0.0;
    double t = clocks.wall_seconds();
    if (r != 0 && m != nullptr) {
        const std::shared_ptr<ad_cx_t>& input = m->input_device;
        if (input) t += static_cast<double>(ad_latency(input, false)) / r;
    }
    if (clock_reset_pending.exchange(false)) {
        sample_counter_.store(0, std::memory_order_relaxed);
        clock_start_time = t;
        clock_rst_sent = false;
    } else {
        sample_counter_.fetch_add(static_cast<uint64_t>(frames), std::memory_order_relaxed);
    }
    const bool live = base_tr_processor_t::is_streaming() && client && client->connected.load();
    // While not live, the sync restart is kept pending, so the sync timer starts again when
    // streaming resumes.
    if (!live) {
        sync_reset_pending = true;
        return false;
    }
    const unsigned delay = client->get_encoder_delay(static_cast<unsigned>(frames));
    // Sent once per start. The start is moved later by the encoder delay in seconds, for example
    // 1024 frames at 48000 Hz is about 0.0213 s. It is stored so that on_midi_message measures
    // from the same point.
    if (!clock_rst_sent.load()) {
        double start = clock_start_time.load();
        if (r != 0) {
            encoder_delay_sec = delay / r;
            start += encoder_delay_sec.load();
            clock_start_time = start;
        }
        const size_t n =
            p2s_clock_rst_time_text(clock_text_.data(), clock_text_.size(), daw_id_, r, ws_split_seconds(start));
        client->send_clock_text({clock_text_.data(), n});
        clock_rst_sent = true;
    }
    if (r != 0) t += delay / r;
    size_t len = p2s_clock_text(clock_text_.data(), clock_text_.size(), daw_id_,
                                sample_counter_.load(std::memory_order_relaxed), frames, ws_split_seconds(t));
    client->send_clock_text({clock_text_.data(), len});

    frame_rate_t rate;
    {
        std::lock_guard<std::mutex> l(frame_rate_mutex);
        rate = frame_rate;
    }
    const int64_t n = clocks.monotonic_ns();
    // A pending sync restart takes the current monotonic time as zero, and also the local time of
    // day for wall-clock timecode.
    if (sync_reset_pending.exchange(false)) {
        sync_start_ns = n;
        wallclock_offset = local_time_of_day_seconds(rate);
    }
    // The integer division keeps whole milliseconds. For example, 2,345,678,901 ns becomes 2345
    // ms, or 2.345 s.
    sync_elapsed = static_cast<double>((n - sync_start_ns) / 1000000) / 1000.0;
    const double offset = transmit_wallclock_timecode_.load() ? wallclock_offset.load() : session_start_time_sec_.load();
    len = p2s_sync_text(clock_text_.data(), clock_text_.size(), sync_elapsed.load(), offset, rate.rate, rate.drop,
                        rate.ntsc);
    client->send_clock_text({clock_text_.data(), len});
    return true;
}

// audio_block_begin and audio_block_end bracket the use of the client pointer. A format change
// flagged since the last block is posted to the GUI thread before sending.
void transmitter_processor_t::send_clock_and_audio(int32_t frames) {
    audio_block_begin();
    if (format_changed.load(std::memory_order_relaxed)) update_audio_format();
    // Used only until audio_block_end: see audio_block_client.
    ws_client_t* const client = audio_block_client();
    const bool live = clock_step(client, frames);
    channels_mixer_t* m = mixer.load();
    if (live && m != nullptr) {
        const size_t limit = send_channels.size();
        const size_t n = std::min(limit, m->tr_buffers.size());
        if (n > 0) {
            // The announced format may still be wider than the mixer's list
            // (the format task runs later on the GUI thread): those channels
            // are silent.
            float* silence = mixer_silence_buffer();
            // Every slot is filled. For example, with 8 slots and 2 mixer buffers, slots 2 to 7
            // get the silence buffer.
            for (size_t i = 0; i < limit; ++i) send_channels[i] = i < n ? m->tr_buffers[i] : silence;
            const int sent = client->send_audio(send_channels.data(), frames);
            if (sent > 0) bytes_sent_.fetch_add(sent);
        }
    }
    // The block's clock messages go out with its audio, or alone.
    if (live) client->send_queued();
    audio_block_end();
}

// --- displays (GUI thread) ---------------------------------------------------------------

std::string transmitter_processor_t::update_speed_display() {
    // Shows the bytes counted since the last one-second tick, then restarts the count.
    const std::string text = tr_speed_text(static_cast<double>(bytes_sent_.load()));
    if (tr_gui_it* g = gui()) {
        g->notify_textContent_changed("status_tr_speed_text_up", text);
        g->notify_textContent_changed("status_rc_speed_text_up", text);
    }
    bytes_sent_.exchange(0);
    return text;
}

frame_rate_t transmitter_processor_t::get_frame_rate() {
    std::lock_guard<std::mutex> l(frame_rate_mutex);
    return frame_rate;
}

// Text that does not parse as a frame rate is logged and the previous rate is kept.
void transmitter_processor_t::set_frame_rate(const std::string& text) {
    const std::optional<frame_rate_t> rate = frame_rate_from_string(text);
    if (!rate) {
        lgr_error(lgr_area_ui, "transmitter_processor_t::set_frame_rate - unsupported frame rate provided: %s, ignoring",
                  text.c_str());
        return;
    }
    std::lock_guard<std::mutex> l(frame_rate_mutex);
    frame_rate = *rate;
}

std::string transmitter_processor_t::frame_rate_text() { return frame_rate_to_string(get_frame_rate()); }

void transmitter_processor_t::set_session_start_time(const std::string& text) {
    const frame_rate_t rate = get_frame_rate();
    std::string completed = text;
    // A field typed only in part ends in zeros; three frame digits from 100
    // frames per second on.
    const size_t full_length = rate.rate >= 100.0 ? 12 : 11;
    if (completed.size() < full_length) completed.append(full_length - completed.size(), '0');
    const std::optional<timecode_t> tc = timecode_from_string(completed);
    if (!tc) {
        lgr_error(lgr_area_video | lgr_area_ui | lgr_area_audio,
                  "transmitter_processor_t::set_session_start_time failed for timecode: %s it cannot be parsed, ignoring",
                  text.c_str());
        return;
    }
    set_session_start_time_sec(timecode_to_seconds(*tc, rate));
}

std::string transmitter_processor_t::session_start_time_text() {
    return timecode_to_string(timecode_from_seconds(session_start_time_sec_.load(), get_frame_rate()));
}

// A new start time restarts the sync time base on the next live block.
void transmitter_processor_t::set_session_start_time_sec(double seconds) {
    session_start_time_sec_ = seconds;
    sync_reset_pending = true;
}

// Uses one of three sources. While the mixer runs and the stream is live, the display shows the
// offset plus the elapsed sync time. Otherwise, with wall-clock timecode on, it shows the local
// time of day in whole seconds. In any other case it shows the session start time.
std::string transmitter_processor_t::update_timecode_display() {
    const frame_rate_t rate = get_frame_rate();
    channels_mixer_t* m = mixer.load();
    const auto client = get_ws_client();
    std::string text;
    if (m != nullptr && m->running.load() && base_tr_processor_t::is_streaming() && client &&
        client->connected.load()) {
        const double offset =
            transmit_wallclock_timecode_.load() ? wallclock_offset.load() : session_start_time_sec_.load();
        text = timecode_to_string(timecode_from_seconds(offset + sync_elapsed.load(), rate));
    } else if (transmit_wallclock_timecode_.load()) {
        text = clock_text_from_seconds(static_cast<int32_t>(local_time_of_day_seconds(rate)), false);
    } else {
        text = timecode_to_string(timecode_from_seconds(session_start_time_sec_.load(), rate));
    }
    if (tr_gui_it* g = gui()) g->notify_textContent_changed("tr_topbar_timecode", text);
    return text;
}
