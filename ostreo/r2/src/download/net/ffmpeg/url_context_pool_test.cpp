/*
 * Exercises the pool's limits, its matching by origin and proxy, and its timed sweep. The entries
 * carry no URL-layer context, so none of them has a connection to close, and the tests move time
 * by advancing a fake clock. Sweeps run on the fixture's own looper, so the timed tests wait on
 * the clock before they count entries.
 */
#include "ostreo/r2/src/download/net/ffmpeg/url_context_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"
#include "ostreo/turbo/test_support.h"

namespace net::qo {
namespace {

constexpr int64_t kPoolTestSecondUs = 1000000;

class UrlContextPoolTest : public ::testing::Test {
protected:
    std::shared_ptr<UrlContextEntry> entry(const std::string& origin) {
        auto e = std::make_shared<UrlContextEntry>();
        e->origin = origin;
        e->opaque = std::make_unique<UrlContextOpaque>(std::weak_ptr<FFmpegNetRequest>());
        return e;
    }

    // Order matters: the looper is built from the clock and the pool from both, and members are
    // destroyed in reverse, so the pool goes first.
    std::shared_ptr<turbo::testkit::FakeClock> clock =
        std::make_shared<turbo::testkit::FakeClock>(1000 * kPoolTestSecondUs);
    std::shared_ptr<turbo::Looper> looper = turbo::Looper::create("net_pool_test", 0, clock);
    FFmpegUrlContextPool pool{looper, clock};
};

TEST_F(UrlContextPoolTest, LimitsTotalAndPerOrigin) {
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(pool.recycleUrlContext(entry("http://a:80")));
    // Refused with six idle entries in all, so this is the per-origin limit at work.
    EXPECT_FALSE(pool.recycleUrlContext(entry("http://a:80")));
    for (int i = 0; i < 13; ++i) EXPECT_TRUE(pool.recycleUrlContext(entry("http://h" + std::to_string(i) + ":80")));
    EXPECT_EQ(pool.idleCount(), 19u);
    // 6 + 13 = 19 are idle, so b takes the last place; c, though a new origin, then meets the
    // total limit of 20.
    EXPECT_TRUE(pool.recycleUrlContext(entry("http://b:80")));
    EXPECT_FALSE(pool.recycleUrlContext(entry("http://c:80")));
    EXPECT_EQ(pool.idleCount(), 20u);
    EXPECT_FALSE(pool.recycleUrlContext(nullptr));
}

TEST_F(UrlContextPoolTest, ObtainMatchesOriginAndTakesFirst) {
    auto first = entry("https://host:443");
    auto second = entry("https://host:443");
    ASSERT_TRUE(pool.recycleUrlContext(first));
    ASSERT_TRUE(pool.recycleUrlContext(second));
    // Same host but another scheme, hence another origin; the miss leaves both entries in the
    // pool.
    EXPECT_EQ(pool.obtainUrlContext("http://host/x"), nullptr);
    EXPECT_EQ(pool.obtainUrlContext("https://host/x"), first);
    EXPECT_EQ(pool.obtainUrlContext("https://host:443/y"), second);
    EXPECT_EQ(pool.obtainUrlContext("https://host/z"), nullptr);
}

TEST_F(UrlContextPoolTest, ObtainKeepsDirectAndProxiedConnectionsApart) {
    auto direct = entry("http://host:80");
    auto viaA = entry("http://host:80");
    viaA->proxy = "http://10.0.0.1:3128";
    ASSERT_TRUE(pool.recycleUrlContext(viaA));
    ASSERT_TRUE(pool.recycleUrlContext(direct));
    EXPECT_EQ(pool.obtainUrlContext("http://host/x", "http://10.0.0.2:3128"), nullptr);
    // viaA lies ahead of direct in the list, so this passes only if the proxy is compared as well
    // as the origin.
    EXPECT_EQ(pool.obtainUrlContext("http://host/x"), direct);
    EXPECT_EQ(pool.obtainUrlContext("http://host/x"), nullptr);
    EXPECT_EQ(pool.obtainUrlContext("http://host/y", "http://10.0.0.1:3128"), viaA);
}

TEST_F(UrlContextPoolTest, RecycleForgetsTheRequest) {
    auto e = entry("http://a:80");
    // owner lives to the end of the test, so the expired pointer below can come only from the
    // pool's reset.
    auto owner = FFmpegNetRequest::CreateRequest("http://127.0.0.1:9/");
    e->opaque->request = owner;
    ASSERT_FALSE(e->opaque->request.expired());
    ASSERT_TRUE(pool.recycleUrlContext(e));
    EXPECT_TRUE(e->opaque->request.expired());
}

TEST_F(UrlContextPoolTest, SweepRemovesOnlyEntriesPastExpiry) {
    ASSERT_TRUE(pool.recycleUrlContext(entry("http://a:80")));  // expires at T + 30 s
    clock->advanceUs(10 * kPoolTestSecondUs);
    ASSERT_TRUE(pool.recycleUrlContext(entry("http://b:80")));  // expires at T + 40 s
    clock->advanceUs(20 * kPoolTestSecondUs);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(pool.idleCount(), 2u);  // the first sweep meets a at its expiry millisecond
    // At T + 40 s a is 10 s past its expiry, while b is exactly at its own; the comparison is
    // strict, so b stays.
    clock->advanceUs(10 * kPoolTestSecondUs);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_EQ(pool.obtainUrlContext("http://a/"), nullptr);
    EXPECT_NE(pool.obtainUrlContext("http://b/"), nullptr);
}

// Every recycle used to arm a sweep of its own on the shared loop, where each
// removal of tasks walks every pending one.
TEST_F(UrlContextPoolTest, RecyclesShareOneArmedSweep) {
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(pool.recycleUrlContext(entry("http://h" + std::to_string(i) + ":80")));
        clock->advanceUs(kPoolTestSecondUs);
    }
    EXPECT_EQ(looper->pendingTaskCount(), 1u);
    // Each entry still goes 30 s after it came, in the order they came.
    clock->advanceUs(18 * kPoolTestSecondUs);
    ASSERT_TRUE(clock->waitForPending(1));
    // The clock is at T + 30 s (12 + 18), the expiry of h0 itself, so nothing has gone yet.
    EXPECT_EQ(pool.idleCount(), 12u);
    // After each advance the clock is at T + 30 + gone seconds, so one entry leaves per step: at
    // gone = 1, h0 (expiry T + 30 s) goes and h1 (expiry T + 31 s) stays.
    for (int gone = 1; gone <= 12; ++gone) {
        clock->advanceUs(kPoolTestSecondUs);
        ASSERT_TRUE(clock->waitForPending(1));
        EXPECT_EQ(pool.idleCount(), static_cast<size_t>(12 - gone));
        EXPECT_EQ(pool.obtainUrlContext("http://h" + std::to_string(gone - 1) + "/"), nullptr);
        EXPECT_LE(looper->pendingTaskCount(), 1u);
    }
    EXPECT_EQ(looper->pendingTaskCount(), 0u) << "nothing left to sweep";
}

// The last entry given back is closed too, though no later recycle sweeps.
TEST_F(UrlContextPoolTest, TheLastEntryGivenBackIsClosedAfterItsIdleTime) {
    ASSERT_TRUE(pool.recycleUrlContext(entry("http://a:80")));
    clock->advanceUs(FFmpegUrlContextPool::kIdleMs * 1000);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(pool.idleCount(), 1u) << "still in its expiry millisecond";
    // The first sweep kept the entry and armed another for 1,000 us later; that one reads a
    // millisecond past the expiry and removes it.
    clock->advanceUs(1000);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(pool.idleCount(), 0u);
}

}  // namespace
}  // namespace net::qo
