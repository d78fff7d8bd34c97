// Frames from the external-renderer video consumer to a host renderer written
// against the C tables: one video-buffer object per frame for pre-render and
// render, the native buffer's BGRA pixels read through its own table, and
// every object released once by the host.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "ostreo/r2/src/api/c_bridge.h"
#include "ostreo/r2/src/api/pixel_buffer_c.h"
#include "ostreo/r2/src/api/renderer_wrappers.h"
#include "ostreo/r2/src/consumer/testing/video_consumer_test_support.h"
#include "ostreo/turbo/test_support.h"

namespace r2 {
namespace {

using velora::consumer_doubles::CountingSource;
using velora::consumer_doubles::CpuDrawingContext;
using velora::consumer_doubles::EventLog;
using velora::consumer_doubles::makeFrame;

// The host: keeps the newest frame and releases the one before it when a new
// one arrives, as a player plug-in does.
struct FrameHost {
    IVideoRendererC base;
    std::mutex mutex;
    std::vector<IVideoBufferC*> preRendered;
    std::vector<IVideoBufferC*> rendered;
    std::vector<int64_t> times;  // read from the pixels at render
    std::vector<int32_t> formats;
    IVideoBufferC* newest = nullptr;
    int released = 0;
    EventLog calls;
};

FrameHost* frameHostOf(IVideoRendererC* self) { return reinterpret_cast<FrameHost*>(self); }

_videoformat_t frameHostPreferred(IVideoRendererC*) { return {0, 0, VELORA_VIDEO_FORMAT_NATIVE_BUFFER}; }
int frameHostInit(IVideoRendererC* self, const _videoformat_t* format) {
    std::lock_guard lock(frameHostOf(self)->mutex);
    frameHostOf(self)->formats.push_back(format != nullptr ? format->format : -99);
    return 0;
}
int frameHostOk(IVideoRendererC*) { return 0; }
int frameHostPreRender(IVideoRendererC* self, IVideoBufferC* buffer) {
    FrameHost* host = frameHostOf(self);
    {
        std::lock_guard lock(host->mutex);
        host->preRendered.push_back(buffer);
        if (host->newest != nullptr && host->newest != buffer) {
            host->newest->vtable->release(host->newest);
            ++host->released;
        }
        host->newest = buffer;
    }
    host->calls.add("preRender");
    return 0;
}
int frameHostRender(IVideoRendererC* self, IVideoBufferC* buffer) {
    FrameHost* host = frameHostOf(self);
    {
        std::lock_guard lock(host->mutex);
        host->rendered.push_back(buffer);
        host->formats.push_back(buffer->vtable->getVideoFormat(buffer).format);
        auto* pixels = reinterpret_cast<IVeloraPixelBufferC*>(buffer->vtable->getData(buffer)[0]);
        const auto* bytes = static_cast<const uint8_t*>(pixels->vtable->getBaseAddress(pixels));
        int64_t t = 0;
        for (int i = 0; i < 8; ++i) t |= static_cast<int64_t>(bytes[i]) << (8 * i);
        host->times.push_back(t);
    }
    host->calls.add("render");
    return 0;
}
const IVideoRendererCVTable kFrameHostTable = {
    {{'v', 'l', 'v', 't'}, 7, {}}, &frameHostPreferred, &frameHostInit, &frameHostOk, &frameHostOk, &frameHostOk,
    &frameHostPreRender,           &frameHostRender};

TEST(FramePathTest, EachFrameReachesTheHostAsOneObjectWithItsPixels) {
    const int64_t buffersBefore = VeloraVideoBuffer::liveCount();
    const int64_t pixelsBefore = PixelBufferCImpl::liveCount();
    FrameHost host;
    host.base.vtable = &kFrameHostTable;
    {
        VideoRendererCBridge bridge(&host.base);
        auto wrapper = std::make_shared<ExternalVideoRendererWrapper>(&bridge);
        auto clock = std::make_shared<turbo::testkit::FakeClock>();
        CountingSource source;
        velora::ExternalVideoRendererConsumer consumer(wrapper, clock);
        consumer.setGLContext(std::make_shared<CpuDrawingContext>(AV_PIX_FMT_BGRA));
        consumer.setBufferSource(&source);
        consumer._metaData.setInt32(velora::MediaMetaData::KEY_CODED_WIDTH, 8);
        consumer._metaData.setInt32(velora::MediaMetaData::KEY_CODED_HEIGHT, 2);
        ASSERT_EQ(consumer.init(), 0);
        ASSERT_TRUE(consumer.start());
        // Pre-render frames go out at once, with no wait for their time.
        for (int64_t t : {1000, 2000, 3000}) {
            auto frame = makeFrame(AV_PIX_FMT_YUV420P, t, velora::MediaBuffer::FLAG_PRE_RENDER);
            consumer.setMediaBuffer(frame);
        }
        ASSERT_TRUE(host.calls.waitForCount(6));
        consumer.stop(true);
        std::lock_guard lock(host.mutex);
        ASSERT_EQ(host.preRendered.size(), 3u);
        ASSERT_EQ(host.rendered.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(host.preRendered[i], host.rendered[i]) << i;
        EXPECT_NE(host.preRendered[0], host.preRendered[1]);
        EXPECT_NE(host.preRendered[1], host.preRendered[2]);
        EXPECT_EQ(host.times, (std::vector<int64_t>{1000, 2000, 3000}));
        EXPECT_EQ(host.formats, (std::vector<int32_t>{1001, 1001, 1001, 1001}));
        host.newest->vtable->release(host.newest);
        ++host.released;
    }
    EXPECT_EQ(host.released, 3);
    EXPECT_EQ(VeloraVideoBuffer::liveCount(), buffersBefore);
    EXPECT_EQ(PixelBufferCImpl::liveCount(), pixelsBefore);
}

// The player shows its first picture as a pre-render and, when the play
// starts, hands the same frame again as played: the host has the picture
// already and gets it once; the next frame comes as usual.
TEST(FramePathTest, ThePreRenderedPictureReachesTheHostOnceWhenPlayStarts) {
    FrameHost host;
    host.base.vtable = &kFrameHostTable;
    {
        VideoRendererCBridge bridge(&host.base);
        auto wrapper = std::make_shared<ExternalVideoRendererWrapper>(&bridge);
        auto clock = std::make_shared<turbo::testkit::FakeClock>();
        CountingSource source;
        velora::ExternalVideoRendererConsumer consumer(wrapper, clock);
        consumer.setGLContext(std::make_shared<CpuDrawingContext>(AV_PIX_FMT_BGRA));
        consumer.setBufferSource(&source);
        consumer._metaData.setInt32(velora::MediaMetaData::KEY_CODED_WIDTH, 8);
        consumer._metaData.setInt32(velora::MediaMetaData::KEY_CODED_HEIGHT, 2);
        ASSERT_EQ(consumer.init(), 0);
        ASSERT_TRUE(consumer.start());
        auto first = makeFrame(AV_PIX_FMT_YUV420P, 1000, velora::MediaBuffer::FLAG_PRE_RENDER);
        consumer.setMediaBuffer(first);
        ASSERT_TRUE(host.calls.waitForCount(2));
        // As the player does at play: the same frame, no longer a pre-render.
        first->_flags &= ~static_cast<uint32_t>(velora::MediaBuffer::FLAG_PRE_RENDER);
        consumer.setMediaBuffer(first);
        auto next = makeFrame(AV_PIX_FMT_YUV420P, 2000, velora::MediaBuffer::FLAG_PRE_RENDER);
        consumer.setMediaBuffer(next);
        ASSERT_TRUE(host.calls.waitForCount(4));  // the next frame handed over
        consumer.stop(true);
        std::lock_guard lock(host.mutex);
        EXPECT_EQ(host.times, (std::vector<int64_t>{1000, 2000}));
        host.newest->vtable->release(host.newest);
    }
}

}  // namespace
}  // namespace r2
