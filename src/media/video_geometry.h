// Where a video picture lands on its surface: the fit that keeps its shape
// (bars above and below, or left and right) and the transform of the quad's
// corners to normalized device coordinates, turned by the stream's display
// matrix.
//
// Threads: pure functions, any thread. Failures: none; a degenerate size
// gives the unscaled fit {1, 1}.
#pragma once

#include <array>

namespace md {

// Scale of the quad in x and y: at most 1 each, and one of them 1.
struct video_fit_t {
    float sx = 1.0f;
    float sy = 1.0f;
};

// a = trunc(display width) / trunc(display height), w = surface width /
// height; a > w: {1, w / a}, else {a / w, 1}.
video_fit_t video_fit(float display_width, float display_height, float surface_width, float surface_height) noexcept;

// A 4 x 4 matrix in row-major order that maps a corner (x, y, 0, 1) of the
// quad to (sx (m0 x + m1 y), sy (m3 x + m4 y), 0, 1), from the row-major
// 3 x 3 display matrix m (only m0, m1, m3, m4 are used).
std::array<float, 16> video_to_ndc(const float display_matrix[9], video_fit_t fit) noexcept;

}  // namespace md
