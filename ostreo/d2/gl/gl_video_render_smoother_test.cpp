/*
 * Checks the smoother's arithmetic, its frame by frame decisions and the blended pixels. The
 * configuration test reads computed numbers, while the others run in a GL context fixture because
 * they hand frame buffers to the smoother. Those play the consumer's part in its order: ask
 * needSmoothRender, start a fade if none runs, then, where pixels or sizes matter, render a step.
 * Stamps are in microseconds and the usual rate is 25 fps, so frames 40000 apart are consecutive.
 */
#include "ostreo/d2/gl/gl_video_render_smoother.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <memory>
#include <vector>

#include "ostreo/d2/gl/testing/gl_filter_test_util.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace d2 {
namespace {

using filtertest::Pixels;
using filtertest::solidFrame;
using filtertest::timedFrame;

// A timed frame carrying the decoding side's skip count.
std::unique_ptr<velora::FFmpegVideoBuffer> skippedFrame(int64_t timeUs, int64_t durationUs, uint32_t flags,
                                                        uint32_t skips) {
    auto frame = timedFrame(timeUs, durationUs, flags);
    frame->_skipCount = skips;
    return frame;
}

// Covers both sides of the 10 fps limit: 10 fps gives 500 / 100 = 5 steps, while 9 and 9.99 leave
// the step count and both durations at zero, even with a duration in the settings.
TEST(GLVideoRenderSmootherTest, ConfigurationFromTheContentRate) {
    velora::VeloraSettings settings;
    // Replaces the 500 ms default, so the 50 fps case expects 300 / 20 = 15 steps.
    ASSERT_EQ(settings.set("rw.instance.video_smooth_render_dur_ms", "300"), 0);
    struct Case {
        const velora::VeloraSettings* settings;
        float fps;
        int32_t steps;
        int64_t durationUs;
        int64_t frameUs;
    };
    for (const Case& c :
         {Case{nullptr, 25, 12, 500000, 40000}, Case{nullptr, 9, 0, 0, 0}, Case{nullptr, 10, 5, 500000, 100000},
          Case{&settings, 50, 15, 300000, 20000}, Case{&settings, 9.99f, 0, 0, 0}}) {
        GLVideoRenderSmoother smoother;
        smoother.init(c.settings, c.fps);
        EXPECT_EQ(smoother.totalSteps(), c.steps) << c.fps;
        EXPECT_EQ(smoother.isEnabled(), c.steps > 0) << c.fps;
        EXPECT_EQ(smoother.smoothingDurationUs(), c.durationUs) << c.fps;
        EXPECT_EQ(smoother.frameDurationUs(), c.frameUs) << c.fps;
    }
}

// The decisions frame by frame; a fade is started (as the consumer does)
// whenever a decision says yes and none runs. A jump leaves pictures out
// when its frame carries a new skip count or the consumer noted a drop.
class RenderSmootherGlTest : public filtertest::GlContextFixture {};

TEST_F(RenderSmootherGlTest, FadesStartOnJumpsAndEndOnGaps) {
    auto shown = solidFrame(2, 2, {0, 0, 0, 255});
    ASSERT_TRUE(shown);
    struct Step {
        int64_t timeUs;
        float speed;
        uint32_t flags;
        bool smooth;
        // A new smoother remembers a count of 0, so a first step with 0 followed by the default 1
        // reads as pictures left out. Where the first step already has 1, that frame takes in the
        // change without a fade, having no earlier stamp, and later steps with 1 show nothing new.
        uint32_t skips = 1;
        bool consumerDropped = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the first case 600000 passes the 500000 threshold, the next gap of 40000 is within two
    // frames (80000), and the last gap of 100000 is not. In the last case the drop is used up by
    // the frame at 40000, so the 600000 jump after it has no skip to go with it.
    const std::vector<Case> cases = {
        {"jump, continue, gap",
         {{0, 1, 0, false, 0}, {600000, 1, 0, true}, {640000, 1, 0, true}, {740000, 1, 0, false}}},
        {"jump just below the duration", {{0, 1, 0, false, 0}, {499999, 1, 0, false}}},
        {"first frame after nothing", {{900000, 1, 0, false}}},
        {"slow playback", {{0, 0.5f, 0, false, 0}, {600000, 0.5f, 0, false}}},
        {"fast playback", {{0, 2, 0, false, 0}, {600000, 2, 0, true}}},
        {"pre-render frame ends it", {{0, 1, 0, false, 0}, {600000, 1, 0, true}, {640000, 1, 0x20, false}}},
        {"backwards is no jump", {{600000, 1, 0, false, 0}, {0, 1, 0, false}}},
        // The stamps of a stream whose clock restarts: nothing left out.
        {"jump in the stamps alone", {{0, 1, 0, false}, {56000000, 1, 0, false}, {56040000, 1, 0, false}}},
        {"jump after the consumer's drop", {{0, 1, 0, false}, {600000, 1, 0, true, 1, true}, {640000, 1, 0, true}}},
        {"a drop long before the jump", {{0, 1, 0, false}, {40000, 1, 0, false, 1, true}, {640000, 1, 0, false}}},
    };
    for (const Case& c : cases) {
        GLVideoRenderSmoother smoother;
        smoother.init(nullptr, 25);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            smoother.setPlaybackSpeed(s.speed);
            // Has to come before needSmoothRender, which reads the note and clears it.
            if (s.consumerDropped) smoother.noteSkippedPicture();
            auto frame = skippedFrame(s.timeUs, 40000, s.flags, s.skips);
            EXPECT_EQ(smoother.needSmoothRender(*frame), s.smooth) << c.name << ", step " << i;
            // Starting again during a fade would put the step back to 0. No step is rendered in
            // this test, so the step limit does not end a fade here; gaps and flags do.
            if (s.smooth && !smoother.hasStartedSmoothRender()) {
                smoother.startSmoothRender(*shown);
                EXPECT_EQ(smoother.currentStep(), 0);
            }
        }
    }
}

TEST_F(RenderSmootherGlTest, TwelveStepsAtTwentyFiveFps) {
    const std::vector<uint8_t> before = {0, 0, 0, 255};
    const std::vector<uint8_t> after = {240, 120, 60, 255};
    auto previous = solidFrame(4, 2, before);
    auto current = solidFrame(4, 2, after);
    GLFrameBuffer output;
    ASSERT_TRUE(previous && current && output.init(4, 2, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));

    GLVideoRenderSmoother smoother;
    smoother.init(nullptr, 25);
    ASSERT_EQ(smoother.totalSteps(), 12);
    auto first = timedFrame(1000000, 40000);
    EXPECT_FALSE(smoother.needSmoothRender(*first));
    int64_t timeUs = 1600000;  // 600 ms later, pictures left out between
    for (int step = 1; step <= 12; ++step, timeUs += 40000) {
        // The count stays at 1, so just the first of these frames shows a new skip. The others are
        // accepted because a fade is running and 40 ms is within its gap limit.
        auto frame = skippedFrame(timeUs, 40000, 0, 1);
        ASSERT_TRUE(smoother.needSmoothRender(*frame)) << step;
        if (!smoother.hasStartedSmoothRender()) smoother.startSmoothRender(*previous);
        ASSERT_TRUE(smoother.renderSmoothFrame(*current, &output)) << step;
        // The squared step share: step 6 gives 0.25, which puts the first channel at 240 * 0.25 =
        // 60.
        const double fraction = (step / 12.0) * (step / 12.0);
        EXPECT_NEAR(smoother.lastFraction(), fraction, 1e-6) << step;
        Pixels expected;
        // Eight pixels for the 4 by 2 buffer, four channels each.
        for (int i = 0; i < 8; ++i) {
            for (int ch = 0; ch < 4; ++ch) {
                expected.push_back(filtertest::toByte((before[ch] * (1 - fraction) + after[ch] * fraction) / 255.0));
            }
        }
        EXPECT_TRUE(filtertest::pixelsNear(expected, filtertest::readFrame(output), 1)) << "step " << step;
    }
    // The fade is complete: the next frame is no longer smoothed.
    auto done = skippedFrame(timeUs, 40000, 0, 1);
    // The stamp is again just 40 ms on, so it is the step count, now 12 of 12, that ends the fade.
    EXPECT_FALSE(smoother.needSmoothRender(*done));
    EXPECT_FALSE(smoother.hasStartedSmoothRender());
    EXPECT_EQ(smoother.currentStep(), -1);
}

TEST_F(RenderSmootherGlTest, AFrameOfAnotherSizeEndsTheFade) {
    auto previous = solidFrame(4, 2, {0, 0, 0, 255});
    auto resized = solidFrame(2, 2, {255, 255, 255, 255});
    GLFrameBuffer output;
    ASSERT_TRUE(previous && resized && output.init(2, 2, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    GLVideoRenderSmoother smoother;
    smoother.init(nullptr, 25);
    auto a = timedFrame(0, 40000);
    auto b = skippedFrame(600000, 40000, 0, 1);
    // Called for its side effect: it records stamp 0, which makes the next frame at 600000 a jump.
    smoother.needSmoothRender(*a);
    ASSERT_TRUE(smoother.needSmoothRender(*b));
    smoother.startSmoothRender(*previous);
    // needSmoothRender does not look at sizes, so the 2x2 frame is turned down here, against the
    // 4x2 picture the fade started from.
    EXPECT_FALSE(smoother.renderSmoothFrame(*resized, &output));
    EXPECT_FALSE(smoother.hasStartedSmoothRender());
    EXPECT_EQ(smoother.currentStep(), -1);
    // A disabled smoother never blends.
    GLVideoRenderSmoother off;
    off.init(nullptr, 9);
    off.startSmoothRender(*previous);
    // The sizes match, but at 9 fps the step count is 0, so step 0 already fails the range check.
    EXPECT_FALSE(off.renderSmoothFrame(*previous, &output));
}

}  // namespace
}  // namespace d2
