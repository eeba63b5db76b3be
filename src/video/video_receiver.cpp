/*
 * Shows a receiver tab's video: either the stream of one peer session, or a local file whose time
 * follows a session clock. Producers put format messages and packets into a ring with
 * `queue_video_message`/`queue_video_packet`; a worker thread takes them in order and waits on the
 * worker clock until each is due plus the output latency. It then decodes through the session's
 * `video_receiver_stream_t`, draws only through the current source, and reports play state and
 * position to the sink. Setters for view, source kind and selection post jobs that the same worker
 * runs, so selection changes are serialized with item handling. The local file answers `now_sec`
 * from queued session-clock samples as the md player's time provider, and seeks on the GUI thread
 * when that time jumps.
 */
#include "video/video_receiver.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "foundation/log_excerpt.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "media/video_view_it.h"

namespace {

// A peer's message as the log shows it: compact, and cut after its first
// bytes with its whole size noted, so that a message of megabytes does not
// land in the log whole.
constexpr size_t message_shown = 300;

}  // namespace

// --- the stream of a session ------------------------------------------------------------------

namespace {

// num / den of the format's rational `key`; 0 when missing or not positive.
double format_rational(const nlohmann::json& format, const char* key)
{
    const auto it = format.find(key);
    // A missing key, or one that is not an object, gives 0.
    if (it == format.end() || !it->is_object()) return 0.0;
    const nlohmann::json num = it->value("num", nlohmann::json());
    const nlohmann::json den = it->value("den", nlohmann::json());
    // Only integer parts count: {"num": 30000, "den": 1001} gives about 29.97, while floats or
    // strings give 0.
    if (!num.is_number_integer() || !den.is_number_integer()) return 0.0;
    const double n = num.get<double>();
    const double d = den.get<double>();
    return n > 0.0 && d > 0.0 ? n / d : 0.0;
}

}  // namespace

void video_receiver_stream_t::forget_clip_locked()
{
    // Callers hold `mutex_`. Every position and play-state value is cleared, so the next picture
    // starts a fresh count.
    anchor_.reset();
    counted_ = 0;
    decoded_position_.reset();
    position_.reset();
    last_shown_us_.reset();
    sender_playing_ = false;
}

std::optional<double> video_receiver_stream_t::picture_position_locked(const std::shared_ptr<md::frame_t>& frame)
{
    const std::shared_ptr<md::video_view_parameters_t> p = decoder_.view_parameters();
    const std::optional<int64_t> ts = md::frame_timestamp(frame);
    // A timestamped frame sets a new anchor, e.g. ts 900 at time base 1/90000 gives 0.01 s, and
    // restarts the count at 1.
    if (ts && p && p->time_base.num > 0 && p->time_base.den > 0) {
        anchor_ = static_cast<double>(*ts) * p->time_base.num / p->time_base.den;
        counted_ = 1;
        return anchor_;
    }
    // A frame without a timestamp is counted on from the last anchor: with anchor 2.0 s,
    // `frame_sec_` 0.04 and `counted_` 1 it gets 2.04 s and `counted_` becomes 2. Without an
    // anchor or a frame duration its position is unknown.
    if (!anchor_ || frame_sec_ <= 0.0) return std::nullopt;
    return *anchor_ + frame_sec_ * static_cast<double>(counted_++);
}

void video_receiver_stream_t::apply_format_locked()
{
    // The old decoder and picture size go first, so a failed init leaves nothing of the previous
    // format; a non-object format leaves the stream not ready.
    decoder_.reset();
    picture_size_ = {0, 0};
    undecodable_logged_ = false;
    if (!format_.is_object()) return;
    if (decoder_.init(format_)) {
        if (view_ != nullptr) view_->set_stream_parameters(decoder_.view_parameters());
    } else {
        lgr_log(lgr_area_video, lgr_lod_err,
                "video_receiver_stream_t::apply_video_format - decoder open failed with video format: %s\n",
                shared::log_excerpt_json(format_, message_shown).c_str());
        // A refused format leaves the stream as if none had come: not
        // ready, so that the player neither picks it nor keeps it shown
        // over a stream that does show pictures.
        decoder_.reset();
        // The stream shows nothing until a format it can decode: not the
        // last picture of the one before.
        if (active_ && view_ != nullptr) view_->clear();
    }
}

bool video_receiver_stream_t::apply_video_message(nlohmann::json&& message)
{
    // The type is read before locking; a non-object message has an empty type and ends up in the
    // "not handled" log.
    const std::string type = message.is_object() ? message.value("message_type", std::string()) : std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == "s2b_video_format") {
        // The sender announces its format again whenever a listener joins:
        // the same format keeps the decoder and the pictures it refers to.
        if (decoder_.is_valid() && message == format_) return false;
        format_ = std::move(message);
        apply_format_locked();
        // A new clip, from its start.
        const bool was_playing = sender_playing_;
        forget_clip_locked();
        frame_sec_ = 0.0;
        const double rate = format_rational(format_, "framerate");
        // Example: framerate 25/1 gives 0.04 s per frame; a format without a usable framerate
        // leaves 0, so pictures without timestamps get no position.
        if (rate > 0.0) frame_sec_ = 1.0 / rate;
        const double tb = format_rational(format_, "time_base");
        const nlohmann::json start = format_.value("start_time_ts", nlohmann::json());
        // Example: start_time_ts 1800 at time base 1/90000 anchors at 0.02 s, else at 0. Since
        // `counted_` is 0 here, a first picture without a timestamp lands exactly on the anchor.
        anchor_ = start.is_number_integer() && tb > 0.0 ? start.get<double>() * tb : 0.0;
        // Three frame durations, but at least 0.5 s, with the frame duration capped at 60 s. At 25
        // fps this is 120000 µs raised to 500000; at 1 fps it is 3 s; without a rate it is 0.5 s.
        stall_us_ = std::max<uint64_t>(500000, static_cast<uint64_t>(std::llround(std::min(frame_sec_, 60.0) * 3e6)));
        return was_playing;
    }
    if (type == "s2b_video_was_sought") {
        // Until the next timestamped picture arrives, no picture gets a position.
        if (decoder_.is_valid()) decoder_.flush();
        // It does not say where to.
        anchor_.reset();
        decoded_position_.reset();
        position_.reset();
        return false;
    }
    lgr_log(lgr_area_video, lgr_lod_msg, "video_receiver_stream_t::apply_video_message message not handled: %s\n",
            shared::log_excerpt_json(message, message_shown).c_str());
    return false;
}

void video_receiver_stream_t::play_video_packet(std::vector<uint8_t>&& bytes)
{
    if (auto frame = decode_video_packet(std::move(bytes))) show_frame(frame);
}

std::shared_ptr<md::frame_t> video_receiver_stream_t::decode_video_packet(std::vector<uint8_t>&& bytes)
{
    // The bytes are owned here and released when the function returns, whether or not they decode.
    const std::vector<uint8_t> packet = std::move(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a valid decoder, the packet counts as an error without being parsed.
    const int32_t status = decoder_.is_valid() ? decoder_.parse_packet(packet.data(), packet.size()) : md::decoder_error;
    if (status == md::decoder_frame_ready) {
        std::shared_ptr<md::frame_t> frame = decoder_.current_frame();
        // The sender may change the picture size within a stream (a new
        // file, another encoder setting); the decoder follows, and the log
        // tells why the picture changed shape.
        const auto size = md::frame_size(frame);
        // A zero width means no picture since the last format or deactivation, so the first
        // picture is not logged.
        if (picture_size_.first != 0 && size != picture_size_)
            lgr_log(lgr_area_video, lgr_lod_msg,
                    "video_receiver_stream_t::play_video_packet, the picture size changed from %dx%d to %dx%d",
                    picture_size_.second, picture_size_.first, size.second, size.first);
        picture_size_ = size;
        // Kept apart from `position_` until `show_frame` publishes it, so `position()` names the
        // picture on screen and not one decoded ahead of its time.
        decoded_position_ = picture_position_locked(frame);
        return frame;
    }
    if (status == md::decoder_error) {
        // Without a decoder every packet fails alike: the first one says so.
        // A decoder whose set-up failed (a container whose video was not
        // found) keeps its error for good: it is none.
        const bool has_decoder = decoder_.is_valid() && !decoder_.has_error();
        if (has_decoder || !undecodable_logged_)
            lgr_log(lgr_area_video, lgr_lod_msg,
                    "video_receiver_stream_t::play_video_packet, m_decoder.parse_packet returned cc_error%s",
                    has_decoder ? "" : " (no decoder: the stream's packets are dropped while it has none)");
        // Once set, the flag keeps the no-decoder message silent until `apply_format_locked`
        // clears it.
        undecodable_logged_ = undecodable_logged_ || !has_decoder;
        // A picture is missing from the count.
        anchor_.reset();
        decoded_position_.reset();
    }
    // Any other status, such as a decoder still wanting data, returns no frame and leaves the
    // positions alone.
    return nullptr;
}

bool video_receiver_stream_t::show_frame(const std::shared_ptr<md::frame_t>& frame, uint64_t now_us)
{
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = decoded_position_;
    const bool was_playing = sender_playing_;
    // The stream counts as playing when the previous picture came within `stall_us_`. With 500000
    // µs, pictures at 1000000 and 1040000 µs mean playing, while a first picture or one after a
    // longer gap means not. A clock that goes backwards also means not playing, and is kept out of
    // the unsigned subtraction.
    sender_playing_ = last_shown_us_ && now_us >= *last_shown_us_ && now_us - *last_shown_us_ <= stall_us_;
    last_shown_us_ = now_us;
    // A paused or inactive stream still updates its position and play state; only the drawing is
    // skipped.
    if (active_ && !paused_ && view_ != nullptr) view_->display_frame(frame);
    // True only when the play state flipped, so that start and stop are each reported once.
    return sender_playing_ != was_playing;
}

std::optional<double> video_receiver_stream_t::position() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}

bool video_receiver_stream_t::sender_playing() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sender_playing_;
}

bool video_receiver_stream_t::check_stalled(uint64_t now_us)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a stream that counts as playing and has waited longer than `stall_us_` since its last
    // picture flips to stopped. The flip is returned once; later calls return false.
    if (!sender_playing_ || !last_shown_us_ || now_us < *last_shown_us_ || now_us - *last_shown_us_ <= stall_us_)
        return false;
    sender_playing_ = false;
    return true;
}

void video_receiver_stream_t::lose_position()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // `position_` keeps showing the last published value until the next shown picture publishes
    // whatever is known then.
    anchor_.reset();
    decoded_position_.reset();
}

void video_receiver_stream_t::set_view(md::video_view_it* view)
{
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = view;
    // An inactive stream only remembers the view; its parameters reach the view at `activate`.
    if (view_ != nullptr && active_ && decoder_.is_valid()) view_->set_stream_parameters(decoder_.view_parameters());
}

void video_receiver_stream_t::activate(md::video_view_it* view)
{
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = view;
    active_ = true;
    // A container's open decoder has found its video in the bytes so far,
    // which a new one would look for again: it is kept.
    const bool container = format_.is_object() && format_.contains("container");
    if (!container || !decoder_.is_open()) {
        apply_format_locked();
    } else if (view_ != nullptr) {
        view_->set_stream_parameters(decoder_.view_parameters());
    }
}

void video_receiver_stream_t::deactivate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    // With its decoder dropped, the stream is no longer ready. `format_` is kept, so `activate`,
    // or the format the sender repeats, can open a decoder again.
    decoder_.reset();
    picture_size_ = {0, 0};
    // Taken up again, it starts wherever the sender is by then.
    forget_clip_locked();
}

nlohmann::json video_receiver_stream_t::video_format() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

std::pair<float, float> video_receiver_stream_t::video_size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto p = decoder_.is_valid() ? decoder_.view_parameters() : nullptr;
    // Without decoder parameters, 42 × 42 is returned.
    if (!p) return {42.0f, 42.0f};
    return {p->display_width, p->display_height};
}

bool video_receiver_stream_t::is_ready() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A container stream counts as ready only once its decoder is open.
    return decoder_.is_open();
}

bool video_receiver_stream_t::is_playing() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the local pause; whether the sender plays is `sender_playing`, and `shows_playing`
    // combines both.
    return !paused_;
}

void video_receiver_stream_t::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void video_receiver_stream_t::play()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
}

// --- the local file ---------------------------------------------------------------------------

video_receiver_file_player_t::video_receiver_file_player_t(std::unique_ptr<md::video_file_player_t> player,
                                                           std::function<double()> wall_clock)
    : file_(std::move(player)),
      wall_clock_(wall_clock ? std::move(wall_clock) : std::function<double()>([] { return shared::unix_time_seconds(); }))
{
}

// Reset first, so that a seek job still queued by `queue_seek` finds its weak pointer expired and
// leaves this object alone.
video_receiver_file_player_t::~video_receiver_file_player_t() { alive_.reset(); }

void video_receiver_file_player_t::detach()
{
    file_.stop();
    file_.player().set_video_view(nullptr);
    file_.set_transport_sink(nullptr, nullptr);
    sink_ = nullptr;
    // With `sink_` cleared, `queue_seek` posts no further jobs and no reports go out.
    context_ = nullptr;
}

void video_receiver_file_player_t::set_view(md::video_view_it* view)
{
    // A view given while inactive is not remembered; `activate` receives the view to use.
    if (active_) file_.player().set_video_view(view);
}

void video_receiver_file_player_t::activate(md::video_view_it* view)
{
    active_ = true;
    file_.player().set_video_view(view);
}

void video_receiver_file_player_t::deactivate()
{
    file_.player().set_video_view(nullptr);
    active_ = false;
}

nlohmann::json video_receiver_file_player_t::video_format() const { return file_.video_description(); }
std::pair<float, float> video_receiver_file_player_t::video_size() const { return file_.video_size(); }
bool video_receiver_file_player_t::is_ready() const { return file_.is_video_loaded(); }
bool video_receiver_file_player_t::is_playing() const { return file_.is_playing(); }
void video_receiver_file_player_t::stop() { file_.stop(); }
void video_receiver_file_player_t::play() { file_.play(); }

void video_receiver_file_player_t::forced_location()
{
    if (sink_ != nullptr) sink_->on_location(context_, 0, file_.video_time_base(), true);
}

void video_receiver_file_player_t::recompute_offset()
{
    const md::time_base_t fd = file_.player().video_frame_duration();
    // The frame duration in seconds, or 0 when its denominator is 0.
    const double d = fd.den != 0 ? static_cast<double>(fd.num) / static_cast<double>(fd.den) : 0.0;
    double offset;
    if (!file_.has_file_start_timecode() && !file_.start_timecode_override()) {
        // Without any start timecode the offset is plain frames, e.g. 3 frames at 1/25 s give 0.12
        // s.
        offset = offset_frames_ * d;
    } else {
        const double start = file_.start_offset_sec();
        // With a start timecode, the frames are added in timecode terms from the start, plus half
        // a frame, and the start is then taken off again, leaving only the shift.
        offset = add_frames_to_seconds(start, offset_frames_, file_.frame_rate()) + 0.5 * d - start;
    }
    // Stored atomically, because it is read apart from the calls that set it.
    offset_seconds_.store(offset);
}

void video_receiver_file_player_t::resync()
{
    // Does nothing while sync is off, so changing the followed session then only records it.
    if (!sync_on_) return;
    // -1 follows no session; the player is then only restarted from `base_position_`.
    if (followed_session_ != -1 && sink_ != nullptr) {
        const session_sync_info_t info = sink_->session_sync_info(context_, followed_session_);
        session_sync_time_.store(info.sync_time);
        std::lock_guard<std::mutex> lock(frame_rate_mutex_);
        session_frame_rate_ = info.frame_rate;
    }
    md::video_file_player_t& p = file_.player();
    if (p.is_playing()) p.stop();
    // From here on the md player is given this object as its time provider; it is stopped first so
    // the switch does not happen mid-play.
    p.set_time_provider(this);
    double base;
    {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        // Read under `clock_mutex_`, since the session callbacks write it.
        base = base_position_;
    }
    p.seek_sec(base);
    p.play_file();
}

bool video_receiver_file_player_t::open_file(const std::string& path, int32_t rate)
{
    const bool ok = file_.open_file(path, rate);
    if (ok) {
        recompute_offset();
        // With sync on, a newly opened file starts at once; the location is forced either way.
        if (sync_on_) file_.play();
        forced_location();
    }
    return ok;
}

void video_receiver_file_player_t::close_file()
{
    file_.close_file();
    forced_location();
}

void video_receiver_file_player_t::toggle_file_sync()
{
    sync_on_ = !sync_on_;
    if (sync_on_) {
        resync();
    } else {
        // Turning sync off stops and rewinds the md player and removes this object as its time
        // provider.
        file_.player().stop_and_rewind();
        file_.player().set_time_provider(nullptr);
    }
    if (sink_ != nullptr) sink_->on_sync_changed(context_, followed_session_, sync_on_);
    forced_location();
}

void video_receiver_file_player_t::set_file_sync_session(int32_t session)
{
    // The same session again causes no resync and no report.
    if (session == followed_session_) return;
    followed_session_ = session;
    resync();
    if (sink_ != nullptr) sink_->on_sync_changed(context_, session, sync_on_);
    forced_location();
}

void video_receiver_file_player_t::set_file_offset_frames(int32_t frames)
{
    // An unchanged offset causes no report.
    if (frames == offset_frames_) return;
    offset_frames_ = frames;
    recompute_offset();
    if (sink_ != nullptr) sink_->on_offset_changed(context_, frames);
    forced_location();
}

void video_receiver_file_player_t::set_file_start_timecode_override(const std::optional<timecode_t>& tc)
{
    file_.set_start_timecode_override(tc);
    recompute_offset();
    forced_location();
}

void video_receiver_file_player_t::set_transport_sink(video_player_sink_it* sink, void* context)
{
    sink_ = sink;
    context_ = context;
    file_.set_transport_sink(sink, context);
}

void video_receiver_file_player_t::on_session_clock(int32_t session, bool, bool playing, double position,
                                                    double block_time, double delay)
{
    if (session != followed_session_) return;
    std::lock_guard<std::mutex> lock(clock_mutex_);
    // Example: block_time 100.0 s and delay 0.2 s queue a sample due at 100.2 s with its position
    // also moved 0.2 s on. Only the latest 10 are kept, so a reader that falls behind loses the
    // oldest.
    clock_samples_.push_back({block_time + delay, position + delay, playing});
    while (clock_samples_.size() > 10) clock_samples_.pop_front();
}

void video_receiver_file_player_t::on_session_transport(int32_t session, double position, double block_time)
{
    if (session != followed_session_) return;
    std::lock_guard<std::mutex> lock(clock_mutex_);
    // A transport change sets the base at once and skips the sample queue.
    base_position_ = shift() + position;
    base_time_ = block_time;
}

void video_receiver_file_player_t::on_session_sync_time(int32_t session, double seconds)
{
    if (session != followed_session_) return;
    if (session_sync_time_.load() != seconds) session_sync_time_.store(seconds);
}

void video_receiver_file_player_t::on_session_frame_rate(int32_t session, const std::optional<frame_rate_t>& rate)
{
    if (session != followed_session_) return;
    std::lock_guard<std::mutex> lock(frame_rate_mutex_);
    session_frame_rate_ = rate;
}

// Pending samples go and the clock stops, so `now_sec` holds at `base_position_` until new samples
// come.
void video_receiver_file_player_t::reset_session_clock(int32_t session)
{
    if (session != followed_session_) return;
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_samples_.clear();
    // Only for the followed session.
    clock_playing_ = false;
}

std::optional<frame_rate_t> video_receiver_file_player_t::session_frame_rate() const
{
    std::lock_guard<std::mutex> lock(frame_rate_mutex_);
    return session_frame_rate_;
}

size_t video_receiver_file_player_t::queued_clock_samples() const
{
    std::lock_guard<std::mutex> lock(clock_mutex_);
    return clock_samples_.size();
}

// Applies every queued sample whose time has come, then extrapolates from the last one while it
// says playing. Example: base 10 s at base_time 100 s gives 10.5 s at t = 100.5 s. `t` and the
// sample times must share one time scale for this comparison to hold.
double video_receiver_file_player_t::now_sec()
{
    const double t = wall_clock_();
    const double duration = file_.player().duration_sec();
    const bool has_video = file_.player().has_video();
    double position;
    double held;
    bool seek = false;
    {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        while (!clock_samples_.empty() && clock_samples_.front().time <= t) {
            const clock_sample_t s = clock_samples_.front();
            clock_samples_.pop_front();
            clock_playing_ = s.playing;
            base_position_ = shift() + s.position;
            base_time_ = s.time;
        }
        position = base_position_ + (clock_playing_ ? t - base_time_ : 0.0);
        held = last_position_;
        // A jump is any backward move or a move of more than 1 s forward since the last value
        // returned.
        const bool jumped = position < last_position_ || position > last_position_ + 1.0;
        // A seek is made only with video and a target within 0 to the duration, a duration of 0
        // counting as unknown; other positions are returned as they are.
        seek = has_video && position >= 0.0 && jumped && (duration == 0.0 || position <= duration);
        // Not updated while a seek is due, so every later call sees the jump again and refreshes
        // `seek_target_` until the job has run.
        if (!seek) last_position_ = position;
    }
    if (!seek) return position;
    // The picture holds until the seek has happened (outside the lock: the
    // job may run at once on this thread).
    seek_target_.store(position);
    queue_seek();
    return held;
}

void video_receiver_file_player_t::queue_seek()
{
    bool expected = false;
    // Only one seek job is pending at a time; a later target is picked up by that job through
    // `seek_target_`.
    if (!seek_pending_.compare_exchange_strong(expected, true) || sink_ == nullptr) return;
    std::weak_ptr<int> alive = alive_;
    sink_->call_on_gui_thread([this, alive] {
        // The job does nothing if the player was destroyed while it was queued.
        if (!alive.lock()) return;
        md::video_file_player_t& p = file_.player();
        const double target = seek_target_.load();
        p.stop();
        p.seek_sec(target);
        {
            std::lock_guard<std::mutex> lock(clock_mutex_);
            // Set before play resumes, so that the next `now_sec` measures jumps from the target.
            last_position_ = target;
        }
        p.play_file();
        // Cleared last, so a new seek can be queued only after this one has been made.
        seek_pending_.store(false);
    });
}

// --- the worker's clock -----------------------------------------------------------------------

namespace {

class monotonic_worker_clock_t : public video_worker_clock_it {
public:
    uint64_t now_us() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Microseconds since an arbitrary start, from CLOCK_MONOTONIC.
        return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    }
    void sleep_until_us(uint64_t due_us) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Once interrupted, this and every later sleep returns at once.
        while (!interrupted_) {
            const uint64_t now = now_us();
            if (now >= due_us) return;
            // Waits in slices of at most 100 ms and checks the time again after each wake-up,
            // spurious ones included.
            wake_.wait_for(lock, std::chrono::microseconds(std::min<uint64_t>(due_us - now, 100000)));
        }
    }
    void interrupt() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool interrupted_ = false;
};

}  // namespace

std::shared_ptr<video_worker_clock_it> make_monotonic_worker_clock() { return std::make_shared<monotonic_worker_clock_t>(); }

// --- the player -------------------------------------------------------------------------------

video_receiver_player_t::video_receiver_player_t() : video_receiver_player_t(options_t{}) {}

video_receiver_player_t::video_receiver_player_t(options_t options)
    : clock_(options.clock ? std::move(options.clock) : make_monotonic_worker_clock()),
      file_(std::make_shared<video_receiver_file_player_t>(std::move(options.file_player), std::move(options.wall_clock)))
{
    // At least 2 slots, because one slot always stays empty to tell a full ring from an empty one:
    // N slots hold N − 1 items.
    ring_.resize(std::max<size_t>(options.queue_slots, 2));
    // Run before the worker exists, so no job can race with it.
    apply_selection();
    worker_ = std::thread([this] { worker_main(); });
}

video_receiver_player_t::~video_receiver_player_t()
{
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        // Set under `jobs_mutex_`, so that the worker cannot miss it between its check and its
        // wait.
        stopping_.store(true);
    }
    // Ends a wait for a due time, which `wake_` would not end.
    clock_->interrupt();
    wake_.notify_all();
    worker_.join();
    // Only after the join, so no worker touches the sources while they are detached.
    detach_all();
}

void video_receiver_player_t::post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
        ++jobs_posted_;
    }
    wake_.notify_one();
}

bool video_receiver_player_t::claim_slot(size_t& h)
{
    h = head_.load(std::memory_order_relaxed);
    const size_t next = (h + 1) % ring_.size();
    // `tail_seen_` is the producer's cached tail, reloaded with acquire only when the ring looks
    // full, which saves an atomic read per item. Example: with 4 slots, head 2 and tail 3, the
    // next index is 3, so the item is dropped and counted.
    if (next == tail_seen_) {
        tail_seen_ = tail_.load(std::memory_order_acquire);
        if (next == tail_seen_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

bool video_receiver_player_t::queue_video_message(int32_t session, nlohmann::json&& message, uint64_t due_us)
{
    size_t h = 0;
    if (!claim_slot(h)) return false;
    item_t& slot = ring_[h];
    slot.is_packet = false;
    slot.session = session;
    slot.due_us = due_us;
    // A swap moves the message in without copying; the caller gets back whatever the slot held
    // before.
    slot.message.swap(message);
    // The release store publishes the slot's contents to the worker, which reads `head_` with
    // acquire.
    head_.store((h + 1) % ring_.size(), std::memory_order_release);
    return true;
}

bool video_receiver_player_t::queue_video_packet(int32_t session, std::vector<uint8_t>&& bytes, uint64_t due_us)
{
    size_t h = 0;
    if (!claim_slot(h)) return false;
    item_t& slot = ring_[h];
    slot.is_packet = true;
    slot.session = session;
    slot.due_us = due_us;
    slot.bytes.swap(bytes);
    head_.store((h + 1) % ring_.size(), std::memory_order_release);
    return true;
}

void video_receiver_player_t::set_output_latency(double seconds)
{
    const double s = md::clamp_output_latency(seconds);
    // Stored in microseconds for the worker; the md file player gets the same clamped value.
    output_latency_us_.store(static_cast<uint64_t>(std::llround(s * 1e6)), std::memory_order_relaxed);
    file_->file().player().set_output_latency(s);
}

void video_receiver_player_t::worker_main()
{
    // Starts an hour in the past, so the worker begins with 20 ms polling.
    auto last_item = std::chrono::steady_clock::now() - std::chrono::hours(1);
    for (;;) {
        // Every round, also those that find nothing to do: when the sender
        // stops, no item comes to tell, and the play state falls to paused
        // by the worker clock alone.
        check_stream_stalled();
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(jobs_mutex_);
            // Checked under the lock that the destructor also takes when it sets the flag.
            if (stopping_.load()) return;
            // Jobs go before items, so posted selection changes run ahead of queued media.
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                busy_ = true;
            } else if (tail_.load(std::memory_order_relaxed) != head_.load(std::memory_order_acquire)) {
                busy_ = true;
            } else {
                busy_ = false;
                // Idle is announced on each empty round, waking `wait_until_idle`.
                idle_.notify_all();
                // The audio thread never wakes the worker: a wake-up would
                // cost its pull a system call and let the worker take its
                // core. The worker looks for items instead, every
                // millisecond while they flow, else every 20 ms (jobs wake
                // it).
                const bool flowing = std::chrono::steady_clock::now() - last_item < std::chrono::seconds(1);
                wake_.wait_for(lock, flowing ? std::chrono::milliseconds(1) : std::chrono::milliseconds(20));
                // The round's look at the play state counts as work: a
                // waiter for idle does not return in the middle of it.
                busy_ = true;
                continue;
            }
        }
        if (job) {
            // Runs outside the lock, so jobs may post further jobs.
            job();
            std::lock_guard<std::mutex> lock(jobs_mutex_);
            ++jobs_done_;
            continue;
        }
        // The slot stays taken until its item is done: the producer never
        // writes it meanwhile, and the queue's room counts the item waiting
        // for its time.
        last_item = std::chrono::steady_clock::now();
        // Only the worker writes `tail_`, so a relaxed read suffices here.
        const size_t t = tail_.load(std::memory_order_relaxed);
        item_t& slot = ring_[t];
        // Due is when the pull handed the audio to the device; it is heard
        // one output latency later.
        const uint64_t due_us = slot.due_us + output_latency_us_.load(std::memory_order_relaxed);
        if (slot.is_packet) {
            // Packets wait for their time inside `play_video_packet`, after decoding; messages
            // wait here, before they are applied.
            play_video_packet(slot.session, std::move(slot.bytes), due_us);
        } else {
            clock_->sleep_until_us(due_us);
            // An interrupted sleep returns early, so the stop is checked before the message is
            // applied.
            if (stopping_.load()) return;
            nlohmann::json message;
            message.swap(slot.message);
            apply_video_message(slot.session, std::move(message), due_us);
        }
        if (stopping_.load()) return;
        // The release store hands the slot back to the producer only after its item is done.
        tail_.store((t + 1) % ring_.size(), std::memory_order_release);
        const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
        // One log line per change of the count, not per drop: three drops since the last line give
        // one line with the new total.
        if (dropped != dropped_logged_) {
            lgr_log(lgr_area_video, lgr_lod_msg,
                    "video_receiver_player_t: the video queue was full, %llu video items dropped so far",
                    static_cast<unsigned long long>(dropped));
            dropped_logged_ = dropped;
            // Whose packets went is not known: no stream's count holds.
            std::lock_guard<std::mutex> lock(streams_mutex_);
            for (auto& [session, stream] : streams_) stream->lose_position();
        }
    }
}

void video_receiver_player_t::wait_until_idle()
{
    // One more round of the worker, which looks at the play state first.
    post([] {});
    std::unique_lock<std::mutex> lock(jobs_mutex_);
    idle_.wait(lock, [&] {
        // Idle means no job in hand, none queued and an empty ring; stopping ends the wait as
        // well.
        return stopping_.load() || (!busy_ && jobs_.empty() &&
                                    tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire));
    });
}

std::shared_ptr<video_receiver_stream_t> video_receiver_player_t::get_stream(int32_t session)
{
    // Sessions are keyed by their unsigned value, so a negative session maps to a large key.
    const uint32_t key = static_cast<uint32_t>(session);
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        const auto it = streams_.find(key);
        if (it != streams_.end()) return it->second;
    }
    auto made = std::make_shared<video_receiver_stream_t>();
    std::lock_guard<std::mutex> lock(streams_mutex_);
    // The stream is built outside the lock; if another thread added one meanwhile, `emplace` keeps
    // the existing entry and both callers get that one.
    return streams_.emplace(key, std::move(made)).first->second;
}

std::shared_ptr<video_receiver_stream_t> video_receiver_player_t::stream_of(int32_t session) const
{
    std::lock_guard<std::mutex> lock(streams_mutex_);
    const auto it = streams_.find(static_cast<uint32_t>(session));
    // Unlike `get_stream`, this creates nothing.
    return it != streams_.end() ? it->second : nullptr;
}

std::shared_ptr<video_reception_source_t> video_receiver_player_t::current_source() const
{
    std::lock_guard<std::mutex> lock(current_mutex_);
    return current_;
}

void video_receiver_player_t::apply_selection()
{
    std::shared_ptr<video_reception_source_t> wanted;
    const vr_source_kind_t kind = kind_.load();
    const uint32_t selected = selected_.load();
    // A stream kind with selection 0 wants no source; a selected stream is created if its session
    // has none yet.
    if (kind == vrsk_file)
        wanted = file_;
    else if (kind == vrsk_stream && selected != 0)
        wanted = get_stream(static_cast<int32_t>(selected));
    const std::shared_ptr<video_reception_source_t> current = current_source();
    if (wanted == current) return;
    std::lock_guard<std::recursive_mutex> file_lock(file_mutex_);
    // The old source is deactivated before the new one is activated, so that the view is never
    // driven by two sources.
    if (current) current->deactivate();
    {
        std::lock_guard<std::mutex> lock(current_mutex_);
        current_ = wanted;
    }
    if (wanted) wanted->activate(view_.get());
}

void video_receiver_player_t::reselect()
{
    const std::shared_ptr<video_reception_source_t> current = current_source();
    if (current) {
        // A file that is not ready is not kept: the search below may switch to a stream.
        if (current == file_ && file_->is_ready()) return;
        std::lock_guard<std::mutex> lock(streams_mutex_);
        for (const auto& [session, stream] : streams_)
            if (stream == current && stream->is_ready()) return;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        for (const auto& [session, stream] : streams_) {
            // The first ready stream with a nonzero key, in the map's iteration order, wins.
            if (session != 0 && stream->is_ready()) {
                kind_.store(vrsk_stream);
                selected_.store(session);
                found = true;
                break;
            }
        }
    }
    // The file is the fallback even when it is not ready.
    if (!found) kind_.store(vrsk_file);
    apply_selection();
    // The sink hears of the choice even when it stayed the same.
    if (sink_ != nullptr) sink_->video_source_changed(context_, kind_.load(), selected_.load());
}

void video_receiver_player_t::apply_video_message(int32_t session, nlohmann::json&& message, uint64_t time)
{
    lgr_log(lgr_area_video | lgr_area_websocket, lgr_lod_dbg,
            "video_receiver_player_t::apply_video_message msg: %s at time: %llu",
            shared::log_excerpt_json(message, message_shown).c_str(), static_cast<unsigned long long>(time));
    const std::string type = message.is_object() ? message.value("message_type", std::string()) : std::string();
    const std::shared_ptr<video_receiver_stream_t> stream = get_stream(session);
    const bool changed = stream->apply_video_message(std::move(message));
    // Any format message can change which streams are ready, so the choice is made again.
    if (type == "s2b_video_format") reselect();
    report_stream(stream, changed);
}

void video_receiver_player_t::play_video_packet(int32_t session, std::vector<uint8_t>&& bytes, uint64_t due_us)
{
    // Decoded first, so that the picture is ready at its time rather than
    // a decode later; a late one is shown at once.
    const std::shared_ptr<video_receiver_stream_t> stream = get_stream(session);
    const bool was_ready = stream->is_ready();
    const std::shared_ptr<md::frame_t> frame = stream->decode_video_packet(std::move(bytes));
    // A container stream is ready from the chunk where its video was found:
    // the choice is made again, as for a new format.
    if (stream->is_ready() != was_ready) reselect();
    clock_->sleep_until_us(due_us);
    // A packet that gave no picture still waited for its time; during shutdown nothing is shown.
    if (!frame || stopping_.load()) return;
    const bool changed = stream->show_frame(frame, clock_->now_us());
    report_stream(stream, changed);
}

void video_receiver_player_t::report_stream(const std::shared_ptr<video_receiver_stream_t>& stream, bool changed)
{
    // Only the current source reports.
    if (sink_ == nullptr || current_source() != stream) return;
    const bool playing = stream->sender_playing();
    // Start and stop are announced only on a flip of the sender's play state.
    if (changed) playing ? sink_->on_started(context_) : sink_->on_stopped(context_);
    // In microseconds; the GUI asks for the position itself and leaves it
    // out when it is not known. Steady playback is throttled there.
    const std::optional<double> position = stream->position();
    // Example: 12.5 s becomes 12500000 at time base 1/1000000; an unknown position is sent as 0.
    const int64_t us = position ? static_cast<int64_t>(std::llround(*position * 1e6)) : 0;
    // The jump flag is set when stopped, on a flip, or when the position is unknown.
    sink_->on_location(context_, us, md::time_base_t{1, 1000000}, !playing || changed || !position);
}

void video_receiver_player_t::check_stream_stalled()
{
    const std::shared_ptr<video_receiver_stream_t> stream =
        std::dynamic_pointer_cast<video_receiver_stream_t>(current_source());
    if (stream && stream->check_stalled(clock_->now_us())) report_stream(stream, true);
}

void video_receiver_player_t::set_video_view(const std::shared_ptr<md::video_view_it>& view)
{
    // Runs on the worker, the only place where `view_` is written after construction.
    post([this, view] {
        view_ = view;
        std::lock_guard<std::recursive_mutex> file_lock(file_mutex_);
        if (const auto current = current_source()) current->set_view(view.get());
    });
}

bool video_receiver_player_t::open_file(const std::string& path, int32_t sample_rate)
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    return file_->open_file(path, sample_rate);
}

void video_receiver_player_t::close_file()
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    file_->close_file();
}

bool video_receiver_player_t::is_loaded() const
{
    const auto current = current_source();
    // Without a current source, nothing is loaded.
    return current ? current->is_ready() : false;
}

bool video_receiver_player_t::is_playing() const
{
    const auto current = current_source();
    return current ? current->is_playing() : false;
}

bool video_receiver_player_t::shows_playing() const
{
    const auto current = current_source();
    if (!current || !current->is_playing()) return false;
    const auto stream = std::dynamic_pointer_cast<video_receiver_stream_t>(current);
    // A file plays when its player plays; a stream must also be unpaused locally and have its
    // sender playing.
    return !stream || stream->sender_playing();
}

std::optional<double> video_receiver_player_t::stream_position() const
{
    const auto stream = std::dynamic_pointer_cast<video_receiver_stream_t>(current_source());
    return stream ? stream->position() : std::nullopt;
}

void video_receiver_player_t::stop()
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    if (const auto current = current_source()) current->stop();
}

void video_receiver_player_t::play()
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    if (const auto current = current_source()) current->play();
}

void video_receiver_player_t::rewind()
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    // Rewind, toggle and both seeks always act on the local file, whatever source is current.
    file_->file().rewind();
}

void video_receiver_player_t::toggle_play()
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    file_->file().toggle_play();
}

void video_receiver_player_t::seek_fraction(double fraction)
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    file_->file().seek_fraction(fraction);
}

void video_receiver_player_t::seek_to_timecode(const timecode_t& timecode)
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    file_->file().seek_to_timecode(timecode);
}

std::pair<float, float> video_receiver_player_t::video_size() const
{
    const auto current = current_source();
    // Without a current source, 108 × 108 is returned.
    return current ? current->video_size() : std::pair<float, float>{108.0f, 108.0f};
}

nlohmann::json video_receiver_player_t::video_description() const
{
    const auto current = current_source();
    return current ? current->video_format() : nlohmann::json();
}

void video_receiver_player_t::set_transport_sink(video_player_sink_it* sink, void* context)
{
    sink_ = sink;
    context_ = context;
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    file_->set_transport_sink(sink, context);
}

void video_receiver_player_t::set_source_kind(vr_source_kind_t kind)
{
    post([this, kind] {
        // An unchanged kind causes no report.
        if (kind == kind_.load()) return;
        kind_.store(kind);
        apply_selection();
        if (sink_ != nullptr) sink_->video_source_changed(context_, kind_.load(), selected_.load());
    });
}

void video_receiver_player_t::set_selected_stream(uint32_t session)
{
    post([this, session] {
        if (session == selected_.load()) return;
        selected_.store(session);
        // The selection is stored even while the kind is file, and takes effect when the kind
        // becomes stream.
        if (kind_.load() == vrsk_stream) apply_selection();
        if (sink_ != nullptr) sink_->video_source_changed(context_, kind_.load(), selected_.load());
    });
}

void video_receiver_player_t::remove_session(int32_t session)
{
    post([this, session] {
        std::shared_ptr<video_receiver_stream_t> stream;
        {
            std::lock_guard<std::mutex> lock(streams_mutex_);
            const auto it = streams_.find(static_cast<uint32_t>(session));
            if (it != streams_.end()) {
                stream = it->second;
                // Removed from the map before the reselect, so the removed stream cannot be picked
                // again.
                streams_.erase(it);
            }
        }
        if (stream) {
            stream->detach();
            if (current_source() == stream) reselect();
        }
        std::lock_guard<std::recursive_mutex> lock(file_mutex_);
        // Clears the file's queued clock samples only if this session is the one it follows.
        file_->reset_session_clock(session);
    });
}

void video_receiver_player_t::detach_all()
{
    std::lock_guard<std::recursive_mutex> file_lock(file_mutex_);
    // The file is detached first, then every stream, under the same locks the other source calls
    // take.
    file_->detach();
    std::lock_guard<std::mutex> lock(streams_mutex_);
    for (auto& [session, stream] : streams_) stream->detach();
}
