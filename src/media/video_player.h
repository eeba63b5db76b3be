// The video file player: plays the video stream of a media file in step with
// a clock, shows its pictures on a video view, reports the transport state,
// and hands the file's raw video packets on for streaming. The file's audio
// is the audio file player's (the base class), read block by block by the
// audio path.
//
// Design: the pictures come from a reader of their own, not the one the
// audio player decodes from. A file whose video cannot be decoded (no
// decoder, a corrupt packet, a size the decoder refuses) therefore stops
// only the pictures; the audio keeps its reads, time facts and seeks. The
// video reader drops the audio packets it meets.
//
// Threads:
// - Every public operation belongs to one controlling thread (the GUI thread,
//   or the transmitter under its video mutex), except the queries marked
//   "any thread".
// - While playing, a decoder thread of the player's reads and decodes the
//   pictures a few frames ahead of the clock; it touches only the reader and
//   the queue of decoded pictures, never the player's mutex.
// - The frame tick runs on the tick driver's thread (a `timer_threaded_t` on
//   the frame grid in the program), one tick at a time, and holds the
//   player's mutex for its whole run. It takes the pictures that are due
//   from the queue (waiting only when the decoder has fallen behind) and
//   hands their packets on at the clock's time, as the file's audio is read;
//   it shows each picture one output latency later, when the audio read
//   with it leaves the output device. Operations that decode outside a tick
//   (`open_file`, `seek_sec`) stop the ticks and the decoder thread first;
//   stopping waits for a running tick.
// - Transport-sink and packet-sink calls made by a tick run on the tick's
//   thread under the player's mutex: a sink must not call back into the
//   player from them. The end of the file is reported on the GUI thread.
// - The setters take the player's mutex, so they wait for a running tick.
// Failures: a file without a usable video stream is logged and leaves
// `has_video` false (its audio plays as the audio file player's); so does,
// for a player with a packet sink (the transmitter's), a video stream whose
// codec listeners do not decode (`is_streamable_video_codec`): "the video's
// codec X cannot be shown to listeners", and nothing of it is sent. A
// decode error during play is logged with the file's path and stops the
// pictures.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/audio_file_player.h"
#include "media/media_common.h"

namespace md {

class file_reader_t;
class video_view_it;

// One raw video packet of a file, as it is streamed.
struct cooked_packet_t {
    std::vector<uint8_t> bytes;
    bool key_frame = false;
};

// A player's clock.
class file_player_time_provider_it {
public:
    virtual ~file_player_time_provider_it() = default;
    // The reading in seconds. Any thread.
    virtual double now_sec() = 0;
    // Whether the player stops itself at the end of the file or after a
    // decode error. A clock that answers false (a session's) keeps the
    // player ticking, so it resumes when the clock moves back into the file.
    virtual bool stops_at_end() = 0;
};

// The monotonic clock (CLOCK_MONOTONIC). A player measures the time since
// `play_file` on it; any other kind of clock tells the media time to show
// directly. A class derived from this one counts as this kind (tests give
// one whose time they move).
class default_time_provider_t : public file_player_time_provider_it {
public:
    double now_sec() override;
    bool stops_at_end() override { return true; }
    // The process-wide instance a player uses when it is given no clock.
    static default_time_provider_t& instance();
};

// Transport events of a player. `context` is the one stored with the sink.
// Every operation has an empty default.
class file_player_transport_sink_it {
public:
    virtual ~file_player_transport_sink_it() = default;
    virtual void on_started(void* context) {}
    // Also when the player was not playing.
    virtual void on_stopped(void* context) {}
    // The position of the picture now shown, in ticks of the video time
    // base; `jumped` for opening, starting, seeking and single pictures,
    // false for each step of steady playback.
    virtual void on_location(void* context, int64_t position, time_base_t time_base, bool jumped) {}
    // The file ended and the player stopped (after `on_stopped`).
    virtual void on_end_reached(void* context) {}
};

// Where a player delivers the stream it plays, for streaming. Called on the
// thread of the operation that read the packets (the tick's or the
// controlling thread); an implementation only hands the data on.
class video_packet_sink_it {
public:
    virtual ~video_packet_sink_it() = default;
    // The format description of the opened file's video stream.
    virtual void on_video_format(const nlohmann::json& description) = 0;
    // One raw video packet, in reading order.
    virtual void on_cooked_packet(const std::shared_ptr<cooked_packet_t>& packet) = 0;
    // The file was sought; packets from the new place (its key frame) follow.
    virtual void on_video_was_sought() = 0;
};

// What runs the frame ticks: a periodic timer in the program, a hand-driven
// one in tests.
class frame_tick_driver_it {
public:
    virtual ~frame_tick_driver_it() = default;
    // Stops a running driver (waiting for its tick), then runs `tick` at once
    // and every `period_sec` after that, one tick at a time.
    virtual void start(double period_sec, std::function<void()> tick) = 0;
    // Stops and waits for a running tick (not when called from the tick).
    virtual void stop() = 0;
};

// The program's driver: a `timer_threaded_t` with an exact period, so that
// ticks stay on the frame grid (29.97 frames a second included).
std::unique_ptr<frame_tick_driver_it> make_threaded_tick_driver();

// Hands work to the GUI thread; the program's posts to the GUI event loop.
using gui_post_t = std::function<void(std::function<void()>)>;

// Beyond any device's output latency: a larger figure is a device's error.
constexpr double max_output_latency_sec = 10.0;
// `seconds` within [0, max_output_latency_sec]; not-a-number gives 0.
double clamp_output_latency(double seconds) noexcept;

// The tick period for a stream whose frame duration (1 / real frame rate)
// is `frame_duration`: one frame, or 40 ms when the rate is unknown.
double frame_tick_period_sec(time_base_t frame_duration) noexcept;

class video_file_player_t : public audio_file_player_t {
public:
    // Null arguments select the program's tick driver and GUI loop.
    explicit video_file_player_t(std::unique_ptr<frame_tick_driver_it> ticks = nullptr, gui_post_t post_to_gui = nullptr);
    ~video_file_player_t() override;

    // Closes the file; position 0, time base {0, 1}. The view keeps its last
    // picture until it is cleared.
    void unload() override;
    // Stops (the sink hears `on_stopped`), opens the file's audio and its
    // video; reports `on_location`(0), the format to the packet sink and
    // shows the first picture (its pts becomes the position).
    void open_file(const std::string& path, int32_t output_rate) override;
    // Seeks the audio and the video; the video decodes from the key frame
    // before `seconds` up to the first picture that covers it, forwarding
    // every packet after `on_video_was_sought`. A playing player plays on.
    void seek_sec(double seconds) override;

    // Starts (or restarts) the ticks and the clock reference; nothing without
    // usable video.
    void play_file();
    void stop();
    // `stop`, `seek_sec`(0), then `on_video_was_sought` once more.
    void stop_and_rewind();

    bool is_playing() const { return playing_.load(); }  // any thread
    int64_t position() const;
    time_base_t video_time_base() const;
    // Of the video reader.
    bool has_video() const;
    bool has_error() const;
    // Why the open file's video is not streamed although it has one: "the
    // video's codec X cannot be shown to listeners"; empty when it is
    // streamed, for a player without a packet sink and without a file. Any
    // thread (the player's mutex).
    std::string stream_refusal() const;
    std::pair<int32_t, int32_t> video_size() const;
    time_base_t video_frame_duration() const;
    std::string start_timecode() const;
    bool has_start_timecode() const;
    nlohmann::json video_stream_description() const;

    // Detaching the view leaves the player stopped; a new view gets the
    // stream parameters and then either the ticks again or the still
    // picture.
    void set_video_view(video_view_it* view);
    void set_transport_sink(file_player_transport_sink_it* sink, void* context);
    file_player_transport_sink_it* transport_sink() const;
    void* transport_context() const;
    // Null selects the default clock.
    void set_time_provider(file_player_time_provider_it* clock);
    // The output device's latency (from the audio callback to the sound
    // leaving the device): every picture shows that much after the clock
    // reaches it; its packets still go at the clock's time. Negative or
    // not-a-number counts as 0, more than `max_output_latency_sec` as that.
    // Any thread; the next tick applies it.
    void set_output_latency(double seconds);
    double output_latency() const { return output_latency_.load(std::memory_order_relaxed); }
    void set_video_packet_sink(video_packet_sink_it* sink);
    void set_looping(bool looping);
    bool is_looping() const;

private:
    bool video_usable() const;
    file_player_time_provider_it& clock() const;
    int64_t frame_duration_ticks(const std::shared_ptr<frame_t>& frame) const;
    void forward(const std::shared_ptr<packet_t>& packet);
    void show_next_frame();
    void on_tick();
    // mutex_ held: forgets the pictures waiting for their time and the end
    // behind them.
    void drop_held_pictures();

    // One step of the decoder thread's output, in reading order: a picture
    // with the packets read since the one before, or the end of the stream
    // (a decode error or the end of the file) with the packets left.
    struct decoded_t {
        enum class kind_e { picture, end, failed };
        kind_e kind = kind_e::picture;
        std::shared_ptr<frame_t> frame;
        std::vector<std::shared_ptr<cooked_packet_t>> packets;
    };
    // Start and stop the decoder thread; the controlling thread or a tick,
    // with no other decoding under way. Stopping waits for the thread and
    // empties the queue.
    void start_decoding();
    void stop_decoding();
    void decode_ahead();
    // The next decoded step, waiting for the decoder thread when it has none
    // ready; false when the thread ended without one.
    bool next_decoded(decoded_t& out);

    std::unique_ptr<frame_tick_driver_it> ticks_;
    gui_post_t post_to_gui_;
    std::unique_ptr<file_reader_t> reader_;
    video_view_it* view_ = nullptr;
    file_player_transport_sink_it* transport_sink_ = nullptr;
    void* transport_context_ = nullptr;
    file_player_time_provider_it* clock_ = nullptr;
    video_packet_sink_it* packet_sink_ = nullptr;
    bool looping_ = false;
    bool opening_ = false;
    std::string stream_refusal_;
    std::atomic<bool> playing_{false};
    int64_t position_ = 0;
    time_base_t time_base_{0, 1};
    double play_start_clock_ = 0.0;
    int64_t play_start_position_ = 0;
    std::shared_ptr<frame_t> current_frame_;
    std::atomic<double> output_latency_{0.0};
    // Pictures whose packets went out and whose time to show has not come
    // (the output latency), oldest first; then how the decoder's queue
    // ended behind them, acted on once they are shown. Under mutex_;
    // emptied whenever playing starts, seeks or the file changes.
    enum class queue_end_e { none, ended, failed };
    std::deque<std::shared_ptr<frame_t>> to_show_;
    queue_end_e queue_end_ = queue_end_e::none;
    mutable std::mutex mutex_;
    std::thread decoder_;
    std::mutex ahead_mutex_;  // guards the four below; taken after mutex_
    std::condition_variable ahead_changed_;
    std::deque<decoded_t> ahead_;
    bool ahead_quit_ = false;
    bool ahead_finished_ = true;  // the decoder thread will add nothing more
    // Posted end-of-file work holds a weak reference to this: a player
    // destroyed before the work runs is not touched.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace md
