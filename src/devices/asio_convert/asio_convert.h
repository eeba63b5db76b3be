// Sample converters between a driver's channel buffers and planar float.
//
// A driver chooses the sample format of each channel buffer (the `type` of its
// channel info, one of the `asio_sample_type_e` values); the rest of the
// program works on 32-bit float. One stateless converter exists per supported
// format. Integer formats scale by their positive full scale P = 2^(bits-1)-1
// for positive samples and by M = 2^(bits-1) otherwise, and clamp to -1..+1
// when encoding (truncating towards zero); 32-bit integers use 2^31 on both
// sides. Float formats pass through without range limiting.
//
// Threads: any; called on the driver's real-time thread once per channel per
// buffer half. No allocation, no locking; the only log line is for an
// unsupported format. `dst` and `src` never overlap.
#pragma once

#include <cstdint>

enum asio_sample_type_e : int {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
};

// One format's converter. No virtual destructor: the instances are static
// and never deleted.
class sample_converter_it {
public:
    // Driver buffer of `frames` samples to float.
    virtual void decode(float* dst, const void* src, int frames) const noexcept = 0;
    // Float to driver buffer of `frames` samples. In a 4-byte container of
    // fewer significant bits only the data bytes are written.
    virtual void encode(void* dst, const float* src, int frames) const noexcept = 0;

protected:
    ~sample_converter_it() = default;
};

// The converter of `type`, or nullptr when the format is not supported.
const sample_converter_it* asio_converter_for(int type) noexcept;

// Bytes one sample of `type` occupies in a driver buffer; 0 when unsupported.
int asio_sample_bytes(int type) noexcept;

// Decodes one channel buffer. An unsupported `type` writes nothing and logs
// "asio_decode_buffer - unsupported/unknown ASIOSampleType format: %d".
void asio_decode_buffer(float* dst, const void* src, int type, int frames) noexcept;

// Encodes one channel buffer. An unsupported `type` writes nothing and logs
// "asio_encode_buffer - unsupported/unknown ASIOSampleType format: %d".
void asio_encode_buffer(void* dst, const float* src, int type, int frames) noexcept;
