/*
 * Carries audio from a source stream to a sink stream whose block sizes differ, through one ring
 * of float frames per source channel. `update_sn` sizes the ring from both sides' block sizes and
 * the extra delay, then starts it holding the target fill of silence. `push` writes at the write
 * index and `pull` reads at the read index; both take the lock shared, and indices only move
 * forward, with ring positions taken as index & mask. The three setters take the lock exclusively
 * and recompute the ring, so the ring's storage never changes under a running push or pull.
 */
#include "foundation/device_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "foundation/logger.h"

namespace {

// A zero count makes no call at all; the wrapping copies often pass one, e.g. a block ending
// exactly at the ring's end leaves a second part of 0 frames.
void copy_frames(float* dst, const float* src, uint32_t frames) noexcept {
    if (frames != 0) std::memcpy(dst, src, frames * sizeof(float));
}

void zero_frames(float* dst, uint32_t frames) noexcept {
    if (frames != 0) std::memset(dst, 0, frames * sizeof(float));
}

}  // namespace

// No lock is held here; nothing else can see the object yet.
device_buffer2_t::device_buffer2_t(device_buffer_param_t source, device_buffer_param_t sink)
    : m_source_param(source), m_sink_param(sink) {
    update_sn();
}

// Each failure leaves `m_valid` false, so `push` refuses blocks and `pull` delivers silence until
// a later recompute succeeds.
void device_buffer2_t::update_sn() {
    if (m_source_param.buffer_size <= 0 || m_sink_param.buffer_size <= 0) {
        lgr_error(lgr_area_audio,
                  "device_buffer2_t::update_sn, invalid buffer size: m_source_param.buffer_size: %d, "
                  "m_sink_param.buffer_size: %d",
                  m_source_param.buffer_size, m_sink_param.buffer_size);
        m_valid.store(false, std::memory_order_release);
        return;
    }
    // Example: source block 256, sink block 480, extra delay 0 gives target 960, twice the larger
    // block.
    const int64_t target =
        int64_t(std::max(m_source_param.buffer_size, m_sink_param.buffer_size)) * 2 + m_extra_delay;
    // A negative extra delay can eat the whole prefill; a ring of nothing
    // cannot carry a block.
    if (target < 1 || target > (int64_t(1) << 29)) {
        lgr_error(lgr_area_audio, "device_buffer2_t::update_sn, invalid target fill: %lld, extra delay: %d",
                  static_cast<long long>(target), m_extra_delay);
        m_valid.store(false, std::memory_order_release);
        return;
    }
    m_target_fill = static_cast<int32_t>(target);

    const int32_t fixed = m_fixed_size.load(std::memory_order_relaxed);
    // With the 960 above: bit_ceil(1920) = 2048, so the mask is 2047.
    uint32_t size = std::bit_ceil(static_cast<uint32_t>(m_target_fill) * 2u);
    if (fixed != 0) {
        // A fixed 4096 is taken; 1000 (not a power of two) or 512 (not above 960) is refused, and
        // the computed 2048 is kept.
        if (fixed > m_target_fill && std::has_single_bit(static_cast<uint32_t>(fixed))) {
            size = static_cast<uint32_t>(fixed);
        } else {
            lgr_error(lgr_area_audio,
                      "device_buffer2_t::update_sn, fixed size %d is not a power of two above the target "
                      "fill %d; using %u",
                      fixed, m_target_fill, size);
        }
    }
    m_size = size;
    m_mask = size - 1;

    // A negative channel count is treated as none. Each channel is a slice of `size` floats in one
    // block, with channel c starting at c * size.
    const int32_t channels = std::max(m_source_param.num_channels, 0);
    m_storage.assign(size_t(m_size) * size_t(channels), 0.0f);
    m_channels.resize(size_t(channels));
    for (int32_t c = 0; c < channels; ++c) m_channels[size_t(c)] = m_storage.data() + size_t(c) * m_size;

    // With the storage just zeroed, read 0 and write at the target fill mean the ring holds
    // exactly the target fill of silence.
    m_read.store(0, std::memory_order_relaxed);
    m_write.store(static_cast<uint32_t>(m_target_fill), std::memory_order_release);
    m_valid.store(true, std::memory_order_release);
}

bool device_buffer2_t::push(const float* const* inputs, uint32_t frames, int32_t num_inputs) noexcept {
    std::shared_lock lock(m_lock);
    if (!m_valid.load(std::memory_order_relaxed)) return false;

    const int32_t channels = static_cast<int32_t>(m_channels.size());
    const int32_t n = std::clamp(num_inputs, 0, channels);
    uint32_t take = frames;
    uint32_t skip = 0;
    const uint32_t block = static_cast<uint32_t>(m_source_param.buffer_size);
    // Example: block 256, 600 frames: take 256 and skip 344, so only the newest 256 frames are
    // written.
    if (uint64_t(frames) > uint64_t(block) * 2 || frames >= m_mask) {
        lgr_error(lgr_area_audio, "device_buffer2_t::push: to many samples received - buffer size: %d, num received frames: %d",
                  m_source_param.buffer_size, static_cast<int32_t>(frames));
        // A source block as large as the ring (only reachable with a
        // shrunken prefill) would write past it.
        take = std::min(block, m_mask);
        skip = frames - take;
    }

    bool accepted = true;
    const uint32_t w = m_write.load(std::memory_order_relaxed);
    const uint32_t r = m_read.load(std::memory_order_acquire);
    const uint32_t end = w + take;
    // The signed difference also catches a read index that has run ahead of the write index.
    const int32_t ahead = static_cast<int32_t>(end - r);
    if (ahead > static_cast<int32_t>(m_size) || ahead < 0) {
        // Overflow: the read index jumps to just the target fill behind the old write index. With
        // w 2000, r 0, take 256 and size 2048: ahead 2256 > 2048, so r becomes 1040 and after the
        // write the fill is 1216 (960 + 256).
        m_read.store(w - static_cast<uint32_t>(m_target_fill), std::memory_order_release);
        accepted = false;
    }

    const uint32_t start = w & m_mask;
    const uint32_t stop = end & m_mask;
    // Wrap: size 2048, w 1900, take 256 gives start 1900 and stop 108, so 148 frames go to the end
    // and 108 to the front.
    if (stop < start) {
        const uint32_t first = m_size - start;
        for (int32_t c = 0; c < channels; ++c) {
            float* ring = m_channels[size_t(c)];
            if (c < n) {
                copy_frames(ring + start, inputs[c] + skip, first);
                copy_frames(ring, inputs[c] + skip + first, stop);
            } else {
                zero_frames(ring + start, first);
                zero_frames(ring, stop);
            }
        }
    } else {
        for (int32_t c = 0; c < channels; ++c) {
            float* ring = m_channels[size_t(c)];
            if (c < n)
                copy_frames(ring + start, inputs[c] + skip, take);
            else
                zero_frames(ring + start, take);
        }
    }
    // Published last, with release, so `pull` never sees the new index before the frames it
    // covers.
    m_write.store(end, std::memory_order_release);
    return accepted;
}

uint32_t device_buffer2_t::pull(float* const* outputs, uint32_t frames, int32_t num_outputs, int32_t first_source,
                                int32_t first_output) noexcept {
    std::shared_lock lock(m_lock);
    if (!m_valid.load(std::memory_order_relaxed)) {
        for (int32_t c = 0; c < num_outputs; ++c) zero_frames(outputs[c], frames);
        return 0;
    }

    const int32_t channels = static_cast<int32_t>(m_channels.size());
    int32_t k = 0;
    // Example: 4 source channels, 2 outputs, first_source 1, first_output 1: k = min(4, 3) − 1 =
    // 2, then min(2, 1) = 1, so source channel 1 goes to output 1. A first channel equal to its
    // count is in range but gives k 0.
    if (first_source >= 0 && first_source <= channels && first_output >= 0 && first_output <= num_outputs) {
        k = std::min(channels, num_outputs + first_source) - first_source;
        k = std::min(k, num_outputs - first_output);
        k = std::max(k, 0);
    } else {
        // With k 0 and first_output 0, the final loop below zeroes every output.
        first_output = 0;
    }

    const uint32_t w = m_write.load(std::memory_order_acquire);
    const uint32_t r = m_read.load(std::memory_order_relaxed);
    int32_t signed_available = static_cast<int32_t>(w - r);
    // The producer keeps the fill within the ring; never copy more than the
    // ring holds, whatever the indices say.
    const uint32_t available = std::min<uint32_t>(signed_available < 0 ? 0u : uint32_t(signed_available), m_size);
    const uint32_t delivered = std::min(available, frames);

    const uint32_t start = r & m_mask;
    const uint32_t stop = (r + delivered) & m_mask;
    for (int32_t i = 0; i < k; ++i) {
        const float* ring = m_channels[size_t(first_source + i)];
        float* out = outputs[first_output + i];
        if (stop < start) {
            const uint32_t first = m_size - start;
            copy_frames(out, ring + start, first);
            copy_frames(out + first, ring, stop);
        } else {
            copy_frames(out, ring + start, delivered);
        }
        zero_frames(out + delivered, frames - delivered);
    }
    // When the producer has just resynchronised the read index after an
    // overflow, its value wins over ours.
    uint32_t expected = r;
    // If the producer has stored its resynchronised read index since our load, the exchange fails
    // and that index stays.
    m_read.compare_exchange_strong(expected, r + delivered, std::memory_order_release, std::memory_order_relaxed);

    // Outputs outside [first_output, first_output + k) get no source channel and are zeroed whole.
    for (int32_t c = 0; c < num_outputs; ++c)
        if (c < first_output || c >= first_output + k) zero_frames(outputs[c], frames);
    return delivered;
}

// The storage is cleared in place, so the channel pointers stay valid.
void device_buffer2_t::reset() noexcept {
    std::shared_lock lock(m_lock);
    std::fill(m_storage.begin(), m_storage.end(), 0.0f);
    m_read.store(0, std::memory_order_relaxed);
    m_write.store(static_cast<uint32_t>(m_target_fill), std::memory_order_release);
}

double device_buffer2_t::fill_level() noexcept {
    std::shared_lock lock(m_lock);
    // Unsigned subtraction, so the difference is right across index wrap-around.
    return static_cast<double>(m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire));
}

bool device_buffer2_t::is_filled() const noexcept {
    if (!m_valid.load(std::memory_order_acquire)) return false;
    // Cast to signed, so a read index ahead of the write index counts as not filled.
    const int32_t fill =
        static_cast<int32_t>(m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire));
    return fill >= m_target_fill;
}

// A repeated value returns before any recompute. After the recompute, the write index is set to
// `delay` while the read index stays 0.
void device_buffer2_t::set_extra_delay(int32_t delay) {
    std::unique_lock lock(m_lock);
    if (delay == m_extra_delay) return;
    m_extra_delay = delay;
    if (m_source_param.num_channels != 0) update_sn();
    m_write.store(static_cast<uint32_t>(delay), std::memory_order_release);
}

// Recomputes only once the source side has channels; `update_sn` also checks that both block sizes
// are positive.
void device_buffer2_t::set_sink_param(device_buffer_param_t param) {
    std::unique_lock lock(m_lock);
    m_sink_param = param;
    if (m_source_param.num_channels != 0) update_sn();
}

// Recomputes only once the sink side has channels; the ring's channel count comes from this source
// side.
void device_buffer2_t::set_source_param(device_buffer_param_t param) {
    std::unique_lock lock(m_lock);
    m_source_param = param;
    if (m_sink_param.num_channels != 0) update_sn();
}
