#include "views/video/video_gl_upload.h"

#include <epoxy/gl.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace md {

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
        t = texture_t{};
    }
}

bool video_gl_picture_t::is_plane_format(int32_t format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12;
}

void video_gl_picture_t::upload(texture_e which, int32_t internal_format, uint32_t format, int32_t width,
                                int32_t height, const uint8_t* data, int32_t linesize, int32_t bytes_per_pixel)
{
    texture_t& t = textures_[which];
    glBindTexture(GL_TEXTURE_2D, t.name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, linesize / bytes_per_pixel);
    if (t.width != width || t.height != height || t.internal_format != internal_format) {
        glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, format, GL_UNSIGNED_BYTE, data);
        t.width = width;
        t.height = height;
        t.internal_format = internal_format;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, data);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

bool video_gl_picture_t::upload_planes(const AVFrame* f)
{
    if (!created() || !is_plane_format(f->format) || f->linesize[0] <= 0 || f->linesize[1] <= 0) return false;
    const bool nv12 = f->format == AV_PIX_FMT_NV12;
    if (!nv12 && f->linesize[2] <= 0) return false;
    const int cw = (f->width + 1) / 2;
    const int ch = (f->height + 1) / 2;
    upload(y, GL_R8, GL_RED, f->width, f->height, f->data[0], f->linesize[0], 1);
    if (nv12) {
        upload(u, GL_RG8, GL_RG, cw, ch, f->data[1], f->linesize[1], 2);
    } else {
        upload(u, GL_R8, GL_RED, cw, ch, f->data[1], f->linesize[1], 1);
        upload(v, GL_R8, GL_RED, cw, ch, f->data[2], f->linesize[2], 1);
    }
    interleaved_ = nv12;
    return true;
}

bool video_gl_picture_t::upload_rgba(const AVFrame* f)
{
    if (!created() || f->format != AV_PIX_FMT_RGBA || f->linesize[0] <= 0) return false;
    upload(rgba, GL_RGBA8, GL_RGBA, f->width, f->height, f->data[0], f->linesize[0], 4);
    return true;
}

}  // namespace md
