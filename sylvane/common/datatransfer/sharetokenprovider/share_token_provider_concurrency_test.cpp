#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/datatransfer/sharetokenprovider/key_store_test_util.h"
#include "sylvane/common/datatransfer/sharetokenprovider/recording_share_vesk_test_util.h"
#include "sylvane/common/datatransfer/sharetokenprovider/share_token_provider.h"
#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::datatransfer::sharetokenprovider {
namespace {

class ShareTokenSingleFlightTest : public testutil::TempDirTest {
 protected:
  ShareTokenSingleFlightTest() : TempDirTest("sharetokenflight") {}
};

// Callers that all find the token due for renewal make one request to the
// service between them and all get the new token.
TEST_F(ShareTokenSingleFlightTest, DueTokenIsRenewedOnceForConcurrentCallers) {
  constexpr int kCallers = 8;
  auto clock = std::make_shared<runtime::FakeClock>();
  auto vesk = std::make_shared<sharetokentest::RecordingShareVesk>(clock);
  vesk->tokenLifetime = std::chrono::seconds(1200);
  ShareTokenProviderOptions opts;
  opts.clock = clock;
  opts.dao.keys = std::make_shared<sharetokentest::FixedKeyStore>(sharetokentest::TestKey());
  auto provider = NewShareTokenProvider(dir_.string(), vesk, {}, opts);
  ASSERT_TRUE(provider);
  const auto ctx = runtime::Context::Background();
  ASSERT_FALSE((*provider)->SaveShareLinkInfo(ctx, "dom", "s", "pwd", "", 0));
  clock->Advance(std::chrono::seconds(601));  // inside the renewal window

  // The renewal holds the service call until every caller has asked, so
  // the others queue behind it (hang guard: ten seconds).
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  vesk->onToken = [&](const sharetokentest::TokenCall&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == kCallers; });
    return vesk::v2::ShareTokenResult{vesk->MakeToken("renewed", std::chrono::hours(2)), false, {}};
  };
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      {
        std::lock_guard lock(mu);
        ++entered;
      }
      cv.notify_all();
      got[static_cast<std::size_t>(i)] = (*provider)->GetShareToken(ctx, "dom", "u", "s").value_or("error");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "renewed");
  EXPECT_EQ(vesk->TokenCalls().size(), 2u);  // the save and one renewal
  (*provider)->Destroy();
}

// Setters may run while tokens are handed out.
TEST_F(ShareTokenSingleFlightTest, SettersRaceNothing) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto vesk = std::make_shared<sharetokentest::RecordingShareVesk>(clock);
  ShareTokenProviderOptions opts;
  opts.clock = clock;
  opts.dao.keys = std::make_shared<sharetokentest::FixedKeyStore>(sharetokentest::TestKey());
  auto provider = NewShareTokenProvider(dir_.string(), vesk, {}, opts);
  ASSERT_TRUE(provider);
  auto& p = **provider;
  const auto ctx = runtime::Context::Background();
  ASSERT_FALSE(p.SaveShareLinkInfo(ctx, "dom", "s", "pwd", "", 0));
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) {
      p.SetAdvancedRefreshTime(ctx, std::chrono::seconds(i % 2 ? 600 : 7199));
      p.SetExpiredTime(ctx, std::chrono::seconds(i));
    }
  });
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(p.GetShareToken(ctx, "dom", "u", "s"));
  setter.join();
  p.Destroy();
}

// Stores racing to make the key file (as two processes starting at once
// would) all end up with the one key that was published.
TEST_F(ShareTokenSingleFlightTest, RacingKeyFileCreatorsAgreeOnOneKey) {
  constexpr int kStores = 8;
  const std::string keyDir = (dir_ / "keys").string();
  std::vector<std::string> keys(kStores);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      FileKeyStore store(keyDir);
      ready.fetch_add(1);
      while (ready.load() < kStores) std::this_thread::yield();
      keys[static_cast<std::size_t>(i)] = store.Key().value_or("failed");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) {
    EXPECT_EQ(k.size(), kShareKeySize);
    EXPECT_EQ(k, keys[0]);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyDir), {}), 1);
}

}  // namespace
}  // namespace sylvane::datatransfer::sharetokenprovider
