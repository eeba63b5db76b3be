// Resampler between two audio devices.
//
// Carries a multichannel stream from one device's callback (the producer,
// "src") to another's (the consumer, "dst"): `resampler_push` copies each
// input block into a ring, `resampler_pull` converts from the ring to the
// consumer's rate straight into the caller's buffers with the windowed-sinc
// converter of resampler_vr.h, whenever the rates differ or the two sides
// run on different clocks (clock identities differ: clock-drift
// compensation is configured). With different clocks its ratio follows the
// drift measured between the two devices (resampler_drift.h), corrected
// once every 90 s or so; with one clock it stays at the ratio of the rates.
// Its work is the same for every block (no converter that gathers input
// and then does a large batch at once on some blocks), and its delay is
// half its kernel, a few dozen frames.
//
// Before it produces anything, and again after every underrun and every
// change of parameters, the consumer waits until `resampler_required_input`
// frames are buffered (priming), so that conversion delay and block-size
// mismatch never starve it. The converter allocates only when it is made.
//
// Parameters change through short transactions: several changes made
// together on one thread lead to one rebuild of the converter and the ring.
//
//     {
//         shared::resampler_transaction_t t(resampler);
//         shared::resampler_set_src_params(resampler, input_side);
//         shared::resampler_set_dst_params(resampler, output_side);
//     }   // one commit here
//
// Threads: one producer thread pushes and one consumer thread pulls at the
// same time, both under the shared lock, through a single-producer
// single-consumer ring; neither allocates. Commits and resets take the lock
// exclusively (from any other thread) and so wait for a running push or
// pull. A thread that opens a transaction ends it on the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "codecs/resampler_drift.h"
#include "foundation/log_once.h"

// One side of the resampler.
struct resampler_params_t {
    double rate = 48000.0;          // the side's sample rate
    const void* device = nullptr;   // the device of that side; only compared
    const void* clock = nullptr;    // the device when drift compensation is configured, else null; only compared
    int32_t block_size = 512;       // the side's block size in frames

    bool operator==(const resampler_params_t&) const = default;
};

namespace shared {

// One audio block as the resampler sees it: planar float channels. Only
// min(num_channels, resampler channels) channels are used.
struct resampler_block_t {
    float* const* channels = nullptr;
    int32_t num_channels = 0;
    int32_t num_frames = 0;
};

class resampler_t;
class vr_converter_t;

// Made by `resampler_create` only (it needs a commit before use).
std::shared_ptr<resampler_t> resampler_create(int channels, const resampler_params_t& src,
                                              const resampler_params_t& dst);

class resampler_t {
public:
    explicit resampler_t(int channels);
    ~resampler_t();
    resampler_t(const resampler_t&) = delete;
    resampler_t& operator=(const resampler_t&) = delete;

    // Views for owners, tests and benchmarks; any thread, unsynchronised
    // with a concurrent commit.
    int channels() const noexcept { return m_channels; }
    int ring_size() const noexcept { return m_ring_size; }
    int buffered() const noexcept;
    bool has_converter() const noexcept { return m_vr != nullptr; }
    double current_ratio() const noexcept { return m_ratio; }
    bool all_accepted() const noexcept { return m_all_accepted.load(std::memory_order_relaxed); }

private:
    friend class resampler_transaction_t;
    friend void resampler_commit_transaction(const std::shared_ptr<resampler_t>& r, const resampler_params_t& src,
                                             const resampler_params_t& dst);
    friend resampler_params_t resampler_get_src_params(const std::shared_ptr<resampler_t>& r);
    friend resampler_params_t resampler_get_dst_params(const std::shared_ptr<resampler_t>& r);
    friend void resampler_push(const std::shared_ptr<resampler_t>& r, const resampler_block_t& block,
                               const block_time_t* time) noexcept;
    friend int32_t resampler_pull(const std::shared_ptr<resampler_t>& r, const resampler_block_t& block,
                                  const block_time_t* time) noexcept;
    friend bool resampler_has_enough_input(const std::shared_ptr<resampler_t>& r) noexcept;
    friend void resampler_reset(const std::shared_ptr<resampler_t>& r);
    friend bool resampler_has_room(const std::shared_ptr<resampler_t>& r) noexcept;

    int free_room(int buffered) const noexcept { return m_ring_size - buffered - 1; }
    bool enough_input_locked() noexcept;
    // Producer's copy into the ring; returns the frames copied.
    int rb_copy_from(const resampler_block_t& block) noexcept;
    // Consumer's moves out of the ring, from `consumed` frames past the read
    // position; they return the frames produced and add the frames consumed
    // to `consumed`. A block without channels sends every channel to the
    // spare buffer.
    int copy_out(const resampler_block_t& block, int frames, int& consumed) noexcept;
    int convert_out(const resampler_block_t& block, int frames, int& consumed) noexcept;
    // Runs the converter over ring span [from, from + length) into the
    // outputs from frame `produced` on, offering only the input still owed
    // at `ratio` input frames per output frame. Returns true once the span
    // is used up, false while some of it is left.
    bool convert_span(const resampler_block_t& block, int from, int length, int frames, double ratio,
                      int& produced, int& consumed) noexcept;

    resampler_params_t m_src;
    resampler_params_t m_dst;
    std::vector<float> m_ring;
    int m_ring_size = 0;
    int m_channels = 0;
    std::atomic<bool> m_primed{false};
    lgr_once_t m_underflow_logged;  // the underflow line, once until a reset or format change
    std::atomic<bool> m_all_accepted{true};
    std::atomic<int32_t> m_write{0};
    std::atomic<int32_t> m_read{0};
    std::unique_ptr<vr_converter_t> m_vr;  // null when the two sides need no conversion
    std::vector<const float*> m_vr_in;
    std::vector<float*> m_vr_out;
    // Where the converter writes the channels a short block does not carry.
    std::vector<float> m_spare;
    int m_spare_frames = 0;
    double m_ratio = 1.0;
    resampler_time_drift_t m_drift;
    std::shared_mutex m_lock;
};

// An open change of one resampler's parameters. Opening copies the current
// parameters; the setters below, called on the same thread, change the
// copies; the destructor commits them (one rebuild). A transaction opened on
// a thread that already holds one for the same resampler joins it (the outer
// one commits); one opened for another resampler commits on its own and the
// setters of that other resampler, meanwhile, commit at once.
class resampler_transaction_t {
public:
    struct state_t {
        std::shared_ptr<resampler_t> resampler;
        resampler_params_t src;
        resampler_params_t dst;
    };

    explicit resampler_transaction_t(std::shared_ptr<resampler_t> resampler);
    ~resampler_transaction_t();
    resampler_transaction_t(const resampler_transaction_t&) = delete;
    resampler_transaction_t& operator=(const resampler_transaction_t&) = delete;

    // The transaction open on this thread for `r`, or null.
    static state_t* current(const resampler_t* r) noexcept;

private:
    state_t m_state;
    bool m_in_slot = false;
    bool m_joined = false;
};

// Rebuilds `r` for new parameters: makes the converter (when the clocks or
// the rates differ), resizes the ring keeping the oldest buffered frames,
// stores both sides, resets the drift estimator and clears priming. Takes
// the lock exclusively. A converter that cannot be made is logged and the
// resampler copies without converting. Control thread.
void resampler_commit_transaction(const std::shared_ptr<resampler_t>& r, const resampler_params_t& src,
                                  const resampler_params_t& dst);

// Control thread. Inside a transaction of this thread for `r`: change its
// copy. Otherwise: a transaction of their own (one commit).
void resampler_set_src_params(const std::shared_ptr<resampler_t>& r, const resampler_params_t& params);
void resampler_set_dst_params(const std::shared_ptr<resampler_t>& r, const resampler_params_t& params);
// Any thread: a copy of one side, under the shared lock.
resampler_params_t resampler_get_src_params(const std::shared_ptr<resampler_t>& r);
resampler_params_t resampler_get_dst_params(const std::shared_ptr<resampler_t>& r);

// Producer thread. Adds `time` (may be null) to the src drift tracker and
// copies the block into the ring; frames that do not fit are dropped (the
// first time in the process this is logged). Unused ring channels get
// silence.
void resampler_push(const std::shared_ptr<resampler_t>& r, const resampler_block_t& block,
                    const block_time_t* time) noexcept;

// Consumer thread. Returns 0 and leaves the outputs untouched while priming.
// Otherwise converts (or copies, when no conversion is needed) up to
// `num_frames` frames into the block and returns how many; on an underrun
// the frames beyond those are left as they were and priming starts again.
// With different clocks and a `time`, feeds the dst drift tracker and
// applies a concluded drift with a slew over one block.
int32_t resampler_pull(const std::shared_ptr<resampler_t>& r, const resampler_block_t& block,
                       const block_time_t* time) noexcept;

// Any thread: primed, or at least `resampler_required_input` frames buffered.
bool resampler_has_enough_input(const std::shared_ptr<resampler_t>& r) noexcept;
// Control thread, exclusive: empty ring, priming, fresh drift estimate.
void resampler_reset(const std::shared_ptr<resampler_t>& r);
// Any thread: the last push fit whole, or there is room for two src blocks.
bool resampler_has_room(const std::shared_ptr<resampler_t>& r) noexcept;

// The frames the consumer waits for before it starts: enough for one
// consumer block in src frames or one src block, whichever is larger
// (twice when the two sides are different devices), plus the conversion's
// delay in src frames (half the converter's kernel; 0 without a converter).
int32_t resampler_required_input(const resampler_params_t& src, const resampler_params_t& dst, bool converter);

}  // namespace shared
