/*
 * Follows a wrapper through its life: joining by cache key, ranking users, starting, pausing,
 * reading and the last stop. Fake users supply agents, limits and options, and a fake factory
 * makes managers that count calls and carry the state a test gives them. Manager fields are set
 * before the call that looks at them, as start() and stop() decide by what they find at that
 * moment. Joined users must be stopped, because the wrapper and its manager are otherwise kept
 * under their key. The last tests reach the wrapper from outside, through the watch-later
 * registry.
 */
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"

#include <gtest/gtest.h>

#include <future>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_wrapper_test_doubles.h"
#include "ostreo/r2/src/download/manager/dl_watch_later_handler.h"
#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

using wraptest::FakeDLManager;
using wraptest::FakeManagerFactory;
using wraptest::FakeUser;
using UserPtr = DLManagerWrapper::UserPtr;

constexpr const char* kUrl = "http://media.test/v/1.mp4?sig=secret";

class DLManagerWrapperTest : public ::testing::Test {
protected:
    // Runs after the locals of the test body are gone, so a manager that is still alive here is
    // held by something other than the test, such as a user that was not stopped.
    void TearDown() override {
        // Every test lets go of what it made: nothing may outlive it.
        EXPECT_EQ(FakeDLManager::sLive.load(), 0);
    }

    std::shared_ptr<FakeUser> user(int32_t agent) { return std::make_shared<FakeUser>(agent); }
    // An empty key is not the same as the default one: it makes the wrapper derive its key from
    // the URL.
    std::shared_ptr<DLManagerWrapper> join(const UserPtr& u, const std::string& key = "k1",
                                           const std::string& url = kUrl) {
        return DLManagerWrapper::createDLManagerIfNeeded(u, url, key);
    }
    static std::shared_ptr<IDLManager::Options> noOptions() { return std::make_shared<IDLManager::Options>(); }

    FakeManagerFactory factory;
};

// Both joins give the same pointer and only one manager is made, even though the users have
// different agents. The manager carries the cache key and has the wrapper as its provider.
TEST_F(DLManagerWrapperTest, UsersOfOneCacheKeyShareOneWrapperAndManager) {
    auto a = user(kDLUserAgentPlay);
    auto b = user(kDLUserAgentDownload);
    auto wa = join(a);
    auto wb = join(b);
    EXPECT_EQ(wa, wb);
    EXPECT_EQ(factory.madeCount(), 1);
    EXPECT_EQ(wa->getDownloadUserCount(), 2);
    EXPECT_TRUE(factory.manager(0)->hasProvider());
    EXPECT_EQ(factory.manager(0)->key, "k1");
    wa->stop(a);
    wb->stop(b);
}

TEST_F(DLManagerWrapperTest, EmptyCacheKeyUsesTheUrlHash) {
    auto a = user(kDLUserAgentPlay);
    auto w = join(a, "");
    EXPECT_EQ(w->getMainUrlIndex(), CacheUtils::hashUrl(kUrl));
    w->stop(a);
}

// With sharing off, two wrappers exist for the same key but only the first can be found by it.
// User c joins after sharing is back on and gets the first, which shows that the stop of the
// second did not remove an entry that was not its own.
TEST_F(DLManagerWrapperTest, WithoutSharingEachJoinMakesAWrapperAndTheFirstKeepsTheEntry) {
    CacheUtils::setAllowingPlayingDownload(false);
    auto a = user(kDLUserAgentPlay);
    auto b = user(kDLUserAgentDownload);
    auto first = join(a);
    auto second = join(b);
    EXPECT_NE(first, second);
    EXPECT_EQ(factory.madeCount(), 2);

    // The second wrapper's last stop must not take the first one's entry.
    second->stop(b);
    EXPECT_EQ(factory.manager(1)->count("stop"), 1);
    // The setting is shared by the whole process, so it also has to be back on for the tests that
    // follow.
    CacheUtils::setAllowingPlayingDownload(true);
    auto c = user(kDLUserAgentDownload);
    EXPECT_EQ(join(c), first);
    EXPECT_EQ(factory.manager(0)->count("stop"), 0);
    first->stop(a);
    first->stop(c);
}

// The second join has the same URL and also no key, so it would normally find the first wrapper.
// Because that one's manager now reports a live stream, a new wrapper is made under a different
// key of 32 characters.
TEST_F(DLManagerWrapperTest, LiveStreamWithoutCacheKeyIsNotShared) {
    auto a = user(kDLUserAgentPlay);
    auto live = join(a, "");
    factory.manager(0)->liveStream = true;

    auto b = user(kDLUserAgentPlay);
    auto other = join(b, "");
    EXPECT_NE(other, live);
    EXPECT_NE(other->getMainUrlIndex(), live->getMainUrlIndex());
    EXPECT_EQ(other->getMainUrlIndex().size(), 32u);

    // A caller that names the key shares even a live manager.
    auto c = user(kDLUserAgentPlay);
    // The hash of the URL is the key the first wrapper was filed under. Given explicitly, it leads
    // to that wrapper in spite of the live stream.
    EXPECT_EQ(join(c, CacheUtils::hashUrl(kUrl)), live);
    live->stop(a);
    live->stop(c);
    other->stop(b);
}

// The ranks decide who becomes main. A paused player drops from 5 to 4, which still puts it above
// a download at 3, while pausing a download changes nothing. With several agents in one user the
// highest counts: Play with Download gives 5. No agent and no user both give 0.
TEST_F(DLManagerWrapperTest, UserPriorityFollowsAgentAndPause) {
    auto w = join(nullptr);
    const struct {
        int32_t agent;
        bool paused;
        int32_t priority;
    } cases[] = {
        {kDLUserAgentPlay, false, 5},
        {kDLUserAgentPlay, true, 4},
        {kDLUserAgentPlay | kDLUserAgentDownload, false, 5},
        {kDLUserAgentDownload, false, 3},
        {kDLUserAgentPreload, false, 2},
        {kDLUserAgentOther, false, 1},
        {0, false, 0},
        {kDLUserAgentDownload, true, 3},
    };
    for (const auto& c : cases) {
        auto u = user(c.agent);
        u->paused = c.paused;
        EXPECT_EQ(w->getUserPriority(u), c.priority) << c.agent << " paused " << c.paused;
    }
    EXPECT_EQ(w->getUserPriority(nullptr), 0);
    w->stop(nullptr);
}

// The read position serves as a marker for the main user: 100 is the first player, 200 the second.
// Both rank 5 and the later one wins; once it pauses it ranks 4 and the first takes over.
TEST_F(DLManagerWrapperTest, LaterOfEqualPlayersIsMainUntilItPauses) {
    auto first = user(kDLUserAgentPlay);
    auto second = user(kDLUserAgentPlay);
    first->readPosition = 100;
    second->readPosition = 200;
    auto w = join(first);
    EXPECT_EQ(w->getCurrentReadPosition(), 100);
    join(second);
    EXPECT_EQ(w->getCurrentReadPosition(), 200);
    EXPECT_EQ(factory.manager(0)->count("notifyMainUserChanged"), 2);

    // The user's own flag has to be set before pause() is called, because the wrapper asks the
    // user for it when it ranks the players again.
    second->paused = true;
    w->pause(second, kDLManagerPauseReasonStopCaching);
    EXPECT_EQ(w->getCurrentReadPosition(), 100);
    EXPECT_EQ(factory.manager(0)->count("pause"), 0);  // the other still plays

    // The paused player is all that is left: it becomes main and the
    // manager pauses; the last stop clears the main user.
    w->stop(first);
    EXPECT_EQ(w->getCurrentReadPosition(), 200);
    EXPECT_EQ(factory.manager(0)->last("pause"), kDLManagerPauseReasonAllUsersPaused);
    w->stop(second);
    EXPECT_EQ(w->getCurrentReadPosition(), -1);
}

TEST_F(DLManagerWrapperTest, PreloadAloneStartsTheManager) {
    auto p = user(kDLUserAgentPreload);
    auto w = join(p);
    w->start(p, kUrl, noOptions(), 1000);
    EXPECT_EQ(factory.manager(0)->count("start"), 1);
    EXPECT_EQ(factory.manager(0)->last("start"), 0);  // running info not suppressed
    w->stop(p);
}

// A preloader that starts while a player has joined gets no download of its own. It hears at once
// that it was interrupted, with its progress in percent: 250 of 1000 bytes gives 25. The manager
// is not started and its limits are not set again.
TEST_F(DLManagerWrapperTest, PreloadThatStartsBesideAnotherUserIsInterrupted) {
    auto player = user(kDLUserAgentPlay);
    auto p = user(kDLUserAgentPreload);
    auto w = join(player);
    join(p);
    factory.manager(0)->downloadedBytes = 250;
    w->start(p, kUrl, noOptions(), 1000);
    EXPECT_EQ(factory.manager(0)->count("start"), 0);
    EXPECT_EQ(factory.manager(0)->count("setFlowControlLimit"), 2);  // only the joins
    const auto heard = p->heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].type, DLInfoMsgPreloadInterrupted);
    EXPECT_EQ(heard[0].arg1, 25);
    w->stop(player);
    w->stop(p);
}

// The progress is a whole percentage, rounded down and held between 0 and 100: 999 of 1000 gives
// 99, and 5000 of 1000 gives 100. A target of 0 gives 0, so there is no division by it.
TEST_F(DLManagerWrapperTest, PlayerStartInterruptsThePreloadWithItsProgress) {
    const struct {
        int64_t downloaded;
        int64_t target;
        int64_t progress;
    } cases[] = {{500, 0, 0}, {0, 1000, 0}, {999, 1000, 99}, {1000, 1000, 100}, {5000, 1000, 100}};
    for (const auto& c : cases) {
        auto p = user(kDLUserAgentPreload);
        auto player = user(kDLUserAgentPlay);
        auto w = join(p, "progress");
        join(player, "progress");
        // The factory keeps counting over the rows, so the newest manager is the one that belongs
        // to this row.
        auto manager = factory.manager(factory.madeCount() - 1);
        manager->downloadedBytes = c.downloaded;
        w->start(player, kUrl, noOptions(), c.target);
        ASSERT_EQ(p->heard().size(), 1u);
        EXPECT_EQ(p->heard()[0].type, DLInfoMsgPreloadInterrupted);
        EXPECT_EQ(p->heard()[0].arg1, c.progress) << c.downloaded << "/" << c.target;
        EXPECT_EQ(manager->count("start"), 1);
        w->stop(p);
        w->stop(player);
    }
}

// One user calls start() four times and the manager's state alone decides what happens: nothing
// when it is completed or failed, a start at first, a resume in state 2, and only a message while
// it runs. The user hears that message just once, so the earlier calls sent none.
TEST_F(DLManagerWrapperTest, StartFollowsTheManagerState) {
    auto a = user(kDLUserAgentPlay);
    auto w = join(a);
    auto manager = factory.manager(0);

    manager->completedOrError = true;
    w->start(a, kUrl, noOptions(), 0);
    EXPECT_EQ(manager->count("start"), 0);
    manager->completedOrError = false;

    w->start(a, kUrl, noOptions(), 0);
    EXPECT_EQ(manager->count("start"), 1);
    EXPECT_EQ(manager->lastText("start"), kUrl);

    manager->state = 2;
    w->start(a, kUrl, noOptions(), 0);
    EXPECT_EQ(manager->count("resume"), 1);

    // Running: the user is told so, nothing is restarted.
    w->start(a, kUrl, noOptions(), 0);
    EXPECT_EQ(manager->count("start"), 1);
    EXPECT_EQ(a->heardTypes(), std::vector<DLInfoMsgType>{DLInfoMsgRunning});
    w->stop(a);
}

// The manager's result comes back to the caller. A failed start leaves the user joined, so start()
// can simply be called again.
TEST_F(DLManagerWrapperTest, StartReportsAManagerThatCannotStart) {
    auto a = user(kDLUserAgentPlay);
    auto w = join(a);
    auto manager = factory.manager(0);
    manager->startResult = -1;
    EXPECT_EQ(w->start(a, kUrl, noOptions(), 0), -1);
    manager->startResult = 0;
    EXPECT_EQ(w->start(a, kUrl, noOptions(), 0), 0);
    w->stop(a);
}

// A user that starts on a running manager has missed its earlier messages, so start() repeats what
// is known in a fixed order: running, content length, file path, range support. The size is asked
// for by the wrapper's key.
TEST_F(DLManagerWrapperTest, LateUserHearsWhatTheManagerKnows) {
    auto a = user(kDLUserAgentPlay);
    auto w = join(a);
    auto manager = factory.manager(0);
    manager->state = 1;
    manager->fileSize = 5000;
    manager->fullPath = "/cache/k1.mp4";
    manager->rangeResultNotified = true;
    manager->rangeResult = 1;
    w->start(a, kUrl, noOptions(), 0);
    EXPECT_EQ(manager->lastText("getFileSize"), "k1");
    const auto heard = a->heard();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[0].type, DLInfoMsgRunning);
    EXPECT_EQ(heard[1].type, DLInfoMsgContentLength);
    EXPECT_EQ(heard[1].arg1, 5000);
    EXPECT_EQ(heard[2].type, DLInfoMsgCacheFilePath);
    EXPECT_EQ(heard[2].text, "/cache/k1.mp4");
    EXPECT_EQ(heard[3].type, DLInfoMsgRangeSupport);
    EXPECT_EQ(heard[3].arg1, 1);
    w->stop(a);
}

TEST_F(DLManagerWrapperTest, LastStopStopsTheManagerOnceAndFreesTheKey) {
    turbo::testkit::LogCapture log;
    auto a = user(kDLUserAgentPlay);
    auto w = join(a);
    auto manager = factory.manager(0);
    w->stop(a);
    EXPECT_EQ(manager->count("stop"), 1);
    // The manager is still alive through the test's pointer, but the link back to the wrapper is
    // cut, so it can no longer ask the wrapper anything.
    EXPECT_FALSE(manager->hasProvider());
    // The second stop of the same user is logged and goes no further; the manager is not stopped
    // twice.
    w->stop(a);
    EXPECT_EQ(log.count("stopped before"), 1u);
    EXPECT_EQ(manager->count("stop"), 1);
    manager.reset();

    auto b = user(kDLUserAgentPlay);
    auto fresh = join(b);
    // The old wrapper still exists through w, yet it can no longer be found by the key, so the
    // join makes a new one.
    EXPECT_NE(fresh, w);
    EXPECT_EQ(factory.madeCount(), 2);
    fresh->stop(b);
}

// The same stop has two outcomes depending on who remains. While user a still plays, the manager
// goes on; once a is paused, the stop of c leaves only a paused player and the manager pauses.
TEST_F(DLManagerWrapperTest, StopOfOneUserPausesForAPausedRemainder) {
    auto a = user(kDLUserAgentPlay);
    auto b = user(kDLUserAgentPlay);
    auto w = join(a);
    join(b);
    auto manager = factory.manager(0);
    w->stop(b);
    EXPECT_EQ(manager->count("stop"), 0);
    EXPECT_EQ(manager->count("pause"), 0);

    auto c = user(kDLUserAgentPlay);
    join(c);
    // Only the user's flag is set and pause() is not called, so stop() itself has to ask the
    // remaining user for its state.
    a->paused = true;
    w->stop(c);
    EXPECT_EQ(manager->count("stop"), 0);
    EXPECT_EQ(manager->last("pause"), kDLManagerPauseReasonAllUsersPaused);
    w->stop(a);
    EXPECT_EQ(manager->count("stop"), 1);
}

// User b has not stopped, but its read is interrupted, so nobody is left waiting for data. The
// stop of a therefore ends the manager and clears the user list, and the later stop of b finds
// nothing more to do.
TEST_F(DLManagerWrapperTest, StopWhileEveryOtherReadIsInterruptedStopsTheManager) {
    auto a = user(kDLUserAgentPlay);
    auto b = user(kDLUserAgentPlay);
    auto w = join(a);
    join(b);
    auto manager = factory.manager(0);
    b->interrupted = true;
    w->stop(a);
    EXPECT_EQ(manager->count("stop"), 1);
    EXPECT_EQ(w->getDownloadUserCount(), 0);
    manager.reset();
    w->stop(b);
}

// A waiting read (or item open) ends on its own user's abort or seek only:
// another user's, even the main user's, must not cut it short.
TEST_F(DLManagerWrapperTest, AReadIsInterruptedOnlyByItsOwnUser) {
    auto reader = user(kDLUserAgentPlay);
    auto main = user(kDLUserAgentPlay);
    auto w = join(reader);
    join(main);  // the later of equal players is main
    auto manager = factory.manager(0);
    // Only the main user is interrupted, so each answer tells who was asked: 0 means the reader, 1
    // the main user. The fake manager asks during its read and records the answers.
    main->interrupted = true;
    main->seekInterrupted = true;
    std::string index = "k1";
    uint8_t byte = 0;
    w->read(reader, index, 0, &byte, 1);
    EXPECT_EQ(manager->last("readInterrupted"), 0);
    EXPECT_EQ(manager->last("readInterruptedBySeek"), 0);
    w->read(main, index, 0, &byte, 1);
    EXPECT_EQ(manager->last("readInterrupted"), 1);
    EXPECT_EQ(manager->last("readInterruptedBySeek"), 1);

    // Outside a read, or on another thread, the main user answers; scopes
    // nest, and one on another wrapper does not count.
    EXPECT_TRUE(w->isReadInterrupted());
    {
        const DLManagerWrapper::ReadingFor reading(*w, reader);
        EXPECT_FALSE(w->isReadInterrupted());
        // The scope belongs to the thread that opened it. The query runs on a new thread, where no
        // read is in progress, so the main user answers; get() waits for it, which keeps the scope
        // open meanwhile.
        EXPECT_TRUE(std::async(std::launch::async, [&] { return w->isReadInterrupted(); }).get());
        {
            // The inner scope hides the outer one until it ends; after that the reader is asked
            // again and not the main user.
            const DLManagerWrapper::ReadingFor inner(*w, main);
            EXPECT_TRUE(w->isReadInterrupted());
        }
        EXPECT_FALSE(w->isReadInterrupted());
    }
    auto other = user(kDLUserAgentPlay);
    auto elsewhere = join(other, "k2");
    {
        // This thread is now reading, but through the wrapper of another key, so w still asks its
        // own main user.
        const DLManagerWrapper::ReadingFor reading(*elsewhere, other);
        EXPECT_TRUE(w->isReadInterrupted());
    }
    elsewhere->stop(other);
    manager.reset();
    w->stop(reader);
    w->stop(main);
}

// The pause of the preloader is noted but does not stop the player's download. When the player
// pauses too, the manager pauses with the reason given in that last call. One user resuming is
// enough to resume the manager.
TEST_F(DLManagerWrapperTest, ManagerPausesOnlyWhenEveryUserIsPaused) {
    auto player = user(kDLUserAgentPlay);
    auto p = user(kDLUserAgentPreload);
    auto w = join(player);
    join(p);
    auto manager = factory.manager(0);
    manager->state = 1;

    // The preloader's own flag is not asked; what the wrapper was told counts.
    w->pause(p, kDLManagerPauseReasonPreloadCompleted);
    EXPECT_EQ(manager->count("pause"), 0);
    player->paused = true;
    w->pause(player, kDLManagerPauseReasonPreparedCacheReached);
    EXPECT_EQ(manager->last("pause"), kDLManagerPauseReasonPreparedCacheReached);

    w->resume(p);
    EXPECT_EQ(manager->count("resume"), 1);
    EXPECT_FALSE(w->isAllPaused());
    w->stop(player);
    w->stop(p);
}

TEST_F(DLManagerWrapperTest, PauseAfterStopDoesNothing) {
    auto a = user(kDLUserAgentPlay);
    auto w = join(a);
    auto manager = factory.manager(0);
    w->stop(a);
    w->pause(a, kDLManagerPauseReasonStopCaching);
    EXPECT_EQ(manager->count("pause"), 0);
}

// The larger limit wins, so the stricter user does not slow down the other: 3000 and 5000 give
// 5000. A limit of -1 wins over any number, whichever user brings it.
TEST_F(DLManagerWrapperTest, FlowControlLimitsMerge) {
    const struct {
        int64_t first;
        int64_t second;
        int64_t merged;
    } cases[] = {{3000, 5000, 5000}, {5000, 3000, 5000}, {3000, -1, -1}, {-1, 3000, -1}, {-1, -1, -1}};
    for (const auto& c : cases) {
        auto a = user(kDLUserAgentPlay);
        auto b = user(kDLUserAgentDownload);
        a->wifiMax = c.first;
        b->wifiMax = c.second;
        auto w = join(a, "limits");
        join(b, "limits");
        auto manager = factory.manager(factory.madeCount() - 1);
        EXPECT_EQ(manager->limits().wifiMax, c.merged) << c.first << " " << c.second;
        EXPECT_FALSE(manager->limits().needMobile);
        w->stop(a);
        w->stop(b);
    }
}

TEST_F(DLManagerWrapperTest, MobileLimitAsksForMobileFlowControlAndMainUserMayOverride) {
    auto a = user(kDLUserAgentDownload);
    auto b = user(kDLUserAgentPlay);
    a->mobileMax = 8000;
    a->precise = true;
    auto w = join(a);
    auto manager = factory.manager(0);
    EXPECT_TRUE(manager->limits().needMobile);
    EXPECT_TRUE(manager->limits().precise);
    EXPECT_EQ(manager->limits().mobileMax, 8000);

    // A main user with this flag has its limits used alone instead of merged. The mobile limit of
    // 8000 and the precise flag of the download therefore disappear although the download is still
    // joined.
    b->followMain = true;
    b->wifiMax = 1200;
    join(b);  // the player becomes main and keeps its own limits
    EXPECT_EQ(manager->limits().wifiMax, 1200);
    EXPECT_EQ(manager->limits().mobileMax, -1);
    EXPECT_FALSE(manager->limits().precise);
    w->stop(a);
    w->stop(b);
}

// Which option counts depends on the agent, and unset or unusable values fall back to that agent's
// default: a player with junk gets 1, a download with 0 gets 5. If both download options are set,
// the one with the rw.instance prefix wins, so 7 is used and not 2.
TEST_F(DLManagerWrapperTest, MaxTaskCountFromOptions) {
    const struct {
        int32_t agent;
        std::map<std::string, std::string> options;
        int32_t count;
    } cases[] = {
        {kDLUserAgentPreload, {{"rw.instance.playdl_multi_segment_strategy", "3"}}, 3},
        {kDLUserAgentPlay, {}, 1},
        {kDLUserAgentPlay, {{"vl_cache_thread", "4"}}, 4},
        {kDLUserAgentPlay, {{"vl_cache_thread", "junk"}}, 1},
        {kDLUserAgentDownload, {}, 5},
        {kDLUserAgentDownload, {{"rw.instance.vl_dwnld_thread", "7"}, {"vl_dwnld_thread", "2"}}, 7},
        {kDLUserAgentDownload, {{"vl_dwnld_thread", "2"}}, 2},
        {kDLUserAgentDownload, {{"vl_dwnld_thread", "0"}}, 5},
        {kDLUserAgentPreload, {}, 1},
        {kDLUserAgentOther, {}, 0},
    };
    for (const auto& c : cases) {
        auto u = user(c.agent);
        for (const auto& [key, value] : c.options) u->setOption(key, value);
        auto w = join(u, "tasks");
        auto manager = factory.manager(factory.madeCount() - 1);
        EXPECT_EQ(w->getMaxTaskCount(u), c.count) << c.agent;
        // The join alone has already passed the count to the manager; start() is not needed for
        // it.
        EXPECT_EQ(manager->last("setMaxTaskCount"), c.count) << c.agent;
        w->stop(u);
    }
}

TEST_F(DLManagerWrapperTest, SegmentSizeOnlyForADownloadOnlyWrapper) {
    auto d = user(kDLUserAgentDownload);
    d->setOption("rw.global.dl_segment_size", "1048576");
    auto w = join(d);
    auto manager = factory.manager(0);
    EXPECT_EQ(manager->last("setSegmentSize"), 1048576);
    EXPECT_EQ(manager->last("setNeedPausedScheduleWhenError"), 1);
    // The user asked about here has not joined and has no such option, which gives -1 although the
    // wrapper's own download has a size.
    EXPECT_EQ(w->getSegmentSize(user(kDLUserAgentDownload)), -1);

    auto player = user(kDLUserAgentPlay);
    join(player);
    // The player ends the download-only state, so the join takes back both the segment size and
    // the pause on error that the download had set.
    EXPECT_EQ(manager->last("setSegmentSize"), -1);
    EXPECT_EQ(manager->last("setNeedPausedScheduleWhenError"), 0);
    w->stop(d);
    w->stop(player);
}

TEST_F(DLManagerWrapperTest, UpdateMaxTaskCountPassesOnlyPositiveCounts) {
    auto u = user(kDLUserAgentOther);
    auto w = join(u);
    auto manager = factory.manager(0);
    // The join has already set a count, so the test compares with this number and not with 0.
    const int before = manager->count("setMaxTaskCount");
    w->onUpdateMaxTaskCount();
    EXPECT_EQ(manager->count("setMaxTaskCount"), before);
    // For this agent the count is 0 without the option, and 0 is not passed on. With the option
    // set, the next update reads 6 and forwards it.
    u->setOption("rw.instance.playdl_multi_segment_strategy", "6");
    w->onUpdateMaxTaskCount();
    EXPECT_EQ(manager->last("setMaxTaskCount"), 6);
    w->stop(u);
}

// The user is listed once however often it joins, so a single stop is enough to let the wrapper
// go. A second entry would keep the wrapper alive and show in the weak pointer.
TEST_F(DLManagerWrapperTest, SecondJoinOfTheSameUserIsIgnored) {
    auto a = user(kDLUserAgentPlay);
    std::weak_ptr<DLManagerWrapper> weak;
    {
        auto w = join(a);
        EXPECT_EQ(join(a), w);
        EXPECT_EQ(w->getDownloadUserCount(), 1);
        weak = w;
        w->stop(a);
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(FakeDLManager::sLive.load(), 0);
}

// Starting and sending a message come first on purpose: a reference kept by either of them would
// leave a wrapper, a manager or a user alive after the last stop.
TEST_F(DLManagerWrapperTest, NothingOutlivesTheLastStop) {
    const int usersBefore = FakeUser::sLive.load();
    std::weak_ptr<DLManagerWrapper> weak;
    {
        auto player = user(kDLUserAgentPlay);
        auto p = user(kDLUserAgentPreload);
        auto w = join(p);
        w->start(p, kUrl, noOptions(), 100);
        join(player);
        w->start(player, kUrl, noOptions(), 0);
        w->onInfo(DLInfoMsgError, -5, 0, "");
        weak = w;
        w->stop(p);
        w->stop(player);
        EXPECT_EQ(FakeDLManager::sLive.load(), 1);  // still ours through w
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(FakeDLManager::sLive.load(), 0);
    EXPECT_EQ(FakeUser::sLive.load(), usersBefore);
}

// The join gives null instead of a wrapper without a manager, so callers have to check the result
// before using it.
TEST_F(DLManagerWrapperTest, WithoutAManagerImplementationNoWrapperIsMade) {
    DLManagerWrapper::setManagerFactory(nullptr);
    EXPECT_EQ(join(user(kDLUserAgentPlay)), nullptr);
}

// Adds the watch-later handler to the fixture. The registry is a single object for the whole
// process, so the handler is taken out again after each test.
class WatchLaterThroughWrapperTest : public DLManagerWrapperTest {
protected:
    void SetUp() override { installWrapperWatchLaterHandler(); }
    void TearDown() override {
        MediaWatchLater::getInstance()->setResourceHandler(nullptr);
        // This override replaces the base class's TearDown, so the check for managers left alive
        // runs only because it is called here.
        DLManagerWrapperTest::TearDown();
    }
};

// Nothing plays under this key, so each of the three calls has to make a wrapper for itself. The
// factory does not keep its managers alive, so a null pointer for each index shows that they are
// gone.
TEST_F(WatchLaterThroughWrapperTest, MarksAndQueriesLeaveNoWrapperBehind) {
    auto* registry = MediaWatchLater::getInstance();
    EXPECT_EQ(registry->add(" ", "video-1"), 0);
    EXPECT_EQ(registry->remove(" ", "video-1"), 0);
    EXPECT_EQ(registry->getOption("video-1"), "manager:video-1");
    EXPECT_EQ(factory.madeCount(), 3);  // each call made its own and stopped it
    for (int i = 0; i < 3; ++i) EXPECT_EQ(factory.manager(i), nullptr) << i;
}

// The empty key files the player's wrapper under the hash of video-2, and add() reaches that same
// wrapper. The visit neither counts as a user nor stops the manager; only the player's own stop
// does that.
TEST_F(WatchLaterThroughWrapperTest, MarkJoinsAPlayingWrapperAndLeavesItRunning) {
    auto player = user(kDLUserAgentPlay);
    auto w = join(player, "", "video-2");
    auto manager = factory.manager(0);
    EXPECT_EQ(MediaWatchLater::getInstance()->add(" ", "video-2"), 0);
    EXPECT_EQ(manager->last("markWatchLater"), 1);
    EXPECT_EQ(manager->count("stop"), 0);
    EXPECT_EQ(w->getDownloadUserCount(), 1);
    w->stop(player);
    EXPECT_EQ(manager->count("stop"), 1);
}

}  // namespace
}  // namespace velora
