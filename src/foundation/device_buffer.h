// A multichannel FIFO between two audio streams whose block sizes differ.
//
// One side (the source, typically a device callback) pushes blocks, the
// other (the sink, another device's callback) pulls blocks. The ring starts
// holding a prefill of silence large enough for either side's blocks, so that
// the sink does not starve while the source delivers.
//
// Threads: exactly one producer thread calls `push` and one consumer thread
// calls `pull`; they run at the same time (both take the lock shared) and
// never wait for each other. Reconfiguration (`set_extra_delay`,
// `set_sink_param`, `set_source_param`) may come from a third thread; it
// takes the lock exclusively and so waits for a running push or pull.
// `is_filled` and `set_fixed_size` take no lock.
//
// Indices run freely and wrap modulo 2^32; a ring position is index & mask.
// `push` and `pull` allocate nothing; allocation happens only when the ring
// is recomputed, under the exclusive lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

// One side's parameters.
struct device_buffer_param_t {
    int32_t num_channels = 0;  // 0: side not configured
    int32_t buffer_size = 0;   // block size in frames
};

class device_buffer2_t {
public:
    // Invalid until both sides are configured; `push` fails and `pull`
    // delivers silence meanwhile.
    device_buffer2_t() noexcept = default;
    // Copies both sides and recomputes the ring.
    device_buffer2_t(device_buffer_param_t source, device_buffer_param_t sink);

    device_buffer2_t(const device_buffer2_t&) = delete;
    device_buffer2_t& operator=(const device_buffer2_t&) = delete;

    // Producer thread. Copies `frames` frames of min(num_inputs, source
    // channels) channels into the ring; the other source channels get
    // silence. A block larger than twice the source block size (or not
    // smaller than the ring) is logged and only its last block-size frames
    // are kept. Returns false when the buffer is invalid, or when the block
    // would overflow the ring: then the oldest frames are dropped so that the
    // target fill precedes the new block, which is still written.
    bool push(const float* const* inputs, uint32_t frames, int32_t num_inputs) noexcept;

    // Consumer thread. Copies up to `frames` frames of source channels
    // first_source... into outputs first_output...; every other output
    // channel, and the frames beyond those available, are zeroed. Returns
    // the frames delivered (fewer than asked on underflow; 0 and silence
    // when invalid). A first channel outside its range copies nothing and
    // zeroes every output.
    uint32_t pull(float* const* outputs, uint32_t frames, int32_t num_outputs, int32_t first_source,
                  int32_t first_output) noexcept;

    // Any thread: restarts the ring at the target fill with silence. Holds
    // the lock only shared, so the caller makes sure no push or pull runs.
    void reset() noexcept;

    // Any thread: frames held (write index − read index).
    double fill_level() noexcept;

    // Any thread, lock-free: valid and holding at least the target fill.
    bool is_filled() const noexcept;

    // Any thread: forces the ring length at the next recompute (0: computed).
    // A length that is not a power of two larger than the target fill is
    // refused at the recompute with a log line, and the computed one is used.
    void set_fixed_size(int32_t size) noexcept { m_fixed_size.store(size, std::memory_order_relaxed); }

    // Control thread, exclusive: frames added to the target fill. A changed
    // value recomputes the ring and then starts its fill at `delay` frames.
    void set_extra_delay(int32_t delay);
    // Control thread, exclusive: store one side and recompute when the other
    // side is configured.
    void set_sink_param(device_buffer_param_t param);
    void set_source_param(device_buffer_param_t param);

    // Read-only views for owners and tests; not synchronised with a
    // concurrent reconfiguration.
    uint32_t size() const noexcept { return m_size; }
    uint32_t mask() const noexcept { return m_mask; }
    int32_t target_fill() const noexcept { return m_target_fill; }
    bool valid() const noexcept { return m_valid.load(std::memory_order_acquire); }

private:
    // Exclusive lock held (or constructor).
    void update_sn();

    std::atomic<uint32_t> m_write{0};
    std::atomic<uint32_t> m_read{0};
    std::shared_mutex m_lock;
    device_buffer_param_t m_source_param;
    device_buffer_param_t m_sink_param;
    int32_t m_extra_delay = 0;
    std::vector<float> m_storage;
    std::vector<float*> m_channels;
    uint32_t m_size = 0;
    uint32_t m_mask = 0;
    int32_t m_target_fill = 0;
    std::atomic<bool> m_valid{false};
    std::atomic<int32_t> m_fixed_size{0};
};
