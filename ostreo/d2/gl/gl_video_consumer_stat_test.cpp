/*
 * Renders small synthetic pictures through a GL video consumer and checks the statistics it
 * reports, and at the end the effect of an HDR option on the pixels. Pictures are posted to the
 * consumer's task queue with setMediaBuffer, a barrier waits until they have been handled, and
 * only then is a statistics map collected or a presented pixel read. The fixture creates and stops
 * the consumer for the statistics tests, while the HDR test builds its own, once per option value.
 * The first GL error is kept in GLUtil, outside the consumer, so it has to be reset between tests.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"

namespace d2 {
namespace {

class StatSink : public PresentedFrameSink {
public:
    void onFramePresented(PixelBuffer* buffer, int64_t) override {
        // A host that gives back one retain more than it took.
        if (overRelease) {
            // Cleared before the release, so only one picture is over-released however many
            // follow.
            overRelease = false;
            buffer->release();
        }
    }
    bool overRelease = false;
};

class StatPlayer : public velora::MediaPlayer {
public:
    void notifyFirstRender(int64_t) override {}
    void notifyFirstPreRender(int64_t) override {}
    void firstRenderAfterSurfaceChanged() override {}
    // A negative time means no master clock, so pictures are not held back to their stamps.
    int64_t getMasterTimeUs() override { return -1; }
};

class StatConsumer : public GLVideoConsumer {
public:
    using GLVideoConsumer::GLVideoConsumer;
    // Frames go through this same queue, so an empty task that has run proves the frames posted
    // before it were handled. Collecting without it could read the counters too early.
    void barrier() {
        _taskQueue.postAndWait(TURBO_HERE, turbo::kLongestWaitUs, [] {});
    }
};

turbo::refcount_ptr<velora::MediaBuffer> StatFrame(int width, int height, int64_t timeUs, int32_t colorSpace = 1) {
    auto* frame = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, width, height, timeUs, 40000);
    // The line size may exceed width * 4, so whole lines are filled, padding included. Alpha
    // becomes 0x80 as well.
    std::memset(frame->_planes[0], 0x80, static_cast<size_t>(frame->_lineSizes[0]) * height);
    frame->_colorSpace = colorSpace;
    return turbo::refcount_ptr<velora::MediaBuffer>(frame);
}

// Uses a fresh VeloraStat for each call, so a key missing from the map was not reported by this
// collection, and nothing is left over from an earlier one.
velora::StatMap StatCollect(GLVideoConsumer& consumer) {
    velora::VeloraStat stat(15);
    consumer.onCollectStat(&stat);
    velora::StatMap values;
    stat.getStat(values);
    return values;
}

class GLVideoConsumerStatTest : public ::testing::Test {
protected:
    void Start(GLVideoConsumerOptions options = {}) {
        // Dropping would make the counts depend on machine speed; without it, three posted frames
        // must count as exactly three. The options are a copy, but their settings pointer still
        // shares the caller's object.
        options.dropDisabled = true;
        consumer = turbo::refcount_ptr<StatConsumer>(new StatConsumer(sink, options));
        consumer->setMediaPlayer(&player);
        ASSERT_EQ(consumer->init(), 0);
        ASSERT_TRUE(consumer->start());
    }
    void TearDown() override {
        if (consumer) consumer->stop(true);
        // Done after the stop, so that an error recorded while this consumer was alive does not
        // appear in the next test's statistics.
        GLUtil::resetFirstError();
    }

    std::shared_ptr<StatSink> sink = std::make_shared<StatSink>();
    // The consumer gets this object's address. Members are destroyed in reverse order, so the
    // player must stay declared before the consumer.
    StatPlayer player;
    turbo::refcount_ptr<StatConsumer> consumer;
};

// Width and height differ, so swapped size keys would fail.
TEST_F(GLVideoConsumerStatTest, AnSdrRunReportsItsCountersSizeAndGpu) {
    Start();
    for (int i = 0; i < 3; ++i) {
        auto frame = StatFrame(48, 16, int64_t{40000} * i);
        consumer->setMediaBuffer(frame);
    }
    consumer->barrier();
    const velora::StatMap values = StatCollect(*consumer);
    EXPECT_EQ(values.at("an_vidr_scnt"), "3");
    EXPECT_EQ(values.at("an_vidr_ccnt"), "3");
    EXPECT_EQ(values.at("an_nw_w"), "48");
    EXPECT_EQ(values.at("an_nw_h"), "16");
    // Off screen only: never a native window, yet every frame rendered.
    EXPECT_EQ(values.at("an_vidr_no_nw"), "1");
    EXPECT_EQ(values.count("an_vidr_no_nw_c"), 0u);
    EXPECT_EQ(values.at("an_dev_sp_hdr"), "0");
    EXPECT_FALSE(values.at("an_gpu").empty());
    // The renderer read on the render thread is the device's GPU for every
    // other caller too.
    EXPECT_EQ(PlatformUtils::getGPUName(), values.at("an_gpu"));
    // These keys must be left out altogether, not reported as zero.
    for (const char* absent : {"an_sf_sp_hdr", "an_enabled_hdr", "an_interp_fc", "an_gl_err_c", "an_dp_vb_n",
                               "an_egl_obe_rc", "an_ft_dur_hifps_render"}) {
        EXPECT_EQ(values.count(absent), 0u) << absent;
    }
}

// The HDR keys follow BT.2020 content and read the options as they stand.
TEST_F(GLVideoConsumerStatTest, HdrKeysForBt2020ContentFollowTheOptions) {
    GLVideoConsumerOptions options;
    options.settings = std::make_shared<velora::VeloraSettings>();
    Start(options);
    auto frame = StatFrame(16, 16, 0, AVCOL_SPC_BT2020_NCL);
    consumer->setMediaBuffer(frame);
    consumer->barrier();
    velora::StatMap values = StatCollect(*consumer);
    EXPECT_EQ(values.at("an_sf_sp_hdr"), "0");
    EXPECT_EQ(values.at("an_enabled_hdr"), "0");
    // Changed after the only frame was handled: the next collection must show the new values
    // without another frame or a restart.
    options.settings->set("rw.instance.enable_hdr", "1");
    options.settings->set("rw.instance.render_surface_type", "1");
    values = StatCollect(*consumer);
    EXPECT_EQ(values.at("an_sf_sp_hdr"), "1");
    EXPECT_EQ(values.at("an_enabled_hdr"), "1");
    // The reported value is still 1, not the text of the setting.
    options.settings->set("rw.instance.enable_hdr", "true");
    options.settings->set("rw.instance.enable_hdr_tone_mapping", "1");
    EXPECT_EQ(StatCollect(*consumer).at("an_enabled_hdr"), "1");
}

TEST_F(GLVideoConsumerStatTest, FramesFailingWithoutWindowAreCounted) {
    Start();
    // Set before the first frame is posted, so all four run with it set: four are counted as
    // failed and none as complete.
    consumer->_interrupted.store(true);
    for (int i = 0; i < 4; ++i) {
        auto frame = StatFrame(16, 16, int64_t{40000} * i);
        consumer->setMediaBuffer(frame);
    }
    consumer->barrier();
    const velora::StatMap values = StatCollect(*consumer);
    EXPECT_EQ(values.at("an_vidr_no_nw_c"), "4");
    EXPECT_EQ(values.at("an_vidr_ccnt"), "0");
}

// The first GL error is reported once, with the time it came at.
TEST_F(GLVideoConsumerStatTest, FirstGlErrorIsReportedOnceThenReset) {
    Start();
    // Clears whatever starting up may have recorded, so the error recorded next is the first and
    // the count is 1.
    GLUtil::resetFirstError();
    GLUtil::recordCustomError(GLUtil::kErrorShaderCompile);
    velora::StatMap values = StatCollect(*consumer);
    EXPECT_EQ(values.at("an_gl_err_c"), std::to_string(GLUtil::kErrorShaderCompile));
    EXPECT_EQ(values.at("an_gl_err_count"), "1");
    EXPECT_EQ(values.count("an_gl_err_t"), 1u);
    // The first collection used up the error, so the second must carry neither its code nor its
    // time.
    values = StatCollect(*consumer);
    EXPECT_EQ(values.count("an_gl_err_c"), 0u);
    EXPECT_EQ(values.count("an_gl_err_t"), 0u);
}

// A host that releases the output once too often is caught when the output
// changes size, and the count outlives that buffer.
TEST_F(GLVideoConsumerStatTest, HostOverReleaseIsReported) {
    Start();
    // The flag has no lock, so it is set before any frame is posted. The first picture is
    // over-released, the second changes the width and the third the height; after two size changes
    // the count must still be 1.
    sink->overRelease = true;
    auto first = StatFrame(16, 16, 0);
    auto second = StatFrame(32, 16, 40000);
    auto third = StatFrame(32, 32, 80000);
    consumer->setMediaBuffer(first);
    consumer->setMediaBuffer(second);
    consumer->setMediaBuffer(third);
    consumer->barrier();
    EXPECT_EQ(StatCollect(*consumer).at(std::string(VeloraEGLContext::kStatOverReleaseCount)), "1");
}

// Keeps the first pixel of the last picture (BGRA).
class HdrPixelSink : public PresentedFrameSink {
public:
    // Written without a lock; the test reads the pixel only after the barrier.
    void onFramePresented(PixelBuffer* buffer, int64_t) override { std::memcpy(pixel, buffer->planeData(0), 4); }
    uint8_t pixel[4] = {};
};

// A PQ grey of 10-bit code 600 (about 200 cd/m2) in BT.2020.
turbo::refcount_ptr<velora::MediaBuffer> PqGreyFrame() {
    auto* frame = new velora::FFmpegVideoBuffer(AV_PIX_FMT_YUV420P10LE, 16, 16, 0, 40000);
    for (int plane = 0; plane < 3; ++plane) {
        // 512 is the midpoint of 10-bit chroma, which means no colour, so only luma carries the
        // signal.
        const uint16_t code = plane == 0 ? 600 : 512;
        const int rows = plane == 0 ? 16 : 8;
        for (int y = 0; y < rows; ++y) {
            // Line sizes are in bytes, so the offset is added before the cast to 16-bit samples.
            auto* row = reinterpret_cast<uint16_t*>(frame->_planes[plane] + y * frame->_lineSizes[plane]);
            // The row count also serves as the width because the planes are square: 16x16 luma and
            // 8x8 chroma. Another picture shape would need its own width here.
            for (int x = 0; x < rows; ++x) row[x] = code;
        }
    }
    frame->_colorSpace = AVCOL_SPC_BT2020_NCL;
    frame->_transferCharacteristic = AVCOL_TRC_SMPTE2084;
    return turbo::refcount_ptr<velora::MediaBuffer>(frame);
}

// The HDR option reaches the renderer: the same PQ picture comes out mapped
// to SDR with it, and as its raw code values without it.
TEST(GLVideoConsumerHdrTest, HdrOptionTurnsToneMappingOn) {
    uint8_t shown[2][4] = {};
    for (const bool enabled : {false, true}) {
        auto sink = std::make_shared<HdrPixelSink>();
        StatPlayer player;
        GLVideoConsumerOptions options;
        options.dropDisabled = true;
        options.settings = std::make_shared<velora::VeloraSettings>();
        if (enabled) options.settings->set("rw.instance.enable_hdr_tone_mapping", "1");
        turbo::refcount_ptr<StatConsumer> consumer(new StatConsumer(sink, options));
        consumer->setMediaPlayer(&player);
        ASSERT_EQ(consumer->init(), 0);
        ASSERT_TRUE(consumer->start());
        auto frame = PqGreyFrame();
        consumer->setMediaBuffer(frame);
        consumer->barrier();
        // Without a completed frame the pixel would stay all zero, which would pass the grey check
        // below.
        EXPECT_EQ(consumer->getRenderCompleteFrameCount(), 1u);
        std::memcpy(shown[enabled ? 1 : 0], sink->pixel, 4);
        // Stopped while the player and sink of this pass still exist.
        consumer->stop(true);
    }
    for (const auto& pixel : shown) {
        // Grey either way.
        EXPECT_LE(std::abs(pixel[0] - pixel[1]), 3);
        EXPECT_LE(std::abs(pixel[1] - pixel[2]), 3);
    }
    // The threshold lies well above the 3 levels allowed between channels, so rounding alone
    // cannot pass for tone mapping. Only the size of the change is checked, not its direction.
    EXPECT_GT(std::abs(int{shown[1][1]} - int{shown[0][1]}), 10);
}

}  // namespace
}  // namespace d2
