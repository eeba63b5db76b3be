// One mixer channel, of the transmit list (what is streamed) or of the
// receive list (what is heard). Always held by std::shared_ptr, made with
// std::make_shared.
//
// Threads: the control fields (gain, pan, the four solo and mute flags, the
// inputs and outputs, `disabled`, `stream_number`) are written by the GUI
// thread while audio runs and read by the audio threads: each is a relaxed
// atomic. The label, the colour and the session id change on the GUI thread
// only, with the mixer's channel lock held exclusively, and are read only
// by the GUI thread or under that lock.
#pragma once

#include <cstdint>
#include <string>

#include "mixer/relaxed.h"

// The fields the receive mix reads are watched_tt: the output thread keeps
// a copy of them and reads the channel again only after a store to one.
struct streaming_channel_t {
    watched_tt<double> volume_val{1.0};   // linear gain; the page and the settings use dB
    watched_tt<double> panner_val{0.0};   // -1 left ... +1 right
    relaxed_tt<bool> disabled{false};     // beyond the streamed channel count
    watched_tt<bool> mixer_solo{false};   // solo in the local monitor mix
    watched_tt<bool> mixer_muted{true};   // mute in the local monitor mix
    watched_tt<bool> streaming_solo{false};
    watched_tt<bool> streaming_muted{false};
    bool marked_for_removal = false;      // only inside a removal
    relaxed_tt<int32_t> stream_number{-1};
    relaxed_tt<int32_t> actual_input{-1};     // the source the audio thread uses (transmit)
    watched_tt<int32_t> actual_output{-1};    // the device output the audio thread uses (receive)
    relaxed_tt<int32_t> assigned_input{-1};   // the user's (or the default) choice
    relaxed_tt<int32_t> assigned_output{-1};
    std::string session_color;
    std::string channel_label = "Stream Channel";
    int32_t session_id = -1;  // local id of a receive channel's session
};
