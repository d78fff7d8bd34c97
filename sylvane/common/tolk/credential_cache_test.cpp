/*
 * Checks the cache against a scripted source and a fake clock, so expiry and retry times are
 * reached by advancing the clock rather than by sleeping. The source numbers its credentials by
 * call, which lets a test tell a kept answer ("id-1") from a fetched one ("id-2"). The fixture
 * installs a fresh source in a fresh cache before each test.
 */
#include "sylvane/common/tolk/credential_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sylvane::tolk {
namespace {

using namespace std::chrono_literals;

// Answers with a credential expiring `life` from the clock's now (or none),
// optionally holding every call until released.
class CountingSource final : public CredentialProvider {
 public:
  explicit CountingSource(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  std::optional<TOLKCredential> GetCredential() override {
    std::unique_lock l(mu_);
    // Counted before the wait, so Calls() already shows a call that is being held; the wait gives
    // up the mutex, which Calls() and Hold() need.
    ++calls_;
    cv_.wait(l, [&] { return !hold_; });
    if (!answer_) return std::nullopt;
    TOLKCredential c;
    c.accessKeyID = "id-" + std::to_string(calls_);
    c.endpoint = "https://log.example.test";
    c.expiration = runtime::Time::FromSys(clock_->Now() + life_);
    return c;
  }
  void Hold(bool h) {
    {
      std::lock_guard l(mu_);
      hold_ = h;
    }
    cv_.notify_all();
  }
  void Answer(bool a, runtime::Duration life = 1h) {
    std::lock_guard l(mu_);
    answer_ = a;
    life_ = life;
  }
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool hold_ = false;
  bool answer_ = true;
  runtime::Duration life_ = 1h;
};

struct CacheFixture : ::testing::Test {
  // Declared first because the source and the cache are both built from it.
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>(clock);
  CachedCredentialProvider cache{clock};
  void SetUp() override { cache.SetExternalProvider(source); }
};

// The source is held until all threads have started and one call has reached it. A thread that
// gets to the cache only after the release finds the kept answer, so the count stays at one either
// way.
TEST_F(CacheFixture, FiftyCallersAtOnceMakeOneSourceCall) {
  source->Hold(true);
  std::atomic<int> started{0};
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      ++started;
      if (cache.GetCredential()) ++got;
    });
  }
  while (started.load() < 50 || source->Calls() < 1) std::this_thread::yield();
  source->Hold(false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(source->Calls(), 1);
  EXPECT_EQ(got.load(), 50);
}

TEST_F(CacheFixture, KeepsACredentialUntilFiveMinutesBeforeItExpires) {
  ASSERT_EQ(cache.GetCredential()->accessKeyID, "id-1");
  // A one-hour life less the 5 min margin ends at 55:00: 54:00 is still served from the cache,
  // 55:01 is not.
  clock->Advance(54min);
  EXPECT_EQ(cache.GetCredential()->accessKeyID, "id-1");
  clock->Advance(1min + 1s);
  EXPECT_EQ(cache.GetCredential()->accessKeyID, "id-2");
  EXPECT_EQ(source->Calls(), 2);
  // Refresh asks again whatever is kept.
  EXPECT_EQ(cache.Refresh()->accessKeyID, "id-3");
}

TEST_F(CacheFixture, KeepsNoneForThirtySeconds) {
  source->Answer(false);
  EXPECT_FALSE(cache.GetCredential());
  source->Answer(true);
  // The source could answer by now, but "none" is kept for 30 s: still none at 29 s, asked again
  // at 31 s.
  clock->Advance(29s);
  EXPECT_FALSE(cache.GetCredential());
  EXPECT_EQ(source->Calls(), 1);
  clock->Advance(2s);
  EXPECT_TRUE(cache.GetCredential());
}

TEST_F(CacheFixture, AnExpiredAnswerIsNoneAndAShortLivedOneIsUsedUntilItEnds) {
  source->Answer(true, -1s);
  EXPECT_FALSE(cache.GetCredential());
  // Past the 30 s for which the expired answer is kept as none.
  clock->Advance(31s);
  source->Answer(true, 2min);  // inside the margin already
  ASSERT_TRUE(cache.GetCredential());
  clock->Advance(1min);
  EXPECT_TRUE(cache.GetCredential());
  EXPECT_EQ(source->Calls(), 2);
  // Exactly at the expiry: the kept time must lie strictly ahead of now, so this makes the third
  // call.
  clock->Advance(1min);
  EXPECT_TRUE(cache.GetCredential());
  EXPECT_EQ(source->Calls(), 3);
}

TEST_F(CacheFixture, ANewSourceDropsWhatWasKept) {
  ASSERT_TRUE(cache.GetCredential());
  auto other = std::make_shared<CountingSource>(clock);
  // Answering none makes the difference visible: the first source's credential would still be
  // fresh here.
  other->Answer(false);
  cache.SetExternalProvider(other);
  EXPECT_FALSE(cache.GetCredential());
  EXPECT_EQ(other->Calls(), 1);
}

}  // namespace
}  // namespace sylvane::tolk
