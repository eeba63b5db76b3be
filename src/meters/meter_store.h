// Per-channel level store of one metered bus: a falling level and a held
// peak per channel, both linear sample amplitudes (1.0 = full scale).
//
// One writer (an audio thread) calls `update` once per block; readers (the
// GUI thread, through the mixer's meter data) look at the published pairs
// under `lock_read`. The store is double-buffered: the writer works on its
// own array under the working lock and publishes it only when the published
// lock is free at once, so a reader never delays the audio thread and never
// sees a half-copied array.
//
// Ballistics: the level rises at once with the block peak and falls by
// 11.8 dB per second; the peak holds the highest block peak for 0.8 s and
// then drops at once to the current block peak.
//
// Threads:
//   constructor, destructor   any thread, while no update runs
//   set_sample_rate            any thread; takes no lock (the rate is atomic)
//   resize, reset              GUI thread; wait on both locks (an update waits
//                              meanwhile on the working lock, briefly)
//   update                     the store's one writer thread; allocates nothing
//                              while the channel count stays at or below the
//                              count last given to `resize`
//   lock_read / read guard     any reader thread; shared lock
// Nothing fails; an update with more channels than `resize` gave meters only
// the first ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

class meter_store_t {
public:
    struct pair_t {
        float level = 0.0f;
        float peak = 0.0f;
    };

    // Holds the published lock shared for its life and shows the published
    // pairs. A default-made guard holds nothing.
    class read_guard_t {
    public:
        read_guard_t() = default;
        explicit read_guard_t(const meter_store_t& store) : store_(&store) { store.published_lock_.lock_shared(); }
        read_guard_t(read_guard_t&& o) noexcept : store_(o.store_) { o.store_ = nullptr; }
        read_guard_t& operator=(read_guard_t&&) = delete;
        read_guard_t(const read_guard_t&) = delete;
        ~read_guard_t() { release(); }

        void release() {
            if (store_ != nullptr) store_->published_lock_.unlock_shared();
            store_ = nullptr;
        }
        // The published pairs; empty for a guard that holds nothing.
        const std::vector<pair_t>& pairs() const { return store_ != nullptr ? store_->published_ : empty_; }

    private:
        const meter_store_t* store_ = nullptr;
        static inline const std::vector<pair_t> empty_{};
    };

    // The per-block working state of the writer.
    struct level_state_t {
        std::vector<float> block_peaks;
        std::vector<uint64_t> peak_stamps;
        std::atomic<uint64_t> hold_length{0};  // samples: 0.8 x rate, single precision, truncated
        uint64_t sample_counter = 0;
        int32_t last_block_length = 0;
        std::atomic<float> sample_rate{0.0f};
    };

    meter_store_t() = default;
    meter_store_t(float sample_rate, int32_t channels);
    meter_store_t(const meter_store_t&) = delete;
    meter_store_t& operator=(const meter_store_t&) = delete;

    void set_sample_rate(float rate);
    float sample_rate() const { return state_.sample_rate.load(std::memory_order_relaxed); }
    uint64_t hold_length() const { return state_.hold_length.load(std::memory_order_relaxed); }
    // Gives both arrays `channels` entries (negative counts as 0); existing
    // channels keep their values, new ones start at {0, 0}.
    void resize(int32_t channels);
    void reset();
    // Meters one block of `count` planar channels of `frames` samples.
    void update(const float* const* channels, int32_t count, int32_t frames);

    read_guard_t lock_read() const { return read_guard_t(*this); }
    static void unlock_read(read_guard_t& guard) { guard.release(); }

private:
    std::vector<pair_t> published_;
    mutable std::shared_mutex published_lock_;
    std::vector<pair_t> working_;
    std::shared_mutex working_lock_;
    level_state_t state_;
};
