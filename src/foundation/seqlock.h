// A small value shared between one writer and any number of readers without
// a lock: a sequence counter that is odd while the writer is storing.
//
// Readers copy the value and keep the copy only when the counter was even
// and unchanged around it. The words are atomics, so a reader that races a
// store reads stale or mixed words (never undefined behaviour) and throws
// them away. The audio thread uses `try_load`, which gives up after a few
// attempts instead of spinning behind a writer that was preempted halfway.
//
//     seqlock_tt<snapshot_t> shared;
//     shared.store({position, time});        // writer thread(s), serialized by the caller
//     snapshot_t s;
//     if (!shared.try_load(s)) s = last_good; // audio thread
//
// Threads: `store` from one thread at a time (the caller serializes
// writers); `load` and `try_load` from any thread. None of them allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

template <class T>
class seqlock_tt {
    static_assert(std::is_trivially_copyable_v<T>, "seqlock_tt copies its value word by word");
    static constexpr size_t words = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

public:
    explicit seqlock_tt(const T& initial = T{}) noexcept { store(initial); }
    seqlock_tt(const seqlock_tt&) = delete;
    seqlock_tt& operator=(const seqlock_tt&) = delete;

    // Writer: publishes `value`. Never waits.
    void store(const T& value) noexcept {
        uint64_t buffer[words] = {};
        std::memcpy(buffer, &value, sizeof(T));
        const uint64_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        // Release stores: a reader that sees any of these words also sees
        // the odd counter stored above, and so discards a mixed copy.
        for (size_t i = 0; i < words; ++i) data_[i].store(buffer[i], std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }

    // Reader: one copy that no store overlapped, within `attempts` tries;
    // false (and `out` unchanged) when a writer kept it busy throughout.
    bool try_load(T& out, int attempts = 8) const noexcept {
        uint64_t buffer[words];
        for (int a = 0; a < attempts; ++a) {
            const uint64_t before = seq_.load(std::memory_order_acquire);
            if (before & 1u) continue;
            for (size_t i = 0; i < words; ++i) buffer[i] = data_[i].load(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) != before) continue;
            std::memcpy(&out, buffer, sizeof(T));
            return true;
        }
        return false;
    }

    // Reader off the audio thread: waits (yielding) until a clean copy.
    T load() const noexcept {
        T out{};
        while (!try_load(out)) std::this_thread::yield();
        return out;
    }

private:
    std::atomic<uint64_t> seq_{0};
    std::atomic<uint64_t> data_[words] = {};
};
