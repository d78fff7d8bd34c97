// The log producer against log_stub.py: records queued while no credential
// exists, groups decoded by the stub, the token client's 401 path and its
// fallback, close within its time bound, bad replies, and the client's own
// log lines kept out of what is shipped. The producer's time is a fake clock
// that the tests move on while they wait for the stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/tolk/credential_cache.h"
#include "sylvane/common/tolk/factory.h"
#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/producer.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::sdk::tolk {
namespace {

using peertest::PeerProcess;
using peertest::TempDir;
using ::sylvane::tolk::TOLKCredential;

// A credential source the test switches on and off; counts its calls.
class SwitchSource final : public ::sylvane::tolk::CredentialProvider {
 public:
  std::optional<TOLKCredential> GetCredential() override {
    std::lock_guard l(mu);
    ++calls;
    if (numbered && cred) {
      auto c = *cred;
      c.securityToken = "sts-" + std::to_string(calls);
      return c;
    }
    return cred;
  }
  void Set(std::optional<TOLKCredential> c) {
    std::lock_guard l(mu);
    cred = std::move(c);
  }
  int Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::optional<TOLKCredential> cred;
  int calls = 0;
  bool numbered = false;  // each answer's token names the call: "sts-<n>"
};

// What the log-service client's own logger said, kept for the test.
struct ClientLines {
  ClientLines() {
    SetLogger([this](std::string_view level, const std::vector<std::string>& kv) {
      std::lock_guard l(mu);
      std::string line(level);
      for (const auto& s : kv) line += " " + s;
      lines.push_back(line);
    });
  }
  ~ClientLines() { SetLogger(nullptr); }
  bool Has(const std::string& part) {
    std::lock_guard l(mu);
    for (const auto& s : lines) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ProducerStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(testsupport::SourceDir()) + "/tests/sdk/logservice/log_stub.py", "--id",
                                 "key-id", "--secret", "key-secret", "--region", "region-a"},
        true);
    base_ = "http://127.0.0.1:" + std::to_string(stub_->port());
    cache_ = std::make_shared<::sylvane::tolk::CachedCredentialProvider>(clock_);
    cache_->SetExternalProvider(source_);
  }
  void TearDown() override {
    if (producer_) CloseWhilePumping();
  }
  // Close waits on the fake clock: move it on from here meanwhile.
  void CloseWhilePumping() {
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      producer_->Close();
      closed = true;
    });
    PumpUntil([&] { return closed.load(); }, std::chrono::milliseconds(100));
    closer.join();
  }

  TOLKCredential Cred(const std::string& token = "sts-1") const {
    TOLKCredential c;
    c.project = "proj";
    c.logStore = "store";
    c.instance = "inst";
    c.accessKeyID = "key-id";
    c.accessKeySecret = "key-secret";
    c.securityToken = token;
    c.endpoint = base_;
    c.expiration = runtime::Time::FromSys(clock_->Now() + std::chrono::hours(1));
    return c;
  }

  ProducerConfig Config(bool token_client = true) {
    ProducerConfig cfg;
    cfg.Credentials = cache_;
    if (token_client) {
      cfg.UpdateStsToken = UpdateStsTokenFrom([c = cache_] { return c->Refresh(); });
      cfg.StsTokenShutDown = std::make_shared<ShutdownSignal>();
    }
    cfg.Tags = {{"app_version", "9.9.9"}, {"os", "linux"}, {"host", "box-1"}};
    cfg.Source = "box-1";
    cfg.clock = clock_;
    return cfg;
  }

  void Script(const nlohmann::json& answers) {
    HeaderMap h{{"Content-Type", "application/json"}};
    auto r = SendHttp(HttpClient{}, "POST", base_ + "/_stub/script", h, answers.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  void Outage(bool reset) {
    HeaderMap h{{"Content-Type", "application/json"}};
    auto r = SendHttp(HttpClient{}, "POST", base_ + "/_stub/outage", h, nlohmann::json{{"reset", reset}}.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  // The stub's puts since the last call (it forgets what it hands out).
  std::vector<nlohmann::json> TakePuts() {
    auto r = SendHttp(HttpClient{}, "GET", base_ + "/_stub/requests", {}, std::nullopt);
    std::vector<nlohmann::json> out;
    if (!r) return out;
    for (auto& rec : nlohmann::json::parse(r->body)) {
      if (rec.value("method", "") == "POST" && rec.value("path", "").starts_with("/logstores/")) out.push_back(rec);
    }
    return out;
  }
  // Moves the fake clock on in small steps until `done` holds; the real-time
  // limit is only a hang guard.
  template <class F>
  bool PumpUntil(F done, runtime::Duration step = std::chrono::milliseconds(500)) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
      if (done()) return true;
      clock_->Advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Collects puts until `n` logs arrived.
  std::vector<nlohmann::json> PumpForLogs(std::size_t n) {
    std::vector<nlohmann::json> puts;
    std::size_t logs = 0;
    PumpUntil([&] {
      for (auto& p : TakePuts()) {
        if (p.contains("group")) logs += p["group"].value("Logs", nlohmann::json::array()).size();
        puts.push_back(std::move(p));
      }
      return logs >= n;
    });
    return puts;
  }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<SwitchSource> source_ = std::make_shared<SwitchSource>();
  std::shared_ptr<::sylvane::tolk::CachedCredentialProvider> cache_;
  std::unique_ptr<PeerProcess> stub_;
  std::string base_;
  std::shared_ptr<Producer> producer_;
};

std::vector<std::string> Keys(const nlohmann::json& log) {
  std::vector<std::string> keys;
  for (const auto& c : log["Contents"]) keys.push_back(c["Key"]);
  return keys;
}

std::string Content(const nlohmann::json& log, const std::string& key) {
  for (const auto& c : log["Contents"]) {
    if (c["Key"] == key) return c["Value"];
  }
  return "<absent>";
}

TEST_F(ProducerStubTest, WithoutCredentialTheQueueStaysBoundedAndCountsDrops) {
  producer_ = InitProducer(Config());
  const std::string line = R"({"Level":"INFO","Message":"m","n":1})";
  for (int i = 0; i < 1'000'000; ++i) producer_->Ship("sylvane", line);
  const auto st = producer_->Stats();
  EXPECT_EQ(st.queued, 50'000u);
  EXPECT_EQ(st.dropped, 950'000u);
  EXPECT_LE(st.queued_bytes, std::size_t{32} << 20);
  EXPECT_EQ(st.sent, 0u);
  EXPECT_TRUE(TakePuts().empty());
  // Nothing could go out, so closing does not wait.
  const auto start = clock_->SteadyNow();
  producer_->Close();
  EXPECT_EQ(clock_->SteadyNow(), start);
  EXPECT_EQ(producer_->Stats().dropped, 1'000'000u);
}

TEST_F(ProducerStubTest, QueuedGroupsArriveOnceTheProviderAnswers) {
  TempDir dir;
  auto cfg = Config();
  cfg.MaxQueueRecords = 3000;
  producer_ = InitProducer(std::move(cfg));
  ::sylvane::tolk::FactoryOptions fo;
  fo.log_path = dir.path();
  fo.tags = {{"app_version", "9.9.9"}, {"os", "linux"}, {"host", "box-1"}};
  fo.flush_interval = std::chrono::milliseconds(0);
  fo.shipping = producer_;
  ::sylvane::tolk::LoggerFactory factory(fo);
  auto main = factory.GetLogger("sylvane", {});
  auto access = factory.GetLogger("access", {});
  for (int i = 0; i < 4000; ++i) main.Infof("tick", log::Int64("i", i), log::String("s", "x"));
  access.Warnf("call", log::String("method", "/a.B/C"));

  // Nothing leaves while there is no credential, even after the linger.
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(PumpUntil([&] { return producer_->Stats().dropped == 1001; }));
  EXPECT_TRUE(TakePuts().empty());

  source_->Set(Cred());
  const auto puts = PumpForLogs(3000);
  std::vector<nlohmann::json> main_logs;
  bool saw_access = false;
  for (const auto& p : puts) {
    ASSERT_TRUE(p.contains("group")) << p.dump();
    EXPECT_TRUE(p["sig_error"].is_null()) << p["sig_error"];
    EXPECT_EQ(p["path"], "/logstores/store");
    const auto& g = p["group"];
    EXPECT_EQ(g["Source"], "box-1");
    std::map<std::string, std::string> tags;
    for (const auto& t : g["LogTags"]) tags[t["Key"]] = t["Value"];
    EXPECT_EQ(tags, (std::map<std::string, std::string>{{"app_version", "9.9.9"}, {"os", "linux"}, {"host", "box-1"}}));
    for (const auto& l : g["Logs"]) {
      if (g["Topic"] == "sylvane") main_logs.push_back(l);
      if (g["Topic"] == "access") saw_access = Content(l, "method") == "/a.B/C";
    }
  }
  EXPECT_TRUE(saw_access);
  ASSERT_EQ(main_logs.size(), 2999u);  // the oldest 1001 of 4001 were dropped
  // Contents one per key, in record order; numbers as JSON text.
  const std::vector<std::string> want = {"Level",       "Timestamp", "Logger", "Caller", "Message",
                                         "app_version", "os",        "host",   "i",      "s"};
  EXPECT_EQ(Keys(main_logs[0]), want);
  EXPECT_EQ(Content(main_logs[0], "Level"), "INFO");
  EXPECT_EQ(Content(main_logs[0], "i"), "1001");
  EXPECT_EQ(Content(main_logs.back(), "i"), "3999");
  EXPECT_GT(main_logs[0]["Time"].get<std::int64_t>(), 1'700'000'000);
}

TEST_F(ProducerStubTest, A401FetchesNewKeysAndTriesAgain) {
  source_->numbered = true;
  source_->Set(Cred());
  producer_ = InitProducer(Config());
  Script(
      nlohmann::json::array({{{"status", 401}, {"body", R"({"errorCode":"Unauthorized","errorMessage":"expired"})"}}}));
  producer_->Ship("sylvane", R"({"Message":"one"})");
  std::vector<nlohmann::json> puts;
  ASSERT_TRUE(PumpUntil([&] {
    for (auto& p : TakePuts()) puts.push_back(std::move(p));
    return producer_->Stats().sent == 1;
  }));
  for (auto& p : TakePuts()) puts.push_back(std::move(p));  // recorded after the last look
  // Calls: the producer's first look (1), the token client's start (2),
  // the fetch after the 401 (3).
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["headers"]["x-vorn-security-token"], "sts-2");
  EXPECT_EQ(puts[1]["headers"]["x-vorn-security-token"], "sts-3");
  EXPECT_EQ(source_->Calls(), 3);
}

TEST_F(ProducerStubTest, FailingTokenFunctionFallsBackToAPlainClientAndItsLinesStayLocal) {
  TempDir dir;
  ClientLines said;
  source_->Set(Cred());
  auto cfg = Config();
  cfg.UpdateStsToken = []() -> clienterror::Result<TokenResult> {
    return std::unexpected(clienterror::Plain("token service down"));
  };
  producer_ = InitProducer(std::move(cfg));
  ::sylvane::tolk::FactoryOptions fo;
  fo.log_path = dir.path();
  fo.flush_interval = std::chrono::milliseconds(0);
  fo.shipping = producer_;
  ::sylvane::tolk::LoggerFactory factory(fo);
  // The client's package logger writes the process file and never ships.
  auto local = factory.GetLocalLogger("sylvane");
  SetLogger([&said, local](std::string_view level, const std::vector<std::string>& kv) {
    std::string msg = kv.size() > 1 ? kv[1] : "";
    if (level == "warn") local.Warnf(log::Msg(msg), log::String("detail", kv.size() > 3 ? kv[3] : ""));
    std::lock_guard l(said.mu);
    said.lines.push_back(std::string(level) + " " + msg);
  });
  factory.GetLogger("sylvane", {}).Infof("shipped");

  const auto puts = PumpForLogs(1);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(said.Has("warn Failed to create ststoken client, use default client without ststoken."));
  // The plain client: the configuration's keys, no token.
  EXPECT_TRUE(puts[0]["sig_error"].is_null());
  EXPECT_FALSE(puts[0]["headers"].contains("x-vorn-security-token"));
  const auto& logs = puts[0]["group"]["Logs"];
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(Content(logs[0], "Message"), "shipped");

  // More time: the warning sits in the file, and nothing more was shipped.
  clock_->Advance(std::chrono::seconds(10));
  producer_->Close();
  EXPECT_TRUE(TakePuts().empty());
  ASSERT_FALSE(factory.FlushAll());
  std::ifstream in(dir.File("sylvane.log"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Failed to create ststoken client"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"shipped\""), std::string::npos);
}

TEST_F(ProducerStubTest, CloseFlushesQueuedRecordsWithoutWaitingForTheLinger) {
  ClientLines said;
  source_->Set(Cred());
  producer_ = InitProducer(Config());
  for (int i = 0; i < 10; ++i) producer_->Ship("sylvane", R"({"Message":"bye"})");
  const auto start = clock_->SteadyNow();
  producer_->Close();
  EXPECT_EQ(clock_->SteadyNow(), start);
  EXPECT_EQ(producer_->Stats().sent, 10u);
  std::size_t logs = 0;
  for (const auto& p : TakePuts()) logs += p["group"]["Logs"].size();
  EXPECT_EQ(logs, 10u);
  EXPECT_TRUE(said.Has("producer closed ststoken"));
}

TEST_F(ProducerStubTest, CloseGivesUpAfterTwoSecondsWhenTheServiceIsDown) {
  auto dead = Cred();
  dead.endpoint = "http://127.0.0.1:1";
  source_->Set(dead);
  auto cfg = Config(false);
  producer_ = InitProducer(std::move(cfg));
  for (int i = 0; i < 5; ++i) producer_->Ship("sylvane", R"({"Message":"lost"})");
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    producer_->Close();
    closed = true;
  });
  // Close takes its deadline as it starts refusing records: probe for that
  // before moving the clock, then give it two seconds and not a step more.
  std::uint64_t probes = 0;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (producer_->Stats().dropped == 0 && std::chrono::steady_clock::now() < guard) {
    producer_->Ship("sylvane", R"({"Message":"probe"})");
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock_->Advance(std::chrono::seconds(2));
  while (!closed.load() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool done = closed.load();
  if (!done) clock_->Advance(std::chrono::hours(1));  // let the closer go before failing
  closer.join();
  EXPECT_TRUE(done);
  const auto st = producer_->Stats();
  EXPECT_EQ(st.sent, 0u);
  EXPECT_EQ(st.dropped + st.failed, 5u + probes);
}

TEST_F(ProducerStubTest, BadRepliesAreClearErrorsAndTheGroupIsTriedAgain) {
  ClientLines said;
  source_->Set(Cred());
  producer_ = InitProducer(Config(false));
  Script(nlohmann::json::array({{{"status", 503}, {"body", "<html><body>Service Unavailable</body></html>"}},
                                {{"status", 500}, {"body", "not json at all"}}}));
  producer_->Ship("sylvane", R"({"Message":"again"})");
  std::vector<nlohmann::json> puts;
  ASSERT_TRUE(PumpUntil([&] {
    for (auto& p : TakePuts()) puts.push_back(std::move(p));
    return producer_->Stats().sent == 1;
  }));
  for (auto& p : TakePuts()) puts.push_back(std::move(p));  // recorded after the last look
  EXPECT_EQ(producer_->Stats().failed, 0u);
  EXPECT_EQ(puts.size(), 3u);  // the HTML 503 and the non-JSON 500 were tried again
}

// A minute of connections reset while records keep coming: puts spaced by
// the back-off, the queue within its bound, and afterwards every record
// arrives once or, past the bound, the oldest are counted as dropped and
// the newest arrive.
TEST_F(ProducerStubTest, RecordsWrittenWhileConnectionsAreResetArriveOnceAfterwards) {
  struct Case {
    const char* name;
    std::size_t max_records;
  };
  const Case cases[] = {{"within the bound", 50000}, {"past the bound", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientLines said;
    source_->Set(Cred());
    auto cfg = Config(false);
    cfg.MaxQueueRecords = c.max_records;
    producer_ = InitProducer(std::move(cfg));
    Outage(true);
    std::vector<std::string> made;
    for (int second = 0; second < 60; ++second) {
      for (int i = 0; i < 20; ++i) {
        made.push_back("m" + std::to_string(made.size()));
        producer_->Ship("sylvane", R"({"Message":")" + made.back() + R"("})");
      }
      clock_->Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_LE(producer_->Stats().queued, c.max_records);
    }
    auto refused = TakePuts();
    EXPECT_GT(refused.size(), 0u);
    // 1, 2, 4 ... 30 s apart: a handful of tries in the minute, not one a second.
    EXPECT_LT(refused.size(), 20u);
    for (const auto& p : refused) EXPECT_TRUE(p["reset"].get<bool>());
    EXPECT_EQ(producer_->Stats().failed, 0u);
    EXPECT_TRUE(said.Has("log service unreachable, the group waits"));
    Outage(false);
    const std::size_t kept = std::min(made.size(), c.max_records);
    std::vector<std::string> arrived;
    ASSERT_TRUE(PumpUntil([&] {
      for (auto& p : TakePuts()) {
        if (p["reset"].get<bool>() || !p.contains("group")) continue;
        for (const auto& log : p["group"]["Logs"]) arrived.push_back(Content(log, "Message"));
      }
      return arrived.size() >= kept && producer_->Stats().queued == 0;
    }));
    for (auto& p : TakePuts()) {  // recorded after the last look
      for (const auto& log : p["group"]["Logs"]) arrived.push_back(Content(log, "Message"));
    }
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(std::adjacent_find(arrived.begin(), arrived.end()), arrived.end());  // each once
    std::vector<std::string> newest(made.end() - static_cast<std::ptrdiff_t>(kept), made.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_TRUE(std::includes(arrived.begin(), arrived.end(), newest.begin(), newest.end()));
    // Besides the queue's bound, each worker may hold one group taken from
    // it (at most the bound) when the service comes back: older records, yet
    // delivered rather than dropped.
    const std::size_t workers = static_cast<std::size_t>(ProducerConfig{}.IOWorkers);
    EXPECT_LE(arrived.size(), std::min(made.size(), kept * (1 + workers)));
    const auto st = producer_->Stats();
    EXPECT_EQ(st.sent, arrived.size());
    EXPECT_EQ(st.dropped, made.size() - arrived.size());
    EXPECT_EQ(st.failed, 0u);
    CloseWhilePumping();
    producer_.reset();
  }
}

// Records written while the service is unreachable and still queued at
// Close go out once it answers within the close time-out.
TEST_F(ProducerStubTest, CloseShipsWhatWaitedForTheServiceOnceItAnswers) {
  source_->Set(Cred());
  producer_ = InitProducer(Config(false));
  Outage(true);
  for (int i = 0; i < 50; ++i) producer_->Ship("sylvane", R"({"Message":"waited"})");
  ASSERT_TRUE(PumpUntil([&] { return producer_->Stats().retried > 0; }));
  clock_->Advance(std::chrono::seconds(20));  // deep in the back-off
  Outage(false);
  // Close tries at once, without waiting out the back-off: no time passes.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    producer_->Close();
    closed = true;
  });
  // A loaded machine may have the first try meet a connection the outage
  // left broken; Close tries again a second later, inside its time-out. So
  // the clock moves on only when the closer has stood still a while, and
  // never as far as the time-out, let alone the back-off.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto last_step = std::chrono::steady_clock::now();
  runtime::Duration moved{};
  while (!closed.load() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (std::chrono::steady_clock::now() - last_step > std::chrono::seconds(2) &&
        moved < std::chrono::milliseconds(1500)) {
      clock_->Advance(std::chrono::milliseconds(500));
      moved += std::chrono::milliseconds(500);
      last_step = std::chrono::steady_clock::now();
    }
  }
  const bool done = closed.load();
  if (!done) clock_->Advance(std::chrono::hours(1));  // let the closer go before failing
  closer.join();
  EXPECT_TRUE(done);
  const auto st = producer_->Stats();
  EXPECT_EQ(st.sent, 50u);
  EXPECT_EQ(st.dropped, 0u);
  producer_.reset();
}

TEST_F(ProducerStubTest, UnusableCredentialsSendNothingAndSayWhy) {
  ClientLines said;
  auto no_endpoint = Cred();
  no_endpoint.endpoint.clear();
  source_->Set(no_endpoint);
  producer_ = InitProducer(Config());
  producer_->Ship("sylvane", R"({"Message":"waiting"})");
  ASSERT_TRUE(PumpUntil([&] { return said.Has("credential without endpoint"); }));
  auto expired = Cred();
  expired.expiration = runtime::Time::FromSys(clock_->Now() - std::chrono::seconds(1));
  source_->Set(expired);
  clock_->Advance(std::chrono::minutes(56));  // past what the cache kept
  EXPECT_TRUE(PumpUntil([&] { return source_->Calls() >= 2; }));
  EXPECT_EQ(producer_->Stats().clients_made, 0u);
  EXPECT_EQ(producer_->Stats().queued, 1u);
  EXPECT_TRUE(TakePuts().empty());
}

}  // namespace
}  // namespace sylvane::sdk::tolk
