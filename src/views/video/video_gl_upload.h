// The GL textures that hold one picture of the video view: three planes
// (Y, U, V) or Y + interleaved UV (nv12, p010) for 4:2:0 pictures, one RGBA8
// texture for converted ones. 8-bit planes go into R8 / RG8 textures,
// 10-bit planes as they are into R16 / RG16 textures (GL_UNSIGNED_SHORT),
// so a 10-bit picture needs no conversion on the CPU: the shader multiplies
// each sample by `sample_scale` to get the code value over 2^bits - 1 and
// applies the colour matrix of `yuv_colour_of` for that bit depth.
//
// A texture is made anew when the size or format changes and refilled in
// place otherwise; line sizes are passed to GL as row lengths, so rows are
// not copied on the CPU.
//
// Threads: `video_gl_layout_of` and `video_gl_path_of` are pure, any
// thread. The rest on the thread whose GL context is current (the GUI
// thread in "render"); the textures belong to that context. Failures:
// `upload_*` answer false for a picture they cannot take (another format,
// negative line sizes, line sizes that are no whole number of pixels) and
// upload nothing; they also answer false when GL refuses to make a texture
// (a plane may then hold part of the picture).
#pragma once

#include <cstdint>

struct AVFrame;

namespace md {

// How the samples of a pixel format reach the YUV shader.
struct video_gl_layout_t {
    bool planes = false;          // 4:2:0 planes the shader samples; false: convert to RGBA
    bool interleaved = false;     // U and V in one two-channel texture (nv12, p010)
    int32_t bytes_per_sample = 1; // 1: R8 / RG8 textures; 2: R16 / RG16
    // A texture sample (0..1) times this is the code value over 2^bits - 1:
    // 65535 / 1023 for 10 bits in the low bits of 16 (yuv420p10le), 65535 /
    // 65472 for 10 bits in the high bits (p010le), 1 for 8-bit planes.
    float sample_scale = 1.0f;
};

// yuv420p, yuvj420p, nv12 (8-bit); yuv420p10le, p010le (10-bit). Every
// other format: planes false.
video_gl_layout_t video_gl_layout_of(int32_t format) noexcept;

enum class video_gl_path_e : int32_t {
    planes,   // uploaded as they are and turned into RGB by the YUV shader
    convert,  // through the pixel converter to RGBA first
};

// The view's choice for a picture of this AVPixelFormat and transfer
// (AVColorTransferCharacteristic): planes for the formats of
// `video_gl_layout_of`, except 10-bit PQ and HLG material, whose transfer
// the converter maps to BT.709 (the shader keeps a picture's transfer).
video_gl_path_e video_gl_path_of(int32_t format, int32_t color_trc) noexcept;

class video_gl_picture_t {
public:
    enum texture_e { y, u, v, rgba, count };

    // Names the textures; needs a current context.
    void create();
    // Deletes the textures; needs the same context current.
    void release();
    bool created() const { return textures_[0].name != 0; }

    // A picture whose `video_gl_layout_of` has planes.
    bool upload_planes(const AVFrame* frame);
    // An AV_PIX_FMT_RGBA picture.
    bool upload_rgba(const AVFrame* frame);

    uint32_t texture(texture_e which) const { return textures_[which].name; }
    // The last planes were interleaved: U and V in the U texture.
    bool interleaved() const { return layout_.interleaved; }
    // The last planes' `video_gl_layout_t::sample_scale`.
    float sample_scale() const { return layout_.sample_scale; }

private:
    struct texture_t {
        uint32_t name = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t internal_format = 0;
    };
    struct plane_t {
        int32_t internal_format;
        uint32_t format;  // GL_RED, GL_RG or GL_RGBA
        uint32_t type;    // GL_UNSIGNED_BYTE or GL_UNSIGNED_SHORT
        int32_t bytes_per_pixel;
    };
    // False when the texture had to be made and GL refused it.
    bool upload(texture_e which, const plane_t& plane, int32_t width, int32_t height, const uint8_t* data,
                int32_t linesize);

    texture_t textures_[count];
    video_gl_layout_t layout_;
};

}  // namespace md
