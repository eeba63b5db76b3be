#include "mixer/channels_mixer.h"

#include "foundation/logger.h"

channels_mixer_t::channels_mixer_t(transmitter_processor_t& transmitter, receiver_processor_t& receiver)
    : transmitter_(transmitter), receiver_(receiver) {}

channels_mixer_t::~channels_mixer_t() = default;

void channels_mixer_t::start_audio() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (audio_running_) return;
    // No device is chosen yet, so there is nothing to open: audio counts as
    // running so that a stop pairs with this start.
    audio_running_ = true;
    lgr_debug(lgr_area_audio, "======== PLAYBACK STARTED ========");
}

void channels_mixer_t::stop_audio() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!audio_running_) return;
    audio_running_ = false;
    lgr_debug(lgr_area_audio, "======== PLAYBACK STOPPED ========");
}
