// The GL textures that hold one picture of the video view: three R8 planes
// (Y, U, V) or R8 + RG8 (nv12) for 8-bit 4:2:0 pictures, one RGBA8
// texture for converted ones. A texture is made anew when the size or
// format changes and refilled in place otherwise; line sizes are passed to
// GL as row lengths, so rows are not copied on the CPU.
//
// Threads: the thread whose GL context is current (the GUI thread in
// "render"); the textures belong to that context. Failures: `upload_*`
// answer false for a picture they cannot take (another format, negative
// line sizes) and upload nothing.
#pragma once

#include <cstdint>

struct AVFrame;

namespace md {

class video_gl_picture_t {
public:
    enum texture_e { y, u, v, rgba, count };

    // Names the textures; needs a current context.
    void create();
    // Deletes the textures; needs the same context current.
    void release();
    bool created() const { return textures_[0].name != 0; }

    // yuv420p, yuvj420p and nv12.
    static bool is_plane_format(int32_t format);
    bool upload_planes(const AVFrame* frame);
    // An AV_PIX_FMT_RGBA picture.
    bool upload_rgba(const AVFrame* frame);

    uint32_t texture(texture_e which) const { return textures_[which].name; }
    // The last planes were nv12: U and V interleaved in the U texture.
    bool interleaved() const { return interleaved_; }

private:
    struct texture_t {
        uint32_t name = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t internal_format = 0;
    };
    void upload(texture_e which, int32_t internal_format, uint32_t format, int32_t width, int32_t height,
                const uint8_t* data, int32_t linesize, int32_t bytes_per_pixel);

    texture_t textures_[count];
    bool interleaved_ = false;
};

}  // namespace md
