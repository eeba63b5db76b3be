/*
 * Converts one channel buffer at a time between a driver's sample layout and 32-bit float, one
 * format per converter. Each converter is a stateless instance of one class template whose
 * parameters fix container size, significant bits, integer or float, and byte order; `if
 * constexpr` picks one code path per instance at compile time. asio_converter_for maps a format
 * number to its static instance. The buffer functions look the converter up on every call, log and
 * return when the format has none, and otherwise run its decode or encode.
 */
#include "devices/asio_convert/asio_convert.h"

#include <cstring>

#include "foundation/logger.h"

namespace {

// Reads `n` bytes as an unsigned integer, least significant first unless
// `big` says the first byte is the most significant.
template <int n, bool big>
inline uint32_t read_bytes(const unsigned char* p) noexcept {
    // Bytes 01 02 03 with n = 3 give 0x010203 when `big` is set and 0x030201 when it is not.
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int shift = big ? 8 * (n - 1 - i) : 8 * i;
        v |= static_cast<uint32_t>(p[i]) << shift;
    }
    return v;
}

// The inverse of read_bytes: writes the low `n` bytes of `v` in the same order and drops the
// higher bytes; n = 3, big, v = 0x12345678 writes 34 56 78.
template <int n, bool big>
inline void write_bytes(unsigned char* p, uint32_t v) noexcept {
    for (int i = 0; i < n; ++i) {
        const int shift = big ? 8 * (n - 1 - i) : 8 * i;
        p[i] = static_cast<unsigned char>(v >> shift);
    }
}

// Sign-extends the low `n` bytes of `v`.
template <int n>
inline int32_t sign_extend(uint32_t v) noexcept {
    if constexpr (n == 4) {
        return static_cast<int32_t>(v);
    } else {
        // Flipping the sign bit and then subtracting it leaves positive values unchanged and
        // borrows through the upper bits for negative ones: for n = 3, 0xFFFFFF gives -1 and
        // 0x7FFFFF stays 8388607.
        const uint32_t sign = 1u << (8 * n - 1);
        return static_cast<int32_t>((v ^ sign) - sign);
    }
}

// NaN has no integer meaning; it is sent as silence rather than letting the
// conversion to an integer be undefined.
inline float limit_unit(float x) noexcept {
    // NaN fails both comparisons, so it reaches the self-inequality test; infinities are clamped
    // by the first two tests.
    if (x > 1.0f) return 1.0f;
    if (x < -1.0f) return -1.0f;
    if (x != x) return 0.0f;
    return x;
}

// `bytes` is the container size and the stride between samples, `bits` the significant bits, and
// `swap` selects the order in which the first byte is the most significant.
template <int bytes, int bits, bool is_float, bool swap>
class asio_converter_tt final : public sample_converter_it {
    // The bytes that carry data, e.g. 18 bits give 3 and 16 give 2; only these are read or
    // written, from the start of each container.
    static constexpr int data_bytes = (bits + 7) / 8;

public:
    void decode(float* dst, const void* src, int frames) const noexcept override {
        const auto* in = static_cast<const unsigned char*>(src);
        // Native-order float32 is a plain bit copy; the guard keeps a zero or negative count from
        // becoming a size_t length.
        if constexpr (is_float && bytes == 4 && !swap) {
            if (frames > 0) std::memcpy(dst, src, static_cast<size_t>(frames) * 4);
        } else if constexpr (is_float && bytes == 4) {
            for (int i = 0; i < frames; ++i) {
                const uint32_t v = read_bytes<4, true>(in + i * 4);
                std::memcpy(&dst[i], &v, 4);
            }
        } else if constexpr (is_float) {
            for (int i = 0; i < frames; ++i) {
                uint64_t v = 0;
                if constexpr (swap) {
                    for (int k = 0; k < 8; ++k) v = (v << 8) | in[i * 8 + k];
                } else {
                    std::memcpy(&v, in + i * 8, 8);
                }
                double d;
                std::memcpy(&d, &v, 8);
                dst[i] = static_cast<float>(d);
            }
        } else if constexpr (bits == 32) {
            // 2^-31 on both sides maps INT32_MIN to exactly -1.0 and INT32_MAX to just under +1.0.
            constexpr float scale = 1.0f / 2147483648.0f;
            for (int i = 0; i < frames; ++i) {
                const int32_t s = sign_extend<4>(read_bytes<4, swap>(in + i * bytes));
                dst[i] = static_cast<float>(s) * scale;
            }
        } else {
            // With 16 bits, pos = 32767 and neg = 32768, so 32767 gives 1.0 and -32768 gives -1.0;
            // zero takes the neg branch and yields 0.
            constexpr float pos = static_cast<float>((1 << (bits - 1)) - 1);
            constexpr float neg = static_cast<float>(1 << (bits - 1));
            for (int i = 0; i < frames; ++i) {
                const int32_t s = sign_extend<data_bytes>(read_bytes<data_bytes, swap>(in + i * bytes));
                dst[i] = s > 0 ? static_cast<float>(s) / pos : static_cast<float>(s) / neg;
            }
        }
    }

    void encode(void* dst, const float* src, int frames) const noexcept override {
        auto* out = static_cast<unsigned char*>(dst);
        if constexpr (is_float && bytes == 4 && !swap) {
            if (frames > 0) std::memcpy(dst, src, static_cast<size_t>(frames) * 4);
        } else if constexpr (is_float && bytes == 4) {
            for (int i = 0; i < frames; ++i) {
                uint32_t v;
                std::memcpy(&v, &src[i], 4);
                write_bytes<4, true>(out + i * 4, v);
            }
        } else if constexpr (is_float) {
            for (int i = 0; i < frames; ++i) {
                const double d = src[i];
                uint64_t v;
                std::memcpy(&v, &d, 8);
                if constexpr (swap) {
                    for (int k = 0; k < 8; ++k) out[i * 8 + k] = static_cast<unsigned char>(v >> (8 * (7 - k)));
                } else {
                    std::memcpy(out + i * 8, &v, 8);
                }
            }
        } else if constexpr (bits == 32) {
            for (int i = 0; i < frames; ++i) {
                const float x = src[i];
                int32_t s;
                // Clamping before the multiply matters because 1.0 * 2^31 does not fit an int32;
                // the largest float below 1 gives 2^31 - 128, which fits, and the cast truncates
                // towards zero.
                if (x >= 1.0f)
                    s = 2147483647;
                else if (x <= -1.0f)
                    s = -2147483647 - 1;
                else if (x != x)
                    s = 0;
                else
                    s = static_cast<int32_t>(x * 2147483648.0f);
                write_bytes<4, swap>(out + i * bytes, static_cast<uint32_t>(s));
            }
        } else {
            constexpr float pos = static_cast<float>((1 << (bits - 1)) - 1);
            constexpr float neg = static_cast<float>(1 << (bits - 1));
            for (int i = 0; i < frames; ++i) {
                const float x = limit_unit(src[i]);
                // With 16 bits, 0.5 gives 16383.5, truncated to 16383, and -1.0 gives -32768; only
                // the low data_bytes of `s` are written.
                const int32_t s = x > 0.0f ? static_cast<int32_t>(x * pos) : static_cast<int32_t>(x * neg);
                write_bytes<data_bytes, swap>(out + i * bytes, static_cast<uint32_t>(s));
            }
        }
    }
};

// Template arguments are container bytes, significant bits, float flag and swap flag; the MSB
// formats set swap. The converters have no members, so concurrent calls share nothing mutable.
const asio_converter_tt<2, 16, 0, 1> conv_int16_msb;
const asio_converter_tt<3, 24, 0, 1> conv_int24_msb;
const asio_converter_tt<4, 32, 0, 1> conv_int32_msb;
const asio_converter_tt<4, 32, 1, 1> conv_float32_msb;
const asio_converter_tt<8, 64, 1, 1> conv_float64_msb;
const asio_converter_tt<4, 16, 0, 1> conv_int32_msb16;
const asio_converter_tt<4, 18, 0, 1> conv_int32_msb18;
const asio_converter_tt<4, 20, 0, 1> conv_int32_msb20;
const asio_converter_tt<4, 24, 0, 1> conv_int32_msb24;
const asio_converter_tt<2, 16, 0, 0> conv_int16_lsb;
const asio_converter_tt<3, 24, 0, 0> conv_int24_lsb;
const asio_converter_tt<4, 32, 0, 0> conv_int32_lsb;
const asio_converter_tt<4, 32, 1, 0> conv_float32_lsb;
const asio_converter_tt<8, 64, 1, 0> conv_float64_lsb;
const asio_converter_tt<4, 16, 0, 0> conv_int32_lsb16;
const asio_converter_tt<4, 18, 0, 0> conv_int32_lsb18;
const asio_converter_tt<4, 20, 0, 0> conv_int32_lsb20;
const asio_converter_tt<4, 24, 0, 0> conv_int32_lsb24;

}  // namespace

// Every value outside the enum, including the unused numbers 5 to 7, gives nullptr.
const sample_converter_it* asio_converter_for(int type) noexcept {
    switch (type) {
        case ASIOSTInt16MSB: return &conv_int16_msb;
        case ASIOSTInt24MSB: return &conv_int24_msb;
        case ASIOSTInt32MSB: return &conv_int32_msb;
        case ASIOSTFloat32MSB: return &conv_float32_msb;
        case ASIOSTFloat64MSB: return &conv_float64_msb;
        case ASIOSTInt32MSB16: return &conv_int32_msb16;
        case ASIOSTInt32MSB18: return &conv_int32_msb18;
        case ASIOSTInt32MSB20: return &conv_int32_msb20;
        case ASIOSTInt32MSB24: return &conv_int32_msb24;
        case ASIOSTInt16LSB: return &conv_int16_lsb;
        case ASIOSTInt24LSB: return &conv_int24_lsb;
        case ASIOSTInt32LSB: return &conv_int32_lsb;
        case ASIOSTFloat32LSB: return &conv_float32_lsb;
        case ASIOSTFloat64LSB: return &conv_float64_lsb;
        case ASIOSTInt32LSB16: return &conv_int32_lsb16;
        case ASIOSTInt32LSB18: return &conv_int32_lsb18;
        case ASIOSTInt32LSB20: return &conv_int32_lsb20;
        case ASIOSTInt32LSB24: return &conv_int32_lsb24;
        default: return nullptr;
    }
}

// The default of 4 covers Int32, Float32 and the 4-byte containers of 16 to 24 bits; the converter
// lookup gives 0 for anything unsupported.
int asio_sample_bytes(int type) noexcept {
    switch (type) {
        case ASIOSTInt16MSB:
        case ASIOSTInt16LSB: return 2;
        case ASIOSTInt24MSB:
        case ASIOSTInt24LSB: return 3;
        case ASIOSTFloat64MSB:
        case ASIOSTFloat64LSB: return 8;
        default: return asio_converter_for(type) != nullptr ? 4 : 0;
    }
}

void asio_decode_buffer(float* dst, const void* src, int type, int frames) noexcept {
    const sample_converter_it* conv = asio_converter_for(type);
    if (conv == nullptr) {
        lgr_error(lgr_area_audio, "asio_decode_buffer - unsupported/unknown ASIOSampleType format: %d", type);
        return;
    }
    conv->decode(dst, src, frames);
}

void asio_encode_buffer(void* dst, const float* src, int type, int frames) noexcept {
    const sample_converter_it* conv = asio_converter_for(type);
    if (conv == nullptr) {
        lgr_error(lgr_area_audio, "asio_encode_buffer - unsupported/unknown ASIOSampleType format: %d", type);
        return;
    }
    conv->encode(dst, src, frames);
}
