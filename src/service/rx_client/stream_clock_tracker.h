// Stream time and transport changes of a received session, as heard.
//
// Timing messages arrive ahead of the audio they describe. The receiver
// client does not apply them on arrival: it puts them as tags on the
// session's decoder (`put_time_tag`, `put_transport_tag`), which releases
// each tag when playback reaches the audio received before it. After every
// block the client reads, the tracker consumes the released tags and answers
// for that block: the stream time at its start, and whether (and where) the
// transport started or stopped.
//
// Positions are the decoder's own: counts of stream-rate frames (its read
// position and the positions of its tags), converted to seconds with the
// stream's sample rate; block durations are output frames over the output
// rate, in seconds.
//
// Tag types read here: 0 reset, 1 time base (value: the bits of a double,
// stream seconds), 2 transport (low byte 1: an event to report; second byte
// 1 playing, 0 stopped). Types 3 and 4 belong to the video tag processor.
//
// Threads: the putters run on the network thread (they touch only the
// decoder's tag queue, which hands tags to the audio thread without a lock). `process_tags`, `stream_time`
// and `take_transport_event` run on the audio thread, allocate nothing and
// take no lock; the owner serialises `set_decoder` against them (its tag
// lock held exclusive). No operation fails.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class decoder_t;
struct decoder_tag_t;

// Tag types that receiver clients enable on every decoder they make.
enum stream_tag_type_e : uint16_t {
    stream_tag_reset = 0,
    stream_tag_time_base = 1,
    stream_tag_transport = 2,
    stream_tag_video_message = 3,
    stream_tag_video_packet = 4,
};
inline constexpr uint16_t stream_tag_types[] = {0, 1, 2, 3, 4};

// Network thread: puts a time-base tag (stream time `seconds`) right behind
// the audio written so far. Nothing happens for a null decoder.
void put_time_tag(const std::shared_ptr<decoder_t>& decoder, double seconds);
// Network thread: puts a transport tag with an event to report; `playing`
// 1 started, 0 stopped.
void put_transport_tag(const std::shared_ptr<decoder_t>& decoder, uint8_t playing);

class stream_clock_tracker_t {
public:
    explicit stream_clock_tracker_t(std::shared_ptr<decoder_t> decoder = nullptr);

    // Audio thread: applies the tags of types 0, 1 and 2 in list order. Tags
    // the decoder passed over (out of band) are ignored, except a reset.
    void process_tags(const std::vector<decoder_tag_t>& tags) noexcept;
    // Audio thread, after a read of `block_seconds`: the stream time at the
    // block's start. False (and `out` untouched) without a time base. The
    // time advances with playback at most 8192 frames past the last time
    // base and stands still while the transport is stopped.
    bool stream_time(double block_seconds, double& out) const noexcept;
    // Audio thread: the pending transport event, once. `offset` is the
    // block's start minus the event's position in seconds (0 or negative
    // for an event inside the block); `playing` the state it set.
    bool take_transport_event(double block_seconds, double& offset, bool& playing) noexcept;
    bool has_time_base() const noexcept { return has_time_base_; }
    // Owner, tag lock exclusive: a new decoder; the time base is forgotten,
    // the transport state and a pending event are kept.
    void set_decoder(std::shared_ptr<decoder_t> decoder) noexcept;

private:
    // Seconds of decoder position from `from` to the read position.
    double seconds_since(uint64_t from) const noexcept;

    std::shared_ptr<decoder_t> decoder_;
    double base_time_ = 0.0;
    uint64_t base_position_ = 0;
    uint64_t transport_position_ = 0;
    bool playing_ = true;
    bool has_time_base_ = false;
    bool event_pending_ = false;
};

// The rate at which a decoder's positions count: its stream's sample rate
// (the decoder converts to the output rate only on the way out). 0 for null.
double decoder_position_rate(const decoder_t* decoder) noexcept;
