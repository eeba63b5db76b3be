#include "meters/meter_store.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "foundation/samples.h"

meter_store_t::meter_store_t(float sample_rate, int32_t channels) {
    set_sample_rate(sample_rate);
    resize(channels);
}

void meter_store_t::set_sample_rate(float rate) {
    state_.sample_rate.store(rate, std::memory_order_relaxed);
    const float hold = 0.8f * rate;
    state_.hold_length.store(hold > 0.0f ? static_cast<uint64_t>(hold) : 0, std::memory_order_relaxed);
}

void meter_store_t::resize(int32_t channels) {
    const size_t n = static_cast<size_t>(std::max(channels, 0));
    std::unique_lock<std::shared_mutex> w(working_lock_);
    std::unique_lock<std::shared_mutex> p(published_lock_);
    working_.resize(n);
    published_.resize(n);
    // Sized here so that the writer never allocates.
    state_.block_peaks.resize(n, 0.0f);
    state_.peak_stamps.resize(n, 0);
}

void meter_store_t::reset() {
    std::unique_lock<std::shared_mutex> w(working_lock_);
    std::fill(working_.begin(), working_.end(), pair_t{});
    {
        std::unique_lock<std::shared_mutex> p(published_lock_);
        std::fill(published_.begin(), published_.end(), pair_t{});
    }
    std::fill(state_.block_peaks.begin(), state_.block_peaks.end(), 0.0f);
    std::fill(state_.peak_stamps.begin(), state_.peak_stamps.end(), 0);
    state_.sample_counter = 0;
    state_.last_block_length = 0;
}

void meter_store_t::update(const float* const* channels, int32_t count, int32_t frames) {
    if (frames <= 0) return;
    std::unique_lock<std::shared_mutex> w(working_lock_);
    const int32_t n = std::min<int32_t>(std::max(count, 0), static_cast<int32_t>(working_.size()));
    for (int32_t i = 0; i < n; ++i) state_.block_peaks[i] = shared::peak_abs(channels[i], frames);

    if (state_.last_block_length == 0) state_.last_block_length = frames;
    const float rate = state_.sample_rate.load(std::memory_order_relaxed);
    const float decay =
        rate > 0.0f ? std::pow(10.0f, -11.8f * static_cast<float>(state_.last_block_length) / rate / 20.0f) : 0.0f;
    const uint64_t hold = state_.hold_length.load(std::memory_order_relaxed);

    for (int32_t i = 0; i < n; ++i) {
        pair_t& pr = working_[i];
        const float bp = state_.block_peaks[i];
        pr.level *= decay;
        if (bp > pr.level) pr.level = bp;
        if (bp > pr.peak || state_.sample_counter - state_.peak_stamps[i] >= hold) {
            pr.peak = bp;
            state_.peak_stamps[i] = state_.sample_counter;
        }
    }
    state_.sample_counter += static_cast<uint64_t>(frames);
    state_.last_block_length = frames;

    if (published_lock_.try_lock()) {
        std::copy(working_.begin(), working_.begin() + n, published_.begin());
        published_lock_.unlock();
    }
}
