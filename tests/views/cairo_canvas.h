// An image surface to paint views into and read pixels back from.
#pragma once

#include <cstdint>
#include <cstring>

#include <cairo.h>

namespace views_test {

struct canvas_t {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    int width, height;
    canvas_t(int w, int h) : width(w), height(h) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cr = cairo_create(surface);
    }
    ~canvas_t() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    canvas_t(const canvas_t&) = delete;
    canvas_t& operator=(const canvas_t&) = delete;

    // 0xRRGGBBAA of a pixel (premultiplied in the surface; our colours are opaque).
    uint32_t at(int x, int y) {
        cairo_surface_flush(surface);
        const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        uint32_t argb;
        std::memcpy(&argb, row + x * 4, 4);
        return (argb << 8) | (argb >> 24);
    }
    // How many pixels in the box have this exact colour.
    int count(int x0, int y0, int x1, int y1, uint32_t rgba) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y) == rgba;
        return n;
    }
};

}  // namespace views_test
