// The token-refreshing client on a fake clock: refresh timing, the fetch
// gate and back-off, the forwarding rule and its log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"
#include "sylvane/sdk/tolk-client/token_client_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tokentest::CountingTokens;
using tokentest::FakeInner;

// Tests both sides of the bounds: 599 s gives 59.9 s * 7 = 419.3 s, and 3599 s gives 359.9 s * 6 =
// 2159.4 s.
TEST(TolkToken, RefreshSleepTable) {
  EXPECT_EQ(RefreshSleep(59s), 30s);
  EXPECT_EQ(RefreshSleep(60s), 42s);
  EXPECT_EQ(RefreshSleep(599s), 419300ms);
  EXPECT_EQ(RefreshSleep(3599s), 2159400ms);
  EXPECT_EQ(RefreshSleep(1h), 30min);
  EXPECT_EQ(RefreshSleep(-5s), 30s);
  EXPECT_EQ(DurationText(30min), "30m0s");
  EXPECT_EQ(DurationText(419300ms), "6m59.3s");
  EXPECT_EQ(DurationText(42s), "42s");
}

// One forwarded operation of each route, as an error.
const std::vector<std::pair<std::string, std::function<clienterror::Error(TokenAutoUpdateClient&)>>> kSampleOps = {
    {"PutLogs (log-store handle)", [](TokenAutoUpdateClient& c) { return c.PutLogs("p", "s", LogGroup{}); }},
    {"PostLogStoreLogs", [](TokenAutoUpdateClient& c) { return c.PostLogStoreLogs("p", "s", LogGroup{}, "k"); }},
    {"GetProject (account)", [](TokenAutoUpdateClient& c) { return ErrorOf(c.GetProject("p")); }},
    {"ListLogStore (project handle)", [](TokenAutoUpdateClient& c) { return ErrorOf(c.ListLogStore("p")); }},
    {"GetAlert (management)",
     [](TokenAutoUpdateClient& c) {
       // This operation returns its result through a parameter, so its return value is already the
       // error.
       Alert out;
       return c.GetAlert("p", "a", out);
     }},
    {"ListShards (log-store handle)", [](TokenAutoUpdateClient& c) { return ErrorOf(c.ListShards("p", "s")); }},
};

// The token has an hour left, so the refresh thread sleeps 30 min and the small clock steps in
// most tests do not wake it. The client is declared last and so destroyed first, which joins the
// thread while the other members still exist.
struct TokenFixture {
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<FakeInner> inner = std::make_shared<FakeInner>();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  CountingTokens tokens{clock};
  std::unique_ptr<TokenAutoUpdateClient> client;
  TokenFixture() {
    client = std::make_unique<TokenAutoUpdateClient>(inner, tokens.Function(), shutdown, clock->Now() + 1h, clock,
                                                     TokenAutoUpdateClient::Options{});
  }
};

// Runs each answer through every sample operation and counts tries and fetches, so an operation
// that strays from the common forwarding rule shows up by name.
TEST(TolkToken, ForwardingTable) {
  struct Case {
    std::string name;
    std::function<clienterror::Error()> answer;
    bool tick;  // each try takes a second of fake time
    int tries;
    int fetches;
  };
  const auto unauthorized = [] { return MakeError(401, "Unauthorized", "expired"); };
  // With fast 401s the first fetch succeeds, but the second falls within the same second and is
  // refused, which ends it at 2 tries and 1 fetch. A second apart, all three 401s fetch, the last
  // one too, since the fetch comes before the limit on tries is checked. A bad response with code
  // 401 is no service error and earns nothing.
  const std::vector<Case> cases = {
      {"success", [] { return clienterror::Error(); }, false, 1, 0},
      {"fast 401s", unauthorized, false, 2, 1},
      {"401s a second apart", unauthorized, true, 3, 3},
      {"403", [] { return MakeError(403, "Denied", ""); }, false, 1, 0},
      {"500", [] { return MakeError(500, "Internal", ""); }, false, 1, 0},
      {"bad response 401", [] { return MakeBadResponse("x", {}, 401); }, false, 1, 0},
      {"transport", [] { return clienterror::New(kettu::ErrTransport, "refused"); }, false, 1, 0},
  };
  for (const auto& c : cases) {
    TokenFixture f;
    f.inner->answer = [&, clock = f.clock] {
      // Exactly one second passes the gate, which refuses only shorter gaps.
      if (c.tick) clock->Advance(1s);
      return c.answer();
    };
    for (std::size_t op = 0; op < kSampleOps.size(); ++op) {
      f.inner->calls = 0;
      *f.tokens.calls = 0;
      f.clock->Advance(5s);  // a fresh gate for each form
      const clienterror::Error err = kSampleOps[op].second(*f.client);
      EXPECT_EQ(f.inner->calls.load(), c.tries) << c.name << " " << kSampleOps[op].first;
      EXPECT_EQ(f.tokens.calls->load(), c.fetches) << c.name << " " << kSampleOps[op].first;
      EXPECT_EQ(static_cast<bool>(err), c.name != "success") << c.name;
    }
  }
}

// This operation repeats on any error, so a transport failure and a 401 behave alike: three tries
// and no fetch, even where a fetch might have helped. A success ends it after one try.
TEST(TolkToken, AlertEventPostTriesThriceWithoutFetching) {
  for (bool unauthorized : {false, true}) {
    TokenFixture f;
    f.inner->answer = [unauthorized] {
      return unauthorized ? MakeError(401, "Unauthorized", "") : clienterror::New(kettu::ErrTransport, "down");
    };
    EXPECT_TRUE(f.client->PublishAlertEvent("p", "event"));
    EXPECT_EQ(f.inner->calls.load(), 3);
    EXPECT_EQ(f.tokens.calls->load(), 0);
    f.inner->calls = 0;
    f.inner->answer = [] { return clienterror::Error(); };
    EXPECT_FALSE(f.client->PublishAlertEvent("p", "event"));
    EXPECT_EQ(f.inner->calls.load(), 1);
  }
}

// The second fetch is refused before the token function runs, so the count stays at 1 and the next
// accepted fetch hands out "id-2".
TEST(TolkToken, FetchGateRefusesWithinASecond) {
  TokenFixture f;
  EXPECT_FALSE(f.client->FetchSTSToken());
  const auto err = f.client->FetchSTSToken();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sts token fetch frequency is too high");
  EXPECT_EQ(f.tokens.calls->load(), 1);
  f.clock->Advance(1s);
  EXPECT_FALSE(f.client->FetchSTSToken());
  std::lock_guard l(f.inner->mu);
  EXPECT_EQ(f.inner->last_id, "id-2");
  EXPECT_EQ(f.inner->last_token, "token-2");
}

// Measures each pause as the fake time that passes during one fetch. All of it adds up to about
// three minutes, well short of the refresh thread's 30 min, so that timer stays pending
// throughout.
TEST(TolkToken, FailedFetchesBackOffDoubling) {
  TokenFixture f;
  *f.tokens.fail = true;
  // Sets the failure count to 1, so each fetch in the loop below has to pause first.
  EXPECT_TRUE(f.client->FetchSTSToken());  // no pause before the first
  std::vector<runtime::Duration> pauses;
  for (int i = 0; i < 8; ++i) {
    f.clock->Advance(1s);  // past the gate
    // Taken after the step past the gate, so that second is not counted as part of the pause.
    const auto start = f.clock->SteadyNow();
    std::atomic<bool> done{false};
    std::thread t([&] {
      (void)f.client->FetchSTSToken();
      done = true;
    });
    // The pause is a timer beside the refresh thread's own.
    while (!done) {
      // Two pending timers mean the fetch is in its pause, and only then does the clock move. Each
      // expected pause is a multiple of 500 ms, so the steps land on its end and the measured time
      // is exact.
      if (f.clock->WaitForPending(2, 20ms)) f.clock->Advance(500ms);
    }
    t.join();
    pauses.push_back(f.clock->SteadyNow() - start);
  }
  // The seventh pause would be 64 s and is held at the 60 s maximum, where it stays.
  const std::vector<runtime::Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  EXPECT_EQ(pauses, want);
}

// Follows one planned refresh from sleep to fetch to shutdown, and collects the log to check both
// what it says and what it must leave out.
TEST(TolkToken, RefreshTaskFetchesAtItsTimeAndLogsNoSecret) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Lines arrive from the refresh thread as well as this one, hence the mutex.
  SetLogger([&](std::string_view level, const std::vector<std::string>& kv) {
    std::string line(level);
    for (const auto& s : kv) line += " " + s;
    std::lock_guard l(mu);
    lines.push_back(line);
  });
  // The info lines expected below are written only when this level is above 0.
  GlobalDebugLevel = 1;
  {
    TokenFixture f;
    // The thread must have set its timer before the clock moves, or it would work out its sleep
    // from a later time.
    ASSERT_TRUE(f.clock->WaitForPending(1));
    // One second short of half the hour, so a refresh that comes too early would be caught.
    f.clock->Advance(30min - 1s);
    EXPECT_EQ(f.tokens.calls->load(), 0);
    f.clock->Advance(1s);
    // The fetch runs on the refresh thread; wait for its next sleep.
    for (int i = 0; i < 1000 && f.tokens.calls->load() == 0; ++i) f.clock->WaitForPending(1, 10ms);
    ASSERT_TRUE(f.clock->WaitForPending(1));
    EXPECT_EQ(f.tokens.calls->load(), 1);
    // The thread logs its exit on waking, and the end of this block joins it, so that line is in
    // place and the lines can be read below without the lock.
    f.shutdown->Close();
  }
  // Level and logger are global, so they are put back for the tests that follow.
  GlobalDebugLevel = 0;
  SetLogger(nullptr);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // The two spaces are expected: the message ends in a space and the logger above adds another
  // before each value.
  EXPECT_NE(all.find("info msg next fetch sleep interval :  30m0s"), std::string::npos) << all;
  EXPECT_NE(all.find("info msg fetch sts token success id :  id-1"), std::string::npos) << all;
  EXPECT_NE(all.find("fetch sts token done, error :  <nil>"), std::string::npos) << all;
  EXPECT_NE(all.find("receive shutdown signal, exit flushSTSToken"), std::string::npos) << all;
  // Neither the secret nor the security token of the fetched credentials may appear in any line,
  // even at debug level.
  EXPECT_EQ(all.find("secret-"), std::string::npos) << all;
  EXPECT_EQ(all.find("token-1"), std::string::npos) << all;
}

// The token function's own error comes back unchanged, and no wrapper is built, so no refresh
// thread starts.
TEST(TolkToken, CreateFailsWithoutMakingAClient) {
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto r = CreateTokenAutoUpdateClient(
      "example.test", []() -> clienterror::Result<TokenResult> { return std::unexpected(clienterror::Plain("no")); },
      shutdown, std::make_shared<runtime::FakeClock>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
