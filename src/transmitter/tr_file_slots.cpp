// The transmitter's four audio file slots and its video file: loading and
// unloading, selection, seeking and playback on the GUI thread; rendering of
// the player channels on the audio thread; the video packets handed to the
// connection on the video player's thread.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "foundation/logger.h"
#include "mixer/channels_mixer.h"
#include "mixer/rc_audio_media.h"
#include "mixer/rc_waveform_link.h"
#include "transmitter/transmitter_processor.h"

namespace {

const char* const no_file_text = "No File Loaded";

// Slots run from 0 to audio_slot_count-1, so -1, the "no current file" value, always fails this
// test.
bool valid_slot(int32_t slot) { return slot >= 0 && slot < transmitter_processor_t::audio_slot_count; }

// The last component of a path written with either separator.
std::string file_name_of(const std::string& path) {
    // "C:\music/a.wav" gives "a.wav"; a path with no separator is returned whole.
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The two GUI ids are built per slot; slot 2 gives "tr_audio_file_name_block_2" and
// "tr_audio_file_name_2".
std::string slot_container(int32_t slot) { return "tr_audio_file_name_block_" + std::to_string(slot); }
std::string slot_control(int32_t slot) { return "tr_audio_file_name_" + std::to_string(slot); }

// Zeros channels[0 .. n-1] from frame `from` to `frames`.
void zero_tail(float* const* channels, int32_t n, int32_t from, int32_t frames) {
    // A block that read 300 of 512 frames gets frames 300..511 zeroed; a negative count is clamped
    // to 0, so the whole block is zeroed.
    if (from >= frames) return;
    from = std::max(from, 0);
    for (int32_t k = 0; k < n; ++k)
        std::memset(channels[k] + from, 0, sizeof(float) * static_cast<size_t>(frames - from));
}

}  // namespace

// --- helpers ------------------------------------------------------------------------------

bool transmitter_processor_t::slot_loaded(int32_t slot) const {
    return valid_slot(slot) && audio_slot_files[static_cast<size_t>(slot)].loaded;
}

unsigned transmitter_processor_t::player_output_rate() {
    channels_mixer_t* m = mixer.load();
    // With no mixer or no known rate this yields 0, which is passed to the file players as the
    // output rate.
    const double r = m != nullptr ? m->get_input_sample_rate() : 0.0;
    return r > 0.0 ? static_cast<unsigned>(r) : 0u;
}

void transmitter_processor_t::size_audio_player_buffers() {
    // Sized for the widest loaded file: files of 2 and 6 channels give 6 pointers and 6 × block
    // frames samples. With nothing loaded there are no buffers. Every pointer starts at the shared
    // silence buffer. Callers hold the audio lock exclusively.
    int32_t channels = 0;
    for (const slot_file_t& f : audio_slot_files)
        if (f.loaded) channels = std::max(channels, f.channels);
    audio_channels_ = channels;
    audio_player_buffers.assign(static_cast<size_t>(channels), mixer_silence_buffer());
    audio_player_samples.resize(static_cast<size_t>(channels) * static_cast<size_t>(audio_block_frames));
}

void transmitter_processor_t::size_player_buffers(int32_t frames) {
    channels_mixer_t* m = mixer.load();
    // The request is raised to the mixer's block capacity and capped at mixer_max_block_frames: a
    // request of 256 with a capacity of 512 gives 512. The block sizes only ever grow.
    frames = std::min(std::max({frames, m != nullptr ? m->block_capacity() : 0, 0}), mixer_max_block_frames);
    {
        // Held exclusively, so the audio thread's try-lock fails and it skips this block rather
        // than reading buffers while they are resized.
        std::unique_lock<std::shared_mutex> lock(audio_lock);
        audio_block_frames = std::max(audio_block_frames, frames);
        size_audio_player_buffers();
    }
    std::lock_guard<std::mutex> lock(video_mutex);
    video_block_frames = std::max(video_block_frames, frames);
    const size_t channels = static_cast<size_t>(std::max(video_channels_.load(), 0));
    video_player_buffers.assign(channels, mixer_silence_buffer());
    video_player_samples.resize(channels * static_cast<size_t>(video_block_frames));
}

void transmitter_processor_t::after_player_change() {
    // Player channel counts feed the stream's channel count and the GUI's input list, so both are
    // refreshed after any player change.
    if (channels_mixer_t* m = mixer.load()) m->apply_tr_stream_channel_count();
    if (tr_gui_it* g = gui()) g->notify_tr_channels_list_inputs_changed();
}

// --- audio slots (GUI thread) ----------------------------------------------------------------

void transmitter_processor_t::load_audio_file(const std::string& path, int32_t slot) {
    if (!valid_slot(slot)) return;
    // Replacing the file that is playing turns the play flag off before the player is swapped.
    if (slot == current_audio_file()) stop_audio_playback();
    // Opened outside the lock into a player of its own: a slow open never
    // holds up the audio thread, and a file that does not open leaves the
    // slot as it was.
    auto player = std::make_unique<md::audio_file_player_t>();
    player->open_file(path, static_cast<int32_t>(player_output_rate()));
    // A file that does not open returns quietly, leaving the slot, its waveform and the GUI
    // unchanged.
    if (!player->is_loaded()) return;
    slot_file_t file;
    file.loaded = true;
    file.channels = player->num_channels();
    file.duration_sec = player->duration_sec();
    file.path = player->file_path();
    const size_t s = static_cast<size_t>(slot);
    // The waveform analysis is fetched before the lock, so the audio thread is not held up while
    // it runs.
    if (channels_mixer_t* m = mixer.load()) audio_waveforms[s] = m->rc_audio_media().store().file_analysis(path, 20.0);
    {
        std::unique_lock<std::shared_mutex> lock(audio_lock);
        // The swap places the new player in the slot and leaves the previous one in `player`.
        audio_players[s].swap(player);
        audio_slot_files[s] = std::move(file);
        size_audio_player_buffers();
        longest_audio_file_ = find_longest_audio_file();
        // The first file loaded becomes the current one; reloading the current slot restarts its
        // position at 0.
        if (current_audio_file() == -1) {
            current_audio_file_ = slot;
            audio_position_ = 0.0;
        } else if (current_audio_file() == slot) {
            audio_position_ = 0.0;
        }
    }
    player.reset();  // the slot's previous file, closed outside the lock
    if (channels_mixer_t* m = mixer.load()) m->apply_tr_stream_channel_count();
    if (tr_gui_it* g = gui()) {
        update_audio_files_status();
        g->notify_tr_channels_list_inputs_changed();
        g->notify_scrollable_textContent_changed(slot_container(slot), slot_control(slot), file_name_of(path));
        g->update_tr_audio_file_waveform(current_audio_file(), audio_position(), false, true);
    }
}

void transmitter_processor_t::unload_audio_file(int32_t slot) {
    if (!valid_slot(slot)) return;
    if (slot == current_audio_file()) stop_audio_playback();
    const size_t s = static_cast<size_t>(slot);
    // A fresh, unopened player takes the slot, so audio_players[s] is never null; select, seek and
    // render dereference it without a check.
    std::unique_ptr<md::audio_file_player_t> old = std::make_unique<md::audio_file_player_t>();
    {
        std::unique_lock<std::shared_mutex> lock(audio_lock);
        audio_players[s].swap(old);
        audio_slot_files[s] = slot_file_t{};
        size_audio_player_buffers();
        longest_audio_file_ = find_longest_audio_file();
        // When the current slot is emptied, the current file moves to the longest remaining loaded
        // file, or to -1 when none is left.
        if (current_audio_file() == slot) {
            audio_position_ = 0.0;
            current_audio_file_ = longest_audio_file();
        }
    }
    old.reset();
    audio_waveforms[s].reset();
    if (channels_mixer_t* m = mixer.load()) m->apply_tr_stream_channel_count();
    if (tr_gui_it* g = gui()) {
        g->notify_scrollable_textContent_changed(slot_container(slot), slot_control(slot), no_file_text);
        g->notify_tr_channels_list_inputs_changed();
        update_audio_files_status();
    }
}

void transmitter_processor_t::unload_all_audio_files() {
    // Each unload sends its own GUI refresh, so the page hears once per slot.
    for (int32_t slot = 0; slot < audio_slot_count; ++slot) unload_audio_file(slot);
}

void transmitter_processor_t::set_audio_files_list_entry(int32_t slot, const std::string& path) {
    // Only records the path; load_audio_files_list opens it later.
    if (valid_slot(slot)) audio_files_list[static_cast<size_t>(slot)] = path;
}

void transmitter_processor_t::load_audio_files_list() {
    for (int32_t slot = 0; slot < audio_slot_count; ++slot) {
        const std::string path = audio_files_list[static_cast<size_t>(slot)];
        // Empty entries are skipped; an entry that fails to open leaves its slot as it was.
        if (!path.empty()) load_audio_file(path, slot);
    }
}

void transmitter_processor_t::reload_audio_files() {
    const int32_t current = current_audio_file();
    for (int32_t slot = 0; slot < audio_slot_count; ++slot) {
        if (!slot_loaded(slot)) continue;
        // The path is copied before unloading, because unloading resets the slot's record.
        const std::string path = audio_slot_files[static_cast<size_t>(slot)].path;
        unload_audio_file(slot);
        load_audio_file(path, slot);
    }
    // Unloading can move the current file, so the earlier selection is restored afterwards; when
    // it was -1, select returns without doing anything.
    select_audio_file(current);
}

void transmitter_processor_t::select_audio_file(int32_t slot) {
    if (!valid_slot(slot)) return;
    {
        std::unique_lock<std::shared_mutex> lock(audio_lock);
        current_audio_file_ = slot;
        // In sync mode the new slot seeks to the shared position, otherwise to its start. A slot
        // that is not loaded still becomes current.
        if (slot_loaded(slot))
            audio_players[static_cast<size_t>(slot)]->seek_sec(audio_sync_mode() ? audio_position() : 0.0);
    }
    update_audio_files_status();
    if (tr_gui_it* g = gui()) g->update_tr_audio_file_waveform(current_audio_file(), audio_position(), false, true);
}

void transmitter_processor_t::set_current_audio_file(int32_t slot) {
    // Unlike select_audio_file, this also accepts -1 for "no file".
    if (slot != -1 && !valid_slot(slot)) return;
    std::unique_lock<std::shared_mutex> lock(audio_lock);
    current_audio_file_ = slot;
}

void transmitter_processor_t::seek_audio_files(double fraction) {
    const int32_t c = current_audio_file();
    if (c == -1) return;
    std::unique_lock<std::shared_mutex> lock(audio_lock);
    // The position is a fraction of the current file's length: 0.25 of a 200 s file gives 50 s.
    // Every loaded player seeks to it, so the slots stay aligned.
    const double position = fraction > 0.0 ? fraction * audio_slot_files[static_cast<size_t>(c)].duration_sec : 0.0;
    audio_position_ = position;
    for (int32_t slot = 0; slot < audio_slot_count; ++slot)
        if (slot_loaded(slot)) audio_players[static_cast<size_t>(slot)]->seek_sec(position);
}

void transmitter_processor_t::skip_audio_file(int32_t direction) {
    if (direction == 0) return;
    // Going back more than 2 s into a file restarts it; earlier than that, it moves to the
    // previous loaded slot.
    if (direction < 0 && audio_position() > 2.0) {
        seek_audio_files(0.0);
        update_playback_position(true);
        return;
    }
    const int32_t step = direction < 0 ? -1 : 1;
    int32_t slot = current_audio_file();
    for (int32_t i = 0; i < audio_slot_count; ++i) {
        // The double modulo wraps negative steps: with 4 slots, current 0 and step -1 gives ((-1 %
        // 4) + 4) % 4 = 3. The loop tries each slot at most once, reaching the current slot last.
        slot = ((slot + step) % audio_slot_count + audio_slot_count) % audio_slot_count;
        if (slot_loaded(slot)) {
            select_audio_file(slot);
            return;
        }
    }
}

void transmitter_processor_t::start_audio_playback() {
    // A restart sends a stop and then a start notification; nothing plays without a loaded file.
    if (audio_playing()) stop_audio_playback();
    if (!any_audio_file_loaded()) return;
    audio_playing_ = true;
    if (tr_gui_it* g = gui()) g->notify_tr_audio_playback_status_changed();
}

void transmitter_processor_t::stop_audio_playback() {
    audio_playing_ = false;
    if (tr_gui_it* g = gui()) {
        g->notify_tr_audio_playback_status_changed();
        g->update_tr_audio_file_waveform(current_audio_file(), audio_position(), false, true);
    }
}

void transmitter_processor_t::toggle_audio_playback() {
    if (audio_playing())
        stop_audio_playback();
    else
        start_audio_playback();
}

void transmitter_processor_t::restart_audio_playback_if_playing() {
    if (audio_playing()) start_audio_playback();
}

void transmitter_processor_t::set_audio_repeat_mode(bool on) {
    audio_repeat_mode_ = on;
    if (tr_gui_it* g = gui()) g->notify_tr_audio_repeat_mode_changed();
}

void transmitter_processor_t::set_audio_sync_mode(bool on) {
    audio_sync_mode_ = on;
    if (tr_gui_it* g = gui()) g->notify_tr_audio_sync_mode_changed();
}

void transmitter_processor_t::update_playback_position(bool force) {
    const double position = audio_position();
    // The time display is sent at most once per whole second unless forced; the waveform is
    // updated on every call and follows playback only when not forced.
    const int32_t second = static_cast<int32_t>(std::floor(position));
    tr_gui_it* g = gui();
    const int32_t c = current_audio_file();
    if (force || second != last_position_second.load()) {
        last_position_second = second;
        if (g != nullptr) {
            const double d = valid_slot(c) ? audio_slot_files[static_cast<size_t>(c)].duration_sec : 0.0;
            // With no current file d is 0, so the fraction is infinite or NaN and is sent as null.
            // At 65.4 s of a 200 s file it is 0.327.
            const double fraction = position / d;
            nlohmann::json time = nlohmann::json::object();
            time["position"] = std::isfinite(fraction) ? nlohmann::json(fraction) : nlohmann::json(nullptr);
            time["total_time"] = clock_text_from_seconds(static_cast<int32_t>(d), false);
            time["current_time"] = clock_text_from_seconds(static_cast<int32_t>(std::min(d, position)), false);
            g->notify_tr_audio_file_playback_position_changed(time);
        }
    }
    if (g != nullptr) g->update_tr_audio_file_waveform(c, position, !force, force);
}

void transmitter_processor_t::refresh_audio_file_page() {
    // These flags are set by the audio thread, and exchange clears each one so it is handled once.
    // The stop notice is dropped if playback has restarted in the meantime.
    if (audio_page_stopped_.exchange(false) && !audio_playing()) {
        if (tr_gui_it* g = gui()) {
            g->notify_tr_audio_playback_status_changed();
            g->update_tr_audio_file_waveform(current_audio_file(), audio_position(), false, true);
        }
    }
    if (audio_page_moved_.exchange(false)) update_playback_position(false);
}

void transmitter_processor_t::update_audio_files_status() {
    update_playback_position(true);
    tr_gui_it* g = gui();
    if (g == nullptr) return;
    nlohmann::json slots = nlohmann::json::array();
    const int32_t c = current_audio_file();
    for (int32_t slot = 0; slot < audio_slot_count; ++slot) {
        const bool loaded = slot_loaded(slot);
        slots.push_back({{"file_index", slot}, {"is_loaded", loaded}, {"is_active", loaded && slot == c}});
    }
    channels_mixer_t* m = mixer.load();
    // The slot controls are usable only when some file is loaded and the mixer has an input
    // device.
    g->notify_tr_audio_files_status_changed(slots, any_audio_file_loaded() && m != nullptr && m->input_device);
}

int32_t transmitter_processor_t::audio_player_channel_count() { return audio_channels_.load(); }

int32_t transmitter_processor_t::find_longest_audio_file() {
    int32_t choice = -1;
    double longest = 0.0;
    for (int32_t slot = 0; slot < audio_slot_count; ++slot) {
        const double d = slot_loaded(slot) ? audio_slot_files[static_cast<size_t>(slot)].duration_sec : 0.0;
        // Only a strictly longer file wins, so ties keep the lower slot. The winner's length is
        // stored in whole seconds: after 100.7 s the bar is 100, so a later 100.5 s file takes
        // over.
        if (d > longest) {
            choice = slot;
            longest = std::floor(d);
        }
    }
    return choice;
}

bool transmitter_processor_t::any_audio_file_loaded() {
    for (int32_t slot = 0; slot < audio_slot_count; ++slot)
        if (slot_loaded(slot)) return true;
    return false;
}

nlohmann::json transmitter_processor_t::audio_files_list_json() {
    nlohmann::json list = nlohmann::json::array();
    // One entry per slot, empty for an unloaded slot, so entries keep their slot positions.
    for (const slot_file_t& f : audio_slot_files) list.push_back(f.loaded ? f.path : std::string());
    return list;
}

std::shared_ptr<wv_data_source_it> transmitter_processor_t::audio_waveform(int32_t slot) {
    return valid_slot(slot) ? audio_waveforms[static_cast<size_t>(slot)] : nullptr;
}

void transmitter_processor_t::append_player_inputs_json(nlohmann::json& list) {
    const int32_t audio = audio_player_channel_count();
    for (int32_t k = 0; k < audio; ++k)
        list.push_back({{"element_name", "Audio Player - Channel " + std::to_string(k + 1)}, {"element_value", 1000 + k}});
    const int32_t video = video_player_channel_count();
    for (int32_t k = 0; k < video; ++k)
        list.push_back({{"element_name", "Video Player - Channel " + std::to_string(k + 1)}, {"element_value", 2000 + k}});
}

// --- rendering (audio thread) -----------------------------------------------------------------

void transmitter_processor_t::render_audio_files(int32_t frames) {
    // The audio thread never waits on the GUI thread. When the lock is taken, the busy flag makes
    // player_channel_buffer refuse this block's buffers.
    std::shared_lock<std::shared_mutex> lock(audio_lock, std::try_to_lock);
    audio_players_busy = !lock.owns_lock();
    if (lock.owns_lock()) render_audio_files_locked(frames);
}

void transmitter_processor_t::render_video_file(int32_t frames) {
    std::unique_lock<std::mutex> lock(video_mutex, std::try_to_lock);
    video_player_busy = !lock.owns_lock();
    if (lock.owns_lock()) render_video_file_locked(frames);
}

void transmitter_processor_t::render_audio_files_locked(int32_t frames) {
    float* const silence = mixer_silence_buffer();
    // Silence comes first, so every early return leaves silent buffers.
    std::fill(audio_player_buffers.begin(), audio_player_buffers.end(), silence);
    if (frames <= 0 || frames > mixer_max_block_frames) return;
    const size_t channels = audio_player_buffers.size();
    if (frames > audio_block_frames) {
        // Only when a block outgrows what `prepare` sized for.
        audio_block_frames = frames;
        audio_player_samples.resize(channels * static_cast<size_t>(frames));
    }
    if (!audio_playing()) return;
    const int32_t c = current_audio_file();
    const slot_file_t* file = valid_slot(c) ? &audio_slot_files[static_cast<size_t>(c)] : nullptr;
    // The block that reaches the end sets the position to the full duration, so the next block
    // fails this test and takes the path below.
    if (file != nullptr && file->loaded && audio_position() < file->duration_sec) {
        md::audio_file_player_t& player = *audio_players[static_cast<size_t>(c)];
        // Buffer channels beyond the file's own count stay silent.
        const int32_t n = std::min(file->channels, static_cast<int32_t>(channels));
        for (int32_t k = 0; k < n; ++k)
            audio_player_buffers[static_cast<size_t>(k)] = audio_player_samples.data() + static_cast<size_t>(k) * frames;
        const int32_t got = player.read_samples(audio_player_buffers.data(), frames, n);
        zero_tail(audio_player_buffers.data(), n, got, frames);
        if (player.is_at_end()) {
            audio_position_ = file->duration_sec;
            const int32_t l = longest_audio_file();
            // When the current file ends and it is not the longest one, the longest loaded player
            // is asked to seek to the point where the current file ended.
            if (l != c && slot_loaded(l)) audio_players[static_cast<size_t>(l)]->request_seek_sec(file->duration_sec);
        } else {
            audio_position_ = player.position_sec();
        }
        // The page follows from the GUI thread's timer.
        audio_page_moved_ = true;
        return;
    }
    // No file, or its end was reached by an earlier block.
    audio_position_ = 0.0;
    if (!audio_repeat_mode()) {
        // Stopped here; the page hears of it from the GUI thread's timer.
        audio_playing_ = false;
        audio_page_stopped_ = true;
    }
    for (int32_t slot = 0; slot < audio_slot_count; ++slot)
        if (slot_loaded(slot)) audio_players[static_cast<size_t>(slot)]->request_seek_sec(0.0);
}

void transmitter_processor_t::render_video_file_locked(int32_t frames) {
    if (frames <= 0 || frames > mixer_max_block_frames) {
        std::fill(video_player_buffers.begin(), video_player_buffers.end(), mixer_silence_buffer());
        return;
    }
    md::video_file_player_t& file = video_player_->file_player();
    const bool plays = video_player_->is_playing() && file.is_loaded();
    const size_t channels = static_cast<size_t>(std::max(video_channels_.load(), 0));
    // A file with a different channel count, or a block larger than planned, resizes the buffers
    // here on the audio thread.
    if (video_player_buffers.size() != channels || frames > video_block_frames) {
        // Only when the file or the block outgrows what was sized for.
        video_block_frames = std::max(video_block_frames, frames);
        video_player_buffers.resize(channels);
        video_player_samples.resize(channels * static_cast<size_t>(video_block_frames));
    }
    std::fill(video_player_buffers.begin(), video_player_buffers.end(), mixer_silence_buffer());
    if (!plays) return;
    const int32_t n = std::min(file.num_channels(), static_cast<int32_t>(channels));
    for (int32_t k = 0; k < n; ++k)
        video_player_buffers[static_cast<size_t>(k)] = video_player_samples.data() + static_cast<size_t>(k) * frames;
    const int32_t got = file.read_samples(video_player_buffers.data(), frames, n);
    zero_tail(video_player_buffers.data(), n, got, frames);
}

bool transmitter_processor_t::player_channel_buffer(float** out, int32_t source) {
    // Sources below 1000 are not player channels. Every false return leaves *out untouched.
    if (out == nullptr || source < 1000) return false;
    if (source < 2000) {
        // A busy lock or an unloaded current slot means this block has no audio player samples to
        // offer.
        if (audio_players_busy || !slot_loaded(current_audio_file())) return false;
        const size_t k = static_cast<size_t>(source - 1000);
        if (k >= audio_player_buffers.size()) return false;
        *out = audio_player_buffers[k];
        return true;
    }
    if (video_player_busy) return false;
    const size_t k = static_cast<size_t>(source - 2000);
    if (k >= video_player_buffers.size()) return false;
    *out = video_player_buffers[k];
    return true;
}

// --- the video file -----------------------------------------------------------------------------

void transmitter_processor_t::set_video_player(std::unique_ptr<video_player_t> player) {
    // A null argument is replaced by an empty player, so video_player_ is never null; the other
    // video methods dereference it without a check.
    if (!player) player = std::make_unique<video_player_t>();
    player->set_video_packet_sink(this);
    {
        std::lock_guard<std::mutex> lock(video_mutex);
        video_player_.swap(player);
        // The stored latency carries over to the new player.
        video_player_->file_player().set_output_latency(output_latency_);
        video_channels_ = video_player_->file_player().is_loaded() ? video_player_->file_player().num_channels() : 0;
    }
    // The old player's sink is cleared, so it stops calling this processor once it has been
    // swapped out.
    if (player) player->set_video_packet_sink(nullptr);
    player.reset();  // the old player stops and closes outside the lock
}

void transmitter_processor_t::output_latency_changed(double seconds) {
    std::lock_guard<std::mutex> lock(video_mutex);
    // The latency is kept so that a player set later receives it too.
    output_latency_ = seconds;
    video_player_->file_player().set_output_latency(seconds);
}

void transmitter_processor_t::load_video_file(const std::string& path) {
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(video_mutex);
        // The file is opened under the video lock; meanwhile the audio thread's try-lock fails and
        // it marks the video player busy.
        video_player_->open_file(path, static_cast<int32_t>(player_output_rate()));
        md::video_file_player_t& file = video_player_->file_player();
        refusal = file.stream_refusal();
        video_channels_ = file.is_loaded() ? file.num_channels() : 0;
        const size_t channels = static_cast<size_t>(video_channels_.load());
        // The buffers are reset to silence and resized for the new channel count at the current
        // block size; a file that does not open gives 0 channels.
        video_player_buffers.assign(channels, mixer_silence_buffer());
        video_player_samples.resize(channels * static_cast<size_t>(video_block_frames));
    }
    // The file's audio still plays; its pictures are not sent, and the user
    // hears why before streaming it.
    if (!refusal.empty()) {
        // Only the first letter is raised to upper case before the warning is shown.
        refusal[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(refusal[0])));
        show_warning(refusal);
    }
    after_player_change();
}

void transmitter_processor_t::unload_video_file() {
    {
        std::lock_guard<std::mutex> lock(video_mutex);
        video_player_->close_file();
        video_channels_ = 0;
        // With the buffers cleared, player_channel_buffer refuses every video source until a new
        // file is loaded.
        video_player_buffers.clear();
    }
    after_player_change();
}

void transmitter_processor_t::seek_video_file(double fraction) {
    std::lock_guard<std::mutex> lock(video_mutex);
    video_player_->seek_fraction(fraction);
}

void transmitter_processor_t::rewind_video_file() {
    std::lock_guard<std::mutex> lock(video_mutex);
    video_player_->rewind();
}

int32_t transmitter_processor_t::video_player_channel_count() { return video_channels_.load(); }

void transmitter_processor_t::on_video_format(const nlohmann::json& format) {
    if (const auto client = get_ws_client()) client->send_video_format(format);
}

void transmitter_processor_t::on_cooked_packet(const std::shared_ptr<md::cooked_packet_t>& packet) {
    if (!packet) return;
    const auto client = get_ws_client();
    if (!client) return;
    // The client appends its trailer to what it is given: the player's
    // packet stays as it was.
    std::vector<uint8_t> bytes = packet->bytes;
    client->send_video(bytes, packet->key_frame);
}

void transmitter_processor_t::on_video_was_sought() {
    if (const auto client = get_ws_client()) client->send_video_was_sought();
}

void transmitter_processor_t::recreate_ws_client() {
    // A new connection carries no earlier format, so the format is sent again after the base class
    // builds the client.
    base_tr_processor_t::recreate_ws_client();
    announce_video_format_again();
}

// The service hands a listener who joins later none of the video format
// that went out before: without it the listener cannot decode a picture.
// Listeners who have it already keep their decoder (the same format
// changes nothing there).
void transmitter_processor_t::announce_video_format_again() {
    nlohmann::json format;
    {
        std::lock_guard<std::mutex> lock(video_mutex);
        // With no file loaded nothing is sent.
        if (!video_player_->is_loaded()) return;
        format = video_player_->video_description();
    }
    if (const auto client = get_ws_client()) client->send_video_format(std::move(format));
}
