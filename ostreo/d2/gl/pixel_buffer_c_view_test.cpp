/*
 * Checks the C view of a pixel buffer from both sides: what a host written in C reads through the
 * table, and how its references mix with those taken in C++.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/gl/pixel_buffer_c_host_test.h"

namespace d2 {
namespace {

TEST(PixelBufferCViewTest, HostInCSeesTheBuffersGeometryFormatAndPixels) {
    struct Case {
        PixelFormat format;
        int width;
        int height;
        uint32_t code;
    };
    const Case cases[] = {
        {PixelFormat::kBGRA, 5, 3, VELORA_PIXEL_FORMAT_BGRA},
        {PixelFormat::kNV12, 6, 4, VELORA_PIXEL_FORMAT_NV12},
        {PixelFormat::kP010, 4, 2, VELORA_PIXEL_FORMAT_P010},
    };
    // The marker goes to the start of the last row, so the host finds it only with the right base
    // address, height and stride. Every case has 64-byte rows, which puts it at byte 128, 192 and
    // 64 in turn.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        PixelBufferRef buffer(PixelBuffer::create(c.width, c.height, c.format));
        ASSERT_TRUE(buffer);
        const uint8_t marker[4] = {0x11, 0x22, 0x33, 0x44};
        std::memcpy(buffer->planeData(0) + buffer->planeStride(0) * static_cast<size_t>(c.height - 1), marker, 4);

        PixelBufferCHostView view;
        // Asserted, not just expected, because a failed read may leave view unfilled.
        ASSERT_EQ(pixelBufferCHostRead(buffer->cView(), &view), 0);
        EXPECT_EQ(view.slots, 7u);
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
        EXPECT_EQ(view.bytesPerRow, static_cast<int32_t>(buffer->planeStride(0)));
        EXPECT_EQ(view.pixelFormat, c.code);
        EXPECT_EQ(view.baseAddress, buffer->planeData(0));
        EXPECT_EQ(std::memcmp(view.lastRowStart, marker, 4), 0);
        EXPECT_EQ(buffer->retainCount(), 1);  // the host gave back its retain
    }
}

TEST(PixelBufferCViewTest, RetainAndReleaseAreTheBuffersOwnReferences) {
    PixelBuffer* buffer = PixelBuffer::create(2, 2, PixelFormat::kBGRA);
    ASSERT_NE(buffer, nullptr);
    IVeloraPixelBufferC* view = buffer->cView();
    EXPECT_EQ(PixelBuffer::fromCView(view), buffer);
    EXPECT_EQ(PixelBuffer::fromCView(nullptr), nullptr);
    EXPECT_EQ(view->vtable->retain(view), view);
    EXPECT_EQ(buffer->retainCount(), 2);
    // The host's reference outlives the creator's; its release frees the
    // buffer (a leak or a double free shows under the sanitizers).
    buffer->release();
    // The creator's reference is gone, yet buffer and view stay usable through the one taken by
    // the table's retain. After the release below neither may be touched, since the view lives
    // inside the buffer.
    EXPECT_EQ(view->vtable->getWidth(view), 2);
    EXPECT_EQ(buffer->retainCount(), 1);
    view->vtable->release(view);
}

}  // namespace
}  // namespace d2
