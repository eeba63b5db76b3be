// The receiver's video hooks on the receiver tab's video player: messages
// and packets go into the player's queue (its worker decodes them), clock
// and sync events to its local file, session removal to the player.
//
// Threads: as `rc_video_hooks_it` says per operation; the audio-thread
// operations only queue or take the file's clock lock briefly.
#pragma once

#include "receiver/rc_video_hooks.h"
#include "video/video_receiver.h"

class rc_video_player_hooks_t : public rc_video_hooks_it {
public:
    explicit rc_video_player_hooks_t(video_receiver_player_t& player) : player_(player) {}

    void on_session_transport(int32_t session, double stream_seconds, double wall_seconds) override {
        player_.file_source().on_session_transport(session, stream_seconds, wall_seconds);
    }
    void on_session_clock(int32_t session, bool event, bool playing, double stream_seconds, double wall_seconds,
                          double offset) override {
        player_.file_source().on_session_clock(session, event, playing, stream_seconds, wall_seconds, offset);
    }
    void apply_video_message(int32_t session, nlohmann::json&& message, uint64_t due_us) override {
        player_.queue_video_message(session, std::move(message), due_us);
    }
    void play_video_packet(int32_t session, std::vector<uint8_t>&& packet, uint64_t due_us) override {
        player_.queue_video_packet(session, std::move(packet), due_us);
    }
    void set_output_latency(double seconds) override { player_.set_output_latency(seconds); }
    void on_session_sync_time(int32_t session, double seconds) override {
        player_.file_source().on_session_sync_time(session, seconds);
    }
    void on_session_frame_rate(int32_t session, const std::optional<frame_rate_t>& rate) override {
        player_.file_source().on_session_frame_rate(session, rate);
    }
    void remove_session(int32_t session) override { player_.remove_session(session); }
    void reset_session_clock(int32_t session) override { player_.file_source().reset_session_clock(session); }
    bool open_file(const std::string& path, int32_t sample_rate) override { return player_.open_file(path, sample_rate); }
    void set_file_start_timecode_override(const std::optional<timecode_t>& tc) override {
        player_.file_source().set_file_start_timecode_override(tc);
    }
    std::optional<timecode_t> file_start_timecode_override() const override {
        return player_.file_source().file_start_timecode_override();
    }

private:
    video_receiver_player_t& player_;
};
