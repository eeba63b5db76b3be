#include "service/rx_client/recv_audio_path.h"

#include "codecs/codec_factory.h"
#include "codecs/decoder.h"
#include "foundation/log_once.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "service/rx_client/ws_client_events_recv.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Made before any audio thread runs: the warning passes a std::string, and
// building one per underrun would allocate on the audio thread.
const std::string network_warning(recv_audio_path_t::network_warning_text);

}  // namespace

recv_audio_path_t::recv_audio_path_t(uint32_t session, ws_client_events_recv_t* events, double output_rate,
                                     recv_clocks_t clocks)
    : session_(session), events_(events), clocks_(std::move(clocks)), sample_rate_(output_rate)
{
    if (!clocks_.perf_us)
        clocks_.perf_us = &shared::qpc_time_us;
    if (!clocks_.wall_us)
        clocks_.wall_us = &shared::unix_time_us;
    // Room for every tag a decoder can hold: a pull never grows it.
    tags_.reserve(decoder_max_ready_tags);
}

recv_audio_path_t::~recv_audio_path_t() = default;

std::shared_ptr<decoder_t> recv_audio_path_t::make_decoder(const audio_format_t& format, double rate) const
{
    std::shared_ptr<decoder_t> d;
    try {
        d = decoder_create(format, rate, latency());
    } catch (const std::exception& e) {
        lgr_error(lgr_area_websocket | lgr_area_audio, "recv_audio_path_t::make_decoder - %s", e.what());
        return nullptr;
    }
    if (d)
        d->set_tag_types(stream_tag_types, int(std::size(stream_tag_types)));
    return d;
}

void recv_audio_path_t::count_gone(const decoder_t& d)
{
    const decoder_counts_t c = d.counts();
    gone_counts_.written += c.written;
    gone_counts_.read += c.read;
    gone_counts_.skipped += c.skipped;
    gone_counts_.reset += c.reset;
    const uint64_t used = c.read + c.skipped + c.reset;
    if (c.written > used)
        dropped_with_decoder_ += c.written - used;
}

recv_audio_counts_t recv_audio_path_t::counts() const
{
    recv_audio_counts_t out;
    out.packets = packets_.load(std::memory_order_relaxed);
    out.runs = runs_.load(std::memory_order_relaxed);
    out.longest_arrival_gap_us = longest_gap_us_.load(std::memory_order_relaxed);
    out.underrun_frames = underrun_frames_.load(std::memory_order_relaxed);
    out.backlog_frames = backlog_frames_.load(std::memory_order_relaxed);
    out.shed_frames = shed_frames_.load(std::memory_order_relaxed);
    std::lock_guard config(config_mutex_);
    out.decoded = gone_counts_;
    out.dropped_with_decoder = dropped_with_decoder_;
    if (const std::shared_ptr<decoder_t> d = decoder_.load()) {
        const decoder_counts_t c = d->counts();
        out.decoded.written += c.written;
        out.decoded.read += c.read;
        out.decoded.skipped += c.skipped;
        out.decoded.reset += c.reset;
    }
    return out;
}

std::shared_ptr<decoder_t> recv_audio_path_t::swap_in(std::shared_ptr<decoder_t> d)
{
    std::unique_lock tags(tag_lock_);
    clock_tracker_.set_decoder(d);
    if (video_tags_)
        video_tags_->set_decoder(d);
    else
        video_tags_ = std::make_shared<video_tag_processor_t>(d, clocks_.perf_us);
    // A record whose tag has not come back after twice what the buffer can
    // hold has lost it.
    const double ring_seconds = double(d->ring_size()) / decoder_position_rate(d.get());
    video_tags_->set_max_age_us(
        std::max(video_tag_processor_t::default_max_age_us, uint64_t(2.0 * ring_seconds * 1000000.0)));
    std::shared_ptr<decoder_t> old = decoder_.load();
    if (old)
        count_gone(*old);
    // Timing and video tags still pending in the old decoder come out of
    // the new one, which keeps it (and the chain behind it) until the audio
    // thread has read them. Two pulls after the last replacement the chain
    // has been read; without them it grows by one each time, up to a bound.
    const uint64_t pulls = pulls_.load();
    unread_replacements_ = pulls - pulls_at_replacement_ >= 2 ? 1 : unread_replacements_ + 1;
    pulls_at_replacement_ = pulls;
    std::vector<std::shared_ptr<decoder_t>> released;
    if (old && unread_replacements_ <= max_unread_decoders) {
        d->take_tags_from(old);
    } else if (old) {
        static lgr_once_t logged;
        if (logged.first())
            lgr_message(lgr_area_websocket | lgr_area_audio,
                        "recv_audio_path_t::swap_in - %d decoders replaced while no audio was read; the tags of "
                        "the older ones are dropped",
                        unread_replacements_);
        unread_replacements_ = 1;
        publish(std::move(d));
        retire(std::move(old), released);
        tags.unlock();
        return nullptr;  // `released` goes here, after the tag lock
    }
    publish(std::move(d));
    retire(nullptr, released);
    tags.unlock();
    return old;
}

std::shared_ptr<decoder_t> recv_audio_path_t::publish(std::shared_ptr<decoder_t> d)
{
    pulled_decoder_.store(d.get());
    return decoder_.exchange(std::move(d));
}

void recv_audio_path_t::retire(std::shared_ptr<decoder_t> old, std::vector<std::shared_ptr<decoder_t>>& out)
{
    // Counted after `old` left `decoder_`: a pull counted later reads its successor.
    if (old)
        retired_.push_back({pulls_.load(), std::move(old)});
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (pulls_.load() != it->pulls_at_retire || !in_pull_.load()) {
            out.push_back(std::move(it->decoder));
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
}

size_t recv_audio_path_t::retired_decoders() const
{
    std::lock_guard config(config_mutex_);
    return retired_.size();
}

bool recv_audio_path_t::install_format(const audio_format_t& format)
{
    std::shared_ptr<decoder_t> old;
    {
        std::lock_guard config(config_mutex_);
        std::shared_ptr<decoder_t> d = make_decoder(format, sample_rate());
        if (!d)
            return false;
        format_ = format;
        has_format_ = true;
        old = swap_in(std::move(d));
    }
    return true;  // `old` is released here, outside the locks
}

std::shared_ptr<decoder_t> recv_audio_path_t::recreate(double rate)
{
    if (!has_format_)
        return nullptr;
    std::shared_ptr<decoder_t> d = make_decoder(format_, rate);
    if (!d)
        return nullptr;
    return swap_in(std::move(d));
}

bool recv_audio_path_t::set_latency(double seconds)
{
    std::shared_ptr<decoder_t> old;
    {
        std::lock_guard config(config_mutex_);
        if (seconds == latency())
            return false;
        latency_.store(seconds, std::memory_order_relaxed);
        old = recreate(sample_rate());
    }
    restart_preroll();
    return true;
}

void recv_audio_path_t::set_sample_rate(double rate)
{
    std::shared_ptr<decoder_t> old;
    {
        std::lock_guard config(config_mutex_);
        if (rate == sample_rate())
            return;
        sample_rate_.store(rate, std::memory_order_relaxed);
        old = recreate(rate);
    }
    restart_preroll();
}

void recv_audio_path_t::reset_decoder()
{
    if (std::shared_ptr<decoder_t> d = decoder_.load())
        d->reset();
    // The buffer is empty while the stream goes on: it builds its latency
    // again, as after a new rate.
    restart_preroll();
}

void recv_audio_path_t::drop_decoder()
{
    std::vector<std::shared_ptr<decoder_t>> released;
    std::shared_ptr<video_tag_processor_t> video;
    bool dropped = false;
    {
        std::lock_guard config(config_mutex_);
        std::shared_ptr<decoder_t> old;
        {
            std::unique_lock tags(tag_lock_);
            old = publish(nullptr);
            has_format_ = false;
            video = video_tags_;
        }
        if (old)
            count_gone(*old);
        dropped = old != nullptr;
        // A pull running now may still use it: it goes once none can.
        retire(std::move(old), released);
    }
    // Tags still waiting in the dropped decoder never come back.
    if (video && dropped)
        video->drop_pending();
}

void recv_audio_path_t::restart_preroll()
{
    arrival_start_us_.store(0, std::memory_order_relaxed);
    last_arrival_us_.store(0, std::memory_order_relaxed);
}

void recv_audio_path_t::packet(const uint8_t* data, size_t size)
{
    std::shared_ptr<decoder_t> d = decoder_.load();
    const uint64_t now = clocks_.perf_us();
    const uint64_t start = arrival_start_us_.load(std::memory_order_relaxed);
    const uint64_t last = last_arrival_us_.load(std::memory_order_relaxed);
    // A run of arrivals starts with the first packet after a (re)start and
    // after a silence of the stream longer than the latency.
    if (start == 0 || double(now - last) > latency() * 1000000.0) {
        // Where this run's frames begin, published with the run's start;
        // the first run after a (re)start always has its pre-roll.
        run_first_frame_.store(start != 0 && d ? d->write_position() : no_backlog, std::memory_order_relaxed);
        arrival_start_us_.store(now, std::memory_order_release);
        runs_.store(runs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    if (last != 0 && now - last > longest_gap_us_.load(std::memory_order_relaxed))
        longest_gap_us_.store(now - last, std::memory_order_relaxed);
    last_arrival_us_.store(now, std::memory_order_relaxed);
    packets_.fetch_add(1, std::memory_order_relaxed);
    if (d && size > 0)
        d->write(data, size);
}

void recv_audio_path_t::put_time(double stream_seconds)
{
    std::shared_lock tags(tag_lock_);
    put_time_tag(decoder_.load(), stream_seconds);
}

void recv_audio_path_t::put_transport(bool playing)
{
    std::shared_lock tags(tag_lock_);
    put_transport_tag(decoder_.load(), playing ? 1 : 0);
}

bool recv_audio_path_t::push_video_packet(const uint8_t* data, size_t size)
{
    std::shared_lock tags(tag_lock_);
    if (!video_tags_)
        return false;
    video_tags_->push_video_packet(data, size);
    return true;
}

bool recv_audio_path_t::push_video_message(const nlohmann::json& message)
{
    std::shared_lock tags(tag_lock_);
    if (!video_tags_)
        return false;
    video_tags_->push_video_message(message);
    return true;
}

bool recv_audio_path_t::has_stream_clock() const
{
    std::shared_lock tags(tag_lock_);
    return clock_tracker_.has_time_base();
}

std::shared_ptr<video_tag_processor_t> recv_audio_path_t::video_tags() const
{
    std::shared_lock tags(tag_lock_);
    return video_tags_;
}

unsigned recv_audio_path_t::pull(float** channels, int count, unsigned frames, const shared::block_time_t& time,
                                 bool silence_without_decoder) noexcept
{
    in_pull_.store(true);
    pulls_.fetch_add(1);
    unsigned read = 0;
    // Read after the pull was counted: a decoder replaced before then is
    // not this one, and one replaced later is kept until the pull ends.
    if (decoder_t* const d = pulled_decoder_.load())
        read = pull_from(*d, channels, count, frames, time);
    else if (silence_without_decoder)
        decoder_t::zero_fill_channels(channels, 0, count, frames);
    in_pull_.store(false);
    return read;
}

void recv_audio_path_t::shed_excess(decoder_t& d, unsigned frames) noexcept
{
    // Packets that merely come in bursts stay: only more than a block and
    // 50 ms beyond the latency is a backlog.
    const double keep = latency();
    const double rate = d.output_rate();
    if (double(d.available_frames()) > keep * rate + std::max(double(frames), shed_margin_seconds * rate)) {
        const uint64_t dropped = d.drop_oldest_beyond(keep);
        shed_frames_.store(shed_frames_.load(std::memory_order_relaxed) + dropped, std::memory_order_relaxed);
    }
}

unsigned recv_audio_path_t::pull_from(decoder_t& decoder, float** channels, int count, unsigned frames,
                                      const shared::block_time_t& time) noexcept
{
    decoder_t* const d = &decoder;
    const double rate = d->output_rate();

    unsigned read = 0;
    const uint64_t start = arrival_start_us_.load(std::memory_order_acquire);
    const uint64_t now_us = clocks_.perf_us();
    const double elapsed = double(now_us - start);
    // A run after a silence that brings more than a latency of the stream
    // beyond the time it has run is a stalled route's backlog, not a stream
    // starting again (nor a sender catching up a little): the backlog is the
    // pre-roll. It plays at once from one latency behind its newest frame;
    // a pre-roll on top of it would add the stall to the latency for good.
    // Audio an earlier run left unplayed counts toward the pre-roll too,
    // when the output read on until the run began: a stop of the route a
    // little longer than the latency over a buffer that held more runs
    // nothing dry, and a whole pre-roll on top of what is left would keep
    // that in the latency for as long as the stream lasts. The pre-roll is
    // shortened by what is left, so the run's first frame still plays one
    // latency after it came and nothing is dropped. (An output that had
    // stopped reading keeps the whole pre-roll, as before.)
    const double latency_us = latency() * 1000000.0;
    if (start != 0 && start != early_run_ && elapsed < latency_us) {
        const uint64_t first = run_first_frame_.load(std::memory_order_relaxed);
        const uint64_t w = d->write_position();
        const double stream_rate = d->format().sample_rate;
        if (first != no_backlog && w > first && double(w - first) / stream_rate - elapsed / 1000000.0 > latency()) {
            early_run_ = start;
            const uint64_t dropped = d->drop_oldest_beyond(latency());
            backlog_frames_.store(backlog_frames_.load(std::memory_order_relaxed) + dropped, std::memory_order_relaxed);
        } else if (first != no_backlog && first <= w && double(last_read_us_) + latency_us >= double(start)) {
            const uint64_t r = d->read_position();
            if (r < first && double(first - r) / stream_rate * 1000000.0 + elapsed >= latency_us) {
                early_run_ = start;
                preroll_run_ = start;  // seen by a pull: its first read sheds nothing
            }
        }
    }
    if (start == 0 || start == early_run_ || elapsed >= latency_us) {
        // After an underrun within a run, what was held up on the way arrives
        // at once (a cap's backlog, a join's queue): beyond the latency it
        // would raise the latency for as long as the stream lasts. So would
        // what came before a run's first read when no pull saw the run's
        // pre-roll (a join whose output began to pull the session only
        // after more than a latency of it had come), and what lay under the
        // pre-roll of a run that began after the output had read nothing
        // for more than a latency (the whole program held by the machine:
        // nothing ran dry, what the old run left is still there, and the
        // route hands over at once what it had on the way).
        const bool first_read = start != 0 && start != read_run_;
        const bool late_first_read = first_read && start != preroll_run_;
        const bool woke_first_read = first_read &&
                                     run_first_frame_.load(std::memory_order_relaxed) != no_backlog &&
                                     double(last_read_us_) + latency_us < double(start);
        last_read_us_ = now_us;
        read_run_ = start;
        if (late_first_read || woke_first_read || now_us < shed_until_us_)
            shed_excess(*d, frames);
        read = d->read(channels, count, frames);
        if (read < frames) {
            underrun_frames_.store(underrun_frames_.load(std::memory_order_relaxed) + (frames - read),
                                   std::memory_order_relaxed);
            shed_until_us_ = now_us + shed_after_underrun_us;
            if (rearm_warning_.load(std::memory_order_relaxed)) {
                rearm_warning_.store(false, std::memory_order_relaxed);
                last_underrun_warning_ = 0;
            }
            const int64_t now_s = clocks_.wall_us() / 1000000;
            if (now_s - last_underrun_warning_ > underrun_warning_period_s) {
                last_underrun_warning_ = now_s;
                if (events_)
                    events_->show_warning(session_, network_warning);
            }
        }
    } else {
        preroll_run_ = start;
        decoder_t::zero_fill_channels(channels, 0, count, frames);
    }
    if (muted())
        decoder_t::zero_fill_channels(channels, 0, count, read);

    d->fetch_tags(tags_);
    const double seconds = rate > 0.0 ? read / rate : 0.0;
    bool has_time = false;
    double stream_seconds = 0.0;
    bool has_event = false;
    double offset = 0.0;
    bool playing = false;
    // Made with the first decoder and kept as long as the path: the pull
    // needs no reference of its own.
    video_tag_processor_t* video = nullptr;
    {
        std::shared_lock tags(tag_lock_);
        clock_tracker_.process_tags(tags_);
        if (video_tags_)
            video_tags_->process_tags(tags_);
        has_time = clock_tracker_.stream_time(seconds, stream_seconds);
        has_event = clock_tracker_.take_transport_event(seconds, offset, playing);
        video = video_tags_.get();
    }
    tags_.clear();

    const double wall_seconds = double(time.wall_us) / 1000000.0;
    if (events_ && has_time)
        events_->stream_position(session_, stream_seconds, wall_seconds);
    if (events_ && has_event)
        events_->stream_clock_reset(session_, true, playing, has_time ? stream_seconds : 0.0, wall_seconds, offset);

    if (video != nullptr && video->has_due()) {
        // Offsets count the decoder's positions: stream frames.
        const double position_rate = decoder_position_rate(d);
        auto due = [&](uint32_t frame_offset) {
            return time.perf_us + (position_rate > 0.0 ? uint64_t(double(frame_offset) * 1000000.0 / position_rate) : 0);
        };
        uint32_t frame_offset = 0;
        for (;;) {
            if (video->pop_video_message(due_message_, frame_offset)) {
                if (events_)
                    events_->video_message_due(session_, std::move(due_message_), due(frame_offset));
            } else if (video->pop_video_packet(due_packet_, frame_offset)) {
                if (events_)
                    events_->video_packet_due(session_, std::move(due_packet_), due(frame_offset));
            } else {
                break;
            }
        }
    }
    return read;
}
