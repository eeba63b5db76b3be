// The video file player as its users see it: the player of one video file
// (`video_player_it`), the audio of that file read block by block
// (`md::video_file_player_t`) and where the player delivers its pictures
// (`md::video_packet_sink_it`).
//
// The transmitter streams the file's audio as transmit sources and passes
// the remuxed packets to its connection. `no_video_player_t` is the player
// of a program built without video playback: it opens nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace md {

// One remuxed video packet.
struct cooked_packet_t {
    std::vector<uint8_t> data;
    bool key_frame = false;
};

// Where a video file player delivers its stream. Called on the player's own
// thread; an implementation only hands the data on and never blocks long.
class video_packet_sink_it {
public:
    virtual ~video_packet_sink_it() = default;
    // The stream's format description changed (a file was opened).
    virtual void video_format_changed(const nlohmann::json& format) = 0;
    // The next packet of the stream.
    virtual void video_packet(const std::shared_ptr<cooked_packet_t>& packet) = 0;
    // The player jumped to another position.
    virtual void video_was_sought() = 0;
};

// The audio of the open video file. Reading samples advances the video
// clock, which paces the pictures and packets. The owner serialises every
// call (the transmitter holds its video mutex); `read_samples` runs on the
// audio thread and must not block or allocate once playing. The base class
// is the player without a file.
class video_file_player_t {
public:
    virtual ~video_file_player_t() = default;
    // A file with an audio stream is open.
    virtual bool is_loaded() const { return false; }
    // The file's audio channel count; 0 without a file.
    virtual int32_t num_channels() const { return 0; }
    // Reads up to `frames` frames into channels[0 .. min(channel_count,
    // num_channels) - 1]; returns the frames read (fewer at the end).
    virtual int32_t read_samples(float** channels, int32_t frames, int32_t channel_count) { return 0; }
};

}  // namespace md

// The video file player. Every operation runs on the caller's thread under
// the owner's lock (the transmitter's video mutex); the player runs its own
// thread for the pictures, from which it calls the sink. Destroying it stops
// playback and closes the file.
class video_player_it {
public:
    virtual ~video_player_it() = default;
    // Opens `path` (UTF-8), its audio resampled to `output_rate`; failure
    // shows in `is_loaded` (logged by the player).
    virtual void open_file(const std::string& path, unsigned output_rate) = 0;
    virtual void close_file() = 0;
    virtual bool is_loaded() const = 0;
    virtual bool is_playing() const = 0;
    virtual void rewind() = 0;
    // Jumps to `fraction` (0 to 1) of the file's length.
    virtual void seek_fraction(double fraction) = 0;
    // The stream's format description, as announced to the service.
    virtual nlohmann::json video_description() const = 0;
    // Where packets, format changes and seek notices go (null: nowhere).
    virtual void set_video_packet_sink(md::video_packet_sink_it* sink) = 0;
    // The file's audio.
    virtual md::video_file_player_t& file_player() = 0;
};

// The player of a build without video playback: nothing ever opens.
class no_video_player_t : public video_player_it {
public:
    void open_file(const std::string&, unsigned) override {}
    void close_file() override {}
    bool is_loaded() const override { return false; }
    bool is_playing() const override { return false; }
    void rewind() override {}
    void seek_fraction(double) override {}
    nlohmann::json video_description() const override { return nlohmann::json::object(); }
    void set_video_packet_sink(md::video_packet_sink_it*) override {}
    md::video_file_player_t& file_player() override { return no_file_; }

private:
    md::video_file_player_t no_file_;
};
