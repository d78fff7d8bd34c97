// The log producer's retry queue under many threads, against log_stub.py
// resetting every connection: records shipped from several threads while
// both I/O workers' groups are turned away and put back, the queue's bound
// held throughout; once the stub answers, each record kept arrives once and
// every other one is counted as dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/tolk/credential.h"
#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/producer.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::sdk::tolk {
namespace {

using peertest::PeerProcess;

class FixedCredential final : public ::sylvane::tolk::CredentialProvider {
 public:
  explicit FixedCredential(::sylvane::tolk::TOLKCredential c) : cred_(std::move(c)) {}
  std::optional<::sylvane::tolk::TOLKCredential> GetCredential() override { return cred_; }

 private:
  const ::sylvane::tolk::TOLKCredential cred_;
};

void Post(const std::string& url, const nlohmann::json& body) {
  HeaderMap h{{"Content-Type", "application/json"}};
  auto r = SendHttp(HttpClient{}, "POST", url, h, body.dump());
  ASSERT_TRUE(r && r->status == 200);
}

TEST(ProducerRace, RecordsFromManyThreadsThroughResetsArriveOnceOrAreCounted) {
  PeerProcess stub({"/usr/bin/python3", std::string(testsupport::SourceDir()) + "/tests/sdk/logservice/log_stub.py",
                    "--id", "key-id", "--secret", "key-secret", "--region", "region-a"},
                   true);
  const std::string base = "http://127.0.0.1:" + std::to_string(stub.port());
  auto clock = std::make_shared<runtime::FakeClock>();
  ::sylvane::tolk::TOLKCredential c;
  c.project = "proj";
  c.logStore = "store";
  c.accessKeyID = "key-id";
  c.accessKeySecret = "key-secret";
  c.securityToken = "sts";
  c.endpoint = base;
  c.expiration = runtime::Time::FromSys(clock->Now() + std::chrono::hours(1));
  ProducerConfig cfg;
  cfg.Credentials = std::make_shared<FixedCredential>(c);
  cfg.Source = "box-1";
  cfg.clock = clock;
  cfg.MaxQueueRecords = 1000;
  cfg.MaxGroupLogs = 64;  // many groups, so both workers put and put back
  auto producer = InitProducer(std::move(cfg));
  Post(base + "/_stub/outage", {{"reset", true}});

  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  std::atomic<int> shipping{kThreads};
  std::vector<std::thread> shippers;
  for (int t = 0; t < kThreads; ++t) {
    shippers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        producer->Ship("sylvane", R"({"Message":")" + std::to_string(t) + ":" + std::to_string(i) + R"("})");
      }
      --shipping;
    });
  }
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) EXPECT_LE(producer->Stats().queued, 1000u);
  });
  // The workers' lingers and back-offs run on the fake clock.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (shipping > 0 || producer->Stats().retried == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "hang guard";
    clock->Advance(std::chrono::milliseconds(500));
    std::this_thread::yield();
  }
  for (auto& t : shippers) t.join();
  EXPECT_EQ(producer->Stats().sent, 0u);

  Post(base + "/_stub/outage", {{"reset", false}});
  std::set<std::string> arrived;
  int twice = 0;
  auto take = [&] {
    auto r = SendHttp(HttpClient{}, "GET", base + "/_stub/requests", {}, std::nullopt);
    if (!r) return;
    for (const auto& rec : nlohmann::json::parse(r->body)) {
      if (rec.value("method", "") != "POST" || rec.value("reset", false) || !rec.contains("group")) continue;
      for (const auto& log : rec["group"]["Logs"]) {
        for (const auto& kv : log["Contents"]) {
          if (kv["Key"] == "Message" && !arrived.insert(kv["Value"].get<std::string>()).second) ++twice;
        }
      }
    }
  };
  // Until every record is sent or dropped (a group on its way is neither
  // queued nor sent yet) and the stub has shown each one sent.
  const auto accounted = [&] {
    const auto now = producer->Stats();
    return now.sent + now.dropped + now.failed;
  };
  constexpr std::uint64_t kTotal = kThreads * kRecords;
  while (accounted() < kTotal || producer->Stats().sent > arrived.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "hang guard";
    clock->Advance(std::chrono::seconds(5));  // past the back-off's cap in a few steps
    take();
  }
  reading = false;
  reader.join();
  const auto st = producer->Stats();
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(st.failed, 0u);
  EXPECT_EQ(st.sent, arrived.size());
  EXPECT_EQ(st.queued, 0u);
  EXPECT_EQ(st.sent + st.dropped, kTotal);
  EXPECT_GT(st.dropped, 0u);  // more than the bound was shipped
  producer->Close();          // nothing waits: it does not wait on the clock
  EXPECT_EQ(producer->Stats().dropped, st.dropped);
}

}  // namespace
}  // namespace sylvane::sdk::tolk
