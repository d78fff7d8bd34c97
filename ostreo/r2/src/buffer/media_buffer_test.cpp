/*
 * Checks the shape and ownership of the media buffers themselves, without a queue. The audio tests
 * compare sizes, planes and line sizes from the factories, then show that a copied AudioBuffer has
 * its own samples while a wrapping one points at the caller's. The video test covers a picture the
 * buffer allocates, a failed allocation and a wrapped AVFrame whose opaque pointer is released
 * through a process-wide callback. The last test covers how subtitle text is joined.
 */
#include "ostreo/r2/src/buffer/media_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>

#include "ostreo/r2/src/common/velora_status.h"
}

namespace velora {
namespace {

using BufferRef = turbo::refcount_ptr<MediaBuffer>;

const AudioFormat kBufS16Stereo44k(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 44100);
const AudioFormat kBufFltpStereo48k(AudioFormat::SAMPLE_FMT_FLTP, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);

struct FactoryCase {
    const char* name;
    std::function<BufferRef()> make;
    bool isData;
    uint64_t size;
    int64_t timeUs;
    int64_t durationUs;
    uint64_t samples;  // audio buffers only
    uint64_t lineSize;
};

TEST(MediaBufferFactoryTest, BuffersHaveTheDocumentedShape) {
    // Sizes follow from the format: 100 ms at 44100 Hz is 4410 samples of 4 bytes, 17640. Planar
    // float keeps one line per channel, 1024 * 4 = 4096, and two of them make 8192. A negative
    // duration counts as 0, and a format without channels keeps its sample count but has no bytes.
    const std::vector<FactoryCase> cases = {
        {"seek marker", [] { return MediaBuffer::createFlagedMediaBuffer(8, 5000000); }, false, 0, 5000000, 0, 0, 0},
        {"silent 100 ms s16 stereo", [] { return MediaBuffer::createAudioSilentBuffer(kBufS16Stereo44k, 7, 100000); },
         true, 17640, 7, 100000, 4410, 17640},
        {"silent negative duration", [] { return MediaBuffer::createAudioSilentBuffer(kBufS16Stereo44k, 7, -1); }, true,
         0, 7, 0, 0, 0},
        {"planar float 1024", [] { return MediaBuffer::createAudioBuffer(kBufFltpStereo48k, 1024, 1, 2); }, true, 8192,
         1, 2, 1024, 4096},
        {"no channels", [] { return MediaBuffer::createAudioBuffer(AudioFormat(), 1024, 0, 0); }, true, 0, 0, 0, 1024,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferRef buffer = c.make();
        ASSERT_TRUE(buffer);
        // The factory keeps no reference of its own.
        EXPECT_EQ(buffer.useCount(), 1);
        EXPECT_EQ(buffer->isDataBuffer(), c.isData);
        EXPECT_EQ(buffer->getDataSize(), c.size);
        EXPECT_EQ(buffer->getTimeUs(), c.timeUs);
        EXPECT_EQ(buffer->getDurationUs(), c.durationUs);
        if (c.size == 0) {
            EXPECT_EQ(buffer->getData(), nullptr);
        }
        // A marker is not an AudioBuffer, so it must leave the loop before the cast.
        if (!c.isData) continue;
        const auto& audio = static_cast<const AudioBuffer&>(*buffer);
        EXPECT_EQ(audio._sampleCount, c.samples);
        EXPECT_EQ(audio._lineSize, c.lineSize);
    }
}

TEST(MediaBufferFactoryTest, SilentBufferIsZeroAndPlanarPlanesAreContiguous) {
    BufferRef silent = MediaBuffer::createAudioSilentBuffer(kBufS16Stereo44k, 0, 100000);
    const uint8_t* data = silent->getData();
    // ASSERT ends the test at the first bad byte instead of reporting thousands.
    for (uint64_t i = 0; i < silent->getDataSize(); ++i) ASSERT_EQ(data[i], 0) << i;

    BufferRef planar = MediaBuffer::createAudioBuffer(kBufFltpStereo48k, 1024, 0, 0);
    const auto& audio = static_cast<const AudioBuffer&>(*planar);
    EXPECT_EQ(audio._planes[0], planar->getData());
    EXPECT_EQ(audio._planes[1] - audio._planes[0], 4096);
    EXPECT_EQ(audio._planes[2], nullptr);
}

TEST(AudioBufferTest, CopyOwnsItsSamples) {
    BufferRef source = MediaBuffer::createAudioBuffer(kBufFltpStereo48k, 16, 40000, 333);
    auto& audio = static_cast<AudioBuffer&>(*source);
    // 16 float samples give 64 bytes per plane, so the values 0 to 127 never repeat and the two
    // planes differ.
    for (uint64_t i = 0; i < audio._size; ++i) audio._data[i] = static_cast<uint8_t>(i);
    // Set on the source to show that a copy takes over neither flags nor the lost mark, though it
    // does take times.
    audio._flags = MediaBuffer::FLAG_ERROR;
    audio._lostPts = true;

    AudioBuffer copy(audio);
    EXPECT_EQ(copy._timeUs, 40000);
    EXPECT_EQ(copy._durationUs, 333);
    EXPECT_EQ(copy._flags, 0u);
    EXPECT_FALSE(copy._lostPts);
    EXPECT_EQ(copy._lineSize, audio._lineSize);
    // Must hold before the rest means anything: with shared planes the comparisons would pass
    // trivially.
    ASSERT_NE(copy._planes[1], audio._planes[1]);
    EXPECT_EQ(std::memcmp(copy._planes[0], audio._planes[0], audio._lineSize), 0);
    EXPECT_EQ(std::memcmp(copy._planes[1], audio._planes[1], audio._lineSize), 0);
    audio._planes[1][0] = 0xEE;
    EXPECT_NE(copy._planes[1][0], 0xEE);
}

TEST(AudioBufferTest, WrappingKeepsCallerPlanesAndFallsBackToPlaneZero) {
    // Declared before the wrapper, which does not own the samples, and so destroyed after it.
    std::vector<uint8_t> left(64, 1);
    uint8_t* planes[2] = {left.data(), nullptr};
    AudioBuffer wrapped(kBufFltpStereo48k, planes, 64, 16, 5, 6);
    EXPECT_FALSE(wrapped._ownsData);
    // Counts both channels, 128 bytes, even though the missing second plane falls back to the same
    // 64 bytes.
    EXPECT_EQ(wrapped._size, 4u * 16 * 2);
    EXPECT_EQ(wrapped._planes[0], left.data());
    EXPECT_EQ(wrapped._planes[1], left.data());
    // The data pointer is the plane table itself.
    EXPECT_EQ(wrapped.getData(), reinterpret_cast<const uint8_t*>(wrapped._planes));
}

struct ReleaseCounter {
    static inline int released = 0;
    static void release(void*) { ++released; }
};

TEST(FFmpegVideoBufferTest, OwnAllocationFrameAndFailure) {
    FFmpegVideoBuffer own(AV_PIX_FMT_YUV420P, 64, 48, 10, 20);
    EXPECT_TRUE(own.isDataBuffer());
    EXPECT_EQ(own.getPixFmt(), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(own.getLineSize(), 64);
    // All three line sizes are multiplied by the full picture height: 128 * 48 = 6144.
    EXPECT_EQ(own.getDataSize(), (64u + 32 + 32) * 48);
    EXPECT_EQ(own.getSampleAspectRatio(), int64_t{1} << 32);
    EXPECT_EQ(own._sourcePixelFormat, -1);
    EXPECT_EQ(own._colorSpace, 1);

    // No memory can be laid out for this pixel format. The constructor does not throw but turns
    // the object into an error marker with a code.
    FFmpegVideoBuffer failed(AV_PIX_FMT_NONE, 64, 48, 0, 0);
    EXPECT_FALSE(failed.isDataBuffer());
    EXPECT_EQ(failed.getFlags(), MediaBuffer::FLAG_ERROR);
    EXPECT_EQ(failed.getErrorCode(), velora::status::kErrorNoMemory);

    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = 32;
    frame->height = 16;
    // Needs format, width and height set first; an alignment of 1 asks for lines without padding.
    ASSERT_GE(av_frame_get_buffer(frame, 1), 0);
    int marker = 0;
    frame->opaque = &marker;
    FFmpegVideoBuffer::setOpaqueReleaser(&ReleaseCounter::release);
    {
        // The inner block destroys the wrapper while the releaser is still set, which is what
        // raises the counter.
        FFmpegVideoBuffer wrapped(frame, 0, 0);
        EXPECT_EQ(wrapped.getPixFmt(), AV_PIX_FMT_NV12);
        EXPECT_EQ(wrapped.getWidth(), 32u);
        EXPECT_EQ(wrapped.getAlignedHeight(), 16u);
        EXPECT_EQ(wrapped.getOpaque(), &marker);
        EXPECT_EQ(wrapped.getData(), reinterpret_cast<const uint8_t*>(frame->data));
        EXPECT_EQ(wrapped.getDataSize(), static_cast<uint64_t>(frame->linesize[0] + frame->linesize[1]) * 16);
    }
    // The releaser is static state, so it is cleared for later tests; own and failed are destroyed
    // only after this.
    FFmpegVideoBuffer::setOpaqueReleaser(nullptr);
    EXPECT_EQ(ReleaseCounter::released, 1);
}

TEST(SubtitleBufferItemTest, AppendTextTrimsAndSeparates) {
    struct Case {
        const char* name;
        std::string before;
        std::string appended;
        std::string after;
    };
    // The appended text loses its outer blanks and line ends first. A \r\n goes in between only if
    // there is text before it that does not already end a line, and an append that trims to
    // nothing adds no separator either.
    const std::vector<Case> cases = {
        {"after a letter", "Hello", "  world \n", "Hello\r\nworld"},
        {"after a line end", "Hello\n", "world", "Hello\nworld"},
        {"only blanks", "Hello", " \r\n \n", "Hello"},
        {"empty item", "", "first", "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubtitleBufferItem item(SubtitleBufferItem::TYPE_TEXT, turbo::Rect{}, c.before, nullptr);
        item.appendText(c.appended);
        EXPECT_EQ(item._text, c.after);
    }
}

}  // namespace
}  // namespace velora
