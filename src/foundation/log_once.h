// The logger's once-only flag (beside logger.h, which every file includes).
#pragma once

#include <atomic>
#include <cstdint>

// "Log this only once" for paths that run often, above all the audio thread:
// the first call of first() returns true, every later one false, on any
// thread, without a lock or an allocation. reset() arms it again (for
// example when a stream starts over). One flag per message:
//     static lgr_once_t once;
//     if (once.first()) lgr_error(lgr_area_audio, "...");
class lgr_once_t {
public:
    bool first() noexcept {
        return !done_.load(std::memory_order_relaxed) && !done_.exchange(true, std::memory_order_relaxed);
    }
    void reset() noexcept { done_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> done_{false};
};

// "Log this at most once per interval, with a count" for events that a peer
// can repeat at will (bad packets). `due` counts one event at the caller's
// monotonic time in ms and returns 0 while the interval since the last line
// runs, else how many events came since that line (this one included): the
// caller logs that number. The first event is always due. One thread at a
// time (the caller serializes); no lock, no allocation.
class lgr_every_t {
public:
    explicit lgr_every_t(uint64_t interval_ms) noexcept : interval_ms_(interval_ms) {}
    uint64_t due(uint64_t now_ms) noexcept {
        ++count_;
        if (logged_ && now_ms - last_ms_ < interval_ms_) return 0;
        logged_ = true;
        last_ms_ = now_ms;
        const uint64_t n = count_;
        count_ = 0;
        return n;
    }

private:
    uint64_t interval_ms_;
    uint64_t last_ms_ = 0;
    uint64_t count_ = 0;
    bool logged_ = false;
};
