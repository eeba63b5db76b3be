// The receiver tab's video: one source per joined session that sent video
// (`video_receiver_stream_t`), a local file that can follow a session's
// clock (`video_receiver_file_player_t`), and the player that shows one of
// them (`video_receiver_player_t`). A picture shows when the audio it came
// with is heard: its due time plus the output device's latency.
//
// Threads: the receiver's audio pull only queues (`queue_video_message`,
// `queue_video_packet`): it allocates, frees, waits for and wakes nothing
// (the worker looks for queued items every millisecond while they flow).
// The player's own video worker thread applies the messages, decodes the
// packets ahead (each shown no earlier than its due time, at once when
// late) and changes the selection; the GUI-thread setters post to it, so
// the last selection wins and every deactivation pairs with an activation.
// The file operations run on the GUI thread. The sink is called from the
// worker and from the file player's frame thread; it marshals to the GUI
// itself.
// Failures: a format the decoder cannot use, a packet that does not decode,
// a change of picture size within a stream and unknown messages are logged;
// the stream carries on. A refused format leaves its stream not ready, as
// before its first format: the player does not pick it, and the packets
// that follow are dropped (the first one logged). A container stream is
// ready only from the chunk where its video stream was found and its
// decoder opened; one whose search gave up is as a refused format. A full
// queue drops the packet; the worker logs how many were dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/midi/timecode.h"
#include "media/video_decoder.h"
#include "video/video_player.h"

// One source of the receiver tab.
class video_reception_source_t {
public:
    virtual ~video_reception_source_t() = default;
    // Drops every tie to views and sinks.
    virtual void detach() {}
    virtual void set_view(md::video_view_it* view) = 0;
    virtual void activate(md::video_view_it* view) = 0;
    virtual void deactivate() = 0;
    virtual nlohmann::json video_format() const = 0;
    virtual std::pair<float, float> video_size() const = 0;
    virtual bool is_ready() const = 0;
    virtual bool is_playing() const = 0;
    virtual void stop() = 0;
    virtual void play() = 0;
};

// The video a session's sender transmits. Fed on the worker; its position
// and play state are read on any thread (under its lock).
class video_receiver_stream_t : public video_reception_source_t {
public:
    void set_view(md::video_view_it* view) override;
    void activate(md::video_view_it* view) override;
    void deactivate() override;
    nlohmann::json video_format() const override;
    // (42, 42) while the decoder is empty.
    std::pair<float, float> video_size() const override;
    // A format it decodes was applied, and for a container its video
    // stream was found and its decoder opened (and the stream was not
    // deactivated since). False while a container's video is looked for
    // and after that search gave up.
    bool is_ready() const override;
    bool is_playing() const override;
    void stop() override;
    void play() override;

    // "s2b_video_format" (applied at once, shown or not) or
    // "s2b_video_was_sought" (the decoder drops what it holds). True when
    // the sender's play state changed (another format: a new clip, not
    // playing yet).
    bool apply_video_message(nlohmann::json&& message);
    // Decodes and shows at once.
    void play_video_packet(std::vector<uint8_t>&& bytes);
    // The two halves, so that the worker decodes ahead and shows at the
    // due time: the picture the packet completed (null for none; a failure
    // is logged and loses the position), valid until the next packet of
    // this stream; then its time comes at `now_us` (worker clock): it
    // becomes the position, and it is shown when the stream is active,
    // playing and has a view. True when the sender's play state changed.
    std::shared_ptr<md::frame_t> decode_video_packet(std::vector<uint8_t>&& bytes);
    bool show_frame(const std::shared_ptr<md::frame_t>& frame, uint64_t now_us = 0);

    // Where the sender's clip is at the picture whose time came last, in
    // seconds as the sender's own time field counts them: the picture's
    // timestamp when the stream carries one, else counted at the announced
    // frame rate from the clip's start time, which a new format announces.
    // Empty while the stream has not told it: before a format, after the
    // sender's seek notice (which does not say where to), after a packet
    // that was lost or did not decode, and for a stream taken up again.
    std::optional<double> position() const;
    // Whether the sender plays its clip: pictures keep coming, each within
    // `stall` of the one before. One picture alone (opening a file, a seek
    // while paused) is not playing; none for `stall` is stopped.
    bool sender_playing() const;
    // Worker: whether the sender stopped by `now_us` (no picture for
    // `stall`); true when that changed its play state.
    bool check_stalled(uint64_t now_us);
    // Worker: a packet of this stream may have been lost.
    void lose_position();

private:
    void apply_format_locked();
    std::optional<double> picture_position_locked(const std::shared_ptr<md::frame_t>& frame);
    void forget_clip_locked();

    mutable std::mutex mutex_;
    md::decoder_t decoder_;
    md::video_view_it* view_ = nullptr;
    nlohmann::json format_;
    // {height, width} of the last picture; {0, 0} before the first.
    std::pair<int32_t, int32_t> picture_size_{0, 0};
    // A packet came while no decoder was open, since the last attempt to
    // open one: logged once.
    bool undecodable_logged_ = false;
    bool paused_ = false;
    bool active_ = false;
    // Seconds per picture at the rate the format announced (0: none).
    double frame_sec_ = 0.0;
    // The counted run: the position of its first picture (empty: not
    // known) and how many pictures of it were decoded.
    std::optional<double> anchor_;
    int64_t counted_ = 0;
    std::optional<double> decoded_position_;
    std::optional<double> position_;
    // No picture for this long: the sender stopped (three pictures at the
    // announced rate, at least half a second).
    uint64_t stall_us_ = 500000;
    std::optional<uint64_t> last_shown_us_;
    bool sender_playing_ = false;
};

// The local file of the receiver tab; while following a session it is the
// clock of its own file player.
class video_receiver_file_player_t : public video_reception_source_t, public md::file_player_time_provider_it {
public:
    // `wall_clock`: seconds since 1970 (null: the system's).
    explicit video_receiver_file_player_t(std::unique_ptr<md::video_file_player_t> player = nullptr,
                                          std::function<double()> wall_clock = nullptr);
    ~video_receiver_file_player_t() override;

    void detach() override;
    void set_view(md::video_view_it* view) override;
    void activate(md::video_view_it* view) override;
    void deactivate() override;
    nlohmann::json video_format() const override;
    std::pair<float, float> video_size() const override;
    bool is_ready() const override;
    bool is_playing() const override;
    void stop() override;
    void play() override;

    // The session clock as the file's position. Frame thread or GUI thread.
    double now_sec() override;
    bool stops_at_end() override { return false; }

    // GUI thread.
    bool open_file(const std::string& path, int32_t rate);
    void close_file();
    void toggle_file_sync();
    void set_file_sync_session(int32_t session);
    void set_file_offset_frames(int32_t frames);
    void set_file_start_timecode_override(const std::optional<timecode_t>& tc);
    void set_transport_sink(video_player_sink_it* sink, void* context);

    // Audio thread (the pull): clock samples and transport reports of the
    // followed session.
    void on_session_clock(int32_t session, bool changed, bool playing, double position, double block_time,
                          double delay);
    void on_session_transport(int32_t session, double position, double block_time);
    // I/O or GUI thread.
    void on_session_sync_time(int32_t session, double seconds);
    void on_session_frame_rate(int32_t session, const std::optional<frame_rate_t>& rate);
    void reset_session_clock(int32_t session);

    std::string file_path() const { return file_.file_path(); }
    int64_t file_position() const { return file_.position(); }
    md::time_base_t file_time_base() const { return file_.video_time_base(); }
    frame_rate_t file_frame_rate() const { return file_.frame_rate(); }
    timecode_t file_start_timecode() const { return file_.file_start_timecode(); }
    bool file_has_start_timecode() const { return file_.has_file_start_timecode(); }
    std::optional<timecode_t> file_start_timecode_override() const { return file_.start_timecode_override(); }
    int32_t file_offset_frames() const { return offset_frames_; }
    bool is_file_sync_on() const { return sync_on_; }
    int32_t file_sync_session() const { return followed_session_; }
    double offset_seconds() const { return offset_seconds_.load(); }
    double session_sync_time() const { return session_sync_time_.load(); }
    std::optional<frame_rate_t> session_frame_rate() const;
    size_t queued_clock_samples() const;

    video_file_player_t& file() { return file_; }

private:
    struct clock_sample_t {
        double time = 0.0;
        double position = 0.0;
        bool playing = false;
    };
    double shift() const { return offset_seconds_.load() - file_.start_offset_sec(); }
    void recompute_offset();
    void resync();
    void queue_seek();
    void forced_location();

    video_file_player_t file_;
    std::function<double()> wall_clock_;
    video_player_sink_it* sink_ = nullptr;
    void* context_ = nullptr;
    int32_t followed_session_ = 0;
    // Written by the clock reader and the transport report (under the
    // clock lock both).
    double base_position_ = 0.0;
    double base_time_ = 0.0;
    double last_position_ = 0.0;
    std::atomic<double> seek_target_{0.0};
    bool sync_on_ = false;
    bool clock_playing_ = false;
    bool active_ = false;
    std::deque<clock_sample_t> clock_samples_;
    mutable std::mutex clock_mutex_;
    std::atomic<double> offset_seconds_{0.0};
    int32_t offset_frames_ = 0;
    std::atomic<bool> seek_pending_{false};
    std::atomic<double> session_sync_time_{0.0};
    mutable std::mutex frame_rate_mutex_;
    std::optional<frame_rate_t> session_frame_rate_;
    // Queued seek jobs hold a weak reference: a source gone before one runs
    // is not touched.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The clock the worker shows frames by: CLOCK_MONOTONIC microseconds in the
// program, a hand-moved one in tests.
class video_worker_clock_it {
public:
    virtual ~video_worker_clock_it() = default;
    virtual uint64_t now_us() = 0;
    // Returns once `now_us` ≥ `due_us`, or earlier after `interrupt`. The
    // worker calls it for every item, due or not, just before the item
    // takes effect (a packet's picture is decoded before it).
    virtual void sleep_until_us(uint64_t due_us) = 0;
    virtual void interrupt() = 0;
};
std::shared_ptr<video_worker_clock_it> make_monotonic_worker_clock();

class video_receiver_player_t : public video_player_it {
public:
    struct options_t {
        std::unique_ptr<md::video_file_player_t> file_player;  // null: the program's
        std::shared_ptr<video_worker_clock_it> clock;          // null: the monotonic clock
        std::function<double()> wall_clock;                    // null: the system's
        size_t queue_slots = 512;
    };
    video_receiver_player_t();
    explicit video_receiver_player_t(options_t options);
    // Stops the worker (what is queued is dropped) and detaches everything.
    ~video_receiver_player_t() override;

    void set_video_view(const std::shared_ptr<md::video_view_it>& view) override;
    bool open_file(const std::string& path, int32_t sample_rate) override;
    void close_file() override;
    bool is_loaded() const override;
    // The receiver's own pause: false once `stop` paused what is shown.
    bool is_playing() const override;
    // What the play button shows: `is_playing`, and for a stream also its
    // sender playing (its pictures keep coming).
    bool shows_playing() const;
    // The shown stream's position (`video_receiver_stream_t::position`);
    // empty when it has not told it or no stream is shown.
    std::optional<double> stream_position() const;
    void stop() override;
    void play() override;
    void rewind() override;
    void toggle_play() override;
    void seek_fraction(double fraction) override;
    void seek_to_timecode(const timecode_t& timecode) override;
    // (108, 108) without a current source.
    std::pair<float, float> video_size() const override;
    // Null without a current source.
    nlohmann::json video_description() const override;

    // GUI thread, once at start.
    void set_transport_sink(video_player_sink_it* sink, void* context);
    // GUI thread: posted to the worker; a change of the stored value is
    // reported to the sink's `video_source_changed` (a repeat is not).
    void set_source_kind(vr_source_kind_t kind);
    void set_selected_stream(uint32_t session);
    vr_source_kind_t source_kind() const { return kind_.load(); }
    uint32_t selected_stream() const { return selected_.load(); }
    // I/O or GUI thread: posted to the worker.
    void remove_session(int32_t session);
    // GUI thread, at shutdown: forgets the view and detaches every source.
    void detach_all();

    // Audio thread: hands the message or packet to the worker; false when
    // the queue is full (dropped and counted). Allocates, frees and wakes
    // nothing.
    bool queue_video_message(int32_t session, nlohmann::json&& message, uint64_t due_us);
    bool queue_video_packet(int32_t session, std::vector<uint8_t>&& bytes, uint64_t due_us);
    uint64_t dropped_items() const { return dropped_.load(); }
    // The output device's latency (from the audio callback to the sound
    // leaving the device): an item due at t takes effect at t + it, and the
    // local file's pictures show that much later too. Clamped as
    // `md::clamp_output_latency` does. Any thread; items not yet taken by
    // the worker follow it.
    void set_output_latency(double seconds);

    // On the worker (public for the worker's jobs and tests). A packet is
    // decoded at once; its picture is shown once the worker clock reaches
    // `due_us`. A format, or a packet that changed whether its stream is
    // ready, makes the choice of the shown source again when the shown one
    // is not ready.
    void apply_video_message(int32_t session, nlohmann::json&& message, uint64_t time);
    void play_video_packet(int32_t session, std::vector<uint8_t>&& bytes, uint64_t due_us);

    // Blocks until the worker has run everything queued or posted before,
    // and has looked at the shown stream's play state once more.
    void wait_until_idle();

    video_receiver_file_player_t& file_source() { return *file_; }
    // The shown source (tests); null for none.
    std::shared_ptr<video_reception_source_t> current_source() const;
    std::shared_ptr<video_receiver_stream_t> stream_of(int32_t session) const;

private:
    // One cache line each: the worker's slot and the one the producer
    // fills next never share a line.
    struct alignas(64) item_t {
        bool is_packet = false;
        int32_t session = 0;
        uint64_t due_us = 0;
        nlohmann::json message;
        std::vector<uint8_t> bytes;
    };
    void post(std::function<void()> job);
    // Audio thread: the slot the next item goes into; false (counted as
    // dropped) when the ring is full.
    bool claim_slot(size_t& h);
    void worker_main();
    void apply_selection();
    void reselect();
    // Worker: tells the sink the shown stream's play state (when `changed`)
    // and position; other streams are not reported.
    void report_stream(const std::shared_ptr<video_receiver_stream_t>& stream, bool changed);
    // Worker, every round (items or not; at least every 20 ms): the shown
    // stream's sender stopped?
    void check_stream_stalled();
    std::shared_ptr<video_receiver_stream_t> get_stream(int32_t session);

    std::shared_ptr<video_worker_clock_it> clock_;
    // Held while set: the sources draw through its raw pointer.
    std::shared_ptr<md::video_view_it> view_;
    std::atomic<vr_source_kind_t> kind_{vrsk_file};
    std::atomic<uint32_t> selected_{0};
    video_player_sink_it* sink_ = nullptr;
    void* context_ = nullptr;
    std::shared_ptr<video_reception_source_t> current_;
    mutable std::mutex current_mutex_;
    std::shared_ptr<video_receiver_file_player_t> file_;
    // Serialises the file source between the GUI and the worker.
    mutable std::recursive_mutex file_mutex_;
    std::map<uint32_t, std::shared_ptr<video_receiver_stream_t>> streams_;
    mutable std::mutex streams_mutex_;

    // Single producer (the audio thread), single consumer (the worker);
    // each end on a cache line of its own, so that the worker's moves do
    // not take the producer's line away from the audio thread.
    std::vector<item_t> ring_;
    alignas(64) std::atomic<size_t> head_{0};  // next slot the producer fills
    // The producer's last reading of `tail_`: read again only when the ring
    // looks full, so the worker's line is not fetched for every item.
    size_t tail_seen_ = 0;
    alignas(64) std::atomic<size_t> tail_{0};  // next slot the worker takes
    alignas(64) std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> output_latency_us_{0};
    uint64_t dropped_logged_ = 0;
    std::mutex jobs_mutex_;
    std::deque<std::function<void()>> jobs_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    uint64_t jobs_posted_ = 0;
    uint64_t jobs_done_ = 0;
    bool busy_ = false;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};
