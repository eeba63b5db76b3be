// How the receiver session tells its listeners (the GUI controller) what
// happened to the joined sessions.
//
// A listener registers with `base_rc_processor_t::add_events_sink` (the
// receiver's `attach_gui` does it for the controller) and removes itself with
// `remove_events_sink` before it dies; the processor never owns it.
//
// Threads: every call comes on the thread of the event that caused it: a
// session client's I/O thread, or the GUI thread (a removal, a failed
// discovery, the timecode tick). Never the audio thread. Several sessions'
// threads may call at once. The processor calls with its `listeners_lock`
// held shared and no other lock of its own: a listener must not call back
// into `add_events_sink`/`remove_events_sink` from inside a call, and should
// move its work to the GUI thread itself. Every operation does nothing unless
// overridden, so a listener overrides only what it uses.
//
// The operations are declared in their slot order (1 to 17); the spare slots
// are kept so the order holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/service_records.h"

class processor_recv_events_t {
public:
    virtual ~processor_recv_events_t() = default;

    // 1: spare, never called.
    virtual void spare_1() {}
    // 2: the first received MIDI event that came too late (once per run).
    virtual void midi_late_changed() {}
    // 3: spare, never called.
    virtual void spare_3() {}
    // 4: spare, never called.
    virtual void spare_4(std::vector<std::string> unused) {}
    // 5: spare, never called.
    virtual void spare_5() {}
    // 6: the session's stream time moved; `text` is "hh:mm:ss:ff" at the
    // stream's frame rate, or "hh:mm:ss.mmm" without one. GUI thread (the
    // processor's timecode tick), at most once per 33 ms per session.
    virtual void session_timecode_changed(int32_t session, const std::string& text) {}
    // 7, 8, 9: spare, never called.
    virtual void spare_7(bool unused) {}
    virtual void spare_8(int32_t session, bool unused) {}
    virtual void spare_9() {}
    // 10: the transmitter disabled (or enabled) remote recording; read
    // `rc_session_status_t::remote_recorder_disabled`.
    virtual void remote_recorder_disabled_changed(int32_t session) {}
    // 11: the session's client status changed, a password is needed and none
    // is stored, the client could not be made, or the session was removed.
    // Read `base_rc_processor_t::session_status`.
    virtual void session_connection_status_changed(int32_t session) {}
    // 12: the transmitter muted or unmuted the stream ("s2b_mute").
    virtual void session_mute_changed(int32_t session, bool muted) {}
    // 13: the listener's approval may have changed:
    // {"message_type": "auth_status", "is_authorized": bool}.
    virtual void auth_status_changed(int32_t session, const nlohmann::json& status) {}
    // 14: the playout latency, in seconds.
    virtual void session_latency_changed(int32_t session, double seconds) {}
    // 15: the MIDI output the session sends.
    virtual void session_midi_output_changed(int32_t session, const std::string& midi_output_id) {}
    // 16: the session's outputs, ordered by base channel number.
    virtual void session_outputs_changed(int32_t session,
                                         const std::vector<std::shared_ptr<shared::output_t>>& outputs) {}
    // 17: an audio format arrived for `output_id` with its channel names; after
    // a removal, an empty id and list (drop the session's receive channels).
    virtual void session_audio_format_changed(int32_t session, const std::string& output_id,
                                              const std::vector<channel_name_t>& names) {}
    // 18: audio stopped arriving from a playing session, or arrives again;
    // or audio began or stopped arriving from a session that waits for
    // approval. Read `rc_session_status_t::audio_stalled` and
    // `audio_arriving`. GUI thread (the processor's tick).
    virtual void session_audio_flow_changed(int32_t session) {}
};
