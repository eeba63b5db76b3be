// The receive-side recorder and file player: what the receive tab records
// into a WAV file and plays back through the receive channels in place of
// the joined sessions, with its time display, seeking, stepping between
// recordings and repeat.
//
// The mixer owns one and hands it to its receive mix as its `rc_media_it`;
// the page's operations reach it through the mixer (the channels_mixer_t
// operations of the receive-side recorder forward here). Its state flags
// (`rc_audio_recording`, `rc_audio_playing`, `rc_audio_repeat`,
// `rc_audio_position`) are the mixer's relaxed atomics.
//
// Threads:
// - The page's operations (start, stop, seek, step, repeat, the time
//   display) run on the GUI thread. They open, seek and close files there,
//   holding `player_mutex_` and the writer's own lock while they do.
// - The rc_media_it operations run on the output device's audio thread.
//   They never wait and never allocate: the player is only tried (a block
//   the GUI thread is busy with plays silence), the recording goes through
//   the writer's FIFO, and every stop, end of file and time-display refresh
//   they cause is only flagged. A GUI-thread timer (`set_timer`; ticking
//   every 100 ms while recording or playing) takes the flags up and does
//   the work there.
// Failures: no joined session, a recordings folder that cannot be made and
// a file the writer cannot open leave recording off (logged; the folder
// failure shown on the receive tab); frames the disk could not keep up with
// are logged when the recording ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media/audio_file_player.h"
#include "media/media_file_writer.h"
#include "mixer/mixer_links.h"
#include "mixer/rc_media_link.h"
#include "mixer/rc_waveform_link.h"

class channels_mixer_t;

class rc_audio_media_t final : public rc_media_it {
public:
    // GUI thread. `mixer` outlives this object.
    explicit rc_audio_media_t(channels_mixer_t& mixer);
    // GUI thread, with the mixer's devices stopped: finishes a recording
    // and closes the files.
    ~rc_audio_media_t() override;
    rc_audio_media_t(const rc_audio_media_t&) = delete;
    rc_audio_media_t& operator=(const rc_audio_media_t&) = delete;

    // ---- GUI thread ----

    void toggle_recording(const std::string& folder);
    void start_recording(const std::string& folder);
    void stop_recording();
    void toggle_playback();
    void start_playback();
    void stop_playback();
    void set_repeat_mode(bool on);
    void seek(double fraction);
    void step(int32_t direction);
    void update_time(bool force);
    std::shared_ptr<wv_data_source_it> waveform_source();
    // The file opened for playback or being recorded ("" none).
    std::string file_path() const { return file_path_; }

    // The waveform store (null: the no-op default). Set before audio runs.
    void set_waveform_store(rc_waveform_store_it* store);
    // The store in use (the no-op default while none is set); the
    // transmitter's file slots ask it for their analyses. GUI thread.
    rc_waveform_store_it& store();
    // The local time used for recording names (default: the system clock
    // in the process's time zone).
    void set_local_time(std::function<std::tm()> local_time);
    // The timer that takes up the audio thread's requests (default: made
    // with make_gui_timer when first needed). Tests fire their own.
    void set_timer(std::unique_ptr<mixer_timer_it> timer);
    // Does what the audio thread asked for since the last call: stops a
    // recording the receive list no longer matches, tells the page that
    // playback ended, refreshes the time display. The timer's tick; stops
    // the timer once neither a recording nor playback runs.
    void take_audio_requests();

    // ---- rc_media_it: output device's audio thread ----

    int32_t recorder_channels() override;
    void record_block(const float* const* channels, int32_t count, int32_t frames, uint32_t position_sec) override;
    void recording_mismatch() override;
    bool player_loaded() override;
    int32_t player_read(float* const* channels, int32_t frames, int32_t count) override;
    double player_position() override;
    bool player_at_end() override;
    void player_seek(double seconds) override;
    void playback_ended() override;
    void position_changed(bool force) override;

private:
    // Starts the request timer unless it runs.
    void start_request_timer();
    void open_player(const std::string& path);

    channels_mixer_t& mixer_;
    md::media_file_writer_t recorder_;
    md::audio_file_player_t player_;
    // The GUI thread holds it to open, seek or close the player; the audio thread only tries it.
    std::mutex player_mutex_;
    // Guards `live_waveform_` the same way.
    std::mutex live_mutex_;
    std::shared_ptr<rc_live_waveform_it> live_waveform_;
    std::shared_ptr<wv_data_source_it> waveform_source_;
    rc_waveform_store_it* store_ = nullptr;
    std::function<std::tm()> local_time_;
    std::string file_path_;
    std::atomic<int32_t> last_second_{0};
    std::unique_ptr<mixer_timer_it> timer_;  // GUI thread
    // Counts recordings, so a stop asked for one never ends the next.
    std::atomic<uint32_t> recording_generation_{0};
    // Requests of the audio thread; each is set before the state flag it
    // clears, so a tick that sees the state cleared sees the request too.
    std::atomic<bool> stop_requested_{false};
    std::atomic<uint32_t> stop_generation_{0};
    std::atomic<bool> end_requested_{false};
    std::atomic<bool> time_requested_{false};
    std::atomic<bool> time_forced_{false};
};
