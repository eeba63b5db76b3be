// A single value that one thread writes and others read without a lock:
// every load and store is a relaxed atomic access, so a reader sees either
// the old or the new value and nothing more is ordered by it.
//
// Threads: any. Never allocates, never blocks.
#pragma once

#include <atomic>
#include <cstdint>

// How many stores to watched_tt values the process has made (any thread,
// release order): a reader that keeps copies of many such values knows, from
// one load of it (acquire), whether any changed since it copied them.
inline std::atomic<uint64_t> watched_generation{0};

// `watched`: every store also moves `watched_generation` forward.
template <class T, bool watched = false>
class relaxed_tt {
public:
    relaxed_tt() noexcept : v_(T{}) {}
    relaxed_tt(T v) noexcept : v_(v) {}  // NOLINT: converting on purpose
    relaxed_tt(const relaxed_tt&) = delete;
    relaxed_tt& operator=(const relaxed_tt&) = delete;

    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept {
        v_.store(v, std::memory_order_relaxed);
        if constexpr (watched) watched_generation.fetch_add(1, std::memory_order_release);
    }
    operator T() const noexcept { return load(); }  // NOLINT
    relaxed_tt& operator=(T v) noexcept {
        store(v);
        return *this;
    }

private:
    std::atomic<T> v_;
};

// A relaxed value whose stores a keeper of copies can notice (see
// `watched_generation`).
template <class T>
using watched_tt = relaxed_tt<T, true>;
