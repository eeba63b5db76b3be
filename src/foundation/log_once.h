// The logger's once-only flag (beside logger.h, which every file includes).
#pragma once

#include <atomic>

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
