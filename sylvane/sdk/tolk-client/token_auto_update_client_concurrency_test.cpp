// The token-refreshing client's refresh thread against its owner: destroyed
// while it sleeps, woken by the shutdown signal, and racing forwarded calls
// and key resets (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"
#include "sylvane/sdk/tolk-client/token_client_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tokentest::CountingTokens;
using tokentest::FakeInner;

// Moving the clock past the planned refresh after destruction shows that no leftover timer can
// still fetch.
TEST(TolkTokenConcurrency, DestroyedWhileTheRefreshThreadSleeps) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto inner = std::make_shared<FakeInner>();
  CountingTokens tokens{clock};
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto client = std::make_unique<TokenAutoUpdateClient>(inner, tokens.Function(), shutdown, clock->Now() + 1h, clock,
                                                        TokenAutoUpdateClient::Options{});
  // Waits for the refresh thread to set its timer, so the destructor meets it asleep and not still
  // starting.
  ASSERT_TRUE(clock->WaitForPending(1));
  client.reset();  // joins; the sleep's timer is gone with it
  EXPECT_EQ(clock->PendingTimers(), 0u);
  clock->Advance(2h);
  EXPECT_EQ(tokens.calls->load(), 0);
}

// Nothing waits for the thread here, so the destructor may catch it before, during or after the
// start of its sleep. The null signal makes each client create its own.
TEST(TolkTokenConcurrency, DestroyedOnTheSystemClockWithoutWaiting) {
  auto inner = std::make_shared<FakeInner>();
  CountingTokens tokens{runtime::SystemClock()};
  for (int i = 0; i < 20; ++i) {
    TokenAutoUpdateClient client(inner, tokens.Function(), nullptr, runtime::SystemClock()->Now() + 1h,
                                 runtime::SystemClock(), TokenAutoUpdateClient::Options{});
  }
  EXPECT_EQ(tokens.calls->load(), 0);
}

TEST(TolkTokenConcurrency, ShutdownSignalEndsTheThreadBeforeDestruction) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto inner = std::make_shared<FakeInner>();
  CountingTokens tokens{clock};
  auto shutdown = std::make_shared<ShutdownSignal>();
  TokenAutoUpdateClient client(inner, tokens.Function(), shutdown, clock->Now() + 1h, clock,
                               TokenAutoUpdateClient::Options{});
  ASSERT_TRUE(clock->WaitForPending(1));
  std::thread closer([&] { shutdown->Close(); });
  closer.join();
  // The thread cancels its timer only after it wakes, some time after Close returns, hence the
  // polling for about a second at least. The client is still alive, so the destructor cannot be
  // what removed the timer.
  for (int i = 0; i < 1000 && clock->PendingTimers() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

// Four workers forward calls that are answered with 401 while the clock moves on, so their fetches
// contend with each other and with the refresh thread, which first sleeps 63 s (70 % of 90 s).
TEST(TolkTokenConcurrency, ForwardedCallsRaceRefreshesAndResets) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto inner = std::make_shared<FakeInner>();
  inner->answer = [] { return MakeError(401, "Unauthorized", ""); };
  CountingTokens tokens{clock, 90s};
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto client = std::make_unique<TokenAutoUpdateClient>(inner, tokens.Function(), shutdown, clock->Now() + 90s, clock,
                                                        TokenAutoUpdateClient::Options{});
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        // One worker also sets keys directly, against the resets that successful fetches make.
        if (w == 0) client->ResetAccessKeyToken("a", "b", "c");
        EXPECT_TRUE(client->PutLogs("p", "s", LogGroup{}));
      }
    });
  }
  // Fake time must keep moving, or the one-second gate would stay shut after the first fetch and
  // the sleeping thread would never wake.
  std::thread ticker([&] {
    while (!stop) {
      clock->Advance(700ms);
      std::this_thread::yield();
    }
  });
  for (auto& t : workers) t.join();
  stop = true;
  ticker.join();
  client.reset();
  // The count depends on scheduling, but the gate lets the first fetch through, so one is certain.
  EXPECT_GE(tokens.calls->load(), 1);
}

}  // namespace
}  // namespace sylvane::sdk::tolk
