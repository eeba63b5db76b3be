// The GUI controller as the transmitter processor sees it.
//
// The controller attaches itself with `transmitter_processor_t::attach_gui`
// and detaches in its destructor; the processor calls it only while
// attached. It is also the mixer's GUI (`mixer_gui_it`: the information
// panel, `call_on_gui_thread`, the text and list refreshes) and an event sink
// of the session (`processor_events_t`). Every operation does nothing unless
// overridden, so a test overrides only what it watches.
//
// Threads: the operations marked below may be called from the audio or the
// MIDI input thread and must only post work to the GUI thread; every other
// operation is called on the GUI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mixer/mixer_links.h"
#include "transmitter/processor_events.h"

class tr_gui_it : public mixer_gui_it, public processor_events_t {
public:
    ~tr_gui_it() override = default;

    // Both bases name this notification; one body serves both.
    void connection_status_changed() override {}

    // --- audio file slots ---
    // The repeat switch, the sync switch and the play state changed (the page
    // re-reads the processor's flags).
    virtual void notify_tr_audio_repeat_mode_changed() {}
    virtual void notify_tr_audio_sync_mode_changed() {}
    virtual void notify_tr_audio_playback_status_changed() {}
    // The time display object {"position", "total_time", "current_time"};
    // may be called from the audio thread.
    virtual void notify_tr_audio_file_playback_position_changed(const nlohmann::json& position) {}
    // One object per slot {"file_index", "is_loaded", "is_active"} and
    // whether the slot controls are usable.
    virtual void notify_tr_audio_files_status_changed(const nlohmann::json& slots, bool enabled) {}
    // The waveform view of `slot` at `position_sec`; may be called from the
    // audio thread.
    virtual void update_tr_audio_file_waveform(int32_t slot, double position_sec, bool follow, bool force) {}

    // --- MIDI ---
    // Re-sends the MIDI popups (the transmitter passes true).
    virtual void notify_midi_device_list_changed(bool input) {}
    // One message for the MIDI monitor of `tab`: its three monitor columns.
    // Called on the MIDI input thread.
    virtual void notify_midi_message_received(int32_t tab, const std::vector<std::string>& columns) {}

    // --- listeners ---
    // Re-sends the listeners list (the page reads `users_list_json`); called
    // on the thread of the chat message.
    virtual void notify_users_list_changed() {}
};
