/*
 * Tests the ASIO sample converters: asio_encode_buffer writes floats into each integer and float
 * sample type, asio_decode_buffer reads them back, and asio_sample_bytes and asio_converter_for
 * report container size and support. The helpers build expected container bytes from an integer
 * and run each conversion into a buffer prefilled with a marker, so any byte or sample the
 * converter leaves alone shows up. The tests cover full scale, clamping, truncation, padding
 * bytes, byte order, float round trips, unsupported types, zero frames and NaN.
 */
#include "devices/asio_convert/asio_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// One integer sample type as the tests expect it laid out; `bits` sets the full-scale values,
// while `data_bytes` sets how many bytes the converter must write.
struct int_format_t {
    int type;
    int bytes;       // container
    int data_bytes;  // significant bytes at the start of the container
    bool big;        // most significant byte first
    int bits;
};

// The 18- and 20-bit types fill three data bytes of a four-byte container, and the 16-bit-in-32
// types two, so the leftover bytes are padding the converter must not touch.
const int_format_t int_formats[] = {
    {ASIOSTInt16MSB, 2, 2, true, 16},   {ASIOSTInt24MSB, 3, 3, true, 24},   {ASIOSTInt32MSB, 4, 4, true, 32},
    {ASIOSTInt32MSB16, 4, 2, true, 16}, {ASIOSTInt32MSB18, 4, 3, true, 18}, {ASIOSTInt32MSB20, 4, 3, true, 20},
    {ASIOSTInt32MSB24, 4, 3, true, 24}, {ASIOSTInt16LSB, 2, 2, false, 16},  {ASIOSTInt24LSB, 3, 3, false, 24},
    {ASIOSTInt32LSB, 4, 4, false, 32},  {ASIOSTInt32LSB16, 4, 2, false, 16}, {ASIOSTInt32LSB18, 4, 3, false, 18},
    {ASIOSTInt32LSB20, 4, 3, false, 20}, {ASIOSTInt32LSB24, 4, 3, false, 24},
};

// The container bytes of integer `s` in `f`, with the bytes after the data
// bytes set to `pad`.
std::vector<unsigned char> container(const int_format_t& f, int64_t s, unsigned char pad) {
    std::vector<unsigned char> out(f.bytes, pad);
    // The cast keeps the two's-complement bits, so a negative sample yields sign bytes: -1 in
    // Int16LSB gives 0xFF, 0xFF.
    const auto u = static_cast<uint64_t>(s);
    for (int i = 0; i < f.data_bytes; ++i) {
        // Big-endian puts the top data byte first: 0x123456 in Int24MSB gives shifts 16, 8, 0, so
        // bytes 0x12, 0x34, 0x56.
        const int shift = f.big ? 8 * (f.data_bytes - 1 - i) : 8 * i;
        out[i] = static_cast<unsigned char>(u >> shift);
    }
    return out;
}

std::vector<unsigned char> encode(int type, const std::vector<float>& in, int sample_bytes, unsigned char fill) {
    // Prefilled with `fill` so padding bytes, and every byte for an unsupported type, keep that
    // value when the encoder skips them.
    std::vector<unsigned char> out(in.size() * sample_bytes, fill);
    asio_encode_buffer(out.data(), in.data(), type, static_cast<int>(in.size()));
    return out;
}

std::vector<float> decode(int type, const std::vector<unsigned char>& in, int frames) {
    // 99.0f marks samples the decoder never wrote.
    std::vector<float> out(frames, 99.0f);
    asio_decode_buffer(out.data(), in.data(), type, frames);
    return out;
}

// Each integer format: the full-scale values, clamping, truncation and the
// untouched padding bytes, in both directions, for 1 to 6 frames (tail loop
// alone and a four-sample group with a tail).
TEST(asio_convert, integer_formats_in_both_directions) {
    for (const auto& f : int_formats) {
        SCOPED_TRACE(f.type);
        ASSERT_EQ(asio_sample_bytes(f.type), f.bytes);
        // For 16 bits neg_full is 32768 and pos_full 32767, so rows at 2.0 and -3.0 must clamp to
        // these.
        const int64_t neg_full = int64_t{1} << (f.bits - 1);
        const int64_t pos_full = neg_full - 1;
        // float in, integer written
        struct enc_row_t { float x; int64_t s; };
        std::vector<enc_row_t> rows = {
            {0.0f, 0}, {1.0f, pos_full}, {-1.0f, -neg_full}, {2.0f, pos_full}, {-3.0f, -neg_full},
        };
        // 0.5 * 32767 is 16383.5, and the cast truncates to 16383, matching the truncation
        // asserted in int16_lsb_known_bytes.
        if (f.bits < 32) {
            rows.push_back({0.5f, static_cast<int64_t>(0.5f * static_cast<float>(pos_full))});
            rows.push_back({-0.5f, -neg_full / 2});
        } else {
            // At 32 bits pos_full rounds up to 2147483648.0f as a float, so half scale is exactly
            // 1073741824.
            rows.push_back({0.5f, 1073741824});
            rows.push_back({-0.5f, -1073741824});
        }
        // Each prefix of the rows is encoded separately, so frame counts from one up to all seven
        // rows are checked.
        for (size_t n = 1; n <= rows.size(); ++n) {
            std::vector<float> in;
            std::vector<unsigned char> want;
            for (size_t i = 0; i < n; ++i) {
                in.push_back(rows[i].x);
                auto c = container(f, rows[i].s, 0xAA);
                want.insert(want.end(), c.begin(), c.end());
            }
            EXPECT_EQ(encode(f.type, in, f.bytes, 0xAA), want) << "frames " << n;
        }
        // integer read, float out
        struct dec_row_t { int64_t s; float x; };
        // The expected values scale positive and negative samples differently: pos_full decodes to
        // exactly 1.0 below 32 bits, while -1 decodes to -1/neg_full; at 32 bits both divide by
        // 2^31.
        const dec_row_t drows[] = {
            {0, 0.0f},
            {pos_full, f.bits == 32 ? static_cast<float>(pos_full) / 2147483648.0f : 1.0f},
            {-neg_full, -1.0f},
            {-1, -1.0f / static_cast<float>(neg_full)},
        };
        std::vector<unsigned char> raw;
        for (const auto& r : drows) {
            // Padding set to 0x55 here so a decoder that read padding bytes would give wrong
            // values.
            auto c = container(f, r.s, 0x55);
            raw.insert(raw.end(), c.begin(), c.end());
        }
        const auto got = decode(f.type, raw, 4);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], drows[i].x) << "row " << i;
    }
}

TEST(asio_convert, int16_lsb_known_bytes) {
    const std::vector<unsigned char> raw = {0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00};
    const auto got = decode(ASIOSTInt16LSB, raw, 4);
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(got[1], -1.0f);
    EXPECT_EQ(got[2], -1.0f / 32768.0f);
    EXPECT_EQ(got[3], 0.0f);
    // 2.0 clamps to 0x7FFF, the same bytes as 1.0.
    const auto enc = encode(ASIOSTInt16LSB, {1.0f, 2.0f, -1.0f, 0.5f, -0.5f}, 2, 0);
    const std::vector<unsigned char> want = {0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0x3F, 0x00, 0xC0};
    EXPECT_EQ(enc, want);  // 16383 and -16384: truncated, not rounded
}

TEST(asio_convert, types_26_and_27_differ_in_scale) {
    // 524287 is the 20-bit positive full scale: read as 20-bit it is 1.0, read as 24-bit it is
    // 524287/8388607, about 0.0625.
    const auto raw = container({ASIOSTInt32LSB20, 4, 3, false, 20}, 524287, 0);
    EXPECT_EQ(decode(ASIOSTInt32LSB20, raw, 1)[0], 1.0f);
    EXPECT_NEAR(decode(ASIOSTInt32LSB24, raw, 1)[0], 0.0625f, 1e-6);
    EXPECT_EQ(decode(ASIOSTInt32LSB24, container({ASIOSTInt32LSB24, 4, 3, false, 24}, 8388607, 0), 1)[0], 1.0f);
}

TEST(asio_convert, int32_extremes_in_both_orders) {
    for (int type : {ASIOSTInt32LSB, ASIOSTInt32MSB}) {
        const bool big = type == ASIOSTInt32MSB;
        const auto enc = encode(type, {1.0f}, 4, 0);
        EXPECT_EQ(enc, container({type, 4, 4, big, 32}, 2147483647, 0));
        EXPECT_EQ(decode(type, container({type, 4, 4, big, 32}, -2147483648LL, 0), 1)[0], -1.0f);
    }
}

TEST(asio_convert, float_formats_in_both_directions) {
    const std::vector<float> values = {0.0f, 1.0f, -1.0f, 1.5f, -7.25f, 0.1f, 1e-30f};
    // Little-endian floats pass through unchanged, beyond full scale too.
    for (int type : {ASIOSTFloat32LSB, ASIOSTFloat64LSB, ASIOSTFloat32MSB, ASIOSTFloat64MSB}) {
        SCOPED_TRACE(type);
        const int bytes = asio_sample_bytes(type);
        const auto raw = encode(type, values, bytes, 0);
        const auto back = decode(type, raw, static_cast<int>(values.size()));
        // Compares the float bits, so 0.1 and 1e-30 must come back exactly through the 64-bit
        // types too.
        for (size_t i = 0; i < values.size(); ++i) {
            uint32_t a, b;
            std::memcpy(&a, &values[i], 4);
            std::memcpy(&b, &back[i], 4);
            EXPECT_EQ(a, b) << i;  // bit for bit
        }
    }
    // Byte layout of 1.5: float 0x3FC00000, double 0x3FF8000000000000.
    EXPECT_EQ(encode(ASIOSTFloat32MSB, {1.5f}, 4, 0), (std::vector<unsigned char>{0x3F, 0xC0, 0, 0}));
    EXPECT_EQ(encode(ASIOSTFloat32LSB, {1.5f}, 4, 0), (std::vector<unsigned char>{0, 0, 0xC0, 0x3F}));
    EXPECT_EQ(encode(ASIOSTFloat64MSB, {1.5f}, 8, 0), (std::vector<unsigned char>{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode(ASIOSTFloat64LSB, {1.5f}, 8, 0), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
    // The bytes are the double 2.5, decoded to float.
    EXPECT_EQ(decode(ASIOSTFloat64MSB, {0x40, 0x04, 0, 0, 0, 0, 0, 0}, 1)[0], 2.5f);
}

TEST(asio_convert, unsupported_types_and_zero_frames_write_nothing) {
    // None of these types has a converter, so size is 0, the fill bytes stay and the 99.0f markers
    // stay.
    for (int type : {5, 6, 7, 12, 15, 21, 23, 28, 32, 33, 40, -1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(asio_converter_for(type), nullptr);
        EXPECT_EQ(asio_sample_bytes(type), 0);
        const std::vector<float> in(4, 0.5f);
        EXPECT_EQ(encode(type, in, 4, 0x11), std::vector<unsigned char>(16, 0x11));
        EXPECT_EQ(decode(type, std::vector<unsigned char>(16, 0x22), 4), std::vector<float>(4, 99.0f));
    }
    for (const auto& f : int_formats) {
        // With zero frames nothing is read or written, even with a four-byte source.
        EXPECT_EQ(encode(f.type, {}, f.bytes, 0), std::vector<unsigned char>{});
        float out = 99.0f;
        asio_decode_buffer(&out, "\x01\x02\x03\x04", f.type, 0);
        EXPECT_EQ(out, 99.0f);
    }
}

TEST(asio_convert, nan_encodes_as_silence) {
    const float nan = std::nanf("");
    // NaN overwrites the 0xAA fill with zero bytes, the encoding of 0.
    EXPECT_EQ(encode(ASIOSTInt16LSB, {nan}, 2, 0xAA), (std::vector<unsigned char>{0, 0}));
    EXPECT_EQ(encode(ASIOSTInt32LSB, {nan}, 4, 0xAA), (std::vector<unsigned char>{0, 0, 0, 0}));
}

}  // namespace
