#pragma once

// The player's colour-format numbers and their mapping to FFmpeg pixel formats
// (passed as plain ints so callers need no FFmpeg header). Stateless; callable
// from any thread.

#include <cstdint>

namespace velora {

enum ColorFormat : uint32_t {
    kColorFormatNone = 0,
    kColorFormatYUV420P = 1,
    kColorFormatRGB24 = 2,
    kColorFormatBGR24 = 3,
    kColorFormatNV12 = 4,
    kColorFormatNV21 = 6,
    kColorFormatRGBA = 10,
    kColorFormatBGRA = 11,
    kColorFormatARGB = 12,
    kColorFormatRGB565 = 20,
    kColorFormatRGB555 = 21,
    kColorFormatPAL8 = 22,
    kColorFormatPlatform = 30,
};

class FFmpegColorFormat {
public:
    // The colour format of an FFmpeg pixel format; 0 for formats without one
    // (ARGB and the platform format map only the other way).
    static uint32_t colorFormatFromPixelFormat(int32_t pixelFormat);
    // The FFmpeg pixel format of a colour format; -1 for none and for numbers
    // outside 1..30.
    static int32_t pixelFormatFromColorFormat(uint32_t colorFormat);
};

}  // namespace velora
