/*
 * Checks the frame duration, the estimated render rate and the drop credit of RenderFpsCalculator
 * on a fake clock, so the expected rates follow from exact microsecond steps and not from the
 * speed of the machine. The fixture's frame helper takes one frame through start, drop check and
 * end. The credit tests feed eight frames first, because nothing accrues until the frame duration
 * is known. The sync test makes the calls itself, to put sync time inside a frame.
 */
#include "ostreo/d2/gl/render_fps_calculator.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using turbo::testkit::FakeClock;

class RenderFpsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        _clock = std::make_shared<FakeClock>();
        _calc = std::make_unique<RenderFpsCalculator>(_clock, 60.0f);
    }

    // One frame at pts that renders for renderUs (when not dropped); answers
    // whether it was dropped.
    bool frame(int64_t ptsUs, int64_t renderUs) {
        _calc->onRenderStart(ptsUs);
        if (_calc->checkDropFrame()) {
            _calc->onRenderEnd(true);
            return true;
        }
        // Only a shown frame moves the clock. A dropped one starts and ends at the same instant,
        // so it adds no busy time.
        _clock->advanceUs(renderUs);
        _calc->onRenderEnd(false);
        return false;
    }

    std::shared_ptr<FakeClock> _clock;
    std::unique_ptr<RenderFpsCalculator> _calc;
};

TEST_F(RenderFpsFixture, FrameDurationIsTheMeanOfTheAgreeingIntervals) {
    struct Case {
        const char* name;
        std::vector<int64_t> intervals;
        int64_t duration;
    };
    // 1001/24000 s is 41708.33 us, so the intervals mix 41708 and 41709 and their mean in whole
    // microseconds is 41708. In the alternating case the four intervals of 33000 agree and those
    // of 50000 are left out; the mean of all seven would be 40285.
    const Case cases[] = {
        {"24000/1001", {41708, 41708, 41709, 41708, 41708, 41709, 41708}, 41708},
        {"alternating", {33000, 50000, 33000, 50000, 33000, 50000, 33000}, 33000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderFpsCalculator calc(_clock, 60.0f);
        int64_t pts = 0;
        // The first start has no predecessor to measure from, so seven intervals take eight
        // starts.
        calc.onRenderStart(pts);
        for (const int64_t interval : c.intervals) {
            pts += interval;
            calc.onRenderStart(pts);
        }
        EXPECT_EQ(calc.frameDurationUs(), c.duration);
    }
}

TEST_F(RenderFpsFixture, ScatteredIntervalsGiveUpAfterFiveFailures) {
    int64_t pts = 0;
    _calc->onRenderStart(pts);
    // Every interval differs from the others by more than the tolerance.
    for (int i = 0; i < 200; ++i) {
        // The intervals cycle through 10000, 13000 and so on up to 28000, so any six in a row are
        // all different and at least 3000 us apart.
        pts += 10000 + (i % 7) * 3000;
        _calc->onRenderStart(pts);
    }
    EXPECT_EQ(_calc->frameDurationUs(), 0);
}

TEST_F(RenderFpsFixture, FewerThanSixFramesNeverDrop) {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(frame(i * 16666, 40000)) << i;
    EXPECT_FLOAT_EQ(_calc->expectedDropFrameRatio(), 0.0f);
}

// 60 fps content on a renderer that manages 25: credit 60/25 - 1 + 0.002
// per shown frame, and the frame after the credit reaches 1 is dropped.
TEST_F(RenderFpsFixture, SlowRendererEarnsDropCredit) {
    int64_t pts = 0;
    // Until the duration is known (eight frames), nothing accrues.
    for (int i = 0; i < 7; ++i, pts += 16666) EXPECT_FALSE(frame(pts, 40000));
    EXPECT_FALSE(frame(pts, 40000));
    pts += 16666;
    EXPECT_EQ(_calc->frameDurationUs(), 16666);
    EXPECT_NEAR(_calc->getExpectedRenderFps(), 60.0f, 0.01f);
    EXPECT_NEAR(_calc->getEstimatedRenderFps(), 25.0f, 0.01f);
    // 1000000 / 16666 is 60.0024 and 1000000 / 40000 is 25, so the eighth frame alone earns about
    // 1.402, enough to drop the next one.
    EXPECT_NEAR(_calc->expectedDropFrameRatio(), 60.0024f / 25.0f - 1.0f + 0.002f, 1e-3);
    EXPECT_TRUE(frame(pts, 40000));
    // The drop spends one whole unit, 1.402 - 1 = 0.402, and the dropped frame earns nothing
    // itself.
    EXPECT_NEAR(_calc->expectedDropFrameRatio(), 0.4024f, 1e-3);
    EXPECT_TRUE(_calc->isRenderingInLowFps());
}

TEST_F(RenderFpsFixture, RatesWithinOneFrameDoNotDrop) {
    // 30.5 fps content, 30 fps renderer.
    int64_t pts = 0;
    for (int i = 0; i < 40; ++i, pts += 32787) EXPECT_FALSE(frame(pts, 33333)) << i;
    EXPECT_NEAR(_calc->getExpectedRenderFps(), 30.5f, 0.01f);
    // This is the stricter check: a gain of 30.5/30 - 1 + 0.002, about 0.019 a frame, would stay
    // below 1 for all 40 frames and cause no drop either.
    EXPECT_FLOAT_EQ(_calc->expectedDropFrameRatio(), 0.0f);
}

TEST_F(RenderFpsFixture, NoDropWhenNothingWasShownForAHundredMilliseconds) {
    int64_t pts = 0;
    for (int i = 0; i < 8; ++i, pts += 16666) frame(pts, 40000);
    // Without a full unit of credit the refusal below would prove nothing about the pause.
    ASSERT_GE(_calc->expectedDropFrameRatio(), 1.0f);
    _clock->advanceUs(100000);
    _calc->onRenderStart(pts);
    EXPECT_FALSE(_calc->checkDropFrame());
}

TEST_F(RenderFpsFixture, SyncTimeIsNotBusyTime) {
    int64_t pts = 0;
    for (int i = 0; i < 10; ++i, pts += 40000) {
        _calc->onRenderStart(pts);
        _calc->checkDropFrame();
        _clock->advanceUs(5000);
        _calc->onSyncStart();
        _clock->advanceUs(30000);
        _calc->onSyncEnd();
        _calc->onRenderEnd(false);
    }
    // The tenth frame rendered after the last checkDropFrame, so the ratio is worked out once more
    // before the estimate is read: 9 frames / 0.05 s = 180.
    _calc->calcDropFrameRatio();
    // 5 ms busy per frame over ten frames, averaged over the nine before
    // the last: 180 fps, not the 28.6 of the whole 35 ms.
    EXPECT_NEAR(_calc->getEstimatedRenderFps(), 180.0f, 0.5f);
}

TEST_F(RenderFpsFixture, SpeedChangeStartsTheEstimateAgain) {
    int64_t pts = 0;
    for (int i = 0; i < 10; ++i, pts += 40000) frame(pts, 10000);
    ASSERT_EQ(_calc->frameDurationUs(), 40000);
    _calc->setPlaybackSpeed(1.0005f);
    EXPECT_EQ(_calc->frameDurationUs(), 40000);  // within 0.001: ignored
    _calc->setPlaybackSpeed(2.0f);
    EXPECT_EQ(_calc->frameDurationUs(), 0);
    for (int i = 0; i < 10; ++i, pts += 40000) frame(pts, 10000);
    EXPECT_EQ(_calc->frameDurationUs(), 40000);
    // The duration stays in content time, 40000 us or 25 fps; the speed of 2 doubles only the
    // expected rate.
    EXPECT_NEAR(_calc->getExpectedRenderFps(), 50.0f, 0.01f);
}

}  // namespace
}  // namespace d2
