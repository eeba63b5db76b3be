// The receive side's playout buffer and the base of every decoder.
//
// A network thread hands each received packet to `write`; the concrete
// decoder decodes it into one float ring per channel at the stream's rate
// and publishes the frames with `commit_frames`. The audio thread takes
// blocks with `read` at the output device's rate: the rate is converted with
// the windowed-sinc converter of resampler_vr.h when the two differ (the same
// work on every read, where libsoxr would do its filtering in batches on a
// few of them), a shortfall is filled with silence, and when
// more than a ring has piled up the reader skips to one buffer length behind
// the newest data.
//
// Beside the audio the buffer carries timed tags: the writer puts a tag at
// the current write position, and the tag comes out of `fetch_tags` once the
// read that covers its position has run (or, marked out of band, at the
// reader's next read or fetch when its audio is skipped or flushed). Type 0
// marks a reset.
//
// It also keeps the sender-clock time of its newest sample, fed by
// `note_input_time`; a clock jump of more than the buffer length (or any
// jump backwards) resets the buffer.
//
// Threads: one writer thread (`write`, `commit_frames`, `put_tag`, `reset`,
// `note_input_time`, `set_tag_types`, `take_tags_from`) and one reader
// thread (`read`, `read_aligned`, `available_frames`, `fetch_tags`). The
// writer's operations are serialized by a mutex the reader never takes.
// Nothing on the reader's side locks, waits, allocates or frees:
// - the rings: the writer writes only at and beyond the write position and
//   publishes the position (with its clock time, the reset generation and
//   where that generation starts in the rings) through a sequence counter;
//   the reader reads only below it.
// - a reset starts a new generation a little further along the rings,
//   behind the old write position, instead of clearing them: the reader
//   drops the rest of the old generation (silence until new frames) when it
//   sees the new one, and takes over the fresh converter made for it.
// - tags travel through a preallocated single-producer, single-consumer
//   queue; a flush only raises a counter, and the reader delivers every tag
//   queued before it out of band. The delivered tags wait in a ring that
//   only the reader touches.
// Failures: the constructor throws std::runtime_error; decoding never stops
// the decoder (bad packets are dropped and logged by the concrete class).
#pragma once

#include "codecs/audio_format.h"
#include "foundation/seqlock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace shared {
class vr_converter_t;
}

// A decoder's frame counts over its life, in stream frames; they only grow.
struct decoder_counts_t {
    uint64_t written = 0;  // decoded into the rings
    uint64_t read = 0;     // taken by the audio thread's reads
    uint64_t skipped = 0;  // passed over unread: more than a ring piled up, or the oldest dropped
    uint64_t reset = 0;    // left unread when a reset (or a clock jump) emptied the buffer
};

// A timed tag carried from the stream to the audio thread.
struct decoder_tag_t {
    uint16_t type = 0;               // 0 is the reset marker
    uint8_t delivered_out_of_band = 0;  // 1: left without its audio being played
    int32_t offset = 0;              // frames into the block that delivered it; 0 out of band
    uint64_t value = 0;              // the putter's value, unchanged
    int64_t position = 0;            // write position when put, plus the scaled offset
};

class decoder_t {
public:
    // Ring length per channel: the smallest power of two not below
    // buffer_seconds × stream rate × 2 + 2048 frames. Throws
    // std::runtime_error "Bad number of channels in audio format: N" for more
    // than 16383 (or negative) channels, and "Bad sample rate in audio
    // format: R" for a rate that is not a positive finite number or a ring
    // that would not fit in memory.
    decoder_t(const audio_format_t& format, double output_rate, double buffer_seconds);
    virtual ~decoder_t();
    decoder_t(const decoder_t&) = delete;
    decoder_t& operator=(const decoder_t&) = delete;

    // Network thread: decodes one received packet into the rings.
    void write(const uint8_t* data, size_t size) { decode_impl(data, size); }

    // Audio thread: fills `frames` samples of each of `channels` outputs and
    // returns how many came from the buffer (the rest is silence). Outputs
    // beyond the stream's channel count are silent.
    unsigned read(float** out, int channels, unsigned frames) noexcept;
    // Audio thread: like `read`, but plays the sample that the sender's clock
    // stamped `target_us` minus the buffer length (and the converter's delay).
    // When the read position is already ahead of it by g frames, g < frames
    // gives g zeros before the buffered audio and a larger g reads nothing,
    // leaving `out` as it was; when it lies beyond everything buffered,
    // nothing is read either. Returns the frames taken from the buffer.
    unsigned read_aligned(float** out, int channels, unsigned frames, int64_t target_us) noexcept;
    // Audio thread: buffered frames, in output samples (less the converter's
    // delay when the rates differ).
    int64_t available_frames() const noexcept;
    // Audio thread: when more than `keep_seconds` of the stream is buffered,
    // drops the oldest so that `keep_seconds` are left (tags in the dropped
    // part come out out of band). Returns the stream frames dropped.
    uint64_t drop_oldest_beyond(double keep_seconds) noexcept;

    // Network thread: queues a tag `offset` input frames after the current
    // write position, if tags of `type` are accepted. When
    // decoder_max_pending_tags wait for the reader (no audio thread reads),
    // the new tag is dropped with a log line.
    void put_tag(unsigned type, unsigned offset, uint64_t value);
    // Audio thread: moves the delivered tags into `out`, replacing what it
    // held; returns its new size. Allocates nothing once `out` has room for
    // them (reserve it once, for example decoder_max_ready_tags). Nothing
    // once the tags were handed to a successor (`take_tags_from`).
    size_t fetch_tags(std::vector<decoder_tag_t>& out);
    // Network thread: hands every tag of `other` (pending ones marked out of
    // band) to the end of this decoder's delivered tags. Only ever from an
    // old decoder to its replacement, once, before the replacement is read;
    // both must be read by the same audio thread. The move itself is the
    // reader's, at its first read or fetch here: until then this decoder
    // keeps `other` alive, and the writer lets it go at a later commit.
    void take_tags_from(const std::shared_ptr<decoder_t>& other);
    // Network thread: accepts exactly the listed tag types (each below 32).
    void set_tag_types(const uint16_t* types, int count);
    // Any thread but the reader's: every tag pending now comes out, out of
    // band, at the reader's next read or fetch.
    void flush_tags();

    // Network thread: empties the buffer. A type-0 tag (if accepted) marks
    // the old write position and comes out with the flushed tags at the
    // reader's next read or fetch; that read starts the new data.
    void reset();
    // Network thread: the sender-clock time of the current write position.
    void note_input_time(uint64_t time_us);

    // Writes `n` zero samples from index `from` into each of `count` buffers.
    static void zero_fill_channels(float** ch, unsigned from, int count, unsigned n) noexcept;

    const audio_format_t& format() const noexcept { return format_; }
    double output_rate() const noexcept { return output_rate_; }
    double buffer_seconds() const noexcept { return buffer_seconds_; }
    uint32_t ring_size() const noexcept { return ring_size_; }
    // Positions count stream frames from the last reset. Any thread; the
    // read position is 0 from a reset until the reader's next read.
    uint64_t write_position() const noexcept { return write_pos_.load(); }
    uint64_t read_position() const noexcept;
    // Any thread: the frame counts so far (each read on its own, without a lock).
    decoder_counts_t counts() const noexcept;
    // Any thread: the write position after the last committed packet and its
    // sender-clock time in microseconds, read together without a lock.
    void last_write(uint64_t& position, uint64_t& time_us) const;

protected:
    // Network thread: decodes one packet into the rings at and beyond
    // `ring_write_position()`, then calls `commit_frames`. Must never write
    // more than `ring_size()` frames per packet.
    virtual void decode_impl(const uint8_t* data, size_t size) = 0;
    // Writer: where the write position lies in the rings (not reset to 0 by
    // a reset, so that a reader still in the old data is never overwritten).
    uint64_t ring_write_position() const noexcept
    {
        return ring_base_.load(std::memory_order_relaxed) + write_pos_.load(std::memory_order_relaxed);
    }
    // Makes `n` newly written frames readable and stamps their clock time.
    void commit_frames(uint64_t n);

    // Writes `frames` samples from `src` into ring `channel` starting at ring
    // position `position` (a `ring_write_position()`), wrapping at the end. These writers never write
    // more than a ring's worth.
    void write_ring(int channel, uint64_t position, const float* src, size_t frames) noexcept;
    void zero_ring(int channel, uint64_t position, size_t frames) noexcept;
    // Writes `frames` interleaved frames of every channel (sample of frame f
    // and channel c at f × channels + c) from ring position `position`.
    void write_interleaved(uint64_t position, const float* src, size_t frames) noexcept;
    float* ring(int channel) const noexcept { return rings_[size_t(channel)]; }
    uint32_t ring_mask() const noexcept { return ring_mask_; }

    audio_format_t format_;

private:
    struct ring_deleter_t {
        size_t bytes = 0;  // the ring's size (the fuzz build's mapped rings)
        void operator()(float* p) const noexcept;
    };

    // A tag on its way to the reader, with the reset generation its
    // position counts in and the flush it was queued after.
    struct pending_entry_t {
        decoder_tag_t tag;
        uint32_t generation = 0;
        uint32_t epoch = 0;
    };
    // The write position and its clock time, the reset generation and the
    // ring position where that generation starts, stored together by the
    // writer and read by the audio thread without a lock.
    struct write_snapshot_t {
        uint64_t position = 0;
        uint64_t time_us = 0;
        uint64_t ring_base = 0;
        uint32_t generation = 0;
    };

    // Writer, writer_mutex_ held.
    void reset_locked();
    void put_tag_locked(unsigned type, unsigned offset, uint64_t value);
    void flush_tags_locked() noexcept;
    void release_inherited_predecessor_locked() noexcept;

    // Reader: what every read starts with: the converter a reset made, the
    // tags of a predecessor and the newest write snapshot (taking up a new
    // generation when a reset published one).
    void begin_read() noexcept;
    void inherit_predecessor() noexcept;
    // Reader: delivers the tags queued before the last flush, out of band;
    // returns the flush count it saw.
    uint32_t deliver_flushed() noexcept;
    void process_tags(uint64_t from, uint64_t count, int flag) noexcept;
    void push_ready(const decoder_tag_t& tag) noexcept;
    // Reader: the ring index of read position `position`.
    uint32_t ring_index(uint64_t position) const noexcept
    {
        return uint32_t((reader_base_ + position) & ring_mask_);
    }
    unsigned read_normal(float** out, int channels, unsigned frames, unsigned out_offset) noexcept;
    unsigned resample_span(uint32_t a, uint32_t b, float** out, unsigned out_offset, unsigned frames) noexcept;
    // Converts from ring index a + consumed (below b) into `out` at most
    // `frames` frames; returns the frames produced.
    size_t convert(uint32_t a, uint32_t b, float** out, unsigned out_offset, size_t frames,
                   size_t& consumed) noexcept;
    // Reader: takes a converter made by a reset, if one waits.
    void apply_pending_clear() noexcept;
    // Constructor and writer: a new converter (null when the rates are
    // unusable). Allocates.
    shared::vr_converter_t* make_converter();
    // Writer: deletes the converter the reader handed back.
    void collect_retired_converter() noexcept;
    int64_t conversion_delay() const noexcept;

    double output_rate_;
    double buffer_seconds_;
    std::vector<std::unique_ptr<float, ring_deleter_t>> ring_storage_;
    std::vector<float*> rings_;
    // The reader owns the converter. A reset on the writer's side makes a
    // fresh one and leaves it in `fresh_resampler_`; the reader swaps it in
    // and leaves the old one in `retired_resampler_`, which the writer
    // deletes. Neither side allocates or frees on the audio thread.
    shared::vr_converter_t* resampler_ = nullptr;  // reader's
    bool converts_ = false;                        // a converter was made; constant after construction
    int64_t conversion_delay_ = 0;                 // its delay in stream frames; constant after construction
    std::atomic<shared::vr_converter_t*> fresh_resampler_{nullptr};
    std::atomic<shared::vr_converter_t*> retired_resampler_{nullptr};
    std::vector<const float*> resample_in_;   // reader's scratch pointer arrays
    std::vector<float*> resample_out_;

    // Serializes the writer's operations (commit, reset, clock notes, tags);
    // the reader never takes it.
    std::mutex writer_mutex_;
    uint64_t base_position_ = 0;
    uint64_t base_time_ = 0;
    uint32_t generation_ = 0;               // writer's
    std::atomic<uint64_t> ring_base_{0};    // writer's; atomic for ring_write_position()
    std::atomic<uint32_t> published_generation_{0};

    std::atomic<uint64_t> read_pos_{0};   // stored by the reader only
    std::atomic<uint64_t> write_pos_{0};  // stored by the writer only
    // counts(): `written_` the writer's, the others the reader's.
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> read_count_{0};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> reset_dropped_{0};

    seqlock_tt<write_snapshot_t> last_write_;
    // Reader's: its last clean snapshot (kept for the rare read that a store
    // keeps busy), the generation it reads and where it starts in the rings.
    write_snapshot_t reader_snapshot_;
    std::atomic<uint32_t> reader_generation_{0};
    uint64_t reader_base_ = 0;

    uint32_t ring_size_ = 0;
    uint32_t ring_mask_ = 0;
    std::atomic<uint32_t> tag_type_mask_{0};

    // Tags on their way: the writer fills slots at `pending_head_`, the
    // reader empties them at `pending_tail_`. `flush_epoch_` counts flushes.
    std::vector<pending_entry_t> pending_tags_;
    std::atomic<uint64_t> pending_head_{0};
    std::atomic<uint64_t> pending_tail_{0};
    std::atomic<uint32_t> flush_epoch_{0};
    // The delivered tags, reader's only: a ring of decoder_max_ready_tags
    // made at construction; the oldest is dropped when it is full.
    std::vector<decoder_tag_t> ready_tags_;
    size_t ready_head_ = 0;
    size_t ready_count_ = 0;

    // A predecessor whose tags this decoder's reader takes over
    // (`take_tags_from`): kept alive by the writer until the reader says it
    // is done; `handed_over_` is set on the predecessor.
    std::shared_ptr<decoder_t> predecessor_;
    std::atomic<decoder_t*> inherit_from_{nullptr};
    std::atomic<bool> inherited_{false};
    std::atomic<bool> handed_over_{false};
};

// Most tags kept for the audio thread before the oldest are dropped. The
// fuzz build keeps fewer (VELTRANO_DECODER_READY_TAGS): the fuzz targets make
// a decoder or more per input, and zeroing the full tag storage each time
// left the fuzzer little time for anything else; with fewer, an input also
// reaches the full queues.
#ifndef VELTRANO_DECODER_READY_TAGS
#define VELTRANO_DECODER_READY_TAGS 16384
#endif
inline constexpr size_t decoder_max_ready_tags = VELTRANO_DECODER_READY_TAGS;
// Most tags waiting for the reader's position before new ones are dropped.
inline constexpr size_t decoder_max_pending_tags = 2 * decoder_max_ready_tags;
