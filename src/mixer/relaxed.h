// A single value that one thread writes and others read without a lock:
// every load and store is a relaxed atomic access, so a reader sees either
// the old or the new value and nothing more is ordered by it.
//
// Threads: any. Never allocates, never blocks.
#pragma once

#include <atomic>
#include <cstdint>

template <class T>
class relaxed_tt {
public:
    relaxed_tt() noexcept : v_(T{}) {}
    relaxed_tt(T v) noexcept : v_(v) {}  // NOLINT: converting on purpose
    relaxed_tt(const relaxed_tt&) = delete;
    relaxed_tt& operator=(const relaxed_tt&) = delete;

    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }  // NOLINT
    relaxed_tt& operator=(T v) noexcept {
        store(v);
        return *this;
    }

private:
    std::atomic<T> v_;
};

// How many stores to watched_tt values the process has made (any thread,
// release order): a reader that keeps copies of many such values knows, from
// one load of it (acquire), whether any changed since it copied them.
inline std::atomic<uint64_t> watched_generation{0};

// A relaxed_tt whose every store also moves `watched_generation` forward.
// The same use as relaxed_tt: one thread writes, others read. Never
// allocates, never blocks.
template <class T>
class watched_tt {
public:
    watched_tt() noexcept : v_(T{}) {}
    watched_tt(T v) noexcept : v_(v) {}  // NOLINT: converting on purpose
    watched_tt(const watched_tt&) = delete;
    watched_tt& operator=(const watched_tt&) = delete;

    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept {
        v_.store(v, std::memory_order_relaxed);
        watched_generation.fetch_add(1, std::memory_order_release);
    }
    operator T() const noexcept { return load(); }  // NOLINT
    watched_tt& operator=(T v) noexcept {
        store(v);
        return *this;
    }

private:
    std::atomic<T> v_;
};
