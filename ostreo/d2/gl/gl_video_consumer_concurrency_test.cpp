// The GL consumer's control calls racing its render loop: snapshots, pause,
// resume, interrupts and wakes from other threads while frames are drawn,
// then a final stop. Run under ThreadSanitizer.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/r2/src/stat/velora_stat.h"

namespace d2 {
namespace {

class CountingSink : public PresentedFrameSink {
public:
    void onFramePresented(PixelBuffer* buffer, int64_t timeUs) override {
        {
            std::lock_guard lock(_mutex);
            // Times only go forward; a re-presented frame may repeat the last one.
            if (timeUs < _lastUs) _outOfOrder = true;
            _lastUs = timeUs;
            if (buffer->width() != 16) _wrongSize = true;
            ++_count;
        }
        _changed.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _count >= n; });
    }
    int count() {
        std::lock_guard lock(_mutex);
        return _count;
    }
    bool outOfOrder() {
        std::lock_guard lock(_mutex);
        return _outOfOrder;
    }
    bool wrongSize() {
        std::lock_guard lock(_mutex);
        return _wrongSize;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
    int64_t _lastUs = -1;
    bool _outOfOrder = false;
    bool _wrongSize = false;
};

// No time source: frames are due at once.
class NoClockPlayer : public velora::MediaPlayer {
public:
    void notifyFirstRender(int64_t) override {}
    void notifyFirstPreRender(int64_t) override {}
    void firstRenderAfterSurfaceChanged() override {}
    int64_t getMasterTimeUs() override { return -1; }
};

TEST(GLVideoConsumerConcurrencyTest, ControlsAndSnapshotsRaceTheRenderLoop) {
    // The software rasteriser's own worker threads synchronise in ways the
    // race detector cannot see; rasterise on the render loop itself.
    ::setenv("LP_NUM_THREADS", "0", 1);
    auto sink = std::make_shared<CountingSink>();
    NoClockPlayer player;
    turbo::refcount_ptr<GLVideoConsumer> consumer(new GLVideoConsumer(sink));
    consumer->setMediaPlayer(&player);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    auto makeFrame = [](int i) {
        auto* frame = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, 16, 16, int64_t{40000} * i, 40000);
        std::memset(frame->_planes[0], 200, static_cast<size_t>(frame->_lineSizes[0]) * 16);
        return turbo::refcount_ptr<velora::MediaBuffer>(frame);
    };
    // Once a short frame was shown, snapshots no longer cut the A/V waits
    // short, so every later frame must be presented.
    auto first = makeFrame(0);
    consumer->setMediaBuffer(first);
    ASSERT_TRUE(sink->waitFor(1));
    // Runs after the first frame's task has kept it as the last frame.
    consumer->getCurrentVideoFrame(4, 4);
    std::atomic<bool> done{false};
    std::thread snapshots([&] {
        while (!done.load()) {
            auto picture = consumer->getCurrentVideoFrame(8, 8);
            if (picture) {
                EXPECT_EQ(picture->getWidth(), 8u);
            }
        }
    });
    std::thread controls([&] {
        while (!done.load()) {
            consumer->pause();
            consumer->resume();
            consumer->wakeSleepMessage();
            velora::VeloraStat stat(15);
            consumer->onCollectStat(&stat);
        }
    });
    constexpr int kFrames = 40;
    for (int i = 1; i <= kFrames; ++i) {
        auto buffer = makeFrame(i);
        consumer->setMediaBuffer(buffer);
    }
    // A snapshot task runs after every frame posted before it.
    consumer->getCurrentVideoFrame(4, 4);
    done.store(true);
    snapshots.join();
    controls.join();
    consumer->stop(true);
    // A loaded machine renders slower than the content's 25 fps, and the
    // consumer then drops some frames: each frame is either shown or dropped.
    EXPECT_GE(sink->count() + static_cast<int>(consumer->droppedFrames()), kFrames + 1);
    EXPECT_FALSE(sink->outOfOrder());
    EXPECT_FALSE(sink->wrongSize());
    EXPECT_EQ(consumer->getCurrentVideoFrame(4, 4).get(), nullptr);
}

}  // namespace
}  // namespace d2
