// Where the receiver hands the sessions' video, clock and sync events, and
// a local video file: the receiver's video player. Until a player exists the
// receiver holds `rc_video_hooks_it` itself, whose operations do nothing.
//
// Threads, per operation: audio = the output device's audio thread, from
// inside a session's pull (must not block or allocate); io = a session's I/O
// thread; GUI = the GUI thread. The implementation guards its own state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/midi/timecode.h"

class rc_video_hooks_it {
public:
    virtual ~rc_video_hooks_it() = default;
    // audio: the session's stream position at a block's start.
    virtual void on_session_transport(int32_t session, double stream_seconds, double wall_seconds) {}
    // audio: a transport change reached playback.
    virtual void on_session_clock(int32_t session, bool event, bool playing, double stream_seconds,
                                  double wall_seconds, double offset) {}
    // audio: a video control message / packet became due; `due_us` is when
    // it should show (CLOCK_MONOTONIC microseconds).
    virtual void apply_video_message(int32_t session, nlohmann::json&& message, uint64_t due_us)
    {
        nlohmann::json dropped = std::move(message);
    }
    virtual void play_video_packet(int32_t session, std::vector<uint8_t>&& packet, uint64_t due_us)
    {
        std::vector<uint8_t> dropped = std::move(packet);
    }
    // GUI: the output device's latency; pictures due at t show at t + it.
    virtual void set_output_latency(double seconds) {}
    // io: the session's sync offset and timecode frame rate.
    virtual void on_session_sync_time(int32_t session, double seconds) {}
    virtual void on_session_frame_rate(int32_t session, const std::optional<frame_rate_t>& rate) {}
    // io or GUI: the session is gone; its queued clock samples are stale.
    virtual void remove_session(int32_t session) {}
    virtual void reset_session_clock(int32_t session) {}
    // GUI: a local video file at the output rate; false when it cannot be opened.
    virtual bool open_file(const std::string& path, int32_t sample_rate) { return false; }
    // GUI: the user's start timecode of the local file (none: the file's own).
    virtual void set_file_start_timecode_override(const std::optional<timecode_t>& tc) { override_ = tc; }
    virtual std::optional<timecode_t> file_start_timecode_override() const { return override_; }

private:
    std::optional<timecode_t> override_;
};
