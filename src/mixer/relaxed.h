// A single value that one thread writes and others read without a lock:
// every load and store is a relaxed atomic access, so a reader sees either
// the old or the new value and nothing more is ordered by it.
//
// Threads: any. Never allocates, never blocks.
#pragma once

#include <atomic>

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
