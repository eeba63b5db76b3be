// The GUI controller as the receiver processor sees it.
//
// The controller attaches itself with `receiver_processor_t::attach_gui` and
// detaches with `detach_gui` before it goes; the processor calls it only while
// attached. It is also an event listener of the receiver
// (`processor_recv_events_t`, which `attach_gui` registers).
//
// The operations that `mixer_gui_it` and `tr_gui_it` also declare keep their
// exact signatures here (`activate_info_message_panel`, `call_on_gui_thread`,
// `notify_textContent_changed`, `notify_midi_device_list_changed`,
// `notify_midi_message_received`), so a controller deriving from both
// interfaces overrides each once and that body serves both. This interface
// deliberately does not derive from `mixer_gui_it`, so a controller that
// implements both has one `mixer_gui_it` only.
//
// Every operation does nothing unless overridden (`call_on_gui_thread` posts
// to the GUI event loop), so a test overrides only what it watches.
//
// Threads: the operations marked "any thread" may be called from a session's
// I/O thread, the MIDI time-code generator's thread or the audio thread and
// must only post work to the GUI thread; every other operation is called on
// the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mixer/mixer_links.h"
#include "receiver/processor_recv_events.h"

class rc_gui_it : public processor_recv_events_t {
public:
    ~rc_gui_it() override = default;

    // --- shared with mixer_gui_it / tr_gui_it ---
    // Any thread: shows the information panel of `tab` (1, the receive tab)
    // with a copy of `message`.
    virtual void activate_info_message_panel(int32_t tab, const gui_message_info_t& message) {}
    // Any thread: runs `work` now when called on the GUI thread, else queues
    // it there. The default posts to the process's GUI event loop.
    virtual void call_on_gui_thread(std::function<void()> work);
    // GUI thread: the text of the page element `control_id`
    // ("status_rc_speed_text_down", "status_tr_speed_text_down",
    // "rc_mtcg_generator_clock").
    virtual void notify_textContent_changed(const std::string& control_id, const std::string& text) {}
    // GUI thread: re-sends the MIDI popups; the receiver passes false.
    virtual void notify_midi_device_list_changed(bool input) {}
    // Any thread (a session's I/O thread): one received MIDI message for the
    // MIDI monitor of `tab` (1): its three monitor columns.
    virtual void notify_midi_message_received(int32_t tab, const std::vector<std::string>& columns) {}

    // --- the receiver's own ---
    // GUI thread: the joined sessions changed (one added or removed); the page
    // re-reads `sessions_status_json` / `sessions_list_json`.
    virtual void notify_rc_connected_sessions_list_changed() {}
    // GUI thread: the joined sessions' names changed (after a removal).
    virtual void notify_rc_connected_sessions_names_changed() {}
    // GUI thread: the receive channel list changed (the mixer's tab 1).
    virtual void notify_rc_channels_list_changed() {}
    // GUI thread: whether the connect button is usable may have changed (the
    // session limit, the channel limit).
    virtual void notify_rc_connect_button_disable_changed() {}
};
