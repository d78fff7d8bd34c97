#include "ostreo/d2/gl/gl_video_consumer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "ostreo/d2/gl/gl_hw_video_renderer.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using std::chrono::seconds;

// Hang guard only: every wait below ends on an event.
constexpr seconds kGuard{60};

struct Presented {
    int64_t timeUs = 0;
    std::vector<uint8_t> firstPixel;  // BGRA
    int width = 0;
    int height = 0;
    bool bgra = false;
};

class RecordingSink : public PresentedFrameSink {
public:
    void onFramePresented(PixelBuffer* buffer, int64_t timeUs) override {
        Presented p;
        p.timeUs = timeUs;
        p.width = buffer->width();
        p.height = buffer->height();
        p.bgra = buffer->format() == PixelFormat::kBGRA;
        p.firstPixel.assign(buffer->planeData(0), buffer->planeData(0) + 4);
        if (onPresent) onPresent();
        {
            std::lock_guard lock(_mutex);
            _presented.push_back(p);
        }
        _changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kGuard, [&] { return _presented.size() >= n; });
    }
    std::vector<Presented> presented() {
        std::lock_guard lock(_mutex);
        return _presented;
    }

    // Runs on the render loop inside each presentation.
    std::function<void()> onPresent;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Presented> _presented;
};

class RecordingListener : public velora::RenderEventListener {
public:
    void onRenderError(velora::VideoRenderErrorCode code) override {
        {
            std::lock_guard lock(_mutex);
            _codes.push_back(code);
        }
        _changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kGuard, [&] { return _codes.size() >= n; });
    }
    std::vector<int32_t> codes() {
        std::lock_guard lock(_mutex);
        return _codes;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<int32_t> _codes;
};

// A player whose master clock stands still at a chosen time.
class FixedClockPlayer : public velora::MediaPlayer {
public:
    explicit FixedClockPlayer(int64_t masterUs) : _masterUs(masterUs) {}
    void notifyFirstRender(int64_t) override {}
    void notifyFirstPreRender(int64_t) override {}
    void firstRenderAfterSurfaceChanged() override {}
    int64_t getMasterTimeUs() override { return _masterUs; }

private:
    const int64_t _masterUs;
};

// One packed RGBA picture of a single colour.
turbo::refcount_ptr<velora::MediaBuffer> SolidFrame(int width, int height, int64_t timeUs, const uint8_t rgba[4],
                                                    velora::RenderEventListener* listener = nullptr) {
    auto* frame = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, width, height, timeUs, 40000);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->_planes[0] + y * frame->_lineSizes[0];
        for (int x = 0; x < width; ++x) std::memcpy(row + x * 4, rgba, 4);
    }
    frame->_renderEventListener = listener;
    return turbo::refcount_ptr<velora::MediaBuffer>(frame);
}

class GLVideoConsumerTest : public ::testing::Test {
protected:
    void SetUp() override {
        consumer = turbo::refcount_ptr<GLVideoConsumer>(new GLVideoConsumer(sink));
        consumer->setMediaPlayer(&player);
        ASSERT_EQ(consumer->init(), 0);
        ASSERT_TRUE(consumer->start());
    }
    void TearDown() override { consumer->stop(true); }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // No time source: the master clock answers -1.
    FixedClockPlayer player{-1};
    turbo::refcount_ptr<GLVideoConsumer> consumer;
};

const uint8_t kRed[4] = {255, 0, 0, 255};
const uint8_t kBlue[4] = {0, 0, 255, 255};

TEST_F(GLVideoConsumerTest, FramesReachTheSinkInOrderAsBgraOnTheRenderLoop) {
    for (int i = 0; i < 3; ++i) {
        auto frame = SolidFrame(32, 16, 40000 * i, i % 2 == 0 ? kRed : kBlue);
        consumer->setMediaBuffer(frame);
    }
    ASSERT_TRUE(sink->waitFor(3));
    const auto shown = sink->presented();
    ASSERT_EQ(shown.size(), 3u);
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].timeUs, static_cast<int64_t>(40000 * i));
        EXPECT_EQ(shown[i].width, 32);
        EXPECT_EQ(shown[i].height, 16);
        EXPECT_TRUE(shown[i].bgra);
        const std::vector<uint8_t> bgra =
            i % 2 == 0 ? std::vector<uint8_t>{0, 0, 255, 255} : std::vector<uint8_t>{255, 0, 0, 255};
        EXPECT_EQ(shown[i].firstPixel, bgra) << i;
    }
    // The snapshot runs after the last frame's task on the loop.
    EXPECT_NE(consumer->getCurrentVideoFrame(4, 4).get(), nullptr);
    EXPECT_EQ(consumer->getRenderCompleteFrameCount(), 3u);
    const auto threads = consumer->glThreadNames();
    ASSERT_FALSE(threads.empty());
    for (const auto& name : threads) EXPECT_EQ(name, std::string("velora_VConsumer").substr(0, 15));
}

// An ES 2 context has no frame-buffer blit; the picture still reaches the
// output, drawn as a texture.
TEST(GLVideoConsumerGles2Test, Gles2ContextPresentsTheSamePicture) {
    auto sink = std::make_shared<RecordingSink>();
    FixedClockPlayer player{-1};
    GLVideoConsumerOptions options;
    options.egl.preferGles2 = true;
    turbo::refcount_ptr<GLVideoConsumer> consumer(new GLVideoConsumer(sink, options));
    consumer->setMediaPlayer(&player);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    auto red = SolidFrame(32, 16, 0, kRed);
    auto blue = SolidFrame(32, 16, 40000, kBlue);
    consumer->setMediaBuffer(red);
    consumer->setMediaBuffer(blue);
    ASSERT_TRUE(sink->waitFor(2));
    const auto shown = sink->presented();
    EXPECT_EQ(shown[0].firstPixel, (std::vector<uint8_t>{0, 0, 255, 255}));
    EXPECT_EQ(shown[1].firstPixel, (std::vector<uint8_t>{255, 0, 0, 255}));
    consumer->stop(true);
}

// Without a time source even a frame 100 s ahead is shown at once: nothing
// would ever make it due.
TEST_F(GLVideoConsumerTest, NoMasterClockPresentsAFarFutureFrameAtOnce) {
    auto first = SolidFrame(16, 16, 0, kRed);
    auto far = SolidFrame(16, 16, 100000000, kBlue);
    consumer->setMediaBuffer(first);
    consumer->setMediaBuffer(far);
    ASSERT_TRUE(sink->waitFor(2));
    EXPECT_EQ(sink->presented()[1].timeUs, 100000000);
}

// A hardware decoder's frame: its picture in an NV12 pixel buffer of one
// luma and one chroma value. The frame releases the buffer when it goes.
turbo::refcount_ptr<velora::MediaBuffer> HardwareFrame(int width, int height, int64_t timeUs, uint8_t luma,
                                                       uint8_t chroma) {
    velora::FFmpegVideoBuffer::setOpaqueReleaser([](void* opaque) { static_cast<PixelBuffer*>(opaque)->release(); });
    PixelBuffer* pixels = PixelBuffer::create(width, height, PixelFormat::kNV12);
    for (int y = 0; y < height; ++y) std::memset(pixels->planeData(0) + y * pixels->planeStride(0), luma, width);
    for (int y = 0; y < (height + 1) / 2; ++y) {
        std::memset(pixels->planeData(1) + y * pixels->planeStride(1), chroma, width);
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_VIDEOTOOLBOX;
    frame->width = width;
    frame->height = height;
    frame->opaque = pixels;
    return turbo::refcount_ptr<velora::MediaBuffer>(new velora::FFmpegVideoBuffer(frame, timeUs, 40000));
}

// Hardware and software frames in turn: each gets the renderer of its kind
// and reaches the host as the right picture.
TEST_F(GLVideoConsumerTest, HardwareFramesGetTheHardwareRenderer) {
    auto white = HardwareFrame(32, 16, 0, 235, 128);
    auto red = SolidFrame(32, 16, 40000, kRed);
    auto black = HardwareFrame(32, 16, 80000, 16, 128);
    consumer->setMediaBuffer(white);
    consumer->setMediaBuffer(red);
    consumer->setMediaBuffer(black);
    ASSERT_TRUE(sink->waitFor(3));
    const auto shown = sink->presented();
    EXPECT_EQ(shown[0].firstPixel, (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(shown[1].firstPixel, (std::vector<uint8_t>{0, 0, 255, 255}));
    EXPECT_EQ(shown[2].firstPixel, (std::vector<uint8_t>{0, 0, 0, 255}));
}

// The renderer comes from the maker its creator installed, asked again only
// when a frame needs the other kind.
TEST(GLVideoConsumerMakerTest, RendererComesFromTheInstalledMaker) {
    auto sink = std::make_shared<RecordingSink>();
    FixedClockPlayer player{-1};
    std::vector<int32_t> askedFor;  // render loop, read after the frames arrived
    GLVideoConsumerOptions options;
    options.videoRendererMaker = [&askedFor](const velora::VideoBuffer& frame) {
        askedFor.push_back(frame.getPixFmt());
        return createVideoRendererForFrame(frame);
    };
    turbo::refcount_ptr<GLVideoConsumer> consumer(new GLVideoConsumer(sink, options));
    consumer->setMediaPlayer(&player);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    auto red = SolidFrame(32, 16, 0, kRed);
    auto blue = SolidFrame(32, 16, 40000, kBlue);
    auto white = HardwareFrame(32, 16, 80000, 235, 128);
    consumer->setMediaBuffer(red);
    consumer->setMediaBuffer(blue);
    consumer->setMediaBuffer(white);
    ASSERT_TRUE(sink->waitFor(3));
    consumer->stop(true);
    EXPECT_EQ(askedFor, (std::vector<int32_t>{AV_PIX_FMT_RGBA, AV_PIX_FMT_VIDEOTOOLBOX}));
    EXPECT_EQ(sink->presented()[2].firstPixel, (std::vector<uint8_t>{255, 255, 255, 255}));
}

// A maker that has no renderer for a frame: the frame's listener hears why,
// nothing is presented, and the next frame asks again.
TEST(GLVideoConsumerMakerTest, NoRendererIsReportedAsAnError) {
    auto sink = std::make_shared<RecordingSink>();
    FixedClockPlayer player{-1};
    RecordingListener listener;
    std::atomic<int> asked{0};
    GLVideoConsumerOptions options;
    options.videoRendererMaker = [&asked](const velora::VideoBuffer&) -> std::unique_ptr<GLVideoRenderer> {
        asked.fetch_add(1);
        return nullptr;
    };
    turbo::refcount_ptr<GLVideoConsumer> consumer(new GLVideoConsumer(sink, options));
    consumer->setMediaPlayer(&player);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    auto first = SolidFrame(16, 16, 0, kRed, &listener);
    auto second = SolidFrame(16, 16, 40000, kRed, &listener);
    consumer->setMediaBuffer(first);
    consumer->setMediaBuffer(second);
    ASSERT_TRUE(listener.waitFor(2));
    consumer->stop(true);
    EXPECT_EQ(listener.codes(),
              (std::vector<int32_t>{GLVideoConsumer::kErrorNoRenderer, GLVideoConsumer::kErrorNoRenderer}));
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(sink->presented().empty());
    EXPECT_EQ(consumer->getRenderCompleteFrameCount(), 0u);
}

TEST_F(GLVideoConsumerTest, InterruptedConsumerReportsTheErrorToTheFramesListener) {
    RecordingListener listener;
    consumer->_interrupted.store(true);
    auto frame = SolidFrame(16, 16, 0, kRed, &listener);
    consumer->setMediaBuffer(frame);
    ASSERT_TRUE(listener.waitFor(1));
    EXPECT_EQ(listener.codes()[0], GLVideoConsumer::kErrorInterrupted);
    EXPECT_EQ(consumer->renderErrorCounts().at(GLVideoConsumer::kErrorInterrupted), 1);
    EXPECT_TRUE(sink->presented().empty());
    EXPECT_EQ(consumer->getRenderCompleteFrameCount(), 0u);
}

TEST_F(GLVideoConsumerTest, SnapshotWaitsForTheLoopAndReadsThePicture) {
    // No picture yet: nothing to read.
    EXPECT_EQ(consumer->getCurrentVideoFrame(8, 8).get(), nullptr);
    auto frame = SolidFrame(32, 16, 0, kBlue);
    consumer->setMediaBuffer(frame);
    ASSERT_TRUE(sink->waitFor(1));
    auto snapshot = consumer->getCurrentVideoFrame(8, 4);
    ASSERT_NE(snapshot.get(), nullptr);
    auto* rgba = dynamic_cast<velora::FFmpegVideoBuffer*>(snapshot.get());
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(rgba->getWidth(), 8u);
    EXPECT_EQ(rgba->getHeight(), 4u);
    const uint8_t* pixel = rgba->_planes[0];
    EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), (std::vector<uint8_t>{0, 0, 255, 255}));
}

// A snapshot presents a frame an interrupt kept back. That frame's own task
// told the track player it was consumed; telling it again would put two
// frames in flight, and the track's end would then overtake its last frame.
TEST_F(GLVideoConsumerTest, SnapshotPresentsAnInterruptedFrameWithoutASecondCue) {
    struct CountingSource : velora::MediaBufferSource {
        turbo::refcount_ptr<velora::MediaBuffer> getMediaBuffer() override {
            cues.fetch_add(1);
            return nullptr;
        }
        std::atomic<int> cues{0};
    } source;
    consumer->setBufferSource(&source);
    RecordingListener listener;
    consumer->_interrupted.store(true);
    auto frame = SolidFrame(16, 16, 0, kRed, &listener);
    consumer->setMediaBuffer(frame);
    ASSERT_TRUE(listener.waitFor(1));
    consumer->_interrupted.store(false);
    consumer->getCurrentVideoFrame(8, 8);
    ASSERT_TRUE(sink->waitFor(1));
    consumer->stop(true);  // waits for the render task under way
    EXPECT_EQ(sink->presented().size(), 1u);
    EXPECT_EQ(source.cues.load(), 1);
    consumer->setBufferSource(nullptr);
}

TEST_F(GLVideoConsumerTest, SnapshotAfterStopAnswersNone) {
    auto frame = SolidFrame(16, 16, 0, kRed);
    consumer->setMediaBuffer(frame);
    ASSERT_TRUE(sink->waitFor(1));
    consumer->stop(true);
    EXPECT_EQ(consumer->getCurrentVideoFrame(8, 8).get(), nullptr);
}

velora::StatMap Collect(GLVideoConsumer& consumer) {
    velora::VeloraStat stat(15);
    consumer.onCollectStat(&stat);
    consumer.onCollectStat(nullptr);
    velora::StatMap values;
    stat.getStat(values);
    return values;
}

TEST_F(GLVideoConsumerTest, StatisticsBeforeAnyContext) {
    const velora::StatMap values = Collect(*consumer);
    EXPECT_EQ(values.at("an_vidr_scnt"), "0");
    EXPECT_EQ(values.at("an_vidr_ccnt"), "0");
    EXPECT_EQ(values.at("an_nw_w"), "-1");
    EXPECT_EQ(values.at("an_nw_h"), "-1");
    EXPECT_EQ(values.count("an_dp_vb_n"), 0u);
    EXPECT_EQ(values.count("an_vidr_env_f"), 0u);
}

// Error codes go into the statistics only once 50 frames more arrived than
// were rendered.
TEST_F(GLVideoConsumerTest, RenderErrorKeysNeedFiftyUnrenderedFrames) {
    RecordingListener listener;
    consumer->_interrupted.store(true);
    for (size_t n = 1; n <= 50; ++n) {
        auto frame = SolidFrame(16, 16, static_cast<int64_t>(n) * 40000, kRed, &listener);
        consumer->setMediaBuffer(frame);
        // The frame was counted as received before the listener heard of it.
        ASSERT_TRUE(listener.waitFor(n));
        const velora::StatMap values = Collect(*consumer);
        if (n < 50) {
            EXPECT_EQ(values.count("an_rerr_-7"), 0u) << n;
        } else {
            EXPECT_EQ(values.at("an_rerr_-7"), "50");
            EXPECT_EQ(values.at("an_vidr_scnt"), "50");
            EXPECT_EQ(values.at("an_vidr_ccnt"), "0");
        }
    }
}

TEST_F(GLVideoConsumerTest, StatisticsAfterAFrameReportTheRenderSize) {
    auto frame = SolidFrame(48, 16, 0, kRed);
    consumer->setMediaBuffer(frame);
    ASSERT_TRUE(sink->waitFor(1));
    consumer->getCurrentVideoFrame(4, 4);
    const velora::StatMap values = Collect(*consumer);
    EXPECT_EQ(values.at("an_nw_w"), "48");
    EXPECT_EQ(values.at("an_nw_h"), "16");
    EXPECT_EQ(values.at("an_vidr_ccnt"), "1");
}

class BarrierConsumer : public GLVideoConsumer {
public:
    using GLVideoConsumer::GLVideoConsumer;
    // Returns once every task posted before it has run.
    void barrier() {
        _taskQueue.postAndWait(TURBO_HERE, turbo::kLongestWaitUs, [] {});
    }
};

// Each presentation takes 50 ms on the timing clock, slower than the 25 fps
// content: once the consumer measures that, frames more than 2 s behind the
// master clock are dropped before any GL work, unless dropping is disabled.
TEST(GLVideoConsumerDropTest, SlowRenderingDropsFramesFarBehindTheMaster) {
    for (const bool dropDisabled : {false, true}) {
        SCOPED_TRACE(dropDisabled ? "drop disabled" : "drop enabled");
        auto timing = std::make_shared<turbo::testkit::FakeClock>();
        auto sink = std::make_shared<RecordingSink>();
        sink->onPresent = [timing] { timing->advanceUs(50000); };
        FixedClockPlayer player{100000000};
        GLVideoConsumerOptions options;
        options.dropDisabled = dropDisabled;
        options.timingClock = timing;
        turbo::refcount_ptr<BarrierConsumer> consumer(new BarrierConsumer(sink, options));
        consumer->setMediaPlayer(&player);
        ASSERT_EQ(consumer->init(), 0);
        ASSERT_TRUE(consumer->start());
        constexpr int kFrames = 30;
        for (int i = 0; i < kFrames; ++i) {
            auto frame = SolidFrame(16, 16, int64_t{40000} * i, kRed);
            consumer->setMediaBuffer(frame);
        }
        consumer->barrier();
        const auto shown = sink->presented();
        const uint32_t dropped = consumer->droppedFrames();
        EXPECT_EQ(shown.size() + dropped, static_cast<size_t>(kFrames));
        if (dropDisabled) {
            EXPECT_EQ(dropped, 0u);
        } else {
            // Measuring takes the first frames; everything after is dropped.
            EXPECT_GE(dropped, 15u);
            ASSERT_GE(shown.size(), 6u);
            for (size_t i = 0; i < shown.size(); ++i)
                EXPECT_EQ(shown[i].timeUs, int64_t{40000} * static_cast<int64_t>(i));
        }
        EXPECT_EQ(consumer->getRenderCompleteFrameCount(), shown.size());
        consumer->stop(true);
    }
}

}  // namespace
}  // namespace d2
