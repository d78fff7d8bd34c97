/*
 * Checks the consumer bases through small probes that record what the base code calls. The audio
 * part covers the preconditions of init and the defaults. The video part feeds sequences of
 * flagged buffers and compares the notifications in order, then binds two consumers and exchanges
 * them. Everything runs on the test's own thread, so no waiting is needed.
 */
#include "ostreo/r2/src/consumer/media_consumer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/consumer/testing/video_consumer_test_support.h"

namespace velora {
namespace {

using consumer_doubles::CountingSource;
using consumer_doubles::RecordingPlayer;

// Overrides nothing, so the test sees the base's own answers.
class ProbeAudioConsumer : public AudioConsumer {};

TEST(AudioConsumerTest, InitNeedsBothFormatsAndASource) {
    const AudioFormat valid(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 44100);
    struct Case {
        const char* name;
        bool source;
        bool sourceFormat;
        bool targetFormat;
        int32_t expected;
    };
    // Each failing row takes away exactly one precondition, which shows that init checks each of
    // them by itself.
    const Case cases[] = {
        {"all set", true, true, true, 0},
        {"no buffer source", false, true, true, velora::status::kErrorInvalidAudioFormat},
        {"no source format", true, false, true, velora::status::kErrorInvalidAudioFormat},
        {"no target format", true, true, false, velora::status::kErrorInvalidAudioFormat},
    };
    CountingSource source;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new consumer for each row keeps a source or format from carrying over to the next.
        ProbeAudioConsumer consumer;
        if (c.source) consumer.setBufferSource(&source);
        if (c.sourceFormat) consumer._sourceFormat = valid;
        if (c.targetFormat) consumer._targetFormat = valid;
        EXPECT_EQ(consumer.init(), c.expected);
    }
    ProbeAudioConsumer defaults;
    EXPECT_FALSE(defaults.initialized());
    EXPECT_EQ(defaults.getRenderLatencyTimeUs(), 0);
    EXPECT_EQ(defaults.getRenderLatencyTimeUpdateThresholdUs(), 5000000);
    EXPECT_TRUE(defaults.start());
}

// Records the base's notifications and whether the player lock was held.
class ProbeVideoConsumer : public VideoConsumer {
public:
    // The base leaves this pure virtual, so the probe has to answer; no test here reads the value.
    int32_t getConsumerType() const override { return 99; }
    // The text also tells whether a positive time came in: a zero time logs "render@0", which
    // matches no expected list.
    void notifyFirstRender(int64_t timeUs) override { events.push_back(timeUs > 0 ? "render" : "render@0"); }
    void notifyFirstPreRender(int64_t timeUs) override { events.push_back(timeUs > 0 ? "pre" : "pre@0"); }
    void notifyFirstRenderAfterSurfaceChanged() override { events.push_back("surface"); }
    void onMediaPlayerSettedLocked(MediaPlayer* player) override {
        settedWithLockHeld = !_playerMutex.try_lock();
        if (!settedWithLockHeld) _playerMutex.unlock();
        settedPlayer = player;
    }
    std::vector<std::string> events;
    bool settedWithLockHeld = false;
    MediaPlayer* settedPlayer = nullptr;
};

TEST(VideoConsumerTest, FirstRenderAndPreRenderEachReportedOnce) {
    struct Case {
        const char* frames;  // p = pre-render frame, r = render frame, s = surface change before the next
        std::vector<std::string> expected;
    };
    // Tracing "rspsr": r reports the render; s clears the surface flag, and the first p reports
    // the pre-render and sets the flag again; s clears it once more, and the last r, with both
    // firsts already reported, gives "surface".
    const std::vector<Case> cases = {
        {"prpr", {"pre", "render"}},
        {"rprp", {"render", "pre"}},
        {"rrrr", {"render"}},
        {"rsrr", {"render", "surface"}},
        {"sr", {"render"}},  // the first frame is not also a surface render
        {"rspsr", {"render", "pre", "surface"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        ProbeVideoConsumer consumer;
        for (const char* f = c.frames; *f != '\0'; ++f) {
            if (*f == 's') {
                // The flag is cleared directly on the base, standing for a surface change; no
                // frame is drawn for this letter.
                consumer._surfaceRenderNotified = false;
                continue;
            }
            auto buffer =
                MediaBuffer::createFlagedMediaBuffer(*f == 'p' ? uint32_t{MediaBuffer::FLAG_PRE_RENDER} : 0u, 0);
            consumer.onVideoFrameRendered(buffer);
        }
        // Comparing whole lists checks the order and also that no extra notification came.
        EXPECT_EQ(consumer.events, c.expected);
    }
}

class NullListener : public MediaConsumerListener {
public:
    void onError(int32_t, const std::string&) override {}
};

TEST(VideoConsumerTest, DefaultsAndBinding) {
    ProbeVideoConsumer consumer;
    EXPECT_EQ(consumer.getRemainingWaitTimeForRecentRenderUs(), -1);
    EXPECT_EQ(consumer.getRenderCompleteFrameCount(), 0u);
    EXPECT_FALSE(consumer.getCurrentVideoFrame(10, 10));
    EXPECT_EQ(consumer.getColorFormatConverter(), nullptr);
    EXPECT_EQ(consumer.init(), 0);

    // This player is bound to the first consumer and the one named other to the second, so after
    // the exchange each pointer shows which side it came from.
    RecordingPlayer player(turbo::steadyClock(), 0);
    consumer.setMediaPlayer(&player);
    EXPECT_TRUE(consumer.settedWithLockHeld);
    EXPECT_EQ(consumer.settedPlayer, &player);
    EXPECT_EQ(consumer.mediaPlayer(), &player);

    // Exchange: source, listener and player trade places; each side hears of its new player.
    CountingSource sourceA, sourceB;
    RecordingPlayer other(turbo::steadyClock(), 0);
    ProbeVideoConsumer second;
    consumer.setBufferSource(&sourceA);
    second.setBufferSource(&sourceB);
    second.setMediaPlayer(&other);
    // The consumer holds its listener weakly, so this local reference keeps it alive for the
    // lock() check below.
    auto listener = std::make_shared<NullListener>();
    consumer._listener = listener;
    consumer.onConsumerExchanged(second);
    EXPECT_EQ(consumer.bufferSource(), &sourceB);
    EXPECT_EQ(second.bufferSource(), &sourceA);
    // The hook's own record is checked, not just the stored pointer: both sides must have been
    // called again after the swap.
    EXPECT_EQ(consumer.settedPlayer, &other);
    EXPECT_EQ(second.settedPlayer, &player);
    EXPECT_TRUE(second.settedWithLockHeld);
    EXPECT_EQ(second._listener.lock(), listener);
    // The second consumer never had a listener, so the first receives an empty weak pointer, which
    // counts as expired although the listener itself still lives.
    EXPECT_TRUE(consumer._listener.expired());
}

}  // namespace
}  // namespace velora
