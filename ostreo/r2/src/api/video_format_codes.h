#pragma once

// Translation between the public picture format codes (velora_player.h) and
// the frame pixel formats of the pipeline (FFmpeg's numbering, plus one value
// of ours for the native output buffer). Pure functions.

#include <cstdint>

#include "ostreo/d2/common/pixel_buffer_video_buffer.h"

namespace r2 {

// The pipeline's native output buffer.
using d2::kPixFmtNativeBuffer;

// -1 for a pixel format without a code.
int32_t formatCodeForPixelFormat(int32_t pixelFormat);
// -1 for a code outside the table.
int32_t pixelFormatForFormatCode(int32_t code);
// How many plane pointers a buffer of that code carries (1 or 2).
int planeCountForFormatCode(int32_t code);

}  // namespace r2
