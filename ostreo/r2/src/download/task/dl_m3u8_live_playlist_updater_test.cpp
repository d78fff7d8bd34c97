/*
 * Drives DLM3u8LivePlaylistUpdater on a fake clock and checks when it reloads the playlist, when
 * it gives up and which text it keeps. UpdaterRig joins the updater to a PlaylistTaskProvider,
 * whose range tasks take their requests from a RequestLog. A test finds the newest request's task
 * in that log, plays an answer or an error into it, and moves the clock to see the next request
 * appear. A reload must have started before it is answered, because the helpers act on the newest
 * request.
 */
#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/testing/dl_task_owner_test_support.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace live_updater_test {

using dl_owner_test::dataMessage;
using dl_owner_test::headMessage;
using dl_owner_test::playAnswer;
using dl_owner_test::RequestLog;
using dl_owner_test::stateMessage;

constexpr int64_t kMs = 1000;
constexpr int64_t kSec = 1000000;
const char* const kPlaylistUrl = "http://origin/live/index.m3u8";

// Makes range tasks for the playlist on the test's loop and clock.
class PlaylistTaskProvider : public velora::DLParamProvider {
public:
    PlaylistTaskProvider(RequestLog& requests, std::shared_ptr<turbo::Looper> looper,
                         std::shared_ptr<const turbo::Clock> clock)
        : _requests(requests), _looper(std::move(looper)), _clock(std::move(clock)) {}
    void requestProxyInfo(net::qo::ns_proxy_info*) override {}
    // Counts the call before the request can be refused, so created also rises for a task that
    // gets no request. refuseRequests is read once per task: clearing it later affects the next
    // task.
    std::shared_ptr<dl::DLTask> createHlsPlaylistDLTask(const std::string& url) override {
        created.fetch_add(1);
        dl::DLTaskEnv env = _requests.env(_looper, _clock);
        if (refuseRequests.load()) env.createRequest = [](const std::string&, bool) { return nullptr; };
        return std::make_shared<dl::DLTask>(dl::DLTaskOptions{.index = "playlist", .url = url}, env);
    }
    std::atomic<int> created{0};
    std::atomic<bool> refuseRequests{false};

private:
    RequestLog& _requests;
    std::shared_ptr<turbo::Looper> _looper;
    std::shared_ptr<const turbo::Clock> _clock;
};

// An updater on a hand-driven clock, with the test playing its reloads.
struct UpdaterRig {
    UpdaterRig()
        : provider(std::make_shared<PlaylistTaskProvider>(requests, looper, clock)),
          updater(std::make_shared<dl::DLM3u8LivePlaylistUpdater>(kPlaylistUrl, provider, looper)) {}
    // Stops the updater while the loop and the log still exist. A test may have stopped it
    // already, so stop() has to bear a second call.
    ~UpdaterRig() { updater->stop(); }

    void idle() { ASSERT_TRUE(clock->waitForPending(1)); }
    void advance(int64_t us) {
        clock->advanceUs(us);
        idle();
    }
    // The first reload goes out without the clock moving, hence one request at the end.
    void startUpdater(int64_t durationUs) {
        updater->setPlaylistDuration(durationUs);
        updater->start();
        idle();
        ASSERT_EQ(requests.count(), 1u);
    }
    // Gives the newest request's task, even one that has ended. Until the next reload starts,
    // answer() and failReload() would speak to the old task, so the clock has to cross the wait
    // first.
    std::shared_ptr<dl::DLTask> current() {
        auto request = requests.at(requests.count() - 1);
        return request ? request->task() : nullptr;
    }
    void answer(const std::string& body) {
        auto task = current();
        ASSERT_NE(task, nullptr);
        playAnswer(*task, 200, body);
        idle();
    }
    void failReload(int32_t code) {
        auto task = current();
        ASSERT_NE(task, nullptr);
        task->dispatchDLTaskMessage(stateMessage(kDLTaskStateError, code));
        idle();
    }
    // The next reload starts exactly `us` from now.
    void expectNextReloadIn(int64_t us) { expectReloadSince(requests.count(), us); }
    // The reload after a failure with this code starts `us` later.
    void expectRetryIn(int32_t code, int64_t us) {
        // Counted before the failure is played: with a wait of 0 the retry is already out when
        // failReload() returns.
        const size_t before = requests.count();
        failReload(code);
        expectReloadSince(before, us);
    }
    // Checks both sides of the deadline. For 500,000 us the clock moves 499,999 and the count must
    // stand still, then 1 more and it must be one higher. For 0 the reload must already be there.
    void expectReloadSince(size_t before, int64_t us) {
        if (us > 0) {
            advance(us - 1);
            EXPECT_EQ(requests.count(), before) << "too early at " << us - 1 << " us";
            advance(1);
        }
        EXPECT_EQ(requests.count(), before + 1) << "not started after " << us << " us";
    }

    // The order matters: the provider is built from clock, looper and requests, and keeps a
    // reference to requests, so these three come first and are destroyed last.
    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
    std::shared_ptr<turbo::Looper> looper = turbo::Looper::create("live_updater_test", 0, clock);
    RequestLog requests;
    std::shared_ptr<PlaylistTaskProvider> provider;
    std::shared_ptr<dl::DLM3u8LivePlaylistUpdater> updater;
};

class LiveUpdaterTest : public ::testing::Test, protected UpdaterRig {};

TEST(LiveUpdaterTimingTest, ReloadPeriodFollowsThePlaylistDuration) {
    struct Case {
        int64_t durationUs;
        int64_t periodUs;
    };
    // The periods fit a third of the duration, held between 500 ms and 10 s: 6 s gives 2 s, 1.2 s
    // would give 400 ms and is raised to 500 ms, 60 s would give 20 s and is cut to 10 s. A
    // duration of 0 gives 2 s.
    for (const Case c :
         {Case{0, 2 * kSec}, Case{6 * kSec, 2 * kSec}, Case{1200 * kMs, 500 * kMs}, Case{60 * kSec, 10 * kSec}}) {
        SCOPED_TRACE(c.durationUs);
        UpdaterRig r;
        r.startUpdater(c.durationUs);
        r.answer("#EXTM3U\n#1\n");
        r.expectNextReloadIn(c.periodUs);
    }
}

TEST_F(LiveUpdaterTest, SlowReloadIsFollowedHalfASecondAfterItEnds) {
    startUpdater(6 * kSec);
    // The period is 2 s, so a reload of 3 s has used it up, yet the next one does not follow at
    // once. 3 s is also below the 5 s after which a hanging reload is replaced.
    advance(3 * kSec);
    answer("#EXTM3U\n#1\n");
    expectNextReloadIn(500 * kMs);
    EXPECT_EQ(updater->getLatestPlaylistData(), "#EXTM3U\n#1\n");
}

TEST_F(LiveUpdaterTest, UnchangedReloadsBackOffFromTheFifthOn) {
    EXPECT_EQ(updater->getLatestPlaylistData(), "");
    startUpdater(0);
    answer("#EXTM3U\n#A\n");
    // The first #A is new text and does not count as unchanged. The five repeats still arrive at
    // the plain 2 s period; the longer wait shows after the fifth.
    for (int unchanged = 1; unchanged <= 5; ++unchanged) {
        expectNextReloadIn(2 * kSec);
        answer("#EXTM3U\n#A\n");
    }
    // Five unchanged in a row: period + 5 s, then period + 6 s.
    expectNextReloadIn(7 * kSec);
    answer("#EXTM3U\n#A\n");
    expectNextReloadIn(8 * kSec);
    answer("#EXTM3U\n#B\n");
    expectNextReloadIn(2 * kSec);
    EXPECT_EQ(updater->getLatestPlaylistData(), "#EXTM3U\n#B\n");
}

TEST_F(LiveUpdaterTest, EleventhFailureInARowStopsTheUpdater) {
    startUpdater(0);
    // Failure n waits (n - 1) * 500 ms, at most 3 s: the first is retried at once, the fourth
    // after 1.5 s, the seventh to tenth after 3 s.
    const int64_t retryWaits[] = {0,          500 * kMs, 1 * kSec, 1500 * kMs, 2 * kSec,
                                  2500 * kMs, 3 * kSec,  3 * kSec, 3 * kSec,   3 * kSec};
    for (const int64_t wait : retryWaits) {
        expectRetryIn(404, wait);
        EXPECT_FALSE(updater->isStoppedByErrors());
    }
    // This failure gets no retry. The first reload and ten retries make the 11 requests checked
    // below, and another minute on the clock adds none.
    failReload(404);
    EXPECT_TRUE(updater->isStoppedByErrors());
    EXPECT_FALSE(updater->isRunning());
    EXPECT_EQ(updater->getLastErrorCode(), 404);
    EXPECT_TRUE(requests.at(requests.count() - 1)->isDestroyed());
    const size_t reloads = requests.count();
    advance(60 * kSec);
    EXPECT_EQ(requests.count(), reloads);
    EXPECT_EQ(reloads, 11u);
}

TEST_F(LiveUpdaterTest, NoNetworkFailuresNeverStopIt) {
    startUpdater(0);
    // Fifteen failures go past the eleven that stop the updater for a 404, with the same growing
    // waits.
    for (int i = 0; i < 15; ++i) {
        expectRetryIn(velora::NetworkUtil::kNoNetworkErrorCode, std::min<int64_t>(i * 500 * kMs, 3 * kSec));
    }
    EXPECT_TRUE(updater->isRunning());
    EXPECT_FALSE(updater->isStoppedByErrors());
}

TEST_F(LiveUpdaterTest, SuccessResetsTheFailureCount) {
    startUpdater(0);
    // 3 s is the longest retry wait, so the next reload is out after each round, and it is short
    // of the 5 s limit, so that reload is not replaced meanwhile.
    for (int i = 0; i < 9; ++i) {
        failReload(500);
        advance(3 * kSec);
    }
    answer("#EXTM3U\n#ok\n");
    EXPECT_EQ(updater->getLastErrorCode(), 0);
    expectNextReloadIn(2 * kSec);
    // A wait of 0 is that of a first failure. Had the nine still counted, this tenth one would
    // wait 3 s.
    expectRetryIn(500, 0);
}

TEST_F(LiveUpdaterTest, HangingReloadsAreReplacedAfterGrowingTimeouts) {
    startUpdater(0);
    // Seconds allowed to successive hanging reloads. The step grows by one each time (5, 6, 8, 11
    // and so on); after 26 it would give 33, so the ceiling of 30 holds.
    const int64_t timeouts[] = {5, 6, 8, 11, 15, 20, 26, 30, 30};
    for (size_t i = 0; i < std::size(timeouts); ++i) {
        auto hanging = requests.at(requests.count() - 1);
        expectNextReloadIn(timeouts[i] * kSec);
        EXPECT_TRUE(hanging->isDestroyed()) << "the slow reload is stopped";
        EXPECT_EQ(updater->getSlowCount(), static_cast<int32_t>(i + 1));
    }
    // A reload that ends takes one off the count.
    answer("#EXTM3U\n#late\n");
    EXPECT_EQ(updater->getSlowCount(), 8);
}

// With a network time-out, silence for that long stops the updater with the
// time-out code: through replaced slow reloads and failed tries alike, while
// an answer's head or a block, or a finished reload, starts the wait again.
TEST(LiveUpdaterTimeOutTest, ASilentReloadStopsTheUpdaterAtTheTimeOut) {
    struct Case {
        const char* name;
        int64_t timeoutUs;
        // Before the silence: how far into the reload a head came (-1: none).
        int64_t headAtUs;
        int failuresFirst;     // unanswered tries (no head) before the silence
        int64_t stopsAfterUs;  // from the reload's start
    };
    // 12 s lies beyond the 5 s limit of a first hanging reload, so a replacement falls inside that
    // silence. A head at 2 s moves the stop from 3 s to 5 s.
    const Case cases[] = {
        {"silent from the start", 3 * kSec, -1, 0, 3 * kSec},
        {"the clock runs through a slow reload replaced", 12 * kSec, -1, 0, 12 * kSec},
        {"a head starts it again", 3 * kSec, 2 * kSec, 0, 5 * kSec},
        {"unanswered tries count", 3 * kSec, -1, 2, 3 * kSec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig r;
        r.updater->setNetworkTimeout(c.timeoutUs);
        r.startUpdater(0);
        r.answer("#EXTM3U\n#1\n");
        r.advance(2 * kSec);  // the reload after a success starts the wait
        ASSERT_EQ(r.requests.count(), 2u);
        int64_t spent = 0;
        for (int i = 0; i < c.failuresFirst; ++i) {
            r.failReload(-1);  // tried again at once, then half a second later
            r.advance(500 * kMs);
            spent += 500 * kMs;
        }
        if (c.headAtUs >= 0) {
            r.advance(c.headAtUs);
            spent += c.headAtUs;
            r.current()->dispatchDLTaskMessage(headMessage(200));
            r.idle();
        }
        // Goes to 1 us before the time-out, less the time already spent. After two unanswered
        // tries that is 3 s - 1 s - 1 us, as the failures did not restart the wait.
        r.advance(c.stopsAfterUs - spent - 1);
        EXPECT_TRUE(r.updater->isRunning()) << "stopped before the time-out";
        r.advance(1);
        EXPECT_FALSE(r.updater->isRunning());
        EXPECT_TRUE(r.updater->isStoppedByErrors());
        EXPECT_EQ(r.updater->getLastErrorCode(), dl::DLM3u8LivePlaylistUpdater::kReloadTimedOut);
        EXPECT_EQ(r.updater->getLatestPlaylistData(), "#EXTM3U\n#1\n");
    }
}

TEST_F(LiveUpdaterTest, WithoutATimeOutASilentReloadIsWaitedOn) {
    startUpdater(0);
    advance(120 * kSec);
    EXPECT_TRUE(updater->isRunning());
    EXPECT_FALSE(updater->isStoppedByErrors());
}

TEST_F(LiveUpdaterTest, LateBlocksOfAReplacedReloadAreIgnored) {
    startUpdater(0);
    auto replaced = current();
    ASSERT_NE(replaced, nullptr);
    advance(5 * kSec);  // replaced for slowness
    ASSERT_EQ(requests.count(), 2u);
    // As if posted by the old task just before it was stopped.
    updater->postDLTaskMessage(replaced, headMessage(200));
    updater->postDLTaskMessage(replaced, dataMessage("#EXTM3U\n#stale\n"));
    // 15 is the length of the stale body, so the reload looks complete; what rules it out is its
    // task, which is no longer the current one.
    updater->postDLTaskMessage(replaced, stateMessage(kDLTaskStateFinished, 15));
    idle();
    EXPECT_EQ(updater->getLatestPlaylistData(), "");
    answer("#EXTM3U\n#fresh\n");
    EXPECT_EQ(updater->getLatestPlaylistData(), "#EXTM3U\n#fresh\n");
}

TEST_F(LiveUpdaterTest, EmptyBodyKeepsTheLatestPlaylist) {
    startUpdater(0);
    answer("#EXTM3U\n#1\n");
    expectNextReloadIn(2 * kSec);
    answer("");
    EXPECT_EQ(updater->getLatestPlaylistData(), "#EXTM3U\n#1\n");
    // The normal period, not the immediate retry of a first failure: an empty body is not taken as
    // an error.
    expectNextReloadIn(2 * kSec);
}

TEST_F(LiveUpdaterTest, OversizedPlaylistFailsTheReload) {
    startUpdater(0);
    answer("#EXTM3U\n#1\n");
    expectNextReloadIn(2 * kSec);
    auto task = current();
    ASSERT_NE(task, nullptr);
    task->dispatchDLTaskMessage(headMessage(200));
    const std::string block(1024 * 1024, '#');
    // The loop ends once sent is above the limit, so the blocks add up to more than
    // kMaxPlaylistBytes.
    for (int64_t sent = 0; sent <= dl::DLM3u8LivePlaylistUpdater::kMaxPlaylistBytes; sent += 1024 * 1024) {
        task->dispatchDLTaskMessage(dataMessage(block));
    }
    idle();
    EXPECT_TRUE(task->isStopped());
    EXPECT_EQ(updater->getLastErrorCode(), dl::kDLErrorPlaylistTooLarge);
    EXPECT_EQ(updater->getLatestPlaylistData(), "#EXTM3U\n#1\n");
    EXPECT_EQ(requests.count(), 3u) << "the first failure is retried at once";
}

TEST_F(LiveUpdaterTest, TaskThatDoesNotStartIsTriedAgainHalfASecondLater) {
    provider->refuseRequests.store(true);
    // startUpdater() would expect a logged request, and a refused one is not logged, so created
    // counts the tries here.
    updater->start();
    idle();
    EXPECT_EQ(provider->created.load(), 1);
    advance(500 * kMs - 1);
    EXPECT_EQ(provider->created.load(), 1);
    provider->refuseRequests.store(false);
    advance(1);
    EXPECT_EQ(provider->created.load(), 2);
    EXPECT_EQ(requests.count(), 1u);
    EXPECT_EQ(updater->getLastErrorCode(), 0) << "not counted as a failure";
}

TEST_F(LiveUpdaterTest, StopReleasesTaskAndProviderForGood) {
    std::weak_ptr<PlaylistTaskProvider> weakProvider = provider;
    startUpdater(0);
    answer("#EXTM3U\n#1\n");
    expectNextReloadIn(2 * kSec);
    auto running = requests.at(1);
    updater->stop();
    EXPECT_TRUE(running->isDestroyed());
    // Drops the rig's own reference; the weak pointer can expire only if the updater let go of the
    // provider in stop().
    provider.reset();
    EXPECT_TRUE(weakProvider.expired());
    EXPECT_EQ(updater->getLatestPlaylistData(), "#EXTM3U\n#1\n");
    updater->start();  // a stopped updater cannot run again
    EXPECT_FALSE(updater->isRunning());
    advance(60 * kSec);
    EXPECT_EQ(requests.count(), 2u);
}

TEST_F(LiveUpdaterTest, StatisticsCarryTheLastErrorUntilASuccess) {
    velora::VeloraStat before(2);
    updater->onCollectStat(&before);
    EXPECT_EQ(before.get("pl_updtr_err"), "") << "nothing to report without an error";

    startUpdater(0);
    // The replacement raises the slow count to 1, and the failure that ends the new reload lowers
    // it again, which is why the retry figure below reads 0.
    advance(5 * kSec);  // one reload replaced for slowness
    expectRetryIn(503, 0);
    velora::VeloraStat failed(2);
    updater->onCollectStat(&failed);
    EXPECT_EQ(failed.get("pl_updtr_err"), "503");
    EXPECT_EQ(failed.get("pl_updtr_retry"), "0") << "the failure took one off the slow count";

    answer("#EXTM3U\n#1\n");
    velora::VeloraStat recovered(2);
    updater->onCollectStat(&recovered);
    EXPECT_EQ(recovered.get("pl_updtr_err"), "");
}

}  // namespace live_updater_test
