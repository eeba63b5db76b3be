#include "codecs/resampler_vr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace shared {

namespace {

// Taps at a ratio of 1; a downsampling kernel is longer by the ratio.
constexpr int base_taps = 64;
// The window's shape for about 90 dB of stop band at this length.
constexpr double kaiser_beta = 8.96;
// Output frames whose kernels one pass builds before applying them.
constexpr size_t chunk = 256;

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

float dot(const float* x, const float* k, int n) noexcept {
#if defined(__SSE__)
    __m128 a0 = _mm_setzero_ps(), a1 = a0;
    for (int j = 0; j < n; j += 8) {
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + j), _mm_loadu_ps(k + j)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + j + 4), _mm_loadu_ps(k + j + 4)));
    }
    alignas(16) float s[4];
    _mm_store_ps(s, _mm_add_ps(a0, a1));
    return (s[0] + s[1]) + (s[2] + s[3]);
#else
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += x[j] * k[j];
    return s;
#endif
}

}  // namespace

vr_converter_t::vr_converter_t(int channels, double in_rate, double out_rate, size_t max_input)
    : channels_(std::max(channels, 0)) {
    const double down = in_rate > 0 && out_rate > 0 ? std::min(1.0, out_rate / in_rate) : 1.0;
    taps_ = int(std::ceil(base_taps / down / 8.0)) * 8;
    // The cut-off (-6 dB) at the lower Nyquist frequency, in cycles per
    // input frame.
    const double fc = 0.5 * down;
    const int half = taps_ / 2;
    table_.assign(size_t(phases + 1) * size_t(taps_), 0.0f);
    const double i0_beta = bessel_i0(kaiser_beta);
    std::vector<double> h(static_cast<size_t>(taps_));
    for (int p = 0; p <= phases; ++p) {
        const double f = double(p) / phases;
        float* k = table_.data() + size_t(p) * size_t(taps_);
        double sum = 0.0;
        for (int j = 0; j < taps_; ++j) {
            // Tap j meets input frame floor(pos) - half + 1 + j.
            const double d = f + half - 1 - j;
            const double x = 2.0 * fc * d;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            const double r = d / half;
            const double w = std::fabs(r) >= 1.0 ? 0.0 : bessel_i0(kaiser_beta * std::sqrt(1.0 - r * r)) / i0_beta;
            h[size_t(j)] = 2.0 * fc * sinc * w;
            sum += h[size_t(j)];
        }
        // Unit gain at every phase: no ripple at the frame rate.
        for (int j = 0; j < taps_; ++j) k[j] = float(h[size_t(j)] / sum);
    }
    kernel_.assign(chunk * size_t(taps_), 0.0f);
    cap_ = size_t(taps_) + max_input + 2 * chunk;
    buf_.assign(cap_ * size_t(channels_), 0.0f);
    // Silence before the first frame, so that the first output is centred on it.
    filled_ = size_t(half - 1);
    pos_ = double(half - 1);
    if (in_rate > 0 && out_rate > 0) ratio_ = target_ = in_rate / out_rate;
}

void vr_converter_t::set_io_ratio(double ratio, size_t slew) noexcept {
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return;
    target_ = ratio;
    if (slew == 0) {
        ratio_ = ratio;
        slew_left_ = 0;
    } else {
        slew_step_ = (target_ - ratio_) / double(slew);
        slew_left_ = slew;
    }
}

void vr_converter_t::process(const float* const* in, size_t in_len, size_t* in_done, float* const* out,
                             size_t out_len, size_t* out_done) noexcept {
    const size_t take = std::min(in_len, cap_ - filled_);
    if (take > 0)
        for (int c = 0; c < channels_; ++c)
            std::memcpy(buf_.data() + size_t(c) * cap_ + filled_, in[c], take * sizeof(float));
    filled_ += take;
    *in_done = take;

    const int half = taps_ / 2;
    size_t produced = 0;
    size_t starts[chunk];
    while (produced < out_len) {
        // Kernels and input positions of the next output frames.
        size_t n = 0;
        const size_t want = std::min(chunk, out_len - produced);
        while (n < want) {
            const double base = std::floor(pos_);
            if (size_t(base) + size_t(half) >= filled_) break;  // its last input frame is not here yet
            const double fp = (pos_ - base) * phases;
            const int ph = std::min(int(fp), phases - 1);
            const float a = float(fp - ph);
            const float* k0 = table_.data() + size_t(ph) * size_t(taps_);
            const float* k1 = k0 + taps_;
            float* k = kernel_.data() + n * size_t(taps_);
            for (int j = 0; j < taps_; ++j) k[j] = k0[j] + a * (k1[j] - k0[j]);
            starts[n] = size_t(base) + 1 - size_t(half);
            ++n;
            pos_ += ratio_;
            if (slew_left_ > 0 && --slew_left_ == 0)
                ratio_ = target_;
            else if (slew_left_ > 0)
                ratio_ += slew_step_;
        }
        if (n == 0) break;
        for (int c = 0; c < channels_; ++c) {
            const float* x = buf_.data() + size_t(c) * cap_;
            float* o = out[c] + produced;
            for (size_t i = 0; i < n; ++i) o[i] = dot(x + starts[i], kernel_.data() + i * size_t(taps_), taps_);
        }
        produced += n;
    }
    *out_done = produced;

    // Drop the input no later output frame reaches.
    const double first = std::floor(pos_) + 1 - half;
    if (first > 0) {
        const size_t drop = std::min(size_t(first), filled_);
        if (drop > 0) {
            for (int c = 0; c < channels_; ++c) {
                float* x = buf_.data() + size_t(c) * cap_;
                std::memmove(x, x + drop, (filled_ - drop) * sizeof(float));
            }
            filled_ -= drop;
            pos_ -= double(drop);
        }
    }
}

}  // namespace shared
