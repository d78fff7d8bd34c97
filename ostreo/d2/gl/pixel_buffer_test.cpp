/*
 * Covers the pixel buffer's plane layout, size limits, reference count, attachments and the scoped
 * reference. Several checks lean on AddressSanitizer: an out-of-bounds write or a leaked buffer
 * shows up there and not as a failed expectation.
 */
#include "ostreo/d2/gl/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace d2 {
namespace {

TEST(PixelBufferTest, PlaneGeometryPerFormat) {
    struct Row {
        int width, height;
        PixelFormat format;
        size_t planes;
        int w0, h0, w1, h1;
        size_t stride0, stride1;
    };
    // Strides are the row bytes rounded up to 64. For 1921 wide NV12, luma needs 1921 bytes and
    // chroma 961 * 2 = 1922, and both become 1984. For 33 wide P010, luma needs 66 and chroma 17 *
    // 4 = 68, and both become 128. BGRA has no second plane, so its geometry there reads as 0.
    const Row rows[] = {
        {1920, 1080, PixelFormat::kBGRA, 1, 1920, 1080, 0, 0, 7680, 0},
        {1, 1, PixelFormat::kBGRA, 1, 1, 1, 0, 0, 64, 0},
        {17, 3, PixelFormat::kBGRA, 1, 17, 3, 0, 0, 128, 0},
        {1920, 1080, PixelFormat::kNV12, 2, 1920, 1080, 960, 540, 1920, 1920},
        // Odd sides round the chroma plane up.
        {1921, 1081, PixelFormat::kNV12, 2, 1921, 1081, 961, 541, 1984, 1984},
        {1280, 720, PixelFormat::kP010, 2, 1280, 720, 640, 360, 2560, 2560},
        {33, 5, PixelFormat::kP010, 2, 33, 5, 17, 3, 128, 128},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " " << static_cast<uint32_t>(row.format));
        PixelBufferRef buffer(PixelBuffer::create(row.width, row.height, row.format));
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->width(), row.width);
        EXPECT_EQ(buffer->height(), row.height);
        EXPECT_EQ(buffer->format(), row.format);
        EXPECT_EQ(buffer->planeCount(), row.planes);
        EXPECT_EQ(buffer->planeWidth(0), row.w0);
        EXPECT_EQ(buffer->planeHeight(0), row.h0);
        EXPECT_EQ(buffer->planeWidth(1), row.w1);
        EXPECT_EQ(buffer->planeHeight(1), row.h1);
        EXPECT_EQ(buffer->planeStride(0), row.stride0);
        EXPECT_EQ(buffer->planeStride(1), row.stride1);
        EXPECT_EQ(buffer->planeData(2), nullptr);
        for (size_t plane = 0; plane < row.planes; ++plane) {
            // Plane offsets are multiples of 64, so this remainder depends only on where the
            // allocation itself starts.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->planeData(plane)) % 16, 0u);
            // Every byte of every plane is writable (AddressSanitizer checks the bounds).
            uint8_t* data = buffer->planeData(plane);
            const size_t size = buffer->planeStride(plane) * static_cast<size_t>(buffer->planeHeight(plane));
            // Plane 0's last byte lies directly before plane 1's first, which must still be 0
            // after the write below.
            EXPECT_EQ(data[0], 0);
            data[size - 1] = 0xff;
        }
        if (row.planes == 2) {
            EXPECT_EQ(buffer->planeData(1),
                      buffer->planeData(0) + buffer->planeStride(0) * static_cast<size_t>(row.h0));
        }
    }
}

TEST(PixelBufferTest, RejectsBadSizes) {
    // Each pair breaks one limit with one side while the other side stays valid, so neither check
    // can hide behind the other.
    const int sides[][2] = {{0, 720}, {1280, 0}, {-1, 1}, {16385, 1}, {1, 16385}};
    for (const auto& side : sides) {
        EXPECT_EQ(PixelBuffer::create(side[0], side[1], PixelFormat::kBGRA), nullptr) << side[0] << "x" << side[1];
    }
    // The limit itself is allowed; a height of 1 keeps this to 65536 bytes.
    PixelBufferRef largest(PixelBuffer::create(16384, 1, PixelFormat::kBGRA));
    EXPECT_TRUE(largest);
}

TEST(PixelBufferTest, RetainAndReleaseCount) {
    PixelBuffer* buffer = PixelBuffer::create(4, 4, PixelFormat::kNV12);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->retainCount(), 1);
    EXPECT_EQ(buffer->retain(), buffer);
    buffer->retain();
    EXPECT_EQ(buffer->retainCount(), 3);
    buffer->release();
    buffer->release();
    EXPECT_EQ(buffer->retainCount(), 1);
    buffer->release();  // frees it; AddressSanitizer reports a leak otherwise
}

TEST(PixelBufferTest, AttachmentMap) {
    PixelBufferRef buffer(PixelBuffer::create(2, 2, PixelFormat::kNV12));
    EXPECT_EQ(buffer->attachment(kAttachmentYCbCrMatrix), std::nullopt);
    buffer->setAttachment(kAttachmentYCbCrMatrix, std::string(kMatrixItuR601));
    buffer->setAttachment(kAttachmentColorRange, std::string(kRangeFull));
    EXPECT_EQ(buffer->attachment(kAttachmentYCbCrMatrix), std::string(kMatrixItuR601));
    // A second set under the same key replaces the value and leaves the other key alone.
    buffer->setAttachment(kAttachmentYCbCrMatrix, std::string(kMatrixItuR2020));
    EXPECT_EQ(buffer->attachment(kAttachmentYCbCrMatrix), std::string(kMatrixItuR2020));
    EXPECT_EQ(buffer->attachment(kAttachmentColorRange), std::string(kRangeFull));
    buffer->removeAttachment(kAttachmentColorRange);
    // Removing a key that was not set does nothing.
    buffer->removeAttachment("absent");
    EXPECT_EQ(buffer->attachment(kAttachmentColorRange), std::nullopt);
}

TEST(PixelBufferTest, ScopedReferenceMovesOwnership) {
    PixelBuffer* raw = PixelBuffer::create(2, 2, PixelFormat::kBGRA);
    raw->retain();  // the test's own, to watch the count
    {
        // Adopts the creation reference without counting up, so the total stays 2 through both
        // moves. At the end of the scope only third still holds the buffer and releases it; first
        // and second are null by then.
        PixelBufferRef first(raw);
        PixelBufferRef second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(raw->retainCount(), 2);
        PixelBufferRef third;
        third = std::move(second);
        EXPECT_EQ(raw->retainCount(), 2);
    }
    EXPECT_EQ(raw->retainCount(), 1);
    raw->release();
}

}  // namespace
}  // namespace d2
