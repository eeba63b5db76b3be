/*
 * Uploads decoded video pictures into GL textures and decides whether a pixel format goes to the
 * YUV shader as planes or is first converted to RGBA. `video_gl_layout_of` describes each
 * supported 4:2:0 format, and `video_gl_path_of` uses that description with the transfer to pick
 * the path. `video_gl_picture_t` owns four textures, named by `create` and deleted by `release`.
 * `upload_planes` and `upload_rgba` check a frame's line sizes before `upload` remakes or refills
 * one texture.
 */
#include "views/video/video_gl_upload.h"

#include <epoxy/gl.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace md {

video_gl_layout_t video_gl_layout_of(int32_t format) noexcept
{
    switch (AVPixelFormat(format)) {
    case AV_PIX_FMT_YUV420P:
    // Each entry is planes, interleaved chroma, bytes per sample and the sample scale; the scales
    // are explained by the comment on `sample_scale`.
    case AV_PIX_FMT_YUVJ420P: return {true, false, 1, 1.0f};
    case AV_PIX_FMT_NV12: return {true, true, 1, 1.0f};
    case AV_PIX_FMT_YUV420P10LE: return {true, false, 2, 65535.0f / 1023.0f};
    case AV_PIX_FMT_P010LE: return {true, true, 2, 65535.0f / 65472.0f};
    default: return {};
    }
}

video_gl_path_e video_gl_path_of(int32_t format, int32_t color_trc) noexcept
{
    const video_gl_layout_t layout = video_gl_layout_of(format);
    if (!layout.planes) return video_gl_path_e::convert;
    const bool hdr = color_trc == AVCOL_TRC_SMPTE2084 || color_trc == AVCOL_TRC_ARIB_STD_B67;
    // Only 10-bit HDR is converted: a 10-bit PQ picture goes to `convert`, an 8-bit PQ or any SDR
    // 4:2:0 picture goes to `planes`.
    return layout.bytes_per_sample > 1 && hdr ? video_gl_path_e::convert : video_gl_path_e::planes;
}

void video_gl_picture_t::create()
{
    for (auto& t : textures_) {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // The size and format are reset to zero, so the first upload into each texture takes the
        // glTexImage2D branch.
        t = texture_t{};
        t.name = name;
    }
}

void video_gl_picture_t::release()
{
    for (auto& t : textures_) {
        if (t.name != 0) {
            GLuint name = t.name;
            glDeleteTextures(1, &name);
        }
        // The name is reset too, so `created` turns false and a second release deletes nothing.
        t = texture_t{};
    }
}

bool video_gl_picture_t::upload(texture_e which, const plane_t& plane, int32_t width, int32_t height,
                                const uint8_t* data, int32_t linesize)
{
    texture_t& t = textures_[which];
    glBindTexture(GL_TEXTURE_2D, t.name);
    // Alignment 1 because the row length below fixes the row stride on its own.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Row length is in pixels: a 16-bit luma plane with 2048-byte lines gives 1024, and a p010
    // chroma plane with 4 bytes per pixel and 3840-byte lines gives 960.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, linesize / plane.bytes_per_pixel);
    bool ok = true;
    if (t.width != width || t.height != height || t.internal_format != plane.internal_format) {
        // Only a new texture is checked: glGetError waits for GL's own
        // thread where the driver runs one, and refilling a texture GL made
        // does not fail. Errors left by others are taken first (a bounded
        // number: a lost context may answer with one forever).
        for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
        }
        glTexImage2D(GL_TEXTURE_2D, 0, plane.internal_format, width, height, 0, plane.format, plane.type, data);
        ok = glGetError() == GL_NO_ERROR;
        // After a refusal the size is zeroed, so the next upload tries to make the texture again
        // instead of refilling one that was never made.
        t.width = ok ? width : 0;
        t.height = ok ? height : 0;
        t.internal_format = ok ? plane.internal_format : 0;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, plane.format, plane.type, data);
    }
    // Restored to 0 so later uploads in this context read tightly packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return ok;
}

bool video_gl_picture_t::upload_planes(const AVFrame* f)
{
    const video_gl_layout_t layout = video_gl_layout_of(f->format);
    if (!created() || !layout.planes) return false;
    const int32_t b = layout.bytes_per_sample;
    // Luma is one channel: R8 with bytes for 8-bit formats, R16 with shorts for 10-bit ones.
    const plane_t luma{b == 1 ? GL_R8 : GL_R16, GL_RED, b == 1 ? GLenum(GL_UNSIGNED_BYTE) : GLenum(GL_UNSIGNED_SHORT), b};
    // Interleaved chroma takes two channels per pixel (RG8 or RG16, so 2 or 4 bytes); planar
    // chroma uses the luma format.
    const plane_t chroma{layout.interleaved ? (b == 1 ? GL_RG8 : GL_RG16) : luma.internal_format,
                         layout.interleaved ? GLenum(GL_RG) : GLenum(GL_RED), luma.type,
                         layout.interleaved ? 2 * b : b};
    // GL takes a row length in whole pixels.
    auto fits = [](int32_t linesize, const plane_t& p) { return linesize > 0 && linesize % p.bytes_per_pixel == 0; };
    // Every plane is checked before anything is uploaded, so a refused picture leaves the textures
    // as they were.
    if (!fits(f->linesize[0], luma) || !fits(f->linesize[1], chroma)) return false;
    if (!layout.interleaved && !fits(f->linesize[2], chroma)) return false;
    // Chroma is half size, rounded up: a 1919 x 1081 picture has 960 x 541 chroma.
    const int cw = (f->width + 1) / 2;
    const int ch = (f->height + 1) / 2;
    bool ok = upload(y, luma, f->width, f->height, f->data[0], f->linesize[0]);
    ok = ok && upload(u, chroma, cw, ch, f->data[1], f->linesize[1]);
    // An interleaved picture puts U and V together in the `u` texture and leaves `v` untouched.
    if (!layout.interleaved) ok = ok && upload(v, chroma, cw, ch, f->data[2], f->linesize[2]);
    // The layout is recorded even when an upload failed, so `interleaved` and `sample_scale`
    // describe the last picture tried.
    layout_ = layout;
    return ok;
}

bool video_gl_picture_t::upload_rgba(const AVFrame* f)
{
    // Only RGBA with a positive line size that is a whole number of 4-byte pixels is accepted.
    if (!created() || f->format != AV_PIX_FMT_RGBA || f->linesize[0] <= 0 || f->linesize[0] % 4 != 0) return false;
    return upload(rgba, plane_t{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4}, f->width, f->height, f->data[0],
                  f->linesize[0]);
}

}  // namespace md
