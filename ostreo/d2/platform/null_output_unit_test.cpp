// The null unit keeps a sound card's pace on the fake clock.

#include "ostreo/d2/platform/null_output_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using turbo::testkit::FakeClock;

// As many periods as a card would have asked for by then, over minutes: no
// drift from rounding a period to whole microseconds.
TEST(NullOutputUnitTest, PullsPeriodsAtTheSampleRateWithoutDrift) {
    struct Row {
        uint32_t rate;
        uint32_t frames;
    };
    for (const Row row : {Row{44100, 1024}, Row{48000, 1024}, Row{22050, 441}}) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.frames) + " frames");
        auto clock = std::make_shared<FakeClock>();
        NullOutputUnit unit(NullOutputUnitOptions{clock, row.frames, ""});
        velora::AudioFormat format;
        format.set(velora::AudioFormat::SAMPLE_FMT_S16, velora::AudioFormat::CHANNEL_LAYOUT_STEREO, row.rate);
        ASSERT_EQ(unit.setStreamFormat(format), 0);
        std::atomic<uint64_t> frames{0};
        ASSERT_EQ(unit.setRenderCallback([&](uint32_t n, AudioOutputBufferList&) {
            frames += n;
            return 0;
        }),
                  0);
        ASSERT_EQ(unit.initialize(), 0);
        ASSERT_EQ(unit.start(), 0);
        ASSERT_TRUE(clock->waitForPending(1));  // started, the first period pulled
        for (const int64_t minutes : {1, 10}) {
            clock->advanceUs(minutes == 1 ? 60'000'000 : 540'000'000);
            ASSERT_TRUE(clock->waitForPending(1));
            // Periods due at or before the elapsed time, the first at once.
            const uint64_t due = static_cast<uint64_t>(minutes) * 60 * row.rate / row.frames + 1;
            EXPECT_EQ(unit.periodsRendered(), due) << minutes << " min";
        }
        EXPECT_EQ(unit.stop(), 0);
        EXPECT_EQ(frames.load(), unit.periodsRendered() * row.frames);
    }
}

}  // namespace
}  // namespace d2
