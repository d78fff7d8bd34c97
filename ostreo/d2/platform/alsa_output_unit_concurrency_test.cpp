// The ALSA unit's render thread against its owner: volume changes from
// another thread while periods are written, and start/stop cycles.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostreo/d2/platform/alsa_output_unit.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

// A render thread writes periods to ALSA's "null" device while a second thread keeps changing the
// volume and the test thread starts and stops the unit five times. Each cycle waits for three new
// callbacks, stops, then compares the unit's period count with the callback's own. Both counts run
// on across restarts.
TEST(AlsaOutputUnitConcurrencyTest, VolumeChangesAndRestartsWhileRendering) {
    velora::AudioFormat format;
    format._sampleFormat = velora::AudioFormat::SAMPLE_FMT_S16;
    format._channelLayout = velora::AudioFormat::CHANNEL_LAYOUT_STEREO;
    format._channels = 2;
    format._sampleRate = 48000;
    AlsaOutputUnit unit(AlsaOutputUnitOptions{"null", 128, nullptr});
    std::atomic<int> calls{0};
    ASSERT_EQ(unit.setStreamFormat(format), 0);
    ASSERT_EQ(unit.setRenderCallback([&](uint32_t frames, AudioOutputBufferList& output) {
        auto* samples = reinterpret_cast<int16_t*>(output.buffers[0].data);
        for (uint32_t i = 0; i < frames * 2; ++i) samples[i] = 1000;
        ++calls;
        return 0;
    }),
              0);
    ASSERT_EQ(unit.initialize(), 0);

    std::atomic<bool> done{false};
    std::thread volume([&] {
        // The values run from 0.0 to 0.9 and never reach 1.0, so the scaling pass is not skipped
        // once the first one is set.
        for (int i = 0; !done.load(); ++i) unit.setVolume(static_cast<float>(i % 10) / 10.0f);
    });
    for (int cycle = 0; cycle < 5; ++cycle) {
        const int before = calls.load();
        ASSERT_EQ(unit.start(), 0);
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return calls.load() >= before + 3; })) << cycle;
        ASSERT_EQ(unit.stop(), 0);
        // Exact only after stop has joined the thread, since the unit counts a period after its
        // callback returns.
        EXPECT_EQ(unit.periodsRendered(), static_cast<uint64_t>(calls.load())) << cycle;
    }
    done = true;
    volume.join();
    EXPECT_EQ(unit.uninitialize(), 0);
}

}  // namespace
}  // namespace d2
