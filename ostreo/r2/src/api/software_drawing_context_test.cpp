// The CPU drawing context: decoded pictures of any width into BGRA buffers
// the scaler can write whole blocks into.

#include "ostreo/r2/src/api/software_drawing_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "ostreo/r2/src/buffer/media_buffer.h"

namespace r2 {
namespace {

TEST(SoftwareDrawingContextTest, OddWidthsDrawIntoBuffersWithTheScalersTail) {
    SoftwareDrawingContext context;
    // One context serves all widths, so its cached scaler has to be replaced whenever the size
    // changes.
    for (const uint32_t width : {1u, 5u, 17u, 854u}) {
        SCOPED_TRACE(width);
        constexpr uint32_t kHeight = 3;
        velora::FFmpegVideoBuffer white(AV_PIX_FMT_YUV420P, width, kHeight, 0, 0);
        ASSERT_NE(white._planes[0], nullptr);
        // Luma 235 with chroma 128 is white in limited-range YUV. Rows are reached through the
        // line size, which may exceed the width.
        for (uint32_t y = 0; y < kHeight; ++y) std::memset(white._planes[0] + y * white._lineSizes[0], 235, width);
        // Chroma is halved and rounded up: 3 rows give 2, and a width of 5 gives 3 samples.
        for (uint32_t y = 0; y < (kHeight + 1) / 2; ++y) {
            std::memset(white._planes[1] + y * white._lineSizes[1], 128, (width + 1) / 2);
            std::memset(white._planes[2] + y * white._lineSizes[2], 128, (width + 1) / 2);
        }
        ASSERT_TRUE(context.drawFrame(white));
        const std::shared_ptr<velora::NativePixelBuffer> out = context.getOutputBuffer();
        ASSERT_TRUE(out);
        const size_t row = static_cast<size_t>(width) * 4;
        EXPECT_EQ(out->_lineSize, static_cast<int32_t>(row));
        // The tail comes after the last row, as spare room for block writes that run past it.
        EXPECT_GE(out->_bytes.size(), row * kHeight + velora::kScalerTailBytes);
        const uint8_t* last = out->_bytes.data() + row * (kHeight - 1);
        // First and last pixel of the last row: at width 5 a row is 20 bytes, so offsets 0 and 16.
        for (const size_t at : {size_t{0}, row - 4}) {
            EXPECT_GE(last[at], 0xF0);
            EXPECT_GE(last[at + 2], 0xF0);
            EXPECT_EQ(last[at + 3], 0xFF);
        }
    }
}

}  // namespace
}  // namespace r2
