/*
 * Translates between FFmpeg pixel formats and the player's colour-format numbers through two
 * separate switches, one for each direction. The switches share no table and are not exact
 * inverses, so a format must be added to both to survive a round trip. Input without a case gives
 * the other side's none value.
 */
#include "ostreo/r2/src/yuv2rgb/ffmpeg_color_format.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace velora {

uint32_t FFmpegColorFormat::colorFormatFromPixelFormat(int32_t pixelFormat) {
    switch (static_cast<AVPixelFormat>(pixelFormat)) {
        case AV_PIX_FMT_YUV420P:
        // The full-range variant shares number 1 with plain YUV420P, so the range is lost here:
        // YUVJ420P becomes 1, which maps back to YUV420P.
        case AV_PIX_FMT_YUVJ420P:
            return kColorFormatYUV420P;
        case AV_PIX_FMT_RGB24:
            return kColorFormatRGB24;
        case AV_PIX_FMT_BGR24:
            return kColorFormatBGR24;
        case AV_PIX_FMT_NV12:
            return kColorFormatNV12;
        case AV_PIX_FMT_NV21:
            return kColorFormatNV21;
        case AV_PIX_FMT_RGBA:
            return kColorFormatRGBA;
        case AV_PIX_FMT_BGRA:
            return kColorFormatBGRA;
        // Just the little-endian layouts of the 16-bit formats have a case; RGB565BE falls to the
        // default and gives 0.
        case AV_PIX_FMT_RGB565LE:
            return kColorFormatRGB565;
        case AV_PIX_FMT_RGB555LE:
            return kColorFormatRGB555;
        case AV_PIX_FMT_PAL8:
            return kColorFormatPAL8;
        default:
            return kColorFormatNone;
    }
}

int32_t FFmpegColorFormat::pixelFormatFromColorFormat(uint32_t colorFormat) {
    switch (colorFormat) {
        case kColorFormatYUV420P:
            return AV_PIX_FMT_YUV420P;
        case kColorFormatRGB24:
            return AV_PIX_FMT_RGB24;
        case kColorFormatBGR24:
            return AV_PIX_FMT_BGR24;
        case kColorFormatNV12:
            return AV_PIX_FMT_NV12;
        case kColorFormatNV21:
            return AV_PIX_FMT_NV21;
        case kColorFormatRGBA:
            return AV_PIX_FMT_RGBA;
        case kColorFormatBGRA:
            return AV_PIX_FMT_BGRA;
        case kColorFormatARGB:
            return AV_PIX_FMT_ARGB;
        case kColorFormatRGB565:
            return AV_PIX_FMT_RGB565LE;
        case kColorFormatRGB555:
            return AV_PIX_FMT_RGB555LE;
        case kColorFormatPAL8:
            return AV_PIX_FMT_PAL8;
        case kColorFormatPlatform:
            // Hardware-decoded frames on this platform carry a DRM PRIME handle.
            return AV_PIX_FMT_DRM_PRIME;
        // Gaps in the numbering land here too: 5 or 13 gives -1, as 0 does.
        default:
            return AV_PIX_FMT_NONE;
    }
}

}  // namespace velora
