/*
 * Moves planar audio from a producer to a consumer through a ring of per-channel float arrays
 * whose size is a power of two. The ring is indexed by atomic read and write positions; each side
 * publishes its own position with release and reads the other's with acquire. A pull either copies
 * from the ring or runs vr_converter_t over the one or two contiguous spans the ring holds.
 * Parameters change only through resampler_commit_transaction, which allocates the new ring, spare
 * buffer and converter without the lock and swaps them in under the exclusive lock. A per-thread
 * slot lets the setters edit a pending transaction instead of committing.
 */
#include "codecs/resampler.h"

#include <atomic>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/audio_format.h"
#include "codecs/resampler_vr.h"
#include "foundation/log_once.h"
#include "foundation/logger.h"

namespace shared {

namespace {

// The largest ring we build, in frames per channel: far beyond any device
// block, small enough that index arithmetic stays in 32 bits.
constexpr int64_t max_ring_frames = int64_t(1) << 24;

// At most one transaction per thread sits here: the first one opened while the slot was empty.
// Transactions for another resampler are invisible to current(), and so to the setters.
thread_local resampler_transaction_t::state_t* t_transaction = nullptr;

bool usable_rate(double rate) noexcept { return std::isfinite(rate) && rate > 0.0; }

// src rate / dst rate, or 1 when either rate is unusable (the converter
// is refused for such rates anyway).
double nominal_ratio(const resampler_params_t& src, const resampler_params_t& dst) noexcept {
    // For example, 44100 into 48000 gives 0.91875 input frames per output frame.
    return usable_rate(src.rate) && usable_rate(dst.rate) ? src.rate / dst.rate : 1.0;
}

// The variable-ratio converter's delay in input frames: half its kernel.
int64_t vr_delay(const resampler_params_t& src, const resampler_params_t& dst) noexcept {
    const double down = std::min(1.0, dst.rate / src.rate);
    // The kernel widens when downsampling. 48000 to 48000 gives down = 1 and ceil(64 / 8) × 8 / 2
    // = 32 frames; 96000 to 48000 gives down = 0.5 and ceil(128 / 8) × 8 / 2 = 64 frames.
    return int64_t(std::ceil(64.0 / down / 8.0)) * 8 / 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters and transactions

int32_t resampler_required_input(const resampler_params_t& src, const resampler_params_t& dst, bool converter) {
    // Two null devices count as different devices.
    const int64_t m = (dst.device != nullptr && dst.device == src.device) ? 1 : 2;
    const double ratio = nominal_ratio(src, dst);
    const double dst_in_src = std::ceil(double(std::max(dst.block_size, 0)) * ratio);
    // Negative block sizes count as 0, and the dst block in src frames is capped at 1e9 before the
    // cast. Worked case: src 44100 Hz with 512-frame blocks, dst 48000 Hz with 480-frame blocks on
    // another device. 480 × 0.91875 = 441, so per_block = 512; with m = 2 and delay 32 this gives
    // 1056.
    const int64_t per_block = std::max<int64_t>(std::max(src.block_size, 0), int64_t(std::min(dst_in_src, 1e9)));
    const int64_t delay = converter && usable_rate(src.rate) && usable_rate(dst.rate) ? vr_delay(src, dst) : 0;
    return int32_t(std::clamp<int64_t>(m * per_block + delay, 0, max_ring_frames / 2));
}

resampler_t::resampler_t(int channels)
    : m_channels(std::max(channels, 0)),
      m_vr_in(size_t(m_channels)),
      m_vr_out(size_t(m_channels)) {}

resampler_t::~resampler_t() = default;

int resampler_t::buffered() const noexcept {
    // The ring keeps one slot empty, so equal positions mean empty. For example, size 1024, write
    // 10 and read 1000 give (1024 + 10 − 1000) % 1024 = 34.
    if (m_ring_size == 0) return 0;
    return (m_ring_size + m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire)) %
           m_ring_size;
}

resampler_transaction_t::resampler_transaction_t(std::shared_ptr<resampler_t> resampler) {
    m_state.resampler = std::move(resampler);
    // Joining copies nothing; the outer transaction owns the parameters and the commit.
    if (t_transaction != nullptr && t_transaction->resampler == m_state.resampler) {
        m_joined = true;
        return;
    }
    {
        std::shared_lock lock(m_state.resampler->m_lock);
        m_state.src = m_state.resampler->m_src;
        m_state.dst = m_state.resampler->m_dst;
    }
    if (t_transaction == nullptr) {
        t_transaction = &m_state;
        m_in_slot = true;
    }
}

resampler_transaction_t::~resampler_transaction_t() {
    // The copies are committed whether or not a setter changed them, so even an untouched
    // transaction resets drift and priming.
    if (m_joined) return;
    if (m_in_slot) t_transaction = nullptr;
    resampler_commit_transaction(m_state.resampler, m_state.src, m_state.dst);
}

resampler_transaction_t::state_t* resampler_transaction_t::current(const resampler_t* r) noexcept {
    return t_transaction != nullptr && t_transaction->resampler.get() == r ? t_transaction : nullptr;
}

std::shared_ptr<resampler_t> resampler_create(int channels, const resampler_params_t& src,
                                              const resampler_params_t& dst) {
    auto r = std::make_shared<resampler_t>(channels);
    {
        // Until this commit the ring size is 0, so push and pull move nothing. The transaction
        // turns both setters into one commit.
        resampler_transaction_t transaction(r);
        resampler_set_src_params(r, src);
        resampler_set_dst_params(r, dst);
    }
    return r;
}

void resampler_set_src_params(const std::shared_ptr<resampler_t>& r, const resampler_params_t& params) {
    if (auto* open = resampler_transaction_t::current(r.get())) {
        open->src = params;
        return;
    }
    // The other side is read under the shared lock and committed unchanged.
    resampler_commit_transaction(r, params, resampler_get_dst_params(r));
}

void resampler_set_dst_params(const std::shared_ptr<resampler_t>& r, const resampler_params_t& params) {
    if (auto* open = resampler_transaction_t::current(r.get())) {
        open->dst = params;
        return;
    }
    resampler_commit_transaction(r, resampler_get_src_params(r), params);
}

resampler_params_t resampler_get_src_params(const std::shared_ptr<resampler_t>& r) {
    std::shared_lock lock(r->m_lock);
    return r->m_src;
}

resampler_params_t resampler_get_dst_params(const std::shared_ptr<resampler_t>& r) {
    std::shared_lock lock(r->m_lock);
    return r->m_dst;
}

void resampler_commit_transaction(const std::shared_ptr<resampler_t>& r, const resampler_params_t& src,
                                  const resampler_params_t& dst) {
    const bool clocks_differ = src.clock != dst.clock;
    // Different clocks need the converter even at equal rates, so that it can follow the drift.
    const bool needed = clocks_differ || src.rate != dst.rate;
    const double in_per_out = nominal_ratio(src, dst);
    std::unique_ptr<vr_converter_t> vr;
    double ratio = 0.0;
    if (needed) {
        // No channels or an unusable rate leaves vr null, and pulls then copy frames one for one.
        if (r->m_channels > 0 && usable_rate(src.rate) && usable_rate(dst.rate)) {
            // The most input one call is offered: a pull's whole output (or
            // the spare buffer's) at the widest drift.
            const double out = double(std::max<int64_t>(std::max(dst.block_size, 1024), 1));
            const size_t max_input = size_t(std::min(std::ceil(out * in_per_out * drift_max_ratio) + 16.0,
                                                     double(max_ring_frames)));
            vr = std::make_unique<vr_converter_t>(r->m_channels, src.rate, dst.rate, max_input);
            // Without a converter, ratio stays 0 and the commit keeps the previous m_ratio.
            ratio = src.rate / dst.rate;
        } else if (clocks_differ) {
            lgr_error(lgr_area_audio,
                      "resampler, resampler_commit_transaction - no converter for src SR: %g, dst SR: %g, "
                      "num_channels: %d",
                      src.rate, dst.rate, r->m_channels);
        } else {
            lgr_error(lgr_area_audio,
                      "resampler, resampler_commit_transaction - soxr failed with error: %d src SR: %g, dst SR: %g, "
                      "num_channels: %d",
                      -1, src.rate, dst.rate, r->m_channels);
        }
    }
    const bool has_converter = vr != nullptr;

    const int64_t src_block = std::max(src.block_size, 0);
    // The ring holds the priming level plus two src blocks, kept below max_ring_frames. The
    // converter's delay counts only when a converter was made.
    const int64_t need = std::min<int64_t>(
        int64_t(resampler_required_input(src, dst, has_converter)) + 2 * src_block,
        max_ring_frames - 1);
    // One more frame for the empty slot, then rounded up to a power of two: 1056 + 2 × 512 = 2080,
    // plus 1, gives 4096.
    const int ring_size = int(std::bit_ceil(uint64_t(need + 1)));

    // Allocations happen before the exclusive hold; the audio threads wait
    // only for the copies.
    std::vector<float> ring;
    // A ring of unchanged size keeps its contents; this local then stays empty and is never
    // swapped in.
    if (ring_size != r->m_ring_size) ring.assign(size_t(ring_size) * size_t(r->m_channels), 0.0f);
    // The spare buffer is one channel of at least 1024 frames, shared by every channel a short
    // block lacks. Its contents are never read.
    const int spare_frames = int(std::clamp<int64_t>(std::max<int64_t>(dst.block_size, 1024), 1, max_ring_frames));
    std::vector<float> spare(static_cast<size_t>(spare_frames));

    {
        std::unique_lock lock(r->m_lock);
        if (ring_size != r->m_ring_size) {
            const int held = r->buffered();
            // The oldest frames are kept, leaving room for two src blocks. With 3000 held, a new
            // size of 2048 and a src block of 512, keep = min(3000, 1024) = 1024 and the newer
            // 1976 are dropped. On the first commit the old size is 0, so held and keep are both
            // 0.
            const int keep = int(std::max<int64_t>(0, std::min<int64_t>(held, ring_size - 2 * src_block)));
            const int read = r->m_read.load(std::memory_order_relaxed);
            // The kept frames may wrap in the old ring; they are laid out unwrapped from index 0
            // of the new one.
            const int first = std::min(keep, r->m_ring_size - read);
            for (int c = 0; c < r->m_channels; ++c) {
                const float* from = r->m_ring.data() + size_t(c) * size_t(r->m_ring_size);
                float* to = ring.data() + size_t(c) * size_t(ring_size);
                if (first > 0) std::memcpy(to, from + read, size_t(first) * sizeof(float));
                if (keep > first) std::memcpy(to + first, from, size_t(keep - first) * sizeof(float));
            }
            r->m_ring.swap(ring);
            r->m_ring_size = ring_size;
            r->m_read.store(0, std::memory_order_relaxed);
            r->m_write.store(keep, std::memory_order_relaxed);
        }
        // The swaps leave the replaced ring, spare buffer and converter in the locals, which are
        // freed after the lock is released.
        r->m_spare.swap(spare);
        r->m_spare_frames = spare_frames;
        r->m_src = src;
        r->m_dst = dst;
        r->m_drift.reset();
        // Priming is cleared even when the ring was kept, so the consumer waits again for the
        // required input.
        r->m_primed.store(false, std::memory_order_relaxed);
        r->m_underflow_logged.reset();
        r->m_vr.swap(vr);
        if (ratio != 0.0) r->m_ratio = ratio;
    }
}

// ---------------------------------------------------------------------------
// Producer

int resampler_t::rb_copy_from(const resampler_block_t& block) noexcept {
    const int frames = std::max(block.num_frames, 0);
    if (m_ring_size == 0) return 0;
    const int w = m_write.load(std::memory_order_relaxed);
    // The write position belongs to this thread. Acquire on the read position ensures the consumer
    // has finished copying out before that room is reused.
    const int r = m_read.load(std::memory_order_acquire);
    const int held = (m_ring_size + w - r) % m_ring_size;
    const int n = std::min(frames, free_room(held));
    // This is static, so it is logged once per process across all resamplers.
    if (n < frames) {
        static lgr_once_t logged;
        if (logged.first()) {
            lgr_message(lgr_area_audio, "resamples, rb_copy_from - buffer overflow, sound drops will be heard");
        }
    }
    const int used = std::clamp(block.num_channels, 0, m_channels);
    // The copy is split at the wrap: with size 1024, w 1000 and n 100, 24 frames go at the end and
    // 76 at the start.
    const int first = std::min(n, m_ring_size - w);
    for (int c = 0; c < m_channels; ++c) {
        float* ring = m_ring.data() + size_t(c) * size_t(m_ring_size);
        // A block with fewer channels than the ring leaves silence on the
        // rest, not the audio of one ring length ago.
        if (c < used) {
            std::memcpy(ring + w, block.channels[c], size_t(first) * sizeof(float));
            std::memcpy(ring, block.channels[c] + first, size_t(n - first) * sizeof(float));
        } else {
            std::memset(ring + w, 0, size_t(first) * sizeof(float));
            std::memset(ring, 0, size_t(n - first) * sizeof(float));
        }
    }
    // Release publishes the copied samples before the consumer can see the new write position.
    m_write.exchange((w + n) % m_ring_size, std::memory_order_release);
    return n;
}

void resampler_push(const std::shared_ptr<resampler_t>& r, const resampler_block_t& block,
                    const block_time_t* time) noexcept {
    std::shared_lock lock(r->m_lock);
    // The src timestamp is recorded even when frames are dropped.
    if (time != nullptr) r->m_drift.src.add(*time);
    const int copied = r->rb_copy_from(block);
    // Read by resampler_has_room.
    r->m_all_accepted.store(copied >= block.num_frames, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Consumer

bool resampler_t::enough_input_locked() noexcept {
    // Once primed, the consumer keeps pulling without checking the threshold until an underrun or
    // a commit clears the flag.
    return m_primed.load(std::memory_order_relaxed) ||
           buffered() >= resampler_required_input(m_src, m_dst, has_converter());
}

int resampler_t::copy_out(const resampler_block_t& block, int frames, int& consumed) noexcept {
    const int r = m_read.load(std::memory_order_relaxed);
    // On the copy path each input frame gives one output frame, limited by what is buffered. Ring
    // channels beyond the block's count are skipped.
    const int n = std::min(frames, buffered());
    const int first = std::min(n, m_ring_size - r);
    const int used = std::clamp(block.num_channels, 0, m_channels);
    for (int c = 0; c < used; ++c) {
        const float* ring = m_ring.data() + size_t(c) * size_t(m_ring_size);
        std::memcpy(block.channels[c], ring + r, size_t(first) * sizeof(float));
        std::memcpy(block.channels[c] + first, ring, size_t(n - first) * sizeof(float));
    }
    consumed += n;
    return n;
}

bool resampler_t::convert_span(const resampler_block_t& block, int from, int length, int frames, double ratio,
                               int& produced, int& consumed) noexcept {
    const int used = std::clamp(block.num_channels, 0, m_channels);
    // The first call runs even when nothing is offered, so output can come from input the
    // converter already holds. Later rounds stop when nothing more is owed or the converter moved
    // nothing, so the loop cannot spin.
    for (bool first_call = true; produced < frames; first_call = false) {
        int room = frames - produced;
        // Missing channels share the spare buffer, so one round writes no more than it holds; 2048
        // frames owed with a 1024-frame spare take two rounds.
        if (used < m_channels) room = std::min(room, m_spare_frames);
        const size_t offer = soxr_input_offer(first_call, size_t(room), ratio, size_t(length));
        if (!first_call && offer == 0) break;
        for (int c = 0; c < m_channels; ++c) {
            // Input pointers are rebuilt each round because from advances by the frames consumed.
            m_vr_in[size_t(c)] = m_ring.data() + size_t(c) * size_t(m_ring_size) + from;
            m_vr_out[size_t(c)] = c < used ? block.channels[c] + produced : m_spare.data();
        }
        size_t in_done = 0;
        size_t out_done = 0;
        m_vr->process(m_vr_in.data(), offer, &in_done, m_vr_out.data(), size_t(room), &out_done);
        produced += int(out_done);
        consumed += int(in_done);
        from += int(in_done);
        length -= int(in_done);
        if (!first_call && in_done == 0 && out_done == 0) break;
    }
    return length == 0;
}

int resampler_t::convert_out(const resampler_block_t& block, int frames, int& consumed) noexcept {
    // consumed is 0 when called from resampler_pull, so r is the read position.
    const int r = (m_read.load(std::memory_order_relaxed) + consumed) % m_ring_size;
    // Acquire pairs with the producer's release, making the frames up to w readable.
    const int w = m_write.load(std::memory_order_acquire);
    // Input frames per output frame as the converter runs now.
    const double ratio = m_src.clock != m_dst.clock ? m_ratio : nominal_ratio(m_src, m_dst);
    int produced = 0;
    // w == r means the ring is empty: the span has length 0 and is still run once.
    if (w >= r) {
        convert_span(block, r, w - r, frames, ratio, produced, consumed);
    } else if (convert_span(block, r, m_ring_size - r, frames, ratio, produced, consumed)) {
        // The second part follows only once the first is used up, or the
        // ring's order would be broken.
        convert_span(block, 0, w, frames, ratio, produced, consumed);
    }
    return produced;
}

int32_t resampler_pull(const std::shared_ptr<resampler_t>& r, const resampler_block_t& block,
                       const block_time_t* time) noexcept {
    std::shared_lock lock(r->m_lock);
    if (r->m_ring_size == 0) return 0;
    if (!r->enough_input_locked()) return 0;
    // Set before converting; it is cleared again below if the pull comes up short.
    r->m_primed.store(true, std::memory_order_relaxed);

    const int frames = std::max(block.num_frames, 0);
    bool convert = false;
    // With different clocks but no time, the rates alone decide, so equal rates copy.
    if (r->m_src.clock != r->m_dst.clock && time != nullptr) {
        r->m_drift.dst.add(*time);
        if (resampler_time_drift_conclude_ratio(r->m_drift)) {
            if (r->m_vr) {
                // The concluded drift scales the nominal ratio, for example 0.91875 × 1.0001 =
                // 0.918841875. m_ratio keeps it for convert_out.
                const double ratio = nominal_ratio(r->m_src, r->m_dst) * r->m_drift.ratio;
                r->m_vr->set_io_ratio(ratio, size_t(frames));
                r->m_ratio = ratio;
            }
            // The estimator restarts, so the next correction comes from a fresh measurement.
            r->m_drift.reset();
        }
        convert = true;
    } else {
        convert = r->m_src.rate != r->m_dst.rate;
    }

    int consumed = 0;
    int produced = 0;
    // If conversion is wanted but no converter was built, frames are copied unconverted.
    if (convert && r->has_converter()) {
        produced = r->convert_out(block, frames, consumed);
    } else {
        produced = r->copy_out(block, frames, consumed);
    }
    // The frames consumed by all spans are released in one step, handing their room back to the
    // producer.
    r->m_read.exchange((r->m_read.load(std::memory_order_relaxed) + consumed) % r->m_ring_size,
                       std::memory_order_release);

    if (produced < frames) {
        // On an underrun, the next pulls wait for resampler_required_input frames again.
        r->m_primed.store(false, std::memory_order_relaxed);
        // Once per run (until the next reset or format change): a producer a
        // little slower than the consumer would otherwise log every block.
        if (r->m_underflow_logged.first())
            lgr_debug(lgr_area_audio, "resampler_pull: buffer underflow gotten: %d samples instead of: %d\n", produced,
                      frames);
    }
    return produced;
}

bool resampler_has_enough_input(const std::shared_ptr<resampler_t>& r) noexcept {
    std::shared_lock lock(r->m_lock);
    return r->enough_input_locked();
}

void resampler_reset(const std::shared_ptr<resampler_t>& r) {
    // Only positions and flags are cleared; the ring's memory, the converter, m_ratio and
    // m_all_accepted are kept.
    std::unique_lock lock(r->m_lock);
    r->m_read.store(0, std::memory_order_relaxed);
    r->m_write.store(0, std::memory_order_relaxed);
    r->m_primed.store(false, std::memory_order_relaxed);
    r->m_underflow_logged.reset();
    r->m_drift.reset();
}

bool resampler_has_room(const std::shared_ptr<resampler_t>& r) noexcept {
    std::shared_lock lock(r->m_lock);
    // For example, with a 4096-frame ring, 3000 buffered and a src block of 512, free room is 1095
    // ≥ 1024, so there is room.
    return r->m_all_accepted.load(std::memory_order_relaxed) ||
           r->free_room(r->buffered()) >= 2 * std::max(r->m_src.block_size, 0);
}

}  // namespace shared
