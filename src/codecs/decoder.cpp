#include "codecs/decoder.h"

#include "codecs/resampler_vr.h"
#include "foundation/log_once.h"
#include "foundation/logger.h"

#include <atomic>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(VELTRANO_DECODER_MAPPED_RINGS)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

constexpr uint32_t max_channels = 16383;
// Larger rings than this cannot be meant: 2^30 frames are over six hours at
// 48 kHz, and a bad format from the network must not exhaust memory.
constexpr double max_ring_frames = double(1u << 30);

std::string format_double(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

// A counter with one writer: a plain load and store, no read-modify-write.
void add_count(std::atomic<uint64_t>& counter, uint64_t n) noexcept
{
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// w − frames, never below 0.
uint64_t position_behind(uint64_t w, double frames)
{
    const double p = double(w) - frames;
    return p > 0.0 ? static_cast<uint64_t>(p) : 0;
}

}  // namespace

#if defined(VELTRANO_DECODER_MAPPED_RINGS)
// The fuzz build maps each ring on pages of its own between two that cannot
// be touched: under the address sanitizer every free of a heap ring writes
// its whole shadow (for 128 rings of 10 s at 384 kHz, half a gigabyte each
// time a decoder goes), while unmapping costs next to nothing. An access past
// either end of a ring (a power of two of at least 2048 floats: whole pages)
// still faults at once, and so does one after the ring went.
namespace {

size_t page_bytes()
{
    static const size_t bytes = size_t(sysconf(_SC_PAGESIZE));
    return bytes;
}

float* allocate_ring(size_t bytes)
{
    const size_t page = page_bytes();
    void* m = mmap(nullptr, bytes + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    auto* base = static_cast<uint8_t*>(m);
    if (mprotect(base + page, bytes, PROT_READ | PROT_WRITE) != 0) {
        munmap(m, bytes + 2 * page);
        return nullptr;
    }
    return reinterpret_cast<float*>(base + page);
}

}  // namespace

void decoder_t::ring_deleter_t::operator()(float* p) const noexcept
{
    if (p)
        munmap(reinterpret_cast<uint8_t*>(p) - page_bytes(), bytes + 2 * page_bytes());
}
#else
namespace {

// calloc: the pages of a long ring are only committed as audio reaches them.
float* allocate_ring(size_t bytes)
{
    return static_cast<float*>(std::calloc(bytes / sizeof(float), sizeof(float)));
}

}  // namespace

void decoder_t::ring_deleter_t::operator()(float* p) const noexcept
{
    std::free(p);
}
#endif

decoder_t::decoder_t(const audio_format_t& format, double output_rate, double buffer_seconds)
    : format_(format), output_rate_(output_rate), buffer_seconds_(buffer_seconds)
{
    if (uint32_t(format.num_channels) > max_channels)
        throw std::runtime_error("Bad number of channels in audio format: " + std::to_string(format.num_channels));
    const double rate = format.sample_rate;
    const double ring_frames = buffer_seconds * rate * 2.0 + 2048.0;
    if (!(rate > 0.0) || !std::isfinite(rate) || !(buffer_seconds >= 0.0) || !(ring_frames <= max_ring_frames))
        throw std::runtime_error("Bad sample rate in audio format: " + format_double(rate));

    ring_size_ = static_cast<uint32_t>(std::bit_ceil(static_cast<unsigned long long>(ring_frames)));
    ring_mask_ = ring_size_ - 1;

    ready_tags_.resize(decoder_max_ready_tags);
    pending_tags_.resize(decoder_max_pending_tags);

    const size_t channels = size_t(format.num_channels);
    ring_storage_.reserve(channels);
    rings_.reserve(channels);
    for (size_t c = 0; c < channels; ++c) {
        const size_t bytes = size_t(ring_size_) * sizeof(float);
        auto* p = allocate_ring(bytes);
        if (!p)
            throw std::runtime_error("Bad number of channels in audio format: " + std::to_string(format.num_channels));
        ring_storage_.emplace_back(p, ring_deleter_t{bytes});
        rings_.push_back(p);
    }

    if (float(output_rate / rate) != 1.0f) {
        resampler_ = make_converter();
        converts_ = resampler_ != nullptr;
        if (converts_)
            conversion_delay_ = resampler_->taps() / 2;
        resample_in_.resize(channels);
        resample_out_.resize(channels);
    }
}

decoder_t::~decoder_t()
{
    for (shared::vr_converter_t* converter : {resampler_, fresh_resampler_.load(), retired_resampler_.load()})
        delete converter;
}

shared::vr_converter_t* decoder_t::make_converter()
{
    if (rings_.empty() || !(output_rate_ > 0.0) || !std::isfinite(output_rate_))
        return nullptr;
    // A read of up to this many output frames goes to the converter in one
    // call; a longer one takes a few.
    constexpr double frames_per_call = 2048.0;
    const size_t max_input = size_t(std::ceil(frames_per_call * format_.sample_rate / output_rate_)) + 16;
    return new shared::vr_converter_t(int(rings_.size()), format_.sample_rate, output_rate_, max_input);
}

void decoder_t::collect_retired_converter() noexcept
{
    delete retired_resampler_.exchange(nullptr, std::memory_order_acquire);
}

void decoder_t::last_write(uint64_t& position, uint64_t& time_us) const
{
    const write_snapshot_t s = last_write_.load();
    position = s.position;
    time_us = s.time_us;
}

decoder_counts_t decoder_t::counts() const noexcept
{
    return {written_.load(std::memory_order_relaxed), read_count_.load(std::memory_order_relaxed),
            skipped_.load(std::memory_order_relaxed), reset_dropped_.load(std::memory_order_relaxed)};
}

uint64_t decoder_t::read_position() const noexcept
{
    // A reset the reader has not taken up yet has emptied the buffer.
    if (published_generation_.load(std::memory_order_acquire) != reader_generation_.load(std::memory_order_acquire))
        return 0;
    return read_pos_.load(std::memory_order_acquire);
}

void decoder_t::commit_frames(uint64_t n)
{
    std::lock_guard writer(writer_mutex_);
    collect_retired_converter();
    release_inherited_predecessor_locked();
    const uint64_t w = write_pos_.load(std::memory_order_relaxed) + n;
    write_pos_.store(w, std::memory_order_relaxed);
    add_count(written_, n);
    // The snapshot's release stores publish the samples written before.
    last_write_.store({w,
                       static_cast<uint64_t>(double(base_time_) +
                                             double(w - base_position_) * 1000000.0 / format_.sample_rate),
                       ring_base_.load(std::memory_order_relaxed), generation_});
}

void decoder_t::write_ring(int channel, uint64_t position, const float* src, size_t frames) noexcept
{
    frames = std::min<size_t>(frames, ring_size_);
    float* dst = rings_[size_t(channel)];
    const size_t index = size_t(position & ring_mask_);
    const size_t first = std::min(frames, size_t(ring_size_) - index);
    std::memcpy(dst + index, src, first * sizeof(float));
    std::memcpy(dst, src + first, (frames - first) * sizeof(float));
}

void decoder_t::write_interleaved(uint64_t position, const float* src, size_t frames) noexcept
{
    // A few frames at a time over every channel: the source rows and the
    // rings' current lines then stay in the cache, whichever way it is read.
    constexpr size_t chunk = 16;
    frames = std::min<size_t>(frames, ring_size_);
    const size_t channels = rings_.size();
    for (size_t f0 = 0; f0 < frames; f0 += chunk) {
        const size_t n = std::min(chunk, frames - f0);
        const size_t index = size_t((position + f0) & ring_mask_);
        const size_t first = std::min(n, size_t(ring_size_) - index);
        const float* rows = src + f0 * channels;
        for (size_t c = 0; c < channels; ++c) {
            float* dst = rings_[c];
            for (size_t f = 0; f < first; ++f)
                dst[index + f] = rows[f * channels + c];
            for (size_t f = first; f < n; ++f)
                dst[f - first] = rows[f * channels + c];
        }
    }
}

void decoder_t::zero_ring(int channel, uint64_t position, size_t frames) noexcept
{
    frames = std::min<size_t>(frames, ring_size_);
    float* dst = rings_[size_t(channel)];
    const size_t index = size_t(position & ring_mask_);
    const size_t first = std::min(frames, size_t(ring_size_) - index);
    std::memset(dst + index, 0, first * sizeof(float));
    std::memset(dst, 0, (frames - first) * sizeof(float));
}

void decoder_t::zero_fill_channels(float** ch, unsigned from, int count, unsigned n) noexcept
{
    for (int c = 0; c < count; ++c)
        std::memset(ch[c] + from, 0, size_t(n) * sizeof(float));
}

int64_t decoder_t::conversion_delay() const noexcept
{
    return resampler_ ? conversion_delay_ : 0;
}

void decoder_t::apply_pending_clear() noexcept
{
    // The old converter is handed back only into an empty slot: the writer
    // empties it at every commit and reset.
    if (!resampler_ || retired_resampler_.load(std::memory_order_acquire) != nullptr)
        return;
    if (shared::vr_converter_t* fresh = fresh_resampler_.exchange(nullptr, std::memory_order_acq_rel)) {
        retired_resampler_.store(resampler_, std::memory_order_release);
        resampler_ = fresh;
    }
}

void decoder_t::begin_read() noexcept
{
    inherit_predecessor();
    last_write_.try_load(reader_snapshot_);
    if (reader_snapshot_.generation != reader_generation_.load(std::memory_order_relaxed)) {
        // A reset: what is left of the old data is gone, and the new data
        // starts where the writer's old position was. (Several resets
        // between two reads count the last generation read only.)
        const uint64_t old_end = reader_snapshot_.ring_base - reader_base_;
        const uint64_t r = read_pos_.load(std::memory_order_relaxed);
        if (old_end > r && old_end - r <= ring_size_)
            add_count(reset_dropped_, old_end - r);
        reader_base_ = reader_snapshot_.ring_base;
        read_pos_.store(0, std::memory_order_release);
        reader_generation_.store(reader_snapshot_.generation, std::memory_order_release);
    }
    apply_pending_clear();
}

unsigned decoder_t::resample_span(uint32_t a, uint32_t b, float** out, unsigned out_offset, unsigned frames) noexcept
{
    size_t consumed = 0;
    return unsigned(convert(a, b, out, out_offset, frames, consumed));
}

size_t decoder_t::convert(uint32_t a, uint32_t b, float** out, unsigned out_offset, size_t frames,
                          size_t& consumed) noexcept
{
    const size_t channels = rings_.size();
    const size_t span = b - a;
    const double ratio = format_.sample_rate / output_rate_;
    size_t produced = 0;
    for (bool first_call = true; produced < frames; first_call = false) {
        const size_t offer = soxr_input_offer(first_call, frames - produced, ratio, span - consumed);
        if (!first_call && offer == 0)
            break;
        for (size_t c = 0; c < channels; ++c) {
            resample_in_[c] = rings_[c] + a + consumed;
            resample_out_[c] = out[c] + out_offset + produced;
        }
        size_t idone = 0;
        size_t odone = 0;
        resampler_->process(resample_in_.data(), offer, &idone, resample_out_.data(), frames - produced, &odone);
        consumed += idone;
        produced += odone;
        read_pos_.fetch_add(idone, std::memory_order_release);
        if (!first_call && idone == 0 && odone == 0)
            break;
    }
    return produced;
}

unsigned decoder_t::read_normal(float** out, int channels, unsigned frames, unsigned out_offset) noexcept
{
    const uint64_t w = reader_snapshot_.position;
    const uint64_t r0 = read_pos_.load(std::memory_order_relaxed);
    const int ring_channels = int(rings_.size());
    const int copy_channels = std::min(channels, ring_channels);
    unsigned produced = 0;

    if (!resampler_) {
        const uint64_t k = std::min<uint64_t>(frames, (w - r0) & ring_mask_);
        const size_t index = ring_index(r0);
        const size_t first = std::min<size_t>(k, ring_size_ - index);
        for (int c = 0; c < copy_channels; ++c) {
            std::memcpy(out[c] + out_offset, rings_[size_t(c)] + index, first * sizeof(float));
            std::memcpy(out[c] + out_offset + first, rings_[size_t(c)], (k - first) * sizeof(float));
        }
        read_pos_.fetch_add(k, std::memory_order_release);
        produced = unsigned(k);
    } else if (channels >= ring_channels) {
        const uint32_t a = ring_index(r0);
        const uint32_t b = ring_index(w);
        if (a < b) {
            produced = resample_span(a, b, out, out_offset, frames);
        } else if (b < a) {
            produced = resample_span(a, ring_size_, out, out_offset, frames);
            if (produced < frames)
                produced += resample_span(0, b, out, out_offset + produced, frames - produced);
        }
    } else {
        // The converter runs over every channel of the stream at once; with
        // fewer outputs it would write through pointers that do not exist.
        static lgr_once_t logged;
        if (logged.first()) {
            lgr_error(lgr_area_audio, "decoder_t::read - %d output channels for a stream of %d, nothing read",
                      channels, ring_channels);
        }
    }

    if (produced < frames)
        zero_fill_channels(out, out_offset + produced, copy_channels, frames - produced);
    for (int c = copy_channels; c < channels; ++c)
        std::memset(out[c] + out_offset, 0, size_t(frames) * sizeof(float));

    const uint64_t r = read_pos_.load(std::memory_order_relaxed);
    if (r > r0)
        add_count(read_count_, r - r0);
    process_tags(r0, r > r0 ? r - r0 : 0, 0);
    return produced;
}

unsigned decoder_t::read(float** out, int channels, unsigned frames) noexcept
{
    begin_read();
    const uint64_t w = reader_snapshot_.position;
    const uint64_t r = read_pos_.load(std::memory_order_relaxed);
    if (w - r > ring_size_) {
        // The writer got more than a ring ahead: what was not read is lost,
        // so play from one buffer length behind the newest data.
        const uint64_t new_r = position_behind(w, buffer_seconds_ * format_.sample_rate);
        read_pos_.store(new_r, std::memory_order_release);
        if (new_r > r)
            add_count(skipped_, new_r - r);
        process_tags(r, new_r > r ? new_r - r : 0, 1);
    }
    return read_normal(out, channels, frames, 0);
}

uint64_t decoder_t::drop_oldest_beyond(double keep_seconds) noexcept
{
    begin_read();
    const uint64_t w = reader_snapshot_.position;
    const uint64_t r = read_pos_.load(std::memory_order_relaxed);
    const double keep = keep_seconds * format_.sample_rate;
    if (!(double(w - r) > keep))
        return 0;
    const uint64_t new_r = position_behind(w, keep);
    if (new_r <= r)
        return 0;
    read_pos_.store(new_r, std::memory_order_release);
    add_count(skipped_, new_r - r);
    process_tags(r, new_r - r, 1);
    return new_r - r;
}

unsigned decoder_t::read_aligned(float** out, int channels, unsigned frames, int64_t target_us) noexcept
{
    // The newest write position and its clock time, from one commit (or
    // reset); the previous copy when the writer is storing a new one.
    begin_read();
    const uint64_t w = reader_snapshot_.position;
    const uint64_t last_time = reader_snapshot_.time_us;
    const int64_t d = conversion_delay();
    const double rate = format_.sample_rate;

    uint64_t r = read_pos_.load(std::memory_order_relaxed);
    if (w - r > ring_size_) {
        // The converter keeps running: it still holds its delay of input.
        const uint64_t new_r = position_behind(w, buffer_seconds_ * rate);
        read_pos_.store(new_r, std::memory_order_release);
        if (new_r > r)
            add_count(skipped_, new_r - r);
        process_tags(r, new_r > r ? new_r - r : 0, 1);
        r = new_r;
    }

    // Sender-clock time of the newest buffered sample, and how many frames
    // behind it the sample due at `target_us` lies.
    const int64_t t_w = int64_t(last_time);
    const int64_t delay_us = int64_t(double(d) * 1000000.0 / rate);
    const int64_t buffer_us = int64_t(buffer_seconds_ * 1000000.0);
    const int64_t v = int64_t(double(t_w + delay_us + buffer_us - target_us) * rate / 1000000.0);

    const int64_t g = int64_t(r) - (int64_t(w) - v);
    if (g > 0) {
        if (g >= int64_t(frames))
            return 0;
        const int copy_channels = std::min(channels, int(rings_.size()));
        zero_fill_channels(out, 0, copy_channels, unsigned(g));
        for (int c = copy_channels; c < channels; ++c)
            std::memset(out[c], 0, size_t(g) * sizeof(float));
        return read_normal(out, channels, frames - unsigned(g), unsigned(g));
    }
    if (v < 1)
        return 0;
    read_pos_.store(w - uint64_t(v), std::memory_order_release);
    return read_normal(out, channels, frames, 0);
}

int64_t decoder_t::available_frames() const noexcept
{
    write_snapshot_t s = reader_snapshot_;
    last_write_.try_load(s);
    // Of a generation the next read takes up, everything is there to read.
    const uint64_t a = s.generation != reader_generation_.load(std::memory_order_relaxed)
                           ? s.position & ring_mask_
                           : (s.position - read_pos_.load(std::memory_order_relaxed)) & ring_mask_;
    if (!resampler_)
        return int64_t(a);
    const int64_t rest = int64_t(a) - conversion_delay();
    if (rest <= 0)
        return 0;
    return int64_t(output_rate_ / format_.sample_rate * double(rest));
}

void decoder_t::put_tag(unsigned type, unsigned offset, uint64_t value)
{
    if (type >= 32 || !(tag_type_mask_.load(std::memory_order_relaxed) & (1u << type)))
        return;
    std::lock_guard writer(writer_mutex_);
    release_inherited_predecessor_locked();
    put_tag_locked(type, offset, value);
}

void decoder_t::put_tag_locked(unsigned type, unsigned offset, uint64_t value)
{
    if (type >= 32 || !(tag_type_mask_.load(std::memory_order_relaxed) & (1u << type)))
        return;
    pending_entry_t e;
    e.tag.type = uint16_t(type);
    e.tag.value = value;
    e.tag.position = int64_t(write_pos_.load(std::memory_order_relaxed) +
                             static_cast<uint64_t>(output_rate_ / format_.sample_rate * double(offset)));
    e.generation = generation_;
    e.epoch = flush_epoch_.load(std::memory_order_relaxed);
    const uint64_t head = pending_head_.load(std::memory_order_relaxed);
    if (head - pending_tail_.load(std::memory_order_acquire) >= decoder_max_pending_tags) {
        static lgr_once_t logged;
        if (logged.first())
            lgr_log(lgr_area_av, lgr_lod_err,
                    "decoder_t::put_tag tags are put but playback does not reach them - new ones are dropped");
        return;
    }
    pending_tags_[head % decoder_max_pending_tags] = e;
    pending_head_.store(head + 1, std::memory_order_release);
}

uint32_t decoder_t::deliver_flushed() noexcept
{
    // Tags queued before the last flush the reader sees leave out of band;
    // the queue's epochs never decrease.
    const uint32_t epoch = flush_epoch_.load(std::memory_order_acquire);
    uint64_t tail = pending_tail_.load(std::memory_order_relaxed);
    const uint64_t head = pending_head_.load(std::memory_order_acquire);
    for (; tail != head; ++tail) {
        const pending_entry_t& e = pending_tags_[tail % decoder_max_pending_tags];
        if (int32_t(e.epoch - epoch) >= 0)
            break;
        decoder_tag_t tag = e.tag;
        tag.delivered_out_of_band = 1;
        tag.offset = 0;
        push_ready(tag);
    }
    pending_tail_.store(tail, std::memory_order_release);
    return epoch;
}

void decoder_t::process_tags(uint64_t from, uint64_t count, int flag) noexcept
{
    const uint32_t epoch = deliver_flushed();
    const int64_t end = int64_t(from + count);
    uint64_t tail = pending_tail_.load(std::memory_order_relaxed);
    const uint64_t head = pending_head_.load(std::memory_order_acquire);
    const uint32_t generation = reader_generation_.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        const pending_entry_t& e = pending_tags_[tail % decoder_max_pending_tags];
        // A tag of a flush or reset this read has not seen yet waits for it.
        if (e.epoch != epoch || e.generation != generation || e.tag.position >= end)
            break;
        decoder_tag_t tag = e.tag;
        tag.delivered_out_of_band = uint8_t(tag.delivered_out_of_band | flag);
        tag.offset = flag ? 0 : int32_t(tag.position - int64_t(from));
        push_ready(tag);
    }
    pending_tail_.store(tail, std::memory_order_release);
}

size_t decoder_t::fetch_tags(std::vector<decoder_tag_t>& out)
{
    out.clear();
    inherit_predecessor();
    if (handed_over_.load(std::memory_order_acquire))
        return 0;  // the successor's reader takes them
    deliver_flushed();
    for (size_t i = 0; i < ready_count_; ++i)
        out.push_back(ready_tags_[(ready_head_ + i) % decoder_max_ready_tags]);
    ready_count_ = 0;
    return out.size();
}

void decoder_t::flush_tags()
{
    std::lock_guard writer(writer_mutex_);
    flush_tags_locked();
}

void decoder_t::flush_tags_locked() noexcept
{
    flush_epoch_.fetch_add(1, std::memory_order_release);
}

void decoder_t::take_tags_from(const std::shared_ptr<decoder_t>& other)
{
    if (!other || other.get() == this)
        return;
    std::lock_guard writer(writer_mutex_);
    release_inherited_predecessor_locked();
    if (predecessor_) {
        lgr_error(lgr_area_audio, "decoder_t::take_tags_from - the tags of an earlier decoder are still to be taken over, "
                                  "these are lost");
        return;
    }
    other->handed_over_.store(true, std::memory_order_release);
    predecessor_ = other;
    inherit_from_.store(other.get(), std::memory_order_release);
}

void decoder_t::release_inherited_predecessor_locked() noexcept
{
    // Deleting the old decoder here keeps that off the audio thread.
    if (predecessor_ && inherited_.load(std::memory_order_acquire)) {
        predecessor_.reset();
        inherited_.store(false, std::memory_order_relaxed);
    }
}

void decoder_t::inherit_predecessor() noexcept
{
    decoder_t* p = inherit_from_.exchange(nullptr, std::memory_order_acq_rel);
    if (!p)
        return;
    // The reader here is the predecessor's reader too: its side is ours to
    // empty. Its own predecessor's tags first, then what it delivered, then
    // what is still on its way, passed over.
    p->inherit_predecessor();
    for (size_t i = 0; i < p->ready_count_; ++i)
        push_ready(p->ready_tags_[(p->ready_head_ + i) % decoder_max_ready_tags]);
    p->ready_count_ = 0;
    uint64_t tail = p->pending_tail_.load(std::memory_order_relaxed);
    const uint64_t head = p->pending_head_.load(std::memory_order_acquire);
    for (; tail != head; ++tail) {
        decoder_tag_t tag = p->pending_tags_[tail % decoder_max_pending_tags].tag;
        tag.delivered_out_of_band = 1;
        tag.offset = 0;
        push_ready(tag);
    }
    p->pending_tail_.store(tail, std::memory_order_release);
    inherited_.store(true, std::memory_order_release);
}

void decoder_t::push_ready(const decoder_tag_t& tag) noexcept
{
    if (ready_count_ == decoder_max_ready_tags) {
        // Runs on the audio thread: told once per process, not per block.
        static lgr_once_t logged;
        if (logged.first())
            lgr_log(lgr_area_av, lgr_lod_err,
                    "decoder_t::process_tags tags are put but not fetched back, as an emergency - old ones will be lost");
        ready_head_ = (ready_head_ + 1) % decoder_max_ready_tags;
        --ready_count_;
    }
    ready_tags_[(ready_head_ + ready_count_) % decoder_max_ready_tags] = tag;
    ++ready_count_;
}

void decoder_t::set_tag_types(const uint16_t* types, int count)
{
    uint32_t mask = 0;
    for (int i = 0; i < count; ++i)
        if (types[i] < 32)
            mask |= 1u << types[i];
    tag_type_mask_.store(mask, std::memory_order_relaxed);
}

void decoder_t::reset()
{
    std::lock_guard writer(writer_mutex_);
    reset_locked();
}

void decoder_t::reset_locked()
{
    put_tag_locked(0, 0, 0);
    flush_tags_locked();
    if (converts_) {
        // A fresh converter for the reader to take before its next read; it
        // hands the old one back for deleting here. One it never took is
        // deleted at once.
        collect_retired_converter();
        if (shared::vr_converter_t* fresh = make_converter())
            delete fresh_resampler_.exchange(fresh, std::memory_order_acq_rel);
    }
    // The rings are not cleared: the reader may still be reading the old
    // data. The new generation starts at the old write position, which the
    // reader never reads beyond.
    const uint64_t base = ring_base_.load(std::memory_order_relaxed) + write_pos_.load(std::memory_order_relaxed);
    ring_base_.store(base, std::memory_order_relaxed);
    ++generation_;
    base_position_ = 0;
    base_time_ = 0;
    write_pos_.store(0, std::memory_order_relaxed);
    published_generation_.store(generation_, std::memory_order_release);
    last_write_.store({0, 0, base, generation_});
}

void decoder_t::note_input_time(uint64_t time_us)
{
    // The reset inside runs under the same hold.
    std::lock_guard writer(writer_mutex_);
    if (double(time_us - base_time_) > buffer_seconds_ * 1000000.0)
        reset_locked();
    base_position_ = write_pos_.load(std::memory_order_relaxed);
    base_time_ = time_us;
}
