// The GUI controller: drives the whole application from its pages.
//
// Made once by `main` after the mixer; it lives in the main window (the
// overlay composition) and holds plain references to the processors and the
// mixer, which outlive it.
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>

#include "mixer/mixer_links.h"
#include "receiver/processor_recv_events.h"
#include "transmitter/tr_gui.h"

class overlay_composition_t;
class transmitter_processor_t;
class receiver_processor_t;
class channels_mixer_t;

class standalone_gui_t : public tr_gui_it, public processor_recv_events_t {
public:
    // Attaches the controller to the transmitter (its page and an event
    // sink), registers it as the receiver's event sink and as the mixer's
    // GUI; the destructor detaches it from the transmitter and the mixer.
    standalone_gui_t(overlay_composition_t& overlay, transmitter_processor_t& transmitter,
                     receiver_processor_t& receiver, channels_mixer_t& mixer);
    ~standalone_gui_t() override;
    standalone_gui_t(const standalone_gui_t&) = delete;
    standalone_gui_t& operator=(const standalone_gui_t&) = delete;

    // Fits the page to a client area of width × height logical units.
    void resize(int32_t width, int32_t height);

private:
    overlay_composition_t& overlay_;
    transmitter_processor_t& transmitter_;
    receiver_processor_t& receiver_;
    channels_mixer_t& mixer_;
};
