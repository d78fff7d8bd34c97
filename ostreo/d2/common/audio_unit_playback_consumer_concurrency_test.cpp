#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>

#include "ostreo/d2/common/audio_unit_playback_consumer.h"
#include "ostreo/d2/platform/null_output_unit.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using velora::AudioFormat;
using velora::MediaBuffer;

const AudioFormat kFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);

// Answers a fresh buffer on every pull, or "no data yet" while starved.
class EndlessSource final : public velora::MediaBufferSource {
public:
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override {
        _pulls.fetch_add(1);
        if (_starved.load()) return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
        return MediaBuffer::createAudioBuffer(kFormat, 48, 0, 1000);
    }
    std::atomic<int> _pulls{0};
    std::atomic<bool> _starved{false};
};

class AudioUnitConsumerConcurrencyTest : public ::testing::TestWithParam<bool> {};

// The audio thread keeps rendering while the control side pauses, resumes,
// flushes, mutes and finally tears the unit down.
TEST_P(AudioUnitConsumerConcurrencyTest, ControlCallsRaceTheRenderThreadSafely) {
    EndlessSource source;
    source._starved = GetParam();
    {
        auto units = std::make_shared<NullOutputUnitFactory>(NullOutputUnitOptions{nullptr, 64, ""});
        LinuxAudioUnitPlaybackConsumer consumer(
            AudioUnitConsumerOptions{units, turbo::Looper::create("velora_AUnit", 0), nullptr});
        consumer._sourceFormat = kFormat;
        consumer.setBufferSource(&source);
        ASSERT_EQ(consumer.init(), 0);
        ASSERT_TRUE(consumer.start());
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return source._pulls.load() > 0; }, std::chrono::seconds(20)));
        for (int i = 0; i < 50; ++i) {
            consumer.setVolume(i % 3 == 0 ? 0.0f : 0.5f, i % 3 == 0 ? 0.0f : 0.5f);
            consumer.flushBuffers();
            consumer.stop(false);
            EXPECT_TRUE(consumer.start());
        }
        consumer.stop(true);
        EXPECT_FALSE(consumer.unitStarted());
    }
    const int pulls = source._pulls.load();
    std::this_thread::yield();
    EXPECT_EQ(source._pulls.load(), pulls);  // nothing renders after the consumer is gone
}

// Blocks the render thread inside its pull (under the unit lock) until let go.
class GatedSource final : public velora::MediaBufferSource {
public:
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override {
        std::unique_lock lock(_mutex);
        _pulling = true;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _open; });
        return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
    }
    void waitPulling() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _pulling; });
    }
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _pulling = false;
    bool _open = false;
};

// A volume task still waiting for the unit lock when the consumer goes away
// finishes its platform call before the platform part is destroyed.
TEST(AudioUnitConsumerTeardownTest, VolumeTaskRunningAtDestructionFinishesFirst) {
    GatedSource source;
    auto looper = turbo::Looper::create("velora_AUnit", 0);
    auto units = std::make_shared<NullOutputUnitFactory>(NullOutputUnitOptions{nullptr, 64, ""});
    auto consumer = std::make_unique<LinuxAudioUnitPlaybackConsumer>(AudioUnitConsumerOptions{units, looper, nullptr});
    consumer->_sourceFormat = kFormat;
    consumer->setBufferSource(&source);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    source.waitPulling();
    consumer->setVolume(0.25f, 0.25f);  // its task waits for the unit lock the render thread holds
    std::thread opener([&] {
        // Let go of the render thread once destruction is likely under way;
        // nothing checked depends on which comes first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source.open();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    consumer.reset();  // aborted with a pure virtual call when the task outlived the platform part
    opener.join();
}

INSTANTIATE_TEST_SUITE_P(FedAndStarved, AudioUnitConsumerConcurrencyTest, ::testing::Bool());

}  // namespace
}  // namespace d2
