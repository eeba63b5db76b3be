// The video players of the two tabs as the GUI controller, the video window
// and the two processors see them (`video_player_it`), the sink through which
// a player reports to the GUI controller (`video_player_sink_it`), the
// transmitter tab's player (`video_player_t`) and a guard that pauses a
// player for a scope.
//
// Threads: every operation of `video_player_it` runs on the GUI thread (the
// transmitter opens and closes its file under its video mutex). A player
// reports to its sink from its frame-timer thread or, for the receiver, from
// its video worker; the sink marshals to the GUI thread itself.
// Failures: `open_file` returns false for a file without usable video and
// reports no location; seeks on an empty player do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "devices/midi/timecode.h"
#include "media/video_player.h"
#include "video/video_file_player.h"

namespace md {
class video_view_it;
}

// What a receiver tab shows.
enum vr_source_kind_t : int32_t {
    vrsk_none = 0,
    vrsk_file = 1,
    vrsk_stream = 2,
};

// "vrsk_none", "vrsk_file", "vrsk_stream"; another value is logged and
// gives "vrsk_none".
std::string string_from_vr_source_kind(vr_source_kind_t kind);
// The kind of such a text; empty for any other text.
std::optional<vr_source_kind_t> vr_source_kind_from_string(const std::string& text);

class video_player_it {
public:
    virtual ~video_player_it() = default;
    // Where the picture goes; empty detaches the player from any view.
    virtual void set_video_view(const std::shared_ptr<md::video_view_it>& view) = 0;
    // A local media file, its audio at the device's `sample_rate`; true when
    // it has a video stream.
    virtual bool open_file(const std::string& path, int32_t sample_rate) = 0;
    virtual void close_file() = 0;
    // Something is there to show.
    virtual bool is_loaded() const = 0;
    virtual bool is_playing() const = 0;
    // Pauses where it is.
    virtual void stop() = 0;
    // Plays on from where it is.
    virtual void play() = 0;
    virtual void rewind() = 0;
    virtual void toggle_play() = 0;
    // That fraction of the file's duration.
    virtual void seek_fraction(double fraction) = 0;
    // The place the timecode names, counted from the file's start timecode.
    virtual void seek_to_timecode(const timecode_t& timecode) = 0;
    // Picture size in pixels.
    virtual std::pair<float, float> video_size() const = 0;
    // The format description of what is shown.
    virtual nlohmann::json video_description() const = 0;
};

// A session's clock facts, as the receiver's local file asks for them.
struct session_sync_info_t {
    std::optional<frame_rate_t> frame_rate;
    double sync_time = 0.0;
};

// A player's reports to the GUI controller. `context` is the one stored
// with the sink: the GUI gives each player its own address. Called from the
// player's threads (see above) unless said otherwise.
class video_player_sink_it : public md::file_player_transport_sink_it {
public:
    // The receiver's local file started or stopped following a session
    // clock, or follows another session.
    virtual void on_sync_changed(void* context, int32_t session, bool on) {}
    // The receiver's local file got another offset against the session clock.
    virtual void on_offset_changed(void* context, int32_t frames) {}
    virtual session_sync_info_t session_sync_info(void* context, int32_t session) = 0;
    // Runs `fn` on the GUI thread: at once when called there, else queued.
    virtual void call_on_gui_thread(const std::function<void()>& fn) = 0;
    // The receiver's player switched what it shows.
    virtual void video_source_changed(void* context, vr_source_kind_t kind, uint32_t stream) = 0;
};

// The transmitter tab's player: a local file whose pictures go to a view and
// whose packets go to the transmitter for sending.
class video_player_t : public video_player_it {
public:
    // Null selects a file player on the program's tick driver and GUI loop.
    explicit video_player_t(std::unique_ptr<md::video_file_player_t> player = nullptr);
    // Stops, detaches the view, then drops the file player (whose sink goes
    // first).
    ~video_player_t() override;

    void set_video_view(const std::shared_ptr<md::video_view_it>& view) override;
    // Reports `on_location`(0, jumped) to the transport sink on success.
    bool open_file(const std::string& path, int32_t sample_rate) override;
    void close_file() override;
    bool is_loaded() const override;
    bool is_playing() const override;
    void stop() override;
    void play() override;
    void rewind() override;
    void toggle_play() override;
    void seek_fraction(double fraction) override;
    void seek_to_timecode(const timecode_t& timecode) override;
    std::pair<float, float> video_size() const override;
    nlohmann::json video_description() const override;

    // Format, packets and seek notices (the transmitter gives itself).
    void set_video_packet_sink(md::video_packet_sink_it* sink);
    md::video_packet_sink_it* video_packet_sink() const { return packet_sink_; }
    // Set before the first `open_file` (the GUI controller's constructor).
    void set_transport_sink(md::file_player_transport_sink_it* sink, void* context);

    // The view last given (GUI thread).
    const std::shared_ptr<md::video_view_it>& video_view() const { return view_; }
    video_file_player_t& file() { return file_; }
    // The md player: the file's audio for the audio path.
    md::video_file_player_t& file_player() { return file_.player(); }

private:
    video_file_player_t file_;
    md::video_packet_sink_it* packet_sink_ = nullptr;
    std::shared_ptr<md::video_view_it> view_;
};

// Pauses a player for a scope: stops it (the sink hears `on_stopped` even
// when it was not playing) and plays it again at scope end when it was
// playing.
class video_player_pause_guard_t {
public:
    explicit video_player_pause_guard_t(video_player_it& player);
    ~video_player_pause_guard_t();
    video_player_pause_guard_t(const video_player_pause_guard_t&) = delete;
    video_player_pause_guard_t& operator=(const video_player_pause_guard_t&) = delete;

private:
    video_player_it& player_;
    bool was_playing_;
};
