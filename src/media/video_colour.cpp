/*
 * Computes the YUV-to-RGB matrix and offsets the video view's shader applies. Luma weights come
 * from the colour space; the range comes from the stated range, or from a J format when unstated.
 * The scales and offsets come from the format's first-component bit depth.
 */
#include "media/video_colour.h"

#include "media/ffmpeg_compat.h"

namespace md {

yuv_colour_t yuv_colour_of(int32_t color_space, int32_t color_range, int32_t pixel_format) noexcept
{
    // BT.709 weights are the default for every colour space not listed below.
    float kr = 0.2126f;
    float kb = 0.0722f;
    switch (AVColorSpace(color_space)) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_FCC:
        kr = 0.299f;
        kb = 0.114f;
        break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        kr = 0.2627f;
        kb = 0.0593f;
        break;
    default: break;
    }
    const AVPixelFormat f = AVPixelFormat(pixel_format);
    const bool full = color_range == AVCOL_RANGE_JPEG ||
                      (color_range == AVCOL_RANGE_UNSPECIFIED &&
                       (f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P));
    const float kg = 1.0f - kr - kb;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    // Formats with no descriptor, or 8 bits or fewer, count as 8-bit, so `steps` is at least 1.
    const int bits = d != nullptr && d->nb_components > 0 && d->comp[0].depth > 8 ? d->comp[0].depth : 8;
    const float steps = float((1 << (bits - 8)));  // code values per 8-bit step
    const float top = float((1 << bits) - 1);
    // Code values over 2^bits - 1 to Y in 0..1 and Cb, Cr in -0.5..0.5.
    const float ys = full ? 1.0f : top / (219.0f * steps);
    const float cs = full ? 1.0f : top / (224.0f * steps);
    yuv_colour_t c;
    // With BT.709 limited 8-bit, Cr reaches R with cs × 2 × (1 − 0.2126) ≈ 1.138 × 1.5748 ≈ 1.792.
    c.matrix = {ys, 0.0f,                                 cs * 2.0f * (1.0f - kr),
                ys, -cs * 2.0f * kb * (1.0f - kb) / kg,   -cs * 2.0f * kr * (1.0f - kr) / kg,
                ys, cs * 2.0f * (1.0f - kb),              0.0f};
    const float zero = 128.0f * steps / top;
    c.offset = {full ? 0.0f : 16.0f * steps / top, zero, zero};
    return c;
}

}  // namespace md
