// The receive-side recorder and file player as the receive mix sees them.
// The owner of the receive-side recording implements it and hands it to the
// mixer (`channels_mixer_t::set_rc_media`).
//
// Threads: every operation is called on the output device's audio thread
// with the mixer's channel lock held shared; none may block or allocate.
#pragma once

#include <cstdint>

class rc_media_it {
public:
    virtual ~rc_media_it() = default;
    // Channel count of the open recording file; 0 when none is open.
    virtual int32_t recorder_channels() = 0;
    // Writes one block of `count` channels to the recording (and its live
    // waveform, at `position_sec` seconds into the recording).
    virtual void record_block(const float* const* channels, int32_t count, int32_t frames, uint32_t position_sec) = 0;
    // The receive list no longer matches the recording: stop it (the
    // implementation moves the stop to the GUI thread and reports it).
    virtual void recording_mismatch() = 0;
    // The player: whether a file is open, read `frames` into up to `count`
    // channels (returns the frames read), its position, whether it reached
    // the end, and a seek.
    virtual bool player_loaded() = 0;
    virtual int32_t player_read(float* const* channels, int32_t frames, int32_t count) = 0;
    virtual double player_position() = 0;
    virtual bool player_at_end() = 0;
    virtual void player_seek(double seconds) = 0;
    // The player reached the end without repeat: stop playback (moved to the
    // GUI thread by the implementation).
    virtual void playback_ended() = 0;
    // Refresh the receive-side time display (`force`: even when the second
    // did not change).
    virtual void position_changed(bool force) = 0;
};
