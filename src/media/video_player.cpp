/*
 * Plays a file's pictures beside the audio of the base player, using a second file_reader_t of its
 * own. Opening and seeking decode on the caller's thread under mutex_. Playing starts a decoder
 * thread (decode_ahead) that fills ahead_ under ahead_mutex_, and a periodic tick (on_tick) takes
 * its steps into to_show_ and shows each picture when the clock, less the output latency, reaches
 * it. Every packet the pictures came from is cooked and handed to packet_sink_. The decoder thread
 * must be stopped (stop_decoding) before the reader is used from any other thread, which is why
 * each entry point calls it first.
 */
#include "media/video_player.h"

#include <time.h>

#include <algorithm>

#include "foundation/logger.h"
#include "foundation/timer_threaded.h"
#include "foundation/ui_event_loop.h"
#include "media/media_file_reader.h"
#include "media/video_view_it.h"

namespace md {

namespace {

// Default tick driver when the constructor gets none; the tick runs from the timer, so on_tick
// takes mutex_ itself.
class threaded_tick_driver_t : public frame_tick_driver_it {
public:
    void start(double period_sec, std::function<void()> tick) override
    {
        timer_.start(period_sec, 0.0, std::move(tick), timer_precision_e::exact);
    }
    void stop() override { timer_.stop(); }

private:
    timer_threaded_t timer_;
};

// Default GUI poster: queues the work on the UI event loop.
void post_to_ui_loop(std::function<void()> work) { evl::get_ui_event_loop().get_access()->post(std::move(work)); }

// Pictures the decoder thread keeps ready beyond the one on screen: enough
// to ride out a slow picture (a key frame) without holding many full-size
// frames.
constexpr size_t decode_ahead_frames = 4;

}  // namespace

// Monotonic seconds, so wall-clock changes do not move playback; e.g. tv_sec 2, tv_nsec 500000000
// gives 2.5.
double default_time_provider_t::now_sec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return static_cast<double>(ns) * 1e-9;
}

default_time_provider_t& default_time_provider_t::instance()
{
    static default_time_provider_t clock;
    return clock;
}

std::unique_ptr<frame_tick_driver_it> make_threaded_tick_driver() { return std::make_unique<threaded_tick_driver_t>(); }

double clamp_output_latency(double seconds) noexcept
{
    // Zero, negative and NaN all give 0, because the comparison is false for them.
    return seconds > 0.0 ? std::min(seconds, max_output_latency_sec) : 0.0;
}

double frame_tick_period_sec(time_base_t d) noexcept
{
    // A missing or invalid frame duration ticks at 40 ms; {1001, 30000} gives about 0.0334 s.
    if (d.num <= 0 || d.den <= 0) return 0.040;
    return static_cast<double>(d.num) / static_cast<double>(d.den);
}

// A null driver or poster is replaced by its default, so both are always set.
video_file_player_t::video_file_player_t(std::unique_ptr<frame_tick_driver_it> ticks, gui_post_t post_to_gui)
    : ticks_(ticks ? std::move(ticks) : make_threaded_tick_driver()),
      post_to_gui_(post_to_gui ? std::move(post_to_gui) : gui_post_t(post_to_ui_loop))
{
}

video_file_player_t::~video_file_player_t()
{
    // The alive_ token goes first, so a task that on_tick posted to the GUI finds it expired and
    // does nothing; ticks stop before the decoder thread is joined, so no new tick can wait on the
    // queue.
    alive_.reset();
    ticks_->stop();
    stop_decoding();
    playing_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    current_frame_.reset();
    reader_.reset();
}

bool video_file_player_t::video_usable() const { return reader_ && reader_->has_video() && !reader_->has_error(); }

file_player_time_provider_it& video_file_player_t::clock() const
{
    return clock_ != nullptr ? *clock_ : default_time_provider_t::instance();
}

int64_t video_file_player_t::frame_duration_ticks(const std::shared_ptr<frame_t>& frame) const
{
    // The picture's own duration wins. Otherwise the reader's nominal frame duration (fd.num /
    // fd.den s) is turned into time_base_ ticks: fd {1, 25} with time base {1, 90000} gives 1 *
    // 90000 / 25 = 3600. A zero divisor gives 0.
    const int64_t d = md::frame_duration(frame);
    if (d != 0) return d;
    const time_base_t fd = reader_ ? reader_->video_frame_duration() : time_base_t{0, 1};
    const int64_t divisor = static_cast<int64_t>(fd.den) * time_base_.num;
    if (divisor == 0) return 0;
    return static_cast<int64_t>(fd.num) * time_base_.den / divisor;
}

void video_file_player_t::forward(const std::shared_ptr<packet_t>& packet)
{
    // Needs reader_ set; with no sink, or an empty packet, nothing is cooked.
    if (packet_sink_ == nullptr || !packet || !packet->has_data) return;
    reader_->push_cooked_packet(packet);
    while (auto cooked = reader_->pop_cooked_packet()) packet_sink_->on_cooked_packet(cooked);
}

void video_file_player_t::open_file(const std::string& path, int32_t output_rate)
{
    // Stopping first joins the decoder thread before the base swaps the file.
    stop();
    // The base closes the old file through `unload`, which must not report
    // a second stop.
    opening_ = true;
    audio_file_player_t::open_file(path, output_rate);
    opening_ = false;
    // The lock stays held to the end, so show_next_frame below runs under mutex_ as it does from
    // on_tick.
    std::lock_guard<std::mutex> lock(mutex_);
    current_frame_.reset();
    drop_held_pictures();
    position_ = 0;
    time_base_ = {0, 1};
    reader_ = std::make_unique<file_reader_t>();
    // The audio is the base's; this reader serves the pictures alone.
    reader_->open(path, 0);
    stream_refusal_.clear();
    std::string why;
    if (!reader_->has_video() || reader_->has_error()) {
        why = reader_->error_text();
    } else if (packet_sink_ != nullptr) {
        // The packets go to listeners: only a codec they decode is sent.
        const nlohmann::json d = reader_->video_format_description();
        const auto id = d.find("ffmpeg_codec_id");
        // A missing or non-integer codec id reads as 0 and is then judged by
        // is_streamable_video_codec like any other.
        const int32_t codec = id != d.end() && id->is_number_integer() ? id->get<int32_t>() : 0;
        if (!is_streamable_video_codec(codec)) {
            why = "the video's codec " + video_codec_name(codec) + " cannot be shown to listeners";
            stream_refusal_ = why;
            // An empty reader makes the file count as having no video, so nothing is shown or
            // sent, and stream_refusal() tells why.
            reader_ = std::make_unique<file_reader_t>();
        }
    }
    if (!reader_->has_video() || reader_->has_error()) {
        lgr_log(lgr_area_video, lgr_lod_err, "video_file_player_t::open_file, File \"%s\" doesn't contain video%s%s",
                path.c_str(), why.empty() ? "" : ": ", why.c_str());
        return;
    }
    // Listeners get the format before show_next_frame forwards the first packets.
    if (view_ != nullptr) view_->set_stream_parameters(reader_->video_view_parameters());
    time_base_ = reader_->video_time_base();
    if (transport_sink_ != nullptr) transport_sink_->on_location(transport_context_, 0, time_base_, true);
    if (packet_sink_ != nullptr) packet_sink_->on_video_format(reader_->video_format_description());
    show_next_frame();
}

void video_file_player_t::show_next_frame()
{
    // Decodes until one picture comes out, forwarding each packet once when the decoder accepts
    // it. send_again means the same packet must be given again, so it is not forwarded yet. At
    // most 100000 packets are read; no packet, drained or error ends the search. Callers hold
    // mutex_ with no decoder thread running.
    for (int guard = 0; guard < 100000; ++guard) {
        const auto packet = reader_->next_video_packet(true);
        if (!packet || !packet->has_data) return;
        for (;;) {
            const decode_result_t r = reader_->decode_packet(packet);
            if (r.status == decode_status_e::drained || r.status == decode_status_e::error) return;
            if (r.status != decode_status_e::send_again) forward(packet);
            if (r.frame && r.frame->has_data) {
                // A reference of the player's own: the reader reuses its
                // picture, on the decoder thread once playing.
                current_frame_ = frame_reference(r.frame);
                position_ = md::frame_pts(r.frame);
                if (transport_sink_ != nullptr)
                    transport_sink_->on_location(transport_context_, position_, time_base_, true);
                if (view_ != nullptr && current_frame_) view_->display_frame(current_frame_);
                // With send_again the same packet is decoded again, and a later picture may
                // replace this one.
                if (r.status != decode_status_e::send_again) return;
            }
            if (r.status != decode_status_e::send_again) break;
        }
    }
}

void video_file_player_t::unload()
{
    // The ticks and the decoder thread stop before mutex_ is taken, because a tick holds mutex_
    // while it waits on the decoder queue.
    ticks_->stop();
    stop_decoding();
    std::lock_guard<std::mutex> lock(mutex_);
    audio_file_player_t::unload();
    playing_ = false;
    // opening_ keeps a reopen from reporting on_stopped twice, as open_file already reported it
    // through stop().
    if (transport_sink_ != nullptr && !opening_) transport_sink_->on_stopped(transport_context_);
    reader_.reset();
    stream_refusal_.clear();
    position_ = 0;
    time_base_ = {0, 1};
    current_frame_.reset();
    drop_held_pictures();
}

void video_file_player_t::play_file()
{
    // Without usable video nothing starts; the audio is the base's concern.
    if (!video_usable()) return;
    ticks_->stop();
    stop_decoding();
    const double period = frame_tick_period_sec(reader_->video_frame_duration());
    // Read outside the mutex: a session clock may seek this player from
    // inside the reading when it is read on the GUI thread.
    const double now = clock().now_sec();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        play_start_clock_ = now;
        // play_start_clock_ and play_start_position_ anchor on_tick's target when the default
        // clock is used.
        play_start_position_ = position_;
        // Pictures of the last run not shown yet are skipped, as the
        // decoder's own queue is: playing goes on from the reader's place.
        drop_held_pictures();
        playing_ = true;
        if (transport_sink_ != nullptr) {
            transport_sink_->on_started(transport_context_);
            transport_sink_->on_location(transport_context_, position_, time_base_, true);
        }
    }
    // The decoder thread starts before the ticks, so the first tick finds the queue already
    // filling.
    start_decoding();
    ticks_->start(period, [this] { on_tick(); });
}

void video_file_player_t::stop()
{
    ticks_->stop();
    stop_decoding();
    playing_ = false;
    file_player_transport_sink_it* sink;
    void* context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = transport_sink_;
        context = transport_context_;
    }
    // The sink is read under the lock but called after it is released, so it may call back into
    // this player without deadlocking; on_stopped is reported even if nothing was playing.
    if (sink != nullptr) sink->on_stopped(context);
}

void video_file_player_t::stop_and_rewind()
{
    stop();
    seek_sec(0.0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (packet_sink_ != nullptr && video_usable()) packet_sink_->on_video_was_sought();
}

void video_file_player_t::seek_sec(double seconds)
{
    // The audio is sought even when the video is unusable.
    audio_file_player_t::seek_sec(seconds);
    if (!video_usable()) return;
    const bool was_playing = playing_.load();
    if (was_playing) stop();
    // A player that stopped itself at the end may still hold its finished
    // decoder thread.
    stop_decoding();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drop_held_pictures();
        if (reader_->seek_video_sec(seconds)) {
            if (packet_sink_ != nullptr) packet_sink_->on_video_was_sought();
            // Decodes forward from the reader's seek point to the first picture whose end, taken
            // from the stream start, passes the target. With time base {1, 90000}, start 0 and
            // 3600-tick frames, a 1 s target is 90000: the picture at 86400 ends at exactly 90000,
            // which is not past it, so the one at 90000 is kept.
            const int64_t target = sec_to_ticks(seconds, time_base_);
            const int64_t start = reader_->video_start_time();
            bool done = false;
            for (int guard = 0; guard < 1000000 && !done; ++guard) {
                const auto packet = reader_->next_video_packet(true);
                if (!packet || !packet->has_data) break;
                for (;;) {
                    const decode_result_t r = reader_->decode_packet(packet);
                    if (r.status == decode_status_e::drained) {
                        done = true;
                        break;
                    }
                    if (r.status == decode_status_e::error) {
                        lgr_log(lgr_area_video, lgr_lod_err,
                                "file_player_t::seek_sec: packet cannot be decoded, this should not happen. file: %s, "
                                "seek location: %g sec",
                                reader_->path().c_str(), seconds);
                        done = true;
                        break;
                    }
                    // Every packet on the way is forwarded, so listeners also get the pictures the
                    // kept one depends on.
                    if (r.status != decode_status_e::send_again) forward(packet);
                    if (r.frame && r.frame->has_data &&
                        md::frame_pts(r.frame) + frame_duration_ticks(r.frame) - start > target) {
                        current_frame_ = frame_reference(r.frame);
                        position_ = md::frame_pts(r.frame);
                        if (transport_sink_ != nullptr)
                            transport_sink_->on_location(transport_context_, position_, time_base_, true);
                        if (r.status != decode_status_e::send_again) {
                            done = true;
                            break;
                        }
                    }
                    if (r.status != decode_status_e::send_again) break;
                }
            }
            // Only the kept picture is displayed, not those decoded on the way.
            if (current_frame_ && view_ != nullptr) view_->display_frame(current_frame_);
        }
    }
    // Playing resumes from the new place with a fresh clock anchor.
    if (was_playing) play_file();
}

void video_file_player_t::on_tick()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!playing_ || !reader_) return;
    file_player_time_provider_it& c = clock();
    const double now = c.now_sec();
    // The default clock counts from play start; any other provider gives an absolute time.
    const bool relative = dynamic_cast<default_time_provider_t*>(&c) != nullptr;
    const int64_t target =
        relative ? sec_to_ticks(now - play_start_clock_, time_base_) + play_start_position_ : sec_to_ticks(now, time_base_);
    // The packets go at the clock's time, beside the audio read now; the
    // picture shows when that audio is heard.
    const int64_t show_target = target - sec_to_ticks(output_latency(), time_base_);
    const std::shared_ptr<frame_t>& taken = to_show_.empty() ? current_frame_ : to_show_.back();
    int64_t taken_position = to_show_.empty() ? position_ : md::frame_pts(taken);
    int64_t taken_duration = taken && taken->has_data ? frame_duration_ticks(taken) : 0;
    // The last taken picture ends at or before target, so another is needed: taken at 3600 with
    // duration 3600 and target 7200 takes one more. next_decoded may block here under mutex_ until
    // the decoder thread delivers.
    while (queue_end_ == queue_end_e::none && target - taken_position >= taken_duration) {
        decoded_t step;
        if (!next_decoded(step)) break;
        if (packet_sink_ != nullptr)
            for (const auto& p : step.packets) packet_sink_->on_cooked_packet(p);
        if (step.kind == decoded_t::kind_e::failed) {
            queue_end_ = queue_end_e::failed;
            break;
        }
        if (step.kind == decoded_t::kind_e::end) {
            queue_end_ = queue_end_e::ended;
            break;
        }
        taken_position = md::frame_pts(step.frame);
        taken_duration = frame_duration_ticks(step.frame);
        to_show_.push_back(std::move(step.frame));
    }
    int64_t duration = current_frame_ && current_frame_->has_data ? frame_duration_ticks(current_frame_) : 0;
    int count = 0;
    // Each picture whose predecessor has ended by show_target replaces current_frame_; only the
    // last one is displayed, and the others count as dropped.
    while (!to_show_.empty() && show_target - position_ >= duration) {
        current_frame_ = std::move(to_show_.front());
        to_show_.pop_front();
        position_ = md::frame_pts(current_frame_);
        duration = frame_duration_ticks(current_frame_);
        ++count;
        if (transport_sink_ != nullptr) transport_sink_->on_location(transport_context_, position_, time_base_, false);
    }
    if (count > 0 && view_ != nullptr) view_->display_frame(current_frame_);
    // One skipped picture goes unlogged; the log starts at two in one tick.
    if (count > 2)
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_msg, "video_player, on_next_frame_timer, frame dropped: %d",
                count - 1);
    // The end acts once the pictures before it are shown.
    if (queue_end_ == queue_end_e::none || !to_show_.empty()) return;
    // Reached only once the queue has ended and every held picture has been shown.
    const bool failed = queue_end_ == queue_end_e::failed;
    const bool ended = queue_end_ == queue_end_e::ended;
    if (failed) {
        lgr_log(lgr_area_video, lgr_lod_err,
                "video_player, on_next_frame_timer, a packet cannot be decoded, the pictures stop: %s (%s)",
                reader_->path().c_str(), reader_->error_text().c_str());
    } else if (looping_) {
        queue_end_ = queue_end_e::none;
        // Joining under mutex_ cannot deadlock, because decode_ahead never takes mutex_. The first
        // picture is then shown here and the clock re-anchored to it, while the ticks keep
        // running.
        stop_decoding();
        reader_->seek_video_sec(0.0);
        play_start_clock_ = now;
        if (packet_sink_ != nullptr) packet_sink_->on_video_was_sought();
        show_next_frame();
        play_start_position_ = current_frame_ ? md::frame_pts(current_frame_) : 0;
        start_decoding();
        return;
    }
    if (!c.stops_at_end()) {
        // A session clock keeps ticking; the failure is logged once.
        if (failed) queue_end_ = queue_end_e::none;
        return;
    }
    // playing_ is cleared at once so later ticks do nothing; stopping the ticks and telling the
    // sink happen on the GUI thread.
    playing_ = false;
    std::weak_ptr<int> alive = alive_;
    post_to_gui_([this, alive, ended] {
        if (!alive.lock()) return;
        // A play started after this was posted keeps its ticks.
        if (playing_) return;
        ticks_->stop();
        if (transport_sink_ == nullptr) return;
        transport_sink_->on_stopped(transport_context_);
        if (ended) transport_sink_->on_end_reached(transport_context_);
    });
}

void video_file_player_t::start_decoding()
{
    {
        std::lock_guard<std::mutex> lock(ahead_mutex_);
        ahead_.clear();
        ahead_quit_ = false;
        ahead_finished_ = false;
    }
    try {
        decoder_ = std::thread([this] { decode_ahead(); });
    } catch (const std::system_error& e) {
        // Marking the queue finished lets next_decoded return false instead of waiting forever.
        lgr_error(lgr_area_video, "video_file_player_t::start_decoding, cannot start the decoder thread: %s", e.what());
        std::lock_guard<std::mutex> lock(ahead_mutex_);
        ahead_finished_ = true;
    }
}

void video_file_player_t::stop_decoding()
{
    {
        std::lock_guard<std::mutex> lock(ahead_mutex_);
        ahead_quit_ = true;
    }
    ahead_changed_.notify_all();
    if (decoder_.joinable()) decoder_.join();
    std::lock_guard<std::mutex> lock(ahead_mutex_);
    ahead_.clear();
    ahead_finished_ = true;
}

bool video_file_player_t::next_decoded(decoded_t& out)
{
    // Blocks until a step is queued or the thread has finished; false only when finished with
    // nothing queued.
    std::unique_lock<std::mutex> lock(ahead_mutex_);
    ahead_changed_.wait(lock, [this] { return !ahead_.empty() || ahead_finished_; });
    if (ahead_.empty()) return false;
    out = std::move(ahead_.front());
    ahead_.pop_front();
    lock.unlock();
    // Wakes the decoder thread, which waits for room below decode_ahead_frames.
    ahead_changed_.notify_all();
    return true;
}

void video_file_player_t::decode_ahead()
{
    // Runs on the decoder thread and uses the reader alone; no other thread touches the reader
    // while it runs. packets collects the cooked packets since the last queued step, so decodes
    // that give no picture pass theirs on to the next step.
    std::vector<std::shared_ptr<cooked_packet_t>> packets;
    std::shared_ptr<packet_t> packet;
    bool resend = false;
    for (bool last = false; !last;) {
        {
            std::unique_lock<std::mutex> lock(ahead_mutex_);
            ahead_changed_.wait(lock, [this] { return ahead_quit_ || ahead_.size() < decode_ahead_frames; });
            if (ahead_quit_) break;
        }
        // After send_again the same packet is given again.
        if (!resend) packet = reader_->next_video_packet(true);
        // Past the end of the file the empty packet drains what the decoder
        // still holds (frame threads keep a few pictures).
        const bool draining = !packet || !packet->has_data;
        // A null packet becomes an empty one, which asks the decoder for what it still holds.
        const decode_result_t r = reader_->decode_packet(packet ? packet : std::make_shared<packet_t>());
        resend = r.status == decode_status_e::send_again;
        decoded_t step;
        if (r.status == decode_status_e::error) {
            step.kind = decoded_t::kind_e::failed;
        } else if (r.status == decode_status_e::drained || (draining && !(r.frame && r.frame->has_data))) {
            step.kind = decoded_t::kind_e::end;
        } else {
            if (!resend && !draining) {
                reader_->push_cooked_packet(packet);
                while (auto cooked = reader_->pop_cooked_packet()) packets.push_back(std::move(cooked));
            }
            // With no picture yet, the gathered packets wait for the next step.
            if (!(r.frame && r.frame->has_data)) continue;
            // The reader reuses its picture at the next decode.
            step.frame = frame_reference(r.frame);
            if (!step.frame) {
                lgr_error(lgr_area_video, "video_file_player_t::decode_ahead, out of memory for a picture: %s",
                          reader_->path().c_str());
                step.kind = decoded_t::kind_e::failed;
            }
        }
        step.packets = std::move(packets);
        packets.clear();
        // A failed or end step is the last one queued.
        last = step.kind != decoded_t::kind_e::picture;
        {
            std::lock_guard<std::mutex> lock(ahead_mutex_);
            // A step finished after a stop request is dropped, not queued.
            if (ahead_quit_) break;
            ahead_.push_back(std::move(step));
        }
        ahead_changed_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(ahead_mutex_);
        ahead_finished_ = true;
    }
    ahead_changed_.notify_all();
}

int64_t video_file_player_t::position() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}

time_base_t video_file_player_t::video_time_base() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return time_base_;
}

// Read without mutex_, like video_usable.
bool video_file_player_t::has_video() const { return reader_ && reader_->has_video(); }
bool video_file_player_t::has_error() const { return reader_ && reader_->has_error(); }

std::string video_file_player_t::stream_refusal() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_refusal_;
}

// Without a reader the size is 0 x 0.
std::pair<int32_t, int32_t> video_file_player_t::video_size() const
{
    return reader_ ? reader_->video_display_size() : std::pair<int32_t, int32_t>{0, 0};
}
time_base_t video_file_player_t::video_frame_duration() const
{
    return reader_ ? reader_->video_frame_duration() : time_base_t{0, 1};
}
std::string video_file_player_t::start_timecode() const
{
    // Without a reader the timecode reads as all zeros.
    return reader_ ? reader_->start_timecode() : std::string("00:00:00:00");
}
bool video_file_player_t::has_start_timecode() const { return reader_ && reader_->has_start_timecode(); }
nlohmann::json video_file_player_t::video_stream_description() const
{
    return reader_ ? reader_->video_format_description() : nlohmann::json();
}

void video_file_player_t::set_video_view(video_view_it* view)
{
    // Playing stops while the view changes and restarts after; a paused picture is shown in the
    // new view at once.
    if (view == view_) return;
    const bool was_playing = playing_.load();
    if (was_playing) stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        view_ = view;
        if (view_ == nullptr || !video_usable()) return;
        view_->set_stream_parameters(reader_->video_view_parameters());
        if (!was_playing && current_frame_ && current_frame_->has_data) view_->display_frame(current_frame_);
    }
    if (was_playing) play_file();
}

void video_file_player_t::set_transport_sink(file_player_transport_sink_it* sink, void* context)
{
    std::lock_guard<std::mutex> lock(mutex_);
    transport_sink_ = sink;
    transport_context_ = context;
}

file_player_transport_sink_it* video_file_player_t::transport_sink() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transport_sink_;
}

void* video_file_player_t::transport_context() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transport_context_;
}

void video_file_player_t::set_time_provider(file_player_time_provider_it* clock)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A null provider brings back the default monotonic clock.
    clock_ = clock;
}

void video_file_player_t::set_video_packet_sink(video_packet_sink_it* sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    packet_sink_ = sink;
}

void video_file_player_t::drop_held_pictures()
{
    // Callers hold mutex_. Clearing queue_end_ lets a new run take pictures again.
    to_show_.clear();
    queue_end_ = queue_end_e::none;
}

void video_file_player_t::set_output_latency(double seconds)
{
    // Relaxed, because the value stands alone; on_tick reads it on each tick through
    // output_latency().
    output_latency_.store(clamp_output_latency(seconds), std::memory_order_relaxed);
}

void video_file_player_t::set_looping(bool looping)
{
    std::lock_guard<std::mutex> lock(mutex_);
    looping_ = looping;
}

bool video_file_player_t::is_looping() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return looping_;
}

}  // namespace md
