/*
 * Checks rate clamping, real-frame bookkeeping, the interpolated clock and the blend steps as
 * plain arithmetic, then draws real blends in a GL context and compares their pixels. Several
 * arithmetic tests plant a clock value through resetInterpolatedClockTimeUs and look whether the
 * next call kept, advanced or cleared it. The drawing tests register solid-colour frames as the
 * newest real frame, so every expected pixel follows from two colours and a fraction.
 */
#include "ostreo/d2/gl/gl_video_frame_interpolator.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <memory>
#include <vector>

#include "ostreo/d2/gl/testing/gl_filter_test_util.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using filtertest::Pixels;
using filtertest::solidFrame;
using filtertest::timedFrame;

// Computes on the CPU what the shader should draw: the same four-channel mix repeated for each
// pixel. The channels are 0 to 255, so the sum is divided by 255 to give toByte a value from 0 to
// 1.
Pixels mixed(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to, double fraction, int pixels) {
    Pixels out;
    for (int i = 0; i < pixels; ++i) {
        for (int ch = 0; ch < 4; ++ch)
            out.push_back(filtertest::toByte((from[ch] * (1 - fraction) + to[ch] * fraction) / 255.0));
    }
    return out;
}

TEST(GLVideoFrameInterpolatorTest, TargetRateIsClampedAndZeroDisables) {
    struct Case {
        float fps;
        float rate;
        int64_t durationUs;
    };
    // Durations are cut, not rounded: 1000000 / 120 = 8333.3 becomes 8333. Rates can be compared
    // exactly because clamping returns either the input or a limit.
    for (const Case& c : {Case{3, 5, 200000}, Case{200, 120, 8333}, Case{30, 30, 33333}, Case{120, 120, 8333},
                          Case{5, 5, 200000}, Case{0, 0, 0}, Case{-4, 0, 0}}) {
        GLVideoFrameInterpolator interpolator;
        interpolator.setTargetFps(c.fps);
        EXPECT_EQ(interpolator.getTargetFps(), c.rate) << c.fps;
        EXPECT_EQ(interpolator.getTargetFrameDurationUs(), c.durationUs) << c.fps;
        EXPECT_EQ(interpolator.isEnabled(), c.durationUs > 0) << c.fps;
    }
}

TEST(GLVideoFrameInterpolatorTest, OnlyANewFrameDurationResetsTheClock) {
    GLVideoFrameInterpolator interpolator;
    interpolator.setTargetFps(60);
    interpolator.resetInterpolatedClockTimeUs(5000);
    interpolator.setTargetFps(60);
    // The planted 5000 survives because both calls give 16666 us.
    EXPECT_EQ(interpolator.getInterpolatedClockTimeUs(), 5000);
    interpolator.setTargetFps(300);  // clamps to 120: another duration
    EXPECT_EQ(interpolator.getInterpolatedClockTimeUs(), -1);
    interpolator.resetInterpolatedClockTimeUs(7000);
    interpolator.setTargetFps(500);  // clamps to 120 again
    EXPECT_EQ(interpolator.getInterpolatedClockTimeUs(), 7000);
    // The speed setter runs setTargetFps again with the stored 120, so this also proves that a
    // speed change does not restart the clock.
    interpolator.setPlaybackSpeed(2.0f);
    EXPECT_EQ(interpolator.getPlaybackSpeed(), 2.0f);
    EXPECT_EQ(interpolator.getTargetFps(), 120.0f);
    EXPECT_EQ(interpolator.getInterpolatedClockTimeUs(), 7000);
}

// The steps share one interpolator and depend on their order: each interval is measured from the
// time the step before left behind.
TEST(GLVideoFrameInterpolatorTest, RealFrameBookkeeping) {
    struct Step {
        int64_t timeUs;
        int64_t durationUs;
        uint32_t flags;
        bool need;
        // True also for accepted frames: a gap that is too long restarts the state, yet the frame
        // itself may be used.
        bool reset;  // the state restarted (clock unset)
        int64_t lastUs;
    };
    // What lastFrameTimeUs holds when a flagged frame was refused; the frame after it then passes
    // without a gap check.
    constexpr int64_t kNone = GLVideoFrameInterpolator::kNoTimeUs;
    const std::vector<Step> steps = {
        {1000000, 40000, 0, true, false, 1000000},    {1040000, 40000, 0, true, false, 1040000},  // 40 ms apart: kept
        {1240000, 40000, 0, true, false, 1240000},                                                // exactly 5 durations
        {1441000, 40000, 0, true, true, 1441000},                                                 // 201 ms > 5 x 40 ms
        {1441000, 40000, 0, true, true, 1441000},                                                 // same time again
        {1481000, 0, 0, true, false, 1481000},  // no duration: just stored
        {1521000, 40000, 0x20, false, true, kNone},   {1561000, 40000, 0, true, false, 1561000},
        {1601000, 40000, 0x1000, false, true, kNone},
    };
    GLVideoFrameInterpolator interpolator;
    interpolator.setTargetFps(120);
    turbo::testkit::LogCapture log;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // Planted before each step: needInterpolate touches the clock only through reset, so
        // finding -1 afterwards means that a reset ran.
        interpolator.resetInterpolatedClockTimeUs(123);
        auto frame = timedFrame(s.timeUs, s.durationUs, s.flags);
        EXPECT_EQ(interpolator.needInterpolate(*frame), s.need) << i;
        EXPECT_EQ(interpolator.getInterpolatedClockTimeUs() == -1, s.reset) << i;
        EXPECT_EQ(interpolator.lastFrameTimeUs(), s.lastUs) << i;
    }
    // The repeated time logs the same message with an interval of 0, so only the 201 ms step
    // matches.
    EXPECT_EQ(log.matching("interval is too long or equal, intervalMs:201, durationMs:40").size(), 1u);
}

TEST(GLVideoFrameInterpolatorTest, InterpolatedClockAdvancesByTheTargetDuration) {
    GLVideoFrameInterpolator interpolator;
    // Still disabled: no clock is started and nothing is logged.
    EXPECT_EQ(interpolator.interpolateTimeUs(1000000), -1);
    interpolator.setTargetFps(120);
    turbo::testkit::LogCapture log;
    EXPECT_EQ(interpolator.interpolateTimeUs(1000000), 1008333);  // unset: from the reference
    // The reference has not moved, so the step builds on the clock: 1008333 + 8333.
    EXPECT_EQ(interpolator.interpolateTimeUs(1000000), 1016666);
    // Only the first of the two calls found the clock unset.
    EXPECT_EQ(log.matching("interpolated time exceeds limit").size(), 1u);
    interpolator.resetInterpolatedClockTimeUs(1250000);  // 250 ms away
    // The planted clock is dropped and the count starts from the reference again, 1000000 + 8333.
    EXPECT_EQ(interpolator.interpolateTimeUs(1000000), 1008333);
    EXPECT_EQ(log.matching("interpolated time exceeds limit, ref:1000000, last:1250000").size(), 1u);
    interpolator.resetInterpolatedClockTimeUs(1200000);  // exactly at the limit
    // A distance of 200000 us is still inside the tolerance, so the clock goes on from 1200000.
    EXPECT_EQ(interpolator.interpolateTimeUs(1000000), 1208333);
    interpolator.setPlaybackSpeed(2.0f);
    interpolator.resetInterpolatedClockTimeUs(1000000);
    // At double speed one step covers 8333 x 2 = 16666 us of media time.
    EXPECT_EQ(interpolator.interpolateTimeUs(1000000), 1016666);
}

TEST(GLVideoFrameInterpolatorTest, FrameBudgetAndBlendSteps) {
    struct Case {
        double expected;
        float target;
        // The fractions to expect in order; empty when the budget leaves no room between two real
        // frames.
        std::vector<float> blends;
    };
    const std::vector<Case> cases = {
        {30, 120, {0.25f, 0.5f, 0.75f}},
        {30, 60, {0.5f}},
        {60, 60, {}},
        {24, 60, {1.0f / 3, 2.0f / 3}},
    };
    for (const Case& c : cases) {
        std::vector<float> blends;
        float blend = 0;
        // Stops at 2 because a step with 1 would give a blend of 1, the newest frame itself. A
        // budget of 4 therefore yields three blends, and 60 over 60 yields none.
        for (int64_t remaining = GLVideoFrameInterpolator::frameBudget(c.expected, c.target); remaining >= 2;
             --remaining) {
            blend = GLVideoFrameInterpolator::nextBlendFraction(blend, remaining);
            blends.push_back(blend);
        }
        ASSERT_EQ(blends.size(), c.blends.size()) << c.expected << " -> " << c.target;
        // Thirds have no exact float value, hence the tolerant comparison.
        for (size_t i = 0; i < blends.size(); ++i) EXPECT_FLOAT_EQ(blends[i], c.blends[i]);
    }
    // Below the 0.001 limit the expected rate counts as unknown, which avoids a huge quotient.
    EXPECT_EQ(GLVideoFrameInterpolator::frameBudget(0.0005, 120), 0);
}

// Gives the tests below a GL context, which their textures, shaders and frame buffers need.
class FrameInterpolationGlTest : public filtertest::GlContextFixture {};

TEST_F(FrameInterpolationGlTest, ThirtyToOneTwentyShowsThreeExactBlends) {
    const std::vector<uint8_t> previous = {0, 40, 200, 255};
    const std::vector<uint8_t> latest = {200, 240, 0, 255};
    // Both frames must outlive the loop below, as the blender keeps only their texture names.
    auto a = solidFrame(4, 2, previous);
    auto b = solidFrame(4, 2, latest);
    GLFrameBuffer output;
    ASSERT_TRUE(a && b && output.init(4, 2, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));

    GLVideoFrameInterpolator interpolator;
    interpolator.setTargetFps(120);
    interpolator.updateTexture(*a);
    // One texture fills only the to side; the from side is still 0.
    EXPECT_FALSE(interpolator.canInterpolate());
    interpolator.updateTexture(*b);
    ASSERT_TRUE(interpolator.canInterpolate());

    std::vector<float> shown;
    float blend = 0;
    for (int64_t remaining = GLVideoFrameInterpolator::frameBudget(30, interpolator.getTargetFps()); remaining >= 2;
         --remaining) {
        blend = GLVideoFrameInterpolator::nextBlendFraction(blend, remaining);
        ASSERT_TRUE(interpolator.renderInterpolatedFrame(4, 2, blend, &output));
        // 4 x 2 makes 8 pixels. A difference of 1 per channel is allowed for rounding on the GPU.
        EXPECT_TRUE(filtertest::pixelsNear(mixed(previous, latest, blend, 8), filtertest::readFrame(output), 1))
            << "blend " << blend;
        shown.push_back(blend);
    }
    // Quarters are exact in float, so plain equality works here. The output still holds the last
    // blend, whose first channel is 0 x 0.25 + 200 x 0.75 = 150.
    EXPECT_EQ(shown, (std::vector<float>{0.25f, 0.5f, 0.75f}));
    // Exact mid-points of the two colours.
    EXPECT_EQ(filtertest::readFrame(output)[0], 150);

    // Disabling releases the GL objects.
    EXPECT_TRUE(interpolator.blender().hasGLObjects());
    // Needs the context current, since the program and the blend buffer are destroyed in this
    // call.
    interpolator.setTargetFps(0);
    EXPECT_FALSE(interpolator.blender().hasGLObjects());
    EXPECT_FALSE(interpolator.canInterpolate());
}

TEST_F(FrameInterpolationGlTest, ASizeChangeStartsAgainFromTheNewFrame) {
    auto small = solidFrame(2, 2, {10, 10, 10, 255});
    auto other = solidFrame(2, 2, {20, 20, 20, 255});
    auto big = solidFrame(4, 4, {30, 30, 30, 255});
    ASSERT_TRUE(small && other && big);
    GLVideoFrameInterpolator interpolator;
    interpolator.setTargetFps(60);
    interpolator.updateTexture(*small);
    interpolator.updateTexture(*other);
    EXPECT_TRUE(interpolator.canInterpolate());
    // Had the names been shifted here, from and to would be the same texture and blending would be
    // refused.
    interpolator.updateTexture(*other);  // same texture: no change
    EXPECT_TRUE(interpolator.canInterpolate());
    // The 2 x 2 textures are forgotten, so the 4 x 4 frame stands alone on the to side until
    // another of its size arrives.
    interpolator.updateTexture(*big);
    EXPECT_FALSE(interpolator.canInterpolate());
    EXPECT_EQ(interpolator.blender().toTexture(), big->getBoundTexture());
    EXPECT_EQ(interpolator.frameWidth(), 4);
}

TEST_F(FrameInterpolationGlTest, BlenderRejectsBadIndicesAndMixesAlpha) {
    turbo::testkit::LogCapture log;
    GLVideoFrameBlender blender;
    // The index is refused before anything is stored, so the made-up name 5 never reaches GL.
    EXPECT_FALSE(blender.setTexture(2, 5));
    EXPECT_EQ(log.matching("index error, index:2").size(), 1u);
    auto from = solidFrame(2, 1, {100, 0, 0, 0});
    auto to = solidFrame(2, 1, {0, 0, 100, 200});
    GLFrameBuffer output;
    ASSERT_TRUE(from && to && output.init(2, 1, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    ASSERT_TRUE(blender.setTexture(0, from->getBoundTexture()));
    ASSERT_TRUE(blender.setTexture(1, to->getBoundTexture()));
    ASSERT_TRUE(blender.canBlend());
    ASSERT_TRUE(blender.blendFrames(2, 1, 0.5f, &output));
    // Alpha is mixed like any other channel and does not weight the colours: each pixel should be
    // 50, 0, 50, 100, although the from frame is fully transparent.
    EXPECT_TRUE(
        filtertest::pixelsNear(mixed({100, 0, 0, 0}, {0, 0, 100, 200}, 0.5, 2), filtertest::readFrame(output), 1));
    blender.resetTextures();
    EXPECT_FALSE(blender.canBlend());
}

}  // namespace
}  // namespace d2
