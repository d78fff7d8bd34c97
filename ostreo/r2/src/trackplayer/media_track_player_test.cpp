/*
 * Pins down the arithmetic of the media clock in MediaTrackPlayer and the play, pre-render and
 * synchronisation steps of TimedTrackPlayerImpl, all on a hand-moved clock. Each case builds its
 * own FakeTimeWorld, passes its context to a small player subclass, moves time by a known amount
 * and compares exact microseconds. The clock tests set an anchor with updateLastPlayedTimeUs() and
 * read it back through getTimeSourceUs(). The timed-player tests count callbacks that run on a
 * looper, so they must settle or advance the world before they look at a counter.
 */
#include "ostreo/r2/src/trackplayer/media_track_player.h"

#include <gtest/gtest.h>

#include "ostreo/r2/src/trackplayer/timed_track_player_impl.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"

namespace velora {
namespace {

using trackkit::FakeTimeWorld;

// The base with nothing but the clock.
class ClockOnlyPlayer : public MediaTrackPlayer {
public:
    using MediaTrackPlayer::MediaTrackPlayer;
    int32_t init() override { return 0; }
    bool start() override { return true; }
    void stop() override {}
    bool play() override { return true; }
    bool pause() override { return true; }
    bool isPlaying() const override { return false; }
    bool seekTo(int64_t, bool) override { return true; }
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override { return nullptr; }
};

TEST(MediaTrackPlayerClockTest, FreshClockReadsZeroAndIsNotValid) {
    FakeTimeWorld world;
    ClockOnlyPlayer player(nullptr, nullptr, world.context());
    // Five seconds pass with no anchor set, and the reading must still be zero: time counts only
    // from an anchor.
    world.clock->advanceUs(5000000);
    EXPECT_EQ(player.getTimeSourceUs(), 0);
    EXPECT_FALSE(player.isPlayedTimeUsValid());
    EXPECT_TRUE(player.isMediaTimeSource());
}

TEST(MediaTrackPlayerClockTest, RunsFromItsAnchorAtThePlaybackSpeed) {
    struct Case {
        float speed;
        int64_t expectedUs;
    };
    // From an anchor at 10 s, 500 ms of clock time is scaled by the speed: at 2.0 it adds 1000000
    // and reads 11000000, at 0.5 it adds 250000 and reads 10250000.
    for (const Case& c : {Case{1.0f, 10500000}, Case{2.0f, 11000000}, Case{0.5f, 10250000}}) {
        FakeTimeWorld world;
        ClockOnlyPlayer player(nullptr, nullptr, world.context());
        // The speed comes before the anchor, because a speed change drops an anchor that is
        // already set.
        player.setPlaybackSpeed(c.speed);
        player.updateLastPlayedTimeUs(10000000, true);
        EXPECT_TRUE(player.isPlayedTimeUsValid());
        world.clock->advanceUs(500000);
        EXPECT_EQ(player.getTimeSourceUs(), c.expectedUs) << "speed " << c.speed;
    }
}

// One update against an existing anchor at media 10 s, read 200 ms later.
TEST(MediaTrackPlayerClockTest, UpdatesKeepOrMoveTheAnchorByDriftAndAuthority) {
    struct Case {
        const char* name;
        float speed;
        bool anchorAuthoritative;
        int64_t offClockUs;  // the update's distance from the running clock
        bool authoritative;
        bool reanchors;
    };
    // The limit is 100 ms times the speed, and reaching it is enough to move the anchor. At 1.5 it
    // is 150 ms, so 140000 keeps the anchor and 150000 moves it. Below the limit one combination
    // still moves it: an authoritative update against a plain anchor, here at only 30000.
    const Case cases[] = {
        {"authoritative within limit", 1.0f, true, 80000, true, false},
        {"authoritative past limit", 1.0f, true, 150000, true, true},
        {"exactly the limit", 1.0f, true, 100000, true, true},
        {"limit scales with speed", 1.5f, true, 140000, true, false},
        {"past the scaled limit", 1.5f, true, 150000, true, true},
        {"plain update never moves an anchor", 1.0f, false, 80000, false, false},
        {"plain update past limit", 1.0f, true, 100000, false, true},
        {"authoritative replaces a plain anchor", 1.0f, false, 30000, true, true},
        {"plain update keeps an authoritative anchor", 1.0f, true, -90000, false, false},
    };
    for (const Case& c : cases) {
        FakeTimeWorld world;
        ClockOnlyPlayer player(nullptr, nullptr, world.context());
        player.setPlaybackSpeed(c.speed);
        player.updateLastPlayedTimeUs(10000000, c.anchorAuthoritative);
        world.clock->advanceUs(200000);
        // Read before the update, since the update may move the anchor. At speed 1.0 this is
        // 10200000 and at 1.5 it is 10300000, so the 140000 case sends 10440000.
        const int64_t clockUs = player.getTimeSourceUs();
        const int64_t updateUs = clockUs + c.offClockUs;
        player.updateLastPlayedTimeUs(updateUs, c.authoritative);
        // The last played time takes the update's value whether or not the anchor moves; only the
        // running clock is protected from small drift.
        EXPECT_EQ(player.getLastPlayedTimeUs(), updateUs) << c.name;
        // The fake clock has not moved since clockUs was read, so the reading is exactly one of
        // the two values, with no tolerance.
        EXPECT_EQ(player.getTimeSourceUs(), c.reanchors ? updateUs : clockUs) << c.name;
    }
}

TEST(MediaTrackPlayerClockTest, PlaybackSpeedIgnoresOutOfRangeAndTinyChanges) {
    struct Case {
        float speed;
        bool applied;
    };
    // 0.1 and 10.0 are themselves accepted, 0.05 and 10.5 are refused. 1.0005 is in range but
    // differs from the current 1.0 by only 0.0005, so it counts as no change.
    for (const Case& c : {Case{10.5f, false}, Case{0.05f, false}, Case{1.0005f, false}, Case{2.0f, true},
                          Case{10.0f, true}, Case{0.1f, true}}) {
        FakeTimeWorld world;
        auto track = std::make_shared<trackkit::ScriptedTrack>();
        ClockOnlyPlayer player(track, nullptr, world.context());
        // Anchored first, so that a dropped anchor shows as 0 and a kept one as 3000000.
        player.updateLastPlayedTimeUs(3000000, true);
        player.setPlaybackSpeed(c.speed);
        EXPECT_EQ(player.getPlaybackSpeed(), c.applied ? c.speed : 1.0f) << c.speed;
        // A change drops the anchor; the track follows the speed.
        EXPECT_EQ(player.getTimeSourceUs(), c.applied ? 0 : 3000000) << c.speed;
        EXPECT_EQ(track->_speed.load(), c.applied ? c.speed : 1.0f) << c.speed;
    }
}

TEST(MediaTrackPlayerClockTest, ConsumerErrorsReachTheOwnerUntilItIsGone) {
    struct ErrorPlayer : ClockOnlyPlayer {
        using ClockOnlyPlayer::ClockOnlyPlayer;
        void onConsumerError(int32_t code, const std::string& message) override {
            lastCode = code;
            lastMessage = message;
        }
        int32_t lastCode = 0;
        std::string lastMessage;
    };
    struct NullVideo : VideoConsumer {
        int32_t getConsumerType() const override { return 0; }
    };
    FakeTimeWorld world;
    turbo::refcount_ptr<MediaConsumer> consumer(new NullVideo());
    // Declared outside the inner block so that this strong reference keeps the listener alive
    // after the player is destroyed.
    std::shared_ptr<MediaConsumerListener> listener;
    {
        ErrorPlayer player(nullptr, consumer, world.context());
        // The consumer holds the listener weakly, so it has to be locked while the player still
        // exists.
        listener = consumer->_listener.lock();
        ASSERT_TRUE(listener);
        listener->onError(-7, "boom");
        EXPECT_EQ(player.lastCode, -7);
        EXPECT_EQ(player.lastMessage, "boom");
    }
    // The player is gone; the wrapper drops the report.
    listener->onError(-8, "late");
}

// Exposes the timed player's protected parts and counts its steps.
class ProbeTimedPlayer : public TimedTrackPlayerImpl {
public:
    using TimedTrackPlayerImpl::TimedTrackPlayerImpl;
    // Detaches in this destructor and not in the base's: afterwards the counters are gone and
    // virtual calls no longer reach the overrides below.
    ~ProbeTimedPlayer() override { detachTimedQueue(); }
    void onPlay() override { plays.fetch_add(1); }
    void onPreRender() override { preRenders.fetch_add(1); }
    void onTimeSourceChanged() override { changes.fetch_add(1); }
    std::atomic<int> plays{0};
    std::atomic<int> preRenders{0};
    std::atomic<int> changes{0};
};

// Two posts of the same kind that wait together collapse into one step. play() posts a step of its
// own, and a second play() or pause() in a row returns false.
TEST(TimedTrackPlayerImplTest, PlayAndPreRenderStepsAreNotDuplicated) {
    FakeTimeWorld world;
    ProbeTimedPlayer timed(world.context());
    ASSERT_TRUE(timed.start());
    timed.postPreRender(5000);
    timed.postPreRender(5000);
    EXPECT_TRUE(timed.play());
    EXPECT_FALSE(timed.play());
    // The immediate step of play() runs first, so the waiting one below is
    // the only one.
    world.settle();
    EXPECT_EQ(timed.plays.load(), 1);
    // A pre-render while playing is not posted.
    timed.postPreRender(0);
    timed.postPlay(5000);
    timed.postPlay(5000);
    // Four steps of 5 ms, well past the 5 ms delay, so a duplicate step would have had time to run
    // and be counted.
    world.advance(20000, 5000);
    EXPECT_EQ(timed.plays.load(), 2);
    // The one run comes from the two posts made before play(), which shows that play() does not
    // cancel a waiting pre-render.
    EXPECT_EQ(timed.preRenders.load(), 1);
    EXPECT_TRUE(timed.pause());
    EXPECT_FALSE(timed.pause());
    // Not playing: the step is refused.
    timed.postPlay(0);
    world.advance(10000, 5000);
    EXPECT_EQ(timed.plays.load(), 2);
}

TEST(TimedTrackPlayerImplTest, TimeSourceChangeWhilePlayingRunsOnTheQueue) {
    FakeTimeWorld world;
    ProbeTimedPlayer timed(world.context());
    turbo::refcount_ptr<TimeSource> media(new SystemTimeSource(world.clock));
    // Not playing: at once, without the change callback.
    timed.setTimeSource(media);
    EXPECT_EQ(timed.getTimeSource().get(), media.get());
    EXPECT_EQ(timed.changes.load(), 0);
    ASSERT_TRUE(timed.start());
    ASSERT_TRUE(timed.play());
    timed.setTimeSource(nullptr);
    // The change was posted to the queue by setTimeSource(), so the looper needs a turn before the
    // counter can be read.
    world.advance(1000, 1000);
    EXPECT_EQ(timed.changes.load(), 1);
    // Null selects the wall clock.
    ASSERT_TRUE(timed.getTimeSource());
    EXPECT_NE(timed.getTimeSource().get(), media.get());
    EXPECT_FALSE(timed.getTimeSource()->isMediaTimeSource());
    timed.stop();
    // After stop the queue is gone: the change is dropped.
    timed.setTimeSource(media);
    EXPECT_NE(timed.getTimeSource().get(), media.get());
    // stop() is final for this player: a later start() is refused.
    EXPECT_FALSE(timed.start());
}

TEST(TimedTrackPlayerImplTest, WallClockResyncsOnRequestAndOnLargeJumps) {
    struct Case {
        int64_t nextFrameUs;
        int64_t frameDurationUs;
        bool resyncs;
    };
    // The first synchronisation is at 1500000, and 40 ms later the clock reads 1540000. A next
    // frame at 2500000 leaves it running, while 3500001, which is 2000001 after the first frame,
    // re-anchors. With a frame duration of 2.5 s, a frame at 3500000 is no jump.
    for (const Case& c : {Case{4500000, 40000, true}, Case{2500000, 40000, false}, Case{3500001, 40000, true},
                          Case{3500000, 2500000, false}}) {
        FakeTimeWorld world;
        ProbeTimedPlayer timed(world.context());
        timed.setTimeSource(nullptr);
        // Before the first synchronisation the fallback is answered.
        EXPECT_EQ(timed.getTimeSourceReferenceUs(777), 777);
        timed.synchronizeWithTimeSourceIfNeeded(1500000, c.frameDurationUs, 0);
        EXPECT_EQ(timed.getTimeSourceReferenceUs(0), 1500000);
        world.clock->advanceUs(40000);
        EXPECT_EQ(timed.getTimeSourceReferenceUs(0), 1540000);
        timed.synchronizeWithTimeSourceIfNeeded(c.nextFrameUs, c.frameDurationUs, 0);
        EXPECT_EQ(timed.getTimeSourceReferenceUs(0), c.resyncs ? c.nextFrameUs : 1540000) << c.nextFrameUs;
        // A requested resync re-anchors whatever the distance, less the delay.
        timed.setResyncPending();
        // For the first case the frame is 4540000 and the delay 15000, so the clock must read
        // 4525000. The 2500000 case re-anchors too, to 2525000, although its distance alone did
        // not cause it.
        timed.synchronizeWithTimeSourceIfNeeded(c.nextFrameUs + 40000, c.frameDurationUs, 15000);
        EXPECT_EQ(timed.getTimeSourceReferenceUs(0), c.nextFrameUs + 40000 - 15000);
    }
}

TEST(TimedTrackPlayerImplTest, MediaClockIsFollowedAsItIs) {
    FakeTimeWorld world;
    ProbeTimedPlayer timed(world.context());
    auto* audio = new ClockOnlyPlayer(nullptr, nullptr, world.context());
    // The reference owns the player; the raw pointer above is kept only to reach
    // updateLastPlayedTimeUs().
    turbo::refcount_ptr<TimeSource> source(audio);
    timed.setTimeSource(source);
    // The source is set but has no anchor yet, so its played time does not count as valid.
    EXPECT_FALSE(timed.isTimeSourcePlayedTimeValid());
    audio->updateLastPlayedTimeUs(5000000, true);
    world.clock->advanceUs(30000);
    // A media clock needs no synchronisation and no fallback.
    timed.synchronizeWithTimeSourceIfNeeded(9000000, 40000, 0);
    // 5000000 plus the 30 ms elapsed; neither the 9000000 frame nor the fallback of 1 has any
    // influence.
    EXPECT_EQ(timed.getTimeSourceReferenceUs(1), 5030000);
    EXPECT_TRUE(timed.isTimeSourcePlayedTimeValid());
    // The default played time does not move an authoritative anchor.
    timed.setDefaultPlayedTimeUs(5050000);
    EXPECT_EQ(timed.getTimeSourceReferenceUs(1), 5030000);
}

}  // namespace
}  // namespace velora
