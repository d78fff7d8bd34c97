/*
 * Drives the player with scripted tracks and a hand-moved clock, and compares the maps its action
 * receives. The fixture registers a recording action, builds the player on the fake world's
 * context and uses the same clock as media time, so show and clear times can be checked to within
 * one step. Each test pushes buffers and markers, starts playback, moves the clock or waits for a
 * number of maps, then checks the full sequence. One table test calls the buffer source directly,
 * without a player.
 */
#include "ostreo/r2/src/trackplayer/default_subtitle_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace velora {
namespace {

using trackkit::FakeTimeWorld;
using trackkit::RecordingObserver;
using trackkit::RecordingSubtitleAction;
using trackkit::ScriptedTrack;
using TextMap = std::map<std::string, std::string>;

// Also the precision of the timing checks: a map due at some time must be seen less than one step
// after it.
constexpr int64_t kStepUs = 10000;

// The constructor is given 0 as its time, and start and end are then written straight into the
// buffer, so a test controls the exact values the player reads.
turbo::refcount_ptr<MediaBuffer> makeTextSubtitle(int64_t startUs, int64_t endUs, const char* text) {
    AVSubtitleRect rect{};
    rect.type = SUBTITLE_TEXT;
    rect.text = const_cast<char*>(text);
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle subtitle{};
    subtitle.format = 1;
    subtitle.num_rects = 1;
    subtitle.rects = rects;
    auto* buffer = new SubtitleBuffer(&subtitle, 0);
    buffer->_startTimeUs = startUs;
    buffer->_endTimeUs = endUs;
    return turbo::refcount_ptr<MediaBuffer>(buffer);
}

turbo::refcount_ptr<MediaBuffer> makeBitmapSubtitle(int64_t startUs, int64_t endUs) {
    AVSubtitle subtitle{};
    // In FFmpeg a format of 0 means graphics. No rectangles are added, because these tests look at
    // times and at whether a buffer is handed out, not at pixels.
    subtitle.format = 0;
    auto* buffer = new SubtitleBuffer(&subtitle, 0);
    buffer->_startTimeUs = startUs;
    buffer->_endTimeUs = endUs;
    return turbo::refcount_ptr<MediaBuffer>(buffer);
}

TextMap shown(const std::string& text, int64_t startUs, int64_t endUs) {
    return TextMap{{"text", text}, {"start_time_us", std::to_string(startUs)}, {"end_time_us", std::to_string(endUs)}};
}

// Matches what clearSubtitle sends: empty text, with the same time as start and end.
TextMap cleared(int64_t atUs) { return shown("", atUs, atUs); }

class SubtitlePlayerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> next{0};
        // The action manager is one instance for the whole process, so each setup takes a new id
        // to keep its action apart from the others.
        instanceId = "subtitle-test-" + std::to_string(next.fetch_add(1));
        r2::VeloraActionManager::getInstance().setAction(instanceId, d2::VeloraActionTypeDefinitions::NOTIFY_SUBTITLE,
                                                         action);
        player = std::make_unique<DefaultSubtitlePlayer>(instanceId, world.context());
        player->setObserver(&observer);
        // Media time is the hand-driven clock itself (it starts at 1 s).
        player->setTimeSource(turbo::refcount_ptr<TimeSource>(new SystemTimeSource(world.clock)));
        ASSERT_EQ(player->init(), 0);
    }

    void TearDown() override {
        // Stop sends a last clear to the action, so the action is unregistered only after the
        // player is gone.
        player->stop();
        player.reset();
        r2::VeloraActionManager::getInstance().clearActions(instanceId);
    }

    void startPlaying() {
        // The track comes first, because start returns false without one.
        player->setTrack(track);
        ASSERT_TRUE(player->start());
        ASSERT_TRUE(player->play());
    }

    // Advances in 10 ms steps until the action has seen n maps; the clock then.
    int64_t advanceUntilMaps(size_t n, int64_t limitUs = 10000000) {
        // Lets the looper finish what it can at the present time before the clock moves. Otherwise
        // a map that is already due would be seen a step late.
        world.settle();
        // Ends quietly at the limit, and the caller's checks decide. Tests also use this to let a
        // fixed time pass: asking for a map that will not come with a limit of 500000 moves the
        // clock by 50 steps, half a second.
        for (int64_t done = 0; action->maps().size() < n && done < limitUs; done += kStepUs) {
            world.advance(kStepUs, kStepUs);
        }
        return world.clock->nowUs();
    }

    FakeTimeWorld world;
    std::string instanceId;
    std::shared_ptr<RecordingSubtitleAction> action = std::make_shared<RecordingSubtitleAction>();
    std::shared_ptr<ScriptedTrack> track = std::make_shared<ScriptedTrack>();
    RecordingObserver observer;
    // Declared last so that it is destroyed first, while the world, track and observer it uses
    // still exist.
    std::unique_ptr<DefaultSubtitlePlayer> player;
};

TEST_F(SubtitlePlayerFixture, ShowsAndClearsTextAtExactTimesWithOffset) {
    struct Case {
        int64_t offsetUs;
        int64_t startUs;
        int64_t endUs;
    };
    for (const Case& c :
         {Case{0, 2000000, 3000000}, Case{2000000, 1000000, 1500000}, Case{-500000, 2500000, 4000000}}) {
        SCOPED_TRACE(c.offsetUs);
        // Each case needs a new player, since a stopped one cannot be started again, so teardown
        // and setup are called by hand inside the loop.
        TearDown();
        track = std::make_shared<ScriptedTrack>();
        action = std::make_shared<RecordingSubtitleAction>();
        observer.clear();
        // Puts the clock back to 1 s by advancing it by a negative amount, so each case starts
        // from the same time.
        world.clock->advanceUs(1000000 - world.clock->nowUs());
        SetUp();
        player->setTimeOffsetUs(c.offsetUs);
        track->push(makeTextSubtitle(c.startUs, c.endUs, "  hello\r\n"));
        track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
        startPlaying();
        // With an offset of 2000000 the second case shows at 3000000 and clears at 3500000. With
        // -500000 the third shows at 2000000 and clears at 3500000.
        const int64_t showAt = c.startUs + c.offsetUs;
        const int64_t hideAt = c.endUs + c.offsetUs;
        const int64_t shownAt = advanceUntilMaps(1);
        EXPECT_GE(shownAt, showAt);
        EXPECT_LT(shownAt, showAt + kStepUs);
        const int64_t clearedAt = advanceUntilMaps(2);
        EXPECT_GE(clearedAt, hideAt);
        EXPECT_LT(clearedAt, hideAt + kStepUs);
        EXPECT_EQ(action->maps(), (std::vector<TextMap>{shown("hello", showAt, hideAt), cleared(hideAt)}));
        EXPECT_TRUE(observer.waitFor("eos"));
    }
}

// The first three share both times and arrive as one text. "d" has the same start but ends at
// 3500000, so it is not merged. It waits until the first text is cleared at 3000000, is shown
// then, since its start has long passed, and keeps its own start time in the map.
TEST_F(SubtitlePlayerFixture, MergesIdenticalTimesIntoOneMap) {
    track->push(makeTextSubtitle(2000000, 3000000, "a"));
    track->push(makeTextSubtitle(2000000, 3000000, "b"));
    track->push(makeTextSubtitle(2000000, 3000000, "c"));
    track->push(makeTextSubtitle(2000000, 3500000, "d"));
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    startPlaying();
    advanceUntilMaps(4);
    EXPECT_EQ(action->maps(), (std::vector<TextMap>{shown("a\r\nb\r\nc", 2000000, 3000000), cleared(3000000),
                                                    shown("d", 2000000, 3500000), cleared(3500000)}));
}

// A track whose stop ends a blocking read only a moment later, so the
// player's looper is still busy when stop detaches its queue.
class SlowStopTrack : public ScriptedTrack {
public:
    ~SlowStopTrack() override {
        // The thread calls releaseReads on this object, so it must have finished before the object
        // goes away.
        if (_releaser.joinable()) _releaser.join();
    }
    void stop() override {
        _stops.fetch_add(1);
        // The player stops its track both in stop and in its destructor. The second call must not
        // assign to a thread that is still joinable, which would end the program.
        if (_releaser.joinable()) return;
        _releaser = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            releaseReads();
        });
    }

private:
    std::thread _releaser;
};

// The last subtitle has no end: it stays until the player stops, and stop
// takes it off the screen even while the looper is busy.
TEST_F(SubtitlePlayerFixture, UnsetStartShowsAtOnceAndStopClearsAnOpenEnd) {
    track = std::make_shared<SlowStopTrack>();
    track->push(makeTextSubtitle(DefaultSubtitlePlayer::kUnsetStartUs, 0, "x"));
    startPlaying();
    ASSERT_TRUE(action->waitForCount(1));
    EXPECT_EQ(action->maps()[0], (TextMap{{"text", "x"},
                                          {"start_time_us", std::to_string(std::numeric_limits<int64_t>::min())},
                                          {"end_time_us", "0"}}));
    // The looper waits in the next read when stop comes.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return track->_blockedReads.load() == 1; }));
    player->stop();
    // Checked without waiting: the final clear must already have arrived when stop returns,
    // although the read was released only 30 ms after the track's stop.
    EXPECT_EQ(action->maps().size(), 2u);
    EXPECT_EQ(action->maps().back(), cleared(-1));
    // After stop the player is finished for good, and a new start is refused.
    EXPECT_FALSE(player->start());
}

// The clock starts at 1000000 and the end is 500000, so onPlay finds the subtitle expired. The
// only map is its clear, stamped with the end time and not the current time.
TEST_F(SubtitlePlayerFixture, ExpiredSubtitleIsNeverShown) {
    track->push(makeTextSubtitle(200000, 500000, "late"));
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    startPlaying();
    ASSERT_TRUE(observer.waitFor("eos"));
    EXPECT_EQ(action->maps(), (std::vector<TextMap>{cleared(500000)}));
}

// Consuming the marker sets the seek count to 1. The first reset compares 0 with 1 and keeps
// "new"; the second compares 1 with 1 and clears it.
TEST_F(SubtitlePlayerFixture, SeekMarkerClearsAndTheResetThatFollowsKeepsNewSubtitles) {
    track->push(makeTextSubtitle(DefaultSubtitlePlayer::kUnsetStartUs, 0, "old"));
    track->pushMarker(MediaBuffer::FLAG_SEEK, 4000000);
    track->push(makeTextSubtitle(DefaultSubtitlePlayer::kUnsetStartUs, 5000000, "new"));
    startPlaying();
    ASSERT_TRUE(action->waitForCount(3));
    world.settle();
    const int64_t min = std::numeric_limits<int64_t>::min();
    std::vector<TextMap> expected{shown("old", min, 0), cleared(-1), shown("new", min, 5000000)};
    EXPECT_EQ(action->maps(), expected);
    // The reset that belongs to the seek leaves the new subtitle alone.
    player->resetTimeSourceValues(false);
    // Lets the reset task run before the check. Without it, unchanged maps could simply mean that
    // the task had not run yet.
    world.settle();
    EXPECT_EQ(action->maps(), expected);
    // A later reset clears it.
    player->resetTimeSourceValues(false);
    ASSERT_TRUE(action->waitForCount(4));
    EXPECT_EQ(action->maps().back(), cleared(-1));
}

// A reset replaces a subtitle whose clear is pending: the next one is shown
// at once, not after the replaced one's end.
TEST_F(SubtitlePlayerFixture, ResetDropsAPendingClearWithItsSubtitle) {
    const int64_t min = std::numeric_limits<int64_t>::min();
    track->push(makeTextSubtitle(DefaultSubtitlePlayer::kUnsetStartUs, 5000000, "old"));
    startPlaying();
    ASSERT_TRUE(action->waitForCount(1));
    // Gives the looper time to enter the wait for the end at 5000000, so that the reset has to
    // interrupt it.
    world.settle();
    player->resetTimeSourceValues(false);
    ASSERT_TRUE(action->waitForCount(2));
    // Pushed only after the clear was seen, so "new" is read by the play step that the reset
    // posted.
    track->push(makeTextSubtitle(DefaultSubtitlePlayer::kUnsetStartUs, 0, "new"));
    ASSERT_TRUE(action->waitForCount(3));
    EXPECT_EQ(action->maps(), (std::vector<TextMap>{shown("old", min, 5000000), cleared(-1), shown("new", min, 0)}));
    // The clock was never moved, which proves that "new" did not wait for the old end at 5000000.
    EXPECT_EQ(world.clock->nowUs(), 1000000);
}

TEST_F(SubtitlePlayerFixture, PauseHoldsTheSubtitleAndPlayJudgesItAgain) {
    track->push(makeTextSubtitle(2000000, 3000000, "held"));
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    startPlaying();
    // Stops at 1500000, before the start. The 1000000 that pass during the pause take the clock to
    // 2500000, beyond the start, and still nothing may be shown. Play then finds the start passed
    // and shows the subtitle at once.
    advanceUntilMaps(1, 500000);
    ASSERT_TRUE(player->pause());
    EXPECT_FALSE(player->isPlaying());
    advanceUntilMaps(1, 1000000);
    EXPECT_TRUE(action->maps().empty());
    ASSERT_TRUE(player->play());
    advanceUntilMaps(1);
    EXPECT_EQ(action->maps(), (std::vector<TextMap>{shown("held", 2000000, 3000000)}));
    // Paused while shown: the clear waits; after the end it is judged expired.
    ASSERT_TRUE(player->pause());
    // Moves the clock from about 2500000 to 3500000, past the end at 3000000, while the pause
    // holds the clear back.
    advanceUntilMaps(2, 1000000);
    EXPECT_EQ(action->maps().size(), 1u);
    ASSERT_TRUE(player->play());
    advanceUntilMaps(2);
    EXPECT_EQ(action->maps().back(), cleared(3000000));
}

TEST_F(SubtitlePlayerFixture, OffsetChangeJudgesAWaitingSubtitleAgain) {
    track->push(makeTextSubtitle(3000000, 4000000, "soon"));
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    startPlaying();
    advanceUntilMaps(1, 200000);
    // The clock is at 1200000 and the looper is waiting for 3000000. The new offset makes the
    // start 3000000 - 1800000 = 1200000, which is due now, so the subtitle must appear long before
    // its old time.
    player->setTimeOffsetUs(-1800000);
    const int64_t shownAt = advanceUntilMaps(1);
    EXPECT_LT(shownAt, 1300000);
    EXPECT_EQ(action->maps(), (std::vector<TextMap>{shown("soon", 1200000, 2200000)}));
}

TEST(SubtitleBufferSourceTest, SpanVisibility) {
    struct Case {
        const char* name;
        int64_t startUs;
        int64_t endUs;
        int64_t offsetUs;
        int64_t fromUs;
        int64_t toUs;
        bool visible;
    };
    // The rows pin down the strict comparisons at the edges. A start equal to the span's end is
    // not visible, because it belongs to the next span. The offset rows move 1000000-2000000 to
    // 2000000-3000000, which lies after a span ending at 1500000 but covers 2500000-2600000.
    const Case cases[] = {
        {"starts in the span", 1000000, 2000000, 0, 500000, 1500000, true},
        {"ends in the span", 1000000, 2000000, 0, 1500000, 2500000, true},
        {"covers the span", 1000000, 2000000, 0, 1200000, 1800000, true},
        {"start equal to the span's end", 1000000, 2000000, 0, 0, 1000000, false},
        {"end equal to the span's end", 1000000, 2000000, 0, 1500000, 2000000, false},
        {"ended before", 1000000, 2000000, 0, 2000000, 3000000, false},
        {"no end, started before the span ends", 1000000, 0, 0, 5000000, 5040000, true},
        {"no end, starts later", 6000000, 0, 0, 5000000, 5040000, false},
        {"offset moves it later", 1000000, 2000000, 1000000, 500000, 1500000, false},
        {"offset, shown later", 1000000, 2000000, 1000000, 2500000, 2600000, true},
    };
    for (const Case& c : cases) {
        DefaultSubtitlePlayer::SubtitleBufferSourceImpl source(c.offsetUs);
        // A source that holds no buffer must return nothing for the same span.
        EXPECT_FALSE(source.getSubtitleBufferForTimeSpan(c.fromUs, c.toUs)) << c.name;
        source._buffer = makeBitmapSubtitle(c.startUs, c.endUs);
        EXPECT_EQ(static_cast<bool>(source.getSubtitleBufferForTimeSpan(c.fromUs, c.toUs)), c.visible) << c.name;
    }
}

TEST_F(SubtitlePlayerFixture, BitmapTrackFeedsItsSourceAndATextTrackReleasesIt) {
    // No track is set yet, so there is no source to hand out.
    EXPECT_FALSE(player->getSubtitleBufferSource());
    track->getMetaData().setInt32(MediaMetaData::KEY_SUBTITLE_KIND, 2);
    track->push(makeBitmapSubtitle(DefaultSubtitlePlayer::kUnsetStartUs, 3000000));
    player->setTrack(track);
    // Asked for before play, so the first bitmap has somewhere to go.
    std::shared_ptr<SubtitleBufferSource> source = player->getSubtitleBufferSource();
    ASSERT_TRUE(source);
    ASSERT_TRUE(player->start());
    ASSERT_TRUE(player->play());
    // Asking again must return the same object, or the video consumer would go on reading from one
    // that the player no longer fills.
    EXPECT_EQ(player->getSubtitleBufferSource(), source);
    // Polled, because the looper puts the bitmap in place on its own thread. The span up to
    // 2040000 lies between the unset start and the end at 3000000, so the bitmap covers it.
    EXPECT_TRUE(turbo::testkit::waitUntil(
        [&] { return static_cast<bool>(source->getSubtitleBufferForTimeSpan(2000000, 2040000)); }));
    // Bitmaps are not sent to the action.
    EXPECT_TRUE(action->maps().empty());

    auto textTrack = std::make_shared<ScriptedTrack>();
    // The new track names no kind, so it counts as text. The change sends a clear to the action
    // and lets go of the source.
    player->setTrack(textTrack);
    ASSERT_TRUE(action->waitForCount(1));
    EXPECT_EQ(action->maps().back(), cleared(-1));
    // The test still holds the old source, which must be empty: the player clears it before
    // releasing it.
    EXPECT_TRUE(turbo::testkit::waitUntil([&] { return !source->getSubtitleBufferForTimeSpan(2000000, 2040000); }));
    EXPECT_FALSE(player->getSubtitleBufferSource());
}

}  // namespace
}  // namespace velora
