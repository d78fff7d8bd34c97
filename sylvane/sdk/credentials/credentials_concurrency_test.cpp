// A refreshing credential shared by many threads: the refresh test, the fetch
// and the reads are serialised, so one due moment costs one fetch and every
// reader sees one consistent credential.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sylvane/sdk/credentials/credentials.h"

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

}  // namespace
}  // namespace sylvane::sdk::credentials
