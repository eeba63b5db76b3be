/*
 * Turns decoder tags, as playback releases them, into a stream clock and transport events. The
 * network-side putters encode a time base as the raw bits of a double and a transport change as a
 * packed byte pair. process_tags decodes the released tags into the tracker's state. stream_time
 * and take_transport_event then measure that state against the decoder's current read position,
 * using the stream's sample rate to turn frames into seconds.
 */
#include "service/rx_client/stream_clock_tracker.h"

#include "codecs/decoder.h"

#include <algorithm>
#include <bit>

namespace {

// Furthest the reported time runs past its last time base, in frames.
constexpr double max_frames_past_time_base = 8192.0;

}  // namespace

void put_time_tag(const std::shared_ptr<decoder_t>& decoder, double seconds)
{
    if (decoder)
        decoder->put_tag(stream_tag_time_base, 0, std::bit_cast<uint64_t>(seconds));
}

void put_transport_tag(const std::shared_ptr<decoder_t>& decoder, uint8_t playing)
{
    if (decoder)
        decoder->put_tag(stream_tag_transport, 0, 1u + 256u * uint64_t(playing));
}

double decoder_position_rate(const decoder_t* decoder) noexcept
{
    return decoder ? decoder->format().sample_rate : 0.0;
}

stream_clock_tracker_t::stream_clock_tracker_t(std::shared_ptr<decoder_t> decoder) : decoder_(std::move(decoder)) {}

void stream_clock_tracker_t::process_tags(const std::vector<decoder_tag_t>& tags) noexcept
{
    for (const decoder_tag_t& tag : tags) {
        const bool passed_over = (tag.delivered_out_of_band & 1) != 0;
        switch (tag.type) {
        case stream_tag_reset:
            // A reset forgets the time base and any pending event and assumes playback.
            playing_ = true;
            has_time_base_ = false;
            event_pending_ = false;
            break;
        case stream_tag_time_base:
            if (passed_over)
                break;
            base_time_ = std::bit_cast<double>(tag.value);
            base_position_ = uint64_t(tag.position);
            has_time_base_ = true;
            break;
        case stream_tag_transport:
            if (passed_over)
                break;
            // The OR keeps an earlier unreported event pending, while its position and state are
            // overwritten by this later tag's.
            event_pending_ = event_pending_ || (tag.value & 0xff) != 0;
            transport_position_ = uint64_t(tag.position);
            playing_ = ((tag.value >> 8) & 0xff) != 0;
            break;
        default:
            break;
        }
    }
}

double stream_clock_tracker_t::seconds_since(uint64_t from) const noexcept
{
    const double rate = decoder_position_rate(decoder_.get());
    // The negated comparison also returns 0 for a NaN rate.
    if (!(rate > 0.0))
        return 0.0;
    // Signed: a position the reader has not reached yet gives a negative span.
    return double(int64_t(decoder_->read_position() - from)) / rate;
}

bool stream_clock_tracker_t::stream_time(double block_seconds, double& out) const noexcept
{
    if (!has_time_base_ || !decoder_)
        return false;
    const double rate = decoder_position_rate(decoder_.get());
    double t = (playing_ ? seconds_since(base_position_) : 0.0) - block_seconds;
    // At 48000 Hz the clamp lets the time run at most 8192/48000, about 0.171 s, past the base.
    if (rate > 0.0 && t * rate > max_frames_past_time_base)
        t = max_frames_past_time_base / rate;
    // A negative span, from a block longer than the playback since the base, gives the base time
    // itself.
    out = base_time_ + std::max(t, 0.0);
    return true;
}

bool stream_clock_tracker_t::take_transport_event(double block_seconds, double& offset, bool& playing) noexcept
{
    if (!event_pending_)
        return false;
    event_pending_ = false;
    offset = (decoder_ ? seconds_since(transport_position_) : 0.0) - block_seconds;
    playing = playing_;
    return true;
}

void stream_clock_tracker_t::set_decoder(std::shared_ptr<decoder_t> decoder) noexcept
{
    decoder_ = std::move(decoder);
    // Positions of the old decoder do not apply to the new one, so stream_time reports nothing
    // until a new time-base tag arrives.
    has_time_base_ = false;
}
