// The local video file of a tab: the md player with the file's start
// timecode, the user's override of it, the timecode frame rate and the
// start offset they give.
//
// Threads: the controlling thread (GUI, or the transmitter under its video
// mutex) calls every operation; the queries marked so may run on any thread.
// Failures: `open_file` returns false for a file without usable video (the
// player logs why); its audio stays open for the audio path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "devices/midi/timecode.h"
#include "media/video_player.h"

class video_file_player_t {
public:
    // Null selects a player on the program's tick driver and GUI loop.
    explicit video_file_player_t(std::unique_ptr<md::video_file_player_t> player = nullptr);
    // Drops the transport sink first, so nothing reports during destruction.
    ~video_file_player_t();
    video_file_player_t(const video_file_player_t&) = delete;
    video_file_player_t& operator=(const video_file_player_t&) = delete;

    // True when the file has a video stream; reads its start timecode and
    // frame rate.
    bool open_file(const std::string& path, int32_t output_rate);
    void close_file();

    void play();
    void stop();
    bool is_playing() const;  // any thread
    void toggle_play();
    void rewind();
    // `seek_sec`(duration × f), or 0 when the duration is unknown.
    void seek_fraction(double fraction);
    // The timecode at the file's frame rate less the start offset.
    void seek_to_timecode(const timecode_t& tc);

    int64_t position() const;
    md::time_base_t video_time_base() const;
    nlohmann::json video_description() const;
    std::string file_path() const;
    // {0, 0} without a video stream.
    std::pair<float, float> video_size() const;
    // A video stream is open and usable.
    bool is_video_loaded() const;

    // 00:00:00:00 when the file has none.
    timecode_t file_start_timecode() const;
    bool has_file_start_timecode() const { return file_start_timecode_.has_value(); }
    // Kept across files.
    void set_start_timecode_override(const std::optional<timecode_t>& tc);
    const std::optional<timecode_t>& start_timecode_override() const { return start_timecode_override_; }
    // 30 fps before the first file.
    const frame_rate_t& frame_rate() const { return frame_rate_; }
    // Seconds of the start timecode in use (override, else the file's).
    double start_offset_sec() const { return start_offset_sec_; }

    void set_transport_sink(md::file_player_transport_sink_it* sink, void* context);
    md::file_player_transport_sink_it* transport_sink() const;

    md::video_file_player_t& player() { return *player_; }
    const md::video_file_player_t& player() const { return *player_; }

private:
    void update_start_offset();

    std::unique_ptr<md::video_file_player_t> player_;
    std::optional<timecode_t> file_start_timecode_;
    std::optional<timecode_t> start_timecode_override_;
    frame_rate_t frame_rate_{30.0, false, false};
    double start_offset_sec_ = 0.0;
};
