/*
 * Runs the receive side. It joins sessions from links and gives each a colour from a pool of four.
 * On the audio thread it pulls each streaming session's decoded audio into the mixer's receive
 * rows, and it passes clock, video and MIDI events on to the video hooks and the MIDI endpoints.
 * Client I/O threads, the audio thread and the GUI thread all call in. GUI work goes through
 * post_to_gui, whose work runs only while life_ can still be locked. Direct calls into the
 * controller are taken under gui_call_lock_, so detach_gui can wait for them. Underruns seen on
 * the audio thread only set a per-session flag, which on_gui_tick later turns into a panel.
 */
#include "receiver/receiver_processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "codecs/audio_format.h"
#include "devices/midi/md_message_text.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "mixer/channels_mixer.h"
#include "foundation/ui_event_loop.h"
#include "service/midi_json.h"
#include "service/http/session_link.h"

namespace {

// Holds one colour per slot. A slot whose session id is 0 is free.
constexpr const char* color_pool[] = {"#0073FF", "#EA6F00", "#00FFE1", "#FFCD37"};

// Gives the seconds since the system clock's epoch. It is the wall clock used when the setup
// supplies none.
double default_wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The performance counter the clients' receive paths read.
double default_perf_seconds() { return static_cast<double>(shared::qpc_time_us()) / 1e6; }

gui_message_info_t panel(const std::string& text, const char* color, const char* text_color, int32_t ms) {
    gui_message_info_t m;
    m.text = text;
    m.panel_color = color;
    m.text_color = text_color;
    m.timer_time_ms = ms;
    return m;
}

}  // namespace

// Missing clocks get defaults so that process_block can call both without checks, and every colour
// slot starts free. A MIDI manager from the setup is used before the process-wide instance.
// Without either, MIDI is off and no subscription is made; subscribed_ records this for the
// destructor. The speed display is refreshed every 1000 ms when a timer could be made.
receiver_processor_t::receiver_processor_t(rc_session_setup_t setup, rc_audio_clocks_t clocks)
    : base_rc_processor_t(std::move(setup)), clocks_(std::move(clocks)) {
    if (!clocks_.wall_seconds) clocks_.wall_seconds = default_wall_seconds;
    if (!clocks_.perf_seconds) clocks_.perf_seconds = default_perf_seconds;
    for (const char* color : color_pool) session_colors_.emplace_back(color, 0);
    start_up();
    midi_manager_ = this->setup().midi_manager ? this->setup().midi_manager : mdm_instance();
    if (midi_manager_) {
        mdm_subscribe_endpoint_list_change(midi_manager_, this);
        subscribed_ = true;
        mdm_create_virtual_endpoint(midi_manager_, midi_out_port_name, -22222, false);
    }
    network_warning_timer_ = this->setup().make_timer();
    speed_timer_ = this->setup().make_timer();
    if (speed_timer_) speed_timer_->start(1000.0, [this] { update_speed_display(); });
}

// Both timers are stopped first because both of their callbacks use this object. The notes-off
// messages go out before set_midi_output(0) and set_mtcg_output(0) release the ports, and the
// virtual endpoint is deleted last.
receiver_processor_t::~receiver_processor_t() {
    if (speed_timer_) speed_timer_->stop();
    if (network_warning_timer_) network_warning_timer_->stop();
    if (midi_manager_ && subscribed_) mdm_unsubscribe_endpoint_list_change(midi_manager_, this);
    // Clients and generator first: their threads call into this object.
    shutdown();
    send_all_notes_off(midi_port());
    send_all_notes_off(mtcg_port());
    set_midi_output(0);
    set_mtcg_output(0);
    if (midi_manager_) mdm_delete_virtual_endpoint(midi_manager_, midi_out_port_name, false);
}

// --- the GUI controller ---

void receiver_processor_t::attach_gui(rc_gui_it* gui) {
    // A null controller is ignored. gui_ holds a single controller, the one attached last, while
    // each attached controller is also registered as a listener.
    if (gui == nullptr) return;
    gui_.store(gui);
    add_events_sink(gui);
}

void receiver_processor_t::detach_gui(rc_gui_it* gui) {
    if (gui == nullptr) return;
    // gui_ is cleared only when it still points at this controller, so detaching an older
    // controller leaves a newer one in place.
    rc_gui_it* expected = gui;
    gui_.compare_exchange_strong(expected, nullptr);
    remove_events_sink(gui);
    // A notification running on another thread ends before this returns.
    std::lock_guard<std::mutex> l(gui_call_lock_);
}

// The work is wrapped so that it runs only if life_ can still be locked when it finally executes.
// On the GUI loop thread it runs at once. Elsewhere it goes through the attached controller's
// call_on_gui_thread, or straight onto the setup's GUI loop when no controller is attached.
void receiver_processor_t::post_to_gui(std::function<void()> work) {
    std::weak_ptr<receiver_processor_t*> alive = life_;
    auto guarded = [alive, work = std::move(work)] {
        if (alive.lock()) work();
    };
    if (setup().gui->is_loop_thread()) {
        guarded();
        return;
    }
    {
        // Held so that `detach_gui` waits for a call into the controller.
        std::lock_guard<std::mutex> l(gui_call_lock_);
        if (rc_gui_it* g = gui_.load()) {
            g->call_on_gui_thread(std::move(guarded));
            return;
        }
    }
    setup().gui->post(std::move(guarded));
}

void receiver_processor_t::show_panel(const gui_message_info_t& message) {
    std::lock_guard<std::mutex> l(gui_call_lock_);
    // Without an attached controller the message is dropped. Holding the lock makes a concurrent
    // detach_gui wait until the panel call returns.
    if (rc_gui_it* g = gui_.load()) g->activate_info_message_panel(current_tab_receive, message);
}

// --- sessions ---

bool receiver_processor_t::is_session_link(const std::string& link) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, link, boost::algorithm::is_any_of("/"));
    if (parts.size() != 5 || !(parts[0] == "http:" || parts[0] == "https:")) return false;
    // A link the session parser cannot read (no session id) would give a
    // session that never connects.
    sess_info_t probe;
    parse_session_link(probe, link);
    return !probe.sess_id.empty();
}

void receiver_processor_t::connect_to_link(std::string link) {
    // At the session limit the link is ignored, with no panel shown.
    if (joined_session_count() >= max_sessions) return;
    if (!is_session_link(link)) {
        show_panel(panel("Incorrect Streaming Link.  Please copy and paste correct streaming link", "#FF8F00",
                         "#1D1D1D", 3000));
        return;
    }
    const int32_t id = add_session(link, std::string());
    start_session(id);
    // The new session claims the first free colour slot. When no slot is free, the call logs and
    // the session has no colour.
    replace_color_session_in_map(0, id);
    if (channels_mixer_t* m = mixer_.load()) m->talkback_revalidate_all_connections();
    if (rc_gui_it* g = gui_.load()) g->notify_rc_connected_sessions_list_changed();
}

void receiver_processor_t::remove_session(int32_t session) {
    // Notes-off are sent while the session is still compared with the current MIDI source and
    // time-code source, before the base removal runs.
    if (session == midi_source_session()) send_all_notes_off(midi_port());
    if (session == mtcg_source_session()) send_all_notes_off(mtcg_port());
    base_rc_processor_t::remove_session(session);
    if (rc_gui_it* g = gui_.load()) {
        g->notify_rc_connected_sessions_list_changed();
        g->notify_rc_connected_sessions_names_changed();
    }
}

bool receiver_processor_t::get_mute_for_stream(int32_t session) {
    auto record = audio_record(session);
    // A session without an audio record logs and reports unmuted.
    if (!record) {
        lgr_error(lgr_area_info, "receiver_processor_t::get_mute_for_stream, expected session not found");
        return false;
    }
    return record->muted.load();
}

std::string receiver_processor_t::session_color(uint32_t session_id) {
    std::lock_guard<std::mutex> l(colors_lock_);
    // A free slot (id 0) never matches, so a session without a slot gets an empty string.
    for (const auto& [color, id] : session_colors_)
        if (id != 0 && id == static_cast<int32_t>(session_id)) return color;
    return std::string();
}

// Moves the first slot held by old_id to new_id. With old_id 0 this claims the first free colour:
// slots {A:5, B:0, C:7, D:0} and new id 9 give B to session 9. When nothing matches, it logs and
// changes nothing.
void receiver_processor_t::replace_color_session_in_map(int32_t old_id, int32_t new_id) {
    std::lock_guard<std::mutex> l(colors_lock_);
    for (auto& entry : session_colors_) {
        if (entry.second == old_id) {
            entry.second = new_id;
            return;
        }
    }
    lgr_error(lgr_area_info, "receiver_processor_t::replace_color_session_in_map, expected session not found");
}

// Frees every slot holding the id. A second call, or a call for a session without a colour,
// changes nothing.
void receiver_processor_t::release_session_color(int32_t session) {
    std::lock_guard<std::mutex> l(colors_lock_);
    for (auto& entry : session_colors_)
        if (entry.second == session) entry.second = 0;
}

// Gives the 1-based position in session_ids. An unknown id gets the number of sessions: with ids
// {4, 7, 9}, id 7 gives 2 and id 5 gives 3.
int32_t receiver_processor_t::session_ordinal(uint32_t session_id) {
    const std::vector<int32_t> ids = base_rc_processor_t::session_ids();
    auto it = std::find(ids.begin(), ids.end(), static_cast<int32_t>(session_id));
    return it == ids.end() ? static_cast<int32_t>(ids.size()) : static_cast<int32_t>(it - ids.begin()) + 1;
}

// Handles two transitions only. A streaming session becomes the source when there is none (0). The
// current source that stops streaming hands over to the first id in session_ids, or to 0 when
// there are no sessions. The return value tells whether the source was set.
bool receiver_processor_t::update_mtcg_source_session(int32_t session, bool streaming) {
    const int32_t current = mtcg_source_session();
    if (streaming && current == 0) {
        set_mtcg_source_session(session);
        return true;
    }
    if (!streaming && current == session) {
        const std::vector<int32_t> ids = base_rc_processor_t::session_ids();
        set_mtcg_source_session(ids.empty() ? 0 : ids.front());
        return true;
    }
    return false;
}

void receiver_processor_t::set_video_hooks(rc_video_hooks_it* hooks) {
    // A null pointer selects the built-in default hooks.
    rc_video_hooks_it* next = hooks != nullptr ? hooks : &default_video_hooks_;
    // The settings may have been read into the hooks held until now: the
    // user's start timecode goes with the change, so the save keeps it.
    rc_video_hooks_it* previous = video_hooks_.exchange(next);
    // Setting the same hooks again changes nothing.
    if (previous == next) return;
    const std::optional<timecode_t> tc = previous->file_start_timecode_override();
    if (tc != next->file_start_timecode_override()) next->set_file_start_timecode_override(tc);
    // New hooks also get the last output latency, which output_latency_changed keeps in
    // output_latency_ for this.
    next->set_output_latency(output_latency_.load());
}

void receiver_processor_t::output_latency_changed(double seconds) {
    output_latency_.store(seconds);
    video_hooks().set_output_latency(seconds);
}

// --- mixer ---

void receiver_processor_t::set_mixer(channels_mixer_t* mixer) { mixer_.store(mixer); }

double receiver_processor_t::output_sample_rate() {
    channels_mixer_t* m = mixer_.load();
    const double rate = m != nullptr ? m->get_output_sample_rate() : 0.0;
    // Falls back to 48000 when there is no mixer or the mixer reports a rate that is not positive.
    return rate > 0.0 ? rate : 48000.0;
}

void receiver_processor_t::prepare(int32_t block_size, double sample_rate) {
    for (int32_t id : base_rc_processor_t::session_ids()) {
        auto client = session_client(id);
        if (!client) continue;
        // For each session with a client, a changed rate is set on the client, while an unchanged
        // rate only resets its decoder. NaN on either side counts as a change.
        const double current = client->get_sample_rate();
        if (std::isnan(current) || std::isnan(sample_rate) || current != sample_rate)
            client->set_sample_rate(sample_rate);
        else
            client->reset_decoder();
    }
    // A block size that is not positive keeps the previous maximum.
    if (block_size > 0) max_block_size.store(block_size, std::memory_order_relaxed);
    // Makes the next output block re-anchor the stream clock.
    new_anchor_.store(true);
}

void receiver_processor_t::timeout_network_warning_messages(int32_t ms) {
    // Does nothing without a controller. On the GUI thread it restarts the timer: warnings are off
    // for ms milliseconds and then on again. A later call while warnings are off restarts the
    // wait.
    if (gui_.load() == nullptr) return;
    post_to_gui([this, ms] {
        if (!network_warning_timer_) return;
        network_warning_timer_->stop();
        network_warnings_enabled_.store(false);
        network_warning_timer_->start(static_cast<double>(ms), [this] {
            network_warning_timer_->stop();
            network_warnings_enabled_.store(true);
            // An underrun while warnings were held back (a join's first
            // pulls) was never shown: it must not keep the next one quiet
            // for a minute.
            for (int32_t id : base_rc_processor_t::session_ids())
                if (auto client = session_client(id)) client->rearm_underrun_warning();
        });
    });
}

// --- the audio callback ---

void receiver_processor_t::process_block(const ad_block_t* block) {
    channels_mixer_t* m = mixer_.load();
    // Returns without touching the outputs when there is no block, no running mixer or no frames.
    // Otherwise every output buffer is zeroed before anything else.
    if (block == nullptr || m == nullptr || !m->running.load() || block->num_frames <= 0) return;
    const int32_t frames = block->num_frames;
    if (block->outputs != nullptr)
        for (uint32_t i = 0; i < block->num_outputs; ++i)
            std::fill(block->outputs[i], block->outputs[i] + frames, 0.0f);
    const ad_cx_t* device = block->device.get();
    // A block for any device other than the mixer's output device plays at most the listenback
    // bus, into outputs already silenced above.
    if (device != m->output_device_id() || block->outputs == nullptr) {
        if (device != nullptr && device == m->listenback_device_id()) m->process_listenback(block);
        return;
    }

    // Clock anchor: at the first block after `prepare`, and after a drift of
    // more than 1 s between rendered audio and the wall clock.
    const double now = clocks_.wall_seconds();
    // A stream_seconds_ of 0 means the clock is unanchored. With a wall anchor of 100.0 and 30.0 s
    // rendered, a wall reading of 131.2 is 1.2 s off, so the clock re-anchors.
    if (new_anchor_.exchange(false)) stream_seconds_ = 0.0;
    if (stream_seconds_ != 0.0 && std::fabs(now - (anchor_wall_seconds_ + stream_seconds_)) > 1.0)
        stream_seconds_ = 0.0;
    if (stream_seconds_ == 0.0) {
        const block_time_t& t = block->output_time;
        // The code reads host_time times host_num over host_den as nanoseconds, so dividing by 1e9
        // gives seconds on the performance counter. The wall anchor takes the same offset from
        // now: a block 0.02 s after perf_seconds() gets a wall anchor 0.02 s after now.
        if (t.host_den != 0) {
            const double block_time = static_cast<double>(t.host_time) * t.host_num / (t.host_den * 1e9);
            anchor_perf_seconds_ = block_time;
            anchor_wall_seconds_ = now + (block_time - clocks_.perf_seconds());
        } else {
            // Without host time, both anchors are taken from the current clocks.
            anchor_wall_seconds_ = now;
            anchor_perf_seconds_ = clocks_.perf_seconds();
        }
    }
    // The pull is stamped with the block's start.
    const shared::block_time_t start{static_cast<uint64_t>((anchor_wall_seconds_ + stream_seconds_) * 1e6),
                                     static_cast<uint64_t>((anchor_perf_seconds_ + stream_seconds_) * 1e6)};
    const double rate = m->get_output_sample_rate();
    // The position advances after the stamp is made. 480 frames at 48000 Hz add 0.01 s. With no
    // rate, stream_seconds_ stays 0, and every block re-anchors.
    if (rate > 0.0) stream_seconds_ += frames / rate;

    // The channel lock is held once, from the pulls to the outputs: the
    // receive channels the pulls fill are the ones the mixer then plays.
    std::shared_lock<std::shared_mutex> lock(m->mixer_lock);
    // While the mixer plays its own receive audio file, no session is pulled, and the
    // received-byte counter is cleared on every block.
    if (m->rc_audio_playing) {
        received_bytes_.store(0);
        m->process_rc_audio_file_unlocked(frames);
    } else {
        // Every receive channel is written below, once: a pulled session's
        // rows by its pull (silence in the pre-roll, on a shortfall, or
        // without a decoder), every other channel with silence. A session's
        // audio goes to the mixer's rows of that session, wherever they are:
        // the rows follow the order the formats came in (a password or an
        // approval can hold back an earlier session's), not the join order.
        if (m->prepare_rc_block_unlocked(frames, false)) {
            const int32_t n = m->channel_count_unlocked(current_tab_receive);
            float** const rc = m->rc_buffers.data();
            // The rows each session wrote this block, [first, end).
            std::array<std::pair<int32_t, int32_t>, max_sessions> written{};
            size_t written_count = 0;
            audio_block_begin();
            for (size_t i = 0; i < audio_block_session_count(); ++i) {
                const auto& record = audio_block_session(i);
                // One look at the client per session and block: the pull
                // below goes to this one, with this channel count.
                std::shared_ptr<ws_client_recv_t> client;
                {
                    std::shared_lock<std::shared_mutex> cl(record->client_lock);
                    client = record->client;
                }
                if (!client) {
                    // The exchanged flag limits the log to once per record.
                    if (!record->missing_client_logged.exchange(true))
                        lgr_error(lgr_area_info, "receiver_processor_t::process_block, missing ws for session %d",
                                  record->local_id);
                    continue;
                }
                const uint32_t id = static_cast<uint32_t>(record->local_id);
                const int32_t first = m->first_rc_channel_of_session(id);
                // A negative channel count counts as 0.
                const int32_t w = std::max(0, client->get_audio_channels());
                // Until the GUI thread has made the rows of a new format,
                // they do not carry it: silence there this block.
                if (w == 0 || first < 0 || m->count_rc_channels_of_session_unlocked(id) != w || first + w > n)
                    continue;
                // A session is skipped unless every streaming status bit is set, and it is also
                // skipped when muted locally. Its rows are silenced in the final pass.
                const uint32_t status = client->get_status();
                if ((status & ws_client_recv_t::status_streaming) != ws_client_recv_t::status_streaming ||
                    record->muted.load())
                    continue;
                client->pull_audio(rc + first, w, static_cast<uint32_t>(frames), start, true);
                // With remote recording disabled, the rows' rc_record_buffers entries point to the
                // shared silence buffer, while the playback rows keep the pulled audio.
                if (record->remote_recorder_disabled.load())
                    for (int32_t k = first; k < first + w; ++k) m->rc_record_buffers[k] = mixer_silence_buffer();
                if (written_count < written.size()) written[written_count++] = {first, first + w};
            }
            audio_block_end();
            // Rows outside every written range are zeroed: rows of skipped sessions, rows whose
            // format is not yet matched, and rows of no session.
            for (int32_t k = 0; k < n; ++k) {
                const bool pulled = std::any_of(written.begin(), written.begin() + written_count,
                                                [k](const auto& r) { return k >= r.first && k < r.second; });
                if (!pulled) std::fill(rc[k], rc[k] + frames, 0.0f);
            }
        }
    }
    // The listenback bus takes only the talkback lock, which is never held
    // while waiting for the channel lock.
    if (device == m->listenback_device_id()) m->process_listenback(block);
    // Still under the channel lock, so the mixer plays exactly the rows written above.
    m->process_rc_output_unlocked(block);
}

// --- speed, warnings, channels ---

std::string receiver_processor_t::update_speed_display() {
    // Reading and zeroing happen in one step, so bytes that arrive meanwhile count toward the next
    // tick. Both speed labels get the same text.
    const double b = static_cast<double>(received_bytes_.exchange(0));
    const std::string text = tr_speed_text(b);
    if (rc_gui_it* g = gui_.load()) {
        g->notify_textContent_changed("status_tr_speed_text_down", text);
        g->notify_textContent_changed("status_rc_speed_text_down", text);
    }
    return text;
}

void receiver_processor_t::audio_bytes_received(uint32_t session, uint64_t bytes) {
    // The count covers all sessions together, since session is not used. Each addition is cast to
    // 32 bits.
    received_bytes_.fetch_add(static_cast<uint32_t>(bytes));
}

void receiver_processor_t::channel_names_changed(uint32_t session, const std::vector<channel_name_t>& names) {
    if (mixer_.load() == nullptr) return;
    std::vector<std::pair<std::string, int32_t>> labels;
    labels.reserve(names.size());
    // The names are copied into pairs now, so the posted work owns its data after the caller's
    // vector is gone.
    for (const auto& n : names) labels.emplace_back(n.name, n.index);
    // The mixer changes its lists on the GUI thread only.
    post_to_gui([this, session, labels = std::move(labels)] {
        if (channels_mixer_t* m = mixer_.load()) m->set_rc_channel_labels(session, labels);
    });
}

void receiver_processor_t::show_warning(uint32_t session, const std::string& text) {
    const int32_t id = static_cast<int32_t>(session);
    if (in_audio_block()) {
        // Audio thread (an underrun): only a flag; the GUI tick tests and shows.
        if (!network_warnings_enabled_.load()) return;
        // Only unmuted sessions get the flag. on_gui_tick later shows the standard network text,
        // not the text passed here.
        if (auto record = audio_record(id); record && !record->muted.load()) record->warning_pending.store(true);
        return;
    }
    show_network_warning(id, text);
}

void receiver_processor_t::show_network_warning(int32_t id, const std::string& text) {
    // Suppressed while warnings are held back, for a missing or muted session, when the client
    // reports both password bits, or when the client itself is muted.
    if (!network_warnings_enabled_.load()) return;
    auto record = session_info(id);
    if (!record || record->muted.load()) return;
    if (auto client = session_client(id)) {
        // No audio is due while the session waits for its password or for
        // its transmitter to start: what runs dry then is no network fault.
        const uint32_t status = client->get_status();
        if ((status & ws_client_recv_t::status_password_required) &&
            (status & ws_client_recv_t::status_wrong_password))
            return;
        if (client->is_muted()) return;
    }
    show_panel(panel(text, "#FF0303", "#FFFFFF", 3000));
}

void receiver_processor_t::on_gui_tick() {
    for (int32_t id : base_rc_processor_t::session_ids()) {
        auto record = session_info(id);
        // Each flag is cleared as it is read, so one pending underrun shows at most one panel per
        // tick.
        if (record && record->warning_pending.exchange(false))
            show_network_warning(id, recv_audio_path_t::network_warning_text);
    }
}

void receiver_processor_t::update_rc_stream_channels_list(uint32_t session) {
    channels_mixer_t* m = mixer_.load();
    if (m == nullptr) return;
    auto client = session_client(static_cast<int32_t>(session));
    // Without a client, every row of the session is removed.
    if (!client) {
        while (m->count_rc_channels_of_session(session) > 0) m->remove_rc_channel_of_session(session);
    } else {
        // The difference between the format's channel count and the session's current rows decides
        // what happens. 0 changes nothing, and 2 rows with a 6-channel format give 4 rows to add.
        const int32_t d = std::max(0, client->get_audio_format().first.num_channels) - m->count_rc_channels_of_session(session);
        if (d == 0) return;
        // A change that would pass max_receive_channels removes the whole session instead: 126
        // rows plus 4 gives 130.
        if (m->channel_count_unlocked(current_tab_receive) + d > max_receive_channels) {
            remove_session(static_cast<int32_t>(session));
            m->talkback_disconnect(session);
            show_panel(panel("Channel limit reached. The maximum number of streaming channels allowed is 128",
                             "#FF0303", "#FFFFFF", 5000));
            // Released on the GUI thread through the retired list, never here.
            return;
        }
        m->add_rc_channels(d, session);
    }
    // Renumbering and the notifications follow both the removal path and the add path.
    m->refresh_rc_session_numbers();
    if (rc_gui_it* g = gui_.load()) {
        g->notify_rc_channels_list_changed();
        g->notify_rc_connect_button_disable_changed();
    }
}

// --- status ---

void receiver_processor_t::mute_changed(uint32_t session, bool muted) {
    // The output runs dry until the first packets come, which is no network
    // fault either (the service may repeat the state: only a start counts).
    auto record = session_info(static_cast<int32_t>(session));
    // exchange returns the previous state, so the hold starts only when a mute turns into an
    // unmute, and a repeated unmute changes nothing.
    if (record && record->transmitter_muted.exchange(muted) && !muted) timeout_network_warning_messages(5000);
    base_rc_processor_t::mute_changed(session, muted);
}

void receiver_processor_t::connection_status_changed(uint32_t session) {
    const int32_t id = static_cast<int32_t>(session);
    auto record = session_info(id);
    const bool streaming = is_session_streaming(id);
    // Every status change holds network warnings back for 5 s.
    timeout_network_warning_messages(5000);
    if (record) {
        if (auto client = session_client(id)) {
            const std::string name = client->get_session_name();
            // Only a streaming session with a non-empty name is added to the recent sessions.
            if (streaming && !name.empty()) add_recent_session(name, record->link);
        }
    } else {
        // A missing record means the session was removed, so its video state, colour and time-code
        // source role are dropped.
        video_hooks().remove_session(id);
        // The removal reports the left session, and so does its client when
        // it closes later: the second finds the colour free already.
        release_session_color(id);
        update_mtcg_source_session(id, false);
    }
    // A streaming session can become the time-code source, while a session that is not streaming
    // has its video clock reset.
    if (streaming)
        update_mtcg_source_session(id, true);
    else
        video_hooks().reset_session_clock(id);
    base_rc_processor_t::connection_status_changed(session);
    // After the base has handled the change, a streaming session sends its current sync offset and
    // frame rate to the video hooks.
    if (streaming) {
        if (auto client = session_client(id)) {
            video_hooks().on_session_sync_time(id, client->get_sync_offset());
            video_hooks().on_session_frame_rate(id, client->get_frame_rate());
        }
    }
}

std::pair<std::optional<frame_rate_t>, double> receiver_processor_t::session_sync_info(int32_t session) {
    auto client = session_client(session);
    // Gives no frame rate and an offset of 0 without a client.
    if (!client) return {std::nullopt, 0.0};
    return {client->get_frame_rate(), client->get_sync_offset()};
}

bool receiver_processor_t::load_video_file(const std::string& path) {
    // Opens the file at the mixer's output rate, or at 48000 when there is none.
    return video_hooks().open_file(path, static_cast<int32_t>(output_sample_rate()));
}

// --- video and clock events ---

void receiver_processor_t::stream_position(uint32_t session, double stream_seconds, double wall_seconds) {
    // The base handler runs first, then the video hooks.
    base_rc_processor_t::stream_position(session, stream_seconds, wall_seconds);
    video_hooks().on_session_transport(static_cast<int32_t>(session), stream_seconds, wall_seconds);
}

void receiver_processor_t::stream_clock_reset(uint32_t session, bool event, bool playing, double stream_seconds,
                                              double wall_seconds, double offset) {
    base_rc_processor_t::stream_clock_reset(session, event, playing, stream_seconds, wall_seconds, offset);
    video_hooks().on_session_clock(static_cast<int32_t>(session), event, playing, stream_seconds, wall_seconds,
                                   offset);
}

void receiver_processor_t::video_message_due(uint32_t session, nlohmann::json&& message, uint64_t due_us) {
    // The message is moved on, leaving the caller's object moved-from.
    video_hooks().apply_video_message(static_cast<int32_t>(session), std::move(message), due_us);
}

void receiver_processor_t::video_packet_due(uint32_t session, std::vector<uint8_t>&& packet, uint64_t due_us) {
    video_hooks().play_video_packet(static_cast<int32_t>(session), std::move(packet), due_us);
}

void receiver_processor_t::sync_received(uint32_t session, double offset) {
    video_hooks().on_session_sync_time(static_cast<int32_t>(session), offset);
}

void receiver_processor_t::frame_rate_changed(uint32_t session, const std::optional<frame_rate_t>& rate) {
    video_hooks().on_session_frame_rate(static_cast<int32_t>(session), rate);
}

// --- MIDI and MIDI time code ---

md_endpoint_ptr receiver_processor_t::midi_port() const {
    // ports_lock_ guards both endpoint pointers. Callers get a copy and use it without the lock.
    std::lock_guard<std::mutex> l(ports_lock_);
    return midi_output_;
}

md_endpoint_ptr receiver_processor_t::mtcg_port() const {
    std::lock_guard<std::mutex> l(ports_lock_);
    return mtcg_output_;
}

void receiver_processor_t::send_all_notes_off(const md_endpoint_ptr& port) {
    // Does nothing for an empty port or without a MIDI manager.
    if (port && midi_manager_) mdm_send_all_notes_off(midi_manager_, port);
}

void receiver_processor_t::set_midi_output(int32_t key) {
    // Choosing the same key changes nothing. Key 0, or no MIDI manager, clears the port. The new
    // endpoint is fetched before the lock and the old one released after it, so this function
    // calls the manager only outside ports_lock_.
    if (key == midi_output_key()) return;
    md_endpoint_ptr next = key != 0 && midi_manager_ ? mdm_get_output_endpoint(midi_manager_, key) : nullptr;
    md_endpoint_ptr old;
    {
        std::lock_guard<std::mutex> l(ports_lock_);
        old = std::move(midi_output_);
        midi_output_ = std::move(next);
    }
    if (old && midi_manager_) mdm_release_output_endpoint(midi_manager_, old);
}

void receiver_processor_t::set_mtcg_output(int32_t key) {
    // Follows the same rules as set_midi_output, for the time-code generator's port.
    if (key == mtcg_output_key()) return;
    md_endpoint_ptr next = key != 0 && midi_manager_ ? mdm_get_output_endpoint(midi_manager_, key) : nullptr;
    md_endpoint_ptr old;
    {
        std::lock_guard<std::mutex> l(ports_lock_);
        old = std::move(mtcg_output_);
        mtcg_output_ = std::move(next);
    }
    if (old && midi_manager_) mdm_release_output_endpoint(midi_manager_, old);
}

int32_t receiver_processor_t::midi_output_key() { return mdm_endpoint_key(midi_port()); }
int32_t receiver_processor_t::mtcg_output_key() { return mdm_endpoint_key(mtcg_port()); }
std::string receiver_processor_t::midi_output_name() { return mdm_endpoint_name(midi_port()); }

void receiver_processor_t::midi_endpoint_list_changed() {
    const std::vector<int32_t> keys = midi_manager_ ? mdm_output_endpoint_keys(midi_manager_) : std::vector<int32_t>{};
    auto present = [&](int32_t key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    // A port whose key is no longer listed is cleared. The controller is then told with input set
    // to false.
    if (!present(midi_output_key())) set_midi_output(0);
    if (!present(mtcg_output_key())) set_mtcg_output(0);
    if (rc_gui_it* g = gui_.load()) g->notify_midi_device_list_changed(false);
}

void receiver_processor_t::received_midi_data(uint32_t session, const midi_message_t& message,
                                              const clock_reset_t& reset, double net_latency) {
    // Acts only on a valid clock reset, with MIDI output on, and only for the chosen MIDI source
    // session.
    if (!reset.valid || !is_midi_output_on() || static_cast<int32_t>(session) != midi_source_session()) return;
    // The running output device's rate, without the stand-in of
    // `output_sample_rate`: with no output device running nothing is played
    // or shown.
    channels_mixer_t* m = mixer_.load();
    const double rate = m != nullptr ? m->running_output_sample_rate() : 0.0;
    if (static_cast<int32_t>(rate) == 0) return;
    // A message of 256 bytes or more is logged and not sent, but its lateness is still measured
    // below.
    if (message.bytes.size() >= 256) {
        lgr_error(lgr_area_midi, "receiver_processor_t::received_midi_data, midi with %d length received",
                  static_cast<int>(message.bytes.size()));
    } else {
        md_message_t out;
        out.time = 0;
        out.length = static_cast<int16_t>(message.bytes.size());
        std::copy(message.bytes.begin(), message.bytes.end(), out.bytes);
        {
            // The monitor row is built and handed over under gui_call_lock_, so detach_gui waits
            // for it.
            std::lock_guard<std::mutex> l(gui_call_lock_);
            if (rc_gui_it* g = gui_.load()) {
                std::vector<std::string> columns(3);
                md_message_to_text(out, columns);
                g->notify_midi_message_received(current_tab_receive, columns);
            }
        }
        if (auto port = midi_port(); port && midi_manager_) mdm_send_message_to_endpoint(midi_manager_, port, &out);
    }
    const double base = static_cast<double>(reset.sec) + static_cast<double>(reset.nsec) * 1e-9;
    // The due time is the reset time plus the message's offset plus the larger of midi_delay() and
    // 110% of (512 frames at the output rate plus the network latency). At 48000 Hz with 0.05 s
    // latency this is (0.010667 + 0.05) × 1.1 ≈ 0.0667 s. The due time minus the current wall time
    // is passed to note_midi_lateness.
    const double due = base + message.time + std::max(midi_delay(), (512.0 / rate + net_latency) * 1.1);
    note_midi_lateness(due - clocks_.wall_seconds());
}

void receiver_processor_t::on_mtc_bytes(const uint8_t* bytes, int count) {
    // Sends only while the time-code source session has every streaming bit set and has a stream
    // clock.
    auto client = session_client(mtcg_source_session());
    if (!client || (client->get_status() & ws_client_recv_t::status_streaming) != ws_client_recv_t::status_streaming ||
        !client->has_stream_clock())
        return;
    auto port = mtcg_port();
    // Counts outside 1 to 256 are dropped, as is everything when there is no port or no MIDI
    // manager.
    if (!port || !midi_manager_ || count <= 0 || count > 256) return;
    md_message_t out;
    out.length = static_cast<int16_t>(count);
    std::copy(bytes, bytes + count, out.bytes);
    mdm_send_message_to_endpoint(midi_manager_, port, &out);
}

void receiver_processor_t::on_mtc_timecode(const timecode_t tc) {
    auto client = session_client(mtcg_source_session());
    if (!client || (client->get_status() & ws_client_recv_t::status_streaming) != ws_client_recv_t::status_streaming ||
        !client->has_stream_clock())
        return;
    // Records the wall time, in milliseconds, of the last timecode shown.
    last_mtc_time_ms_.store(static_cast<uint64_t>(clocks_.wall_seconds() * 1000.0));
    // The text is built only while a controller is attached. The posted work looks at gui_ again
    // when it runs.
    if (gui_.load() != nullptr) {
        const std::string text = timecode_to_string(tc);
        post_to_gui([this, text] {
            if (rc_gui_it* g = gui_.load()) g->notify_textContent_changed("rc_mtcg_generator_clock", text);
        });
    }
}
