// How a receiver client (`ws_client_recv_t`) tells its owner, the receiver
// session, what happens on its connection.
//
// One owner serves every client: each call carries the client's session
// number (given at construction) first. The client keeps a plain pointer to
// the owner, which must outlive it, and calls with none of its own locks
// held. Threads, per operation below: io = the client's I/O thread, GUI =
// the GUI thread, audio = the output device's audio thread. Calls may come
// from the three at once for different sessions. An owner must not destroy
// the calling client from inside a call; the audio-thread calls come at
// most once per output block per kind and must not block.
#pragma once

#include "devices/midi/timecode.h"
#include "service/service_records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct midi_message_t;

// The last clock reset the server announced for a session.
struct clock_reset_t {
    std::string daw;             // the sending DAW's identity
    double sample_rate = 0.0;
    int64_t sample_position = 0; // 0 in the MIDI record
    int64_t sec = 0;
    int64_t nsec = 0;
    bool valid = false;          // a reset is stored; a close empties the record
    bool used = false;
    double net_latency = 0.0;    // seconds
};

class ws_client_events_recv_t {
public:
    virtual ~ws_client_events_recv_t() = default;

    // io, or GUI after a failed discovery: the status word or the discovery
    // result changed; the owner reads the client's accessors.
    virtual void connection_status_changed(uint32_t session) = 0;
    // Not called by the client.
    virtual void push_error(uint32_t session, const std::string& text) = 0;
    // io: the session's outputs, ordered by base channel number.
    virtual void outputs_changed(uint32_t session, const std::vector<std::shared_ptr<shared::output_t>>& outputs) = 0;
    // io.
    virtual void mute_changed(uint32_t session, bool muted) = 0;
    // io: a format was announced (decoder made or not); the output listened to.
    virtual void audio_format_changed(uint32_t session, const std::string& output_id,
                                      const std::vector<channel_name_t>& names) = 0;
    // io.
    virtual void midi_output_changed(uint32_t session, const std::string& output_id) = 0;
    // io: the server asks for a password and none is stored.
    virtual void password_required(uint32_t session) = 0;
    // io: the playout latency changed, in seconds.
    virtual void latency_changed(uint32_t session, double seconds) = 0;
    // Not called by the client.
    virtual void session_time_changed(uint32_t session, double seconds, const std::optional<frame_rate_t>& rate) = 0;
    // io: a chat message of the session, whole.
    virtual void app_message(uint32_t session, const nlohmann::json& message) = 0;
    // io.
    virtual void disable_remote_recorder_changed(uint32_t session, bool disabled) = 0;
    // io.
    virtual void channel_names_changed(uint32_t session, const std::vector<channel_name_t>& names) = 0;

    // io: a MIDI message, with the last MIDI clock reset and its latency.
    virtual void received_midi_data(uint32_t session, const midi_message_t& message, const clock_reset_t& reset,
                                    double net_latency) {}
    // io: after each binary video frame.
    virtual void video_packet_received(uint32_t session) {}
    // io: after each binary audio frame.
    virtual void audio_bytes_received(uint32_t session, uint64_t bytes) {}
    // audio: stream time at the block's start, and the block's wall-clock
    // start in seconds since 1970.
    virtual void stream_position(uint32_t session, double stream_seconds, double wall_seconds) {}
    // audio: a transport change reached playback. `stream_seconds` is 0 when
    // unknown; `offset` is the block's start minus the event's position.
    virtual void stream_clock_reset(uint32_t session, bool event, bool playing, double stream_seconds,
                                    double wall_seconds, double offset) {}
    // io, or audio for an underrun.
    virtual void show_warning(uint32_t session, const std::string& text) {}
    // audio: a video control message reached playback; due in
    // performance-counter microseconds.
    virtual void video_message_due(uint32_t session, nlohmann::json&& message, uint64_t due_us)
    {
        nlohmann::json dropped = std::move(message);
    }
    // audio: a video packet reached playback.
    virtual void video_packet_due(uint32_t session, std::vector<uint8_t>&& packet, uint64_t due_us)
    {
        std::vector<uint8_t> dropped = std::move(packet);
    }
    // io: the sync offset ("eo") changed.
    virtual void sync_received(uint32_t session, double offset) {}
    // io: the timecode frame rate changed, or appeared or went.
    virtual void frame_rate_changed(uint32_t session, const std::optional<frame_rate_t>& rate) {}
};
