/*
 * Exercises the frame buffers on a real GL context by painting known colours, copying them and
 * comparing bytes read back. A picture with a red bottom and a blue top half makes orientation
 * visible, since red is byte 0 and blue byte 2 of an RGBA pixel. The remaining tests check sizes,
 * pointer identity and GL state.
 */
#include "ostreo/d2/gl/gl_frame_buffer.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <memory>
#include <vector>

#include "ostreo/d2/gl/testing/gl_test_context.h"

namespace d2 {
namespace {

class FrameBufferTest : public gltest::GlContextTest {
protected:
    // Fills the bottom half (GL rows 0..h/2-1) red and the top half blue.
    static void paintHalves(GLFrameBuffer& fb) {
        fb.bind(GL_FRAMEBUFFER);
        // glClear ignores the viewport but obeys the scissor box; without it the second clear
        // would cover the first.
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, fb.getWidth(), fb.getHeight() / 2);
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        // Subtracting the lower half gives an odd row to the top: height 5 splits into 2 and 3.
        glScissor(0, fb.getHeight() / 2, fb.getWidth(), fb.getHeight() - fb.getHeight() / 2);
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        // Scissoring would also clip later blits and draws, so it must not stay on.
        glDisable(GL_SCISSOR_TEST);
        fb.unbind(GL_FRAMEBUFFER);
    }
};

TEST_F(FrameBufferTest, InitOnceKeepsTheFirstSize) {
    GLFrameBuffer fb;
    // A rejected size leaves the object unused, so the next init() still takes effect.
    EXPECT_FALSE(fb.init(0, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    ASSERT_TRUE(fb.init(8, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    EXPECT_TRUE(fb.isComplete());
    EXPECT_TRUE(fb.init(32, 32, GL_RGB, GL_RGB, GL_UNSIGNED_BYTE));
    EXPECT_EQ(fb.getWidth(), 8);
    EXPECT_EQ(fb.getInternalFormat(), static_cast<uint32_t>(GL_RGBA));
}

TEST_F(FrameBufferTest, ReadPixelsUsesThePackAlignmentOfTheWidth) {
    GLFrameBuffer fb;
    ASSERT_TRUE(fb.init(6, 2, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    std::vector<uint8_t> pixels(6 * 2 * 4);
    ASSERT_TRUE(fb.readPixels(pixels.data()));
    GLint alignment = 0;
    // The alignment stays set in the context after the read, so it can be queried here; width 6
    // gives 2.
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 2);
}

TEST_F(FrameBufferTest, BlitCopiesAndFlipsVertically) {
    GLFrameBuffer source;
    GLFrameBuffer plain;
    GLFrameBuffer flipped;
    ASSERT_TRUE(source.init(4, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    ASSERT_TRUE(plain.init(8, 8, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    ASSERT_TRUE(flipped.init(8, 8, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    // The source is half the size of both targets, so scaling is tested along with the flip.
    paintHalves(source);
    source.blitToFrameBuffer(&plain, false);
    source.blitToFrameBuffer(&flipped, true);
    std::vector<uint8_t> a(8 * 8 * 4);
    std::vector<uint8_t> b(8 * 8 * 4);
    ASSERT_TRUE(plain.readPixels(a.data()));
    ASSERT_TRUE(flipped.readPixels(b.data()));
    // Row 0 of the read-back is the bottom row.
    EXPECT_EQ(a[0], 255);
    EXPECT_EQ(a[2], 0);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[2], 255);
    // Byte 7 x 8 x 4 + 2 is the blue of the first pixel in the top row of the unflipped copy.
    EXPECT_EQ(a[7 * 8 * 4 + 2], 255);
}

TEST_F(FrameBufferTest, ResizableKeepsPrimaryAndOneBacking) {
    GLResizableFrameBuffer fb;
    EXPECT_FALSE(fb.resizeAndBind(4, 4));  // no current yet
    ASSERT_TRUE(fb.init(16, 16, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    GLFrameBuffer* primary = fb.getCurrent();
    ASSERT_TRUE(fb.resizeAndBind(8, 8));
    GLFrameBuffer* backing = fb.getCurrent();
    EXPECT_NE(backing, primary);
    EXPECT_EQ(fb.getWidth(), 8);
    ASSERT_TRUE(fb.resizeAndBind(16, 16));
    EXPECT_EQ(fb.getCurrent(), primary);
    // The backing buffer survives while the primary is current, which lets the next 8x8 request
    // reuse it without allocating.
    EXPECT_EQ(fb.getBacking(), backing);
    ASSERT_TRUE(fb.resizeAndBind(8, 8));
    EXPECT_EQ(fb.getCurrent(), backing);
    EXPECT_FALSE(fb.resizeAndBind(0, 8));

    auto copy = fb.duplicate();
    ASSERT_TRUE(copy);
    // The current size is 8 at this point; 16 shows that the copy follows the primary.
    EXPECT_EQ(copy->getWidth(), 16);
    fb.resetFrameBuffers();
    EXPECT_EQ(fb.getCurrent(), primary);
}

TEST_F(FrameBufferTest, ReadsBackAsAnRgbaVideoBuffer) {
    GLFrameBuffer fb;
    ASSERT_TRUE(fb.init(4, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    paintHalves(fb);
    auto buffer = readAsFFmpegVideoBuffer(fb, 4, 4, 1234);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->getPixFmt(), AV_PIX_FMT_RGBA);
    EXPECT_EQ(buffer->_timeUs, 1234);
    const auto* planes = reinterpret_cast<uint8_t* const*>(buffer->getData());
    EXPECT_EQ(planes[0][0], 255);
    // Byte 4 x 4 x 3 + 2 = 50 is the blue of the first pixel in row 3, so rows are tight and the
    // top half comes last.
    EXPECT_EQ(planes[0][4 * 4 * 3 + 2], 255);
}

}  // namespace
}  // namespace d2
