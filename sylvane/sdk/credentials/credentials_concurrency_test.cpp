// A refreshing credential shared by many threads: the refresh test, the fetch
// and the reads are serialised, so one due moment costs one fetch and every
// reader sees one consistent credential; a failed fetch is shared by those
// that waited for it and not repeated before its back-off has passed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sylvane/common/testing/wait.h"
#include "sylvane/sdk/credentials/credentials.h"
#include "sylvane/sdk/kettu/errors.h"

namespace sylvane::sdk::credentials {
namespace {

std::string ConcIso(runtime::SysTime t) {
  const std::time_t s =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(CredentialConcurrency, OneFetchPerDueMomentAcrossThreads) {
  auto clock = std::make_shared<runtime::FakeClock>();
  std::atomic<int> fetches{0};
  SetTokenSendHook([&](const kettu::HttpRequest&, const Runtime&) -> clienterror::Result<kettu::Response> {
    const int n = ++fetches;
    kettu::Response r;
    r.StatusCode = 200;
    r.StatusMessage = "200 OK";
    const std::string id = "id" + std::to_string(n);
    r.Body = kettu::StreamOf(R"({"AccessKeyId":")" + id + R"(","AccessKeySecret":"sec-)" + id +
                             R"(","SecurityToken":"tok-)" + id + R"(","Expiration":")" +
                             ConcIso(clock->Now() + std::chrono::seconds(1000)) + R"("})");
    return r;
  });
  auto cred = std::make_shared<URLCredential>("http://127.0.0.1:9/c");
  cred->SetClock(clock);
  auto hammer = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto model = cred->GetCredential();
          if (!model || model->AccessKeySecret != "sec-" + model->AccessKeyId.value_or("")) ++mismatches;
          auto id = cred->GetAccessKeyId();
          if (!id || id->value_or("").empty()) ++mismatches;
        }
      });
    }
    for (auto& t : threads) t.join();
    return mismatches.load();
  };
  EXPECT_EQ(hammer(), 0);
  EXPECT_EQ(fetches.load(), 1);
  clock->Advance(std::chrono::seconds(950));  // 95 % of 1000 s
  EXPECT_EQ(hammer(), 0);
  EXPECT_EQ(fetches.load(), 2);
  SetTokenSendHook(nullptr);
}

// A token service whose answers the test holds until every caller waits.
class ConcHeldService {
 public:
  ConcHeldService() {
    SetTokenSendHook([this](const kettu::HttpRequest&, const Runtime&) -> clienterror::Result<kettu::Response> {
      std::unique_lock lock(mu_);
      ++fetches_;
      cv_.wait(lock, [&] { return !hold_; });
      if (failing_) return std::unexpected(kettu::MakeTransportError(kettu::TransportFailure::kTimeout, "down"));
      kettu::Response r;
      r.StatusCode = 200;
      r.StatusMessage = "200 OK";
      r.Body = kettu::StreamOf(R"({"AccessKeyId":"id","AccessKeySecret":"s","SecurityToken":"t","Expiration":")" +
                               ConcIso(clock->Now() + std::chrono::seconds(3600)) + R"("})");
      return r;
    });
  }
  ~ConcHeldService() { SetTokenSendHook(nullptr); }

  void Set(bool hold, bool failing) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    failing_ = failing;
    cv_.notify_all();
  }
  int fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }

  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool failing_ = true;
  int fetches_ = 0;
};

// 16 threads ask at once; with `hold`, the service answers only once all of
// them wait (one inside the fetch, the others queued behind it). Gives the
// number of callers that got an error.
int ConcRound(ConcHeldService& service, Credential& cred, bool hold) {
  constexpr int kThreads = 16;
  std::vector<std::atomic<std::uint64_t>> tids(kThreads);
  std::atomic<int> errors{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tids[t] = static_cast<std::uint64_t>(gettid());
      if (!cred.GetAccessKeyId()) ++errors;
      ++done;
    });
  }
  if (hold) {
    EXPECT_TRUE(testutil::WaitUntil([&] {
      for (auto& tid : tids) {
        if (tid == 0 || !testutil::ThreadAsleep(static_cast<long>(tid))) return false;
      }
      return service.fetches() > 0 || done > 0;
    }));
    service.Set(false, true);
  }
  for (auto& t : threads) t.join();
  return errors.load();
}

TEST(CredentialConcurrency, WaitersShareAFailedFetchAndTheNextWaitsTheBackoff) {
  ConcHeldService service;
  URLCredential cred("http://127.0.0.1:9/c");
  cred.SetClock(service.clock);

  service.Set(true, true);
  EXPECT_EQ(ConcRound(service, cred, true), 16);
  EXPECT_EQ(service.fetches(), 1);  // one fetch, its failure shared

  service.clock->Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(ConcRound(service, cred, false), 16);
  EXPECT_EQ(service.fetches(), 1);  // still backing off

  service.clock->Advance(std::chrono::milliseconds(1));
  service.Set(true, true);
  EXPECT_EQ(ConcRound(service, cred, true), 16);
  EXPECT_EQ(service.fetches(), 2);  // the next due moment: one fetch

  service.Set(false, false);  // the service is back
  service.clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(ConcRound(service, cred, false), 16);
  EXPECT_EQ(service.fetches(), 2);  // the back-off doubled
  service.clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(ConcRound(service, cred, false), 0);
  EXPECT_EQ(service.fetches(), 3);
}

}  // namespace
}  // namespace sylvane::sdk::credentials
