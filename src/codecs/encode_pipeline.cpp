#include "codecs/encode_pipeline.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/encoder.h"
#include "foundation/thread_helpers.h"

namespace {

// Waits while `*word` holds `seen`, at most `timeout` (none: no limit). A
// futex of our own rather than std::atomic::wait, which has no time limit.
void futex_wait(std::atomic<uint32_t>* word, uint32_t seen, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

size_t encode_pipeline_slot_bytes(const encoder& enc) noexcept {
    const size_t channels = static_cast<size_t>(std::max(enc.format.num_channels, 0));
    const size_t frame = static_cast<size_t>(std::max(enc.group_frame_frames(), 0));
    size_t bytes = sizeof(float) * frame * channels + sizeof(const float*) * channels + enc.frame_header_bytes();
    for (int g = 0; g < enc.group_count(); ++g) bytes += enc.group_max_bytes(g) + sizeof(size_t) + sizeof(int);
    return bytes;
}

int encode_pipeline_frames_for(const encoder& enc, double latency_seconds) noexcept {
    const double frame = enc.group_frame_frames();
    const double rate = enc.format.sample_rate;
    double frames = 0.0;
    // Written so that NaN falls to the least room; the byte bound caps any
    // long latency.
    if (frame > 0.0 && rate > 0.0 && latency_seconds > 0.0)
        frames = std::ceil(std::min(latency_seconds, 3600.0) * rate / frame) + 2.0;
    const size_t slot = std::max<size_t>(encode_pipeline_slot_bytes(enc), 1);
    const double most = std::max<double>(static_cast<double>(encode_pipeline_room_bytes / slot), encode_pipeline_least_frames);
    return static_cast<int>(std::clamp<double>(frames, encode_pipeline_least_frames, most));
}

bool encode_pipeline_t::suits(const encoder& enc) {
    return enc.group_frame_frames() > 0 && enc.group_count() > 0 && enc.format.num_channels > 0;
}

encode_pipeline_t::encode_pipeline_t(std::shared_ptr<encoder> enc, encode_pipeline_options_t options)
    : enc_(std::move(enc)), options_(std::move(options)) {
    channels_ = enc_->format.num_channels;
    groups_ = enc_->group_count();
    frame_frames_ = static_cast<size_t>(enc_->group_frame_frames());
    header_bytes_ = enc_->frame_header_bytes();
    slots_ = std::vector<slot_t>(static_cast<size_t>(std::max(options_.frames_in_flight, 2)));
    for (slot_t& s : slots_) {
        s.samples.assign(frame_frames_ * static_cast<size_t>(channels_), 0.0f);
        for (int c = 0; c < channels_; ++c) s.channels.push_back(s.samples.data() + static_cast<size_t>(c) * frame_frames_);
        size_t at = header_bytes_;
        for (int g = 0; g < groups_; ++g) {
            s.group_offset.push_back(at);
            at += enc_->group_max_bytes(g);
        }
        s.bytes.assign(at, 0);
        s.group_size.assign(static_cast<size_t>(groups_), 0);
    }
    group_done_ = std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(groups_));
    for (int g = 0; g < groups_; ++g) group_done_[static_cast<size_t>(g)].store(0);

    if (options_.poll_period.count() <= 0) {
        const double rate = enc_->format.sample_rate > 0 ? enc_->format.sample_rate : 48000.0;
        const auto quarter = std::chrono::microseconds(static_cast<int64_t>(1e6 * static_cast<double>(frame_frames_) / rate / 4));
        options_.poll_period = std::clamp(quarter, std::chrono::microseconds(500), std::chrono::microseconds(5000));
    }

    if (!options_.workers_held) start_workers();
}

void encode_pipeline_t::start_workers() {
    if (!threads_.empty()) return;
    int n = options_.workers;
    if (n <= 0) n = std::max(1, shared::usable_cores() - 1);
    n = std::clamp(n, 1, groups_);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run_worker(); });
}

void encode_pipeline_t::continue_after(const encode_pipeline_t& earlier) noexcept {
    // Nothing runs here yet: no worker, no feed. The frame being filled in
    // `earlier` and those it still held are passed over.
    const uint64_t first = earlier.published_;
    published_ = first;
    next_out_ = first;
    filled_ = 0;
    discarding_ = false;
    for (int g = 0; g < groups_; ++g) group_done_[static_cast<size_t>(g)].store(first);
    available_.store(first * static_cast<uint64_t>(groups_));
    next_ticket_.store(first * static_cast<uint64_t>(groups_));
}

encode_pipeline_t::~encode_pipeline_t() {
    stop_.store(true);
    // Wake workers waiting for a group's previous frame (the value moves
    // far from any frame count they wait for) and those waiting for work.
    for (int g = 0; g < groups_; ++g) {
        group_done_[static_cast<size_t>(g)].fetch_add(uint64_t(1) << 40);
        group_done_[static_cast<size_t>(g)].notify_all();
    }
    wake_seq_.fetch_add(1);
    futex_wake_all(&wake_seq_);
    for (auto& t : threads_) t.join();
}

int encode_pipeline_t::feed(float** channels, int frames) noexcept {
    if (channels == nullptr || frames <= 0) return 0;
    size_t n = 0;
    float* const* block = enc_->group_input(channels, frames, n);
    int dropped = 0;
    for (size_t at = 0; at < n;) {
        slot_t& s = slots_[static_cast<size_t>(published_ % slots_.size())];
        // A frame starts only in a free slot; otherwise the whole frame goes.
        if (filled_ == 0) discarding_ = s.state.load(std::memory_order_acquire) != slot_free;
        const size_t take = std::min(n - at, frame_frames_ - filled_);
        if (!discarding_)
            for (int c = 0; c < channels_; ++c)
                std::memcpy(s.samples.data() + static_cast<size_t>(c) * frame_frames_ + filled_, block[c] + at,
                            take * sizeof(float));
        filled_ += take;
        at += take;
        if (filled_ < frame_frames_) break;
        filled_ = 0;
        if (discarding_) {
            discarding_ = false;
            ++dropped;
            continue;
        }
        s.frame_index = published_;
        s.packet_size = 0;
        s.completed = std::chrono::steady_clock::now();
        s.groups_left.store(groups_, std::memory_order_relaxed);
        s.state.store(slot_coding, std::memory_order_release);
        ++published_;
        // Sequentially consistent, as a worker's going to sleep: either it
        // sees the new tickets, or this sees it asleep and wakes it.
        available_.store(published_ * static_cast<uint64_t>(groups_));
        // Looking workers find the frame by themselves, unless frames pile
        // up (blocks coming faster than the workers look, as with a burst
        // of blocks): then they are woken too.
        const bool backlog = published_ - next_out_ > 1;
        // One worker only: it wakes the next while tickets are left over
        // (`pass_wake_on`). Waking every waiter at once costs the waking
        // thread one wake per thread; on a virtual machine that was
        // 170 µs for three, at times milliseconds, against 9 µs for one.
        if (sleepers_.load() > 0 || (backlog && lookers_.load() > 0)) {
            wake_seq_.fetch_add(1);
            futex_wake_one(&wake_seq_);
            wakes_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return dropped;
}

void encode_pipeline_t::run_worker() {
    shared::set_thread_name("encode worker");
    shared::mmcss_pro_audio();
    using clock = std::chrono::steady_clock;
    auto last_work = clock::now();
    for (;;) {
        if (stop_.load()) return;
        uint64_t t = next_ticket_.load(std::memory_order_acquire);
        if (t < available_.load(std::memory_order_acquire)) {
            if (next_ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
                code_group(t);
                last_work = clock::now();
            }
            continue;
        }
        const uint32_t seq = wake_seq_.load();
        if (clock::now() - last_work < options_.quiet_before_sleeping) {
            lookers_.fetch_add(1);
            if (!stop_.load() && next_ticket_.load() >= available_.load()) {
                const auto us = options_.poll_period.count();
                const timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
                futex_wait(&wake_seq_, seq, &t);
            }
            lookers_.fetch_sub(1);
            pass_wake_on(seq);
            continue;
        }
        sleepers_.fetch_add(1);
        if (!stop_.load() && next_ticket_.load() >= available_.load()) futex_wait(&wake_seq_, seq, nullptr);
        sleepers_.fetch_sub(1);
        pass_wake_on(seq);
        last_work = clock::now();
    }
}

void encode_pipeline_t::pass_wake_on(uint32_t seen) {
    // Woken by a feed (the word moved), with more tickets than this worker
    // takes and others still waiting: the next one is woken from here, off
    // the audio thread.
    if (wake_seq_.load() == seen || stop_.load()) return;
    const uint64_t taken = next_ticket_.load();  // first: never ahead of `available_` read after it
    if (available_.load() - taken > 1 && (sleepers_.load() > 0 || lookers_.load() > 0)) futex_wake_one(&wake_seq_);
}

void encode_pipeline_t::code_group(uint64_t ticket) {
    const uint64_t frame = ticket / static_cast<uint64_t>(groups_);
    const int g = static_cast<int>(ticket % static_cast<uint64_t>(groups_));
    slot_t& s = slots_[static_cast<size_t>(frame % slots_.size())];
    std::atomic<uint64_t>& done = group_done_[static_cast<size_t>(g)];
    // The group's encoder codes its frames in order.
    for (;;) {
        const uint64_t d = done.load(std::memory_order_acquire);
        if (d == frame) break;
        if (stop_.load()) return;
        done.wait(d, std::memory_order_acquire);
    }
    // Once stopping, the frames in flight are dropped without coding.
    int n = -1;
    if (!stop_.load()) {
        if (options_.before_group) options_.before_group(g, frame);
        if (!stop_.load())
            n = enc_->encode_group(g, s.channels.data(), s.bytes.data() + s.group_offset[static_cast<size_t>(g)]);
    }
    s.group_size[static_cast<size_t>(g)] = n;
    done.fetch_add(1, std::memory_order_release);
    done.notify_all();
    if (s.groups_left.fetch_sub(1, std::memory_order_acq_rel) == 1) join(s);
}

void encode_pipeline_t::join(slot_t& s) {
    size_t at = header_bytes_;
    for (int g = 0; g < groups_; ++g) {
        const int n = s.group_size[static_cast<size_t>(g)];
        if (n < 0) {
            s.state.store(slot_failed, std::memory_order_release);
            return;
        }
        const size_t from = s.group_offset[static_cast<size_t>(g)];
        if (from != at && n > 0) std::memmove(s.bytes.data() + at, s.bytes.data() + from, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
    }
    if (at > header_bytes_) {
        if (header_bytes_ > 0) enc_->frame_header(s.frame_index, s.bytes.data());
        s.packet_size = at;
    }
    s.state.store(slot_done, std::memory_order_release);
}

void encode_pipeline_t::note_latency(const slot_t& s) noexcept {
    const double ns = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s.completed).count());
    latency_max_ns_ = std::max(latency_max_ns_, ns);
    latency_sum_ns_ += ns;
    ++latency_count_;
}
