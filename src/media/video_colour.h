// The YUV to RGB conversion of a picture as the video view's shader
// applies it: rgb = matrix * (yuv - offset), with y, u, v the code values
// over 2^bits - 1 (0..1). The bit depth is the pixel format's (8 when it
// has none): limited range puts black at 16 * 2^(bits - 8) and the chroma
// zero at 128 * 2^(bits - 8), so 10-bit planes get their own offsets and
// scales rather than the 8-bit ones.
//
// Matrix: BT.601 for smpte170m and bt470bg (and fcc), BT.2020 for bt2020
// ncl and cl, BT.709 for everything else (bt709, unspecified). Range:
// full only when stated (or for a J format); unspecified is limited.
//
// Threads: pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>

namespace md {

struct yuv_colour_t {
    std::array<float, 9> matrix{};  // row-major 3 x 3
    std::array<float, 3> offset{};
};

// From an AVColorSpace, an AVColorRange and an AVPixelFormat.
yuv_colour_t yuv_colour_of(int32_t color_space, int32_t color_range, int32_t pixel_format) noexcept;

}  // namespace md
