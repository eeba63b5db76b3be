/*
 * Computes the scale that fits a picture of the given display size into a surface without changing
 * its shape, then folds that scale into the display matrix's 2 x 2 part.
 */
#include "media/video_geometry.h"

#include <cmath>

namespace md {

video_fit_t video_fit(float display_width, float display_height, float surface_width, float surface_height) noexcept
{
    const float dw = std::trunc(display_width);
    const float dh = std::trunc(display_height);
    if (!(dw > 0.0f && dh > 0.0f && surface_width > 0.0f && surface_height > 0.0f)) return {};
    const float a = dw / dh;
    const float w = surface_width / surface_height;
    // Example: 1920 x 1080 (a about 1.78) on a 4:3 surface (w about 1.33) is wider, so it gets {1,
    // 0.75}, with bars above and below.
    if (a > w) return {1.0f, w / a};
    return {a / w, 1.0f};
}

std::array<float, 16> video_to_ndc(const float m[9], video_fit_t fit) noexcept
{
    return {fit.sx * m[0], fit.sx * m[1], 0.0f, 0.0f,  //
            fit.sy * m[3], fit.sy * m[4], 0.0f, 0.0f,  //
            0.0f,          0.0f,          1.0f, 0.0f,  //
            0.0f,          0.0f,          0.0f, 1.0f};
}

}  // namespace md
