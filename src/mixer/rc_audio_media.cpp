/*
 * Records the mixer's receive-side output to a float PCM file and plays recordings back, splitting
 * work between the GUI thread and the audio thread. The GUI thread opens and closes the recorder
 * and player and keeps the page informed. The audio thread writes blocks and reads the player
 * through try-locks that never wait; it raises stop, end and time requests in atomics. A 100 ms
 * GUI timer, started with recording or playback, takes those requests and stops itself once
 * neither is active. The channels_mixer_t methods at the end forward to this object.
 */
#include "mixer/rc_audio_media.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/midi/timecode.h"
#include "foundation/logger.h"
#include "mixer/channels_mixer.h"
#include "mixer/rc_recordings.h"

namespace {

// The density of waveform data handed to the store, both for the live recording and for file
// analysis.
constexpr double waveform_points_per_second = 20.0;
// How often the GUI thread looks at the audio thread's requests.
constexpr double request_interval_ms = 100.0;
constexpr const char* folder_error_text = "Could not create directory for recording files";

// store() returns this when no store is set, so callers need no null check; one static instance is
// shared by every rc_audio_media_t.
rc_waveform_store_it& no_waveform_store()
{
    static rc_waveform_store_it none;
    return none;
}

std::tm system_local_time()
{
    // localtime_r fills the caller's t rather than a shared static buffer.
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

// Clamped to [0, 2e9] seconds before the int32_t cast so the cast cannot overflow. For example,
// -3.5 is passed as 0 and 75.9 as 75.
std::string time_text(double seconds)
{
    return clock_text_from_seconds(static_cast<int32_t>(std::max(0.0, std::min(seconds, 2.0e9))), false);
}

}  // namespace

// local_time_ starts as the system clock; set_local_time can replace it, which changes the time
// used to name recordings.
rc_audio_media_t::rc_audio_media_t(channels_mixer_t& mixer)
    : mixer_(mixer), local_time_(system_local_time)
{
}

// The timer stops before the recorder and player are released. The player is unloaded under
// player_mutex_, the lock the audio thread's player calls try.
rc_audio_media_t::~rc_audio_media_t()
{
    if (timer_) timer_->stop();
    recorder_.close();
    std::lock_guard lock(player_mutex_);
    player_.unload();
}

// store_ is not owned here; null makes store() fall back to the shared empty store.
void rc_audio_media_t::set_waveform_store(rc_waveform_store_it* store) { store_ = store; }

void rc_audio_media_t::set_local_time(std::function<std::tm()> local_time) { local_time_ = std::move(local_time); }

rc_waveform_store_it& rc_audio_media_t::store() { return store_ != nullptr ? *store_ : no_waveform_store(); }

void rc_audio_media_t::set_timer(std::unique_ptr<mixer_timer_it> timer)
{
    if (timer_) timer_->stop();
    timer_ = std::move(timer);
}

// Created on first use and started whenever recording or playback starts.
void rc_audio_media_t::start_request_timer()
{
    if (!timer_) timer_ = make_gui_timer();
    timer_->start(request_interval_ms, [this] { take_audio_requests(); });
}

void rc_audio_media_t::take_audio_requests()
{
    // Read before the requests: the audio thread sets a request before it
    // clears the state that goes with it.
    const bool idle = !mixer_.rc_audio_recording && !mixer_.rc_audio_playing;
    std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the audio thread's release fences
    // A stop request closes only the recording it was raised for, and only while the recorder is
    // open. If a newer recording has bumped the generation since, the request is dropped.
    if (stop_requested_.exchange(false)) {
        if (recording_generation_ == stop_generation_ && recorder_.num_channels() > 0) stop_recording();
    }
    // End of playback: the page is told, any pending time request is dropped, and the shown time
    // is refreshed once without forcing.
    if (end_requested_.exchange(false)) {
        if (mixer_gui_it* gui = mixer_.gui()) gui->notify_rc_audio_recorder_status_changed();
        time_requested_ = false;
        update_time(false);
    }
    if (time_requested_.exchange(false)) update_time(time_forced_.exchange(false));
    // The timer stops only if neither recording nor playback was active at the start of this call,
    // so requests raised during the call are still taken.
    if (idle && timer_) timer_->stop();
}

void rc_audio_media_t::open_player(const std::string& path)
{
    std::lock_guard lock(player_mutex_);
    // The player opens the file at the current output sample rate.
    player_.open_file(path, static_cast<int32_t>(mixer_.get_output_sample_rate()));
}

// ---- recording ----

void rc_audio_media_t::toggle_recording(const std::string& folder)
{
    if (mixer_.rc_audio_recording)
        stop_recording();
    else
        start_recording(folder);
}

// Stops playback and closes any recorder, names the file after the first joined session and the
// local time, creates the folder, and opens a new file at the output rate with the mixer's channel
// count. The generation is bumped only on a successful open; this is what lets a stale stop
// request be ignored.
void rc_audio_media_t::start_recording(const std::string& folder)
{
    if (mixer_.rc_audio_playing) stop_playback();
    recorder_.close();
    const std::vector<int32_t> ids = mixer_.rc_processor.session_ids();
    // With no joined session nothing is recorded and the page is not told.
    if (ids.empty()) {
        lgr_debug(lgr_area_audio, "channels_mixer_t::start_recording_audio_file - Sissions list empty");
        return;
    }
    const std::string name = rc_recording_file_name(mixer_.rc_processor.session_name(ids.front()), local_time_());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Tested with is_directory rather than the result of create_directories, which is also false
    // when the folder already exists.
    if (!std::filesystem::is_directory(folder, ec)) {
        lgr_error(lgr_area_audio, "channels_mixer_t::start_recording_audio_file - cannot create %s: %s",
                  folder.c_str(), ec.message().c_str());
        gui_message_info_t message;
        message.text = folder_error_text;
        message.panel_color = "#FF0303";
        message.text_color = "#FFFFFF";
        message.timer_time_ms = 3000;
        if (mixer_gui_it* gui = mixer_.gui()) gui->activate_info_message_panel(current_tab_receive, message);
        return;
    }
    const std::string path = rc_unused_path(folder, name);
    const double rate = mixer_.get_output_sample_rate();
    file_path_ = path;
    // Position and last shown second are reset before the open, so the time display starts from 0.
    mixer_.rc_audio_position = 0.0;
    last_second_ = 0;
    if (recorder_.open_audio_file(path, md::codec_id_pcm_f32le, mixer_.channel_count(1), rate)) {
        ++recording_generation_;
        mixer_.rc_audio_recording = true;
        start_request_timer();
        if (mixer_gui_it* gui = mixer_.gui()) {
            gui->notify_rc_audio_recorder_status_changed();
            gui->notify_scrollable_textContent_changed("rc_audio_recorder_block", "rc_audio_file_name", path);
        }
    }
    auto live = store().create_recording_data(path, rate, waveform_points_per_second);
    // Swapped in under live_mutex_, the lock record_block tries from the audio thread.
    std::lock_guard lock(live_mutex_);
    live_waveform_ = std::move(live);
}

// Also used by step to load the chosen file. It closes any recording, hands the live waveform to
// the store, opens file_path_ in the player and shows that waveform.
void rc_audio_media_t::stop_recording()
{
    mixer_.rc_audio_recording = false;
    recorder_.close();
    std::shared_ptr<rc_live_waveform_it> live;
    {
        std::lock_guard lock(live_mutex_);
        // Copied out under the lock so the store call runs without holding live_mutex_, leaving
        // the audio thread's try-lock free.
        live = live_waveform_;
    }
    store().store_recording_data(live);
    if (!file_path_.empty()) open_player(file_path_);
    if (live) waveform_source_ = live->data_source();
    mixer_.rc_audio_position = 0.0;
    last_second_ = 0;
    if (mixer_gui_it* gui = mixer_.gui()) gui->notify_rc_audio_recorder_status_changed();
}

// ---- playback ----

void rc_audio_media_t::toggle_playback()
{
    if (mixer_.rc_audio_playing)
        stop_playback();
    else
        start_playback();
}

// Playback is driven by the audio thread reading the player; here only the flag is set, the
// request timer started and the page told.
void rc_audio_media_t::start_playback()
{
    if (mixer_.rc_audio_playing) stop_playback();
    mixer_.rc_audio_playing = true;
    start_request_timer();
    if (mixer_gui_it* gui = mixer_.gui()) gui->notify_rc_audio_recorder_status_changed();
}

void rc_audio_media_t::stop_playback()
{
    mixer_.rc_audio_playing = false;
    if (mixer_gui_it* gui = mixer_.gui()) gui->notify_rc_audio_recorder_status_changed();
}

void rc_audio_media_t::set_repeat_mode(bool on)
{
    mixer_.rc_audio_repeat = on;
    if (mixer_gui_it* gui = mixer_.gui()) gui->notify_rc_audio_repeat_mode_changed();
}

// Ignored while recording. The fraction is clamped to [0, 1] of the duration: 0.25 of a 120 s file
// seeks to 30 s, -1 seeks to 0 and 3 seeks to 120 s.
void rc_audio_media_t::seek(double fraction)
{
    if (mixer_.rc_audio_recording) return;
    std::lock_guard lock(player_mutex_);
    const double position = fraction > 0.0 ? player_.duration_sec() * std::min(fraction, 1.0) : 0.0;
    mixer_.rc_audio_position = position;
    player_.seek_sec(position);
}

// Stepping back after more than 2 s rewinds the current file. Otherwise it moves to the previous
// or next recorded wav file with wrap-around and resumes playing if it was playing.
void rc_audio_media_t::step(int32_t direction)
{
    if (direction < 0 && mixer_.rc_audio_position > 2.0) {
        seek(0.0);
        update_time(true);
        return;
    }
    const bool was_playing = mixer_.rc_audio_playing;
    mixer_gui_it* gui = mixer_.gui();
    const std::vector<std::string> files = gui != nullptr ? gui->list_recorded_files("wav") : std::vector<std::string>();
    if (files.empty()) return;
    const int64_t n = static_cast<int64_t>(files.size());
    int64_t current = 0;
    // A file_path_ not in the list counts as index 0; if it appears more than once, the last match
    // wins.
    for (int64_t i = 0; i < n; ++i)
        if (files[static_cast<size_t>(i)] == file_path_) current = i;
    // Adding n before the second % keeps the index non-negative. With 5 files, index 0 and
    // direction -1 give ((-1 % 5) + 5) % 5 = 4.
    const int64_t next = ((current + (direction < 0 ? -1 : 1)) % n + n) % n;
    file_path_ = files[static_cast<size_t>(next)];
    stop_playback();
    stop_recording();
    // stop_recording opened the new file already; the waveform is its analysis.
    waveform_source_ = store().file_analysis(file_path_, waveform_points_per_second);
    if (was_playing) start_playback();
    if (gui != nullptr) gui->notify_scrollable_textContent_changed("rc_audio_recorder_block", "rc_audio_file_name", file_path_);
}

// The time texts are sent only when forced or when the whole second changed, but the waveform is
// refreshed on every call. While recording, the total is 0 and position is 1. For a loaded file at
// 30 s of 120 s, position is 0.25. With nothing loaded, everything is 0.
void rc_audio_media_t::update_time(bool force)
{
    const double position = mixer_.rc_audio_position;
    const int32_t whole = static_cast<int32_t>(std::max(0.0, std::min(position, 2.0e9)));
    mixer_gui_it* gui = mixer_.gui();
    if (force || whole != last_second_) {
        last_second_ = whole;
        nlohmann::json time;
        if (mixer_.rc_audio_recording) {
            time = {{"total_time", time_text(0)}, {"current_time", time_text(position)}, {"position", 1}};
        } else {
            double duration = 0.0;
            bool loaded = false;
            {
                std::lock_guard lock(player_mutex_);
                loaded = player_.is_loaded();
                duration = player_.duration_sec();
            }
            if (loaded) {
                time = {{"total_time", time_text(duration)},
                        {"current_time", time_text(std::min(duration, position))},
                        {"position", duration > 0.0 ? position / duration : 0.0}};
            } else {
                time = {{"total_time", time_text(0)}, {"current_time", time_text(0)}, {"position", 0}};
            }
        }
        if (gui != nullptr) gui->notify_rc_audio_recorder_playback_position_changed(time);
    }
    if (gui != nullptr) gui->update_rc_recorded_file_waveform(position, position < 0.1 ? false : !force, force);
}

// While recording, this returns the live waveform if one exists; otherwise it returns the waveform
// of the last loaded file.
std::shared_ptr<wv_data_source_it> rc_audio_media_t::waveform_source()
{
    if (mixer_.rc_audio_recording) {
        std::lock_guard lock(live_mutex_);
        if (live_waveform_) return live_waveform_->data_source();
    }
    return waveform_source_;
}

// ---- audio thread ----

int32_t rc_audio_media_t::recorder_channels() { return recorder_.num_channels(); }

// Runs on the audio thread. A block whose channel count differs from the open file's is dropped.
// The waveform update is skipped while the GUI holds live_mutex_, so the audio thread never waits.
void rc_audio_media_t::record_block(const float* const* channels, int32_t count, int32_t frames,
                                    uint32_t position_sec)
{
    if (count != recorder_.num_channels()) return;
    recorder_.write_audio_samples(channels, frames);
    std::unique_lock lock(live_mutex_, std::try_to_lock);
    if (lock.owns_lock() && live_waveform_) live_waveform_->add_block(channels, count, frames, position_sec);
}

void rc_audio_media_t::recording_mismatch()
{
    // No more blocks go to this recording; closing it is the GUI thread's.
    stop_generation_ = recording_generation_.load();
    stop_requested_ = true;
    std::atomic_thread_fence(std::memory_order_release);
    mixer_.rc_audio_recording = false;
}

bool rc_audio_media_t::player_loaded()
{
    // Each player call tries the lock and, while the GUI thread holds it, answers as if nothing
    // were loaded, so the audio thread never blocks.
    std::unique_lock lock(player_mutex_, std::try_to_lock);
    return lock.owns_lock() && player_.is_loaded();
}

int32_t rc_audio_media_t::player_read(float* const* channels, int32_t frames, int32_t count)
{
    std::unique_lock lock(player_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !player_.is_loaded()) return 0;
    return player_.read_samples(const_cast<float**>(channels), frames, count);
}

double rc_audio_media_t::player_position()
{
    std::unique_lock lock(player_mutex_, std::try_to_lock);
    // With the lock busy, the last published position is returned instead.
    return lock.owns_lock() ? player_.position_sec() : mixer_.rc_audio_position.load();
}

bool rc_audio_media_t::player_at_end()
{
    std::unique_lock lock(player_mutex_, std::try_to_lock);
    return lock.owns_lock() && player_.is_loaded() && player_.is_at_end();
}

void rc_audio_media_t::player_seek(double seconds)
{
    std::unique_lock lock(player_mutex_, std::try_to_lock);
    // Only requests the seek; a busy lock drops the request.
    if (lock.owns_lock() && player_.is_loaded()) player_.request_seek_sec(seconds);
}

void rc_audio_media_t::playback_ended()
{
    // Stopped at once, so the next block does not play the start again;
    // the page hears of it on the GUI thread.
    end_requested_ = true;
    // The fence orders the end request before the flag change, pairing with the acquire fence in
    // take_audio_requests.
    std::atomic_thread_fence(std::memory_order_release);
    mixer_.rc_audio_playing = false;
}

void rc_audio_media_t::position_changed(bool force)
{
    // Compared with last_second_, which update_time writes on the GUI thread; a request is raised
    // only for a new whole second or when forced, with the force flag set before the request flag.
    const int32_t whole = static_cast<int32_t>(std::max(0.0, std::min(mixer_.rc_audio_position.load(), 2.0e9)));
    if (!force && whole == last_second_) return;
    if (force) time_forced_ = true;
    time_requested_ = true;
}

// ---- the mixer's operations of the receive-side recorder ----

void channels_mixer_t::toggle_rc_audio_recording(const std::string& folder) { rc_audio_media_->toggle_recording(folder); }
// Each of these dereferences rc_audio_media_ without a check, so it must be set before any of them
// is called.
void channels_mixer_t::start_recording_audio_file(const std::string& folder) { rc_audio_media_->start_recording(folder); }
void channels_mixer_t::stop_rc_audio_recording() { rc_audio_media_->stop_recording(); }
void channels_mixer_t::toggle_rc_audio_playback() { rc_audio_media_->toggle_playback(); }
void channels_mixer_t::start_rc_audio_playback() { rc_audio_media_->start_playback(); }
void channels_mixer_t::stop_rc_audio_playback() { rc_audio_media_->stop_playback(); }
void channels_mixer_t::set_rc_audio_repeat_mode(bool on) { rc_audio_media_->set_repeat_mode(on); }
void channels_mixer_t::seek_rc_audio_file(double fraction) { rc_audio_media_->seek(fraction); }
void channels_mixer_t::step_rc_audio_file(int32_t direction) { rc_audio_media_->step(direction); }
void channels_mixer_t::update_rc_audio_time(bool force) { rc_audio_media_->update_time(force); }
std::shared_ptr<wv_data_source_it> channels_mixer_t::get_rc_waveform_source() { return rc_audio_media_->waveform_source(); }
void channels_mixer_t::set_rc_waveform_store(rc_waveform_store_it* store) { rc_audio_media_->set_waveform_store(store); }
