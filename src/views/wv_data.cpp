/*
 * Builds waveform points and reads them back. Samples are quantised by wv_quantise and grouped
 * into points by wv_peak_builder_t, which appends each finished point to a wv_data_t under that
 * waveform's mutex. slice and tail copy points into caller columns and pad every column that has
 * no point with the no-data pair. wv_recorded_data_t mixes each recorded block to mono in its
 * fixed 1024-float buffer and feeds the result to its builder one chunk at a time. mins and maxs
 * always grow together, so mins.size() stands for both.
 */
#include "views/wv_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>

int8_t wv_quantise(float x) noexcept {
    // NaN is the only value that is not equal to itself. std::clamp would pass NaN through, and
    // converting NaN to an integer is undefined behaviour.
    if (!(x == x)) return 0;
    const float c = std::clamp(x, -1.0f, 1.0f);
    // The cast truncates toward zero: 0.999 gives 126.87, so 126, and -1 gives -127, so -128 never
    // occurs.
    return static_cast<int8_t>(c * 127.0f);
}

wv_data_t::wv_data_t(std::string name, double points_per_second)
    : name_(std::move(name)), points_per_second_(points_per_second) {}

// The destructor lives with the store (wv_storage.cpp): it removes the map entry.

void wv_data_t::append(int8_t min, int8_t max) {
    std::lock_guard lock(mutex);
    mins.push_back(min);
    maxs.push_back(max);
}

void wv_data_t::copy_points(std::vector<int8_t>& out_mins, std::vector<int8_t>& out_maxs) {
    std::lock_guard lock(mutex);
    out_mins = mins;
    out_maxs = maxs;
}

size_t wv_data_t::size() {
    std::lock_guard lock(mutex);
    return mins.size();
}

namespace {

void fill_empty(int8_t* mins, int8_t* maxs, int32_t count) {
    if (count <= 0) return;
    std::memset(mins, static_cast<uint8_t>(wv_no_data_min), static_cast<size_t>(count));
    std::memset(maxs, static_cast<uint8_t>(wv_no_data_max), static_cast<size_t>(count));
}

}  // namespace

double wv_data_t::slice(int8_t* mins_out, int8_t* maxs_out, double time, int32_t width) {
    if (width <= 0) return 0.0;
    // x is the fractional point index under the left edge. At 20 points a second, time 0.1 and
    // width 10 give x = 2 - 5 = -3.
    const double x = time * points_per_second_ - width * 0.5;
    const double up = std::ceil(-x);
    // lead counts the columns left of point 0, clamped to 0..width. x = -2.5 gives ceil(2.5) = 3,
    // because columns 0 to 2 show points -3, -2 and -1.
    const int32_t lead = static_cast<int32_t>(std::min<double>(width, std::max(0.0, up)));
    fill_empty(mins_out, maxs_out, lead);
    int32_t count = 0;
    if (lead < width) {
        std::lock_guard lock(mutex);
        const int64_t len = static_cast<int64_t>(mins.size());
        const double xt = std::trunc(x);
        // When lead is 0, x is at least 0 and trunc equals floor. A negative x starts copying at
        // point 0, and an x past the end gives pos = len, so nothing is copied.
        const int64_t pos = xt <= 0.0 ? 0 : (xt >= static_cast<double>(len) ? len : static_cast<int64_t>(xt));
        // Copies at most width - lead points and stops at the last point. Because pos <= len, the
        // count is never negative: with len 20, x 15 and width 10, 5 points are copied.
        count = static_cast<int32_t>(std::min<int64_t>(len, pos + (width - lead)) - pos);
        if (count > 0) {
            std::memcpy(mins_out + lead, mins.data() + pos, static_cast<size_t>(count));
            std::memcpy(maxs_out + lead, maxs.data() + pos, static_cast<size_t>(count));
        }
    }
    // Columns right of the newest point, if any, get the no-data pair.
    fill_empty(mins_out + lead + count, maxs_out + lead + count, width - lead - count);
    // x = -2.5 returns -2 + 2.5 = 0.5, and a whole x returns 0.
    return std::ceil(x) - x;
}

void wv_data_t::tail(int8_t* mins_out, int8_t* maxs_out, int32_t width, int32_t pad) {
    if (width <= 0) return;
    pad = std::clamp(pad, 0, width);
    const int32_t a = width - pad;
    std::lock_guard lock(mutex);
    // Width 10, pad 3 and 4 points: a = 7 and n = 4, so columns 0 to 2 are empty, columns 3 to 6
    // hold the points, and columns 7 to 9 are padding.
    const int32_t n = static_cast<int32_t>(std::min<size_t>(mins.size(), static_cast<size_t>(a)));
    fill_empty(mins_out, maxs_out, a - n);
    if (n > 0) {
        std::memcpy(mins_out + (a - n), mins.data() + (mins.size() - n), static_cast<size_t>(n));
        std::memcpy(maxs_out + (a - n), maxs.data() + (maxs.size() - n), static_cast<size_t>(n));
    }
    fill_empty(mins_out + a, maxs_out + a, pad);
}

void wv_peak_builder_t::push_samples(wv_data_t& data, const float* samples, int32_t count, double samples_per_point) {
    // Below one sample a point would take no samples at all and never end.
    if (count <= 0 || !(samples_per_point >= 1.0)) return;
    auto take = [this](const float* s, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const int8_t v = wv_quantise(s[i]);
            if (v < min) min = v;
            if (v > max) max = v;
        }
    };
    auto finish = [this, &data] {
        data.append(min, max);
        min = 0;
        max = 0;
    };
    // First closes a point left open by the previous call, using up to remaining samples. If this
    // call runs out first, the point stays open.
    if (remaining != 0) {
        const int32_t n = std::min(remaining, count);
        take(samples, n);
        remaining -= n;
        if (remaining != 0) return;
        finish();
        samples += n;
        count -= n;
    }
    const double whole = std::floor(samples_per_point);
    // The cap keeps step + 1 within int32_t.
    const int32_t step = static_cast<int32_t>(std::min(whole, 2147483646.0));
    const double frac = samples_per_point - whole;
    while (count > 0) {
        // With samples_per_point 2.5, step is 2 and frac is 0.5. carry reaches 0.5 and then 1.0,
        // so points take 2, 3, 2, 3 samples. At 48000 Hz and 20 points a second, frac is 0 and
        // every point takes 2400 samples.
        carry += frac;
        int32_t e = step;
        if (carry >= 1.0) {
            carry -= 1.0;
            e = step + 1;
        }
        const int32_t t = std::min(e, count);
        take(samples, t);
        samples += t;
        count -= t;
        // A point cut short by the end of the samples keeps its min and max for the next call.
        if (t == e) finish();
        if (count == 0) {
            // This is 0 when the last point closed exactly at the end of the samples.
            remaining = e - t;
            return;
        }
    }
}

void wv_peak_builder_t::flush(wv_data_t& data) {
    // A nonzero remaining means a point has taken at least one sample without being closed.
    if (remaining == 0) return;
    data.append(min, max);
    remaining = 0;
    min = 0;
    max = 0;
}

wv_recorded_data_t::wv_recorded_data_t(std::shared_ptr<wv_data_t> data, double sample_rate, size_t reserve_points)
    : data_(std::move(data)), sample_rate_(sample_rate) {
    // Reserving under the mutex keeps this from racing with readers that take the same lock.
    std::lock_guard lock(data_->mutex);
    data_->mins.reserve(reserve_points);
    data_->maxs.reserve(reserve_points);
}

void wv_recorded_data_t::add_block(uint64_t, const float* const* channels, uint32_t channel_count, int32_t frames) {
    if (channels == nullptr || channel_count == 0 || frames <= 0) return;
    const double spp = sample_rate_ / data_->points_per_second();
    // chunk is 1024, the length of mixed_.
    constexpr int32_t chunk = static_cast<int32_t>(sizeof(mixed_) / sizeof(mixed_[0]));
    for (int32_t done = 0; done < frames; done += chunk) {
        const int32_t n = std::min(chunk, frames - done);
        std::fill(mixed_, mixed_ + n, 0.0f);
        for (uint32_t c = 0; c < channel_count; ++c) {
            const float* in = channels[c];
            // A null channel adds nothing but still counts in the divisor below.
            if (in == nullptr) continue;
            for (int32_t i = 0; i < n; ++i) mixed_[i] += in[done + i];
        }
        const float divisor = static_cast<float>(channel_count);
        for (int32_t i = 0; i < n; ++i) mixed_[i] /= divisor;
        // push_samples keeps the open point and carry across chunks and blocks, so chunk
        // boundaries do not change point lengths.
        builder_.push_samples(*data_, mixed_, n, spp);
    }
}
