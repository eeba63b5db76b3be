// The channel mixer between the audio devices and the two session
// processors.
//
// Made once by `main` after both processors, which must outlive it only
// until `main` releases it last.
//
// Threads: `start_audio` and `stop_audio` are called on the GUI thread (the
// main window's hook around system sleep, and `main` at shutdown); they
// serialise on the mixer's own mutex, so a call from another thread is safe
// too. Neither reports a failure.
#pragma once

#include <mutex>

class transmitter_processor_t;
class receiver_processor_t;

class channels_mixer_t {
public:
    channels_mixer_t(transmitter_processor_t& transmitter, receiver_processor_t& receiver);
    ~channels_mixer_t();
    channels_mixer_t(const channels_mixer_t&) = delete;
    channels_mixer_t& operator=(const channels_mixer_t&) = delete;

    // Starts the configured devices when audio is not running; logs
    // "======== PLAYBACK STARTED ========". Does nothing while audio runs.
    void start_audio();
    // Stops the devices when audio is running; logs
    // "======== PLAYBACK STOPPED ========". Does nothing while nothing runs.
    void stop_audio();

private:
    transmitter_processor_t& transmitter_;
    receiver_processor_t& receiver_;
    std::mutex mutex_;
    bool audio_running_ = false;
};
