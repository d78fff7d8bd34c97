// The ALSA unit on ALSA's own software devices, so no sound card is needed:
// "null" discards what it is given, "file" writes the raw samples it plays.

#include "ostreo/d2/platform/alsa_output_unit.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <deque>
#include <future>
#include <sys/stat.h>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/d2/common/audio_unit_playback_consumer.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using velora::AudioFormat;

// Runs the unit on software devices with a callback that fills each period and counts the pulls.
// The tests wait on those counts, then stop or uninitialize the unit before they compare totals or
// read back the file the device wrote, because only then is the render thread gone. A fake clock
// makes the pacing countable, and the last tests put the audio consumer and the factory on top of
// the unit. The format and path helpers here serve all of them.
AudioFormat alsaTestFormat(AudioFormat::AudioSampleFormat sampleFormat, AudioFormat::AudioChannelLayout layout,
                           uint32_t rate) {
    AudioFormat format;
    format._sampleFormat = sampleFormat;
    format._channelLayout = layout;
    // Every layout but mono gets two channels, so a test that wants more must set the count
    // itself.
    format._channels = layout == AudioFormat::CHANNEL_LAYOUT_MONO ? 1 : 2;
    format._sampleRate = rate;
    return format;
}

AudioFormat stereo48k() {
    return alsaTestFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);
}

// The process id keeps test processes that run at once apart; within one process each caller needs
// its own name. An empty TMPDIR counts as unset.
std::string alsaTempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/alsa_unit_" + std::to_string(::getpid()) + "_" +
           name;
}

TEST(AlsaOutputUnitTest, PullsWholePeriodsOnItsOwnThreadUntilStopped) {
    AlsaOutputUnit unit(AlsaOutputUnitOptions{"null", 256, nullptr});
    std::atomic<int> calls{0};
    std::atomic<bool> wrongShape{false};
    std::atomic<bool> wrongThread{false};
    ASSERT_EQ(unit.setStreamFormat(stereo48k()), 0);
    ASSERT_EQ(unit.setRenderCallback([&](uint32_t frames, AudioOutputBufferList& output) {
        // 256 frames of two 16-bit channels are 256 * 4 = 1024 bytes in one interleaved buffer.
        // The findings go into atomics and are checked on the test thread after the stop.
        if (frames != 256 || output.count != 1 || output.buffers[0].byteSize != 256 * 4) wrongShape = true;
        char name[16] = {};
        // Linux thread names hold at most 15 characters and a terminator, so 16 bytes take any
        // name whole.
        pthread_getname_np(pthread_self(), name, sizeof(name));
        if (std::string(name) != "velora_alsa_au") wrongThread = true;
        // The unit reuses one buffer for all its periods, so a callback that returns 0 without
        // filling it would replay the previous samples.
        std::fill(output.buffers[0].data, output.buffers[0].data + output.buffers[0].byteSize, 0);
        ++calls;
        return 0;
    }),
              0);
    ASSERT_EQ(unit.initialize(), 0);
    ASSERT_EQ(unit.start(), 0);
    // Up to six periods are due at once after a start (kLeadPeriods + 1), so these five do not
    // wait for the clock.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return calls.load() >= 5; }));
    ASSERT_EQ(unit.stop(), 0);
    const int afterStop = calls.load();
    EXPECT_EQ(unit.periodsRendered(), static_cast<uint64_t>(afterStop));
    EXPECT_FALSE(wrongShape.load());
    EXPECT_FALSE(wrongThread.load());

    // Started again, the unit pulls again.
    ASSERT_EQ(unit.start(), 0);
    // A start takes a new start time and counts written frames from zero, so the restarted thread
    // again gets its first periods without pacing, while the callback count goes on from
    // afterStop.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return calls.load() >= afterStop + 5; }));
    EXPECT_EQ(unit.uninitialize(), 0);
    // Uninitialize closed the device, and start refuses without one until initialize has opened it
    // again.
    EXPECT_EQ(unit.start(), -1);
}

// The first callback is held inside the render thread by a promise, so a stop that returned early
// would be seen with `finished` still false.
TEST(AlsaOutputUnitTest, StopWaitsForTheCallbackInProgress) {
    AlsaOutputUnit unit(AlsaOutputUnitOptions{"null", 256, nullptr});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    ASSERT_EQ(unit.setStreamFormat(stereo48k()), 0);
    ASSERT_EQ(unit.setRenderCallback([&](uint32_t, AudioOutputBufferList& output) {
        std::fill(output.buffers[0].data, output.buffers[0].data + output.buffers[0].byteSize, 0);
        // Only the first call may signal: a second set_value on the same promise throws, which
        // would end the render thread.
        if (++calls == 1) {
            entered.set_value();
            released.wait();
            finished = true;
        }
        return 0;
    }),
              0);
    ASSERT_EQ(unit.initialize(), 0);
    ASSERT_EQ(unit.start(), 0);
    entered.get_future().wait();

    std::promise<void> stopping;
    std::atomic<int> callsAtStop{-1};
    // Stop blocks in its join, so it needs a thread of its own while the test thread stays free to
    // release the callback. With a deferred launch the lambda would not run before get(), and the
    // wait on `stopping` would never end.
    auto stopper = std::async(std::launch::async, [&] {
        stopping.set_value();
        unit.stop();
        callsAtStop = calls.load();
        return finished.load();
    });
    // This shows that the stopper runs, not that it is already inside stop. The check holds in
    // either order, because the join cannot return before the callback has set `finished`.
    stopping.get_future().wait();
    release.set_value();
    EXPECT_TRUE(stopper.get()) << "stop returned while the callback still ran";
    // The thread is gone once stop returned: no pull follows it.
    EXPECT_EQ(calls.load(), callsAtStop.load()) << "a callback ran after stop";
}

// One volume and the sample it should produce: `in` goes to the left channel and its negative to
// the right, and the device must receive `out` and its negative. The name becomes part of both the
// test's name and the file's, so it must be unique and made of letters, digits and underscores.
struct VolumeCase {
    const char* name;
    float volume;
    int16_t in;
    int16_t out;
};

class AlsaVolumeTest : public ::testing::TestWithParam<VolumeCase> {};

// What the device receives is the callback's samples scaled by the volume.
TEST_P(AlsaVolumeTest, ScalesTheSamplesHandedToTheDevice) {
    const VolumeCase& c = GetParam();
    const std::string path = alsaTempPath(std::string(c.name) + ".raw");
    // A file left by an earlier run must not be taken for this one's output.
    std::remove(path.c_str());
    constexpr uint32_t kFrames = 128;
    constexpr int kPeriods = 8;
    {
        // The raw format has no header, so the file's bytes can be compared directly as samples.
        // The unit lives in its own block and is closed before the file is read.
        AlsaOutputUnit unit(AlsaOutputUnitOptions{"file:FILE=" + path + ",FORMAT=raw", kFrames, nullptr});
        std::atomic<int> calls{0};
        ASSERT_EQ(unit.setStreamFormat(stereo48k()), 0);
        // Set before the start so that the very first period is scaled too; the comparison below
        // begins at sample 0.
        ASSERT_EQ(unit.setVolume(c.volume), 0);
        ASSERT_EQ(unit.setRenderCallback([&](uint32_t frames, AudioOutputBufferList& output) {
            auto* samples = reinterpret_cast<int16_t*>(output.buffers[0].data);
            for (uint32_t i = 0; i < frames * 2; ++i) samples[i] = static_cast<int16_t>(i % 2 == 0 ? c.in : -c.in);
            ++calls;
            return 0;
        }),
                  0);
        ASSERT_EQ(unit.initialize(), 0);
        ASSERT_EQ(unit.start(), 0);
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return calls.load() >= kPeriods; }));
        ASSERT_EQ(unit.uninitialize(), 0);
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    // Callbacks are counted before their period is written, and a stop drops what the device still
    // holds, so only one of the eight periods is demanded: 128 * 4 = 512 bytes.
    ASSERT_GE(bytes.size(), static_cast<size_t>(kFrames) * 4) << "nothing reached the device";
    // Whole frames only, so an even index is a left sample and an odd one a right sample
    // throughout.
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const int16_t expected = static_cast<int16_t>(i % 2 == 0 ? c.out : -c.out);
        ASSERT_EQ(samples[i], expected) << "sample " << i;
    }
}

// The last two cases show the clamp in setVolume. Without it, 2.0 would turn 32000 into 64000, cut
// to 32767, instead of leaving it at 32000; and -1.0 would turn 1000 into -1000 instead of 0.
INSTANTIATE_TEST_SUITE_P(Volumes, AlsaVolumeTest,
                         ::testing::Values(VolumeCase{"full", 1.0f, 1000, 1000}, VolumeCase{"half", 0.5f, 1000, 500},
                                           VolumeCase{"silent", 0.0f, 12345, 0},
                                           VolumeCase{"above_one_is_full", 2.0f, 32000, 32000},
                                           VolumeCase{"below_zero_is_silent", -1.0f, 1000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlsaOutputUnitTest, RefusesFormatsItCannotPlay) {
    AlsaOutputUnit unit(AlsaOutputUnitOptions{"null", 256, nullptr});
    AudioFormat sixChannels = stereo48k();
    sixChannels._channelLayout = AudioFormat::CHANNEL_LAYOUT_5POINT1;
    sixChannels._channels = 6;
    // Each entry breaks one condition: float samples, planar samples, a zero rate (the unit
    // divides by the rate) and more than two channels.
    const AudioFormat refused[] = {
        alsaTestFormat(AudioFormat::SAMPLE_FMT_FLT, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000),
        alsaTestFormat(AudioFormat::SAMPLE_FMT_S16P, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000),
        alsaTestFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 0),
        sixChannels,
    };
    for (const AudioFormat& format : refused) EXPECT_LT(unit.setStreamFormat(format), 0);
    EXPECT_EQ(
        unit.setStreamFormat(alsaTestFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_MONO, 44100)), 0);
    // No callback yet: nothing to play.
    EXPECT_LT(unit.initialize(), 0);
    // The refused initialize opened no device, so start has nothing to prepare.
    EXPECT_EQ(unit.start(), -1);
}

// Format and callback are both set, so initialize passes its own checks and the failure comes from
// opening the device. The unit keeps a device only once it is configured, so start then refuses,
// while stop and uninitialize still answer 0 with nothing to end or close.
TEST(AlsaOutputUnitTest, AnUnopenableDeviceFailsCleanly) {
    AlsaOutputUnit unit(AlsaOutputUnitOptions{"no_such_velora_device", 256, nullptr});
    std::atomic<int> calls{0};
    ASSERT_EQ(unit.setStreamFormat(stereo48k()), 0);
    ASSERT_EQ(unit.setRenderCallback([&](uint32_t, AudioOutputBufferList&) {
        ++calls;
        return 0;
    }),
              0);
    EXPECT_LT(unit.initialize(), 0);
    EXPECT_LT(unit.start(), 0);
    EXPECT_EQ(unit.stop(), 0);
    EXPECT_EQ(unit.uninitialize(), 0);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(AlsaOutputUnit::deviceOpens("no_such_velora_device"));
    EXPECT_TRUE(AlsaOutputUnit::deviceOpens("null"));
}

// Hands out the queued buffers, then the end of the stream.
class AlsaTestSource final : public velora::MediaBufferSource {
public:
    // Once the queue is empty each call makes a fresh end-of-stream buffer, so a consumer may go
    // on asking. The lock allows buffers to be pushed from another thread.
    turbo::refcount_ptr<velora::MediaBuffer> getMediaBuffer() override {
        std::lock_guard lock(_mutex);
        if (_buffers.empty())
            return velora::MediaBuffer::createFlagedMediaBuffer(velora::MediaBuffer::FLAG_END_OF_STREAM, 0);
        auto next = _buffers.front();
        _buffers.pop_front();
        return next;
    }
    void push(turbo::refcount_ptr<velora::MediaBuffer> buffer) {
        std::lock_guard lock(_mutex);
        _buffers.push_back(std::move(buffer));
    }

private:
    std::mutex _mutex;
    std::deque<turbo::refcount_ptr<velora::MediaBuffer>> _buffers;
};

// A device that takes samples without blocking (ALSA's file device) is fed
// at the clock's pace, a device buffer ahead, not as fast as the loop spins.
TEST(AlsaOutputUnitTest, ADeviceThatNeverBlocksIsFedAtTheClocksPace) {
    const std::string path = alsaTempPath("paced.raw");
    std::remove(path.c_str());
    // Time moves only when the test advances it, so the period counts below are exact.
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    constexpr uint32_t kFrames = 480;  // 10 ms at 48 kHz
    AlsaOutputUnit unit(AlsaOutputUnitOptions{"file:FILE=" + path + ",FORMAT=raw", kFrames, clock});
    ASSERT_EQ(unit.setStreamFormat(stereo48k()), 0);
    ASSERT_EQ(unit.setRenderCallback([](uint32_t, AudioOutputBufferList& list) {
        std::memset(list.buffers[0].data, 0, list.buffers[0].byteSize);  // a dry stream: silence
        return 0;
    }),
              0);
    ASSERT_EQ(unit.initialize(), 0);
    ASSERT_EQ(unit.start(), 0);
    ASSERT_TRUE(clock->waitForPending(1));
    // A pull is due at once while at most 5 * 480 = 2400 frames are written, which allows six.
    // With 2880 written the next is due 480 frames, or 10000 us, after the start, and the clock
    // has not moved.
    EXPECT_EQ(unit.periodsRendered(), AlsaOutputUnit::kLeadPeriods + 1) << "a device buffer ahead, then it waits";
    // At 1000000 us a pull is due with up to 2400 + 48000 = 50400 frames written. That is the
    // 106th, due exactly then; the 107th is due 10 ms later.
    clock->advanceUs(1'000'000);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(unit.periodsRendered(), AlsaOutputUnit::kLeadPeriods + 1 + 100) << "one second: 100 periods more";
    // The clock stands still, so stop has to wake the thread out of its pacing wait.
    EXPECT_EQ(unit.stop(), 0);
    EXPECT_EQ(unit.uninitialize(), 0);
    std::remove(path.c_str());
}

// The audio consumer as the factory builds it, over the ALSA unit: the
// device receives the queued PCM unchanged, then silence.
TEST(AlsaOutputUnitTest, TheConsumerPlaysItsQueueThroughTheDevice) {
    const std::string path = alsaTempPath("consumer.raw");
    std::remove(path.c_str());
    // Declared outside the block below so that it outlives the consumer, which is handed its
    // address.
    AlsaTestSource source;
    std::vector<int16_t> expected;
    constexpr uint64_t kFrames = 1000;
    for (int b = 0; b < 3; ++b) {
        // 1000 frames at 48 kHz last 20833 us, so the buffers follow each other without a gap.
        // 1000 is no multiple of the 256-frame period, so periods have to be filled across buffer
        // ends.
        auto* buffer = new velora::AudioBuffer(stereo48k(), kFrames, b * 20833, 20833);
        auto* samples = reinterpret_cast<int16_t*>(buffer->_planes[0]);
        for (uint64_t i = 0; i < kFrames * 2; ++i) {
            // Steps of 37 modulo 20000 repeat only after 20000 samples, and there are 6000, so no
            // two are equal and a lost, repeated or shifted one shows. Sample 0 is -10000, sample
            // 1 is -9963, and the second buffer starts at 74000 % 20000 - 10000 = 4000.
            samples[i] = static_cast<int16_t>((static_cast<int>(b * kFrames * 2 + i) * 37) % 20000 - 10000);
            expected.push_back(samples[i]);
        }
        source.push(turbo::refcount_ptr<velora::MediaBuffer>(buffer));
    }
    {
        auto units = std::make_shared<AlsaOutputUnitFactory>(
            AlsaOutputUnitOptions{"file:FILE=" + path + ",FORMAT=raw", 256, nullptr}, NullOutputUnitOptions{});
        LinuxAudioUnitPlaybackConsumer consumer(AudioUnitConsumerOptions{units, nullptr, nullptr});
        consumer._sourceFormat = stereo48k();
        consumer.setBufferSource(&source);
        ASSERT_EQ(consumer.init(), 0);
        ASSERT_TRUE(consumer.start());
        // The file device never blocks, so the unit writes as fast as it is fed.
        const auto wanted = static_cast<off_t>(expected.size() * sizeof(int16_t) * 2);
        // The queue is 6000 samples or 12000 bytes, and waiting for 24000 makes sure that the
        // silence after it is in the file too. A stat that fails counts as not there yet.
        ASSERT_TRUE(turbo::testkit::waitUntil([&] {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && st.st_size >= wanted;
        }));
        consumer.stop(true);
        EXPECT_EQ(consumer.firstErrorCode(), 0);
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ASSERT_GE(bytes.size(), expected.size() * sizeof(int16_t));
    std::vector<int16_t> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(played[i], expected[i]) << "sample " << i;
    // Past the queue the source gives only end-of-stream buffers, and the device must get zeros
    // rather than a repeat of the last period.
    for (size_t i = expected.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "sample " << i;
}

// The factory answers 0 either way, so only the type of the unit tells which was made; the two
// casts check that it is the expected one and not the other.
TEST(AlsaOutputUnitFactoryTest, PicksTheDeviceWhereItOpensElseTheNullUnit) {
    struct Case {
        const char* device;
        bool alsa;
    };
    for (const Case& c : {Case{"null", true}, Case{"no_such_velora_device", false}}) {
        AlsaOutputUnitFactory factory(AlsaOutputUnitOptions{c.device, 256, nullptr}, NullOutputUnitOptions{});
        // The factory ignores the component type, so this value does not affect the choice.
        EXPECT_TRUE(factory.hasComponent(0x64656620));
        std::unique_ptr<AudioOutputUnit> unit;
        ASSERT_EQ(factory.newInstance(0x64656620, &unit), 0) << c.device;
        ASSERT_NE(unit, nullptr) << c.device;
        EXPECT_EQ(dynamic_cast<AlsaOutputUnit*>(unit.get()) != nullptr, c.alsa) << c.device;
        EXPECT_EQ(dynamic_cast<NullOutputUnit*>(unit.get()) != nullptr, !c.alsa) << c.device;
    }
}

}  // namespace
}  // namespace d2
