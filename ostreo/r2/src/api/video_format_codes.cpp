/*
 * Maps picture format codes to pixel formats and back by searching one small table, so both
 * directions stay consistent. For example, AV_PIX_FMT_NV12 gives code 1000, which maps back to
 * NV12 and has two planes.
 */
#include "ostreo/r2/src/api/video_format_codes.h"

#include <array>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "ostreo/r2/src/api/velora_player.h"

namespace r2 {

namespace {

// Codes and pixel formats must each stay unique across the rows, since the searches return the
// first match.
struct FormatPair {
    int32_t code;
    int32_t pixelFormat;
};

// Two-plane output is the luma plane with interleaved chroma.
constexpr std::array<FormatPair, 4> kFormatPairs{{
    {VELORA_VIDEO_FORMAT_RGBA, AV_PIX_FMT_RGBA},
    {VELORA_VIDEO_FORMAT_BGRA, AV_PIX_FMT_BGRA},
    {VELORA_VIDEO_FORMAT_TWO_PLANES, AV_PIX_FMT_NV12},
    {VELORA_VIDEO_FORMAT_NATIVE_BUFFER, kPixFmtNativeBuffer},
}};

}  // namespace

int32_t formatCodeForPixelFormat(int32_t pixelFormat) {
    for (const FormatPair& pair : kFormatPairs) {
        if (pair.pixelFormat == pixelFormat) return pair.code;
    }
    return VELORA_VIDEO_FORMAT_OTHER;
}

int32_t pixelFormatForFormatCode(int32_t code) {
    for (const FormatPair& pair : kFormatPairs) {
        if (pair.code == code) return pair.pixelFormat;
    }
    return -1;
}

// Every other code gives 1, even one outside the table, so this result does not show that a code
// is known.
int planeCountForFormatCode(int32_t code) { return code == VELORA_VIDEO_FORMAT_TWO_PLANES ? 2 : 1; }

}  // namespace r2
