/*
 * Checks how the wrapper answers queries, spreads messages and forwards operations, using fake
 * users and a fake manager that record what reaches them. A test joins its users under one fixed
 * key, calls the wrapper, and then compares what the users heard or the manager noted. Which user
 * is main follows from the agents and not from the order of the joins, and most expectations rest
 * on that. Joined users are stopped at the end, since a wrapper left over under the fixed key
 * would be found by the next join.
 */
#include <gtest/gtest.h>

#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_wrapper_test_doubles.h"

namespace velora {
namespace {

using wraptest::FakeDLManager;
using wraptest::FakeManagerFactory;
using wraptest::FakeUser;

class DLManagerWrapperQueriesTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeUser> user(int32_t agent) { return std::make_shared<FakeUser>(agent); }
    // Later joins in a test give the same wrapper again, so their result is often ignored.
    std::shared_ptr<DLManagerWrapper> join(const DLManagerWrapper::UserPtr& u) {
        return DLManagerWrapper::createDLManagerIfNeeded(u, "http://media.test/q.mp4", "queries");
    }

    // The fixture is built anew for each test, so manager(0) is the first manager made by the test
    // that is running.
    FakeManagerFactory factory;
};

TEST_F(DLManagerWrapperQueriesTest, WithoutUsersQueriesAnswerTheirDefaults) {
    auto w = join(nullptr);
    // Asks through the base interface, so the checks cover the overrides and not just methods that
    // happen to have the same name.
    DownloadUserInfoProvider& provider = *w;
    EXPECT_TRUE(provider.isNeedDetectCustomResponseHeader());
    EXPECT_FALSE(provider.isEnableDownloadTsDuringHlsParse());
    EXPECT_TRUE(provider.isEnablePerformanceOptimize());
    EXPECT_EQ(provider.getCurrentReadPosition(), -1);
    EXPECT_EQ(provider.getSettingOption("vl_cache_thread"), "");
    EXPECT_EQ(provider.getSettingOption("a", "b", "c", "fallback"), "");
    EXPECT_EQ(provider.getReadFrameRetryCount(), 0);
    EXPECT_EQ(provider.getSuggestSwitchSameSourceManager(), nullptr);
    EXPECT_FALSE(provider.isReadInterrupted());
    w->stop(nullptr);
}

TEST_F(DLManagerWrapperQueriesTest, QueriesGoToTheMainUser) {
    auto player = user(kDLUserAgentPlay);
    player->readPosition = 4242;
    player->setOption("vl_cache_thread", "3");
    player->interrupted = true;
    auto w = join(player);
    DownloadUserInfoProvider& provider = *w;
    EXPECT_EQ(provider.getCurrentReadPosition(), 4242);
    EXPECT_EQ(provider.getSettingOption("vl_cache_thread"), "3");
    // Only the second of the three keys is set on the player; the answer 3 shows that the keys
    // were passed on together and that the default d was not needed.
    EXPECT_EQ(provider.getSettingOption("x", "vl_cache_thread", "y", "d"), "3");
    EXPECT_TRUE(provider.isReadInterrupted());
    // A user answering the interface default: the wrapper passes it through.
    EXPECT_TRUE(provider.isEnableDownloadTsDuringHlsParse());
    w->stop(player);
}

// The M3U8 rows give 3 for counts of 5, 9 and 1. The file rows show the count of 5 kept for a
// download and turned into 5 * 4 = 20 for a player, and a preloader with 2 gets 8.
TEST_F(DLManagerWrapperQueriesTest, ContinuousTaskErrorCountByMediaTypeAndAgent) {
    const struct {
        int32_t agent;
        DLMediaType type;
        int32_t count;
        int32_t expected;
    } cases[] = {
        {kDLUserAgentDownload, kDLMediaTypeM3u8Vod, 5, 3}, {kDLUserAgentPlay, kDLMediaTypeM3u8Live, 9, 3},
        {kDLUserAgentPlay, kDLMediaTypeM3u8Other, 1, 3},   {kDLUserAgentDownload, kDLMediaTypeFile, 5, 5},
        {kDLUserAgentPlay, kDLMediaTypeFile, 5, 20},       {kDLUserAgentPreload, kDLMediaTypeUnknown, 2, 8},
    };
    for (const auto& c : cases) {
        auto u = user(c.agent);
        auto w = join(u);
        EXPECT_EQ(w->getMaxContinuousTaskErrorCount(c.type, c.count), c.expected) << c.agent << " " << c.type;
        // The user has to leave before the next row, or its agent would still be part of the
        // wrapper and isOnlyDownload() would answer for both.
        w->stop(u);
    }
}

// The last row joins the preloader first and the player second: the answer depends on whether a
// player is present, not on who came first.
TEST_F(DLManagerWrapperQueriesTest, PlaylistOpensOnReadyOnlyWithoutAPlayer) {
    const struct {
        std::vector<int32_t> agents;
        bool open;
    } cases[] = {
        {{kDLUserAgentDownload}, true},
        {{kDLUserAgentPreload}, true},
        {{kDLUserAgentPlay}, false},
        {{kDLUserAgentPreload, kDLUserAgentPlay}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<FakeUser>> users;
        std::shared_ptr<DLManagerWrapper> w;
        for (int32_t agent : c.agents) {
            users.push_back(user(agent));
            w = join(users.back());
        }
        EXPECT_EQ(w->shouldOpenPlaylistOnPlaylistReady(), c.open);
        for (const auto& u : users) w->stop(u);
    }
}

// The player outranks the preloader that was there before it, so the option is set on the player
// alone. The empty heard() lists show that the count is not also delivered as a message.
TEST_F(DLManagerWrapperQueriesTest, FreeFlowBytesBecomeAnOptionOfTheMainUserOnly) {
    auto preload = user(kDLUserAgentPreload);
    auto player = user(kDLUserAgentPlay);
    auto w = join(preload);
    join(player);
    w->onInfo(DLInfoMsgFreeFlowBytes, 1048576, 0, "");
    EXPECT_EQ(player->option("rw.instance.free_flow_bytes"), "1048576");
    EXPECT_EQ(preload->option("rw.instance.free_flow_bytes"), "");
    EXPECT_TRUE(player->heard().empty());
    EXPECT_TRUE(preload->heard().empty());
    w->stop(preload);
    w->stop(player);
}

// Shows the two messages that are treated specially and one that is not. The error changes its
// type but keeps -1001 and 7, the completion keeps its type and loses its text, and the running
// message takes the normal fan-out.
TEST_F(DLManagerWrapperQueriesTest, LonePreloaderHearsErrorsAsItsOwnType) {
    auto preload = user(kDLUserAgentPreload);
    auto w = join(preload);
    w->onInfo(DLInfoMsgError, -1001, 7, "host down");
    w->onInfo(DLInfoMsgCompleted, 0, 0, "done");
    w->onInfo(DLInfoMsgRunning, 0, 0, "");
    const auto heard = preload->heard();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].type, DLInfoMsgPreloadError);
    EXPECT_EQ(heard[0].arg1, -1001);
    EXPECT_EQ(heard[0].arg2, 7);
    EXPECT_EQ(heard[0].text, "");
    EXPECT_EQ(heard[1].type, DLInfoMsgCompleted);
    EXPECT_EQ(heard[1].text, "");
    EXPECT_EQ(heard[2].type, DLInfoMsgRunning);
    w->stop(preload);
}

// The user that joined first hears nothing of the error, because a preloader as main user takes
// errors for itself.
TEST_F(DLManagerWrapperQueriesTest, PreloaderAsMainKeepsErrorsFromOthers) {
    // An agent-8 user ranks below a preloader, so the preloader is main.
    auto other = user(kDLUserAgentOther);
    auto preload = user(kDLUserAgentPreload);
    auto w = join(other);
    join(preload);
    w->onInfo(DLInfoMsgError, -5, 0, "x");
    EXPECT_EQ(preload->heardTypes(), std::vector<DLInfoMsgType>{DLInfoMsgPreloadError});
    EXPECT_TRUE(other->heard().empty());
    w->stop(other);
    w->stop(preload);
}

// The counterpart to the test before: the same error reaches the preloader too, with its type and
// text unchanged, because the main user is now a player.
TEST_F(DLManagerWrapperQueriesTest, WithAPlayerAsMainEveryUserHearsEveryMessageInOrder) {
    auto preload = user(kDLUserAgentPreload);
    auto player = user(kDLUserAgentPlay);
    auto w = join(preload);
    join(player);
    w->onInfo(DLInfoMsgError, -5, 0, "x");
    w->onInfo(DLInfoMsgResponseHeaders, 0, 0, "a:b\n");
    for (const auto& u : {preload, player}) {
        const auto heard = u->heard();
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[0].type, DLInfoMsgError);
        EXPECT_EQ(heard[0].arg1, -5);
        EXPECT_EQ(heard[0].text, "x");
        EXPECT_EQ(heard[1].type, DLInfoMsgResponseHeaders);
        EXPECT_EQ(heard[1].text, "a:b\n");
    }
    w->stop(preload);
    w->stop(player);
}

// Progress, completion and ranges go to both users in the order of the calls; the preloader is not
// left out.
TEST_F(DLManagerWrapperQueriesTest, FileNoticesAndPlayableRangesReachEveryUser) {
    auto preload = user(kDLUserAgentPreload);
    auto player = user(kDLUserAgentPlay);
    auto w = join(preload);
    join(player);
    w->onFileDownloadProgressUpdate("seg1");
    w->onFileDownloadComplete("seg1", 100);
    auto ranges = std::make_shared<DLManagerListener::PlayableRanges>();
    (*ranges)[0] = 10;
    w->onPlayableRanges(ranges, 3, true, false);
    const std::vector<std::string> expected = {"progress:seg1", "complete:seg1", "ranges:1:3"};
    EXPECT_EQ(preload->notes(), expected);
    EXPECT_EQ(player->notes(), expected);
    w->stop(preload);
    w->stop(player);
}

TEST_F(DLManagerWrapperQueriesTest, BackRecordOnlyFromTheMainUser) {
    auto w = join(nullptr);
    auto manager = factory.manager(0);
    w->setBackRecord(nullptr, "h=1.1.1.1");  // no main user: taken
    EXPECT_EQ(manager->lastText("setBackRecord"), "h=1.1.1.1");

    auto low = user(kDLUserAgentDownload);
    auto main = user(kDLUserAgentPlay);
    join(low);
    join(main);
    w->setBackRecord(low, "h=2.2.2.2");
    // Still 1 from the call before any user had joined: the record of the lower-ranking user was
    // not forwarded.
    EXPECT_EQ(manager->count("setBackRecord"), 1);
    w->setBackRecord(main, "h=3.3.3.3");
    EXPECT_EQ(manager->lastText("setBackRecord"), "h=3.3.3.3");
    w->stop(low);
    w->stop(main);
    // Pairs with the join at the top of the test, which was made without a user.
    w->stop(nullptr);
}

// The same wrapper and key are asked twice; only the player that joins in between changes the
// answer.
TEST_F(DLManagerWrapperQueriesTest, WatchLaterInfoOfAPlayedDownloadIsBusy) {
    auto d = user(kDLUserAgentDownload);
    auto w = join(d);
    EXPECT_EQ(w->getWatchLaterInfo("k"), "manager:k");
    auto p = user(kDLUserAgentPlay);
    join(p);
    EXPECT_EQ(w->getWatchLaterInfo("k"), R"({"downloaded":0,"status":2,"total":0})");
    w->stop(d);
    w->stop(p);
}

TEST_F(DLManagerWrapperQueriesTest, ForwardedOperationsReachTheManager) {
    auto u = user(kDLUserAgentPlay);
    auto w = join(u);
    auto manager = factory.manager(0);
    std::string index = "queries";
    uint8_t buffer[16];
    EXPECT_EQ(w->read(u, index, 300, buffer, 16), 16);
    EXPECT_EQ(manager->last("read"), 300);
    EXPECT_EQ(manager->lastText("read"), "queries");

    EXPECT_EQ(w->seek(u, ReadPositionChangeReason::SeekForward), 0);  // the manager's 7 is not passed on
    EXPECT_EQ(manager->last("notifySeeked"), static_cast<int64_t>(ReadPositionChangeReason::SeekForward));

    w->enablePreview(u, "{}");
    EXPECT_EQ(manager->last("enablePreview"), u->mId);

    w->switchSameSource("http://media.test/b.mp4", {}, {}, true);
    EXPECT_EQ(manager->last("switchSameSource"), 4);  // the two further flags are false
    EXPECT_EQ(w->getCachedBytes(), 4096);
    EXPECT_EQ(w->hlsOpenTs("ts", 12), 12);
    w->stop(u);
}

// The ids are compared with each other and not with fixed numbers, because users made by earlier
// tests may have used some up.
TEST_F(DLManagerWrapperQueriesTest, UsersHaveDistinctIncreasingIds) {
    auto a = user(kDLUserAgentPlay);
    auto b = user(kDLUserAgentPlay);
    EXPECT_GT(a->mId, 0);
    EXPECT_EQ(b->mId, a->mId + 1);
}

}  // namespace
}  // namespace velora
