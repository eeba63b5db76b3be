// A frame tick driver and a clock the video player tests move by hand.
#pragma once

#include <functional>
#include <utility>

#include "media/video_player.h"

namespace media_test {

class manual_ticks_t : public md::frame_tick_driver_it {
public:
    void start(double period_sec, std::function<void()> tick) override {
        period = period_sec;
        tick_ = std::move(tick);
        ++starts;
    }
    void stop() override { tick_ = nullptr; }
    bool running() const { return tick_ != nullptr; }
    void fire() {
        if (tick_) {
            auto t = tick_;
            t();
        }
    }
    double period = -1.0;
    int starts = 0;

private:
    std::function<void()> tick_;
};

// Counts from the moment of `play_file`, like the monotonic clock.
struct test_clock_t : md::default_time_provider_t {
    double now = 100.0;
    double now_sec() override { return now; }
};

}  // namespace media_test
